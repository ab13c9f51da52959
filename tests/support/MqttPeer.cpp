/*
 * Wraps a libmosquitto client so that a test can connect, subscribe and publish with blocking
 * calls. The library's own thread runs the static callbacks, which store results under m_mutex and
 * signal m_changed; the calling thread sleeps in waitFor() until the result it needs is there.
 * Received messages are recorded, and an optional responder can answer them from that same thread.
 * connect() has to come first, because it starts the thread.
 */
#include "MqttPeer.h"

#include <QStringList>

#include <mosquitto.h>

#include <chrono>
#include <mutex>

MqttPeer::MqttPeer(const QString &clientId)
{
    static std::once_flag once;
    // The library needs its global setup once per process, before the first client is made.
    std::call_once(once, [] { mosquitto_lib_init(); });
    const QByteArray id = clientId.toUtf8();
    // With a null id the library makes up one, which it allows only with a clean session (the
    // true). The last argument comes back as self in the callbacks.
    m_mosq = mosquitto_new(id.isEmpty() ? nullptr : id.constData(), true, this);
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V311);
    mosquitto_int_option(m_mosq, MOSQ_OPT_TCP_NODELAY, 1);
    mosquitto_connect_callback_set(m_mosq, &MqttPeer::onConnect);
    mosquitto_subscribe_callback_set(m_mosq, &MqttPeer::onSubscribe);
    mosquitto_publish_callback_set(m_mosq, &MqttPeer::onPublish);
    mosquitto_message_callback_set(m_mosq, &MqttPeer::onMessage);
}

MqttPeer::~MqttPeer()
{
    // The network thread must have ended before its client is destroyed.
    disconnect();
    mosquitto_destroy(m_mosq);
}

bool MqttPeer::connect(const QString &host, quint16 port, const QString &user, const QString &password)
{
    if (!user.isEmpty())
        mosquitto_username_pw_set(m_mosq, user.toUtf8().constData(), password.toUtf8().constData());
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // -1 stands for no answer yet. Without the reset, a second connect() would find the old
        // result and return before the broker replied.
        m_connack = -1;
    }
    if (mosquitto_connect(m_mosq, host.toUtf8().constData(), port, 60) != MOSQ_ERR_SUCCESS)
        return false;
    if (!m_looping && mosquitto_loop_start(m_mosq) != MOSQ_ERR_SUCCESS)
        return false;
    m_looping = true;
    // A refusal ends the wait too: with a code of 5, waitFor() succeeds but the comparison with 0
    // makes the result false.
    return waitFor([this] { return m_connack >= 0; }) && m_connack == 0;
}

void MqttPeer::disconnect()
{
    if (!m_looping)
        return;
    // Has to precede the loop stop, which without force waits for the thread to finish, and the
    // thread finishes because of this disconnect.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    m_looping = false;
}

bool MqttPeer::subscribe(const QString &filter, int qos)
{
    int mid = 0;
    if (mosquitto_subscribe(m_mosq, &mid, filter.toUtf8().constData(), qos) != MOSQ_ERR_SUCCESS)
        return false;
    // The acknowledgement may arrive before the wait begins; it is not missed, because m_acked
    // keeps the id and the condition is tested before sleeping.
    return waitFor([this, mid] { return m_acked.contains(mid); });
}

bool MqttPeer::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    int mid = 0;
    if (mosquitto_publish(m_mosq, &mid, topic.toUtf8().constData(), payload.size(), payload.constData(), qos,
                          retain)
        != MOSQ_ERR_SUCCESS)
        return false;
    // The broker does not acknowledge QoS 0, so success then means only that the library took the
    // message.
    return qos == 0 || waitFor([this, mid] { return m_acked.contains(mid); });
}

void MqttPeer::setResponder(const Responder &responder)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_responder = responder;
}

QList<MqttPeer::Message> MqttPeer::messages() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages;
}

QList<MqttPeer::Message> MqttPeer::messages(const QString &topic) const
{
    QList<Message> result;
    for (const Message &m : messages()) {
        // An exact comparison: wildcards of a subscription filter have no effect here.
        if (m.topic == topic)
            result.append(m);
    }
    return result;
}

int MqttPeer::count() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_messages.size();
}

QString MqttPeer::describe(const std::function<bool(const QString &topic)> &payloadShown) const
{
    constexpr int Shown = 300;
    QStringList lines;
    for (const Message &m : messages()) {
        const bool shown = !payloadShown || payloadShown(m.topic);
        QString payload = shown ? QString::fromUtf8(m.payload.left(Shown)).replace('\n', ' ') : QString();
        // A cut or hidden payload shows its full size instead: 1000 ASCII bytes become 300
        // characters and "... (1000 bytes)", a hidden one of 20 just "... (20 bytes)".
        if (m.payload.size() > payload.size())
            payload += QStringLiteral("... (%1 bytes)").arg(m.payload.size());
        const QString flags = QStringLiteral(" q") + QString::number(m.qos) + (m.retain ? " retained " : " ");
        lines << m.topic + flags + payload;
    }
    return QString::number(lines.size()) + QStringLiteral(" messages received\n") + lines.join('\n');
}

void MqttPeer::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_messages.clear();
}

// Returns false when ten seconds pass without the condition holding. The condition runs with
// m_mutex held, so it must read the members directly; calling messages() or count() in it would
// deadlock.
bool MqttPeer::waitFor(const std::function<bool()> &done)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, std::chrono::seconds(10), done);
}

void MqttPeer::onConnect(mosquitto *, void *self, int rc)
{
    auto *peer = static_cast<MqttPeer *>(self);
    std::lock_guard<std::mutex> lock(peer->m_mutex);
    peer->m_connack = rc;
    peer->m_changed.notify_all();
}

void MqttPeer::onSubscribe(mosquitto *, void *self, int mid, int, const int *)
{
    auto *peer = static_cast<MqttPeer *>(self);
    std::lock_guard<std::mutex> lock(peer->m_mutex);
    peer->m_acked.append(mid);
    peer->m_changed.notify_all();
}

void MqttPeer::onPublish(mosquitto *, void *self, int mid)
{
    onSubscribe(nullptr, self, mid, 0, nullptr);
}

void MqttPeer::onMessage(mosquitto *mosq, void *self, const mosquitto_message *message)
{
    auto *peer = static_cast<MqttPeer *>(self);
    Message m;
    // The library frees the message after the callback, so its contents are copied.
    m.topic = QString::fromUtf8(message->topic);
    if (message->payload && message->payloadlen > 0)
        m.payload = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
    m.qos = message->qos;
    m.retain = message->retain;
    Responder responder;
    {
        std::lock_guard<std::mutex> lock(peer->m_mutex);
        peer->m_messages.append(m);
        // Copied so that it can be called without the lock, which leaves it free to use messages()
        // or count().
        responder = peer->m_responder;
        peer->m_changed.notify_all();
    }
    if (!responder)
        return;
    for (const auto &reply : responder(m)) {
        const QByteArray topic = reply.first.toUtf8();
        // Only hands the reply to the library. Waiting for its acknowledgement as publish() does
        // would block the very thread that has to receive it.
        mosquitto_publish(mosq, nullptr, topic.constData(), reply.second.size(), reply.second.constData(), 1,
                          false);
    }
}
