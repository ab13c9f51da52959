// The configuration from afar on the real application object and broker:
// "/config/set" applied through the program's own reaction, valid broker
// changes that reconnect, and broker changes that do not connect, after
// which the terminal goes back to the broker it left.

#include "AppSettings.h"
#include "BrokerFixture.h"
#include "Config.h"
#include "ConfigSchema.h"
#include "GUIManager.h"
#include "LogCapture.h"
#include "Logger.h"
#include "MqttPeer.h"
#include "Net.h"
#include "StatusDocument.h"
#include "StorageBox.h"
#include "TempFolder.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr int Timeout = 15000;
// The shortened time new broker settings get to connect.
constexpr int TrialMsec = 3000;

QJsonObject json(const QByteArray &text)
{
    return QJsonDocument::fromJson(text).object();
}

// A broker that lags: a relay to the test broker that, while it holds, keeps
// each new connection (and what the client sent on it) waiting until released.
class LaggingRelay : public QObject
{
public:
    bool listen(quint16 target)
    {
        m_target = target;
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *client = m_server.nextPendingConnection()) {
                auto *upstream = new QTcpSocket(client);
                connect(client, &QTcpSocket::readyRead, upstream, [client, upstream] {
                    if (upstream->state() == QAbstractSocket::ConnectedState)
                        upstream->write(client->readAll());
                });
                connect(upstream, &QTcpSocket::connected, client, [client, upstream] { upstream->write(client->readAll()); });
                connect(upstream, &QTcpSocket::readyRead, client, [client, upstream] { client->write(upstream->readAll()); });
                connect(upstream, &QTcpSocket::disconnected, client, &QTcpSocket::disconnectFromHost);
                connect(client, &QTcpSocket::disconnected, client, [client] {
                    client->deleteLater();
                });
                m_clients.append(client);
                if (m_holding)
                    ++m_held;
                else
                    upstream->connectToHost(QHostAddress::LocalHost, m_target);
            }
        });
        return m_server.listen(QHostAddress::LocalHost, 0);
    }
    quint16 port() const { return m_server.serverPort(); }
    // Connections that came while holding.
    int held() const { return m_held; }
    void hold() { m_holding = true; }
    // Lets the held connections through, those still open.
    void release()
    {
        m_holding = false;
        for (const QPointer<QTcpSocket> &client : qAsConst(m_clients)) {
            auto *upstream = client ? client->findChild<QTcpSocket *>() : nullptr;
            if (upstream && client->state() == QAbstractSocket::ConnectedState
                && upstream->state() == QAbstractSocket::UnconnectedState)
                upstream->connectToHost(QHostAddress::LocalHost, m_target);
        }
    }
    void dropAll()
    {
        for (const QPointer<QTcpSocket> &client : qAsConst(m_clients)) {
            if (!client)
                continue;
            if (auto *upstream = client->findChild<QTcpSocket *>())
                upstream->abort();
            client->abort();
        }
    }

private:
    QTcpServer m_server;
    quint16 m_target = 0;
    bool m_holding = false;
    int m_held = 0;
    QList<QPointer<QTcpSocket>> m_clients;
};

#ifdef REMOTECONFIG_PROBE
// The terminal program in a folder of its own, with its configuration
// file and its application store there.
struct Program
{
    QProcess process;
    QByteArray output;

    bool start(const QString &home, int trialMsec, bool killAfterWrite = false)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (killAfterWrite)
            env.insert("PROBE_KILL_AFTER_WRITE", "1");
        env.insert("QT_QPA_PLATFORM", "minimal");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        env.insert("XDG_CONFIG_HOME", home + "/store");
        env.insert("PROBE_TRIAL_MSEC", QString::number(trialMsec));
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(home);
        process.setProcessChannelMode(QProcess::MergedChannels);
        output.clear();
        process.start(REMOTECONFIG_PROBE, QStringList());
        return process.waitForStarted(Timeout);
    }
    int count(const QByteArray &text)
    {
        output += process.readAll();
        return output.count(text);
    }
    bool end(bool kill)
    {
        if (kill)
            process.kill();
        else
            process.write("exit\n");
        return process.waitForFinished(Timeout)
            && (kill ? process.exitStatus() == QProcess::CrashExit : process.exitCode() == 0);
    }
    ~Program()
    {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(Timeout);
        }
    }
};

bool serviceUp(MqttPeer &watcher, const QString &status, int after)
{
    const QList<MqttPeer::Message> messages = watcher.messages(status);
    return messages.size() > after && json(messages.last().payload).value("service") == QJsonValue(true);
}
#endif

} // namespace

class tst_RemoteConfig : public QObject
{
    Q_OBJECT

    BrokerFixture broker;
    std::unique_ptr<TempFolder> folder;
    QString previousDir;
    std::unique_ptr<Config> config;
    std::unique_ptr<GUIManager> manager;
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<LogCapture> log;
    QMap<QString, QVariant> defaults;
    QString root;
    int serial = 0;

