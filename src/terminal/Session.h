#pragma once

#include "VEXAv1Card.h"
#include "ZIVReading.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QSharedPointer>
#include <QString>

// The record of one vehicle passage and the current state of the lane's
// passage state machine. One object serves every passage: a passage ends by
// resetting the fields.
class Session : public QObject
{
    Q_OBJECT
    Q_PROPERTY(State state READ state WRITE setState NOTIFY stateChanged)
    Q_PROPERTY(bool result READ result WRITE setResult NOTIFY resultChanged)
    Q_PROPERTY(QString error READ error WRITE setError NOTIFY errorChanged)
    Q_PROPERTY(QDateTime start READ start WRITE setStart NOTIFY startChanged)
    Q_PROPERTY(QDateTime end READ end WRITE setEnd NOTIFY endChanged)
    Q_PROPERTY(QString uuid READ uuid WRITE setUuid NOTIFY uuidChanged)
    Q_PROPERTY(QString type READ type WRITE setType NOTIFY typeChanged)
    Q_PROPERTY(QString deviceId READ deviceId WRITE setDeviceId NOTIFY deviceIdChanged)
    Q_PROPERTY(QString customsId READ customsId WRITE setCustomsId NOTIFY customsIdChanged)
    Q_PROPERTY(QString locationId READ locationId WRITE setLocationId NOTIFY locationIdChanged)
    Q_PROPERTY(QString cardId READ cardId WRITE setCardId NOTIFY cardIdChanged)
    Q_PROPERTY(bool cardReturned READ cardReturned WRITE setCardReturned NOTIFY cardReturnedChanged)
    Q_PROPERTY(bool buttonPressed READ buttonPressed WRITE setButtonPressed NOTIFY buttonPressedChanged)

public:
    enum State {
        Stopped = 0,
        Idle = 1,
        DataCollect = 2,
        WaitUser = 3,
        Permission = 4,
        CardProcess = 5,
        WaitCollect = 6,
        Exit = 7,
        PostExit = 8,
        Error = 9
    };
    Q_ENUM(State)

    // Camera name ("alpr1", "alpr2", "ccr1", "ccr2") to its reading.
    using Readings = QMap<QString, QSharedPointer<ZIVReading>>;

    explicit Session(QObject *parent = nullptr);

    State state() const { return m_state; }
    void setState(State state);
    // True from DataCollect to Error; Stopped and Idle are not a passage.
    bool inProgress() const { return m_state > Idle; }
    static QString stateToStr(State state);

    bool result() const { return m_result; }
    void setResult(bool value);
    QString error() const { return m_error; }
    void setError(const QString &value);
    QDateTime start() const { return m_start; }
    void setStart(const QDateTime &value);
    QDateTime end() const { return m_end; }
    void setEnd(const QDateTime &value);
    QString uuid() const { return m_uuid; }
    void setUuid(const QString &value);
    QString type() const { return m_type; }
    void setType(const QString &value);
    QString deviceId() const { return m_deviceId; }
    void setDeviceId(const QString &value);
    QString customsId() const { return m_customsId; }
    void setCustomsId(const QString &value);
    QString locationId() const { return m_locationId; }
    void setLocationId(const QString &value);
    Readings readings() const { return m_readings; }
    void setReadings(const Readings &value);
    QString cardId() const { return m_cardId; }
    void setCardId(const QString &value);
    QSharedPointer<VEXAv1Card> card() const { return m_card; }
    // Stores the card; the card has no change signal.
    void setCard(const QSharedPointer<VEXAv1Card> &value);
    bool cardReturned() const { return m_cardReturned; }
    void setCardReturned(bool value);
    bool buttonPressed() const { return m_buttonPressed; }
    void setButtonPressed(bool value);

    // The reading of that camera; with no name, "alpr1" when it holds a
    // reading, else "alpr2". Null when there is none.
    QSharedPointer<ZIVReading> alprReading(const QString &name = QString()) const;
    // The reading of that camera; with no name, "ccr1" when it read a
    // container code (neither empty nor "NONE"), else "ccr2". Null when there is none.
    QSharedPointer<ZIVReading> ccrReading(const QString &name = QString()) const;
    // The readings of the container cameras in the order of their names, null ones included.
    QList<QSharedPointer<ZIVReading>> ccrReadings() const;

signals:
    void stateChanged(Session::State prev, Session::State curr);
    void resultChanged();
    void errorChanged();
    void startChanged();
    void endChanged();
    void uuidChanged();
    void typeChanged();
    void deviceIdChanged();
    void customsIdChanged();
    void locationIdChanged();
    void readingsChanged();
    void cardIdChanged();
    void cardReturnedChanged();
    void buttonPressedChanged();

private:
    State m_state = Stopped;
    bool m_result = false;
    QString m_error;
    QDateTime m_start;
    QDateTime m_end;
    QString m_uuid;
    QString m_type;
    QString m_deviceId;
    QString m_customsId;
    QString m_locationId;
    Readings m_readings;
    QString m_cardId;
    QSharedPointer<VEXAv1Card> m_card;
    bool m_cardReturned = false;
    bool m_buttonPressed = false;
};

