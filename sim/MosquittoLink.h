#pragma once

#include <QByteArray>
#include <QMetaType>
#include <QObject>
#include <QString>
#include <QStringList>

#include <condition_variable>
#include <mutex>
#include <set>

struct mosquitto;
struct mosquitto_message;

namespace sim {

// One message as a simulator saw it, with the QoS and retain flag it was
// published with.
struct MqttMessage
{
    QString topic;
    QByteArray payload;
    int qos = 0;
    bool retain = false;
};

// A simulator's own broker connection (MQTT 5, libmosquitto with its network
// thread). Its subscriptions deliver the QoS and retain flag as published and
// never echo the link's own publications. Messages reach the owner's thread
// through messageReceived. Reconnects by itself after a loss and subscribes
// again.
class MosquittoLink : public QObject
{
    Q_OBJECT

public:
    explicit MosquittoLink(const QString &clientId, QObject *parent = nullptr);
    ~MosquittoLink() override;

    // Connects and returns once the broker acknowledged every filter
    // (false after timeoutMs).
    bool open(const QString &host, quint16 port, const QStringList &filters, int timeoutMs = 10000);
    void close();
    bool isOpen() const { return m_mosq != nullptr; }

    bool publish(const QString &topic, const QByteArray &payload, int qos = 0, bool retain = false);

    QString lastError() const { return m_error; }

signals:
    void messageReceived(const sim::MqttMessage &message);

private:
    static void onConnect(mosquitto *mosq, void *self, int rc);
    static void onSubscribe(mosquitto *mosq, void *self, int mid, int count, const int *granted);
    static void onMessage(mosquitto *mosq, void *self, const mosquitto_message *message);

    QString m_clientId;
    QStringList m_filters;
    mosquitto *m_mosq = nullptr;
    QString m_error;

    std::mutex m_mutex;
    std::condition_variable m_cond;
    std::set<int> m_pendingMids;
    bool m_subscribed = false;
};

} // namespace sim

Q_DECLARE_METATYPE(sim::MqttMessage)
