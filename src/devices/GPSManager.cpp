/*
 * Keeps three records (identity, status and position) in step with the JSON messages of a GPS
 * service on MQTT, and sends it enable and disable requests. A message from the client passes
 * through onMqttReceived, which drops the echoes of those requests, to the topic table, which
 * calls the handler registered for its suffix. The handler overwrites its record and emits it. The
 * requests change no record themselves; the status moves only when a status message arrives.
 */
#include "GPSManager.h"

#include "DeviceJson.h"
#include "LogText.h"
#include "MqttClient.h"

#include <QDebug>

#include <cmath>

namespace manager {

namespace {

// The service sends the position values as decimal texts; anything else,
// "nan", "inf" and a number too large for a double included, reads as 0.
double toDouble(const QJsonObject &message, const char *key)
{
    // toString() gives an empty text for a JSON number, so only quoted values count: "48.1" reads
    // as 48.1, while an unquoted 48.1 reads as 0. The conversion uses the C locale, so "48,1"
    // reads as 0 too.
    const QJsonValue value = message.value(QLatin1String(key));
    if (value.isUndefined() || value.isNull())
        return 0;
    bool ok = false;
    const double number = value.toString().toDouble(&ok);
    // The conversion accepts "nan" and "inf" as valid, so ok alone would let them through to the
    // record.
    return ok && std::isfinite(number) ? number : 0;
}

} // namespace

GPSManager::GPSManager(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root, ServiceTopics::EmptyFails,
               [](const QByteArray &payload, const QString &, const QJsonParseError &) {
                   qCritical().noquote().nospace() << "Failed to parse JSON message: "
                                                   << LogText::line(QString::fromUtf8(payload));
               })
{
    // The handlers are registered before the connection and the subscription are made, so that the
    // first message already finds its handler.
    m_topics.on(QStringLiteral("/info"), this, &GPSManager::onInfoReceived);
    m_topics.on(QStringLiteral("/status"), this, &GPSManager::onStatusReceived);
    m_topics.on(QStringLiteral("/data"), this, &GPSManager::onTelemetryReceived);

    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray &payload, const QByteArray &topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    // The "#" wildcard covers every level below the root. That brings in the three handled topics
    // and also the /enable and /disable messages published here, which onMqttReceived filters out.
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/#"), 0);
}

bool GPSManager::enable()
{
    // The topic alone carries the request, so the payload stays empty.
    return m_topics.publish(QByteArray(), QStringLiteral("/enable"));
}

bool GPSManager::disable()
{
    return m_topics.publish(QByteArray(), QStringLiteral("/disable"));
}

void GPSManager::onMqttReceived(const QByteArray &payload, const QString &topic)
{
    // Our own enable and disable requests come back through the subscription
    // of the whole tree; their empty payload is no failed message.
    const QString &root = m_topics.root();
    if (topic == root + QStringLiteral("/enable") || topic == root + QStringLiteral("/disable"))
        return;

    m_topics.receive(payload, topic);
}

// Rewrites the whole record: a message without "device" or "service" yields an empty object there,
// which clears the fields read from it to empty texts and false.
void GPSManager::onInfoReceived(const QJsonObject &message)
{
    const QJsonObject device = message.value(QStringLiteral("device")).toObject();
    const QJsonObject service = message.value(QStringLiteral("service")).toObject();
    m_info.firmware = device.value(QStringLiteral("firmware")).toString();
    m_info.manufacturer = device.value(QStringLiteral("manufacturer")).toString();
    m_info.model = device.value(QStringLiteral("model")).toString();
    m_info.imei = device.value(QStringLiteral("imei")).toString();
    m_info.assisted = device.value(QStringLiteral("assisted")).toBool();
    m_info.type = service.value(QStringLiteral("type")).toString();
    m_info.version = service.value(QStringLiteral("version")).toString();
    emit infoChanged(m_info);
}

void GPSManager::onStatusReceived(const QJsonObject &message)
{
    // Only a JSON true counts as online. A missing key, null, 1 or the text "true" all take the
    // offline branch, which ignores the rest of the message and sets state to -1, unlike the
    // initial 0.
    if (message.value(QStringLiteral("service")) != QJsonValue(true)) {
        m_status.fix = 0;
        m_status.state = -1;
        m_status.error = QStringLiteral("Manager is offline");
        m_status.simulation = false;
        emit statusChanged(m_status);
        return;
    }
    const QJsonObject device = message.value(QStringLiteral("device")).toObject();
    m_status.fix = DeviceJson::toInt(device.value(QStringLiteral("fix")));
    m_status.state = DeviceJson::toInt(device.value(QStringLiteral("state")));
    m_status.error = device.value(QStringLiteral("error")).toString();
    m_status.simulation = message.value(QStringLiteral("simulation")).toBool();
    emit statusChanged(m_status);
}

void GPSManager::onTelemetryReceived(const QJsonObject &message)
{
    // A key left out resets its value to 0 instead of keeping the previous one, so these values
    // never mix two messages.
    m_telemetry.latitude = toDouble(message, "latitude");
    m_telemetry.longitude = toDouble(message, "longitude");
    m_telemetry.altitude = toDouble(message, "altitude");
    m_telemetry.direction = toDouble(message, "direction");
    m_telemetry.groundSpeed = toDouble(message, "groundSpeed");
    m_telemetry.magneticVariation = toDouble(message, "magneticVariation");
    m_telemetry.verticalSpeed = toDouble(message, "verticalSpeed");
    m_telemetry.verticalAccuracy = toDouble(message, "verticalAccuracy");
    m_telemetry.horizontalAccuracy = toDouble(message, "horizontalAccuracy");
    emit telemetryChanged(m_telemetry);
}

} // namespace manager
