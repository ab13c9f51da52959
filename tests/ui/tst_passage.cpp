// Whole passages through the program's own objects: the application object
// builds and starts the terminal, the terminal makes the lane's engine from
// the card machine's model, and every peer is a simulator on loopback (broker
// with the card machine, barrier controller, cameras, service bus, weighing
// server, back-office over HTTPS). The closing transaction is checked where it
// lands: at the back-office simulator.

#include "../terminal/support/LaneSettings.h"
#include "BackOfficeSimulator.h"
#include "BarrierSimulator.h"
#include "BrokerFixture.h"
#include "CameraManager.h"
#include "CameraSimulator.h"
#include "CardBO.h"
#include "CardMachineSimulator.h"
#include "CollectEngine.h"
#include "Config.h"
#include "Database.h"
#include "ESB.h"
#include "GUIManager.h"
#include "IssueEngine.h"
#include "LogCapture.h"
#include "MIOBoard.h"
#include "Net.h"
#include "ServiceBusSimulator.h"
#include "StorageBox.h"
#include "TempFolder.h"
#include "TlsFixture.h"
#include "WeighingServerSimulator.h"

#include <QDir>
#include <QJsonArray>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest>

#include <memory>

#include <dlfcn.h>

using Place = CardMachineSimulator::Place;
using Endpoint = sim::ServiceBusSimulator::Endpoint;

namespace {

constexpr int Timeout = 15000;
// The terminal's GPIO lines of the button and the loop.
constexpr int ButtonLine = 0;
constexpr int LoopLine = 1;

const QString DeviceId = QStringLiteral("VT-0042");
const QString ExitCardUid = QStringLiteral("04AABBCCDD0042");

bool waitFor(const std::function<bool()> &condition) { return QTest::qWaitFor(condition, Timeout); }

// The controls of the board's GPIO stand-in. This test is not linked with it:
// it loads the stand-in from the build folder before the terminal does, so
// that the terminal's load by name finds the same library and its levels.
struct Gpio
{
    void (*reset)() = nullptr;
    void (*setLevel)(int line, int level) = nullptr;

    bool load()
    {
        void *handle = dlopen(QT_TESTCASE_BUILDDIR "/platform/lib/libSUSI-4.00.so.1", RTLD_NOW | RTLD_GLOBAL);
        if (!handle)
            return false;
        reset = reinterpret_cast<void (*)()>(dlsym(handle, "BoardSimReset"));
        setLevel = reinterpret_cast<void (*)(int, int)>(dlsym(handle, "BoardSimSetLevel"));
        return reset && setLevel;
    }
};
Gpio gpio;

// A lane run by the application object, on its simulators.
struct ProgramLane
{
    ProgramLane(BrokerFixture &broker, const TlsFixture &tls, const QString &model, const QStringList &cameraNames,
                const QMap<QString, QVariant> &extra = {})
    {
        static int serial = 0;
        ++serial;
        gpio.reset();
        previousDir = QDir::currentPath();
        QDir::setCurrent(folder.path()); // the database file lands here
        QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, folder.filePath("settings"));
        StorageBox::setSettingsFile(folder.filePath("box.ini"));
        folder.makeDir("ids");
        folder.writeFile("ids/serialnumber", DeviceId.toUtf8() + "\n");
        folder.writeFile("ids/customsId", "12\n");
        folder.writeFile("ids/locationId", "4\n");

        bo.setTls(tls.serverConfiguration(true));
        bo.listen();
        bo.setApiKey(QStringLiteral("key-1"));
        barrierSim.setTravelTime(20);
        barrierPort = Net::startOnFreePort([this](quint16 port) { return barrierSim.start(port); });
        bus.listen();
        weighing.listen();

