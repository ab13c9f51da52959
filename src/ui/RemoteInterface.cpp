/*
 * Serves the terminal to remote clients over MQTT and carries out commands from the card
 * back-office. After a connection it subscribes to its request topics and publishes the info,
 * status and configuration documents; from then on onMqttMessage hands each message under the base
 * topic to the first route that matches. A handler works out the reply topic from the request's
 * own topic, acts on the terminal or the host, and replies at once or when the deferred result
 * settles. Back-office commands enter through onCommandReceived instead and are answered through
 * the card back-office object, not over MQTT.
 */
#include "RemoteInterface.h"

#include "Barrier.h"
#include "CameraManager.h"
#include "CardBO.h"
#include "Config.h"
#include "ConfigSchema.h"
#include "Diagnostics.h"
#include "LogText.h"
#include "MqttClient.h"
#include "RemoteHost.h"
#include "StatusDocument.h"
#include "Terminal.h"
#include "Test.h"
#include "ZIVReading.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QUrl>

#include <functional>
#include <utility>

namespace {
// Log lines from here carry the application object's tag, so search the log for that and not for
// this class's name.
const char *const LogTag = "[GUIManager] ";
} // namespace

const QString RemoteInterface::ApplicationName = QStringLiteral("vexa-terminal-ui");

// Nothing connects yet: that waits for initMqtt. The host is held by reference and must outlive
// this object, which GUIManager ensures by declaring m_remoteSide before m_remote.
RemoteInterface::RemoteInterface(Config &config, manager::MqttClient &mqtt, Terminal &terminal, RemoteHost &host,
                                 int trialMsec, QObject *parent)
    : QObject(parent), m_config(config), m_mqtt(mqtt), m_terminal(terminal), m_host(host),
      m_link(config, mqtt, trialMsec)
{
}

// Read from the configuration at each call and not kept, so topics built later follow a changed
// base. Subscriptions stay on the base they were made with until subscribeToTopics runs again.
QString RemoteInterface::base() const
{
    return BrokerLink::Settings::read(m_config).base;
}

// Takes the last level of a request topic as the caller's id: "orvo/ui/test/request/42" gives
// "42". A topic without "/request/", such as "orvo/ui/info/get", gives an empty id.
QString RemoteInterface::rpcId(const QByteArray &topic)
{
    if (!topic.contains("/request/"))
        return QString();
    return QString::fromUtf8(topic).split(QLatin1Char('/')).last();
}

// Mirrors the request topic: base "orvo/ui", object "barrier", verb "open" and id "7" give
// "orvo/ui/barrier/open/response/7". With an empty id the topic ends at "/response", without a
// trailing slash.
QString RemoteInterface::replyTopic(const QString &base, const QString &object, const QString &verb,
                                    const QString &id)
{
    QString topic = base + QLatin1Char('/') + object + QLatin1Char('/') + verb + QStringLiteral("/response");
    if (!id.isEmpty())
        topic += QLatin1Char('/') + id;
    return topic;
}

// ---- connection ----

void RemoteInterface::initMqtt()
{
    // Dropping the earlier connections lets this method run again; without it each message would
    // be handled once for every past call.
    for (const QMetaObject::Connection &c : qAsConst(m_mqttConnections))
        disconnect(c);
    m_mqttConnections = {
        connect(&m_mqtt, &manager::MqttClient::connected, this, &RemoteInterface::onMqttConnected),
        connect(&m_mqtt, &manager::MqttClient::disconnected, this, &RemoteInterface::onMqttDisconnected),
        connect(&m_mqtt, &manager::MqttClient::error, this, &RemoteInterface::onMqttError),
        connect(&m_mqtt, &manager::MqttClient::received, this, &RemoteInterface::onMqttMessage),
    };

    // The process id keeps two running instances apart, as a broker closes the older connection
    // when a second client uses the same id. The id and the will travel in the MQTT connect
    // packet, so both must be set before m_link.apply() connects.
    m_mqtt.setClientId(QStringLiteral("%1_%2").arg(ApplicationName).arg(QCoreApplication::applicationPid()));
    m_mqtt.setWillMessage(StatusDocument::Will);
    // The will's topic, the broker's settings and the (re)connection.
    m_link.apply();
}

