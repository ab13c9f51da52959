/*
 * Mirrors into Qt properties what another terminal publishes over MQTT. A URL change runs
 * initMqtt, which takes the broker address, the login and the topic root from that one URL and
 * restarts the client. Messages arrive in onMqttReceived, which parses the JSON and passes it by
 * topic to the info or the status handler; these feed the setters, which signal a value when it
 * differs from the stored one. The connection writes the state too: an invalid URL or a lost
 * broker sets Error, which stays until a status document replaces it.
 */
#include "RemoteTerminal.h"

#include "ChangeOnly.h"
#include "LogText.h"

#include <QCoreApplication>
#include <QDebug>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QMetaEnum>

namespace {

const char *const Tag = "[RemoteTerminal] ";
const QString Disconnected = QStringLiteral("Disconnected");

} // namespace

RemoteTerminal::RemoteTerminal(QObject *parent)
    : QObject(parent)
{
    connect(this, &RemoteTerminal::urlChanged, this, &RemoteTerminal::initMqtt);
}

RemoteTerminal::RemoteTerminal(const QUrl &url, QObject *parent)
    : RemoteTerminal(parent)
{
    // Stored directly, without urlChanged, so the connection made in the delegated constructor
    // does not fire and initMqtt has to be called here.
    m_url = url;
    initMqtt();
}

RemoteTerminal::~RemoteTerminal()
{
    // The client goes with the mirror: nothing it reports in its end reaches us.
    disconnect(&m_client, nullptr, this, nullptr);
}

void RemoteTerminal::setUrl(const QUrl &url)
{
    if (storeChanged(m_url, url))
        emit urlChanged();
}

QString RemoteTerminal::rootTopic() const
{
    if (!m_url.isValid())
        return QString();
    // A path of "/site/lane2" gives the root "site/lane2", and so the topics "site/lane2/info" and
    // "site/lane2/status".
    QString path = m_url.path();
    if (path.startsWith(QLatin1Char('/')))
        path.remove(0, 1);
    return path;
}

bool RemoteTerminal::isConnected() const
{
    return m_client.isConnected();
}

void RemoteTerminal::initMqtt()
{
    // Also while the client is still trying to reach a broker: a new URL, or
    // none, must not leave it retrying the old one.
    if (m_clientStarted)
        m_client.disconnect();
    m_clientStarted = false;

    // A default-constructed QUrl is invalid as well, so clearing the URL ends here, with the old
    // client already told to disconnect and none started in its place.
    if (!m_url.isValid()) {
        qCritical().noquote().nospace() << Tag << "ERROR: Cannot init : MQTT url is invalid";
        setState(Error, Disconnected);
        return;
    }

    // The same client object is used for each URL. Without dropping the earlier connections, a
    // second run would connect the slots again and handle each message twice.
    disconnect(&m_client, nullptr, this, nullptr);
    connect(&m_client, &manager::MqttClient::connected, this, &RemoteTerminal::onMqttConnected);
    connect(&m_client, &manager::MqttClient::disconnected, this, &RemoteTerminal::onMqttDisconnected);
    connect(&m_client, &manager::MqttClient::error, this, &RemoteTerminal::onMqttError);
    connect(&m_client, &manager::MqttClient::received, this, &RemoteTerminal::onMqttReceived);

    // arg() fills the lowest-numbered marker present, so "%2" takes the process id: 4321 gives
    // "vexa-remote-client_4321". An MQTT broker drops the older of two clients with the same id,
    // so two processes on one host need different ones.
    m_client.setClientId(QStringLiteral("vexa-remote-client_%2").arg(QCoreApplication::applicationPid()));
    m_client.setHostname(m_url.host());
    m_client.setPort(quint32(m_url.port(1883)));
    m_client.setKeepAlive(10);
    // Decoded because a URL carries reserved characters percent-encoded: "%40" in the user name
    // has to reach the broker as "@".
    m_client.setUsername(m_url.userName(QUrl::FullyDecoded));
    m_client.setPassword(m_url.password(QUrl::FullyDecoded));
    // Recorded now, the client makes the subscriptions at every connection
    // (made again from onMqttConnected, each would bring the retained documents twice).
    const QString root = rootTopic();
    m_client.subscribe(root + QStringLiteral("/info"), 0);
    m_client.subscribe(root + QStringLiteral("/status"), 0);
    m_client.connect();
    m_clientStarted = true;
}