        const quint16 cameraPort = Net::freePort();
        const QString root = QStringLiteral("plane%1").arg(serial);
        QMap<QString, QVariant> settings = laneSettings(root, folder, barrierPort, cameraPort, bo.url(), tls);
        settings["mqtt/host"] = broker.host();
        settings["mqtt/port"] = broker.port();
        settings["mqtt/base"] = root + "/ui";
        settings["topics/inspector"] = root + "/inspector";
        settings["log/syslog"] = false;
        settings["terminal/collectTimeoutSec"] = 5;
        settings["esb/url"] = bus.url(QStringLiteral("/")).toString();
        settings["local/url"] = weighing.url(QStringLiteral("/")).toString();
        settings["local/scaleId"] = QStringLiteral("SCALE-1");
        settings["cameras/cameraPostTimeoutMsec"] = 3000;
        for (const QString &name : cameraNames) {
            // Each camera pushes from an address of its own.
            const int index = manager::CameraManager::CAMERA_TYPES.indexOf(name);
            auto camera = std::make_shared<CameraSimulator>(
                    name.startsWith(QLatin1String("alpr")) ? CameraSimulator::PlateCamera
                                                           : CameraSimulator::ContainerCamera,
                    QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + index)));
            camera->listen();
            camera->setPushTarget(QHostAddress::LocalHost, cameraPort);
            settings["cameras/" + name] = camera->url().toString();
            settings["cameras/" + name + "Mode"] = QStringLiteral("signaled");
            cameras.insert(name, camera);
        }
        for (auto it = extra.constBegin(); it != extra.constEnd(); ++it)
            settings[it.key()] = it.value();
        config = std::make_unique<Config>(folder.filePath("gui.conf"), settings);

        simClient.setHostname(broker.host());
        simClient.setPort(broker.port());
        simClient.setClientId(QStringLiteral("pmachine-%1").arg(serial));
        machine = std::make_unique<CardMachineSimulator>(simClient, root + "/rfid", root + "/dispenser");
        machine->setModel(model);
        simClient.connect();

        Backend::ESB::setStartDelayUnit(10);
        startProgram();
    }

    // The application object, on the lane's folder and store.
    void startProgram()
    {
        manager = std::make_unique<GUIManager>(*config);
        // Before the back-office client's first step: the terminal is registered.
        terminal()->database()->setParam("apiKey", QStringLiteral("key-1"));
        terminal()->barrier()->setStatusInterval(20);
        terminal()->board()->setPollInterval(3600 * 1000);
    }

    ~ProgramLane()
    {
        if (QTest::currentTestFailed())
            QTest::qWarn(qPrintable(seen()));
        manager.reset();
        QDir::setCurrent(previousDir);
    }

    // Where the lane stood, and what its peers were asked: what a failing test shows.
    QString seen() const
    {
        if (!manager)
            return QStringLiteral("program ended");
        QStringList commands;
        for (int command : barrierSim.commands())
            commands << QString::number(command);
        QStringList lines;
        lines << QStringLiteral("terminal %1 (%2), session %3, card at %4, boom %5, barrier commands %6")
                     .arg(QVariant::fromValue(terminal()->state()).toString(), terminal()->reason(),
                          QVariant::fromValue(session()->state()).toString())
                     .arg(int(machine->cardPlace()))
                     .arg(QVariant::fromValue(barrierSim.boom()).toString())
                     .arg(commands.join(' '));
        QStringList paths;
        for (const BackOfficeSimulator::Request &r : bo.requests())
            paths << r.path;
        lines << QStringLiteral("back-office: %1").arg(paths.join(' '));
        lines << QStringLiteral("transactions: %1").arg(QStringList(bo.transactions().keys()).join(' '));
        for (auto it = cameras.constBegin(); it != cameras.constEnd(); ++it)
            lines << it.key() + ": " + it.value()->describe();
        return lines.join('\n');
    }

    Terminal *terminal() const { return manager->terminal(); }
    Session *session() const { return terminal()->session(); }

    // Ready with its engine idle; the engine's reset delays shortened.
    bool startReady()
    {
        if (!waitFor([this] { return terminal()->state() == Terminal::Ready && terminal()->engine(); })) {
            qWarning() << "terminal" << terminal()->state() << terminal()->reason();
            return false;
        }
        terminal()->engine()->setResetDelays(100, 200);
        return waitFor([this] { return session()->state() == Session::Idle; });
    }

    void level(int line, int value)
    {
        gpio.setLevel(line, value);
        terminal()->board()->onGpiosMonitor();
    }
    void pressButton()
    {
        level(ButtonLine, 1);
        level(ButtonLine, 0);
    }

    // The boom opens, the truck crosses loop B, the boom closes behind it.
    bool driveThroughBarrier()
    {
        if (!waitFor([this] { return barrierSim.boom() == BarrierSimulator::Open; }))
            return false;
        level(LoopLine, 0);
        // The truck takes a while to cross loop B: the barrier sees it there.
        manager::Barrier *seenBy = terminal()->barrier();
        barrierSim.crossLoopB(2 * seenBy->statusInterval(), [seenBy] { return seenBy->loopB(); });
        return waitFor([this] { return barrierSim.boom() == BarrierSimulator::Closed; });
    }

    bool takeCard()
    {
        return waitFor([this] { return machine->cardPlace() == Place::Mouth; }) && machine->driverTakesCard();
    }

    // The transaction of that passage as the back-office received it.
    QJsonObject transaction(const QString &uuid)
    {
        if (!waitFor([this, uuid] { return bo.transactions().contains(uuid); }))
            return QJsonObject();
        return bo.transactions().value(uuid);
    }

    TempFolder folder;
    QString previousDir;
    BackOfficeSimulator bo;
    BarrierSimulator barrierSim;
    quint16 barrierPort = 0;
    sim::ServiceBusSimulator bus;
    sim::WeighingServerSimulator weighing;
    QMap<QString, std::shared_ptr<CameraSimulator>> cameras;
    std::unique_ptr<Config> config;
    manager::MqttClient simClient;
    std::unique_ptr<CardMachineSimulator> machine;
    std::unique_ptr<GUIManager> manager;
};

