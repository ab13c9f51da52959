// The application object on a real broker: start-up screen, QML objects,
// language, configuration changes of several groups, the session's screen
// kept over a reconnection or the end of a login, the exit request, no PIN in
// the log; and the program itself run as a process.

#include "AppSettings.h"
#include "BrokerFixture.h"
#include "Config.h"
#include "Event.h"
#include "GUIManager.h"
#include "LogCapture.h"
#include "StorageBox.h"
#include "TempFolder.h"

#include <QDir>
#include <QEventLoop>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QProcess>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSettings>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

namespace {

constexpr int Timeout = 15000;

QJsonObject json(const char *text)
{
    return QJsonDocument::fromJson(text).object();
}

} // namespace

class TestGUIManager : public QObject
{
    Q_OBJECT

private:
    BrokerFixture broker;
    std::unique_ptr<TempFolder> folder;
    QString previousDir;
    std::unique_ptr<Config> config;
    std::unique_ptr<GUIManager> manager;
    int serial = 0;

    void make()
    {
        ++serial;
        const QString root = QStringLiteral("gm%1").arg(serial);
        const QMap<QString, QVariant> settings = appSettings(root, *folder, broker);
        config = std::make_unique<Config>(folder->filePath("gui.conf"), settings);
        manager = std::make_unique<GUIManager>(*config);
        manager->mqtt()->setRetryMillis(100);
    }

    // Builds name.qm from name.ts in the test's folder.
    bool release(const QString &name)
    {
        QProcess lrelease;
        lrelease.start(QLibraryInfo::location(QLibraryInfo::BinariesPath) + "/lrelease",
                       { folder->filePath(name + ".ts"), "-qm", folder->filePath(name + ".qm") });
        return lrelease.waitForFinished(60000) && lrelease.exitCode() == 0;
    }

    bool waitConnected() { return QTest::qWaitFor([this] { return manager->mqtt()->isConnected(); }, Timeout); }

private slots:
    void initTestCase() { QVERIFY2(broker.start(), qPrintable(broker.lastError())); }

    void init()
    {
        folder = std::make_unique<TempFolder>();
        previousDir = enterAppFolder(*folder);
        make();
    }

    void cleanup()
    {
        manager.reset();
        config.reset();
        QDir::setCurrent(previousDir);
        folder.reset();
        if (!broker.isRunning())
            QVERIFY(broker.start());
    }

    void startsBusyAndPublishesItsObjects()
    {
        // The terminal's start may already choose another screen: the log tells.
        manager.reset();
        LogCapture log;
        make();
        QVERIFY(log.contains("Setting screen : Busy (timeout=10000 msec)"));
        QCOMPARE(manager->messageTr(), QStringLiteral("Initializing"));

        QQmlContext *context = manager->engine()->rootContext();
        QCOMPARE(context->contextProperty("manager").value<QObject *>(), manager.get());
        QCOMPARE(context->contextProperty("terminal").value<QObject *>(), manager->terminal());
        QCOMPARE(context->contextProperty("board").value<QObject *>(), manager->terminal()->board());
        QCOMPARE(context->contextProperty("network").value<QObject *>(), manager->terminal()->network());
        QCOMPARE(context->contextProperty("inspector").value<QObject *>(), manager->inspector());
        QCOMPARE(context->contextProperty("eventLogManager").value<QObject *>(), manager->eventManager());
        QCOMPARE(manager->diagnostics()->property("speakerSound").toString().left(27),
                 QStringLiteral("/opt/orvo/vexa-terminal-ui/"));
        QTRY_COMPARE_WITH_TIMEOUT(manager->deviceId(), QStringLiteral("VT-0042"), Timeout);
        QVERIFY(waitConnected());

        // No barrier controller answers: the terminal is in error, and its
        // screen follows, with the display-off timer counting there.
        QTRY_COMPARE_WITH_TIMEOUT(manager->terminal()->state(), Terminal::Error, Timeout);
        const bool notRegistered = manager->terminal()->reason().contains("not registered");
        QTRY_COMPARE_WITH_TIMEOUT(manager->screen(), notRegistered ? QStringLiteral("InitPage") : QStringLiteral("OutOfOrder"),
                                  Timeout);
        QCOMPARE(manager->screens()->displayOffRunning(), !notRegistered);
    }

