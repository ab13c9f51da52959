/*
 * Builds transaction records and turns them into JSON for sending or a short line of text. create
 * is the usual way in: it stamps a new record with a fresh uid and the current time, then fills it
 * through the setters. TransactionTypes is the one table behind both directions between type and
 * text, so a new type needs its entry there.
 */
#include "Transaction.h"

#include <QJsonValue>
#include <QUuid>

namespace Backend {

const QMap<Transaction::Type, QString> Transaction::TransactionTypes = {
    { Transaction::Issuance, QStringLiteral("ISSUANCE") },
    { Transaction::Scan, QStringLiteral("SCAN") },
    { Transaction::Collection, QStringLiteral("COLLECTION") },
    { Transaction::ErrorReport, QStringLiteral("ERROR_REPORT") },
};

Transaction::Transaction(QObject *parent)
    : QObject(parent)
{
}

Transaction::Ptr Transaction::create(Type type, const QString &deviceSerial, const QString &cardUid,
                                     const QString &errorDetails)
{
    Ptr trans(new Transaction);
    trans->setType(type);
    trans->setUuid(createUid());
    trans->setTimestamp(QDateTime::currentDateTime());
    trans->setDeviceSerial(deviceSerial);
    trans->setCardUid(cardUid);
    // A fixed "0" at creation; setZoradDbId can replace it later.
    trans->setZoradDbId(QStringLiteral("0"));
    trans->setErrorDetails(errorDetails);
    return trans;
}

QString Transaction::createUid()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

QString Transaction::typeToStr(Type type)
{
    // A type without an entry in the table gives an empty string.
    return TransactionTypes.value(type);
}

Transaction::Type Transaction::strToType(const QString &text)
{
    // The map is searched by value, ignoring case, so "scan" finds Scan. Text that matches no
    // entry falls through to Issuance, which a caller cannot tell from a real "ISSUANCE".
    for (auto it = TransactionTypes.cbegin(); it != TransactionTypes.cend(); ++it) {
        if (it.value().compare(text, Qt::CaseInsensitive) == 0)
            return it.key();
    }
    return Issuance;
}

void Transaction::setType(Type type)
{
    if (mType != type)
        mType = type;
}

void Transaction::setTimestamp(const QDateTime &timestamp)
{
    // QDateTime compares instants, so 14:00 local at UTC+2 equals 12:00 UTC. The timeSpec test
    // lets such a value still replace the old one, which changes what toString prints.
    if (mTimestamp != timestamp || mTimestamp.timeSpec() != timestamp.timeSpec())
        mTimestamp = timestamp;
}

void Transaction::setDeviceSerial(const QString &deviceSerial)
{
    if (mDeviceSerial != deviceSerial)
        mDeviceSerial = deviceSerial;
}

void Transaction::setCardUid(const QString &cardUid)
{
    if (mCardUid != cardUid)
        mCardUid = cardUid;
}

void Transaction::setUuid(const QString &uuid)
{
    if (mUuid != uuid)
        mUuid = uuid;
}

void Transaction::setZoradDbId(const QString &zoradDbId)
{
    if (mZoradDbId != zoradDbId)
        mZoradDbId = zoradDbId;
}

void Transaction::setErrorDetails(const QString &errorDetails)
{
    if (mErrorDetails != errorDetails)
        mErrorDetails = errorDetails;
}

QJsonObject Transaction::toJson() const
{
    // Converted to UTC and cut to whole seconds: 14:05:09.750 at UTC+2 is sent as 12:05:09 with a
    // Z. An invalid time is sent as an empty string.
    const QString timestamp = mTimestamp.isValid()
                                  ? mTimestamp.toUTC().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss")) + QLatin1Char('Z')
                                  : QString();
    return QJsonObject{
        { QStringLiteral("type"), typeToStr(mType) },
        { QStringLiteral("timestamp"), timestamp },
        { QStringLiteral("deviceSerial"), mDeviceSerial },
        { QStringLiteral("cardUid"), mCardUid },
        { QStringLiteral("transactionUid"), mUuid },
        { QStringLiteral("zoradDbRecordId"), mZoradDbId },
        { QStringLiteral("errorDetails"),
          mType == ErrorReport ? QJsonValue(mErrorDetails) : QJsonValue(QJsonValue::Null) },
    };
}

QString Transaction::toString() const
{
    // One arg call with all four texts fills the places in a single pass, so a "%" inside a uid is
    // not taken for a place marker.
    return QStringLiteral("%1 (type=%2, cardUid=%3, created=%4)")
        .arg(mUuid, typeToStr(mType), mCardUid, mTimestamp.toString(Qt::ISODate));
}

} // namespace Backend
