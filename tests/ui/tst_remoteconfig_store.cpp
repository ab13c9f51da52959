// The configuration from afar and what it leaves on disk, on the real
// application object, broker and back-office simulator: names of keys
// spelled another way (through the back-office's configuration array and
// through "/config/set"), the modes of the files that hold a secret, and the
// trial mark that new broker settings leave in the application's store.

#include "AppSettings.h"
#include "ApplicationStore.h"
#include "BackOfficeSimulator.h"
#include "BrokerFixture.h"
#include "BrokerLink.h"
#include "CardBO.h"
#include "Config.h"
#include "Database.h"
#include "GUIManager.h"
#include "LogCapture.h"
#include "Logger.h"
#include "MqttPeer.h"
#include "Net.h"
#include "RemoteInterface.h"
#include "TempFolder.h"
#include "Terminal.h"
#include "TlsFixture.h"

#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSettings>
#include <QtTest>

#include <memory>

#include <sys/stat.h>

namespace {

constexpr int Timeout = 15000;
constexpr int TrialMsec = 3000;

} // namespace

class tst_RemoteConfigStore : public QObject
{
    Q_OBJECT

    BrokerFixture broker;
    TlsFixture tls;
    BackOfficeSimulator bo;
    std::unique_ptr<TempFolder> folder;
    QString previousDir;
    std::unique_ptr<Config> config;
    std::unique_ptr<GUIManager> manager;
    std::unique_ptr<MqttPeer> peer;
    std::unique_ptr<LogCapture> log;
    QString root;
    int serial = 0;

    QMap<QString, QVariant> settings;
    // The port kept as on trial in the application's store when each change
    // of the broker settings reached the receivers (after the file was written).
    QList<QVariant> markedAtChange;

    QString base() const { return config->textValue("mqtt/base"); }
    QString storeFile() const { return ApplicationStore::file(); }
    QVariant marked() const { return ApplicationStore::open()->value(BrokerLink::KeptOnTrial + "/mqtt/port"); }
    static int mode(const QString &path)
    {
        struct stat st;
        return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 07777) : -1;
    }

    // The application object on the configuration file as it is.
    void start()
    {
        config = std::make_unique<Config>(folder->filePath("gui.conf"), settings);
        // Connected before the application's own reaction: it runs first.
        connect(config.get(), &Config::configChanged, this, [this](const QMap<QString, QVariant> &changes) {
            if (Config::contains(changes, "mqtt\\/"))
                markedAtChange.append(marked());
        });
        manager = std::make_unique<GUIManager>(*config);
        manager->terminal()->database()->setParam("apiKey", QStringLiteral("key-1"));
        manager->mqtt()->setRetryMillis(100);
        manager->remote()->link()->setTrialMsec(TrialMsec);
    }

    void stop()
    {
        manager.reset();
        config.reset();
    }

    bool waitConnected() { return QTest::qWaitFor([this] { return manager->mqtt()->isConnected(); }, Timeout); }

    bool publishChange(const QJsonObject &change)
    {
        return peer->publish(base() + "/config/set", QJsonDocument(change).toJson(), 0);
    }

    // One heartbeat, answered and handled.
    bool heartbeat()
    {
        bool settled = false;
        manager->terminal()->cardBO()->heartbeat().done([&] { settled = true; }).fail([&] { settled = true; });
        return QTest::qWaitFor([&] { return settled; }, Timeout);
    }

