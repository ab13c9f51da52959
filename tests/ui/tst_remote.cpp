#include "tst_remote/RemoteLane.h"

#include "CameraSimulator.h"
#include "LogCapture.h"
#include "Diagnostics.h"
#include "MqttPeer.h"
#include "tst_diagnostics/DiagnosticsFakeHost.h"
#include "StatusDocument.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QThread>

#include <functional>

// The remote interface on a real broker: the documents it publishes, every
// request topic with good and bad payloads, the reconnection, the last will
// and the back-office commands. The configuration from afar goes through the
// application object's own reaction: tst_remoteconfig.
class tst_Remote : public QObject
{
    Q_OBJECT

    RemoteEnvironment env;
    quint16 passwordPort = 0;
    std::unique_ptr<RemoteLane> lane;
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<LogCapture> log;

    static QMap<QString, QVariant> secrets(quint16 port)
    {
        return {
            { "mqtt/port", port },
            { "mqtt/username", "term" },
            { "mqtt/password", "MqttSecret9" },
            { "gui/settingsPin", "8137245" },
            { "esb/url", "https://svc:EsbSecret9@127.0.0.1:9/bus" },
        };
    }

    static QStringList secretTexts()
    {
        return { "MqttSecret9", "EsbSecret9", "8137245", "6620413", "NewEsb7" };
    }

    // The last message on the topic (under the base), waiting for it.
    QJsonObject waitDocument(const QString &suffix, int count = 1, MqttPeer *from = nullptr)
    {
        MqttPeer *p = from ? from : peer.get();
        const QString topic = lane->base() + suffix;
        if (!QTest::qWaitFor([&] { return p->messages(topic).size() >= count; }, remote::Timeout)) {
            qWarning() << "nothing on" << topic;
            return QJsonObject();
        }
        return QJsonDocument::fromJson(p->messages(topic).last().payload).object();
    }

    void send(const QString &suffix, const QByteArray &payload)
    {
        QVERIFY(peer->publish(lane->base() + suffix, payload, 0));
    }

private slots:
    void initTestCase()
    {
        passwordPort = env.broker.addPasswordListener("term", "MqttSecret9");
        QVERIFY(env.start());
    }

    void init()
    {
        log = std::make_unique<LogCapture>();
        lane = std::make_unique<RemoteLane>(env.broker, env.tls, CardMachineSimulator::ModelIssue,
                                            secrets(passwordPort));
        QVERIFY(lane->start());
        peer = std::make_unique<MqttPeer>();
        QVERIFY(peer->connect(env.broker.host(), env.broker.port()));
        QVERIFY(peer->subscribe(lane->base() + "/\x23", 2));
    }

    // No secret of the configuration reaches a log line, at any level.
    void cleanup()
    {
        if (QTest::currentTestFailed() && peer)
            QTest::qWarn(qPrintable(QStringLiteral("the peer received: ") + peer->describe()
                                    + QStringLiteral("\nthe application was asked: ") + lane->host.calls.join(", ")));
        peer.reset();
        lane.reset();
        const QStringList lines = log->texts();
        log.reset();
        for (const QString &line : lines) {
            for (const QString &secret : secretTexts())
                QVERIFY2(!line.contains(secret), qPrintable(line));
        }
    }

