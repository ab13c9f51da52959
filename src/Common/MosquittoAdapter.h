#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QTimer>

#include <deque>

struct mosquitto;
struct mosquitto_message;
class QSocketNotifier;

namespace manager {

// An MQTT 3.1.1 protocol client on libmosquitto, run by the Qt event loop of
// the thread that owns it: the socket is watched by socket notifiers (the
// write side only while the library has something to send) and the library's
// housekeeping (pings, keep-alive) runs from a timer. The library starts no
// thread and never reconnects by itself: each connectToHost() is one attempt
// with a library instance of its own, and the owner decides about the next.
//
// Library callbacks only queue what happened; the queue is worked off once the
// library call has returned, so the signals below are never emitted from
// inside the library and their receivers may call any member, the destructor
// excepted.
class MosquittoAdapter : public QObject
{
    Q_OBJECT

public:
    enum ClientState {
        Disconnected = 0,
        Connecting = 1,
        Connected = 2,
    };
    Q_ENUM(ClientState)

    // 1 to 5 are the broker's refusal codes of MQTT 3.1.1.
    enum ClientError {
        NoError = 0,
        InvalidProtocolVersion = 1,
        IdRejected = 2,
        ServerUnavailable = 3,
        BadUsernameOrPassword = 4,
        NotAuthorized = 5,
        TransportInvalid = 256,
        ProtocolViolation = 257,
        UnknownError = 258,
    };
    Q_ENUM(ClientError)

    // The smallest keep-alive the library accepts besides 0; 1 to 4 are raised to it.
    static constexpr quint16 MinKeepAlive = 5;
    // Period of the library's housekeeping while a connection exists.
    static constexpr int HousekeepingMillis = 500;

    explicit MosquittoAdapter(QObject *parent = nullptr);
    ~MosquittoAdapter() override;

    // Settings, taken by the next connectToHost().
    void setHostname(const QString &hostname) { m_hostname = hostname; }
    QString hostname() const { return m_hostname; }
    void setPort(quint16 port) { m_port = port; }
    quint16 port() const { return m_port; }
    void setUsername(const QString &username) { m_username = username; }
    QString username() const { return m_username; }
    void setPassword(const QString &password) { m_password = password; }
    void setCleanSession(bool cleanSession) { m_cleanSession = cleanSession; }
    bool cleanSession() const { return m_cleanSession; }
    void setClientId(const QString &clientId) { m_clientId = clientId; }
    QString clientId() const { return m_clientId; }
    void setKeepAlive(quint16 seconds) { m_keepAlive = seconds; }
    // The keep-alive in force: 0 (none), or at least MinKeepAlive.
    quint16 keepAlive() const;
    void setWillMessage(const QByteArray &message) { m_willMessage = message; }
    void setWillQoS(quint8 qos) { m_willQoS = qos; }
    void setWillRetain(bool retain) { m_willRetain = retain; }
    void setWillTopic(const QString &topic) { m_willTopic = topic; }
    // MQTT 3.1.1.
    int protocolVersion() const { return 4; }

    ClientState state() const { return m_state; }
    ClientError error() const { return m_error; }

    // Starts an attempt (Connecting); ignored unless Disconnected.
    void connectToHost();
    // Sends DISCONNECT when connected, then closes; an attempt in progress is dropped.
    void disconnectFromHost();
    // Closes the network connection at once, without a word to the broker.
    void closeTransport();

    // Both false when not Connected or when the library refuses the filter.
    bool subscribe(const QString &filter, quint8 qos);
    bool unsubscribe(const QString &filter);
    // The message id, or -1 when not Connected or refused.
    int publish(const QString &topic, const QByteArray &payload, quint8 qos, bool retain);

    // Whether a topic name falls under a subscription filter ("+" and "#" wildcards).
    static bool topicMatches(const QString &filter, const QString &topic);

signals:
    void connected();
    // Every change to Disconnected: a failed attempt as well as a lost connection.
    void disconnected();
    void stateChanged(manager::MosquittoAdapter::ClientState state);
    // Emitted before the state change that the error causes.
    void errorChanged(manager::MosquittoAdapter::ClientError error);
    void messageReceived(const QByteArray &message, const QString &topic);
    // The broker answered: the library keeps its ping responses to itself, so
    // this is emitted for whatever arrives on an established connection.
    void pingResponseReceived();
    // The library gave up on a broker that left its ping unanswered. Emitted on
    // an established connection, before the loss is handled: a receiver that
    // calls disconnectFromHost() takes the loss over, without an error.
    void keepAliveExpired();

private slots:
    void onReadable();
    void onWritable();
    void onHousekeeping();

private:
    struct Event
    {
        enum Kind { ConnAck, Lost, Message, Activity } kind;
        quint64 attempt;
        int rc;
        QByteArray payload;
        QString topic;
    };

    static void onLibConnect(mosquitto *mosq, void *self, int rc);
    static void onLibDisconnect(mosquitto *mosq, void *self, int rc);
    static void onLibMessage(mosquitto *mosq, void *self, const mosquitto_message *message);

    void queue(Event::Kind kind, int rc, const QByteArray &payload = {}, const QString &topic = {});
    // After every library call: follows the socket and works off the queue.
    void afterLibraryCall();
    void syncNotifiers();
    void dropNotifiers();
    void processEvents();
    void handle(const Event &event);
    void handleLost(int rc);
    // Ends the attempt: closes and frees the library instance, reports the
    // error if any, and moves to Disconnected.
    void finish(ClientError error);
    void releaseInstance();
    void setState(ClientState state);
    static ClientError errorOf(int rc);

    QString m_hostname = QStringLiteral("127.0.0.1");
    quint16 m_port = 1883;
    QString m_username;
    QString m_password;
    bool m_cleanSession = true;
    QString m_clientId;
    quint16 m_keepAlive = 60;
    QByteArray m_willMessage;
    quint8 m_willQoS = 0;
    bool m_willRetain = false;
    QString m_willTopic;

    ClientState m_state = Disconnected;
    ClientError m_error = NoError;

    mosquitto *m_mosq = nullptr;
    quint64 m_attempt = 0;          // numbers the attempts; events of older ones are dropped
    ClientError m_refusal = NoError; // the broker's refusal code of the current attempt
    QSocketNotifier *m_readNotifier = nullptr;
    QSocketNotifier *m_writeNotifier = nullptr;
    QTimer m_housekeeping;
    std::deque<Event> m_events;
    bool m_processing = false;
};

} // namespace manager