    void make()
    {
        ++serial;
        root = QStringLiteral("rc%1").arg(serial);
        defaults = appSettings(root, *folder, broker);
        defaults["log/level"] = 3; // debug lines too: no secret may show there either
        start();
    }

    // The application object on the configuration file as it is, with the
    // values given written into the file first.
    void start(const QMap<QString, QVariant> &fileValues = {})
    {
        if (!fileValues.isEmpty()) {
            QSettings file(folder->filePath("gui.conf"), QSettings::IniFormat);
            for (auto it = fileValues.constBegin(); it != fileValues.constEnd(); ++it)
                file.setValue(it.key(), it.value());
        }
        config = std::make_unique<Config>(folder->filePath("gui.conf"), defaults);
        manager = std::make_unique<GUIManager>(*config);
        manager->mqtt()->setRetryMillis(100);
        manager->remote()->link()->setTrialMsec(TrialMsec);
    }

    void stop()
    {
        manager.reset();
        config.reset();
    }

    // The base in use: the checked value.
    QString base() const { return config->textValue("mqtt/base"); }
    bool waitConnected() { return QTest::qWaitFor([this] { return manager->mqtt()->isConnected(); }, Timeout); }

    // The retained status a client that subscribes now gets from the broker.
    static QJsonObject retainedStatus(quint16 port, const QString &topic)
    {
        MqttPeer late;
        if (!late.connect(QStringLiteral("127.0.0.1"), port) || !late.subscribe(topic, 0)
            || !QTest::qWaitFor([&] { return !late.messages(topic).isEmpty(); }, Timeout))
            return QJsonObject();
        const MqttPeer::Message message = late.messages(topic).first();
        return message.retain ? QJsonDocument::fromJson(message.payload).object() : QJsonObject();
    }

    // Box resets under the base, each to be answered exactly once.
    bool answersRequests(MqttPeer &client, const QString &under, const QStringList &ids)
    {
        for (const QString &id : ids) {
            if (!client.publish(under + "/box/reset/request/" + id, "", 0))
                return false;
        }
        const QString last = under + "/box/reset/response/" + ids.last();
        if (!QTest::qWaitFor([&] { return !client.messages(last).isEmpty(); }, Timeout))
            return false;
        for (const QString &id : ids) {
            if (client.messages(under + "/box/reset/response/" + id).size() != 1)
                return false;
        }
        return true;
    }