    void connectionPublishesRetainedDocuments()
    {
        // The documents are out (the peer may have subscribed before or after
        // the connection's publications); a peer that joins now gets what the
        // broker kept.
        for (const char *suffix : { "/info", "/status", "/config" })
            QVERIFY2(!waitDocument(suffix).isEmpty(), suffix);
        MqttPeer late;
        QVERIFY(late.connect(env.broker.host(), env.broker.port()));
        QVERIFY(late.subscribe(lane->base() + "/\x23", 2));
        for (const char *suffix : { "/info", "/status", "/config" }) {
            const QString topic = lane->base() + suffix;
            QTRY_VERIFY_WITH_TIMEOUT(!late.messages(topic).isEmpty(), remote::Timeout);
            QVERIFY2(late.messages(topic).first().retain, qPrintable(suffix + QStringLiteral(": ") + late.describe()));
        }
        const QJsonObject info = waitDocument("/info");
        QCOMPARE(info.value("terminal").toObject().value("serialNum").toString(), QString("VT-0042"));
        QCOMPARE(info.value("terminal").toObject().value("customsId").toString(), QString("12"));
        QCOMPARE(info.value("version").toString(), QCoreApplication::applicationVersion());
        QCOMPARE(waitDocument("/status").value("service"), QJsonValue(true));
        QVERIFY(lane->host.calls.contains("idle"));

        // Secrets are left out, not masked; everything else is there.
        const QJsonObject config = waitDocument("/config");
        QCOMPARE(config.value("mqtt").toObject().value("username").toString(), QString("term"));
        QVERIFY(config.value("mqtt").toObject().contains("host"));
        QVERIFY(!config.value("mqtt").toObject().contains("password"));
        QVERIFY(!config.value("gui").toObject().contains("settingsPin"));
        QVERIFY(config.value("gui").toObject().contains("locale"));
        QVERIFY(!config.value("esb").toObject().contains("url"));
        QVERIFY(config.value("card-bo").toObject().contains("url"));

        // Asked again, with any payload, the documents come again.
        peer->clear();
        send("/info/get", "");
        send("/status/get", "not json");
        send("/config/get", QByteArray(100000, 'x'));
        waitDocument("/info");
        waitDocument("/status");
        QVERIFY(!waitDocument("/config").value("mqtt").toObject().contains("password"));
    }

    // The client id is the program's name and the process id: a second client
    // with that id takes the connection over, and the terminal comes back.
    void clientIdAndReconnection()
    {
        QSignalSpy lost(&lane->client, &manager::MqttClient::disconnected);
        MqttPeer twin(QStringLiteral("vexa-terminal-ui_%1").arg(QCoreApplication::applicationPid()));
        QVERIFY(twin.connect(env.broker.host(), passwordPort, "term", "MqttSecret9"));
        QVERIFY(lost.wait(remote::Timeout) || lost.count() > 0);
        QVERIFY(lane->host.calls.contains("outOfOrder:Disconnected"));
    }

    void requests_data()
    {
        QTest::addColumn<QString>("topic");
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("replyTopic");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("priority"); // -1: the barrier is not asked

        const QByteArray huge = "{\"priority\": true, \"pad\": \"" + QByteArray(200000, 'x') + "\"}";
        QTest::newRow("box reset") << "/box/reset/request/7" << QByteArray() << "/box/reset/response/7" << true
                                   << "" << -1;
        QTest::newRow("box reset, no id") << "/box/reset/request/" << QByteArray("junk") << "/box/reset/response"
                                          << true << "" << -1;
        QTest::newRow("open {}") << "/barrier/open/request/a1" << QByteArray("{}") << "/barrier/open/response/a1"
                                 << true << "" << 0;
        QTest::newRow("open with priority") << "/barrier/open/request/a2" << QByteArray(R"({"priority": true})")
                                            << "/barrier/open/response/a2" << true << "" << 1;
        QTest::newRow("open, priority text") << "/barrier/open/request/a3" << QByteArray(R"({"priority": "yes"})")
                                             << "/barrier/open/response/a3" << true << "" << 0;
        QTest::newRow("open, not JSON") << "/barrier/open/request/a4" << QByteArray("\x01{{garbage")
                                        << "/barrier/open/response/a4" << true << "" << 0;
        QTest::newRow("open, array") << "/barrier/open/request/a5" << QByteArray("[true]")
                                     << "/barrier/open/response/a5" << true << "" << 0;
        QTest::newRow("open, huge") << "/barrier/open/request/a6" << huge << "/barrier/open/response/a6" << true
                                    << "" << 0;
        QTest::newRow("close") << "/barrier/close/request/c1" << QByteArray("whatever")
                               << "/barrier/close/response/c1" << true << "" << -1;
        QTest::newRow("cancel, no test") << "/test/cancel/request/t1" << QByteArray("{}")
                                         << "/test/cancel/response/t1" << false << "No test in progress" << -1;
        QTest::newRow("trigger []") << "/cameras/trigger/request/k1" << QByteArray("[]")
                                    << "/cameras/trigger/response/k1" << true << "" << -1;
        QTest::newRow("trigger, not an array") << "/cameras/trigger/request/k2" << QByteArray(R"({"alpr1": 1})")
                                               << "/cameras/trigger/response/k2" << true << "" << -1;
        QTest::newRow("trigger, odd names") << "/cameras/trigger/request/k3" << QByteArray(R"([1, null, "nope"])")
                                            << "/cameras/trigger/response/k3" << true << "" << -1;
    }