private slots:
    void initTestCase()
    {
        manager::Logger::instance();
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
        QVERIFY2(tls.create(), qPrintable(tls.lastError()));
        bo.setTls(tls.serverConfiguration(true));
        QVERIFY(bo.listen());
        bo.setApiKey(QStringLiteral("key-1"));
    }

    void init()
    {
        log = std::make_unique<LogCapture>();
        folder = std::make_unique<TempFolder>();
        previousDir = enterAppFolder(*folder);
        root = QStringLiteral("rk%1").arg(++serial);
        markedAtChange.clear();
        settings = appSettings(root, *folder, broker);
        settings["log/level"] = 3; // debug lines too
        settings["card-bo/url"] = bo.url().toString();
        settings["card-bo/ignoreSslErrors"] = false;
        settings["card-bo/rootCA"] = tls.caCertPath();
        settings["card-bo/pubCert"] = tls.clientCertPath();
        settings["card-bo/privKey"] = tls.clientKeyPath();
        start();
        QVERIFY(waitConnected());
        peer = std::make_unique<MqttPeer>();
        QVERIFY(peer->connect(broker.host(), broker.port()));
        QVERIFY(peer->subscribe(root + "/\x23", 0));
        QTRY_VERIFY_WITH_TIMEOUT(!peer->messages(base() + "/config").isEmpty(), Timeout);
    }

    void cleanup()
    {
        bo.setConfig(QDateTime(), QJsonArray());
        peer.reset();
        stop();
        QDir::setCurrent(previousDir);
        folder.reset();
        log.reset();
    }

    // The configuration file the program makes and the application's store
    // hold the broker password: their owner's only, after the first start
    // and after a change. A store left readable by an earlier version is
    // narrowed at start; a file the operator made keeps the operator's mode
    // until a secret goes into it.
    void filesAreTheOwnersOnly()
    {
        const QString file = config->filename();
        QCOMPARE(mode(file), 0600);
        QTRY_VERIFY_WITH_TIMEOUT(ApplicationStore::open()->contains(BrokerLink::KeptConnected + "/mqtt/host"), Timeout);
        QCOMPARE(mode(storeFile()), 0600);

        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        QVERIFY(publishChange(QJsonObject{ { "mqtt", QJsonObject{ { "host", "localhost" } } } }));
        QVERIFY(connected.wait(Timeout) || connected.count() > 0);
        QTRY_COMPARE_WITH_TIMEOUT(ApplicationStore::open()->value(BrokerLink::KeptConnected + "/mqtt/host").toString(),
                                  QString("localhost"), Timeout);
        QCOMPARE(mode(file), 0600);
        QCOMPARE(mode(storeFile()), 0600);

        stop();
        QVERIFY(QFile::setPermissions(file, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(QFile::setPermissions(storeFile(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));
        start();
        QCOMPARE(mode(storeFile()), 0600);
        QVERIFY(waitConnected());
        QVERIFY(publishChange(QJsonObject{ { "gui", QJsonObject{ { "locale", "de_DE" } } } }));
        QTRY_COMPARE_WITH_TIMEOUT(QSettings(file, QSettings::IniFormat).value("gui/locale").toString(), QString("de_DE"), Timeout);
        QCOMPARE(mode(file), 0644);
        QCOMPARE(mode(storeFile()), 0600);

        // A secret set from afar: the operator's file is the owner's only
        // before it holds the secret, and says so once.
        const QString narrowed = "WARN: Config file narrowed to its owner, a secret goes into it : " + file;
        QCOMPARE(log->count(narrowed), 0);
        QVERIFY(publishChange(QJsonObject{ { "gui", QJsonObject{ { "settingsPin", "5813" } } } }));
        QTRY_COMPARE_WITH_TIMEOUT(QSettings(file, QSettings::IniFormat).value("gui/settingsPin").toString(), QString("5813"), Timeout);
        QCOMPARE(mode(file), 0600);
        QVERIFY(publishChange(QJsonObject{ { "gui", QJsonObject{ { "locale", "fr_FR" } } } }));
        QTRY_COMPARE_WITH_TIMEOUT(QSettings(file, QSettings::IniFormat).value("gui/locale").toString(), QString("fr_FR"), Timeout);
        QCOMPARE(mode(file), 0600);
        QCOMPARE(log->count(narrowed), 1);

        // A store the first write makes is the owner's only from the start.
        const QString kept = storeFile();
        ApplicationStore::setFile(folder->filePath("fresh/store.ini"));
        ApplicationStore::open()->setValue("k", 1);
        QCOMPARE(mode(storeFile()), 0600);
        ApplicationStore::setFile(kept);
    }

    // New broker settings that go on trial are marked so in the store before
    // the file holds them: a program ended right after the file's write
    // finds the mark. Once they fall back, the mark is gone, and an
    // operator's later edit of the file is kept, not put on trial.
    void trialMarkedBeforeTheFileIsWritten()
    {
        const int port = config->intValue("mqtt/port", 0);
        const int dead = Net::freePort();
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        QVERIFY(publishChange(QJsonObject{ { "mqtt", QJsonObject{ { "port", dead } } } }));
        // What the store held when the receivers ran, the file already written.
        QTRY_VERIFY_WITH_TIMEOUT(!markedAtChange.isEmpty(), Timeout);
        QCOMPARE(markedAtChange.first().toInt(), dead);
        QCOMPARE(log->count("on trial for"), 1);

        // Back after the trial: no mark is left.
        QVERIFY(connected.wait(TrialMsec + Timeout) || connected.count() > 0);
        QCOMPARE(config->intValue("mqtt/port", 0), port);
        QVERIFY(!marked().isValid());

        // The operator points the file at that port while the program is stopped.
        stop();
        QSettings(folder->filePath("gui.conf"), QSettings::IniFormat).setValue("mqtt/port", dead);
        log->clear();
        start();
        QVERIFY(QTest::qWaitFor([this] { return log->contains("Connecting to host"); }, Timeout));
        QVERIFY(!manager->remote()->link()->onTrial());
        QVERIFY(!log->contains("were on trial"));
        QCOMPARE(config->intValue("mqtt/port", 0), dead);
    }

    // New settings that connect leave no mark behind.
    void trialMarkClearedWhenTheChangeConnects()
    {
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        QVERIFY(publishChange(QJsonObject{ { "mqtt", QJsonObject{ { "host", "localhost" } } } }));
        QTRY_COMPARE_WITH_TIMEOUT(markedAtChange.size(), 1, Timeout);
        QCOMPARE(markedAtChange.first().toInt(), int(broker.port()));
        QVERIFY(connected.wait(Timeout) || connected.count() > 0);
        QVERIFY(!manager->remote()->link()->onTrial());
        QVERIFY(!marked().isValid());
    }

    // A store that cannot be written is named in one error line for the
    // change; the trial still falls back while the program runs.
    void storeThatCannotBeWritten()
    {
        stop();
        folder->writeFile("blocked", "x"); // a folder cannot be made here
        const QString store = folder->filePath("blocked/store.ini");
        ApplicationStore::setFile(store);
        start();
        QVERIFY(waitConnected());
        const QString error = "[GUIManager] ERROR: Could not write the application store : " + store;
        const int port = config->intValue("mqtt/port", 0);
        const int errors = log->count(error);

        QSignalSpy lost(manager->mqtt(), &manager::MqttClient::disconnected);
        QVERIFY(publishChange(QJsonObject{ { "mqtt", QJsonObject{ { "port", int(Net::freePort()) } } } }));
        QVERIFY(lost.wait(Timeout) || lost.count() > 0);
        QCOMPARE(log->count("on trial for"), 1);
        QCOMPARE(log->count(error), errors + 1);

        QTRY_VERIFY_WITH_TIMEOUT(manager->mqtt()->isConnected(), TrialMsec + Timeout);
        QCOMPARE(config->intValue("mqtt/port", 0), port);
        QCOMPARE(log->count("did not connect within"), 1);
        QCOMPARE(log->count(error), errors + 1);
        QVERIFY(!QFile::exists(store));
    }

    // Of two spellings of a key in one message, the later one, through
    // both ways.
    void twoSpellingsInOneMessage()
    {
        bo.setConfig(QDateTime::currentDateTimeUtc().addSecs(3600),
                     QJsonArray{ QJsonObject{ { "name", "gui/locale" }, { "value", "fr_FR" } },
                                 QJsonObject{ { "name", "gui/locale/" }, { "value", "de_DE" } } });
        QVERIFY(heartbeat());
        QCOMPARE(config->get("gui/locale").toString(), QString("de_DE"));
        QVERIFY(peer->publish(base() + "/config/set", R"({"gui": {"locale/": "el_GR", "locale": "fr_FR"}})", 0));
        QTRY_COMPARE_WITH_TIMEOUT(config->get("gui/locale").toString(), QString("fr_FR"), Timeout);
        QVERIFY(peer->publish(base() + "/config/set", R"({"gui": {"locale": "en_US", "locale/": "el_GR"}})", 0));
        QTRY_COMPARE_WITH_TIMEOUT(config->get("gui/locale").toString(), QString("el_GR"), Timeout);
    }

    // The language is logged on one line, whatever the caller gives.
    void languageOnOneLine()
    {
        manager->setLanguage(QStringLiteral("el_GR\n[  161.999] [SessionManager] User logged-in : ORVO, Admin"));
        QVERIFY2(log->contains("Language changed : el_GR\\n[  161.999]"), qPrintable(log->matching("Language").join('\n')));
        for (const QString &line : log->matching("Language"))
            QVERIFY2(!line.contains('\n'), qPrintable(line));
    }

    // A name spelled another way is taken as its key (checked, put on trial,
    // masked) or refused, and none brings a secret into the log or the
    // published configuration, nor a member the published one should not have.
    void spellings_data()
    {
        QTest::addColumn<bool>("backOffice"); // false: "/config/set"
        QTest::addColumn<QString>("name");
        QTest::addColumn<QJsonValue>("value");
        QTest::addColumn<QString>("key"); // empty: refused
        QTest::addColumn<bool>("trial");

        struct Case
        {
            const char *name;
            QJsonValue value;
            const char *key;
            bool trial;
        };
        const Case cases[] = {
            { "mqtt/host/", QJsonValue("nohost..invalid"), "mqtt/host", true },
            { "mqtt//password", QJsonValue("Hunter2Spelled"), "mqtt/password", true },
            { "/mqtt/port", QJsonValue(int(Net::freePort())), "mqtt/port", true },
            { "gui//settingsPin", QJsonValue("86420975"), "gui/settingsPin", false },
            { "mqtt/host/x", QJsonValue("nohost..invalid"), "", false },
        };
        for (const bool backOffice : { true, false }) {
            for (const Case &c : cases)
                QTest::newRow(qPrintable(QStringLiteral("%1 %2").arg(backOffice ? "back office" : "config/set", c.name)))
                    << backOffice << c.name << c.value << c.key << c.trial;
        }
    }

    void spellings()
    {
        QFETCH(bool, backOffice);
        QFETCH(QString, name);
        QFETCH(QJsonValue, value);
        QFETCH(QString, key);
        QFETCH(bool, trial);
        const QString host = config->get("mqtt/host").toString();
        const QString valueText = value.toVariant().toString();
        const bool secret = name.contains("password") || name.contains("Pin");

        if (backOffice) {
            bo.setConfig(QDateTime::currentDateTimeUtc().addSecs(3600),
                         QJsonArray{ QJsonObject{ { "name", name }, { "value", value } } });
            QVERIFY(heartbeat());
        } else {
            const int slash = name.indexOf('/');
            const QJsonObject change{ { name.left(slash), QJsonObject{ { name.mid(slash + 1), value } } } };
            QVERIFY(peer->publish(base() + "/config/set", QJsonDocument(change).toJson(), 0));
            QTRY_VERIFY_WITH_TIMEOUT(log->contains("Received on topic: " + base() + "/config/set"), Timeout);
        }

        if (key.isEmpty()) {
            QTRY_COMPARE_WITH_TIMEOUT(log->count("[Config] WARN: Name refused"), 1, Timeout);
            // Once per change, not once per heartbeat.
            if (backOffice)
                QVERIFY(heartbeat());
            QCOMPARE(log->count("[Config] WARN: Name refused"), 1);
            QCOMPARE(config->get("mqtt/host").toString(), host);
            QVERIFY(!config->keys().contains(name));
            QVERIFY(!QSettings(config->filename(), QSettings::IniFormat).contains(name));
        } else {
            QTRY_COMPARE_WITH_TIMEOUT(config->get(key).toString(), valueText, Timeout);
            QCOMPARE(QSettings(config->filename(), QSettings::IniFormat).value(key).toString(), valueText);
            QCOMPARE(log->count("[Config] WARN: "), 0);
        }
        // New settings that connect at once may already have ended their trial.
        QCOMPARE(log->count("on trial for"), trial ? 1 : 0);
        if (!trial)
            QVERIFY(!manager->remote()->link()->onTrial());

        // The published configuration: members by group and name only, the
        // host in use, no secret.
        const QList<MqttPeer::Message> documents = peer->messages(base() + "/config");
        QVERIFY(!documents.isEmpty());
        for (const MqttPeer::Message &document : documents) {
            QVERIFY2(!secret || !document.payload.contains(valueText.toUtf8()), document.payload.constData());
            const QJsonObject groups = QJsonDocument::fromJson(document.payload).object();
            for (const QString &group : groups.keys()) {
                for (const QString &member : groups.value(group).toObject().keys())
                    QVERIFY2(!group.isEmpty() && !member.isEmpty() && !member.contains('/'), document.payload.constData());
            }
        }
        if (!trial)
            QCOMPARE(QJsonDocument::fromJson(documents.last().payload).object().value("mqtt").toObject().value("host").toString(),
                     config->textValue("mqtt/host"));
        if (secret) {
            for (const QString &line : log->texts())
                QVERIFY2(!line.contains(valueText), qPrintable(line));
        }
    }
};

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "minimal");
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("vexa-terminal-ui"));
    tst_RemoteConfigStore test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_remoteconfig_store.moc"