// The members the back-office receives for every transaction.
void checkTransaction(const QJsonObject &t, const QString &type, const QString &uuid, const QString &cardUid,
                      const QJsonValue &errorDetails)
{
    QCOMPARE(t.value("type").toString(), type);
    QCOMPARE(t.value("transactionUid").toString(), uuid);
    QCOMPARE(t.value("zoradDbRecordId").toString(), uuid);
    QCOMPARE(t.value("deviceSerial").toString(), DeviceId);
    QCOMPARE(t.value("cardUid").toString(), cardUid);
    QCOMPARE(t.value("errorDetails"), errorDetails);
    QVERIFY2(QRegularExpression("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ$")
                     .match(t.value("timestamp").toString())
                     .hasMatch(),
             qPrintable(t.value("timestamp").toString()));
}

// The card an entry lane issued, as the driver inserts it at the exit lane.
QJsonObject exitCardDocument()
{
    QJsonObject info{{"version", 0}, {"customsId", 12}, {"status", "active"}};
    QJsonObject usage{{"timestamp", "2024-03-05T14:07:09"}, {"type", "entry"}, {"usageCounter", 0},
                      {"deviceId", "D1"}, {"locationId", "L1"}};
    QJsonObject data{{"info", info}, {"usageCounter", 1}, {"usageLog", QJsonArray{usage}}};
    return QJsonObject{{"uid", ExitCardUid}, {"type", 4}, {"template", "VEXAv1"}, {"data", data}};
}

// The rows that the store holds under a uuid (any, for an empty one): type
// and error details; and whether an open record is left.
QStringList storedRecords(const QString &path, const QString &uuid)
{
    QStringList rows;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "after");
        db.setDatabaseName(path);
        db.open();
        QSqlQuery q(db);
        q.prepare("SELECT type, errorDetails FROM Transactions WHERE uuid = ? OR ? = ''");
        q.addBindValue(uuid);
        q.addBindValue(uuid);
        if (q.exec()) {
            while (q.next())
                rows << q.value(0).toString() + " " + q.value(1).toString();
        }
        QSqlQuery open(db);
        if (open.exec("SELECT COUNT(*) FROM Parameters WHERE key = 'openPassage'") && open.next()
            && open.value(0).toInt() > 0)
            rows << "open record left";
    }
    QSqlDatabase::removeDatabase("after");
    return rows;
}

} // namespace