    void requests()
    {
        QFETCH(QString, topic);
        QFETCH(QByteArray, payload);
        QFETCH(QString, replyTopic);
        QFETCH(bool, result);
        QFETCH(QString, error);
        QFETCH(int, priority);

        lane->terminal->storageBox()->incrCount(3);
        send(topic, payload);
        const QJsonObject reply = waitDocument(replyTopic);
        QCOMPARE(reply.value("result"), QJsonValue(result));
        QCOMPARE(reply.value("error"), result ? QJsonValue(QJsonValue::Null) : QJsonValue(error));
        QVERIFY(!peer->messages(lane->base() + replyTopic).last().retain);
        if (topic.startsWith("/box"))
            QCOMPARE(lane->terminal->storageBox()->count(), 0);
        if (topic.startsWith("/cameras"))
            QCOMPARE(reply.value("readings"), QJsonValue(QJsonArray())); // no camera configured
        if (priority >= 0) {
            QTRY_COMPARE_WITH_TIMEOUT(lane->barrierSim.boom(), BarrierSimulator::Open, remote::Timeout);
            QCOMPARE(lane->barrierSim.isPriority(), priority == 1);
            QCOMPARE(log->count(QStringLiteral(" priority=%1").arg(priority ? "true" : "false")), 1);
        }
        if (topic.startsWith("/barrier/close"))
            QVERIFY(log->contains("Received MQTT command to close barrier : rpcId=c1"));
    }

