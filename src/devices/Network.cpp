/*
 * Mirrors JSON messages from two topics under one root into properties. Incoming bytes pass
 * through onMqttReceived() to m_topics, which hands the parsed object to the handler registered
 * for its suffix. The handlers store values and signal the changes. A connection to the broker and
 * the timer run by monitor() both lead to refresh().
 */
#include "Network.h"

#include "Ethernet.h"
#include "LogText.h"
#include "MqttClient.h"

#include <QDebug>

namespace manager {

namespace {
const char Tag[] = "[Network] ";
} // namespace

Network::Network(MqttClient &mqtt, const QString &root, QObject *parent)
    : QObject(parent)
    , m_mqtt(mqtt)
    , m_topics(mqtt, root, ServiceTopics::EmptyIsObject, ServiceTopics::logParseError(Tag))
{
    // Handlers are registered before subscribe() runs at the end of the constructor, so a message
    // cannot arrive without one.
    m_topics.on(QStringLiteral("/info"), this, &Network::onInfoReceived);
    m_topics.on(QStringLiteral("/status"), this, &Network::onStatusReceived);

    // Parented to this object, which therefore deletes it; it works under the same root.
    m_ethernet = new Ethernet(mqtt, root, this);

    connect(&m_mqtt, &MqttClient::received, this, [this](const QByteArray &payload, const QByteArray &topic) {
        onMqttReceived(payload, QString::fromUtf8(topic));
    });
    connect(&m_mqtt, &MqttClient::connected, this, &Network::refresh);
    connect(&m_monitor, &QTimer::timeout, this, &Network::refresh);

    subscribe();
}

void Network::subscribe()
{
    qInfo().noquote().nospace() << Tag << "Subscribing to topics";
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/info"), 0);
    m_mqtt.subscribe(m_topics.root() + QStringLiteral("/status"), 0);
}

void Network::refresh()
{
    qInfo().noquote().nospace() << Tag << "Refreshing data";
}

void Network::monitor(int msec)
{
    // Zero stops the timer. Another value restarts it and also refreshes at once: monitor(5000)
    // refreshes now, then every 5000 ms.
    if (msec != 0) {
        qInfo().noquote().nospace() << Tag << "Monitor started : " << msec << " msec(s)";
        m_monitor.setInterval(msec);
        m_monitor.setSingleShot(false);
        m_monitor.start();
        refresh();
    } else {
        qInfo().noquote().nospace() << Tag << "Monitor stopped";
        m_monitor.stop();
    }
}

void Network::setStatus(const QString &status)
{
    if (status == m_status)
        return;
    qInfo().noquote().nospace() << Tag << "Status changed : " << LogText::line(status);
    m_status = status;
}

void Network::onMqttReceived(const QByteArray &payload, const QString &topic)
{
    m_topics.receive(payload, topic);
}

void Network::onInfoReceived(const QJsonObject &message, const QString &topic)
{
    qDebug().noquote().nospace() << Tag << "Processing info topic " << topic;
    // A missing "service" object or "version" member yields an empty string, not an error.
    m_serviceVersion = message.value(QStringLiteral("service")).toObject().value(QStringLiteral("version")).toString();
}

void Network::onStatusReceived(const QJsonObject &message, const QString &topic)
{
    qDebug().noquote().nospace() << Tag << "Processing status topic " << topic;

    // Each message counts as a full snapshot: a member it lacks reads as empty, so a known state
    // is cleared and signalled as a change.
    const QString state = message.value(QStringLiteral("stateStr")).toString();
    if (state != m_connectionState) {
        m_connectionState = state;
        emit connectionStateChanged();
    }
    const QString connectivity = message.value(QStringLiteral("connectivityStr")).toString();
    if (connectivity != m_connectivity) {
        m_connectivity = connectivity;
        emit connectivityChanged();
    }
    const QString hostname = message.value(QStringLiteral("hostname")).toString();
    if (hostname != m_hostname) {
        m_hostname = hostname;
        emit hostnameChanged();
    }
    // Updated in place, so pointers handed out earlier stay valid. The signal follows every status
    // message, without a comparison.
    m_primaryConnection.fromMap(message.value(QStringLiteral("primaryConnection")).toObject().toVariantMap());
    emit primaryConnectionChanged();
}

} // namespace manager