class tst_Passage : public QObject
{
    Q_OBJECT

private:
    BrokerFixture broker;
    TlsFixture tls;

private slots:
    void initTestCase()
    {
        QVERIFY2(gpio.load(), dlerror());
        QVERIFY2(tls.create(), qPrintable(tls.lastError()));
        QVERIFY2(broker.start(), qPrintable(broker.lastError()));
    }

    void entryPassage();
    void exitPassage_data();
    void exitPassage();
    void quitInPassage_data();
    void quitInPassage();
    void cardTestEndingInTheExitDelay();
    void cardInsertedAtTheEnd_data();
    void cardInsertedAtTheEnd();
};

// Loop, capture, reports to the weighing server and the bus, button, card
// written and presented, taken, barrier opened once and closed behind the
// truck, the issuance at the back-office, and the card document on the card.
void tst_Passage::entryPassage()
{
    ProgramLane l(broker, tls, CardMachineSimulator::ModelIssue, {QStringLiteral("alpr1")});
    QVERIFY(l.startReady());
    QVERIFY(qobject_cast<IssueEngine *>(l.terminal()->engine().data()));
    Session *s = l.session();
    QVERIFY(waitFor([&] { return !s->cardId().isEmpty() && l.machine->cardPlace() == Place::RfPosition; }));
    const QString uid = s->cardId();

    l.level(LoopLine, 1);
    QVERIFY(waitFor([&] { return s->state() == Session::WaitUser; }));
    const QString uuid = s->uuid();
    QCOMPARE(l.manager->plate(), QStringLiteral("ABC1234"));
    QVERIFY(waitFor([&] { return l.weighing.requests().size() == 1 && l.bus.count(Endpoint::TruckAlprFront) == 1; }));
    const QJsonObject weighed = l.weighing.requests().first().body;
    QCOMPARE(weighed.value("cardId").toString(), uid);
    QCOMPARE(weighed.value("licensePlate").toString(), QStringLiteral("ABC1234"));
    QCOMPARE(weighed.value("scaleId").toString(), QStringLiteral("SCALE-1"));
    const QJsonObject front = l.bus.requests(Endpoint::TruckAlprFront).first().body;
    QCOMPARE(front.value("cardId").toString(), uid);
    QCOMPARE(front.value("cardReaderId").toString(), DeviceId);
    QCOMPARE(front.value("frontPlateNumber").toString(), QStringLiteral("ABC1234"));
    QCOMPARE(front.value("alprId").toString(), l.terminal()->cameras()->find("alpr1")->zoradId());

    l.pressButton();
    QVERIFY(l.takeCard());
    const SimCard card = l.machine->card();
    QVERIFY(waitFor([&] { return s->state() == Session::Exit; }));
    QVERIFY(l.driveThroughBarrier());

    checkTransaction(l.transaction(uuid), "ISSUANCE", uuid, uid, QJsonValue::Null);
    QCOMPARE(l.barrierSim.commands().count(1), 1);
    QVERIFY(waitFor([&] { return s->state() == Session::Idle && s->uuid() != uuid; }));
    QCOMPARE(l.bo.transactions().size(), 1);

    // The document written onto the card the driver took.
    QCOMPARE(card.uid(), uid);
    QCOMPARE(card.templateName(), QStringLiteral("VEXAv1"));
    const QJsonObject data = card.data();
    QCOMPARE(data.value("info").toObject().value("customsId").toInt(), 12);
    QCOMPARE(data.value("info").toObject().value("status").toString(), QStringLiteral("active"));
    QCOMPARE(data.value("usageCounter").toInt(), 1);
    const QJsonArray log = data.value("usageLog").toArray();
    QCOMPARE(log.size(), 1);
    const QJsonObject record = log.first().toObject();
    QCOMPARE(record.value("type").toString(), QStringLiteral("entry"));
    QCOMPARE(record.value("deviceId").toString(), DeviceId);
    QCOMPARE(record.value("locationId").toString(), QStringLiteral("4"));
    QCOMPARE(record.value("usageCounter").toInt(), 0);
}

