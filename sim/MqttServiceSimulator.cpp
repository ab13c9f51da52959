/*
 * Ties one broker connection to a topic root. Messages arriving below the root are recorded,
 * announced by signal and then handed to the subclass through handle(), with the root cut off the
 * topic. Publishing runs the other way: the suffix is put behind the root before the link sends
 * it.
 */
#include "MqttServiceSimulator.h"

#include <QCoreApplication>
#include <QJsonDocument>

namespace sim {

namespace {

// Process id and object address keep the client ids of parallel simulators apart; an MQTT broker
// drops a connected client when another one arrives under the same id.
QString uniqueId(const QString &name, const void *self)
{
    return QStringLiteral("%1-sim-%2-%3")
        .arg(name)
        .arg(QCoreApplication::applicationPid())
        .arg(quintptr(self), 0, 16);
}

} // namespace

MqttServiceSimulator::MqttServiceSimulator(const QString &root, const QString &name, QObject *parent)
    : QObject(parent)
    , m_root(root)
    , m_link(uniqueId(name, this))
{
    connect(&m_link, &MosquittoLink::messageReceived, this, &MqttServiceSimulator::onMessage);
}

bool MqttServiceSimulator::start(const QString &host, quint16 port)
{
    return m_link.open(host, port, {m_root + QStringLiteral("/#")});
}

void MqttServiceSimulator::stop()
{
    m_link.close();
}

QList<MqttMessage> MqttServiceSimulator::requests(const QString &suffix) const
{
    QList<MqttMessage> found;
    const QString topic = m_root + suffix;
    for (const MqttMessage &message : m_requests) {
        if (message.topic == topic)
            found << message;
    }
    return found;
}

bool MqttServiceSimulator::publish(const QString &suffix, const QByteArray &payload, int qos, bool retain)
{
    return m_link.publish(m_root + suffix, payload, qos, retain);
}

bool MqttServiceSimulator::publishJson(const QString &suffix, const QJsonObject &document, int qos, bool retain)
{
    return publish(suffix, QJsonDocument(document).toJson(QJsonDocument::Compact), qos, retain);
}

bool MqttServiceSimulator::publishTopic(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    return m_link.publish(topic, payload, qos, retain);
}

QJsonObject MqttServiceSimulator::parse(const QByteArray &payload)
{
    return QJsonDocument::fromJson(payload).object();
}

void MqttServiceSimulator::onMessage(const MqttMessage &message)
{
    // The filter root/# also matches the bare root topic, which is dropped here.
    if (!message.topic.startsWith(m_root + QLatin1Char('/')))
        return;
    // Recorded before the signal, so a directly connected slot already finds the message in
    // requests().
    m_requests << message;
    emit requestReceived(message);
    handle(message.topic.mid(m_root.size()), message);
}

} // namespace sim