    // The window loads from the resources and follows the screen model.
    void loadsTheWindow()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            QSKIP("needs a display (run under xvfb-run)");
        manager->setTranslationFile(folder->filePath("none.qm"));
        manager->load();
        QCOMPARE(manager->engine()->rootObjects().size(), 1);
        QObject *window = manager->engine()->rootObjects().first();
        manager->setScreen(QStringLiteral("OutOfOrder"));
        QCOMPARE(window->property("currentScreen").toString(), QStringLiteral("OutOfOrder"));
        QTRY_VERIFY(manager->eventManager()->events().size() >= 1);
        QCOMPARE(manager->eventManager()->events().last()->name(), QStringLiteral("Application started"));
    }

    void language()
    {
        // A small Greek translation of two of the screens' messages.
        folder->writeFile("el.ts", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                   "<TS version=\"2.1\" language=\"el_GR\"><context><name>GUIManager</name>\n"
                                   "<message><source>Please wait</source><translation>Παρακαλώ περιμένετε</translation></message>\n"
                                   "<message><source>Thank you</source><translation>Ευχαριστούμε</translation></message>\n"
                                   "</context></TS>\n");
        QVERIFY(release("el"));

        // A file that cannot be loaded changes nothing.
        LogCapture log;
        QSignalSpy changed(manager.get(), &GUIManager::languageChanged);
        manager->setTranslationFile(folder->filePath("missing.qm"));
        manager->setLanguage(QStringLiteral("el_GR"));
        QVERIFY(log.contains("ERROR: Failed to load translation file"));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(manager->language(), QString());
        QCOMPARE(config->get("gui/locale").toString(), QStringLiteral("el_GR")); // the default, untouched

        manager->setTranslationFile(folder->filePath("el.qm"));
        struct Step
        {
            const char *language;
            const char *pleaseWait;
            int emitted;
        };
        const Step steps[] = {
            { "el_GR", "Παρακαλώ περιμένετε", 1 },
            { "el_GR", "Παρακαλώ περιμένετε", 1 }, // the same again: nothing
            { "en_US", "Please wait", 2 },
            { "de_DE", "Παρακαλώ περιμένετε", 3 }, // the one translation there is
        };
        for (const Step &step : steps) {
            manager->setLanguage(QString::fromUtf8(step.language));
            QCOMPARE(manager->language(), QString::fromUtf8(step.language));
            QCOMPARE(config->get("gui/locale").toString(), QString::fromUtf8(step.language));
            QCOMPARE(changed.count(), step.emitted);
            QCOMPARE(ScreenSelector::translate("Please wait"), QString::fromUtf8(step.pleaseWait));
        }
        QCOMPARE(QLocale().name(), QStringLiteral("de_DE"));
        // Loaded once, installed again without reloading.
        QCOMPARE(log.count("Loading translation file : " + folder->filePath("el.qm")), 1);

        // A message keeps the language it was set in; the next one follows the new one.
        manager->terminal()->session()->setState(Session::Permission);
        QCOMPARE(manager->message(), QStringLiteral("Παρακαλώ περιμένετε"));
        QCOMPARE(manager->messageTr(), QStringLiteral("Please wait"));
        config->set("gui/locale", QStringLiteral("en_GB")); // as the maintenance page or a remote change does
        QCOMPARE(manager->language(), QStringLiteral("en_GB"));
        QCOMPARE(manager->message(), QStringLiteral("Παρακαλώ περιμένετε"));
        manager->terminal()->session()->setState(Session::Exit);
        QCOMPARE(manager->message(), QStringLiteral("Thank you"));
    }

    // One change of several groups applies every one of them.
    void configChangeOfSeveralGroups()
    {
        QVERIFY(waitConnected());
        LogCapture log;
        QSignalSpy cursor(manager.get(), &GUIManager::showCursorChanged);
        QSignalSpy offMin(manager.get(), &GUIManager::displayOffMinChanged);
        config->fromJson(json(R"({"gui": {"showCursor": false, "displayOffMin": 7}, "log": {"level": 3}})"));
        QCOMPARE(cursor.count(), 1);
        QCOMPARE(offMin.count(), 1);
        QCOMPARE(log.count("Log configuration changed. Applying."), 1);
        QVERIFY(log.contains("Cursor changed : hidden"));

        // The broker connection and the language together.
        manager->setTranslationFile(folder->filePath("none.qm")); // English needs no file, but loads first
        folder->writeFile("none.ts", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<!DOCTYPE TS>\n"
                                     "<TS version=\"2.1\" language=\"el_GR\"></TS>\n");
        QVERIFY(release("none"));
        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        QSignalSpy language(manager.get(), &GUIManager::languageChanged);
        config->fromJson(json(R"({"mqtt": {"username": "other"}, "gui": {"locale": "en_US"}})"));
        QCOMPARE(log.count("MQTT configuration changed. Applying."), 1);
        QCOMPARE(language.count(), 1);
        QCOMPARE(manager->language(), QStringLiteral("en_US"));
        QVERIFY(connected.wait(Timeout));

        // A property written from QML with its current value changes nothing.
        offMin.clear();
        manager->setDisplayOffMin(7);
        QCOMPARE(offMin.count(), 0);
        manager->setDisplayOffMin(8);
        QCOMPARE(offMin.count(), 1);
        QCOMPARE(manager->displayOffMin(), 8);
    }

    // Neither the stored PIN, nor a new one, nor an entered one reaches the log.
    void noPinInTheLog()
    {
        config->set("log/level", 3);
        LogCapture log;
        config->fromJson(json(R"({"gui": {"settingsPin": "5183"}, "mqtt": {"password": "s3cr3t-pw"}})"));
        manager->settingsLoginRequest(QStringLiteral("9999"));
        manager->settingsLoginRequest(QStringLiteral("5183"));
        QVERIFY(manager->sessionManager()->sessionActive());
        QVERIFY(log.contains("Config changed : "));
        const auto leaks = [&log] {
            QStringList out;
            for (const QString &line : log.texts()) {
                for (const char *secret : { "5183", "9999", "s3cr3t-pw" }) {
                    if (line.contains(QLatin1String(secret)))
                        out << line;
                }
            }
            return out;
        };
        QVERIFY2(leaks().isEmpty(), qPrintable(leaks().join('\n')));

        // The configuration listing printed at start and on a file change.
        config->print();
        QVERIFY(log.contains("[Config]  SETTINGS ("));
        QVERIFY2(leaks().isEmpty(), qPrintable(leaks().join('\n')));
    }

    // A passage in progress keeps its screen when the broker comes back.
    void reconnectKeepsThePassageScreen()
    {
        QVERIFY(waitConnected());
        manager->terminal()->session()->setState(Session::WaitCollect);
        QCOMPARE(manager->screen(), QStringLiteral("Success"));

        QSignalSpy disconnected(manager->mqtt(), &manager::MqttClient::disconnected);
        broker.stop();
        QVERIFY(disconnected.count() || disconnected.wait(Timeout));
        QCOMPARE(manager->screen(), QStringLiteral("OutOfOrder"));
        QCOMPARE(manager->message(), QStringLiteral("Disconnected"));

        QSignalSpy connected(manager->mqtt(), &manager::MqttClient::connected);
        QVERIFY(broker.start());
        QVERIFY(connected.wait(Timeout));
        QCOMPARE(manager->screen(), QStringLiteral("Success"));
        QCOMPARE(manager->message(), QStringLiteral("Please collect your card"));
    }

    // The same when a maintenance login runs out or ends; and both leave events.
    void loginEndKeepsThePassageScreen()
    {
        QSignalSpy granted(manager.get(), &GUIManager::settingsAccessGranted);
        QSignalSpy denied(manager.get(), &GUIManager::settingsAccessDenied);
        manager->settingsLoginRequest(QStringLiteral("0000"));
        QCOMPARE(denied.count(), 1);
        manager->settingsLoginRequest(QStringLiteral("7294"));
        QCOMPARE(granted.count(), 1);
        manager->setMaintenanceScreen();
        QCOMPARE(manager->screen(), QStringLiteral("Settings"));

        manager->terminal()->session()->setState(Session::WaitCollect);
        QCOMPARE(manager->screen(), QStringLiteral("Success"));
        manager->sessionManager()->onExpired();
        QVERIFY(!manager->sessionManager()->sessionActive());
        QCOMPARE(manager->screen(), QStringLiteral("Success"));
        QCOMPARE(manager->message(), QStringLiteral("Please collect your card"));

        const QList<Event *> events = manager->eventManager()->events();
        QVERIFY(events.size() >= 2);
        QCOMPARE(events.at(events.size() - 2)->name(), QStringLiteral("Maintenance login"));
        QVERIFY(events.at(events.size() - 2)->description().startsWith("User ID : "));
        QCOMPARE(events.last()->name(), QStringLiteral("Maintenance logout"));
        QVERIFY(events.last()->description().startsWith("Date : "));
    }

    // Power requests show their busy screen for 30 s, whoever asked.
    void powerRequests()
    {
        manager->rebootRequest();
        QCOMPARE(manager->screen(), QStringLiteral("Busy"));
        QCOMPARE(manager->messageTr(), QStringLiteral("Rebooting"));
        QCOMPARE(manager->screens()->screenTimer().interval(), 30000);
        emit manager->inspector()->systemShutdownStarted();
        QCOMPARE(manager->messageTr(), QStringLiteral("Shutting down"));
        QVERIFY(manager->screens()->screenTimer().isActive());
    }

    // The program itself: help, version and a rejected command line.
    void program_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("output");
        QTest::newRow("help") << QStringList { "--help" } << 0 << "Print help and exit";
        QTest::newRow("help wins over version") << QStringList { "-V", "-h" } << 0 << "Print version and exit";
        QTest::newRow("version") << QStringList { "--version" } << 0 << "999-5-d48a3z21";
        QTest::newRow("unknown option") << QStringList { "-x" } << 1 << "ERROR: ";
    }
    void program()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QFETCH(QString, output);
        const QString program = QCoreApplication::applicationDirPath() + "/../../src/ui/vexa-terminal-ui";
        if (!QFileInfo::exists(program))
            QSKIP("the program is not built");
        QProcess process;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QT_QPA_PLATFORM", "minimal");
        env.insert("ASAN_OPTIONS", "detect_leaks=0");
        process.setProcessEnvironment(env);
        process.setWorkingDirectory(folder->path());
        process.start(program, args);
        QVERIFY(process.waitForFinished(60000));
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), code);
        const QString all = QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
        QVERIFY2(all.contains(output), qPrintable(all));
    }

    // An exit asked by an application object that is gone ends nothing.
    void exitRequestOfAGoneObject()
    {
        manager->exitRequest();
        manager.reset();
        QEventLoop loop;
        QTimer::singleShot(GUIManager::ExitDelayMsec + 300, &loop, [&loop] { loop.exit(42); });
        QCOMPARE(loop.exec(), 42);
    }

    // Last of all: the application's exit stays asked for the rest of the process.
    void exitRequest()
    {
        QEventLoop loop;
        QElapsedTimer elapsed;
        elapsed.start();
        manager->exitRequest();
        QCOMPARE(manager->screen(), QStringLiteral("Busy"));
        QCOMPARE(manager->messageTr(), QStringLiteral("Exiting"));
        QTimer::singleShot(Timeout, &loop, [&loop] { loop.exit(42); });
        QCOMPARE(loop.exec(), 0);
        // A coarse timer may fire up to 5 % early.
        QVERIFY2(elapsed.elapsed() >= GUIManager::ExitDelayMsec * 94 / 100, qPrintable(QString::number(elapsed.elapsed())));
    }
};

int main(int argc, char *argv[])
{
    // The window needs a real display (xvfb-run gives one); without one the
    // rest runs headless.
    const QString display = qEnvironmentVariable("DISPLAY");
    if (display.startsWith(QLatin1Char(':'))
        && QFileInfo::exists("/tmp/.X11-unix/X" + display.mid(1).section(QLatin1Char('.'), 0, 0)))
        qputenv("QT_QPA_PLATFORM", "xcb");
    else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "minimal");
    QGuiApplication app(argc, argv);
    app.setApplicationName(QStringLiteral("vexa-terminal-ui"));
    TestGUIManager test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_guimanager.moc"
