#include "Barrier.h"
#include "BarrierSimulator.h"
#include "Config.h"
#include "Net.h"
#include "SignalRecorder.h"
#include "TempFolder.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QtTest>

#include <functional>
#include <memory>

using manager::Barrier;

namespace {

quint32 bits(std::initializer_list<int> list, quint32 angle = 0)
{
    quint32 word = angle << 24;
    for (int b : list)
        word |= 1u << b;
    return word;
}

const quint32 ClosedReady = bits({20, 0});
const quint32 OpenReady = bits({23, 0}, 90);

struct Outcome
{
    int resolved = 0;
    int rejected = 0;
    bool settled() const { return resolved + rejected > 0; }
};

QSharedPointer<Outcome> follow(Deferred<> d)
{
    auto outcome = QSharedPointer<Outcome>::create();
    d.done([outcome]() { ++outcome->resolved; }).fail([outcome]() { ++outcome->rejected; });
    return outcome;
}

// Log lines of the barrier, kept for the tests that look at the connection cycle.
QStringList g_log;
// Called with each log line of the barrier, as it is written.
std::function<void(const QString &)> g_onLine;
QtMessageHandler g_previousHandler = nullptr;

void keepLog(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (message.startsWith(QLatin1String("[Barrier] "))) {
        g_log << message;
        if (g_onLine)
            g_onLine(message);
    }
    g_previousHandler(type, context, message);
}

} // namespace


class tst_Barrier : public QObject
{
    Q_OBJECT

private:
    // A controller simulator on a free loopback port and a barrier that
    // talks to it, with short poll and reconnection delays.
    struct Lane
    {
        TempFolder tmp;
        BarrierSimulator sim;
        quint16 port = 0;
        std::unique_ptr<Config> config;
        std::unique_ptr<Barrier> barrier;

        explicit Lane(int timeout = 1000, bool startSim = true)
        {
            sim.setTravelTime(100);
            port = startSim ? Net::startOnFreePort([this](quint16 p) { return sim.start(p); }) : Net::freePort();
            config = std::make_unique<Config>(
                    tmp.filePath("gui.conf"),
                    QMap<QString, QVariant>{{"barrier/url", QStringLiteral("127.0.0.1:%1").arg(port)},
                                            {"barrier/timeout", timeout},
                                            {"barrier/retries", 0},
                                            {"barrier/unitId", 1}});
            barrier = std::make_unique<Barrier>(*config);
            barrier->setStatusInterval(20);
            barrier->setReconnectInterval(300);
        }

        // True once a status read sent after this call was decoded: the loop A
        // word changes, and the barrier follows it.
        bool poll()
        {
            const bool occupied = !(sim.loopAWord() & BarrierSimulator::LoopOccupied);
            sim.setLoopA(occupied);
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 10000) {
                if (barrier->loopA() == occupied)
                    return true;
                QTest::qWait(5);
            }
            return false;
        }

        // Polled every 1000 ms with that grace after an open command; the
        // controller reports the boom down, and a poll has decoded that.
        bool closedAtRealPoll(int grace)
        {
            barrier->setStatusInterval(1000);
            barrier->setOpenGrace(grace);
            sim.setStatusOverride(ClosedReady);
            return waitState(Barrier::Ready) && poll();
        }

        // From the open command on, the controller reports this word.
        void reportOnOpen(quint32 word)
        {
            QObject::connect(&sim, &BarrierSimulator::commandWritten, &sim, [this, word](int value) {
                if (value == 1)
                    sim.setStatusOverride(word);
            });
        }

