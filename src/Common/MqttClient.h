#pragma once

#include "Deferred.h"
#include "MosquittoAdapter.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QObject>
#include <QPair>
#include <QSharedPointer>
#include <QString>

class QTimer;

namespace manager {

// The program's connection to an MQTT broker. It keeps the connection up by
// itself: an attempt that hangs is cut after the retry interval, every loss
// is followed by a new attempt after the same interval, and a broker that
// stops answering is dropped after twice the keep-alive. Subscriptions are
// recorded and made again at every connection. Every message of the
// connection is handed to the users through received().
//
// waitTopic() and executeRpc() turn messages into deferred results: a call on
// topic T with id N sends its request to T/request/N and takes the first
// object published on T/response/N.
class MqttClient : public QObject
{
    Q_OBJECT

public:
    static constexpr int DefaultWaitMillis = 3000;

    explicit MqttClient(QObject *parent = nullptr);
    ~MqttClient() override;

    bool isConnected() const;

    // Taken at the next connection attempt, the automatic ones included.
    void setHostname(const QString &hostname);
    void setPort(quint32 port);
    void setUsername(const QString &username);
    void setPassword(const QString &password);
    void setRetryMillis(quint32 millis);
    void setEncrypted(bool encrypted);
    void setCleanSession(bool cleanSession);
    void setClientId(const QString &clientId);
    void setKeepAlive(quint8 seconds);
    void setWillMessage(const QByteArray &message);
    void setWillQoS(quint8 qos);
    void setWillRetain(bool retain);
    void setWillTopic(const QString &topic);

signals:
    void connected();
    void disconnected();
    void received(const QByteArray &data, const QByteArray &from);
    void error(const QString &error);

public slots:
    void connect();
    void disconnect();
    void subscribe(const QString &topic, quint8 qos = 0);
    bool publish(const QByteArray &data, const QString &topic, quint8 qos = 0, bool retain = false);
    // Rejected with "Not connected", "Subscription failed", "Timeout" or
    // "Invalid response"; msec 0 waits without a time limit.
    Deferred<QJsonValue> executeRpc(const QString &topic, const QString &rpcId, const QJsonObject &request,
                                    int msec = DefaultWaitMillis);
    Deferred<QJsonValue> waitTopic(const QString &topic, int msec = DefaultWaitMillis);

private slots:
    void onConnected();
    void onDisconnected();
    void onStateChanged(manager::MosquittoAdapter::ClientState state);
    void onTimeout();
    void onReconnect();
    void onReceived(const QByteArray &message, const QString &topic);
    void onError(manager::MosquittoAdapter::ClientError e);
    void onPingTimeout();

private:
    // One pending waitTopic(): ended by the first message on its topic or by its timer.
    struct Wait
    {
        QString topic;
        Deferred<QJsonValue> result;
        QTimer *timer = nullptr;
    };
    using WaitPtr = QSharedPointer<Wait>;

    void initTimer();
    void initClient();
    void doSubscribe(const QString &filter, quint8 qos);
    void startPingTimeoutTimer();
    void stopPingTimeoutTimer();

    // Subscribes the topic for a wait; an empty text, or the reason of the failure.
    QString beginWait(const QString &topic, int msec, const Deferred<QJsonValue> &result);
    bool endWait(const WaitPtr &wait);
    void onWaitMessage(const WaitPtr &wait, const QByteArray &payload);
    void onWaitTimeout(const WaitPtr &wait);
    // True when a recorded subscription or a pending wait uses the filter.
    bool topicHeld(const QString &filter) const;

    QString tag() const;

    MosquittoAdapter *client;
    QTimer *retryTimer = nullptr;
    QTimer *pingTimer = nullptr;
    QList<QPair<QString, quint8>> subscriptions;
    QList<WaitPtr> waits;
    QString hostname = QStringLiteral("127.0.0.1");
    quint32 port = 1883;
    QString username;
    QString password;
    quint32 retryMillis = 3000;
    bool encrypted = false;
    bool cleanSession = true;
    QString clientId;
    quint8 keepAlive = 5;
    QByteArray willMessage;
    quint8 willQoS = 2;
    bool willRetain = true;
    QString willTopic;
    bool wantConnected = false;
};

} // namespace manager
