// The lane's faults: each one, set off at its event, shows on the simulator
// (or process) it acts on, and its clearing puts the lane back as it was; a
// seed gives the same plan whatever per-truck faults are enabled.

#include "Injector.h"
#include "LanePeers.h"
#include "MosquittoLink.h"
#include "Supervisor.h"
#include "TempFolder.h"
#include "TlsFixture.h"

#include <QEventLoop>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QModbusTcpClient>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTimer>
#include <QtTest>

#include <functional>
#include <memory>
#include <signal.h>

namespace {

constexpr int Timeout = 15000;

// The HTTP status of one request, or 0 when no answer came in time.
int statusOf(QNetworkAccessManager &net, QNetworkRequest request, const QByteArray &method, int msec = 1500)
{
    QNetworkReply *reply = net.sendCustomRequest(request, method, method == "POST" ? QByteArray("{}") : QByteArray());
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    timer.start(msec);
    loop.exec();
    const int status = reply->isFinished() ? reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() : 0;
    reply->abort();
    reply->deleteLater();
    return status;
}

// Whether a write of another process to the lane's store goes through.
bool storeTakesWrites(const QString &path)
{
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("writer"));
        db.setDatabaseName(path);
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=100"));
        ok = db.open() && QSqlQuery(db).exec(QStringLiteral("CREATE TABLE IF NOT EXISTS probe (v INTEGER)"))
             && QSqlQuery(db).exec(QStringLiteral("INSERT INTO probe (v) VALUES (1)"));
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("writer"));
    return ok;
}

bool alive(qint64 pid)
{
    return pid > 0 && ::kill(pid_t(pid), 0) == 0;
}

} // namespace

class TestInjector;
// How a fault shows, or that the lane is back, seen from the test.
using Check = std::function<bool(TestInjector &)>;
Q_DECLARE_METATYPE(Check)

class TestInjector : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void faultSetOffAndCleared_data();
    void faultSetOffAndCleared();
    void processesRestarted();
    void terminalTermLetsTheLaneGoOn_data();
    void terminalTermLetsTheLaneGoOn();
    void seedReplaysPlan();
    void idleOpensCounted();
    void opensAfterTruckLeftCounted_data();
    void opensAfterTruckLeftCounted();
    void refusalEndsTheTerminalOnceARecordIsHeld_data();
    void refusalEndsTheTerminalOnceARecordIsHeld();
    void linkCutAfterTheOpenWasTaken();
    void controllerRestartsAsItTakesTheOpen();
    void idleBoomOpenBeyondTheGrace_data();
    void idleBoomOpenBeyondTheGrace();

private:
    int backOfficeStatus();
    int busStatus();

    TlsFixture tls;
    TempFolder folder;
    std::unique_ptr<LanePeers> peers;
    Supervisor supervisor;
    std::unique_ptr<Injector> injector;
    QNetworkAccessManager net;
    quint16 brokerPort = 0;
};

