#pragma once

#include <QList>
#include <QObject>
#include <QString>

namespace Backend {

// What the card back-office client reads of the terminal and its devices for
// registration and heartbeat, and the terminal's software-update progress.
// The terminal provides it; tests give their own.
class CardBOTerminal : public QObject
{
    Q_OBJECT

public:
    struct NetworkInfo
    {
        QString address;
        QString gateway;
        QString dns0;
        QString dns1;
    };

    struct DeviceStatus
    {
        bool rfidActive = false;
        QString rfidError;
        bool dispenserActive = false;
        bool barrierActive = false;
        QString barrierReason;
        bool ntpSynced = false;
    };

    // One configured camera: its key ("alpr1"...) and status text ("ON" when up).
    struct CameraStatus
    {
        QString type;
        QString status;
    };

    using QObject::QObject;

    virtual QString serialNum() const = 0;
    virtual QString customsId() const = 0;
    virtual QString locationId() const = 0;
    // "CARD_VENDING_MACHINE", "CARD_COLLECTION_MACHINE" or empty while unknown.
    virtual QString type() const = 0;
    // "EMPTY", "LOW", "OK", "ALMOST_FULL" or "FULL".
    virtual QString cardLevel() const = 0;
    virtual qint64 uptime() const = 0;

    // The installed software version as the update service last reported it.
    virtual QString softwareVersion() const = 0;
    // Asks the update service to download and install that version.
    virtual void triggerUpdate(const QString &version, const QString &url, const QString &md5) = 0;

    virtual NetworkInfo network() const = 0;
    virtual DeviceStatus deviceStatus() const = 0;
    // The camera manager's cameras, in its order.
    virtual QList<CameraStatus> cameras() const = 0;

signals:
    void updateProgress(const QString &operation, int progress);
};

} // namespace Backend