    QByteArray brokerLog(const BrokerFixture &which) const
    {
        QFile file(which.logPath());
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

#ifdef REMOTECONFIG_PROBE
    // The program in a folder of its own, in the place of the test's
    // application object: its gui.conf as that object had it, with a root of
    // its own on the test's broker, and a peer that sees all under that root.
    struct ProgramPlace
    {
        QString home;
        QString base;
        QString status;
    };
    ProgramPlace prepareProgram(const QString &suffix, MqttPeer &watcher)
    {
        stop();
        ProgramPlace place;
        place.home = folder->filePath("program");
        const QString programRoot = root + suffix;
        place.base = programRoot + "/ui";
        place.status = place.base + "/status";
        [&] {
            QVERIFY(QDir().mkpath(place.home));
            QMap<QString, QVariant> settings = appSettings(programRoot, *folder, broker);
            settings["log/stderr"] = true;
            Config(place.home + "/gui.conf", settings);
            QVERIFY(watcher.connect(broker.host(), broker.port()));
            QVERIFY(watcher.subscribe(programRoot + "/\x23", 0));
        }();
        return place;
    }
#endif

private slots:
    void initTestCase()
    {
        // The application's log handler first: the captures go over it.
        manager::Logger::instance();
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    }

    void init()
    {
        log = std::make_unique<LogCapture>();
        folder = std::make_unique<TempFolder>();
        previousDir = enterAppFolder(*folder);
        make();
        QVERIFY(waitConnected());
        peer = std::make_unique<MqttPeer>();
        QVERIFY(peer->connect(broker.host(), broker.port()));
        QVERIFY(peer->subscribe(root + "/\x23", 0));
        QTRY_VERIFY_WITH_TIMEOUT(!peer->messages(base() + "/config").isEmpty(), Timeout);
    }

    // No secret set from afar reaches a log line, at any level.
    void cleanup()
    {
        if (QTest::currentTestFailed() && peer)
            QTest::qWarn(qPrintable("the peer received: "
                                    + peer->describe([](const QString &topic) { return !topic.endsWith("/set"); })));
        peer.reset();
        stop();
        QDir::setCurrent(previousDir);
        folder.reset();
        const QStringList lines = log->texts();
        log.reset();
        for (const QString &line : lines) {
            for (const char *secret : { "6620413", "NewEsb7", "MqttSecret9" })
                QVERIFY2(!line.contains(QLatin1String(secret)), qPrintable(line));
        }
        if (!broker.isRunning())
            QVERIFY(broker.start());
    }

    // Values set from afar are applied (over a command-line override too)
    // and republished once, without the secrets.
    void configurationSet()
    {
        config->addOverrides({ { "gui/locale", "de_DE" } });
        const QString topic = base() + "/config";
        const int before = peer->messages(topic).size();
        for (const QByteArray &payload : { QByteArray("[1, 2, 3]"), QByteArray("{\"gui\": 5}"),
                                          QByteArray("{\"gui\": {\"locale\": \"en_US\", \"settingsPin\": \"6620413\"}, "
                                                     "\"esb\": {\"url\": \"https://svc:NewEsb7@127.0.0.1:9/bus\"}}") })
            QVERIFY(peer->publish(base() + "/config/set", payload, 0));
        QTRY_COMPARE_WITH_TIMEOUT(peer->messages(topic).size(), before + 1, Timeout);
        QCOMPARE(config->get("gui/locale").toString(), QString("en_US"));
        QCOMPARE(config->get("gui/settingsPin").toString(), QString("6620413"));
        QCOMPARE(config->get("esb/url").toString(), QString("https://svc:NewEsb7@127.0.0.1:9/bus"));
        const QJsonObject document = QJsonDocument::fromJson(peer->messages(topic).last().payload).object();
        QCOMPARE(document.value("gui").toObject().value("locale").toString(), QString("en_US"));
        QVERIFY(!document.value("gui").toObject().contains("settingsPin"));
        QVERIFY(!document.value("esb").toObject().contains("url"));
        QCOMPARE(log->count("Config changed : "), 1);
        QVERIFY(log->contains("Data : "));
        QVERIFY(log->contains("WARN: Configuration not applied: not a JSON object"));
    }

    // A value that does not suit its key is refused: the old value stays, in
    // memory and in the file, a warning names it, and the terminal stays
    // reachable on its broker. A numeric text suits and is kept as text.
    void configurationSetChecked_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("stored"); // invalid: the old value stays
        QTest::addColumn<QString>("warning");

        QTest::newRow("port not a number") << QByteArray("{\"mqtt\": {\"port\": \"abc\"}}") << "mqtt/port" << QVariant()
                                           << "[Config] WARN: Value refused (not a number) : mqtt/port = \"abc\"";
        QTest::newRow("port beyond 16 bits") << QByteArray("{\"mqtt\": {\"port\": 70000}}") << "mqtt/port" << QVariant()
                                             << "[Config] WARN: Value refused (out of range 1 to 65535) : mqtt/port = 70000";
        QTest::newRow("empty host") << QByteArray("{\"mqtt\": {\"host\": \"\"}}") << "mqtt/host" << QVariant()
                                    << "[Config] WARN: Value refused (not a host name or address) : mqtt/host = \"\"";
        QTest::newRow("base with wildcard") << QByteArray("{\"mqtt\": {\"base\": \"orvo/#\"}}") << "mqtt/base" << QVariant()
                                            << "[Config] WARN: Value refused (holds a wildcard) : mqtt/base = \"orvo/#\"";
        QTest::newRow("endless collect time-out")
            << QByteArray("{\"terminal\": {\"collectTimeoutSec\": 0}}") << "terminal/collectTimeoutSec" << QVariant()
            << "[Config] WARN: Value refused (out of range 1 to 3600) : terminal/collectTimeoutSec = 0";
        QTest::newRow("object for a number")
            << QByteArray("{\"esb\": {\"hbIntervalSec\": {\"a\": 1}}}") << "esb/hbIntervalSec" << QVariant()
            << "[Config] WARN: Value refused (not a number) : esb/hbIntervalSec = {\"a\":1}";
        QTest::newRow("PIN of letters, masked") << QByteArray("{\"gui\": {\"settingsPin\": \"12ab34\"}}")
                                                << "gui/settingsPin" << QVariant()
                                                << "[Config] WARN: Value refused (not 4 to 12 digits) : gui/settingsPin = ****";
        QTest::newRow("PIN ending in a line break, masked")
            << QByteArray("{\"gui\": {\"settingsPin\": \"1234\\n\"}}") << "gui/settingsPin" << QVariant()
            << "[Config] WARN: Value refused (not 4 to 12 digits) : gui/settingsPin = ****";
        QTest::newRow("locale ending in a line break")
            << QByteArray("{\"gui\": {\"locale\": \"el_GR\\n\"}}") << "gui/locale" << QVariant()
            << "[Config] WARN: Value refused (not a locale name) : gui/locale = \"el_GR\\n\"";
        QTest::newRow("host ending in a line break")
            << QByteArray("{\"mqtt\": {\"host\": \"localhost\\n\"}}") << "mqtt/host" << QVariant()
            << "[Config] WARN: Value refused (not a host name or address) : mqtt/host = \"localhost\\n\"";
        QTest::newRow("numeric text") << QByteArray("{\"terminal\": {\"collectTimeoutSec\": \"90\"}}")
                                      << "terminal/collectTimeoutSec" << QVariant("90") << "";
        QTest::newRow("unknown key") << QByteArray("{\"nope\": {\"x\": 1}}") << "nope/x" << QVariant() << "";
    }

