/*
 * Keeps one MosquittoAdapter connected to a broker and offers its traffic as signals and deferred
 * results. connect() hands the stored settings to the adapter and starts an attempt; from there
 * onStateChanged() drives the timers and, on Disconnected, schedules onReconnect(), which leads
 * back to connect() as long as wantConnected is set. An incoming message goes to the users through
 * received() first and then to the waits that were pending when it came. A wait is settled after
 * endWait() has taken it off the list.
 */
#include "MqttClient.h"

#include "LogText.h"
#include "Utils.h"

#include <QDebug>
#include <QJsonDocument>
#include <QLoggingCategory>
#include <QMetaType>
#include <QTimer>

namespace manager {

namespace {

// Payloads are parsed for their debug lines only when those are written.
bool debugOn()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

// The payload's own line, after the topic's, is indented: whatever the
// payload holds, no line of it starts like a record of the log.
const char *const PayloadIndent = "    ";

const char *boolText(bool value)
{
    return value ? "true" : "false";
}

} // namespace

MqttClient::MqttClient(QObject *parent)
    : QObject(parent)
    , client(new MosquittoAdapter)
{
    qRegisterMetaType<MosquittoAdapter::ClientState>("ClientState");
    qRegisterMetaType<MosquittoAdapter::ClientError>("ClientError");
    // Slots run in the order they are connected, so a user's handler of connected() runs before
    // onConnected(): a subscription it records is still part of the round made there.
    QObject::connect(client, &MosquittoAdapter::connected, this, &MqttClient::connected);
    QObject::connect(client, &MosquittoAdapter::connected, this, &MqttClient::onConnected);
    QObject::connect(client, &MosquittoAdapter::disconnected, this, &MqttClient::disconnected);
    QObject::connect(client, &MosquittoAdapter::disconnected, this, &MqttClient::onDisconnected);
    QObject::connect(client, &MosquittoAdapter::errorChanged, this, &MqttClient::onError);
    QObject::connect(client, &MosquittoAdapter::stateChanged, this, &MqttClient::onStateChanged);
    QObject::connect(client, &MosquittoAdapter::messageReceived, this, &MqttClient::onReceived);
    // Any sign of the broker restarts the watchdog at its full interval, so it fires only after an
    // unbroken silence of that length.
    QObject::connect(client, &MosquittoAdapter::pingResponseReceived, this, &MqttClient::startPingTimeoutTimer);
    // The library's own keep-alive check may see a silent broker first.
    QObject::connect(client, &MosquittoAdapter::keepAliveExpired, this, &MqttClient::onPingTimeout);
}

MqttClient::~MqttClient()
{
    // Pending waits end with the object, unsettled.
    for (const WaitPtr &wait : qAsConst(waits))
        delete wait->timer;
    waits.clear();
    // The timers and the adapter have no parent, so they are freed here by hand; the timers are
    // null if connect() was never called, which delete accepts.
    delete pingTimer;
    delete retryTimer;
    delete client;
}

bool MqttClient::isConnected() const
{
    return client->state() == MosquittoAdapter::Connected;
}

void MqttClient::setHostname(const QString &value) { hostname = value; }
void MqttClient::setPort(quint32 value) { port = value; }
void MqttClient::setUsername(const QString &value) { username = value; }
void MqttClient::setPassword(const QString &value) { password = value; }
void MqttClient::setRetryMillis(quint32 value) { retryMillis = value; }
void MqttClient::setEncrypted(bool value) { encrypted = value; }
void MqttClient::setCleanSession(bool value) { cleanSession = value; }
void MqttClient::setClientId(const QString &value) { clientId = value; }
void MqttClient::setKeepAlive(quint8 value) { keepAlive = value; }
void MqttClient::setWillMessage(const QByteArray &value) { willMessage = value; }
void MqttClient::setWillQoS(quint8 value) { willQoS = value; }
void MqttClient::setWillRetain(bool value) { willRetain = value; }
void MqttClient::setWillTopic(const QString &value) { willTopic = value; }

QString MqttClient::tag() const
{
    return QStringLiteral("[MqttClient][") + clientId + QStringLiteral("] ");
}

// Serves the user's call and the automatic retries from onReconnect(). initTimer() has to come
// before connectToHost(), because the change to Connecting starts retryTimer, which does not exist
// before the first call.
void MqttClient::connect()
{
    qInfo().noquote().nospace() << tag() << "Connecting to host";
    wantConnected = true;
    initTimer();
    initClient();
    if (encrypted)
        qWarning().noquote().nospace() << tag() << "Encryption not yet supported";
    client->connectToHost();
}

void MqttClient::disconnect()
{
    qInfo().noquote().nospace() << tag() << "Disconnecting from host";
    // The change to Disconnected still schedules onReconnect(); this flag is what makes that call
    // do nothing.
    wantConnected = false;
    client->disconnectFromHost();
}

void MqttClient::initTimer()
{
    if (!retryTimer) {
        retryTimer = new QTimer;
        QObject::connect(retryTimer, &QTimer::timeout, this, &MqttClient::onTimeout);
    }
    if (!pingTimer) {
        pingTimer = new QTimer;
        QObject::connect(pingTimer, &QTimer::timeout, this, &MqttClient::onPingTimeout);
    }
    qDebug().noquote().nospace() << tag() << "Applying client configuration:";
    qDebug().noquote().nospace() << tag() << "Retry interval millis: " << retryMillis;
    retryTimer->setInterval(int(retryMillis));
}

void MqttClient::initClient()
{
    const auto debug = [this] { return qDebug().noquote().nospace() << tag(); };
    debug() << "Applying client configuration:";
    debug() << "Hostname: " << LogText::line(hostname);
    debug() << "Port    : " << port;
    debug() << "Username: " << LogText::line(username);
    debug() << "CleanSession: " << boolText(cleanSession);
    debug() << "Client Id   : " << clientId;
    debug() << "Keepalive   : " << int(keepAlive);
    debug() << "Will Message: " << LogText::line(QString::fromUtf8(willMessage));
    debug() << "Will QoS    : " << int(willQoS);
    debug() << "Will Retain : " << boolText(willRetain);
    debug() << "Will Topic  : " << LogText::line(willTopic);

    client->setHostname(hostname);
    client->setPort(quint16(port));
    client->setUsername(username);
    client->setPassword(password);
    client->setCleanSession(cleanSession);
    client->setClientId(clientId);
    client->setKeepAlive(keepAlive);
    client->setWillMessage(willMessage);
    client->setWillQoS(willQoS);
    client->setWillRetain(willRetain);
    client->setWillTopic(willTopic);
}

// The timers follow the state here: retryTimer limits the time spent Connecting, pingTimer watches
// an established connection. With retryMillis at 3000, an attempt that hangs is cut after 3
// seconds and the next one starts 3 seconds after that.
void MqttClient::onStateChanged(MosquittoAdapter::ClientState state)
{
    switch (state) {
    case MosquittoAdapter::Connecting:
        qDebug().noquote().nospace() << tag() << "State is Connecting.";
        if (retryTimer)
            retryTimer->start();
        break;
    case MosquittoAdapter::Disconnected:
        qDebug().noquote().nospace() << tag() << "State is Disconnected.";
        QTimer::singleShot(int(retryMillis), this, &MqttClient::onReconnect);
        stopPingTimeoutTimer();
        break;
    case MosquittoAdapter::Connected:
        qDebug().noquote().nospace() << tag() << "State is Connected.";
        if (retryTimer)
            retryTimer->stop();
        startPingTimeoutTimer();
        break;
    }
}

void MqttClient::onTimeout()
{
    client->closeTransport();
}

// The delay leaves time for changes, so both conditions are checked now: if the user has called
// connect() meanwhile, the state is no longer Disconnected and this pending call drops out.
void MqttClient::onReconnect()
{
    if (wantConnected && client->state() == MosquittoAdapter::Disconnected)
        connect();
}

// Starts the watchdog or, if it is running, starts it over. The interval is twice the keep-alive
// in milliseconds: the default of 5 seconds gives 10000, and a setting of 3 gives the same because
// it is raised to 5.
void MqttClient::startPingTimeoutTimer()
{
    if (!pingTimer)
        return;
    // The keep-alive in force, which the library may have raised; 0 means no pings, so no watchdog.
    const int interval = client->keepAlive() * 2000;
    if (interval == 0) {
        stopPingTimeoutTimer();
        return;
    }
    pingTimer->setInterval(interval);
    pingTimer->setSingleShot(true);
    pingTimer->start();
    qDebug().noquote().nospace() << tag() << "Started ping timeout timer : " << interval << " msec";
}

void MqttClient::stopPingTimeoutTimer()
{
    if (pingTimer && pingTimer->isActive()) {
        pingTimer->stop();
        qDebug().noquote().nospace() << tag() << "Stopped ping timeout timer";
    }
}

// Called by the watchdog and by the library's own check, whichever notices the silence first.
// Unlike disconnect() it leaves wantConnected set, so the loss is followed by a new attempt.
void MqttClient::onPingTimeout()
{
    qCritical().noquote().nospace() << tag() << "ERROR: Communication with broker timed out. Disconnecting.";
    client->disconnectFromHost();
}

void MqttClient::onConnected()
{
    qInfo().noquote().nospace() << tag() << "Connected to broker " << LogText::line(hostname);
    // A copy, because doSubscribe() may emit error() and a receiver may then call subscribe(),
    // which appends to the list while it is being walked.
    const auto recorded = subscriptions;
    for (const auto &subscription : recorded) {
        if (!isConnected())
            break; // lost again: the next connection makes them all
        doSubscribe(subscription.first, subscription.second);
    }
}

void MqttClient::onDisconnected()
{
    qInfo().noquote().nospace() << tag() << "Disconnected from broker " << LogText::line(hostname);
}

// Recorded with or without a connection; onConnected() makes it up later. The QoS is part of the
// comparison: the same topic with QoS 0 and then 1 gives two records, sent in that order, and at
// the broker the later one replaces the earlier.
void MqttClient::subscribe(const QString &topic, quint8 qos)
{
    // A user that subscribes again at every connection does not grow the record.
    const QPair<QString, quint8> subscription(topic, qos);
    if (!subscriptions.contains(subscription))
        subscriptions.append(subscription);
    if (isConnected())
        doSubscribe(topic, qos);
}

void MqttClient::doSubscribe(const QString &filter, quint8 qos)
{
    qInfo().noquote().nospace() << tag() << "Subscribing to '" << LogText::line(filter) << "' with QoS = " << int(qos);
    if (!client->subscribe(filter, qos))
        emit error(QStringLiteral("Subscription to ") + filter + QStringLiteral(" failed."));
}

// Nothing is queued for later: without a connection the caller gets false and no error() signal,
// while a refusal by the library gives both. True means that the library took the message, not
// that the broker has it.
bool MqttClient::publish(const QByteArray &data, const QString &topic, quint8 qos, bool retain)
{
    if (!isConnected())
        return false;
    if (debugOn())
        qDebug().noquote().nospace() << tag() << "Publishing to topic '" << LogText::line(topic) << "' with Qos = "
                                     << int(qos) << " and Retain = " << boolText(retain) << ":\n"
                                     << PayloadIndent << LogText::payload(data);
    if (client->publish(topic, data, qos, retain) == -1) {
        emit error(QStringLiteral("Publish to ") + topic + QStringLiteral(" failed."));
        return false;
    }
    return true;
}

void MqttClient::onReceived(const QByteArray &message, const QString &topic)
{
    if (debugOn())
        qDebug().noquote().nospace() << tag() << "Received on topic: " << LogText::line(topic) << "\n"
                                     << PayloadIndent << LogText::payload(message);
    // The waits pending now take this message; one started by a user's handler waits for the next.
    QList<WaitPtr> taking;
    for (const WaitPtr &wait : qAsConst(waits)) {
        if (MosquittoAdapter::topicMatches(wait->topic, topic))
            taking.append(wait);
    }
    // The users come first, and their handlers may start waits or, by running an event loop, let
    // one time out. The pointers in taking keep the chosen waits alive meanwhile, and endWait()
    // turns away one that is no longer pending.
    emit received(message, topic.toUtf8());
    for (const WaitPtr &wait : qAsConst(taking))
        onWaitMessage(wait, message);
}

void MqttClient::onError(MosquittoAdapter::ClientError e)
{
    if (e == MosquittoAdapter::NoError)
        return;
    auto warn = qWarning().noquote().nospace() << tag();
    switch (e) {
    case MosquittoAdapter::InvalidProtocolVersion:
        warn << "Invalid protocol version: " << client->protocolVersion() << ". "
             << "Broker does not accept a connection using the " << "specified protocol version.";
        break;
    case MosquittoAdapter::IdRejected:
        warn << "Id rejected: " << client->clientId() << ". "
             << "The client ID is malformed. This might be related to " << "its length.";
        break;
    case MosquittoAdapter::ServerUnavailable:
        warn << "Server unavailable: " << client->hostname() << ":" << client->port() << ". "
             << "The network connection has been established, but the "
             << "service is unavailable on the broker side.";
        break;
    case MosquittoAdapter::BadUsernameOrPassword:
        warn << "Bad username or password. The data in the username or " << "password is malformed.";
        break;
    case MosquittoAdapter::NotAuthorized:
        warn << "Not authorized: " << client->clientId() << ". " << "The client is not authorized to connect.";
        break;
    case MosquittoAdapter::TransportInvalid:
        warn << "Transport invalid: " << "The underlying transport caused an error. For "
             << "example, the connection might have been interrupted " << "unexpectedly.";
        break;
    case MosquittoAdapter::ProtocolViolation:
        warn << "Protocol violation:" << "The client encountered a protocol violation, and "
             << "therefore closed the connection.";
        break;
    default:
        warn << "Unknown error.";
        break;
    }
    emit error(QStringLiteral("Mqtt client error"));
}

// beginWait() names a failure but leaves the result unsettled, so the rejection happens here and
// the caller may receive a result that is already rejected.
Deferred<QJsonValue> MqttClient::waitTopic(const QString &topic, int msec)
{
    Deferred<QJsonValue> result;
    const QString failure = beginWait(topic, msec, result);
    if (!failure.isEmpty())
        result.reject(QJsonValue(failure));
    return result;
}

Deferred<QJsonValue> MqttClient::executeRpc(const QString &topic, const QString &rpcId,
                                            const QJsonObject &request, int msec)
{
    Deferred<QJsonValue> call;
    const QString requestTopic = topic + QStringLiteral("/request/") + rpcId;
    const QString responseTopic = topic + QStringLiteral("/response/") + rpcId;
    const QByteArray data = QJsonDocument(request).toJson(QJsonDocument::Compact);

    // The response topic is subscribed before the request goes out.
    Deferred<QJsonValue> wait;
    const QString failure = beginWait(responseTopic, msec, wait);
    // The handlers are attached before wait can be rejected below, so a wait that could not begin
    // takes the same way as a timeout: it is logged and passed on to call.
    wait.fail([this, call](QJsonValue value) {
            qCritical().noquote().nospace() << tag() << "[RPC] ERROR : " << LogText::line(value.toString());
            call.reject(value);
        })
        .done([this, call, responseTopic](QJsonValue value) {
            qDebug().noquote().nospace() << tag() << "[RPC] Received : " << LogText::line(responseTopic);
            qDebug().noquote().nospace() << tag() << "[RPC] Data     : " << LogText::line(Utils::debugText(value));
            call.resolve(value);
        });
    if (!failure.isEmpty()) {
        // The caller learns that the call failed: the service must not carry it out.
        wait.reject(QJsonValue(failure));
        return call;
    }

    qDebug().noquote().nospace() << tag() << "[RPC] Sending : " << LogText::line(requestTopic);
    qDebug().noquote().nospace() << tag() << "[RPC] Data    : " << LogText::payload(data);
    // Goes to the adapter directly, so error() is not emitted here. The request is not retained,
    // since a broker would hand a retained one to a service that subscribes later, long after the
    // call.
    client->publish(requestTopic, data, 1, false);
    return call;
}

// The wait enters the list only after the library took the subscription, so a failure leaves
// nothing to undo. A retained message, which a broker sends on subscribing, can end the wait like
// a fresh one.
QString MqttClient::beginWait(const QString &topic, int msec, const Deferred<QJsonValue> &result)
{
    if (!client || !isConnected())
        return QStringLiteral("Not connected");
    if (!client->subscribe(topic, 1))
        return QStringLiteral("Subscription failed");

    WaitPtr wait(new Wait{topic, result, new QTimer});
    wait->timer->setSingleShot(true);
    wait->timer->setInterval(msec);
    // The connection lives as long as the timer; a strong pointer in it would keep the Wait alive
    // as well. With a weak one, a timeout after the wait is gone finds nothing to do.
    const QWeakPointer<Wait> weak = wait;
    QObject::connect(wait->timer, &QTimer::timeout, this, [this, weak] {
        if (const WaitPtr w = weak.toStrongRef())
            onWaitTimeout(w);
    });
    waits.append(wait);
    if (msec > 0)
        wait->timer->start();
    return QString();
}

// Compares filters as text, the way a broker identifies subscriptions: a/+ does not count as
// holding a/b, although it covers it.
bool MqttClient::topicHeld(const QString &filter) const
{
    for (const auto &subscription : subscriptions) {
        if (subscription.first == filter)
            return true;
    }
    for (const WaitPtr &wait : waits) {
        if (wait->topic == filter)
            return true;
    }
    return false;
}

// Taking the wait off the list comes first, so topicHeld() below sees just the others: with two
// waits on a topic the first to end leaves the subscription, the second removes it unless it is
// recorded.
bool MqttClient::endWait(const WaitPtr &wait)
{
    // Only the first event of a wait ends it.
    if (!waits.removeOne(wait))
        return false;
    wait->timer->stop();
    // This may run inside the timer's own timeout signal, where deleting the sender at once is not
    // allowed.
    wait->timer->deleteLater();
    wait->timer = nullptr;
    // Another wait or a recorded subscription may still need the topic.
    if (!topicHeld(wait->topic))
        client->unsubscribe(wait->topic);
    return true;
}

// The payload counts up to its first zero byte, and an empty text resolves with an empty object.
// Invalid JSON and an array such as [1] are both rejected. The wait is ended before its result is
// settled, so a handler that waits on the same topic again subscribes after the unsubscribe, not
// before it.
void MqttClient::onWaitMessage(const WaitPtr &wait, const QByteArray &payload)
{
    if (!endWait(wait))
        return;
    QByteArray bytes = payload;
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    QString text = QString::fromUtf8(bytes);
    if (text.isEmpty())
        text = QStringLiteral("{}");
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8());
    if (document.isObject())
        wait->result.resolve(QJsonValue(document.object()));
    else
        wait->result.reject(QJsonValue(QStringLiteral("Invalid response")));
}

void MqttClient::onWaitTimeout(const WaitPtr &wait)
{
    if (!endWait(wait))
        return;
    wait->result.reject(QJsonValue(QStringLiteral("Timeout")));
}

} // namespace manager
