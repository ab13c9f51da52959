/*
 * Holds the data of one transaction together with the state of its transmission. The record fields
 * are read through plain getters and exposed as properties, while SendDetails is changed in place
 * by whoever does the sending and is not part of toJson. The setters emit no signal and the
 * properties are declared CONSTANT, so values have to be set before a binding reads them.
 */
#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

namespace Backend {

// The closing record of one passage, reported to the card back-office.
// Always handled through Transaction::Ptr.
class Transaction : public QObject
{
    Q_OBJECT
    Q_PROPERTY(Type type READ type CONSTANT)
    Q_PROPERTY(QDateTime timestamp READ timestamp CONSTANT)
    Q_PROPERTY(QString deviceSerial READ deviceSerial CONSTANT)
    Q_PROPERTY(QString cardUid READ cardUid CONSTANT)
    Q_PROPERTY(QString uuid READ uuid CONSTANT)
    Q_PROPERTY(QString zoradDbId READ zoradDbId CONSTANT)
    Q_PROPERTY(QString errorDetails READ errorDetails CONSTANT)

public:
    // A new value also needs an entry in TransactionTypes, or typeToStr returns an empty string
    // for it.
    enum Type : int { Issuance = 0, Scan = 1, Collection = 2, ErrorReport = 3 };
    Q_ENUM(Type)

    using Ptr = QSharedPointer<Transaction>;

    // Where the transmission to the back-office stands.
    struct SendDetails
    {
        // A new record starts as PENDING with no attempts and invalid dates.
        QString status = QStringLiteral("PENDING"); // "PENDING", "OK" or "FAILED"
        QDateTime sendDate;                         // last attempt
        QDateTime sendSchedDate;                    // due for the next attempt
        qint32 attempts = 0;
        qint32 respStatus = 0; // HTTP status of the last answer
        QJsonObject respData;  // body of the last answer
    };

    static const QMap<Type, QString> TransactionTypes;

    explicit Transaction(QObject *parent = nullptr);

    // errorDetails reaches the JSON only when type is ErrorReport.
    static Ptr create(Type type, const QString &deviceSerial, const QString &cardUid,
                      const QString &errorDetails = QString());
    static QString createUid();

    static QString typeToStr(Type type);
    // Falls back to Issuance for unknown text, so check the text beforehand where that matters.
    static Type strToType(const QString &text);

    Type type() const { return mType; }
    QDateTime timestamp() const { return mTimestamp; }
    QString deviceSerial() const { return mDeviceSerial; }
    QString cardUid() const { return mCardUid; }
    QString uuid() const { return mUuid; }
    QString zoradDbId() const { return mZoradDbId; }
    QString errorDetails() const { return mErrorDetails; }

    void setType(Type type);
    void setTimestamp(const QDateTime &timestamp);
    void setDeviceSerial(const QString &deviceSerial);
    void setCardUid(const QString &cardUid);
    void setUuid(const QString &uuid);
    void setZoradDbId(const QString &zoradDbId);
    void setErrorDetails(const QString &errorDetails);

    // A reference into this object: it is valid only while a Ptr keeps the transaction alive, and
    // changes through it are not announced.
    SendDetails &sendDetails() { return mSendDetails; }
    const SendDetails &sendDetails() const { return mSendDetails; }

    QJsonObject toJson() const;
    QString toString() const;

private:
    Type mType = Issuance;
    QDateTime mTimestamp;
    QString mDeviceSerial;
    QString mCardUid;
    QString mUuid;
    QString mZoradDbId;
    QString mErrorDetails;
    SendDetails mSendDetails;
};

} // namespace Backend

Q_DECLARE_METATYPE(Backend::Transaction::Ptr)