// A truck with its card at the exit lane: the bus decides (or, stopped, is
// not asked), the card is kept in the box or handed back, the barrier opens
// only on "OPEN", and the passage's transaction reaches the back-office.
void tst_Passage::exitPassage_data()
{
    QTest::addColumn<bool>("busActive");
    QTest::addColumn<QString>("code");
    QTest::addColumn<bool>("cardReturn");
    QTest::addColumn<QString>("type");  // of the transaction
    QTest::addColumn<bool>("returned"); // the card goes back to the driver

    QTest::newRow("OPEN, card kept") << true << "OPEN" << false << "SCAN" << false;
    QTest::newRow("OPEN, card returned") << true << "OPEN" << true << "SCAN" << true;
    QTest::newRow("refused") << true << "DENY" << false << "ERROR_REPORT" << true;
    QTest::newRow("bus stopped") << false << "" << false << "SCAN" << false;
}

void tst_Passage::exitPassage()
{
    QFETCH(bool, busActive);
    QFETCH(QString, code);
    QFETCH(bool, cardReturn);
    QFETCH(QString, type);
    QFETCH(bool, returned);

    QMap<QString, QVariant> extra;
    if (!busActive)
        extra["esb/url"] = QString();
    ProgramLane l(broker, tls, CardMachineSimulator::ModelCollect, {QStringLiteral("alpr2"), QStringLiteral("ccr1")},
                  extra);
    sim::ServiceBusSimulator::Decision decision;
    decision.code = code;
    decision.descr = code == "OPEN" ? QStringLiteral("Passage granted") : QStringLiteral("Held by customs");
    decision.cardReturn = cardReturn;
    l.bus.setDecision(ExitCardUid, decision);
    QVERIFY(l.startReady());
    QVERIFY(qobject_cast<CollectEngine *>(l.terminal()->engine().data()));
    // The bus client's first check comes a moment after start: Online with
    // the simulator, Stopped without an address.
    const Backend::ESB::State busState = busActive ? Backend::ESB::Online : Backend::ESB::Stopped;
    QVERIFY(waitFor([&] { return l.terminal()->esb()->state() == busState; }));
    QVERIFY(waitFor([&] { return l.machine->acceptEnabled(); }));
    Session *s = l.session();
    const int boxBefore = l.terminal()->storageBox()->count();

    l.level(LoopLine, 1);
    QVERIFY(waitFor([&] { return s->state() == Session::WaitUser; }));
    const QString uuid = s->uuid();
    QJsonObject info{{"version", 0}, {"customsId", 12}, {"status", "active"}};
    QJsonObject usage{{"timestamp", "2024-03-05T14:07:09"}, {"type", "entry"}, {"usageCounter", 0},
                      {"deviceId", "D1"}, {"locationId", "L1"}};
    QJsonObject data{{"info", info}, {"usageCounter", 1}, {"usageLog", QJsonArray{usage}}};
    QVERIFY(l.machine->driverInsertsCard(
            QJsonObject{{"uid", ExitCardUid}, {"type", 4}, {"template", "VEXAv1"}, {"data", data}}));

    if (returned)
        QVERIFY(l.takeCard());
    if (code == "OPEN" || !busActive)
        QVERIFY(l.driveThroughBarrier());
    const QJsonObject t = l.transaction(uuid);
    checkTransaction(t, type, uuid, ExitCardUid,
                     type == "SCAN" ? QJsonValue(QJsonValue::Null) : QJsonValue(QStringLiteral("Held by customs")));
    QCOMPARE(l.barrierSim.commands().count(1), type == "SCAN" ? 1 : 0);
    QCOMPARE(l.bus.count(Endpoint::Permission), busActive ? 1 : 0);
    QCOMPARE(l.bus.count(Endpoint::TruckAlprBack), busActive ? 1 : 0);
    if (busActive) {
        const QJsonObject back = l.bus.requests(Endpoint::TruckAlprBack).first().body;
        QCOMPARE(back.value("cardId").toString(), ExitCardUid);
        QCOMPARE(back.value("backPlateNumber").toString(), QStringLiteral("ABC1234"));
        QCOMPARE(back.value("containerISOCode").toString(), QStringLiteral("MSCU1234565"));
    }

    // A refused truck backs off the loop.
    l.level(LoopLine, 0);
    QVERIFY(waitFor([&] { return s->state() == Session::Idle && s->uuid() != uuid; }));
    QCOMPARE(l.bo.transactions().size(), 1);
    QCOMPARE(l.machine->cardPlace(), returned ? Place::Taken : Place::Box);
    QCOMPARE(l.terminal()->storageBox()->count(), boxBefore + (returned ? 0 : 1));
}