// Leaves the state alone: a reachable broker says nothing about the peer, so Error or Init stays
// until a status document arrives.
void RemoteTerminal::onMqttConnected()
{
    qInfo().noquote().nospace() << Tag << "Connected to remote terminal broker";
}

void RemoteTerminal::onMqttDisconnected()
{
    qCritical().noquote().nospace() << Tag << "ERROR: Disconnected from remote terminal broker";
    // Occupancy, barrier and card level keep their last reported values; the state alone tells a
    // reader that they may be out of date.
    setState(Error, Disconnected);
}

void RemoteTerminal::onMqttError(const QString &message)
{
    qCritical().noquote().nospace() << Tag << "ERROR: " << LogText::line(message);
}

void RemoteTerminal::onMqttReceived(const QByteArray &payload, const QByteArray &topicBytes)
{
    const QString topic = QString::fromUtf8(topicBytes);
    const QString root = rootTopic();
    // A coarse filter ahead of the parsing; the exact comparisons at the end decide which handler
    // runs, and a topic that matches neither is dropped silently.
    if (!topic.contains(root))
        return;

    QJsonParseError parseError{};
    // An empty payload, which MQTT uses to clear a retained message, is no valid JSON. Read as
    // "{}", it reaches the handlers as a document with no fields: on "/status" the missing
    // "service" then leads to Error, on "/info" the texts become empty.
    const QJsonDocument document =
        QJsonDocument::fromJson(payload.isEmpty() ? QByteArrayLiteral("{}") : payload, &parseError);
    QString failure;
    if (parseError.error != QJsonParseError::NoError)
        failure = parseError.errorString();
    else if (!document.isObject())
        failure = QStringLiteral("not a JSON object"); // an array or a bare value is no document either
    if (!failure.isEmpty()) {
        // Both texts go into one arg() call, which replaces the markers in a single pass, so a
        // "%2" inside the received topic is not taken for a marker.
        qCritical().noquote().nospace()
            << Tag << LogText::line(QStringLiteral("ERROR: Failed to parse JSON message (topic=%1) :%2 )")
                                        .arg(topic, failure));
        return;
    }

    if (topic == root + QStringLiteral("/info"))
        onInfoReceived(document.object());
    else if (topic == root + QStringLiteral("/status"))
        onStatusReceived(document.object());
}

void RemoteTerminal::onInfoReceived(const QJsonObject &info)
{
    // A missing "terminal" object or field reads as an empty string, so each info document
    // replaces the whole identity instead of adding to it.
    const QJsonObject terminal = info.value(QStringLiteral("terminal")).toObject();
    const auto text = [&terminal](const char *key) { return terminal.value(QLatin1String(key)).toString(); };
    setType(text("type"));
    setCustomsId(text("customsId"));
    setCustomsName(text("customsName"));
    setLocationId(text("locationId"));
    setLocationName(text("locationName"));
    setSerialNum(text("serialNum"));

    const auto line = [](const QString &text) { qInfo().noquote().nospace() << Tag << LogText::line(text); };
    line(QStringLiteral("--- REMOTE TERMINAL -----------------------"));
    line(QStringLiteral(" Type      : ") + m_type);
    line(QStringLiteral(" S/N       : ") + m_serialNum);
    line(QStringLiteral(" Location  : ") + m_locationName);
    line(QString(43, QLatin1Char('-')));
}

