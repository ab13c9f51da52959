#pragma once

// A whole lane around one terminal, on real peers over loopback: a broker
// with the card machine on it, a barrier controller, a back-office over HTTPS,
// the GPIO stand-in for loop and button, and identity files in a folder of
// its own. Lane engines are test engines with short reset delays.

#include "BackOfficeSimulator.h"
#include "BarrierSimulator.h"
#include "BrokerFixture.h"
#include "CardBO.h"
#include "CardMachineSimulator.h"
#include "Config.h"
#include "Database.h"
#include "GUIManager.h"
#include "LaneSettings.h"
#include "LogCapture.h"
#include "MqttClient.h"
#include "Net.h"
#include "StorageBox.h"
#include "TempFolder.h"
#include "Terminal.h"
#include "TestEngine.h"
#include "TlsFixture.h"
#include "board_gpio.h"

#include <QDir>
#include <QList>
#include <QPointer>
#include <QSettings>
#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

#include <memory>

namespace lane {

constexpr int Timeout = 15000;
constexpr int ButtonLine = 0;
constexpr int LoopLine = 1;

inline QStringList logTexts(const LogCapture &log, const QString &fragment)
{
    QStringList out;
    for (const LogCapture::Line &line : log.lines()) {
        if (line.text.contains(fragment))
            out << line.text;
    }
    return out;
}

// Waits until every timer armed before the call with at most msec has fired
// and the events they posted have run.
inline void waitPast(int msec)
{
    QTimer marker;
    marker.setSingleShot(true);
    QSignalSpy fired(&marker, &QTimer::timeout);
    marker.start(msec + 20);
    QVERIFY(fired.wait(Timeout + msec));
    QCoreApplication::processEvents();
}

} // namespace lane

// What is in place when a lane's terminal is built.
struct LaneOptions
{
    bool ids = true;          // identity files written
    bool registered = true;   // API key known on both sides
    bool barrier = true;      // controller running
    bool machine = true;      // card machine services up
    QString model = CardMachineSimulator::ModelIssue;
    bool engines = true;      // test engines for both types
};

struct TerminalLane
{
    using Options = LaneOptions;

    TerminalLane(BrokerFixture &broker, const TlsFixture &tls, const LaneOptions &options = LaneOptions())
        : broker(broker)
    {
        static int serial = 0;
        ++serial;
        BoardSimReset();
        previousDir = QDir::currentPath();
        QDir::setCurrent(folder.path()); // the database file lands here
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, folder.filePath("settings"));
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
        StorageBox::setSettingsFile(folder.filePath("box.ini"));

        bo.setTls(tls.serverConfiguration(true));
        bo.listen();
        if (options.barrier)
            startBarrier();
        else
            barrierPort = Net::freePort();

        const QString root = QStringLiteral("lane%1").arg(serial);
        QMap<QString, QVariant> settings =
            laneSettings(root, folder, barrierPort, Net::freePort(), bo.url(), tls);
        config = std::make_unique<Config>(folder.filePath("gui.conf"), settings);

        folder.makeDir("ids");
        if (options.ids) {
            writeId("serialnumber", "VT-0001\n");
            writeId("customsId", "12\n");
            writeId("locationId", "4\n");
        }

        setUp(simClient, QStringLiteral("machine-%1").arg(serial));
        setUp(client, QStringLiteral("terminal-%1").arg(serial));
        machine = std::make_unique<CardMachineSimulator>(simClient, root + "/rfid", root + "/dispenser");
        machine->setModel(options.model);
        if (!options.machine) {
            machine->setServiceUp(CardMachineSimulator::Service::Rfid, false);
            machine->setServiceUp(CardMachineSimulator::Service::Dispenser, false);
        }
        if (options.registered)
            bo.setApiKey(QStringLiteral("key-1"));