void TestInjector::initTestCase()
{
    QVERIFY2(tls.create(), qPrintable(tls.lastError()));
    folder.makeDir("certs");
    for (const char *name : {"ca.crt", "server.crt", "server.key", "client.crt", "client.key"})
        QVERIFY(QFile::copy(tls.dir() + "/" + name, folder.filePath(QStringLiteral("certs/") + name)));
    folder.makeDir("ids");
    folder.writeFile("ids/customsId", "12\n");
    // The terminal's stand-in: a process that stays until it is ended.
    folder.writeFile("terminal", "#!/bin/sh\nexec sleep 600\n");
    QFile(folder.filePath("terminal")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    peers = std::make_unique<LanePeers>(folder.path(), false);
    QVERIFY2(peers->listen(), qPrintable(peers->error()));
    brokerPort = LanePeers::freePort();
    Supervisor::Setup setup;
    setup.runDir = folder.path();
    setup.broker = QStringLiteral("mosquitto");
    setup.brokerPort = brokerPort;
    setup.terminal = folder.filePath("terminal");
    setup.gpioFile = folder.filePath("gpio");
    supervisor.configure(setup);
    QVERIFY2(supervisor.startBroker(), qPrintable(supervisor.lastError()));
    QVERIFY2(supervisor.startTerminal(), qPrintable(supervisor.lastError()));
    QVERIFY2(peers->connect(brokerPort), qPrintable(peers->error()));
    QTRY_VERIFY_WITH_TIMEOUT(peers->machineClient.isConnected(), Timeout);
    injector = std::make_unique<Injector>(*peers, supervisor, false);
}

void TestInjector::cleanupTestCase()
{
    injector.reset();
    if (peers)
        peers->disconnect();
    const qint64 terminal = supervisor.terminalPid();
    supervisor.stop();
    QVERIFY(!alive(terminal));
}

int TestInjector::backOfficeStatus()
{
    QNetworkRequest request(QUrl(peers->backOffice.url().toString() + BackOfficeSimulator::ApiPrefix + "heartbeat"));
    request.setSslConfiguration(tls.clientConfiguration(true));
    request.setHeader(QNetworkRequest::ContentTypeHeader, "application/json");
    request.setRawHeader("X-API-Key", LanePeers::ApiKey.toUtf8());
    return statusOf(net, request, "POST");
}

int TestInjector::busStatus()
{
    return statusOf(net, QNetworkRequest(peers->bus.url(QStringLiteral("/app/version"))), "GET");
}

void TestInjector::faultSetOffAndCleared_data()
{
    // How each fault shows, and what its clearing must give back.
    QTest::addColumn<QString>("fault");
    QTest::addColumn<Check>("faulty");
    QTest::addColumn<Check>("healthy");
    auto machine = [](TestInjector &t) -> CardMachineSimulator & { return *t.peers->machine; };
    QTest::newRow("card jam") << "card-jam" << Check([=](TestInjector &t) { return machine(t).jammed(); })
                              << Check([=](TestInjector &t) { return !machine(t).jammed() && !machine(t).doorOpen(); });
    QTest::newRow("reader fault")
        << "reader-fault"
        << Check([=](TestInjector &t) { return machine(t).readerState() == CardMachineSimulator::ReaderError; })
        << Check([=](TestInjector &t) { return machine(t).readerState() != CardMachineSimulator::ReaderError; });
    QTest::newRow("card not taken") << "card-not-taken"
                                    << Check([](TestInjector &t) { return t.injector->driverLeavesCard(); })
                                    << Check([](TestInjector &t) { return !t.injector->driverLeavesCard(); });
    for (const char *name : {"back-office-down", "back-office-5xx"})
        QTest::newRow(name) << name << Check([](TestInjector &t) { return t.backOfficeStatus() == 503; })
                            << Check([](TestInjector &t) { return t.backOfficeStatus() == 200; });
    QTest::newRow("back-office 408") << "back-office-408"
                                     << Check([](TestInjector &t) { return t.backOfficeStatus() == 408; })
                                     << Check([](TestInjector &t) { return t.backOfficeStatus() == 200; });
    QTest::newRow("back-office 429") << "back-office-429"
                                     << Check([](TestInjector &t) { return t.backOfficeStatus() == 429; })
                                     << Check([](TestInjector &t) { return t.backOfficeStatus() == 200; });
    QTest::newRow("back-office silent") << "back-office-silent"
                                        << Check([](TestInjector &t) { return t.backOfficeStatus() == 0; })
                                        << Check([](TestInjector &t) { return t.backOfficeStatus() == 200; });
    QTest::newRow("bus refusal") << "bus-refusal" << Check([](TestInjector &t) { return t.busStatus() == 503; })
                                 << Check([](TestInjector &t) { return t.busStatus() == 200; });
    QTest::newRow("bus silent") << "bus-silent" << Check([](TestInjector &t) { return t.busStatus() == 0; })
                                << Check([](TestInjector &t) { return t.busStatus() == 200; });
    QTest::newRow("barrier link lost")
        << "barrier-link-lost" << Check([](TestInjector &t) { return !t.peers->barrier.isRunning(); })
        << Check([](TestInjector &t) { return t.peers->barrier.isRunning(); });
    QTest::newRow("boom stalled") << "boom-stalled" << Check([](TestInjector &t) { return t.peers->barrier.isStalled(); })
                                  << Check([](TestInjector &t) { return !t.peers->barrier.isStalled(); });
    QTest::newRow("loop B flicker")
        << "loop-b-flicker"
        << Check([](TestInjector &t) { return t.peers->barrier.isStalled() && t.peers->barrier.isFlickering(); })
        << Check([](TestInjector &t) {
               return !t.peers->barrier.isStalled() && !t.peers->barrier.isFlickering()
                      && !(t.peers->barrier.loopBWord() & BarrierSimulator::LoopOccupied);
           });
    QTest::newRow("boom half-way") << "boom-halfway" << Check([](TestInjector &t) { return t.peers->barrier.isHalfway(); })
                                   << Check([](TestInjector &t) { return !t.peers->barrier.isHalfway(); });
    QTest::newRow("open reply lost")
        << "open-reply-lost" << Check([](TestInjector &t) { return t.peers->barrier.dropsWriteReplies(); })
        << Check([](TestInjector &t) { return !t.peers->barrier.dropsWriteReplies(); });
    QTest::newRow("open reply lost, fast truck")
        << "open-reply-lost-fast"
        << Check([](TestInjector &t) { return t.peers->barrier.dropsWriteReplies() && t.injector->fastTruck(); })
        << Check([](TestInjector &t) { return !t.peers->barrier.dropsWriteReplies() && !t.injector->fastTruck(); });
    // Armed: the replies held back until the open comes and the link is cut.
    QTest::newRow("link cut after the open, no open came")
        << "link-cut-after-open" << Check([](TestInjector &t) { return t.peers->barrier.dropsWriteReplies(); })
        << Check([](TestInjector &t) { return !t.peers->barrier.dropsWriteReplies(); });
    QTest::newRow("peer zone busy")
        << "peer-zone-busy"
        << Check([](TestInjector &t) { return t.injector->peerBusy() && t.peers->peer.status().value("occupied").toBool(); })
        << Check([](TestInjector &t) { return !t.injector->peerBusy() && !t.peers->peer.status().value("occupied").toBool(); });
    // The truck's own back-offs: how it backs off, and the controller refusing the open where it waits for that.
    using B = Injector::BackOff;
    auto backsOff = [](B how, bool refusing) {
        return Check([=](TestInjector &t) {
            return t.injector->backOff() == how && t.peers->barrier.refusesWrites() == refusing;
        });
    };
    const Check stays = backsOff(B::None, false);
    QTest::newRow("truck backs off at its card") << "truck-backs-off-at-card" << backsOff(B::AtCard, false) << stays;
    QTest::newRow("truck backs off at its refused open")
        << "truck-backs-off-at-refused-open" << backsOff(B::AtRefusedOpen, true) << stays;
    QTest::newRow("truck backs off at the open boom")
        << "truck-backs-off-at-open-boom" << backsOff(B::AtOpenBoom, false) << stays;
    QTest::newRow("lane's loop dropout at a refused open")
        << "lane-loop-dropout-at-refused-open" << backsOff(B::DropoutAtRefusedOpen, true) << stays;
    QTest::newRow("store locked")
        << "store-locked" << Check([](TestInjector &t) { return !storeTakesWrites(t.folder.filePath("terminal.db")); })
        << Check([](TestInjector &t) { return storeTakesWrites(t.folder.filePath("terminal.db")); });
}

void TestInjector::faultSetOffAndCleared()
{
    QFETCH(QString, fault);
    QFETCH(Check, faulty);
    QFETCH(Check, healthy);

    const quint16 barrierPort = peers->barrier.port();
    QVERIFY(healthy(*this));
    std::mt19937 random(1);
    injector->plan(1, random, {{fault, 1.0}}, 0.0, {});
    QCOMPARE(injector->passageFaults(), QStringList());
    injector->event(QStringLiteral("arrive"), 1000);
    QCOMPARE(injector->passageFaults(), QStringList{fault + "@arrive"});
    QVERIFY(injector->busy());
    QVERIFY(faulty(*this));

    // Timed faults clear once their time is past, the others with the passage.
    injector->tick(1000 + 60000);
    injector->passageEnded(1000 + 60000);
    QVERIFY(!injector->busy());
    QVERIFY(healthy(*this));
    QCOMPARE(peers->barrier.port(), barrierPort);
    QCOMPARE(injector->counts().value(fault), 1);
}

// The orderly quit of the terminal as a fault: SIGTERM, and the lane goes on
// at once; the terminal starts again once it has ended, and one that does not
// end is killed after the quit's grace time.
void TestInjector::terminalTermLetsTheLaneGoOn_data()
{
    QTest::addColumn<bool>("endsOnTerm");
    QTest::newRow("ends") << true;
    QTest::newRow("ignores SIGTERM") << false;
}

void TestInjector::terminalTermLetsTheLaneGoOn()
{
    QFETCH(bool, endsOnTerm);
    // A terminal that ends its quit only when the test says so (or never
    // ends), so that the lane is seen to go on meanwhile.
    QFile::remove(folder.filePath("trapped"));
    QFile::remove(folder.filePath("go"));
    folder.writeFile("slow-terminal",
                     endsOnTerm ? "#!/bin/sh\ntrap 'kill $!; while [ ! -e go ]; do sleep 0.05; done; exit 0' TERM\n"
                                  "touch trapped\nsleep 600 & wait\n"
                                : "#!/bin/sh\ntrap '' TERM\ntouch trapped\nexec sleep 600\n");
    QFile(folder.filePath("slow-terminal")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    Supervisor lane;
    Supervisor::Setup setup;
    setup.runDir = folder.path();
    setup.terminal = folder.filePath("slow-terminal");
    setup.gpioFile = folder.filePath("gpio");
    lane.configure(setup);
    lane.setQuitGrace(1500);
    QVERIFY2(lane.startTerminal(), qPrintable(lane.lastError()));
    const qint64 first = lane.terminalPid();
    QVERIFY(QTest::qWaitFor([this] { return QFile::exists(folder.filePath("trapped")); }, Timeout));
    Injector terms(*peers, lane, false);
    std::mt19937 r(7);
    terms.plan(1, r, {}, 1.0, {QStringLiteral("terminal-term")});
    for (const QString &event : Injector::Events)
        terms.event(event, 100);
    QVERIFY(terms.passageFaults().first().startsWith("terminal-term@"));
    // Back at once: the terminal is still at its quit.
    QVERIFY(alive(first));
    QCOMPARE(lane.terminalStarts(), 1);
    if (endsOnTerm)
        folder.writeFile("go", "");
    QVERIFY(QTest::qWaitFor([&] { return lane.terminalStarts() == 2; }, Timeout));
    QVERIFY(!alive(first));
    QVERIFY(alive(lane.terminalPid()));
    QCOMPARE(lane.graceKills(), endsOnTerm ? 0 : 1);
    lane.setQuitGrace(100);
    lane.stop();
}

void TestInjector::processesRestarted()
{
    // The processes: set off at their event only, instant, and the lane's own
    // services are back on the restarted broker.
    const int brokerStarts = supervisor.brokerStarts();
    const qint64 terminal = supervisor.terminalPid();
    std::mt19937 random(1);
    injector->plan(2, random, {}, 0.0, {});
    injector->event(QStringLiteral("mouth"), 0);
    QVERIFY(!injector->busy());

    for (const QString &fault : {QStringLiteral("terminal-kill"), QStringLiteral("broker-restart")}) {
        // A rate of 1 with one candidate: that fault, at a random event.
        std::mt19937 r(7);
        injector->plan(3, r, {}, 1.0, {fault});
        for (const QString &event : Injector::Events)
            injector->event(event, 100);
        QCOMPARE(injector->passageFaults().size(), 1);
        QVERIFY(injector->passageFaults().first().startsWith(fault + "@"));
    }
    QVERIFY(!alive(terminal) || QTest::qWaitFor([terminal] { return !alive(terminal); }, Timeout));
    QVERIFY(alive(supervisor.terminalPid()));
    QCOMPARE(supervisor.terminalStarts(), 2);
    QCOMPARE(supervisor.brokerStarts(), brokerStarts + 1);

    // The retained documents are published again on the new broker.
    QVERIFY(injector->busy());
    sim::MosquittoLink watcher(QStringLiteral("injector-watch"));
    QVERIFY(QTest::qWaitFor([&] { return watcher.open("127.0.0.1", brokerPort, {LanePeers::PeerBase + "/status"}, 1000); },
                            Timeout));
    QSignalSpy seen(&watcher, &sim::MosquittoLink::messageReceived);
    QElapsedTimer clock;
    clock.start();
    QVERIFY(QTest::qWaitFor(
        [&] {
            injector->tick(100 + clock.elapsed());
            return !seen.isEmpty();
        },
        Timeout));
    QTRY_VERIFY_WITH_TIMEOUT(peers->machineClient.isConnected(), Timeout);
    injector->tick(1000000);
    QVERIFY(!injector->busy());
}

void TestInjector::seedReplaysPlan()
{
    // The same seed draws the same faults at the same events for the same
    // time, whatever per-truck faults are on: a seed replays a run.
    LanePeers idle(folder.path(), true);
    Supervisor none;
    auto drawn = [&](quint32 seed, const QMap<QString, double> &perTruck) {
        Injector plan(idle, none, true);
        std::mt19937 random(seed);
        QStringList texts;
        for (int passage = 1; passage <= 40; ++passage) {
            plan.plan(passage, random, perTruck, 0.5, {});
            for (const Injector::Injection &i : plan.planned()) {
                if (!i.perTruck)
                    texts << QStringLiteral("%1:%2:%3").arg(passage).arg(i.text()).arg(i.durationMs);
            }
        }
        return texts;
    };
    const QStringList plain = drawn(42, {});
    QVERIFY(plain.size() > 5);
    QCOMPARE(drawn(42, {{"card-jam", 0.5}, {"bus-silent", 1.0}}), plain);
    QVERIFY(drawn(43, {}) != plain);
    // An exit lane has no button: no fault waits for it.
    QVERIFY(!plain.join(' ').contains("@button"));
}

// An open command that reaches the controller between the end of a passage
// and the next truck is counted: a gate opened for nobody.
void TestInjector::idleOpensCounted()
{
    LanePeers idle(folder.path(), false);
    Supervisor none;
    Injector lane(idle, none, false);
    std::mt19937 random(1);
    idle.barrier.command(1);
    QCOMPARE(lane.idleOpens(), 1);
    lane.plan(1, random, {}, 0.0, {});
    idle.barrier.command(1);
    idle.barrier.command(2);
    QCOMPARE(lane.idleOpens(), 1);
    lane.passageEnded(1000);
    idle.barrier.command(4);
    idle.barrier.command(0);
    QCOMPARE(lane.idleOpens(), 2);
}

// An open command that reaches the controller for a passage whose truck was
// gone is counted, whoever stands on the loop by then: the passage follows
// its truck from the terminal's passage open with the truck on the loop
// (Permission at the latest), and the truck is gone once the loop has been
// free beyond the dropout bound and the read slack. A re-send to a truck back
// within the bound, and the next passage's own opens once the terminal
// reported the last one over, are not. A history is a list of "time:step":
// the lane's loop on or off, an open written, the terminal seen with a
// passage open (start) or none (over).
void TestInjector::opensAfterTruckLeftCounted_data()
{
    QTest::addColumn<QString>("history");
    QTest::addColumn<int>("counted");
    const auto at = [](int ms) { return QString::number(ms); };
    const int gone = Injector::DropoutMs + Injector::LoopReadSlackMs;
    QTest::newRow("re-sent while the truck is on the loop")
        << "0:on 100:start 1000:open 3000:open 4000:open 5000:off 6000:over" << 0;
    QTest::newRow("sent after the truck was gone")
        << "0:on 100:start 1000:open 5000:off " + at(5000 + gone) + ":open 9000:open" << 2;
    QTest::newRow("re-sent to the truck back within the dropout bound")
        << "0:on 100:start 1000:open 5000:off " + at(5000 + Injector::DropoutMs - 100) + ":on 7500:open 8000:open"
        << 0;
    QTest::newRow("a dropout before Exit, then the first open")
        << "0:on 100:start 1000:off 1500:on 3000:off 3500:on 6000:open" << 0;
    QTest::newRow("gone before Exit, its first open to the next truck")
        << "0:on 100:start 1000:off 20000:on 21000:open" << 1;
    QTest::newRow("gone in Permission, the terminal never reading the loop occupied again")
        << "0:on 100:start 1000:off " + at(1000 + gone) + ":open" << 1;
    QTest::newRow("back only beyond the bound")
        << "0:on 100:start 1000:open 5000:off " + at(5000 + gone + 100) + ":on 8000:open" << 1;
    QTest::newRow("the next passage once the last is over")
        << "0:on 100:start 1000:open 5000:off 6000:over 20000:on 20100:start 25000:open 26000:open" << 0;
    QTest::newRow("written before the terminal could read the truck gone")
        << "0:on 100:start 1000:open 5000:off " + at(5000 + gone - 25) + ":open" << 0;
    QTest::newRow("the loop freed before the terminal had a passage open")
        << "0:on 1000:off 1500:start 20000:open" << 0;
    QTest::newRow("an open at an idle lane, no passage open") << "1000:open 2000:open" << 0;
}

void TestInjector::opensAfterTruckLeftCounted()
{
    QFETCH(QString, history);
    QFETCH(int, counted);
    LanePeers lanePeers(folder.path(), false);
    Supervisor none;
    Injector lane(lanePeers, none, false);
    for (const QString &step : history.split(QLatin1Char(' '))) {
        const qint64 at = step.section(QLatin1Char(':'), 0, 0).toLongLong();
        const QString what = step.section(QLatin1Char(':'), 1);
        lane.tick(at);
        if (what == QLatin1String("on") || what == QLatin1String("off"))
            lane.laneLoop(what == QLatin1String("on"), at);
        else if (what == QLatin1String("open"))
            lanePeers.barrier.command(1);
        else if (what == QLatin1String("start"))
            lane.terminalPassageOpen();
        else if (what == QLatin1String("over"))
            lane.terminalPassageOver();
        else
            QFAIL(qPrintable(step));
    }
    QCOMPARE(lane.opensAfterTruckLeft(), counted);
}

// The terminal ended during a store refusal: the store locked as the boom
// opens; the terminal ended (SIGKILL, SIGTERM) only once it has logged a
// record held in memory, the lock let go a while after; with no such line in
// time, the lock goes and the terminal is left be.
void TestInjector::refusalEndsTheTerminalOnceARecordIsHeld_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("held");
    QTest::newRow("SIGKILL") << "store-refusal-kill" << true;
    QTest::newRow("SIGTERM") << "store-refusal-term" << true;
    QTest::newRow("no record held in time") << "store-refusal-kill" << false;
}

void TestInjector::refusalEndsTheTerminalOnceARecordIsHeld()
{
    QFETCH(QString, fault);
    QFETCH(bool, held);
    const QString db = folder.filePath("terminal.db");
    const int starts = supervisor.terminalStarts();
    const qint64 terminal = supervisor.terminalPid();
    QFile log(folder.filePath("terminal.log"));
    const QByteArray heldLine = "[Backend::CardBO] WARN: Transaction kept in memory : 5b1d7c2e (type=ISSUANCE)\n";
    // A record held before the fault is not the one it waits for.
    QVERIFY(log.open(QIODevice::Append));
    log.write(heldLine);
    log.close();
    std::mt19937 random(1);
    injector->plan(10, random, {{fault, 1.0}}, 0.0, {});
    injector->event(QStringLiteral("arrive"), 1000);
    QCOMPARE(injector->passageFaults(), QStringList());
    injector->event(QStringLiteral("open"), 1000);
    QCOMPARE(injector->passageFaults(), QStringList{fault + "@open"});
    QVERIFY(!storeTakesWrites(db));
    injector->tick(2000);
    QVERIFY(alive(terminal));
    QCOMPARE(supervisor.terminalStarts(), starts);
    if (held) {
        QVERIFY(log.open(QIODevice::Append));
        log.write(heldLine);
        log.close();
    }
    injector->tick(3000);
    if (!held) {
        injector->tick(1000 + 20000);
        QVERIFY(storeTakesWrites(db));
        QVERIFY(!injector->busy());
        QCOMPARE(supervisor.terminalPid(), terminal);
        QCOMPARE(injector->report().last().toObject().value("endedMs").toDouble(), -1.0);
        return;
    }
    QVERIFY(QTest::qWaitFor([&] { return supervisor.terminalStarts() == starts + 1; }, Timeout));
    QVERIFY(!alive(terminal) || QTest::qWaitFor([terminal] { return !alive(terminal); }, Timeout));
    QCOMPARE(injector->report().last().toObject().value("endedMs").toDouble(), 3000.0);
    // Ended once; the store stays locked a while after.
    injector->tick(4000);
    QCOMPARE(supervisor.terminalStarts(), starts + 1);
    QVERIFY(!storeTakesWrites(db));
    QVERIFY(injector->busy());
    injector->tick(6000);
    QVERIFY(storeTakesWrites(db));
    QVERIFY(!injector->busy());
    injector->passageEnded(6000);
}

// The controller takes the open, and the link is cut before its reply goes:
// the command carried out, its reply lost with the connection, once; the fault
// lasts beyond the passage until the terminal is surely connected again.
void TestInjector::linkCutAfterTheOpenWasTaken()
{
    BarrierSimulator &barrier = peers->barrier;
    QModbusTcpClient client;
    client.setConnectionParameter(QModbusDevice::NetworkAddressParameter, QStringLiteral("127.0.0.1"));
    client.setConnectionParameter(QModbusDevice::NetworkPortParameter, barrier.port());
    client.setTimeout(5000);
    client.setNumberOfRetries(0);
    auto connectClient = [&] {
        return client.connectDevice()
               && QTest::qWaitFor([&] { return client.state() == QModbusDevice::ConnectedState; }, Timeout);
    };
    auto write = [&](quint16 value) {
        return client.sendWriteRequest(QModbusDataUnit(QModbusDataUnit::HoldingRegisters, 0, QVector<quint16>{value}), 1);
    };
    QVERIFY(connectClient());

    // Asked for every truck: the cut at its longest, 0.9 s after the open.
    std::mt19937 random(3);
    injector->plan(10, random, {{QStringLiteral("link-cut-after-open"), 1.0}}, 0.0, {});
    injector->event(QStringLiteral("arrive"), 5000);
    const int cutAfter = injector->planned().first().actMs;
    QCOMPARE(cutAfter, 900);
    barrier.clearCommands();
    QElapsedTimer clock;
    clock.start();
    QModbusReply *open = write(1);
    QVERIFY(open);
    QSignalSpy openEnded(open, &QModbusReply::finished);
    QVERIFY(openEnded.wait(Timeout));
    QVERIFY2(open->error() != QModbusDevice::NoError && open->error() != QModbusDevice::TimeoutError,
             qPrintable(open->errorString()));
    QVERIFY2(clock.elapsed() >= cutAfter - 50, qPrintable(QString::number(clock.elapsed())));
    open->deleteLater();
    QCOMPARE(barrier.commands(), QList<int>{1});
    QVERIFY(barrier.boom() == BarrierSimulator::Opening || barrier.boom() == BarrierSimulator::Open);
    QTRY_COMPARE_WITH_TIMEOUT(client.state(), QModbusDevice::UnconnectedState, Timeout);

    // Once: connected again, the next command is answered.
    QVERIFY(connectClient());
    QModbusReply *close = write(2);
    QVERIFY(close);
    QSignalSpy closeEnded(close, &QModbusReply::finished);
    QVERIFY(closeEnded.wait(Timeout));
    QCOMPARE(close->error(), QModbusDevice::NoError);
    close->deleteLater();
    client.disconnectDevice();

    injector->passageEnded(5100);
    QVERIFY(injector->busy());
    injector->tick(5000 + cutAfter + 6900);
    QVERIFY(injector->busy());
    injector->tick(5000 + cutAfter + 7000);
    QVERIFY(!injector->busy());
    QVERIFY(!barrier.dropsWriteReplies());
    QTRY_COMPARE_WITH_TIMEOUT(barrier.boom(), BarrierSimulator::Closed, Timeout);
}

// The controller restarts as it takes the open: the open forgotten, all-zero
// status words, loop B read occupied in the middle of the restart and free
// before its end; then ready, the boom closed, and the next open carried out.
void TestInjector::controllerRestartsAsItTakesTheOpen()
{
    BarrierSimulator &barrier = peers->barrier;
    std::mt19937 random(5);
    injector->plan(11, random, {}, 1.0, {QStringLiteral("controller-restart-after-open")});
    QCOMPARE(injector->planned().size(), 1);
    const int act = injector->planned().first().actMs;
    QVERIFY2(act >= 3000 && act <= 6000, qPrintable(QString::number(act)));
    for (const QString &event : Injector::Events)
        injector->event(event, 1000);
    QCOMPARE(injector->passageFaults().size(), 1);
    QVERIFY(!barrier.isRestarting());

    auto loopB = [&] { return bool(barrier.loopBWord() & BarrierSimulator::LoopOccupied); };
    barrier.command(1);
    QVERIFY(barrier.isRestarting());
    QCOMPARE(barrier.statusWord(), 0u);
    QCOMPARE(barrier.boom(), BarrierSimulator::Closed);
    injector->tick(1000 + act / 4 - 25);
    QVERIFY(!loopB());
    injector->tick(1000 + act / 2);
    QVERIFY(loopB());
    QVERIFY(barrier.isRestarting());
    injector->tick(1000 + act * 3 / 4);
    QVERIFY(!loopB());
    QCOMPARE(barrier.boom(), BarrierSimulator::Closed);

    // The passage over before the controller is ready: the fault holds the next truck.
    injector->passageEnded(1000 + act);
    QVERIFY(injector->busy());
    QTRY_VERIFY_WITH_TIMEOUT(!barrier.isRestarting(), act + Timeout);
    QVERIFY(barrier.statusWord() & (1u << BarrierSimulator::ReadyBit));
    QCOMPARE(barrier.boom(), BarrierSimulator::Closed);
    barrier.command(1);
    QVERIFY(!barrier.isRestarting());
    QCOMPARE(barrier.boom(), BarrierSimulator::Opening);
    injector->tick(1000 + act + 1999);
    QVERIFY(injector->busy());
    injector->tick(1000 + act + 2000);
    QVERIFY(!injector->busy());
    barrier.command(2);
    QTRY_COMPARE_WITH_TIMEOUT(barrier.boom(), BarrierSimulator::Closed, Timeout);
}

// A boom open (or opening) at an idle lane while the terminal serves: the time
// beyond the grace and two polls is counted, from the latest of the boom
// opening, the lane idle and the terminal serving, until it closes or a truck comes.
void TestInjector::idleBoomOpenBeyondTheGrace_data()
{
    QTest::addColumn<int>("idleFrom");   // 0: idle from the start
    QTest::addColumn<int>("truckAt");    // the next truck; -1: none
    QTest::addColumn<int>("servingFrom");
    QTest::addColumn<int>("closeAt");    // -1: left open
    QTest::addColumn<int>("beyond");
    QTest::addColumn<int>("since");      // the stretch's start; -1: none
    const int allowed = Injector::IdleOpenGraceMs + Injector::IdleOpenSlackMs;
    // The boom opens at 1000 ms; the run ends at 20000 ms.
    QTest::newRow("closed at the end of the grace") << 0 << -1 << 0 << 1000 + allowed << 0 << -1;
    QTest::newRow("closed 3 s beyond it") << 0 << -1 << 0 << 1000 + allowed + 3000 << 3000 << 1000;
    QTest::newRow("left open") << 0 << -1 << 0 << -1 << 19000 - allowed << 1000;
    QTest::newRow("terminal serving from 5 s") << 0 << -1 << 5000 << 19000 << 14000 - allowed << 5000;
    QTest::newRow("opened during the passage") << 4000 << -1 << 0 << -1 << 16000 - allowed << 4000;
    QTest::newRow("the next truck within the grace") << 0 << 9000 << 0 << -1 << 0 << -1;
}

void TestInjector::idleBoomOpenBeyondTheGrace()
{
    QFETCH(int, idleFrom);
    QFETCH(int, truckAt);
    QFETCH(int, servingFrom);
    QFETCH(int, closeAt);
    QFETCH(int, beyond);
    QFETCH(int, since);
    LanePeers idle(folder.path(), false);
    Supervisor none;
    Injector lane(idle, none, false);
    std::mt19937 random(1);
    if (idleFrom > 0)
        lane.plan(1, random, {}, 0.0, {});
    for (int now = 0; now <= 20000; now += 25) {
        lane.setTerminalServing(now >= servingFrom);
        if (idleFrom > 0 && now == idleFrom)
            lane.passageEnded(now);
        if (now == truckAt)
            lane.plan(2, random, {}, 0.0, {});
        if (now == 1000)
            idle.barrier.command(1);
        lane.tick(now);
        if (now == closeAt)
            idle.barrier.command(2);
    }
    QCOMPARE(lane.idleOpenMs(), qint64(beyond));
    const QJsonArray stretches = lane.idleOpenStretches();
    QCOMPARE(stretches.size(), since < 0 ? 0 : 1);
    if (since >= 0)
        QCOMPARE(stretches.first().toObject().value("sinceMs").toDouble(), double(since));
}

QTEST_MAIN(TestInjector)
#include "tst_injector.moc"