    // The trigger with two cameras configured, named in the other order: the
    // reply holds each camera's reading, in the order of the cameras' names
    // (alpr1, then ccr1), and the status document that shows the capture goes
    // out before it.
    void cameraTriggerWithCameras()
    {
        CameraSimulator plate(CameraSimulator::PlateCamera, QHostAddress(QStringLiteral("127.0.0.73")));
        CameraSimulator container(CameraSimulator::ContainerCamera, QHostAddress(QStringLiteral("127.0.0.74")));
        QVERIFY(plate.listen());
        QVERIFY(container.listen());
        const quint16 pushPort = Net::freePort();
        plate.setPushTarget(QHostAddress::LocalHost, pushPort);
        container.setPushTarget(QHostAddress::LocalHost, pushPort);
        // A plate camera's capture ends once the plate and the hazard plate are in.
        plate.setTriggerPushes({ { "/plate", CameraSimulator::plateMessage("KTX4417"), 0 },
                                 { "/plate", CameraSimulator::hazardMessage("33/1203"), 0 } });
        container.setTriggerPushes({ { "/container", CameraSimulator::containerMessage("MSCU1234565"), 0 } });

        QMap<QString, QVariant> settings = secrets(passwordPort);
        settings["cameras/serverPort"] = pushPort;
        settings["cameras/alpr1"] = plate.url().toString();
        settings["cameras/alpr1Mode"] = "signaled";
        settings["cameras/ccr1"] = container.url().toString();
        settings["cameras/ccr1Mode"] = "signaled";
        peer.reset();
        lane.reset();
        lane = std::make_unique<RemoteLane>(env.broker, env.tls, CardMachineSimulator::ModelIssue, settings);
        QVERIFY(lane->start());
        peer = std::make_unique<MqttPeer>();
        QVERIFY(peer->connect(env.broker.host(), env.broker.port()));
        QVERIFY(peer->subscribe(lane->base() + "/\x23", 2));
        const auto states = [this] {
            QStringList found;
            for (const QJsonValue &camera : StatusDocument::build(*lane->terminal, lane->sessions.get())
                                                 .value("cameras").toArray())
                found << camera.toObject().value("name").toString() + ":" + camera.toObject().value("state").toString();
            return found;
        };
        QTRY_COMPARE_WITH_TIMEOUT(states(), QStringList({ "alpr1:on", "ccr1:on" }), remote::Timeout);

        peer->clear();
        send("/cameras/trigger/request/k9", R"(["ccr1", "alpr1"])");
        const QJsonObject reply = waitDocument("/cameras/trigger/response/k9");
        QCOMPARE(reply.value("result"), QJsonValue(true));
        QCOMPARE(reply.value("error"), QJsonValue(QJsonValue::Null));
        const QJsonArray readings = reply.value("readings").toArray();
        QCOMPARE(readings.size(), 2);
        QCOMPARE(readings.at(0).toObject().value("plate").toString(), QString("KTX4417"));
        QCOMPARE(readings.at(0).toObject().value("adrCode").toString(), QString("33/1203"));
        QCOMPARE(readings.at(1).toObject().value("container").toString(), QString("MSCU1234565"));
        QVERIFY2(!readings.at(0).toObject().contains("container") && !readings.at(1).toObject().contains("plate"),
                 qPrintable(QJsonDocument(readings).toJson()));

        // Before the reply: a status document that shows the plate read.
        const QList<MqttPeer::Message> messages = peer->messages();
        int replyAt = -1;
        for (int i = 0; i < messages.size() && replyAt < 0; ++i) {
            if (messages.at(i).topic == lane->base() + "/cameras/trigger/response/k9")
                replyAt = i;
        }
        QJsonObject statusBefore;
        for (int i = 0; i < replyAt; ++i) {
            if (messages.at(i).topic == lane->base() + "/status")
                statusBefore = QJsonDocument::fromJson(messages.at(i).payload).object();
        }
        QVERIFY2(!statusBefore.isEmpty(), qPrintable(peer->describe()));
        QCOMPARE(statusBefore.value("cameras").toArray().at(0).toObject().value("lastPlate").toString(),
                 QString("KTX4417"));
        QVERIFY(log->contains("Received MQTT camera trigger command : rpcId=k9 cameras=ccr1,alpr1"));
    }

    void barrierCommandFails()
    {
        lane->barrierSim.setRefuseWrites(true);
        send("/barrier/open/request/f1", R"({"priority": true})");
        send("/barrier/close/request/f2", "");
        QCOMPARE(waitDocument("/barrier/open/response/f1").value("error").toString(),
                 QString("Failed to open barrier: command failed"));
        QCOMPARE(waitDocument("/barrier/close/response/f2").value("error").toString(),
                 QString("Failed to close barrier: command failed"));
        QCOMPARE(waitDocument("/barrier/close/response/f2").value("result"), QJsonValue(false));
    }