void RemoteInterface::onMqttConnected()
{
    qInfo().noquote().nospace() << LogTag << "Connected to MQTT broker";
    // Done after each connection, so a reconnection also renews the subscriptions and the
    // published documents. The screen comes last and replaces the "Disconnected" one that
    // onMqttDisconnected put up.
    subscribeToTopics();
    publishInfo();
    publishStatus();
    publishConfig();
    m_host.setIdleScreen();
}

void RemoteInterface::onMqttDisconnected()
{
    qWarning().noquote().nospace() << LogTag << "WARN: Disconnected from MQTT broker";
    m_host.setOutOfOrderScreen(QStringLiteral("Disconnected"));
}

void RemoteInterface::onMqttError(const QString &error)
{
    qCritical().noquote().nospace() << LogTag << "ERROR: " << LogText::line(error);
}

void RemoteInterface::subscribeToTopics()
{
    // The "+" stands for exactly one topic level, the request id. A suffix added here also needs a
    // route in onMqttMessage, or its messages end in the "No handler" log line.
    static const char *const suffixes[] = {
        "/info/get",
        "/status/get",
        "/config/get",
        "/config/set",
        "/test/request/+",
        "/test/cancel/request/+",
        "/box/reset/request/+",
        "/cameras/trigger/request/+",
        "/barrier/open/request/+",
        "/barrier/close/request/+",
    };
    const QString root = base();
    for (const char *suffix : suffixes)
        m_mqtt.subscribe(root + QLatin1String(suffix), 0);
}

// ---- dispatch ----

QJsonDocument RemoteInterface::parse(const QByteArray &data)
{
    // An oversized payload and malformed JSON both give a null document, whose object() and
    // array() are empty. Handlers then work with their fallbacks: a test request has an empty mode
    // and 0 cards. A payload of exactly MaxPayload bytes is still parsed.
    if (data.size() > MaxPayload)
        return QJsonDocument();
    return QJsonDocument::fromJson(data);
}

void RemoteInterface::onMqttMessage(const QByteArray &data, const QByteArray &topic)
{
    // Topics outside this base return before anything is logged.
    const QByteArray root = base().toUtf8();
    if (!topic.contains(root))
        return;

    qInfo().noquote().nospace() << LogTag << "Message received : " << LogText::line(QString::fromUtf8(topic));
    qDebug().noquote().nospace() << LogTag << "Data : " << LogText::payload(data);
    if (data.size() > MaxPayload)
        qWarning().noquote().nospace() << LogTag << "WARN: Payload of " << data.size() << " bytes ignored";

    const QJsonDocument document = parse(data);
    // The table is built anew for each message, and its lambdas capture locals by reference; that
    // holds because the chosen one runs before this method returns. The first match wins, so no
    // entry may be contained in the topics of a later one. "/test/request" is not part of
    // "/test/cancel/request/5", so those two do not clash.
    const std::pair<const char *, std::function<void()>> routes[] = {
        {"/info/get", [this] { publishInfo(); }},
        {"/status/get", [this] { publishStatus(); }},
        {"/config/get", [this] { publishConfig(); }},
        {"/config/set", [this, &document, &data] {
             // The raw bytes go along with the parsed object because QJsonObject sorts its keys
             // and no longer knows the order in which the document gave them.
             if (document.isObject())
                 m_config.fromJson(document.object(), Config::documentOrder(data));
             else
                 qWarning().noquote().nospace() << LogTag << "WARN: Configuration not applied: not a JSON object";
         }},
        {"/test/request", [&] { handleTestRequest(data, topic); }},
        {"/test/cancel/request", [&] { handleTestCancel(data, topic); }},
        {"/box/reset/request", [&] { handleBoxReset(data, topic); }},
        {"/cameras/trigger/request", [&] { handleCameraTrigger(data, topic); }},
        {"/barrier/open/request", [&] { handleBarrierOpen(data, topic); }},
        {"/barrier/close/request", [&] { handleBarrierClose(data, topic); }},
    };
    for (const auto &route : routes) {
        // Looking for the route inside the topic, not comparing the two, lets the base in front
        // and the id behind vary.
        if (topic.contains(route.first)) {
            route.second();
            return;
        }
    }
    qDebug().noquote().nospace() << LogTag << "No handler for topic " << LogText::line(QString::fromUtf8(topic));
}

