#pragma once

#include "Deferred.h"
#include "ServiceTopics.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

namespace manager {

class MqttClient;

// Proxy of the card dispenser service: mirrors its information and sensors,
// re-emits its card events and sends its transport commands.
//
// An inserted card is announced by the service's own message. That message
// may be lost (a broker restart, a terminal restarted at that moment) while
// the card lies on the antenna all the same: a card that appears on the
// antenna in the status while cards are accepted, and that no move of ours
// brought there, is taken as inserted once the service's message has not come
// within a short wait. Either way one insertion is raised per card.
class Dispenser : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(QString firmware READ firmware NOTIFY firmwareChanged)
    Q_PROPERTY(QString software READ software NOTIFY softwareChanged)
    Q_PROPERTY(bool active READ active NOTIFY activeChanged)
    Q_PROPERTY(bool isJammed READ isJammed NOTIFY isJammedChanged)
    Q_PROPERTY(bool isDoorOpen READ isDoorOpen NOTIFY isDoorOpenChanged)
    Q_PROPERTY(bool cardInMouth READ cardInMouth NOTIFY cardInMouthChanged)
    Q_PROPERTY(bool cardInRfid READ cardInRfid NOTIFY cardInRfidChanged)
    Q_PROPERTY(QString cartridge READ cartridge NOTIFY cartridgeChanged)
    Q_PROPERTY(int cartridgePercent READ cartridgePercent NOTIFY cartridgePercentChanged)

public:
    // code 0: success; -1: the call itself failed; else the service's error code.
    struct Result
    {
        int code = 0;
        QString description;
    };

    static constexpr int CommandTimeoutMs = 30000;
    // How long a card seen on the antenna waits for the service's insertion message.
    static constexpr int InsertionWaitMsec = 2000;
    enum Led : quint8 {
        LedGreen = 1,
        LedRed = 2,
    };

    Dispenser(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    QString manufacturer() const { return m_manufacturer; }
    QString model() const { return m_model; }
    QString firmware() const { return m_firmware; }
    QString software() const { return m_software; }
    bool active() const { return m_active; }
    bool isJammed() const { return m_isJammed; }
    bool isDoorOpen() const { return m_isDoorOpen; }
    bool cardInMouth() const { return m_cardInMouth; }
    bool cardInRfid() const { return m_cardInRfid; }
    QString cartridge() const { return m_cartridge; }
    int cartridgePercent() const { return m_cartridgePercent; }

    Deferred<Result> accept();
    Deferred<Result> issue();
    Deferred<Result> dispose();
    Deferred<Result> eject();
    Deferred<Result> collect();
    Deferred<Result> enableAccept();
    Deferred<Result> disableAccept();
    // Waits for the driver to take the card from the mouth; 0 waits without limit.
    Deferred<Result> waitCollect(int sec);

    bool setLEDs(quint8 mask);

    // Time-out of the commands; tests shorten it.
    void setCommandTimeout(int msec) { m_commandTimeout = msec; }
    int commandTimeout() const { return m_commandTimeout; }

    // Whether the service last agreed to take in inserted cards.
    bool acceptEnabled() const { return m_acceptEnabled; }
    // A card on the antenna is waiting for its insertion message.
    bool insertionAwaited() const { return m_insertionWait.isActive(); }
    void setInsertionWait(int msec) { m_insertionWait.setInterval(msec); }
    int insertionWait() const { return m_insertionWait.interval(); }

signals:
    void manufacturerChanged();
    void modelChanged();
    void firmwareChanged();
    void softwareChanged();
    void activeChanged();
    void isJammedChanged();
    void isDoorOpenChanged();
    void cardInMouthChanged();
    void cardInRfidChanged();
    void cartridgeChanged();
    void cartridgePercentChanged();
    void cardInserted();
    void cardRemoved();
    void cardDisposed();

private slots:
    void onReceived(const QByteArray &payload, const QByteArray &from);

private:
    Deferred<Result> command(const QString &suffix);
    // A command that brings a card onto the antenna.
    Deferred<Result> moveOntoAntenna(const QString &suffix);
    Deferred<Result> switchAccept(bool on);
    bool moveJustDone() const;
    void onCardInserted();
    void followAntenna(bool wasOnAntenna);
    void onInsertionWaitOver();
    void onInfo(const QJsonObject &obj);
    void onStatus(const QJsonObject &obj);

    void setManufacturer(const QString &value);
    void setModel(const QString &value);
    void setFirmware(const QString &value);
    void setSoftware(const QString &value);
    void setActive(bool value);
    void setIsJammed(bool value);
    void setIsDoorOpen(bool value);
    void setCardInMouth(bool value);
    void setCardInRfid(bool value);
    void setCartridge(const QString &value);
    void setCartridgePercent(int value);

    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    QString m_manufacturer;
    QString m_model;
    QString m_firmware;
    QString m_software;
    bool m_active = false;
    bool m_isJammed = false;
    bool m_isDoorOpen = false;
    bool m_cardInMouth = false;
    bool m_cardInRfid = false;
    QString m_cartridge;
    int m_cartridgePercent = 0;
    int m_callId = 0;
    int m_commandTimeout = CommandTimeoutMs;

    // Card insertions (see the class comment).
    bool m_acceptEnabled = false;
    int m_acceptRequests = 0;
    int m_movesInFlight = 0;
    QElapsedTimer m_lastMove;       // a move onto the antenna succeeded
    QElapsedTimer m_announcedAhead; // an insertion message before the card showed on the antenna
    bool m_insertionAssumed = false; // the card on the antenna was taken as inserted without a message
    QTimer m_insertionWait;
};

} // namespace manager