    // With no test able to run, a card test request gets the result document of
    // a refused test; the lane goes on and the screen stays.
    void refusedCardTest_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("mode");
        QTest::newRow("dispense") << QByteArray(R"({"mode": "dispense", "numberOfCards": 2})") << "dispense";
        QTest::newRow("not JSON") << QByteArray("[1, 2") << "";
        QTest::newRow("wrong types") << QByteArray(R"({"mode": 5, "numberOfCards": "2"})") << "";
    }

    void refusedCardTest()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, mode);
        lane->host.calls.clear();
        send("/test/request/t9", payload);
        const QJsonObject result = waitDocument("/test/response/t9");
        QCOMPARE(result.value("result"), QJsonValue(false));
        QCOMPARE(result.value("mode").toString(), mode);
        QCOMPARE(result.value("numberOfCards"), QJsonValue(0));
        QVERIFY(!result.value("error").toString().isEmpty());
        QVERIFY(!lane->terminal->isPaused());
        QCOMPARE(lane->host.calls, QStringList());
    }

    // A card test that diagnostics accept runs to its end: progress, result,
    // screens and sound; one they refuse leaves the lane and the screen alone.
    void cardTestWithDiagnostics_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QStringList>("calls");
        QTest::newRow("dispense 1") << QByteArray(R"({"mode": "dispense", "numberOfCards": 1})") << true
                                    << QStringList{ "message:Dispensing card", "screen:Busy",
                                                    "message:Test 1 of 1 (100%)", "screen:Busy",
                                                    "message:Success 1 of 1 (100%)", "screen:Success",
                                                    "audio:/opt/orvo/vexa-terminal-ui/Valid.wav" };
        QTest::newRow("unknown mode") << QByteArray(R"({"mode": "bogus", "numberOfCards": 1})") << false
                                      << QStringList();
        QTest::newRow("no cards") << QByteArray(R"({"mode": "dispense"})") << false << QStringList();
    }

    void cardTestWithDiagnostics()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, result);
        QFETCH(QStringList, calls);
        DiagnosticsFakeHost diagHost;
        diagHost.issuer = lane->terminal->cardIssuer();
        diagHost.rfidProxy = lane->terminal->rfid();
        Diagnostics diagnostics(diagHost);
        lane->host.diag = &diagnostics;
        // The card machine is up: the issuer is ready, or has the card the
        // entry lane prepares at once on the reader (Ready is only a moment
        // before that).
        const manager::CardIssuer *issuer = lane->terminal->cardIssuer();
        QTRY_VERIFY_WITH_TIMEOUT(issuer->state() == manager::CardIssuer::Ready
                                     || (issuer->state() == manager::CardIssuer::Busy && issuer->currCard()),
                                 remote::Timeout);
        lane->host.calls.clear();

        send("/test/request/ct1", payload);
        const QJsonObject done = waitDocument("/test/response/ct1");
        QCOMPARE(done.value("result"), QJsonValue(result));
        QCOMPARE(lane->terminal->isPaused(), result);
        if (result) {
            QCOMPARE(done.value("numberOfCards"), QJsonValue(1));
            const QJsonObject progress = waitDocument("/test/progress");
            QCOMPARE(progress.value("id").toString(), QString("ct1"));
            QCOMPARE(progress.value("percent"), QJsonValue(100));
        } else {
            QVERIFY(!done.value("error").toString().isEmpty());
        }
        QTRY_COMPARE_WITH_TIMEOUT(lane->host.calls, calls, remote::Timeout);
        lane->host.diag = nullptr;
    }

    // A reply whose interface is gone by the time the barrier answers is dropped.
    void lateAnswerAfterTheInterfaceIsGone()
    {
        lane->remote->handleBarrierOpen("{}", (lane->base() + "/barrier/open/request/late").toUtf8());
        lane->remote.reset();
        QTRY_COMPARE_WITH_TIMEOUT(lane->barrierSim.boom(), BarrierSimulator::Open, remote::Timeout);
        QTRY_VERIFY_WITH_TIMEOUT(lane->terminal->barrier()->isOpen(), remote::Timeout);
        QVERIFY(peer->messages(lane->base() + "/barrier/open/response/late").isEmpty());
    }

    // An identity set to a file that holds no id (a key, say) gives no id
    // after a restart: the terminal reports it missing, and the file's text
    // is neither published nor logged.
    void identityThatIsNoId()
    {
        const QByteArray key = "-----BEGIN PRIVATE KEY-----\n"
                               "MIIBVQIBADANBgkqhkiG9w0BAQEFAASCAT8wggE7AgEAAkEAq7BFUpkGp3+LQmlQ\n"
                               "-----END PRIVATE KEY-----\n";
        // What the broker kept from the connection is in before the change.
        waitDocument("/info");
        waitDocument("/status");
        const QString path = lane->folder.writeFile("ids/device.key", key);
        lane->config->set("terminal/deviceId", path);
        lane->terminal->stop();
        lane->terminal->start();
        QTRY_COMPARE_WITH_TIMEOUT(lane->terminal->reason(), QString("Missing Device id"), remote::Timeout);

        peer->clear();
        send("/info/get", "");
        send("/status/get", "");
        QCOMPARE(waitDocument("/info").value("terminal").toObject().value("serialNum").toString(), QString());
        QCOMPARE(waitDocument("/status").value("error").toString(), QString("Missing Device id"));
        for (const MqttPeer::Message &m : peer->messages())
            QVERIFY2(!m.payload.contains("MIIBVQ") && !m.payload.contains("PRIVATE"), qPrintable(m.topic));
        QCOMPARE(log->count("MIIBVQ"), 0);
        QCOMPARE(log->count("PRIVATE KEY"), 0);
    }

    void unknownAndForeignTopics()
    {
        // What reaches the client outside the request topics: other users'
        // subscriptions share it.
        lane->remote->onMqttMessage("{}", "elsewhere/box/reset/request/1");
        lane->remote->onMqttMessage("{}", (lane->base() + "/box/nothing/request/2").toUtf8());
        lane->remote->onMqttMessage(QByteArray(300000, '{'), (lane->base() + "/unknown").toUtf8());
        QVERIFY(peer->publish("elsewhere/box/reset/request/1", "{}", 0));
        send("/box/reset/request/3", "{}");
        waitDocument("/box/reset/response/3");
        QCOMPARE(log->count("Message received : elsewhere"), 0);
        QCOMPARE(log->count("Message received : " + lane->base() + "/box/nothing/request/2"), 1);
        for (const MqttPeer::Message &m : peer->messages())
            QVERIFY2(!m.topic.contains("/response") || m.topic.endsWith("/3"), qPrintable(m.topic));
        // A huge payload is logged shortened.
        for (const QString &line : log->matching("Data : "))
            QVERIFY(line.size() < 4096);
    }

    // The will is the status topic's {"service": false}, QoS 2 and retained,
    // as the broker itself reports it at the connection.
    void lastWill()
    {
        const auto brokerLog = [this] {
            QFile file(env.broker.logPath());
            return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        };
        const QByteArray willLine = "Will message specified (18 bytes) (r1, q2).";
        const QByteArray willTopic = "\t" + lane->base().toUtf8() + "/status";
        QVERIFY(QTest::qWaitFor([&] { return brokerLog().contains(willLine); }, remote::Timeout));
        const QByteArray text = brokerLog();
        const int at = text.lastIndexOf("as vexa-terminal-ui_");
        QVERIFY2(at >= 0, text.right(2000).constData());
        const QByteArray connection = text.mid(at, text.indexOf("Sending CONNACK", at) - at);
        QVERIFY2(connection.contains(willLine), connection.constData());
        QVERIFY2(connection.contains(": " + willTopic + "\n"), connection.constData());
        QCOMPARE(StatusDocument::Will, QByteArray("{\"service\": false}"));
    }

    void backOfficeCommands_data()
    {
        QTest::addColumn<QString>("command");
        QTest::addColumn<bool>("result");
        QTest::addColumn<QString>("hostCall");
        QTest::newRow("resetBox") << "resetBox" << true << "";
        QTest::newRow("systemReboot") << "systemReboot" << true << "reboot";
        QTest::newRow("applicationRestart") << "applicationRestart" << true << "exit";
        QTest::newRow("other case") << "ResetBox" << false << "";
        QTest::newRow("empty") << "" << false << "";
    }

    void backOfficeCommands()
    {
        QFETCH(QString, command);
        QFETCH(bool, result);
        QFETCH(QString, hostCall);
        lane->terminal->storageBox()->incrCount(4);
        lane->host.calls.clear();
        lane->remote->onCommandReceived("cmd-1", command);
        QTRY_COMPARE_WITH_TIMEOUT(lane->bo.commandResults().size(), 1, remote::Timeout);
        const QJsonObject sent = lane->bo.commandResults().first();
        QCOMPARE(sent.value("id").toString(), QString("cmd-1"));
        QCOMPARE(sent.value("command").toString(), command);
        QCOMPARE(sent.value("result").toBool(), result);
        QCOMPARE(sent.value("error").toString().isEmpty(), result);
        QCOMPARE(lane->host.calls, hostCall.isEmpty() ? QStringList() : QStringList{ hostCall });
        QCOMPARE(lane->terminal->storageBox()->count(), command == "resetBox" ? 0 : 4);
    }
};

QTEST_GUILESS_MAIN(tst_Remote)
#include "tst_remote.moc"