    void configurationSetChecked()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, key);
        QFETCH(QVariant, stored);
        QFETCH(QString, warning);

                const int documents = peer->messages(base() + "/config").size();
        const QVariant before = config->get(key);
        const int warnings = log->count("[Config] WARN: ");
        QVERIFY(peer->publish(base() + "/config/set", payload, 0));
        // Answered after the change: the link is still up where it was.
        QVERIFY(answersRequests(*peer, base(), { "after" }));

        const QString group = key.section('/', 0, 0);
        const QString name = key.section('/', 1);
        if (stored.isValid()) {
            QCOMPARE(config->get(key), stored);
            QTRY_COMPARE_WITH_TIMEOUT(peer->messages(base() + "/config").size(), documents + 1, Timeout);
            const QJsonObject document = json(peer->messages(base() + "/config").last().payload);
            QCOMPARE(document.value(group).toObject().value(name), QJsonValue(stored.toString()));
        } else {
            QCOMPARE(config->get(key), before);
            QCOMPARE(peer->messages(base() + "/config").size(), documents);
            QSettings file(config->filename(), QSettings::IniFormat);
            QCOMPARE(file.value(key).toString(), before.toString());
        }
        QCOMPARE(log->count("[Config] WARN: ") - warnings, warning.isEmpty() ? 0 : 1);
        if (!warning.isEmpty())
            QVERIFY2(log->contains(warning), qPrintable(log->matching("[Config] WARN: ").join('\n')));
        QCOMPARE(log->count("12ab34"), 0);
    }

    // A valid change of host or base reconnects, ends the trial, and every
    // request is then handled exactly once.
    void validChangeReconnects_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value"); // "@base": a new base under the test's root
        QTest::newRow("host") << "host" << "localhost";
        QTest::newRow("base") << "base" << "@base";
    }

    void validChangeReconnects()
    {
        QFETCH(QString, key);
        QFETCH(QString, value);
        if (value == "@base")
            value = root + "/ui2";
        // A change that connects must not be read as one that does not on a
        // busy machine: the trial lasts as long as any wait here.
        manager->remote()->link()->setTrialMsec(Timeout);
        const QString oldBase = base();
        const QString info = (key == "base" ? value : oldBase) + "/info";
        const int infos = peer->messages(info).size();
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        QVERIFY(peer->publish(oldBase + "/config/set",
                              QJsonDocument(QJsonObject{ { "mqtt", QJsonObject{ { key, value } } } }).toJson(), 0));
        QVERIFY(connected.wait(Timeout) || connected.count() > 0);
        QCOMPARE(config->get("mqtt/" + key).toString(), value);
        QVERIFY(!manager->remote()->link()->onTrial());
        // The information follows the terminal's subscriptions on the same
        // link: once it is here, requests reach the terminal.
        QTRY_VERIFY_WITH_TIMEOUT(peer->messages(info).size() > infos, Timeout);
        QVERIFY(answersRequests(*peer, base(), { "r1", "r2" }));
        QCOMPARE(retainedStatus(broker.port(), base() + "/status").value("service"), QJsonValue(true));
        // The base left keeps no status that claims the terminal.
        if (key == "base")
            QCOMPARE(retainedStatus(broker.port(), oldBase + "/status"), json(StatusDocument::Will));
    }

    // Moving to another broker leaves {"service": false} retained on the
    // one left; the new one, dropping later, is retried, not left.
    void moveToAnotherBroker()
    {
        BrokerFixture other;
        QVERIFY2(other.start(), qPrintable(other.lastError()));
        MqttPeer otherPeer;
        QVERIFY(otherPeer.connect(other.host(), other.port()));
        QVERIFY(otherPeer.subscribe(root + "/\x23", 0));

        manager->remote()->link()->setTrialMsec(Timeout); // as in validChangeReconnects
        const QString status = base() + "/status";
        QVERIFY(peer->publish(base() + "/config/set",
                              QStringLiteral(R"({"mqtt": {"port": %1}})").arg(other.port()).toUtf8(), 0));
        QTRY_VERIFY_WITH_TIMEOUT(!otherPeer.messages(status).isEmpty(), Timeout);
        QVERIFY(!manager->remote()->link()->onTrial());
        QCOMPARE(QJsonDocument::fromJson(otherPeer.messages(status).last().payload).object().value("service"),
                 QJsonValue(true));
        QCOMPARE(retainedStatus(broker.port(), status), json(StatusDocument::Will));
        QVERIFY(answersRequests(otherPeer, base(), { "m1" }));

        QSignalSpy lost(manager->mqtt(), &manager::MqttClient::disconnected);
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        other.stop();
        QVERIFY(lost.count() > 0 || lost.wait(Timeout));
        QVERIFY(!manager->remote()->link()->onTrial());
        QVERIFY(other.start());
        QVERIFY(connected.count() > 0 || connected.wait(Timeout));
        QCOMPARE(config->get("mqtt/port").toUInt(), uint(other.port()));
        QCOMPARE(retainedStatus(broker.port(), status), json(StatusDocument::Will));
    }

    // Broker settings that do not connect are given up for the last ones
    // that did: stored again, and the terminal is reachable there.
    void badChangeGoesBack_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("port nobody listens on") << "port" << QVariant(Net::freePort());
        // An empty label: refused by the resolver without asking any server.
        QTest::newRow("host that does not resolve") << "host" << QVariant("nohost..invalid");
    }

    void badChangeGoesBack()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, value);
        const QString oldBase = base();
        const QString status = oldBase + "/status";
        const QVariant old = config->get("mqtt/" + key);
        const QString clientId = QStringLiteral("vexa-terminal-ui_%1").arg(QCoreApplication::applicationPid());
        QTRY_VERIFY_WITH_TIMEOUT(!peer->messages(status).isEmpty(), Timeout);

        // What held when the terminal left.
        QObject watch;
        bool left = false;
        QVariant valueWhenLeft;
        bool trialWhenLeft = false;
        connect(manager->mqtt(), &manager::MqttClient::disconnected, &watch, [&] {
            if (left)
                return;
            left = true;
            valueWhenLeft = config->get("mqtt/" + key);
            trialWhenLeft = manager->remote()->link()->onTrial();
        });
        QSignalSpy lost(manager->mqtt(), &manager::MqttClient::disconnected);
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        const int statusBefore = peer->messages(status).size();
        QElapsedTimer clock;
        clock.start();
        const QJsonObject change{ { "mqtt", QJsonObject{ { key, QJsonValue::fromVariant(value) } } } };
        QVERIFY(peer->publish(oldBase + "/config/set", QJsonDocument(change).toJson(), 0));

        QVERIFY(lost.count() > 0 || lost.wait(Timeout));
        {
            QCOMPARE(valueWhenLeft, value);
            QVERIFY(trialWhenLeft);
            // The farewell, retained, before the clean disconnection.
            const auto farewellAt = [&] {
                const QList<MqttPeer::Message> messages = peer->messages(status);
                for (int i = statusBefore; i < messages.size(); ++i) {
                    if (messages.at(i).payload == StatusDocument::Will)
                        return i;
                }
                return -1;
            };
            QTRY_VERIFY_WITH_TIMEOUT(farewellAt() >= 0, Timeout);
            const QByteArray farewell = "Received PUBLISH from " + clientId.toUtf8() + " (d0, q0, r1, m0, '"
                                        + status.toUtf8() + "', ... (18 bytes))";
            const QByteArray disconnection = "Received DISCONNECT from " + clientId.toUtf8();
            QVERIFY2(QTest::qWaitFor(
                         [&] {
                             const QByteArray text = brokerLog(broker);
                             const int at = text.lastIndexOf(farewell);
                             return at >= 0 && text.indexOf(disconnection, at) > at;
                         },
                         Timeout),
                     brokerLog(broker).right(3000).constData());

            QVERIFY(connected.count() > 0 || connected.wait(TrialMsec + Timeout));
            QVERIFY2(clock.elapsed() >= TrialMsec * 95 / 100, qPrintable(QString::number(clock.elapsed())));
            QCOMPARE(log->count("did not connect within"), 1);
            // Back, the status says so again.
            QTRY_VERIFY_WITH_TIMEOUT(peer->messages(status).size() > farewellAt() + 1, Timeout);
            QCOMPARE(json(peer->messages(status).last().payload).value("service"), QJsonValue(true));
        }

        // Back where it was, stored so again, and reachable there.
        QVERIFY(manager->mqtt()->isConnected());
        QCOMPARE(config->get("mqtt/" + key), old);
        QCOMPARE(QSettings(config->filename(), QSettings::IniFormat).value("mqtt/" + key).toString(), old.toString());
        QCOMPARE(base(), oldBase);
        QVERIFY(!manager->remote()->link()->onTrial());
        QVERIFY(answersRequests(*peer, oldBase, { "b1", "b2" }));
        QCOMPARE(retainedStatus(broker.port(), status).value("service"), QJsonValue(true));
    }

    // A value of the file that the store refuses is passed over: the link
    // connects with the one used in its place. A bad change of that same key
    // then goes back after one trial to the settings that connected, and
    // the file holds values that connect: the refused value is not written
    // back (the store would refuse it again, and the bad change would stay).
    void unusableFileValueThenBadChange_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("fileValue");
        QTest::addColumn<QString>("change"); // @dead: a port nobody listens on, @root: the test's root
        QTest::newRow("port text") << "port" << QVariant("abc") << R"({"mqtt": {"port": @dead}})";
        QTest::newRow("empty host") << "host" << QVariant("") << R"({"mqtt": {"host": "nohost..invalid"}})";
        // A new base alone connects at once: the change takes the base to a
        // broker that is not there.
        QTest::newRow("base with a wildcard")
            << "base" << QVariant("rcbad/\x23") << R"({"mqtt": {"base": "@root/moved", "port": @dead}})";
    }

    void unusableFileValueThenBadChange()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, fileValue);
        QFETCH(QString, change);
        const QString name = "mqtt/" + key;
        stop();
        start({ { name, fileValue } });
        QCOMPARE(config->get(name), fileValue);
        QVERIFY(!config->suits(name));
        QVERIFY(waitConnected());
        const QString oldBase = base();
        QCOMPARE(oldBase, root + "/ui");
        QVERIFY(answersRequests(*peer, oldBase, { "u0" }));

        QSignalSpy lost(manager->mqtt(), &manager::MqttClient::disconnected);
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        const int infos = peer->messages(oldBase + "/info").size();
        change.replace("@dead", QString::number(Net::freePort())).replace("@root", root);
        QVERIFY(peer->publish(oldBase + "/config/set", change.toUtf8(), 0));
        QVERIFY(lost.count() > 0 || lost.wait(Timeout));
        QVERIFY(manager->remote()->link()->onTrial());

        // Back after one trial, on the base it left, and there it stays.
        QVERIFY(connected.count() > 0 || connected.wait(TrialMsec + Timeout));
        QVERIFY(!manager->remote()->link()->onTrial());
        QCOMPARE(base(), oldBase);
        // Subscribed again once the information is there.
        QTRY_VERIFY_WITH_TIMEOUT(peer->messages(oldBase + "/info").size() > infos, Timeout);
        QVERIFY(answersRequests(*peer, oldBase, { "u1", "u2" }));
        QCOMPARE(log->count("did not connect within"), 1);
        QCOMPARE(log->count("on trial for"), 1);

        // The file holds values that connect: each suits its key, the
        // refused one replaced by the value used.
        QSettings file(config->filename(), QSettings::IniFormat);
        for (const char *each : { "host", "port", "username", "password", "base" }) {
            const QString fileKey = QStringLiteral("mqtt/") + each;
            QVERIFY2(ConfigSchema::check(fileKey, file.value(fileKey)).isEmpty(), qPrintable(fileKey));
            QVERIFY2(config->suits(fileKey), qPrintable(fileKey));
        }
        QCOMPARE(file.value(name).toString(), defaults.value(name).toString());
    }

    // New settings given while an attempt with the old ones is under way cut
    // that attempt: when the lagging broker answers it later, it does not
    // pass for the new settings connecting (they would be kept, and never
    // left after the next loss). The trial runs, and the terminal goes back.
    void changeWhileConnectingCutsTheAttempt()
    {
        LaggingRelay relay;
        QVERIFY(relay.listen(broker.port()));
        stop();
        defaults["mqtt/port"] = relay.port();
        QFile::remove(folder->filePath("gui.conf"));
        start();
        // Long enough for the held attempt to stay under way until the change.
        manager->mqtt()->setRetryMillis(3000);
        QVERIFY(waitConnected());

        QSignalSpy lost(manager->mqtt(), &manager::MqttClient::disconnected);
        const int infos = peer->messages(base() + "/info").size();
        relay.hold();
        relay.dropAll();
        QVERIFY(lost.count() > 0 || lost.wait(Timeout));
        QTRY_COMPARE_WITH_TIMEOUT(relay.held(), 1, Timeout);
        config->fromJson(QJsonObject{ { "mqtt", QJsonObject{ { "port", Net::freePort() } } } });
        QVERIFY(manager->remote()->link()->onTrial());
        relay.release();

        // Back on the relay's port after the trial, and kept there.
        QTRY_VERIFY_WITH_TIMEOUT(manager->mqtt()->isConnected() && !manager->remote()->link()->onTrial(),
                                 TrialMsec + Timeout);
        QCOMPARE(config->intValue("mqtt/port", 0), int(relay.port()));
        QCOMPARE(log->count("did not connect within"), 1);
        QTRY_VERIFY_WITH_TIMEOUT(peer->messages(base() + "/info").size() > infos, Timeout);
        QVERIFY(answersRequests(*peer, base(), { "c1" }));
    }

    // No secret reaches a log line however a change spells it: a value with
    // a line break, member names written with escapes. The lines that print
    // the request, the store's listing after an outside edit of the file and
    // the back-office client's list of changed keys mask it whole.
    void secretsStayOutOfTheLog_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("value");
        QTest::newRow("password with a line break")
            << QByteArray(R"({"mqtt": {"password": "abc\nTAILSECRET"}, "card-bo": {"hbPolicy": "always"}})")
            << "mqtt/password" << "abc\nTAILSECRET";
        QTest::newRow("password named with escapes")
            << QByteArray(R"({"mqtt": {"pass\u0077ord": "TAILSECRET"}})") << "mqtt/password" << "TAILSECRET";
        QTest::newRow("PIN named with escapes")
            << QByteArray(R"({"gui": {"settings\u0050in": "86420975"}})") << "gui/settingsPin" << "86420975";
    }

    void secretsStayOutOfTheLog()
    {
        QFETCH(QByteArray, payload);
        QFETCH(QString, key);
        QFETCH(QString, value);
        QVERIFY(peer->publish(base() + "/config/set", payload, 0));
        QTRY_COMPARE_WITH_TIMEOUT(config->get(key).toString(), value, Timeout);
        if (payload.contains("card-bo"))
            QVERIFY(log->contains("[Backend::CardBO] WARN: Configuration changed. Applying."));
        QVERIFY(log->contains("Received on topic: " + base() + "/config/set"));
        QVERIFY(log->contains("Data : "));

        // An outside edit of the file: the store lists itself again.
        const int listings = log->count(" SETTINGS (");
        QSettings(config->filename(), QSettings::IniFormat).setValue("gui/locale", "en_US");
        QTRY_VERIFY_WITH_TIMEOUT(log->count(" SETTINGS (") > listings, Timeout);
        QVERIFY(log->contains("mqtt/password"));

        const QString secret = value.section('\n', -1);
        for (const QString &line : log->texts())
            QVERIFY2(!line.contains(secret), qPrintable(line));
    }

    // A change of the file is logged with the value the application uses:
    // a refused value gives the checked one, never the raw text.
    void fileChangeLogsTheValueUsed_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("fileValue");
        QTest::addColumn<QString>("line");
        QTest::newRow("display off below 0") << "gui/displayOffMin" << QVariant(-5)
                                             << "[GUIManager] Display OFF interval changed : 3 min(s)";
        QTest::newRow("shutdown delay as text") << "gui/shutdownDelaySec" << QVariant("abc")
                                                << "[GUIManager] Shutdown delay changed : 60 sec(s)";
        QTest::newRow("background on two lines") << "gui/screenSaverBg" << QVariant("red\nTAIL")
                                                 << "[GUIManager] Screen-saver background changed : black";
        QTest::newRow("background") << "gui/screenSaverBg" << QVariant("#102030")
                                    << "[GUIManager] Screen-saver background changed : #102030";
        QTest::newRow("image with a password") << "gui/screenSaverImg" << QVariant("http://u:ImgSecret5@127.0.0.1/x.png")
                                               << "[GUIManager] Screen-saver image changed : http://u:****@127.0.0.1/x.png";
        QTest::newRow("image with a line separator")
            << "gui/screenSaverImg" << QVariant(QStringLiteral("file:///img") + QChar(0x2028) + QStringLiteral("TAIL.png"))
            << "[GUIManager] Screen-saver image changed : file:///img\\u2028TAIL.png";
    }

    void fileChangeLogsTheValueUsed()
    {
        QFETCH(QString, key);
        QFETCH(QVariant, fileValue);
        QFETCH(QString, line);
        QSettings(config->filename(), QSettings::IniFormat).setValue(key, fileValue);
        QTRY_VERIFY_WITH_TIMEOUT(log->contains(line.section(" : ", 0, 0) + " : "), Timeout);
        QVERIFY2(log->contains(line), qPrintable(log->matching(line.section(" : ", 0, 0)).join('\n')));
        // The file's line break never reaches a log line.
        for (const QString &each : log->texts()) {
            QVERIFY2(!each.contains("\nTAIL"), qPrintable(each));
            QVERIFY2(!each.contains(QChar(0x2028)) && !each.contains("ImgSecret5"), qPrintable(each));
        }
    }