// The program asked to end (the remote exit request, the back-office's
// restart, the maintenance menu, SIGTERM or SIGINT all come here) during a
// passage: the lane stops at once as a pause stops it, the passage whose card
// is out or kept, or that ended, is closed with the stop's record before the
// store closes, and nothing moves a card or changes the "Exiting" screen
// afterwards, whatever the driver does. An exit lane's hand-back of the card
// is awaited before the loop ends.
void tst_Passage::quitInPassage_data()
{
    QTest::addColumn<bool>("entry");
    QTest::addColumn<int>("state");     // quit once the session is there
    QTest::addColumn<QString>("code");  // the bus's answer at the exit lane
    QTest::addColumn<bool>("cardReturn");
    QTest::addColumn<QString>("record"); // the passage's one stored record; empty: none
    QTest::addColumn<int>("place");     // where the card is at the end
    QTest::addColumn<bool>("destroyed"); // the application object goes without an exit request

    const QString stopped = QStringLiteral("ERROR_REPORT Lane stopped during the passage");
    // Not committed: the button pressed after the quit issues no card.
    QTest::newRow("entry WaitUser") << true << int(Session::WaitUser) << "" << false << "" << int(Place::RfPosition)
                                    << false;
    // Asked while the card is being written: it is never presented.
    QTest::newRow("entry CardProcess") << true << int(Session::CardProcess) << "" << false << ""
                                       << int(Place::RfPosition) << false;
    QTest::newRow("entry WaitCollect") << true << int(Session::WaitCollect) << "" << false << stopped
                                       << int(Place::Taken) << false;
    QTest::newRow("entry Exit") << true << int(Session::Exit) << "" << false << stopped << int(Place::Taken) << false;
    QTest::newRow("exit WaitCollect") << false << int(Session::WaitCollect) << "OPEN" << true << stopped
                                      << int(Place::Taken) << false;
    QTest::newRow("exit Exit") << false << int(Session::Exit) << "OPEN" << false << stopped << int(Place::Box) << false;
    QTest::newRow("exit Error") << false << int(Session::Error) << "DENY" << false
                                << "ERROR_REPORT Held by customs" << int(Place::Taken) << false;
    // The event loop ended by another way: the terminal's own end closes the passage.
    QTest::newRow("entry Exit, destroyed") << true << int(Session::Exit) << "" << false << stopped
                                           << int(Place::Taken) << true;
}