void RemoteTerminal::onStatusReceived(const QJsonObject &status)
{
    // A missing or non-boolean "service" counts as false. The early return leaves the other
    // mirrored values as they were.
    if (!status.value(QStringLiteral("service")).toBool(false)) {
        setState(Error, QStringLiteral("Remote terminal inoperational"));
        return;
    }
    // These values are stored before setState runs, so a slot on stateChanged already reads the
    // occupancy, level and barrier of the same document.
    setIsOccupied(status.value(QStringLiteral("occupied")).toBool(false));
    setUptime(status.value(QStringLiteral("uptime")).toInt(0));
    setCardLevel(status.value(QStringLiteral("cardLevel")).toString());
    // Terminals publish the level under "cardLevel%"; "cardLevelPercent" is read first where a peer writes it.
    const QString percentKey = status.contains(QStringLiteral("cardLevelPercent")) ? QStringLiteral("cardLevelPercent")
                                                                                    : QStringLiteral("cardLevel%");
    // toInt() gives the default for anything but a whole number: 87 is stored as 87, while 87.5 or
    // the string "87" becomes 0.
    setCardLevelPercent(status.value(percentKey).toInt(0));
    setIsBarrierOpen(status.value(QStringLiteral("barrier")).toObject().value(QStringLiteral("isOpen")).toBool(false));

    const QByteArray key = status.value(QStringLiteral("state")).toString().toUtf8();
    bool known = false;
    // The text has to match an enumerator name exactly: "Ready" gives 2, while "ready" or a
    // missing state leaves known false and is shown as Error.
    const int value = QMetaEnum::fromType<State>().keyToValue(key.constData(), &known);
    setState(known ? State(value) : Error, status.value(QStringLiteral("error")).toString());
}

void RemoteTerminal::setType(const QString &value)
{
    if (storeChanged(m_type, value))
        emit typeChanged();
}

void RemoteTerminal::setState(State state, const QString &reason)
{
    // State and reason share one signal, so a new reason under an unchanged state has to pass this
    // check and be announced too.
    if (state == m_state && reason == m_reason)
        return;
    const QString reasonText = reason.isEmpty() ? QString() : QStringLiteral("(reason=") + reason + QLatin1Char(')');
    qInfo().noquote().nospace() << Tag
                                << LogText::line(QStringLiteral("State changed : (%1) %2 %3")
                                                     .arg(int(state))
                                                     .arg(QLatin1String(QMetaEnum::fromType<State>().valueToKey(state)),
                                                          reasonText));
    // Both members are set before the signal, so a slot never reads the new state with the old
    // reason.
    m_state = state;
    m_reason = reason;
    emit stateChanged();
}

void RemoteTerminal::setIsOccupied(bool value)
{
    if (storeChanged(m_isOccupied, value))
        emit isOccupiedChanged();
}

void RemoteTerminal::setIsBarrierOpen(bool value)
{
    // The opened and closed signals mark transitions. As the flag starts false, a first report of
    // a closed barrier emits nothing, and repeated reports of an open one emit barrierOpened once.
    if (!storeChanged(m_isBarrierOpen, value))
        return;
    emit isBarrierOpenChanged();
    if (value)
        emit barrierOpened();
    else
        emit barrierClosed();
}

void RemoteTerminal::setSerialNum(const QString &value)
{
    if (storeChanged(m_serialNum, value))
        emit serialNumChanged();
}

void RemoteTerminal::setCustomsId(const QString &value)
{
    if (storeChanged(m_customsId, value))
        emit customsIdChanged();
}

void RemoteTerminal::setLocationId(const QString &value)
{
    if (storeChanged(m_locationId, value))
        emit locationIdChanged();
}

// The name is announced through customsIdChanged, which its property names as NOTIFY. An info
// document that changes both emits it twice, the first time while the old name is still stored.
void RemoteTerminal::setCustomsName(const QString &value)
{
    if (storeChanged(m_customsName, value))
        emit customsIdChanged();
}

// Shares locationIdChanged with the id, in the same way as the customs name.
void RemoteTerminal::setLocationName(const QString &value)
{
    if (storeChanged(m_locationName, value))
        emit locationIdChanged();
}

void RemoteTerminal::setCardLevel(const QString &value)
{
    if (storeChanged(m_cardLevel, value))
        emit cardLevelChanged();
}

void RemoteTerminal::setCardLevelPercent(int value)
{
    if (storeChanged(m_cardLevelPercent, value))
        emit cardLevelPercentChanged();
}

void RemoteTerminal::setUptime(int value)
{
    if (storeChanged(m_uptime, value))
        emit uptimeChanged();
}