        bool waitState(Barrier::State state, const QString &reason = QString())
        {
            QElapsedTimer clock;
            clock.start();
            while (clock.elapsed() < 10000) {
                if (barrier->state() == state && barrier->reason() == reason)
                    return true;
                QTest::qWait(5);
            }
            qWarning() << "state" << barrier->state() << barrier->reason();
            return false;
        }
    };

    // A barrier with no controller: its decoding is driven by the test.
    struct Offline
    {
        TempFolder tmp;
        Config config{tmp.filePath("gui.conf"), {{"barrier/url", QString()}}};
        Barrier barrier{config};
    };

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Barrier::State>();
        g_previousHandler = qInstallMessageHandler(keepLog);
    }

    void cleanupTestCase() { qInstallMessageHandler(g_previousHandler); }

    void init() { g_log.clear(); }

    void cleanup() { g_onLine = nullptr; }

    void decoding_data()
    {
        QTest::addColumn<quint32>("before");
        QTest::addColumn<quint32>("status");
        QTest::addColumn<int>("loopA");
        QTest::addColumn<int>("loopB");
        QTest::addColumn<Barrier::State>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<bool>("isOpen");
        QTest::addColumn<bool>("isPriority");
        QTest::addColumn<QString>("logLine");

        const QString none;
        // Status word: rules applied in order, a later one overriding an earlier one.
        QTest::newRow("closed and ready") << OpenReady << ClosedReady << 0 << 0 << Barrier::Ready << "" << false << false << none;
        QTest::newRow("open and ready") << ClosedReady << OpenReady << 0 << 0 << Barrier::Ready << "" << true << false << none;
        QTest::newRow("error") << ClosedReady << bits({20, 1}) << 0 << 0 << Barrier::Error << "Error present" << false << false << none;
        QTest::newRow("homing") << ClosedReady << bits({20, 2}) << 0 << 0 << Barrier::Error << "Homing not performed" << false << false << none;
        QTest::newRow("temperature") << ClosedReady << bits({20, 4}) << 0 << 0 << Barrier::Error << "Control temperature exceeded" << false << false << none;
        QTest::newRow("last fault wins") << ClosedReady << bits({1, 2, 4}) << 0 << 0 << Barrier::Error << "Control temperature exceeded" << false << false << none;
        QTest::newRow("ready overrides error") << ClosedReady << bits({20, 1, 0}) << 0 << 0 << Barrier::Ready << "" << false << false << none;
        QTest::newRow("closing overrides error") << OpenReady << bits({21, 1}, 30) << 0 << 0 << Barrier::Busy << "Closing" << true << false
                                                 << "[Barrier] Boom is closing : 30 degrees";
        QTest::newRow("closing with angle") << OpenReady << bits({21, 0}, 30) << 0 << 0 << Barrier::Busy << "Closing" << true << false
                                            << "[Barrier] Boom is closing : 30 degrees";
        QTest::newRow("opening with angle") << ClosedReady << bits({22, 0}, 255) << 0 << 0 << Barrier::Busy << "Opening" << false << false
                                            << "[Barrier] Boom is opening : 255 degrees";
        QTest::newRow("closing before opening") << ClosedReady << bits({21, 22}) << 0 << 0 << Barrier::Busy << "Closing" << false << false << none;
        QTest::newRow("opening, closed bit or not") << OpenReady << bits({20, 22, 0}, 9) << 0 << 0 << Barrier::Busy << "Opening" << true << false
                                                    << "[Barrier] Boom is opening : 9 degrees";
        QTest::newRow("closed bit wins over open bit") << OpenReady << bits({20, 23, 0}) << 0 << 0 << Barrier::Ready << "" << false << false << none;
        QTest::newRow("no position keeps the flag") << OpenReady << bits({0}) << 0 << 0 << Barrier::Ready << "" << true << false << none;
        QTest::newRow("nothing set keeps the state") << bits({20, 2}) << bits({20}) << 0 << 0 << Barrier::Error << "Homing not performed" << false << false << none;
        QTest::newRow("priority") << ClosedReady << bits({23, 13, 0}) << 0 << 0 << Barrier::Ready << "" << true << true << none;
        // Loop words: decoded after the status word of the same read.
        QTest::newRow("loop A occupied") << OpenReady << ClosedReady << 0x0001 << 0 << Barrier::Ready << "" << false << false << none;
        QTest::newRow("loop B occupied") << OpenReady << ClosedReady << 0 << 0x0001 << Barrier::Ready << "" << false << false << none;
        QTest::newRow("loop A short circuit") << OpenReady << ClosedReady << 0x1000 << 0 << Barrier::Error << "Loop A short-circuit" << false << false << none;
        QTest::newRow("loop A fault wins") << OpenReady << ClosedReady << 0x9000 << 0 << Barrier::Error << "Loop A error" << false << false << none;
        QTest::newRow("inactive loop only warns") << OpenReady << ClosedReady << 0x3000 << 0 << Barrier::Ready << "" << false << false
                                                  << "[Barrier] WARN: Loop A is inactive";
        QTest::newRow("inactive loop B") << OpenReady << ClosedReady << 0 << 0xb001 << Barrier::Ready << "" << false << false
                                         << "[Barrier] WARN: Loop B is inactive";
        QTest::newRow("loop B fault") << OpenReady << ClosedReady << 0 << 0x8001 << Barrier::Error << "Loop B error" << false << false << none;
        QTest::newRow("loop B after loop A") << OpenReady << ClosedReady << 0x8000 << 0x1000 << Barrier::Error << "Loop B short-circuit" << false << false << none;
        QTest::newRow("loop fault over status fault") << ClosedReady << bits({1}) << 0x1000 << 0 << Barrier::Error << "Loop A short-circuit" << false << false << none;
    }

    void decoding()
    {
        QFETCH(quint32, before);
        QFETCH(quint32, status);
        QFETCH(int, loopA);
        QFETCH(int, loopB);
        QFETCH(Barrier::State, state);
        QFETCH(QString, reason);
        QFETCH(bool, isOpen);
        QFETCH(bool, isPriority);
        QFETCH(QString, logLine);

        Offline lane;
        Barrier &barrier = lane.barrier;
        QCOMPARE(barrier.state(), Barrier::Error);
        QCOMPARE(barrier.reason(), QStringLiteral("Disconnected"));
        barrier.setStatus(before);
        barrier.setStatus(status);
        barrier.setLoopA(quint16(loopA));
        barrier.setLoopB(quint16(loopB));
        QCOMPARE(barrier.state(), state);
        QCOMPARE(barrier.reason(), reason);
        QCOMPARE(barrier.stateString(), Barrier::stateToStr(state));
        QCOMPARE(barrier.isOpen(), isOpen);
        QCOMPARE(barrier.isPriority(), isPriority);
        QCOMPARE(barrier.loopA(), bool(loopA & 1));
        QCOMPARE(barrier.loopB(), bool(loopB & 1));
        QCOMPARE(barrier.active(), state == Barrier::Busy || state == Barrier::Ready);
        if (!logLine.isEmpty())
            QVERIFY2(g_log.contains(logLine), qPrintable(g_log.join('\n')));
    }

    void signalsOfDecoding()
    {
        Offline lane;
        Barrier &barrier = lane.barrier;
        SignalRecorder recorder(&barrier);

        barrier.setStatus(OpenReady);
        QCOMPARE(recorder.names(), (QByteArrayList{"isOpenChanged", "barrierOpened", "stateChanged"}));
        const QDateTime opened = barrier.lastChange();
        QVERIFY(opened.isValid());

        // The same word again changes nothing.
        recorder.clear();
        barrier.setStatus(OpenReady);
        QCOMPARE(recorder.names(), QByteArrayList());

        barrier.setStatus(bits({21, 13, 0}, 45));
        QCOMPARE(recorder.names(), (QByteArrayList{"isPriorityChanged", "stateChanged"}));
        recorder.clear();
        barrier.setStatus(bits({20, 0}));
        QCOMPARE(recorder.names(), (QByteArrayList{"isPriorityChanged", "isOpenChanged", "barrierClosed", "stateChanged"}));
        QVERIFY(barrier.lastChange() >= opened);

        // A loop word signals only a change of presence.
        recorder.clear();
        barrier.setLoopA(0x0001);
        barrier.setLoopA(0x0001);
        barrier.setLoopA(0x0003);
        barrier.setLoopB(0x0001);
        QCOMPARE(recorder.names(), (QByteArrayList{"loopAChanged", "loopBChanged"}));
        QVERIFY(g_log.contains("[Barrier] Loop A changed : 3"));
        QVERIFY(g_log.contains("[Barrier] State changed : (1) Busy (reason=Closing)"));
        QVERIFY(g_log.contains("[Barrier] State changed : (2) Ready "));
    }

    void urls_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::newRow("empty") << "" << false << "" << 502;
        QTest::newRow("bare address") << "10.0.0.7" << true << "10.0.0.7" << 502;
        QTest::newRow("address and port") << "10.0.0.7:1502" << true << "10.0.0.7" << 1502;
        QTest::newRow("full url") << "modbus://ctrl.lane:1503" << true << "ctrl.lane" << 1503;
    }

    void urls()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        QFETCH(QString, host);
        QFETCH(int, port);
        const QUrl url = Barrier::parseUrl(text);
        QCOMPARE(url.isValid(), valid);
        QCOMPARE(url.host(), host);
        QCOMPARE(url.port(502), port);
    }

    void words_data()
    {
        QTest::addColumn<QVector<quint16>>("values");
        QTest::addColumn<uint>("count");
        QTest::addColumn<uint>("index");
        QTest::addColumn<uint>("wordCount");
        QTest::addColumn<quint32>("word");
        const QVector<quint16> six{0x1234, 0x5678, 0, 0, 0x00aa, 0x00bb};
        QTest::newRow("status word, high first") << six << 6u << 0u << 2u << quint32(0x12345678);
        QTest::newRow("loop word") << six << 6u << 4u << 1u << quint32(0xaa);
        QTest::newRow("last word") << six << 6u << 5u << 1u << quint32(0xbb);
        QTest::newRow("no words") << six << 6u << 0u << 0u << quint32(0);
        QTest::newRow("past the end") << six << 6u << 5u << 2u << quint32(0);
        QTest::newRow("value missing") << QVector<quint16>{0x0001} << 2u << 0u << 2u << quint32(0x00010000);
    }

    void words()
    {
        QFETCH(QVector<quint16>, values);
        QFETCH(uint, count);
        QFETCH(uint, index);
        QFETCH(uint, wordCount);
        QFETCH(quint32, word);
        QModbusDataUnit unit(QModbusDataUnit::HoldingRegisters, 1, values);
        unit.setValueCount(count);
        QCOMPARE(Barrier::readWords(unit, index, wordCount), word);
    }

    void pollFollowsTheController()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        QSignalSpy loopA(lane.barrier.get(), &Barrier::loopAChanged);
        lane.sim.setLoopA(true);
        QTRY_VERIFY_WITH_TIMEOUT(lane.barrier->loopA(), 10000);
        lane.sim.setStatusBit(BarrierSimulator::HomingBit, true);
        QVERIFY(lane.waitState(Barrier::Error, "Homing not performed"));
        lane.sim.setStatusBit(BarrierSimulator::HomingBit, false);
        QVERIFY(lane.waitState(Barrier::Ready));
        lane.sim.setLoopBWord(BarrierSimulator::LoopFault);
        QVERIFY(lane.waitState(Barrier::Error, "Loop B error"));
        QCOMPARE(loopA.count(), 1);
    }

    void openAndClose()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        SignalRecorder recorder(lane.barrier.get(), {"isOpenChanged", "barrierOpened", "barrierClosed"});

        auto opened = follow(lane.barrier->open(false));
        QTRY_VERIFY_WITH_TIMEOUT(opened->settled(), 10000);
        QCOMPARE(opened->resolved, 1);
        QCOMPARE(lane.sim.commands(), QList<int>{1});
        // Shown open at once, before the controller reports the boom open.
        QCOMPARE(recorder.names(), (QByteArrayList{"isOpenChanged", "barrierOpened"}));
        QVERIFY(lane.barrier->isOpen());
        QVERIFY(lane.sim.boom() != BarrierSimulator::Open);

        QTRY_COMPARE_WITH_TIMEOUT(lane.sim.boom(), BarrierSimulator::Open, 10000);
        QVERIFY(lane.waitState(Barrier::Ready));

        // A second open while shown open signals nothing.
        auto again = follow(lane.barrier->open(false));
        QTRY_COMPARE_WITH_TIMEOUT(again->resolved, 1, 10000);
        QCOMPARE(recorder.names(), (QByteArrayList{"isOpenChanged", "barrierOpened"}));

        recorder.clear();
        auto closed = follow(lane.barrier->close());
        QTRY_COMPARE_WITH_TIMEOUT(closed->resolved, 1, 10000);
        QCOMPARE(lane.sim.commands(), (QList<int>{1, 1, 2}));
        // Closing the boom is up to the controller: the flag follows its report.
        QTRY_COMPARE_WITH_TIMEOUT(recorder.names(), (QByteArrayList{"isOpenChanged", "barrierClosed"}), 10000);
        QCOMPARE(lane.sim.boom(), BarrierSimulator::Closed);
        QVERIFY(lane.waitState(Barrier::Ready));
        QVERIFY(!lane.barrier->isOpen());
    }

    void priorityOpenAndClose()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        auto opened = follow(lane.barrier->open(true));
        QTRY_COMPARE_WITH_TIMEOUT(opened->resolved, 1, 10000);
        QCOMPARE(lane.sim.commands(), QList<int>{4});
        QTRY_VERIFY_WITH_TIMEOUT(lane.barrier->isPriority(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim.boom(), BarrierSimulator::Open, 10000);

        // The priority command is deleted before the boom is closed.
        auto closed = follow(lane.barrier->close());
        QTRY_COMPARE_WITH_TIMEOUT(closed->resolved, 1, 10000);
        QCOMPARE(lane.sim.commands(), (QList<int>{4, 0, 2}));
        QTRY_VERIFY_WITH_TIMEOUT(!lane.barrier->isPriority(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
    }

    void refusedCommands()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        SignalRecorder recorder(lane.barrier.get());
        lane.sim.setRefuseWrites(true);

        auto opened = follow(lane.barrier->open(false));
        QTRY_VERIFY_WITH_TIMEOUT(opened->settled(), 10000);
        QCOMPARE(opened->rejected, 1);
        QVERIFY(!lane.barrier->isOpen());
        QCOMPARE(lane.barrier->state(), Barrier::Ready);
        QCOMPARE(recorder.names(), QByteArrayList());
        QVERIFY(g_log.filter("[Barrier] ERROR: Write failed : ").size() == 1);

        auto closed = follow(lane.barrier->close());
        QTRY_VERIFY_WITH_TIMEOUT(closed->settled(), 10000);
        QCOMPARE(closed->rejected, 1);

        // Taken again once the controller accepts commands: a retry succeeds.
        lane.sim.setRefuseWrites(false);
        auto retried = follow(lane.barrier->open(false));
        QTRY_COMPARE_WITH_TIMEOUT(retried->resolved, 1, 10000);
        QCOMPARE(lane.sim.commands(), QList<int>{1});
        QVERIFY(lane.barrier->isOpen());
    }

    // With a priority command in force, a refused delete stops the close.
    void refusedDeleteStopsClose()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        {
            auto outcome = follow(lane.barrier->open(true));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        QTRY_VERIFY_WITH_TIMEOUT(lane.barrier->isPriority(), 10000);
        lane.sim.setRefuseWrites(true);
        auto closed = follow(lane.barrier->close());
        QTRY_VERIFY_WITH_TIMEOUT(closed->settled(), 10000);
        QCOMPARE(closed->rejected, 1);
        QCOMPARE(lane.sim.refusedCommands(), QList<int>{0});
        QCOMPARE(lane.sim.commands(), QList<int>{4});
    }

    void commandsWithoutConnection()
    {
        QTest::ignoreMessage(QtCriticalMsg, "[Barrier] ERROR: Cannot init : url is invalid");
        Offline lane;
        QCOMPARE(lane.barrier.clientState(), QModbusDevice::UnconnectedState);
        for (auto d : {lane.barrier.open(false), lane.barrier.open(true), lane.barrier.close()}) {
            auto outcome = follow(d);
            QCOMPARE(outcome->rejected, 1);
        }
        QVERIFY(!lane.barrier.isOpen());
        QCOMPARE(g_log.count("[Barrier] ERROR: Not connected"), 3);
    }

    // A lost link is retried every reconnection interval until the
    // controller is back.
    void reconnection()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        lane.sim.stop();
        QVERIFY(lane.waitState(Barrier::Error, "Disconnected"));
        g_log.clear();
        QElapsedTimer clock;
        clock.start();
        const QString connecting = QStringLiteral("[Barrier] Connecting to : tcp://127.0.0.1:%1").arg(lane.port);
        QTRY_VERIFY_WITH_TIMEOUT(g_log.count(connecting) >= 3, 10000);
        // Three attempts, each one interval after the failure of the one before
        // (coarse timers may fire up to 5 % early).
        QVERIFY2(clock.elapsed() >= 3 * 300 * 95 / 100, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(lane.barrier->state(), Barrier::Error);

        QVERIFY(lane.sim.start(lane.port));
        QVERIFY(lane.waitState(Barrier::Ready));
        auto opened = follow(lane.barrier->open(false));
        QTRY_COMPARE_WITH_TIMEOUT(opened->resolved, 1, 10000);
    }

    // What the controller reported before a lost link is read again in full
    // after the reconnection, not taken as already known.
    void faultsReportedAgainAfterReconnection_data()
    {
        QTest::addColumn<int>("statusBit");
        QTest::addColumn<int>("loopWord");
        QTest::addColumn<QString>("reason");
        QTest::newRow("controller error") << int(BarrierSimulator::ErrorBit) << 0 << "Error present";
        QTest::newRow("loop fault") << -1 << int(BarrierSimulator::LoopFault) << "Loop A error";
    }

    void faultsReportedAgainAfterReconnection()
    {
        QFETCH(int, statusBit);
        QFETCH(int, loopWord);
        QFETCH(QString, reason);
        Lane lane;
        if (statusBit >= 0)
            lane.sim.setStatusBit(statusBit, true);
        lane.sim.setLoopAWord(quint16(loopWord));
        QVERIFY(lane.waitState(Barrier::Error, reason));

        QSignalSpy states(lane.barrier.get(), &Barrier::stateChanged);
        lane.sim.dropLink();
        QTRY_COMPARE_WITH_TIMEOUT(states.count(), 3, 10000);
        QCOMPARE(lane.barrier->reason(), reason);
        QList<QString> seen;
        for (const QString &line : g_log.filter("State changed"))
            seen << line;
        QVERIFY2(seen.size() >= 3, qPrintable(seen.join('\n')));
        QVERIFY(seen.at(seen.size() - 3).contains("(reason=Disconnected)"));
        QVERIFY(seen.at(seen.size() - 2).contains("(2) Ready"));
        QVERIFY(seen.last().contains(reason));
        QTest::qWait(100);
        QCOMPARE(states.count(), 3);
    }

    void readTimeout()
    {
        Lane lane(200);
        QVERIFY(lane.waitState(Barrier::Ready));
        lane.sim.setSilent(true);
        QVERIFY(lane.waitState(Barrier::Error, "Disconnected"));
        QVERIFY(!g_log.filter("[Barrier] ERROR: Read failed : ").isEmpty());
        lane.sim.setSilent(false);
        QVERIFY(lane.waitState(Barrier::Ready));
        // Polling again.
        lane.sim.setStatusBit(BarrierSimulator::TemperatureBit, true);
        QVERIFY(lane.waitState(Barrier::Error, "Control temperature exceeded"));
    }

    // A response time-out of no length gives way to the default second:
    // the client neither waits without end nor gives up at once.
    void unusableTimeOut_data()
    {
        QTest::addColumn<int>("timeout");
        QTest::newRow("0") << 0;
        QTest::newRow("negative") << -1;
    }

    void unusableTimeOut()
    {
        QFETCH(int, timeout);
        Lane lane(timeout);
        QVERIFY(lane.waitState(Barrier::Ready));
        const QStringList lines = g_log.filter("[Barrier] Initializing client : ");
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines.first().endsWith(", timeout=1000 msec, retries=0"), qPrintable(lines.first()));
    }

    // Destroying the barrier finishes the replies still in flight; their
    // callbacks must not reach the half-destroyed barrier.
    void destroyedWithRequestsInFlight()
    {
        Lane lane(5000);
        QVERIFY(lane.waitState(Barrier::Ready));
        lane.sim.setSilent(true);
        auto opened = follow(lane.barrier->open(false));
        QTest::qWait(100); // let a status read and the command go out unanswered
        lane.barrier.reset();
        QTest::qWait(50);
        QVERIFY(!opened->settled());
    }

    void configurationChange()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));

        // The unit id is read for each request.
        lane.sim.setUnitId(7);
        lane.config->set("barrier/unitId", 7);
        QVERIFY(lane.waitState(Barrier::Ready));
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        QCOMPARE(lane.sim.commands(), QList<int>{1});

        // A new address moves the client to the other controller.
        BarrierSimulator other;
        quint16 otherPort = 0;
        for (int attempt = 0; attempt < 5; ++attempt) {
            otherPort = Net::freePort();
            if (other.start(otherPort))
                break;
        }
        other.setUnitId(7);
        QVERIFY(other.isRunning());
        g_log.clear();
        lane.config->set("barrier/url", QStringLiteral("127.0.0.1:%1").arg(otherPort));
        QTRY_VERIFY_WITH_TIMEOUT(g_log.contains(QStringLiteral("[Barrier] Connected to : tcp://127.0.0.1:%1").arg(otherPort)), 10000);
        QVERIFY(g_log.contains("[Barrier] WARN: Configuration changed. Applying."));
        QVERIFY(lane.waitState(Barrier::Ready));
        {
            auto outcome = follow(lane.barrier->close());
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        QCOMPARE(other.commands(), QList<int>{2});

        // Other groups leave the client alone.
        g_log.clear();
        lane.config->set("terminal/type", "x");
        QTest::qWait(50);
        QVERIFY(g_log.filter("Initializing client").isEmpty());
    }

    // An open command is followed by a moment where the controller still
    // reports the boom down: that report is not the boom closing behind the
    // vehicle. Here the controller lags: it reports the boom down until the
    // barrier has taken such a report as the boom not moved yet.
    void closedReportRightAfterOpen()
    {
        Lane lane;
        QVERIFY(lane.waitState(Barrier::Ready));
        connect(&lane.sim, &BarrierSimulator::commandWritten, this, [&lane](int value) {
            if (value == 1)
                lane.sim.setStatusOverride(bits({20}, 1));
        });
        // Released at once, before the next poll can read the lagging word again.
        g_onLine = [&lane](const QString &line) {
            if (line.contains(QLatin1String("Boom not moved yet")))
                lane.sim.clearStatusOverride();
        };
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        QVERIFY(lane.barrier->isOpen());
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim.boom(), BarrierSimulator::Open, 10000);
        // A poll reads the boom open (with the loop word of the same read).
        lane.sim.setLoopA(true);
        QTRY_VERIFY_WITH_TIMEOUT(lane.barrier->loopA(), 10000);
        QCOMPARE(lane.barrier->state(), Barrier::Ready);
        QCOMPARE(closedSpy.count(), 0);
        QVERIFY(lane.barrier->isOpen());
        QCOMPARE(g_log.filter("Boom not moved yet").size(), 1);

        // Then the boom closes behind the vehicle.
        lane.sim.setLoopB(true);
        lane.sim.setLoopB(false);
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QVERIFY(!lane.barrier->isOpen());
        QCOMPARE(lane.sim.boom(), BarrierSimulator::Closed);
    }

    // The boom opens and closes behind the vehicle between two polls: the
    // controller reports it down before the open command and down again after
    // it. Such a report counts as the boom not moved yet only within the grace
    // after the command; the first one read after it is the boom closed, with
    // a warning: the passage that waits for it does not wait for good.
    void boomCycleBetweenPolls_data()
    {
        QTest::addColumn<quint32>("after");
        QTest::newRow("same word as before") << ClosedReady;
        QTest::newRow("another closed word") << bits({20}, 1);
    }

    void boomCycleBetweenPolls()
    {
        QFETCH(quint32, after);
        const int grace = 2500;
        Lane lane;
        QVERIFY(lane.closedAtRealPoll(grace));
        lane.reportOnOpen(after);
        QElapsedTimer clock;
        qint64 closedAt = -1;
        int notMovedAtClose = -1;
        connect(lane.barrier.get(), &Barrier::barrierClosed, this, [&notMovedAtClose, &closedAt, &clock]() {
            notMovedAtClose = g_log.filter("Boom not moved yet").size();
            closedAt = clock.elapsed();
        });
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        auto outcome = follow(lane.barrier->open(false));
        clock.start();
        QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        const qint64 acceptedBy = clock.elapsed();
        QCOMPARE(lane.sim.commands(), QList<int>{1});
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QVERIFY(!lane.barrier->isOpen());
        // Not before the grace; by the first read sent after it (with room
        // for a slow machine).
        QVERIFY2(closedAt >= grace, qPrintable(QString::number(closedAt)));
        QVERIFY2(closedAt <= acceptedBy + grace + 1000 + 4000, qPrintable(QString::number(closedAt)));
        QCOMPARE(notMovedAtClose, 1);
        QCOMPARE(g_log.count("[Barrier] WARN: Boom never seen open after open command"), 1);
        QCOMPARE(lane.barrier->state(), Barrier::Ready);
        // Reported closed once: later polls of the same word signal nothing.
        QVERIFY(lane.poll());
        QCOMPARE(closedSpy.count(), 1);
        QCOMPARE(g_log.count("[Barrier] WARN: Boom never seen open after open command"), 1);
    }

    // A controller that starts the boom late after an open command reports it
    // closed until it moves. At the real poll and grace, none of those reports
    // is the boom closed, however late within the grace the boom starts; the
    // first report after it went down again is, once. The lags run side by
    // side, each on its own controller.
    void startLag()
    {
        struct Row
        {
            int lag;
            std::unique_ptr<Lane> lane;
            QSharedPointer<Outcome> opened;
            qint64 boomOpenAt = -1;
            qint64 boomClosedAt = -1;
            QList<qint64> closedAt;
        };
        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<Row>> rows;
        for (int lag : {300, 1200, 2500, 3500}) {
            auto row = std::make_unique<Row>();
            row->lag = lag;
            row->lane = std::make_unique<Lane>();
            Lane &lane = *row->lane;
            lane.sim.setTravelTime(3000);
            lane.sim.setStartLag(lag);
            lane.barrier->setStatusInterval(1000);
            Row *r = row.get();
            connect(&lane.sim, &BarrierSimulator::boomChanged, this, [r, &clock](BarrierSimulator::Boom boom) {
                if (boom == BarrierSimulator::Open && r->boomOpenAt < 0)
                    r->boomOpenAt = clock.elapsed();
                if (boom == BarrierSimulator::Closed && r->boomOpenAt >= 0)
                    r->boomClosedAt = clock.elapsed();
            });
            connect(lane.barrier.get(), &Barrier::barrierClosed, this, [r, &clock]() { r->closedAt << clock.elapsed(); });
            rows.push_back(std::move(row));
        }
        for (auto &row : rows)
            QVERIFY(row->lane->waitState(Barrier::Ready));
        for (auto &row : rows)
            row->opened = follow(row->lane->barrier->open(false));
        for (auto &row : rows) {
            QTRY_COMPARE_WITH_TIMEOUT(row->opened->resolved, 1, 10000);
            QCOMPARE(row->lane->sim.boom(), BarrierSimulator::Closed);
        }
        for (auto &row : rows) {
            QTRY_VERIFY_WITH_TIMEOUT(row->boomOpenAt >= 0, 15000);
            QVERIFY2(row->closedAt.isEmpty(), qPrintable(QStringLiteral("lag %1: closed at %2 ms, boom open at %3 ms")
                                                                .arg(row->lag)
                                                                .arg(row->closedAt.value(0))
                                                                .arg(row->boomOpenAt)));
            QVERIFY(row->lane->barrier->isOpen());
        }
        for (auto &row : rows) {
            auto closed = follow(row->lane->barrier->close());
            QTRY_COMPARE_WITH_TIMEOUT(closed->resolved, 1, 10000);
        }
        for (auto &row : rows) {
            QTRY_COMPARE_WITH_TIMEOUT(row->closedAt.size(), 1, 15000);
            QVERIFY(row->boomClosedAt >= 0);
            QVERIFY2(row->closedAt.first() >= row->boomClosedAt, qPrintable(QString::number(row->lag)));
        }
        // Later polls of the closed boom signal nothing more.
        for (auto &row : rows)
            row->lane->sim.setLoopA(true);
        for (auto &row : rows) {
            QTRY_VERIFY_WITH_TIMEOUT(row->lane->barrier->loopA(), 10000);
            QCOMPARE(row->closedAt.size(), 1);
            QVERIFY(!row->lane->barrier->isOpen());
        }
        QCOMPARE(g_log.filter("never seen open").size(), 0);
    }

    // A word that reports the boom closed and opening at once is the boom on
    // its way up: never taken as closed, and it ends the wait for the boom to
    // move, so that the next closed report is the boom closed.
    void closedAndOpeningWord()
    {
        const int grace = 1500;
        Lane lane;
        QVERIFY(lane.closedAtRealPoll(grace));
        lane.reportOnOpen(bits({20, 22, 0}, 9));
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        QElapsedTimer clock;
        clock.start();
        auto outcome = follow(lane.barrier->open(false));
        QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        QVERIFY(lane.waitState(Barrier::Busy, "Opening"));
        // Past the grace, still shown open.
        while (clock.elapsed() < grace + 1000)
            QVERIFY(lane.poll());
        QCOMPARE(closedSpy.count(), 0);
        QVERIFY(lane.barrier->isOpen());
        QCOMPARE(lane.barrier->reason(), QStringLiteral("Opening"));

        lane.sim.setStatusOverride(ClosedReady);
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QVERIFY(!lane.barrier->isOpen());
        QCOMPARE(lane.barrier->state(), Barrier::Ready);
        QCOMPARE(g_log.filter("never seen open").size(), 0);
    }

    // After an open command the barrier waits for the boom to move before a
    // closed report counts. That wait does not apply, or ends, where the boom
    // may have opened and closed behind the vehicle unseen (without that, the
    // passage would wait for the barrier for good): a boom already open when
    // the command went out, whose closing fell between two polls; a lost link;
    // and a close command.
    void waitForMotionEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("close command") << "close";
        QTest::newRow("link lost") << "link";
        QTest::newRow("boom already open") << "open";
    }

    void waitForMotionEnds()
    {
        QFETCH(QString, how);
        Lane lane;
        lane.sim.setStatusOverride(how == "open" ? OpenReady : ClosedReady);
        QVERIFY(lane.waitState(Barrier::Ready));
        QTRY_COMPARE_WITH_TIMEOUT(lane.barrier->isOpen(), how == "open", 10000);
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        bool openAtDrop = false;
        if (how == "link") {
            // The link drops at the first closed report taken as the boom not moved yet.
            g_onLine = [&lane, &openAtDrop](const QString &line) {
                if (!line.contains(QLatin1String("Boom not moved yet")) || openAtDrop)
                    return;
                openAtDrop = lane.barrier->isOpen();
                lane.sim.dropLink();
            };
        }
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        if (how == "link") {
            QVERIFY(lane.waitState(Barrier::Error, "Disconnected"));
            QVERIFY(openAtDrop);
            QCOMPARE(closedSpy.count(), 0);
        } else if (how == "close") {
            auto outcome = follow(lane.barrier->close());
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
            lane.sim.setStatusOverride(bits({20}, 1));
        } else {
            lane.sim.setStatusOverride(ClosedReady);
        }
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QVERIFY(!lane.barrier->isOpen());
    }
};

QTEST_GUILESS_MAIN(tst_Barrier)
#include "tst_barrier.moc"