void tst_Passage::quitInPassage()
{
    QFETCH(bool, entry);
    QFETCH(int, state);
    QFETCH(QString, code);
    QFETCH(bool, cardReturn);
    QFETCH(QString, record);
    QFETCH(int, place);
    QFETCH(bool, destroyed);
    const auto at = Session::State(state);

    ProgramLane l(broker, tls, entry ? CardMachineSimulator::ModelIssue : CardMachineSimulator::ModelCollect,
                  {entry ? QStringLiteral("alpr1") : QStringLiteral("alpr2")});
    if (!entry) {
        sim::ServiceBusSimulator::Decision decision;
        decision.code = code;
        decision.descr = code == "OPEN" ? QStringLiteral("Passage granted") : QStringLiteral("Held by customs");
        decision.cardReturn = cardReturn;
        l.bus.setDecision(ExitCardUid, decision);
    }
    QVERIFY(l.startReady());
    Session *s = l.session();
    if (entry)
        QVERIFY(waitFor([&] { return !s->cardId().isEmpty() && l.machine->cardPlace() == Place::RfPosition; }));
    else
        QVERIFY(waitFor([&] { return l.terminal()->esb()->state() == Backend::ESB::Online && l.machine->acceptEnabled(); }));

    // During the issue: the exit request comes right after the issue began.
    const bool duringIssue = at == Session::CardProcess;
    if (duringIssue) {
        QObject::connect(s, &Session::stateChanged, l.manager.get(), [&l](Session::State, Session::State curr) {
            if (curr == Session::CardProcess)
                QTimer::singleShot(0, l.manager.get(), [&l] { l.manager->exitRequest(); });
        });
    }
    LogCapture log;
    l.level(LoopLine, 1);
    QVERIFY(waitFor([&] { return s->state() == Session::WaitUser; }));
    const QString uuid = s->uuid();
    if (entry && at > Session::WaitUser)
        l.pressButton();
    if (!entry)
        QVERIFY(l.machine->driverInsertsCard(exitCardDocument()));
    if (at == Session::WaitCollect || (entry && at == Session::Exit))
        QVERIFY(waitFor([&] { return l.machine->cardPlace() == Place::Mouth; }));
    if (entry && at == Session::Exit)
        QVERIFY(l.machine->driverTakesCard());
    QVERIFY(waitFor([&] { return s->state() == (duringIssue ? Session::Stopped : at); }));

    if (destroyed) {
        l.manager.reset();
        QCOMPARE(storedRecords(l.folder.filePath("terminal.db"), uuid), QStringList{record});
        return;
    }
    if (!duringIssue)
        l.manager->exitRequest();
    QCOMPARE(s->state(), Session::Stopped);
    QCOMPARE(l.manager->screen(), QStringLiteral("Busy"));
    QCOMPARE(l.manager->messageTr(), QStringLiteral("Exiting"));

    // The driver goes on: presses, takes what is held out to him, here only
    // once the exit delay is over: the exit waits for the card machine.
    if (entry && at == Session::WaitUser)
        l.pressButton();
    if (Place(place) == Place::Taken && at != Session::Exit) {
        QVERIFY(waitFor([&] { return log.contains("WARN: Waiting for the card machine before exiting"); }));
        QVERIFY(!l.manager->exitAsked());
        QVERIFY(l.takeCard());
    }
    QVERIFY(QTest::qWaitFor([&] { return l.manager->exitAsked(); }, 60000));
    QCOMPARE(s->state(), Session::Stopped);
    QCOMPARE(l.manager->screen(), QStringLiteral("Busy"));
    QCOMPARE(l.manager->messageTr(), QStringLiteral("Exiting"));
    QCOMPARE(l.machine->cardPlace(), Place(place));
    QVERIFY(!l.terminal()->cardIssuer()->isHeld());

    // The application object goes as main lets it go; the store stays.
    l.manager.reset();
    QCOMPARE(storedRecords(l.folder.filePath("terminal.db"), uuid),
             record.isEmpty() ? QStringList() : QStringList{record});
}

// A card test that ends while the program waits to exit: the lane stays
// stopped, the screen stays "Exiting", and no further test is taken on.
void tst_Passage::cardTestEndingInTheExitDelay()
{
    ProgramLane l(broker, tls, CardMachineSimulator::ModelIssue, {QStringLiteral("alpr1")});
    QVERIFY(l.startReady());
    Session *s = l.session();
    CardTests &tests = l.manager->diagnostics()->cardTests();
    tests.setResumeDelay(10);
    QVERIFY(waitFor([&] { return !s->cardId().isEmpty() && l.machine->cardPlace() == Place::RfPosition; }));

    bool ended = false;
    tests.performTest("dispense", 1).done([&ended](Test) { ended = true; });
    QVERIFY(waitFor([&] { return l.terminal()->isPaused() && s->state() == Session::Stopped; }));
    l.manager->exitRequest();
    QVERIFY(waitFor([&] { return ended; }));
    bool refused = false;
    tests.performTest("dispense", 1).done([&refused](Test t) { refused = !t.result && t.error == "The application is exiting"; });
    QVERIFY(waitFor([&] { return refused; }));

    QVERIFY(QTest::qWaitFor([&] { return l.manager->exitAsked(); }, 60000));
    QCOMPARE(s->state(), Session::Stopped);
    QVERIFY(!l.terminal()->engine()->isRunning());
    QCOMPARE(l.manager->screen(), QStringLiteral("Busy"));
    QCOMPARE(l.manager->messageTr(), QStringLiteral("Exiting"));
    // A card test is no passage: no record of it, open or closed.
    l.manager.reset();
    QVERIFY(l.bo.transactions().isEmpty());
    QCOMPARE(storedRecords(l.folder.filePath("terminal.db"), QString()), QStringList());
}