// ---- documents ----

void RemoteInterface::publish(const QJsonObject &document, const QString &topic, bool retain)
{
    m_mqtt.publish(QJsonDocument(document).toJson(QJsonDocument::Indented), topic, 0, retain);
}

void RemoteInterface::reply(const QString &topic, bool result, const QString &error, const QJsonObject &extra)
{
    // The result and error go in after the extra members and replace any of the same name. On
    // success the error is null, whatever text was passed.
    QJsonObject document = extra;
    document.insert(QStringLiteral("result"), result);
    document.insert(QStringLiteral("error"), result ? QJsonValue(QJsonValue::Null) : QJsonValue(error));
    publish(document, topic);
}

void RemoteInterface::replyWhenSettled(Deferred<> result, const QString &topic, const QString &failure)
{
    // The result may settle after this object is gone, so the callbacks hold a guarded pointer and
    // check it. The topic and the failure text are captured by value for the same reason: the
    // request is long finished by then.
    const QPointer<RemoteInterface> self(this);
    result
        .done([self, topic] {
            if (self)
                self->reply(topic, true, QString());
        })
        .fail([self, topic, failure] {
            if (self)
                self->reply(topic, false, failure);
        });
}

QJsonObject RemoteInterface::infoDocument() const
{
    const QJsonObject terminal{
        {"type", m_terminal.type()},
        {"serialNum", m_terminal.serialNum()},
        {"customsId", m_terminal.customsId()},
        {"customsName", m_terminal.customsName()},
        {"locationId", m_terminal.locationId()},
        {"locationName", m_terminal.locationName()},
    };
    return QJsonObject{{"terminal", terminal}, {"version", QCoreApplication::applicationVersion()}};
}

void RemoteInterface::publishInfo()
{
    // Retained, so the broker hands the latest document to clients that subscribe later.
    publish(infoDocument(), base() + QStringLiteral("/info"), true);
}

void RemoteInterface::publishStatus()
{
    publish(StatusDocument::build(m_terminal, m_sessions, &m_storeReads), base() + QStringLiteral("/status"), true);
}

bool RemoteInterface::isSecret(const QString &key, const QVariant &value)
{
    // The key is tested first, then the value, so a harmless key can still be held back for what
    // it contains.
    if (ConfigSchema::isSecret(key))
        return true;
    // A URL with a password in it, and whatever else a log line would not
    // show as it is, stays out too.
    const QString text = value.toString();
    return !QUrl(text).password().isEmpty() || LogText::line(text) != text;
}

QJsonObject RemoteInterface::configDocument() const
{
    QJsonObject document = m_config.toJson();
    for (auto group = document.begin(); group != document.end(); ++group) {
        if (!group.value().isObject())
            continue;
        // This is a copy of the group, so the erasures below reach the document only through the
        // assignment after the loop. A group that loses all its members stays as an empty object.
        QJsonObject members = group.value().toObject();
        for (auto m = members.begin(); m != members.end();) {
            // The joined key has the form used in the configuration, such as "mqtt/password".
            // erase() returns the following member, hence the step forward in the other branch
            // only; stepping in both would skip members.
            if (isSecret(group.key() + QLatin1Char('/') + m.key(), m.value().toVariant()))
                m = members.erase(m);
            else
                ++m;
        }
        group.value() = members;
    }
    return document;
}

void RemoteInterface::publishConfig()
{
    // Publish the filtered document here and not m_config.toJson(): the retained copy stays on the
    // broker for later subscribers.
    publish(configDocument(), base() + QStringLiteral("/config"), true);
}

void RemoteInterface::publishTestProgress(const Test &test)
{
    // The id travels inside the document, since the progress topic is the same for all tests; the
    // final response carries it in its topic instead.
    const QJsonObject document{
        {"id", test.id},
        {"mode", test.name},
        {"currCardIndex", test.currCardIndex},
        {"numberOfCards", test.numberOfCards},
        {"percent", test.percent()},
        {"cardId", test.cardId()},
        {"error", QJsonValue(QJsonValue::Null)},
    };
    publish(document, base() + QStringLiteral("/test/progress"));
}