#ifdef REMOTECONFIG_PROBE
    // The program ended while new broker settings are on trial (by the exit
    // request, or killed) starts with them on trial again and goes back to
    // the broker it left once the trial is over. Settings that were not on
    // trial (an operator's edit while it was stopped) are kept and retried.
    void restartDuringTrial_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::addColumn<bool>("onTrial"); // false: the file edited while the program was stopped
        QTest::newRow("exit request") << false << true;
        QTest::newRow("killed") << true << true;
        QTest::newRow("edited while stopped") << false << false;
    }

    void restartDuringTrial()
    {
        QFETCH(bool, kill);
        QFETCH(bool, onTrial);
        constexpr int ProgramTrialMsec = 5000;
        MqttPeer watcher;
        const ProgramPlace place = prepareProgram("p", watcher);
        if (QTest::currentTestFailed())
            return;
        const QString &home = place.home;
        const QString &oldBase = place.base;
        const QString &status = place.status;

        Program program;
        QVERIFY(program.start(home, ProgramTrialMsec));
        QTRY_VERIFY_WITH_TIMEOUT(serviceUp(watcher, status, 0), Timeout);
        const quint16 dead = Net::freePort();
        if (onTrial) {
            QVERIFY(watcher.publish(oldBase + "/config/set",
                                    QStringLiteral(R"({"mqtt": {"port": %1}})").arg(dead).toUtf8(), 0));
            QTRY_COMPARE_WITH_TIMEOUT(program.count("on trial for"), 1, Timeout);
            QVERIFY(program.end(kill));
        } else {
            QVERIFY(program.end(kill));
            QSettings(home + "/gui.conf", QSettings::IniFormat).setValue("mqtt/port", dead);
        }
        QCOMPARE(QSettings(home + "/gui.conf", QSettings::IniFormat).value("mqtt/port").toInt(), int(dead));

        const int statuses = watcher.messages(status).size();
        QElapsedTimer clock;
        clock.start();
        QVERIFY(program.start(home, ProgramTrialMsec));
        if (onTrial) {
            // Back on the broker it left within the trial and one reconnection.
            QTRY_VERIFY_WITH_TIMEOUT(serviceUp(watcher, status, statuses), ProgramTrialMsec + Timeout);
            QVERIFY2(clock.elapsed() >= ProgramTrialMsec * 95 / 100, qPrintable(QString::number(clock.elapsed())));
            QTRY_COMPARE_WITH_TIMEOUT(program.count("did not connect within"), 1, Timeout);
            QCOMPARE(QSettings(home + "/gui.conf", QSettings::IniFormat).value("mqtt/port").toInt(),
                     int(broker.port()));
            QVERIFY(answersRequests(watcher, oldBase, { "p1" }));
        } else {
            // Retried where the operator pointed it: no trial to end.
            QVERIFY(!QTest::qWaitFor([&] { return program.count("did not connect within") > 0; },
                                     ProgramTrialMsec * 2));
            QVERIFY(program.count("Connecting to host") >= 2);
            QCOMPARE(watcher.messages(status).size(), statuses);
            QCOMPARE(QSettings(home + "/gui.conf", QSettings::IniFormat).value("mqtt/port").toInt(), int(dead));
        }
        QVERIFY(program.end(false));
    }

    // The program killed right after the file holds new broker settings,
    // before it reacts to them: the trial mark is already in the store, so
    // the next start puts them on trial and goes back to the broker it left.
    void killedRightAfterTheFileIsWritten()
    {
        constexpr int ProgramTrialMsec = 5000;
        MqttPeer watcher;
        const ProgramPlace place = prepareProgram("k", watcher);
        if (QTest::currentTestFailed())
            return;
        const QString &home = place.home;
        const QString &oldBase = place.base;
        const QString &status = place.status;

        Program program;
        QVERIFY(program.start(home, ProgramTrialMsec, true));
        QTRY_VERIFY_WITH_TIMEOUT(serviceUp(watcher, status, 0), Timeout);
        const quint16 dead = Net::freePort();
        QVERIFY(watcher.publish(oldBase + "/config/set", QStringLiteral(R"({"mqtt": {"port": %1}})").arg(dead).toUtf8(), 0));
        QVERIFY(program.process.waitForFinished(Timeout));
        QCOMPARE(program.process.exitStatus(), QProcess::CrashExit);
        QCOMPARE(program.count("on trial for"), 0);
        QCOMPARE(QSettings(home + "/gui.conf", QSettings::IniFormat).value("mqtt/port").toInt(), int(dead));

        const int statuses = watcher.messages(status).size();
        QVERIFY(program.start(home, ProgramTrialMsec));
        QTRY_VERIFY_WITH_TIMEOUT(serviceUp(watcher, status, statuses), ProgramTrialMsec + Timeout);
        // The log reaches us through a pipe: the lines may come after the status.
        QTRY_COMPARE_WITH_TIMEOUT(program.count("were on trial when the program ended"), 1, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(program.count("did not connect within"), 1, Timeout);
        QCOMPARE(QSettings(home + "/gui.conf", QSettings::IniFormat).value("mqtt/port").toInt(), int(broker.port()));
        QVERIFY(program.end(false));
    }
#endif
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "minimal");
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("vexa-terminal-ui"));
    tst_RemoteConfig test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_remoteconfig.moc"
