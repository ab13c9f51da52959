#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <condition_variable>
#include <functional>
#include <mutex>

struct mosquitto;
struct mosquitto_message;

// A plain libmosquitto client with a network thread of its own: the other
// side of MQTT tests and benchmarks. It records every message it receives
// and may answer messages by itself (from its network thread).
class MqttPeer
{
public:
    struct Message
    {
        QString topic;
        QByteArray payload;
        int qos = 0;
        bool retain = false;
    };
    // (topic, payload) pairs to publish with QoS 1 in answer to a message.
    using Responder = std::function<QList<QPair<QString, QByteArray>>(const Message &)>;

    explicit MqttPeer(const QString &clientId = QString());
    ~MqttPeer();

    MqttPeer(const MqttPeer &) = delete;
    MqttPeer &operator=(const MqttPeer &) = delete;

    // These wait (up to 10 s) for the broker's acknowledgement.
    bool connect(const QString &host, quint16 port, const QString &user = QString(),
                 const QString &password = QString());
    bool subscribe(const QString &filter, int qos = 1);
    bool publish(const QString &topic, const QByteArray &payload, int qos = 1, bool retain = false);
    void disconnect();

    void setResponder(const Responder &responder);

    QList<Message> messages() const;
    // Messages received on one topic.
    QList<Message> messages(const QString &topic) const;
    int count() const;
    void clear();
    // What it received, a line a message (topic, QoS, retain flag, the
    // payload's start): what a failing test shows of the exchange. The
    // payloads of the topics that the filter refuses (requests that carry
    // secrets, say) show only their size.
    QString describe(const std::function<bool(const QString &topic)> &payloadShown = {}) const;

private:
    static void onConnect(mosquitto *, void *self, int rc);
    static void onSubscribe(mosquitto *, void *self, int mid, int count, const int *granted);
    static void onPublish(mosquitto *, void *self, int mid);
    static void onMessage(mosquitto *, void *self, const mosquitto_message *message);
    bool waitFor(const std::function<bool()> &done);

    mosquitto *m_mosq = nullptr;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_connack = -1;
    QList<int> m_acked;
    QList<Message> m_messages;
    Responder m_responder;
    bool m_looping = false;
};