void RemoteInterface::publishTestFinished(const Test &test)
{
    // A passed test reports the number of cards asked for, a failed one how far it got: 10 cards
    // with currCardIndex at 3 on failure reports 3.
    const QJsonObject document{
        {"mode", test.name},
        {"result", test.result},
        {"numberOfCards", test.result ? test.numberOfCards : test.currCardIndex},
        {"error", test.result ? QJsonValue(QJsonValue::Null) : QJsonValue(test.error)},
    };
    QString topic = base() + QStringLiteral("/test/response");
    if (!test.id.isEmpty())
        topic += QLatin1Char('/') + test.id;
    publish(document, topic);
}

// ---- requests ----

void RemoteInterface::handleBoxReset(const QByteArray &, const QByteArray &topic)
{
    const QString replyTo = replyTopic(base(), QStringLiteral("box"), QStringLiteral("reset"), rpcId(topic));
    // The reset gives no result to wait for, so success is reported as soon as the call returns.
    m_terminal.resetBoxCount();
    reply(replyTo, true, QString());
}

void RemoteInterface::handleTestCancel(const QByteArray &, const QByteArray &topic)
{
    const QString replyTo = replyTopic(base(), QStringLiteral("test"), QStringLiteral("cancel"), rpcId(topic));
    Diagnostics *diagnostics = m_host.diagnostics();
    // Missing diagnostics and a cancelTest() that returns false get the same answer.
    if (diagnostics && diagnostics->cancelTest())
        reply(replyTo, true, QString());
    else
        reply(replyTo, false, QStringLiteral("No test in progress"));
}

void RemoteInterface::handleTestRequest(const QByteArray &data, const QByteArray &topic)
{
    const QString id = rpcId(topic);
    const QJsonObject request = parse(data).object();
    const QString mode = request.value(QStringLiteral("mode")).toString();
    // A missing value, a text or a fraction such as 2.5 becomes 0, and testRefusal judges that
    // like any other number.
    const int numberOfCards = request.value(QStringLiteral("numberOfCards")).toInt(0);

    Diagnostics *diagnostics = m_host.diagnostics();
    const QString refusal = diagnostics ? diagnostics->testRefusal(mode, numberOfCards)
                                        : QStringLiteral("No card test can run: diagnostics are not available");
    // An empty refusal means the test may run. A refusal is sent as a failed Test, so the client
    // gets it on the same topic and in the same shape as a finished test. The check comes before
    // pause(), so a refused request does not stop the lane.
    if (!refusal.isEmpty()) {
        qWarning().noquote().nospace() << LogTag << "WARN: Card test refused : " << refusal;
        Test refused = Test::create(mode, numberOfCards, id);
        refused.setFail(refusal);
        publishTestFinished(refused);
        return;
    }

    m_terminal.pause();
    // The message belongs to the next screen, so it must be set before setScreen. The same order
    // holds in the callbacks below, which set the screen again after each new message.
    m_host.setMessage(mode == QLatin1String("dispense") ? QStringLiteral("Dispensing card")
                                                         : QStringLiteral("Insert card"));
    m_host.setScreen(QStringLiteral("Busy"));

    const QPointer<RemoteInterface> self(this);
    diagnostics->performTest(mode, numberOfCards, id)
        .progress([self](const Test &test) {
            if (!self)
                return;
            self->publishTestProgress(test);
            self->m_host.setMessage(QStringLiteral("Test %1 of %2 (%3%)")
                                        .arg(test.currCardIndex)
                                        .arg(test.numberOfCards)
                                        .arg(test.percent()));
            self->m_host.setScreen(QStringLiteral("Busy"));
        })
        .done([self](const Test &test) {
            if (!self)
                return;
            self->publishTestFinished(test);
            const QString counts = QStringLiteral("%1 of %2 (%3%)")
                                       .arg(test.currCardIndex)
                                       .arg(test.numberOfCards)
                                       .arg(test.percent());
            // A failed test also arrives through done, with result false, so both outcomes are
            // handled here. With currCardIndex 3, numberOfCards 10 and percent() 30, the screen
            // reads "Success 3 of 10 (30%)" or "Failed" with the same counts and the error on a
            // second line.
            if (test.result) {
                self->m_host.setMessage(QStringLiteral("Success ") + counts);
                self->m_host.setScreen(QStringLiteral("Success"));
                self->m_host.audioPlay(Diagnostics::SoundsPath + QStringLiteral("Valid.wav"));
            } else {
                self->m_host.setMessage(QStringLiteral("Failed ") + counts + QLatin1Char('\n') + test.error);
                self->m_host.setScreen(QStringLiteral("ErrorScreen"));
                self->m_host.audioPlay(Diagnostics::SoundsPath + QStringLiteral("Invalid.wav"));
            }
        });
}

