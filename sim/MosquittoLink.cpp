/*
 * Runs an MQTT client on libmosquitto's own network thread and hands incoming messages over to
 * this object's thread. open() starts that thread and blocks its caller until the subscriptions
 * are acknowledged or the timeout passes; the callbacks report progress through m_pendingMids and
 * m_subscribed, which m_mutex guards.
 */
#include "MosquittoLink.h"

#include <QMetaObject>

#include <chrono>
#include <mosquitto.h>
#include <mqtt_protocol.h>

namespace sim {

namespace {

void initLibrary()
{
    static std::once_flag once;
    // Runs once per process, however many links are built; the metatype lets MqttMessage travel
    // through queued signal connections.
    std::call_once(once, [] {
        mosquitto_lib_init();
        qRegisterMetaType<sim::MqttMessage>();
    });
}

} // namespace

MosquittoLink::MosquittoLink(const QString &clientId, QObject *parent)
    : QObject(parent)
    , m_clientId(clientId)
{
    initLibrary();
}

MosquittoLink::~MosquittoLink()
{
    close();
}

bool MosquittoLink::open(const QString &host, quint16 port, const QStringList &filters, int timeoutMs)
{
    // Stops any earlier network thread first, since onConnect() reads m_filters on it.
    close();
    m_filters = filters;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_subscribed = false;
        m_pendingMids.clear();
    }

    m_mosq = mosquitto_new(m_clientId.toUtf8().constData(), true, this);
    if (!m_mosq) {
        m_error = QStringLiteral("mosquitto_new failed");
        return false;
    }
    // The no-local and retain-as-published options used in onConnect() exist only in MQTT 5.
    mosquitto_int_option(m_mosq, MOSQ_OPT_PROTOCOL_VERSION, MQTT_PROTOCOL_V5);
    mosquitto_connect_callback_set(m_mosq, &MosquittoLink::onConnect);
    mosquitto_subscribe_callback_set(m_mosq, &MosquittoLink::onSubscribe);
    mosquitto_message_callback_set(m_mosq, &MosquittoLink::onMessage);
    mosquitto_reconnect_delay_set(m_mosq, 1, 1, false);

    int rc = mosquitto_connect(m_mosq, host.toUtf8().constData(), port, 5);
    if (rc == MOSQ_ERR_SUCCESS)
        rc = mosquitto_loop_start(m_mosq);
    if (rc != MOSQ_ERR_SUCCESS) {
        m_error = QString::fromUtf8(mosquitto_strerror(rc));
        close();
        return false;
    }

    std::unique_lock<std::mutex> lock(m_mutex);
    if (!m_cond.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return m_subscribed; })) {
        // close() waits for the network thread, which may itself be waiting for m_mutex in a
        // callback; keeping the lock would deadlock.
        lock.unlock();
        m_error = QStringLiteral("no subscription acknowledgement from the broker");
        close();
        return false;
    }
    return true;
}

void MosquittoLink::close()
{
    if (!m_mosq)
        return;
    // Disconnecting lets the network loop end; the unforced stop then waits for it before the
    // handle is destroyed.
    mosquitto_disconnect(m_mosq);
    mosquitto_loop_stop(m_mosq, false);
    mosquitto_destroy(m_mosq);
    m_mosq = nullptr;
}

bool MosquittoLink::publish(const QString &topic, const QByteArray &payload, int qos, bool retain)
{
    if (!m_mosq)
        return false;
    return mosquitto_publish(m_mosq, nullptr, topic.toUtf8().constData(), payload.size(), payload.constData(), qos,
                             retain)
        == MOSQ_ERR_SUCCESS;
}

void MosquittoLink::onConnect(mosquitto *mosq, void *self, int rc)
{
    auto *link = static_cast<MosquittoLink *>(self);
    if (rc != 0)
        return;
    std::lock_guard<std::mutex> lock(link->m_mutex);
    // Runs again after a reconnect: the clean session holds no subscriptions, so the filters are
    // requested anew.
    link->m_pendingMids.clear();
    for (const QString &filter : qAsConst(link->m_filters)) {
        int mid = 0;
        if (mosquitto_subscribe_v5(mosq, &mid, filter.toUtf8().constData(), 2,
                                   MQTT_SUB_OPT_NO_LOCAL | MQTT_SUB_OPT_RETAIN_AS_PUBLISHED, nullptr)
            == MOSQ_ERR_SUCCESS)
            link->m_pendingMids.insert(mid);
    }
    // An empty filter list brings no acknowledgement, so open() is released here.
    if (link->m_pendingMids.empty()) {
        link->m_subscribed = true;
        link->m_cond.notify_all();
    }
}

void MosquittoLink::onSubscribe(mosquitto *, void *self, int mid, int, const int *)
{
    auto *link = static_cast<MosquittoLink *>(self);
    std::lock_guard<std::mutex> lock(link->m_mutex);
    // With ids 1 and 2 pending, the answer to 1 leaves {2}; the answer to 2 then wakes open().
    link->m_pendingMids.erase(mid);
    if (link->m_pendingMids.empty()) {
        link->m_subscribed = true;
        link->m_cond.notify_all();
    }
}

void MosquittoLink::onMessage(mosquitto *, void *self, const mosquitto_message *message)
{
    auto *link = static_cast<MosquittoLink *>(self);
    MqttMessage copy;
    copy.topic = QString::fromUtf8(message->topic);
    copy.payload = QByteArray(static_cast<const char *>(message->payload), message->payloadlen);
    copy.qos = message->qos;
    copy.retain = message->retain;
    // The library frees its message after this callback, so the copy is queued and emitted in the
    // link's thread.
    QMetaObject::invokeMethod(
        link, [link, copy] { emit link->messageReceived(copy); }, Qt::QueuedConnection);
}

} // namespace sim
