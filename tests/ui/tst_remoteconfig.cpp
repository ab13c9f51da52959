// The configuration from afar on the real application object and broker:
// "/config/set" applied through the program's own reaction, valid broker
// changes that reconnect, and broker changes that do not connect, after
// which the terminal goes back to the broker it left.

#include "AppSettings.h"
#include "BrokerFixture.h"
#include "Config.h"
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
    QString root;
    int serial = 0;

    void make()
    {
        ++serial;
        root = QStringLiteral("rc%1").arg(serial);
        QMap<QString, QVariant> settings = appSettings(root, *folder, broker);
        settings["log/level"] = 3; // debug lines too: no secret may show there either
        config = std::make_unique<Config>(folder->filePath("gui.conf"), settings);
        manager = std::make_unique<GUIManager>(*config);
        manager->mqtt()->setRetryMillis(100);
        manager->remote()->link()->setTrialMsec(TrialMsec);
    }

    QString base() const { return config->get("mqtt/base").toString(); }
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
        peer.reset();
        manager.reset();
        config.reset();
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
    // that did: stored again, and the terminal is reachable there. A value
    // refused on the way in keeps the terminal where it is.
    void badChangeGoesBack_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QVariant>("value");
        QTest::newRow("port nobody listens on") << "port" << QVariant(Net::freePort());
        // An empty label: refused by the resolver without asking any server.
        QTest::newRow("host that does not resolve") << "host" << QVariant("nohost..invalid");
        QTest::newRow("base with a wildcard") << "base" << QVariant("rcbad/\x23");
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

        // Left, unless the value is refused on the way in.
        if (lost.count() > 0 || lost.wait(Timeout)) {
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