void RemoteInterface::handleCameraTrigger(const QByteArray &data, const QByteArray &topic)
{
    const QString id = rpcId(topic);
    const QString replyTo = replyTopic(base(), QStringLiteral("cameras"), QStringLiteral("trigger"), id);
    QStringList names;
    // Entries that are not strings are dropped: ["alpr1", 5, "ccr1"] leaves two names. A payload
    // that is not an array gives an empty list, which is passed on as it is.
    for (const QJsonValue &name : parse(data).array()) {
        if (name.isString())
            names << name.toString();
    }
    qInfo().noquote().nospace() << LogTag << "Received MQTT camera trigger command : rpcId=" << LogText::line(id)
                                << " cameras=" << LogText::line(names.join(QLatin1Char(',')));

    const QPointer<RemoteInterface> self(this);
    m_terminal.cameras()->cameraProcess(id, names).done(
        [self, replyTo](const manager::CameraManager::ReadingsMap &readings) {
            if (!self)
                return;
            // The status goes out before the reply, so a client that waits for the reply has been
            // sent the newer status first.
            self->publishStatus();
            QJsonArray array;
            for (const auto &reading : readings) { // a QMap: ascending camera names
                // A camera without a reading is left out, so the array can be shorter than the
                // list of names requested.
                if (reading)
                    array.append(reading->toJson());
            }
            self->reply(replyTo, true, QString(), QJsonObject{{"readings", array}});
        });
}

void RemoteInterface::handleBarrierOpen(const QByteArray &data, const QByteArray &topic)
{
    const QString id = rpcId(topic);
    const QString replyTo = replyTopic(base(), QStringLiteral("barrier"), QStringLiteral("open"), id);
    // Only the JSON value true gives priority; the text "true", the number 1 or a missing member
    // counts as false.
    const bool priority = parse(data).object().value(QStringLiteral("priority")).toBool(false);
    qInfo().noquote().nospace() << LogTag << "Received MQTT command to open barrier : rpcId=" << LogText::line(id)
                                << " priority=" << (priority ? "true" : "false");

    replyWhenSettled(m_terminal.barrier()->open(priority), replyTo,
                     QStringLiteral("Failed to open barrier: command failed"));
}

void RemoteInterface::handleBarrierClose(const QByteArray &, const QByteArray &topic)
{
    const QString id = rpcId(topic);
    const QString replyTo = replyTopic(base(), QStringLiteral("barrier"), QStringLiteral("close"), id);
    qInfo().noquote().nospace() << LogTag << "Received MQTT command to close barrier : rpcId=" << LogText::line(id);

    // The reply waits for the barrier's deferred result, as it does for opening.
    replyWhenSettled(m_terminal.barrier()->close(), replyTo,
                     QStringLiteral("Failed to close barrier: command failed"));
}

// ---- back-office commands ----

void RemoteInterface::onCommandReceived(const QString &id, const QString &command)
{
    const std::pair<const char *, std::function<void()>> commands[] = {
        {"resetBox", [this] { m_terminal.resetBoxCount(); }},
        {"systemReboot", [this] { m_host.systemReboot(); }},
        {"applicationRestart", [this] { m_host.exitRequest(); }},
    };
    // Names must match exactly here, unlike the topic routes.
    for (const auto &known : commands) {
        if (command == QLatin1String(known.first)) {
            // The action runs before its result is sent, so it has to return: exitRequest may
            // arrange the exit but must leave time for the answer. The true sent next says that
            // the command was taken up, not that a reboot or restart has finished.
            known.second();
            m_terminal.cardBO()->sendCommandResult(id, command, true, QString());
            return;
        }
    }
    qWarning().noquote().nospace() << LogTag << "WARN: Unknown back-office command : " << LogText::line(command);
    // An unknown command is answered as well, with its name in the error, so the back-office is
    // not left waiting.
    m_terminal.cardBO()->sendCommandResult(id, command, false, QStringLiteral("Unknown command: ") + command);
}