        terminal = std::make_unique<Terminal>(*config, client);
        if (options.registered)
            terminal->database()->setParam("apiKey", QStringLiteral("key-1"));
        terminal->barrier()->setStatusInterval(20);
        terminal->barrier()->setReconnectInterval(100);
        terminal->board()->setPollInterval(3600 * 1000);
        if (options.engines)
            useTestEngines();
        simClient.connect();
        client.connect();
    }

    ~TerminalLane()
    {
        terminal.reset();
        QDir::setCurrent(previousDir);
    }

    void useTestEngines()
    {
        terminal->setEngineFactory([this](const QString &, Terminal *t) {
            auto *engine = new TestEngine(t);
            engine->setResetDelays(successResetMsec, failureResetMsec);
            engines << engine;
            return QSharedPointer<Engine>(engine);
        });
    }

    bool startBarrier()
    {
        barrierSim.setTravelTime(50);
        for (int attempt = 0; attempt < 5; ++attempt) {
            if (!barrierPort)
                barrierPort = Net::freePort();
            if (barrierSim.start(barrierPort))
                return true;
            barrierPort = 0;
        }
        return false;
    }

    void setUp(manager::MqttClient &c, const QString &id)
    {
        c.setHostname(broker.host());
        c.setPort(broker.port());
        c.setClientId(id);
    }

    QString writeId(const QString &name, const QByteArray &content)
    {
        return folder.writeFile("ids/" + name, content);
    }
    QString idPath(const QString &name) const { return folder.filePath("ids/" + name); }

    // The back-office client takes a step of its state machine now.
    void tick() { terminal->cardBO()->onTick(); }

    // Started, and its first readiness known.
    bool startReady()
    {
        terminal->start();
        return waitState(Terminal::Ready);
    }

    bool waitState(Terminal::State state, const QString &reason = QString())
    {
        const bool ok = QTest::qWaitFor(
            [&] { return terminal->state() == state && terminal->reason() == reason; }, lane::Timeout);
        if (!ok)
            qWarning() << "terminal state" << terminal->state() << terminal->reason() << "wanted" << state << reason;
        return ok;
    }

    bool waitSession(Session::State state)
    {
        const bool ok = QTest::qWaitFor([&] { return terminal->session()->state() == state; }, lane::Timeout);
        if (!ok)
            qWarning() << "session state" << terminal->session()->state() << "wanted" << state;
        return ok;
    }

    // A truck on the loop; true once the engine has opened the passage.
    bool openPassage()
    {
        engine()->simLoopPresent();
        return QTest::qWaitFor([this] { return terminal->session()->start().isValid(); }, lane::Timeout);
    }

    // The engine the terminal runs now, as a test engine.
    TestEngine *engine() const { return qobject_cast<TestEngine *>(terminal->engine().data()); }

    // GPIO line levels, read at once.
    void level(int line, int value)
    {
        BoardSimSetLevel(line, value);
        terminal->board()->onGpiosMonitor();
    }
    void pressButton()
    {
        level(lane::ButtonLine, 1);
        level(lane::ButtonLine, 0);
    }

    BrokerFixture &broker;
    TempFolder folder;
    QString previousDir;
    BackOfficeSimulator bo;
    BarrierSimulator barrierSim;
    quint16 barrierPort = 0;
    std::unique_ptr<Config> config;
    manager::MqttClient simClient;
    manager::MqttClient client;
    std::unique_ptr<CardMachineSimulator> machine;
    int successResetMsec = 100;
    int failureResetMsec = 150;
    QList<QPointer<TestEngine>> engines;
    std::unique_ptr<Terminal> terminal;
};

// What every lane of a test shares: the broker and the TLS material.
struct LaneEnvironment
{
    BrokerFixture broker;
    TlsFixture tls;

    bool start()
    {
        if (!tls.create()) {
            qWarning("TLS material: %s", qPrintable(tls.lastError()));
            return false;
        }
        return broker.start();
    }

    std::unique_ptr<TerminalLane> make(const LaneOptions &options = LaneOptions())
    {
        return std::make_unique<TerminalLane>(broker, tls, options);
    }
};