// An exit lane's program ends right after a driver inserted his card, before
// a passage took it in. Asked to exit, it hands the card back once read and
// waits for it as for any hand-back. Ended outright instead (the card left on
// the reader), the next start hands it back. Either way the card's uid is
// logged, and it goes into the box only when its driver leaves it, with a
// record of its own at the back-office.
void tst_Passage::cardInsertedAtTheEnd_data()
{
    QTest::addColumn<bool>("quit"); // asked to exit; otherwise ended and started again
    QTest::addColumn<bool>("left"); // the driver leaves the card in the mouth
    QTest::newRow("exit request, card taken") << true << false;
    QTest::newRow("ended, next start, card taken") << false << false;
    QTest::newRow("ended, next start, card left") << false << true;
}

void tst_Passage::cardInsertedAtTheEnd()
{
    QFETCH(bool, quit);
    QFETCH(bool, left);
    ProgramLane l(broker, tls, CardMachineSimulator::ModelCollect, {QStringLiteral("alpr2")});
    QVERIFY(l.startReady());
    QVERIFY(waitFor([&] { return l.machine->acceptEnabled(); }));
    const int box = l.terminal()->storageBox()->count();
    LogCapture log;
    QString line;
    if (quit) {
        // The reading of the card is under way when the request comes.
        l.machine->answerNextLate(CardMachineSimulator::Service::Rfid, "/card/read", 1500);
        QVERIFY(l.machine->driverInsertsCard(exitCardDocument()));
        QVERIFY(waitFor([&] { return l.terminal()->cardIssuer()->readingInserted(); }));
        l.manager->exitRequest();
        line = QStringLiteral("[CollectEngine] WARN: Card inserted as the lane stopped : ");
    } else {
        // What an end without a word leaves: the card on the reader, unread.
        l.manager.reset();
        QVERIFY(l.machine->leaveCardOnAntenna(exitCardDocument()));
        l.startProgram();
        QVERIFY(l.startReady());
        line = QStringLiteral("[CollectEngine] WARN: Card found on the reader while idle : ");
    }
    QVERIFY(waitFor([&] { return l.machine->cardPlace() == Place::Mouth; }));
    QCOMPARE(log.count(line + ExitCardUid), 1);
    if (left) {
        QVERIFY(waitFor([&] { return l.bo.transactions().size() == 1; }));
        const QString uuid = l.bo.transactions().firstKey();
        checkTransaction(l.bo.transactions().value(uuid), "ERROR_REPORT", uuid, ExitCardUid,
                         CollectEngine::LeftCardError);
        QVERIFY(waitFor([&] { return l.terminal()->storageBox()->count() == box + 1; }));
        QCOMPARE(l.machine->cardPlace(), Place::Box);
    } else {
        if (quit) {
            QVERIFY(waitFor([&] { return log.contains("WARN: Waiting for the card machine before exiting"); }));
            QVERIFY(!l.manager->exitAsked());
        }
        QVERIFY(l.takeCard());
        if (quit)
            QVERIFY(QTest::qWaitFor([&] { return l.manager->exitAsked(); }, 60000));
        QVERIFY(waitFor([&] { return !l.terminal()->cardIssuer()->isHeld(); }));
        QCOMPARE(l.terminal()->storageBox()->count(), box);
        QVERIFY(l.bo.transactions().isEmpty());
    }
    QCOMPARE(l.machine->boxCards().size(), left ? 1 : 0);
    if (!left) {
        l.manager.reset();
        QCOMPARE(storedRecords(l.folder.filePath("terminal.db"), QString()), QStringList());
    }
}

QTEST_MAIN(tst_Passage)
#include "tst_passage.moc"
