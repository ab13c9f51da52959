#pragma once

#include "ServiceTopics.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

namespace manager {

class MqttClient;

// Client of the GPS service: the receiver's identity, its fix state and the
// position, each kept as the last record received and emitted as a whole.
class GPSManager : public QObject
{
    Q_OBJECT

public:
    struct Info
    {
        QString firmware;
        QString manufacturer;
        QString model;
        QString imei;
        bool assisted = false;
        QString type;
        QString version;
    };

    struct Status
    {
        int fix = 0;
        int state = 0;
        bool simulation = false;
        QString error;
    };

    struct Telemetry
    {
        double latitude = 0;
        double longitude = 0;
        double altitude = 0;
        double direction = 0;
        double groundSpeed = 0;
        double verticalSpeed = 0;
        double verticalAccuracy = 0;
        double horizontalAccuracy = 0;
        double magneticVariation = 0;
        QDateTime dateTime;
    };

    GPSManager(MqttClient &mqtt, const QString &root, QObject *parent = nullptr);

    const Info &info() const { return m_info; }
    const Status &status() const { return m_status; }
    const Telemetry &telemetry() const { return m_telemetry; }

    // Switch the receiver on or off; false when the request was not handed
    // to the broker connection.
    bool enable();
    bool disable();

signals:
    void infoChanged(const manager::GPSManager::Info &info);
    void statusChanged(const manager::GPSManager::Status &status);
    void telemetryChanged(const manager::GPSManager::Telemetry &telemetry);

private:
    void onMqttReceived(const QByteArray &payload, const QString &topic);
    void onInfoReceived(const QJsonObject &message);
    void onStatusReceived(const QJsonObject &message);
    void onTelemetryReceived(const QJsonObject &message);

    MqttClient &m_mqtt;
    ServiceTopics m_topics;
    Info m_info;
    Status m_status;
    Telemetry m_telemetry;
};

} // namespace manager

Q_DECLARE_METATYPE(manager::GPSManager::Info)
Q_DECLARE_METATYPE(manager::GPSManager::Status)
Q_DECLARE_METATYPE(manager::GPSManager::Telemetry)
