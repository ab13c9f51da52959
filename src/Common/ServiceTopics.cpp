/*
 * Routes messages under a root topic to handlers: receive() parses the payload once and passes the
 * object to the first route added by on() whose topic matches exactly.
 */
#include "ServiceTopics.h"

#include "MqttClient.h"

#include <QDebug>
#include <QJsonDocument>

namespace manager {

ServiceTopics::ServiceTopics(MqttClient &mqtt, const QString &root, EmptyPayload empty, Failure failure)
    : m_mqtt(mqtt)
    , m_root(root)
    , m_empty(empty)
    , m_failure(std::move(failure))
{
}

ServiceTopics::Failure ServiceTopics::logParseError(const char *tag)
{
    // The pointer is kept, not the text, so tag has to outlive the returned function.
    return [tag](const QByteArray &, const QString &, const QJsonParseError &error) {
        qCritical().noquote().nospace() << tag << "Failed to parse JSON message: " << error.errorString();
    };
}

void ServiceTopics::on(const QString &suffix, Handler handler)
{
    m_routes.append(Route{m_root + suffix, std::move(handler)});
}

void ServiceTopics::receive(const QByteArray &payload, const QString &topic) const
{
    if (!topic.contains(m_root))
        return;

    QJsonObject message;
    if (!payload.isEmpty() || m_empty == EmptyFails) {
        QJsonParseError error;
        const QJsonDocument doc = QJsonDocument::fromJson(payload, &error);
        if (error.error != QJsonParseError::NoError) {
            m_failure(payload, topic, error);
            return;
        }
        // JSON that is not an object, such as an array, gives an empty message here, and a
        // matching route is still called.
        message = doc.object();
    }

    for (const Route &route : m_routes) {
        if (route.topic == topic) {
            route.handler(message, topic);
            return;
        }
    }
}

bool ServiceTopics::publish(const QByteArray &payload, const QString &suffix) const
{
    return m_mqtt.publish(payload, m_root + suffix, 0, false);
}

} // namespace manager
