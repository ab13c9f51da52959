#include "Barrier.h"
#include "BarrierSimulator.h"
#include "Config.h"
#include "Net.h"
#include "SignalRecorder.h"
#include "TempFolder.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <functional>
#include <memory>
#include <utility>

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

// Between the barrier and its controller on loopback: passes the requests on
// at once, and holds the controller's answers while told to.
class HoldingProxy : public QObject
{
public:
    HoldingProxy(quint16 target, QElapsedTimer *clock)
        : m_target(target)
        , m_clock(clock)
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this]() {
            m_client = m_server.nextPendingConnection();
            m_upstream = new QTcpSocket(m_client);
            m_upstream->connectToHost(QHostAddress::LocalHost, m_target);
            QObject::connect(m_client, &QTcpSocket::readyRead, this, [this]() {
                requestAt = m_clock->elapsed();
                m_toUpstream += m_client->readAll();
                flushUpstream();
            });
            QObject::connect(m_upstream, &QTcpSocket::connected, this, [this]() { flushUpstream(); });
            QObject::connect(m_upstream, &QTcpSocket::readyRead, this, [this]() {
                m_held += m_upstream->readAll();
                if (m_holding)
                    ++heldAnswers;
                else
                    flushClient();
            });
        });
    }

    quint16 listen() { return m_server.listen(QHostAddress::LocalHost, 0) ? m_server.serverPort() : 0; }
    bool connected() const { return m_client; }

    void setHolding(bool holding)
    {
        m_holding = holding;
        if (!holding)
            flushClient();
    }

    qint64 requestAt = -1;
    int heldAnswers = 0;

private:
    void flushUpstream()
    {
        if (m_upstream && m_upstream->state() == QAbstractSocket::ConnectedState && !m_toUpstream.isEmpty())
            m_upstream->write(std::exchange(m_toUpstream, QByteArray()));
    }
    void flushClient()
    {
        if (m_client && !m_held.isEmpty())
            m_client->write(std::exchange(m_held, QByteArray()));
    }

    QTcpServer m_server;
    quint16 m_target;
    QElapsedTimer *m_clock;
    QTcpSocket *m_client = nullptr;
    QTcpSocket *m_upstream = nullptr;
    QByteArray m_toUpstream;
    QByteArray m_held;
    bool m_holding = false;
};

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

        // What the table of boomAtTheRealPoll follows of its lane, on the
        // test's clock.
        QElapsedTimer *clock = nullptr;
        QStringList problems;
        qint64 firstOpenAt = -1;
        qint64 openedAt = -1;  // the last accepted open command
        QList<qint64> closedAt;
        qint64 boomDownAt = -1; // the boom down again behind the vehicle
        qint64 faultAt = -1;
        bool faultCleared = false;
        bool readyAfterFault = false;
        QStringList states;
        // The barrier's requests go through it (a slow answer), when set.
        std::unique_ptr<HoldingProxy> proxy;

        void throughProxy()
        {
            proxy = std::make_unique<HoldingProxy>(port, clock);
            const quint16 proxyPort = proxy->listen();
            QVERIFY(proxyPort);
            config->set("barrier/timeout", 3000);
            config->set("barrier/url", QStringLiteral("127.0.0.1:%1").arg(proxyPort));
        }

        void follow(const QString &fault)
        {
            QObject::connect(barrier.get(), &Barrier::barrierClosed, &sim, [this]() { closedAt << clock->elapsed(); });
            QObject::connect(&sim, &BarrierSimulator::boomChanged, &sim, [this](BarrierSimulator::Boom boom) {
                if (boom == BarrierSimulator::Closed && openedAt >= 0 && boomDownAt < 0)
                    boomDownAt = clock->elapsed();
            });
            QObject::connect(barrier.get(), &Barrier::stateChanged, &sim, [this, fault]() {
                const QString reason = barrier->reason();
                states << QStringLiteral("%1 %2 %3").arg(clock->elapsed() - firstOpenAt).arg(barrier->stateString(), reason);
                if (fault.isEmpty() ? reason.startsWith(QLatin1String("Boom")) : reason == fault) {
                    if (faultAt < 0)
                        faultAt = clock->elapsed();
                } else if (faultAt >= 0 && reason != QLatin1String("Disconnected")) {
                    faultCleared = true;
                    readyAfterFault = readyAfterFault || barrier->state() == Barrier::Ready;
                }
            });
        }

        void openAgain()
        {
            barrier->open(false).done([this]() {
                openedAt = clock->elapsed();
                if (firstOpenAt < 0)
                    firstOpenAt = openedAt;
            });
        }

        QString story() const
        {
            return QStringLiteral("opened at %1, closed at [%2], boom down at %3, fault at %4; states: %5; %6")
                    .arg(openedAt - firstOpenAt)
                    .arg([this] {
                        QStringList list;
                        for (qint64 at : closedAt)
                            list << QString::number(at - firstOpenAt);
                        return list.join(',');
                    }())
                    .arg(boomDownAt < 0 ? -1 : boomDownAt - firstOpenAt)
                    .arg(faultAt < 0 ? -1 : faultAt - firstOpenAt)
                    .arg(states.join("; "), problems.join("; "));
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
        // (The closed bit wins for the open flag; the word itself is a boom fault.)
        QTest::newRow("closed bit wins over open bit") << OpenReady << bits({20, 23, 0}) << 0 << 0 << Barrier::Error
                                                       << "Boom reported closed and open at once" << false << false
                                                       << "[Barrier] ERROR: Boom reported closed and open at once";
        // Closed and open at once is that fault whatever motion the word also reports; a
        // motion bit after it neither clears the fault nor shows the motion.
        QTest::newRow("closed, open and opening bits") << ClosedReady << bits({20, 22, 23, 0}, 9) << 0 << 0 << Barrier::Error
                                                       << "Boom reported closed and open at once" << false << false
                                                       << "[Barrier] ERROR: Boom reported closed and open at once";
        QTest::newRow("closed, open and closing bits") << OpenReady << bits({20, 21, 23, 0}, 9) << 0 << 0 << Barrier::Error
                                                       << "Boom reported closed and open at once" << false << false
                                                       << "[Barrier] ERROR: Boom reported closed and open at once";
        QTest::newRow("opening bit joins closed and open bits") << bits({20, 23, 0}) << bits({20, 22, 23, 0}, 9) << 0 << 0
                                                                << Barrier::Error << "Boom reported closed and open at once"
                                                                << false << false
                                                                << "[Barrier] ERROR: Boom reported closed and open at once";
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
        // (Once: a word that keeps its fault neither clears nor raises it again.)
        if (!logLine.isEmpty())
            QVERIFY2(g_log.count(logLine) == 1, qPrintable(g_log.join('\n')));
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

    // An open command at the real poll and grace, with a controller and a
    // vehicle that behave as in the field: each case plays its steps from the
    // accepted command on, each on its own controller and all side by side,
    // and is judged by its closed reports (none, or one once the boom is down
    // again behind the vehicle) and by the boom fault it raised (none, kept,
    // or raised and then cleared by the boom's motion).
    void boomAtTheRealPoll()
    {
        using Act = std::function<void(Lane &)>;
        using When = std::function<bool(Lane &)>;
        struct Step
        {
            int at;     // ms after the command, at the earliest
            When when;  // and once this holds (none: at once)
            Act act;
            bool cycleDone = false; // the boom is down again behind the vehicle now
        };
        struct Case
        {
            QString name;
            Act setup;
            QVector<Step> steps;
            int closes;
            QString fault;
            bool faultCleared;
            int judgeAt; // ms after the first command, at the earliest
            bool proxied = false; // the controller's answers may be held back
        };
        const QString notOpened = QStringLiteral("Boom did not open after open command");
        const QString bothLimits = QStringLiteral("Boom reported closed and open at once");
        const When boomOpen = [](Lane &l) { return l.sim.boom() == BarrierSimulator::Open; };
        const When linkUp = [](Lane &l) { return l.barrier->clientState() == QModbusDevice::ConnectedState; };
        const Act cross = [](Lane &l) {
            Barrier *b = l.barrier.get();
            l.sim.crossLoopB(2500, [b] { return b->loopB(); });
        };
        const Act stall = [](Lane &l) { l.sim.setStalled(true); };
        auto lag = [](int msec) {
            return [msec](Lane &l) {
                l.sim.setTravelTime(2000);
                l.sim.setStartLag(msec);
            };
        };
        // The controller's status word hides the boom's motion (it opens and
        // closes between two polls, or while the link is down).
        auto reports = [](quint32 word) { return [word](Lane &l) { l.reportOnOpen(word); }; };
        const Act linkDown = [](Lane &l) { l.sim.stop(); };
        const Act linkBack = [](Lane &l) { QVERIFY(l.sim.start(l.port)); };
        auto expectLaneLoop = [](bool taken) {
            return [taken](Lane &l) {
                if (l.barrier->laneLoopFreed() != taken)
                    l.problems << QStringLiteral("lane loop freed taken: %1").arg(!taken);
            };
        };
        // A vehicle on loop B in words whose presence bit cannot be believed,
        // under words with no position (where a sound word would count).
        auto unsound = [](quint16 flag) {
            return [flag](Lane &l) {
                l.reportOnOpen(bits({0}));
                l.sim.setLoopBWord(flag);
            };
        };
        const QVector<Step> unsoundCrossing = {
            {1500, {}, [](Lane &l) { l.sim.setLoopBWord(l.sim.loopBWord() | BarrierSimulator::LoopOccupied); }},
            {3500, {}, [](Lane &l) { l.sim.setLoopBWord(l.sim.loopBWord() & ~BarrierSimulator::LoopOccupied); }}};
        const QString halfway = QStringLiteral("Boom stopped between positions");
        const Act repair = [](Lane &l) {
            if (l.barrier->reason() != QLatin1String("Boom did not open after open command") || !l.barrier->isOpen())
                l.problems << QStringLiteral("before the repair: %1 %2").arg(l.barrier->reason()).arg(l.barrier->isOpen());
            l.sim.setStalled(false);
        };

        const auto sinceNoPosition = std::make_shared<qint64>(0);
        const auto linkBackAt = std::make_shared<qint64>(0);

        const QVector<Case> cases = {
            {"start 0.3 s", lag(300), {{0, boomOpen, cross}}, 1, {}, false, 8000},
            {"start 3.5 s", lag(3500), {{0, boomOpen, cross}}, 1, {}, false, 12000},
            {"start 8 s", lag(8000), {{0, boomOpen, cross}}, 1, {}, false, 16000},
            {"dead motor, then repaired", stall, {{12500, {}, repair}, {0, boomOpen, cross}}, 1, notOpened, true, 13000},
            {"dead motor with the error bit", stall,
             {{500, {}, [](Lane &l) { l.sim.setStatusBit(BarrierSimulator::ErrorBit, true); }}}, 0, notOpened, false, 13000},
            {"vehicle backs off a dead boom", stall, {{2000, {}, expectLaneLoop(false)}}, 0, notOpened, false, 13000},
            {"lane loop freed before the command",
             [](Lane &l) {
                 if (l.barrier->laneLoopFreed())
                     l.problems << "taken before the command";
                 l.sim.setTravelTime(100);
                 l.reportOnOpen(ClosedReady);
             },
             {{300, {}, linkDown}, {600, {}, [](Lane &l) { l.sim.crossLoopB(500); }}, {2500, {}, linkBack}},
             0, notOpened, false, 13000},
            {"link lost at 0.3 s, start 4 s", lag(4000), {{300, {}, [](Lane &l) { l.sim.dropLink(); }}, {0, boomOpen, cross}},
             1, {}, false, 12000},
            {"link lost at 0.3 s, reconnection 5 s, start 6 s",
             [lag](Lane &l) {
                 lag(6000)(l);
                 l.barrier->setReconnectInterval(5000);
             },
             {{300, {}, [](Lane &l) { l.sim.dropLink(); }}, {0, boomOpen, cross}}, 1, {}, false, 14000},
            // Loop B alone under words that report the boom down is no crossing.
            {"boom cycles between polls, crossing seen on loop B", reports(ClosedReady),
             {{1500, {}, cross}}, 0, notOpened, false, 13000},
            {"loop B flickers under a dead motor", stall,
             {{1500, {}, [](Lane &l) { l.sim.setLoopBFlicker(1500); }}, {9000, {}, [](Lane &l) { l.sim.setLoopBFlicker(0); }}},
             0, notOpened, false, 13000},
            {"loop B the only evidence, words with no position", reports(bits({0})),
             {{1500, {}, cross},
              {0, [](Lane &l) { return !l.sim.isCrossing(); }, [](Lane &l) { l.sim.setStatusOverride(ClosedReady); }, true}},
             1, {}, false, 5000},
            // The crossing clears the fault raised before it.
            {"loop B crossed after the fault, words with no position", reports(bits({0})),
             {{0, [](Lane &l) { return l.faultAt >= 0; }, cross},
              {0, [](Lane &l) { return !l.sim.isCrossing(); },
               [](Lane &l) {
                   if (l.barrier->state() != Barrier::Ready)
                       l.problems << QStringLiteral("after the crossing: %1").arg(l.barrier->reason());
                   l.sim.setStatusOverride(ClosedReady);
               },
               true}},
             1, notOpened, true, 13000},
            // A free read of loop B before this command does not count: under
            // words with no position, the vehicle already on loop B is no crossing.
            {"loop B free before the second command", stall,
             {{1500, {}, [](Lane &l) { l.sim.setLoopB(true); }},
              // (Once a read showed the vehicle on it: a loaded machine polls late.)
              {2500, [](Lane &l) { return l.barrier->loopB(); }, [](Lane &l) {
                   l.sim.setStatusOverride(bits({0}));
                   l.openAgain();
               }}},
             0, notOpened, false, 15000},
            {"boom cycles between polls, nothing seen",
             [](Lane &l) {
                 l.sim.setTravelTime(100);
                 l.reportOnOpen(ClosedReady);
             },
             {{600, {}, [](Lane &l) { l.sim.crossLoopB(100); }}}, 0, notOpened, false, 13000},
            {"link lost while the boom cycles, crossing seen on loop B", reports(ClosedReady),
             {{300, {}, linkDown}, {1500, {}, linkBack},
              // Loop B is read free after the reconnection (a poll shows loop A), then crossed.
              {2500, linkUp, [](Lane &l) { l.sim.setLoopA(true); }},
              {0, [](Lane &l) { return l.barrier->loopA(); }, cross}},
             0, notOpened, false, 13000},
            {"link lost while the boom cycles, lane loop freed", reports(ClosedReady),
             {{300, {}, linkDown}, {600, {}, [](Lane &l) { l.sim.crossLoopB(500); }}, {2500, {}, linkBack},
              {4000, linkUp, expectLaneLoop(true), true}},
             1, {}, false, 5000},
            {"loop B crossed in inactive words", unsound(BarrierSimulator::LoopInactive), unsoundCrossing, 0, notOpened, false, 13000},
            {"loop B crossed in short-circuit words", unsound(BarrierSimulator::LoopShortCircuit), unsoundCrossing, 0, notOpened,
             false, 13000},
            {"loop B crossed in faulty words", unsound(BarrierSimulator::LoopFault), unsoundCrossing, 0, notOpened, false, 13000},
            {"loop B occupied since before the command",
             [](Lane &l) {
                 l.sim.setLoopB(true);
                 l.reportOnOpen(ClosedReady);
             },
             {}, 0, notOpened, false, 13000},
            {"second open during the wait", stall,
             {{5000, {}, [](Lane &l) { l.openAgain(); }}}, 0, notOpened, false, 16000},
            // A limit switch stuck: its own fault at once, which no later fault replaces.
            {"closed and open bits at once", reports(bits({20, 23, 0})), {}, 0, bothLimits, false, 13000},
            {"closed and open bits once the boom opened", lag(0),
             {{0, boomOpen, [](Lane &l) { l.sim.setStatusOverride(bits({20, 23, 0}, 5)); }}}, 0, bothLimits, false, 8000},
            {"stuck opening", reports(bits({20, 22, 0}, 9)), {}, 0, "Boom stuck opening", false, 14000},
            {"stuck opening, then open", reports(bits({20, 22, 0}, 7)),
             {{0, [](Lane &l) { return l.faultAt >= 0; }, [](Lane &l) { l.sim.clearStatusOverride(); }}},
             0, "Boom stuck opening", true, 14000},
            // Seen moving, then in no position: stopped half-way.
            {"stopped half-way", lag(0),
             {{0, boomOpen, [](Lane &l) { l.sim.setStatusOverride(bits({0}, 45)); }},
              // The ready bit goes: still no position, the fault stays.
              {0, [](Lane &l) { return l.faultAt >= 0; }, [](Lane &l) { l.sim.setStatusOverride(bits({}, 45)); }}},
             0, halfway, false, 15000},
            {"stopped half-way while opening, then open",
             [](Lane &l) {
                 l.sim.setTravelTime(6000);
                 l.sim.setHalfway(true);
             },
             {{0, [](Lane &l) { return l.faultAt >= 0; }, [](Lane &l) { l.sim.setHalfway(false); }},
              {0, boomOpen, [](Lane &l) {
                   if (l.barrier->reason() == QLatin1String("Boom stopped between positions"))
                       l.problems << "not cleared by the open boom";
               }}},
             0, halfway, true, 15000},
            // A full cycle ends the motion: words with no position after the
            // boom closed behind the vehicle are no half-way stop.
            {"full cycle, then words with no position", lag(0),
             {{0, boomOpen, cross},
              {0, [](Lane &l) { return !l.closedAt.isEmpty(); },
               [sinceNoPosition](Lane &l) {
                   l.sim.setStatusOverride(bits({0}));
                   *sinceNoPosition = l.clock->elapsed();
               }},
              {0, [sinceNoPosition](Lane &l) { return l.clock->elapsed() - *sinceNoPosition >= Barrier::OpenGraceMsec + 2500; },
               [](Lane &) {}}},
             1, {}, false, 8000},
            // Half-way words before a lost link say nothing after it: the
            // time runs from the first such word read on the new link.
            {"stopped half-way, link lost, still half-way after the reconnection", lag(0),
             {{0, boomOpen, [](Lane &l) { l.sim.setStatusOverride(bits({0}, 45)); }},
              {4000, {}, linkDown},
              {Barrier::OpenGraceMsec + 4000, {},
               [linkBackAt](Lane &l) {
                   QVERIFY(l.sim.start(l.port));
                   *linkBackAt = l.clock->elapsed();
               }},
              {0, [](Lane &l) { return l.faultAt >= 0; },
               [linkBackAt](Lane &l) {
                   if (l.faultAt - *linkBackAt < Barrier::OpenGraceMsec)
                       l.problems << QStringLiteral("half-way %1 ms after the reconnection").arg(l.faultAt - *linkBackAt);
               }}},
             0, halfway, false, 15000},
            // The controller's fault bits keep its reason over the boom fault.
            {"stopped half-way, then the homing bit", lag(0),
             {{0, boomOpen, [](Lane &l) { l.sim.setStatusOverride(bits({0}, 45)); }},
              {0, [](Lane &l) { return l.faultAt >= 0; }, [](Lane &l) { l.sim.setStatusOverride(bits({2}, 45)); }},
              {17000, {}, [](Lane &l) {
                   if (l.barrier->reason() != QLatin1String("Homing not performed"))
                       l.problems << QStringLiteral("reason: %1").arg(l.barrier->reason());
               }}},
             0, halfway, true, 17000},
            // Before any motion, words with no position change nothing: the
            // open command waits as for a dead motor.
            // (Then words that change and still report no position keep the fault.)
            {"no position before any motion", reports(bits({0})),
             {{0, [](Lane &l) { return l.faultAt >= 0; }, [](Lane &l) { l.sim.setStatusOverride(bits({})); }},
              {13000, {}, [](Lane &l) { l.sim.setStatusOverride(bits({0})); }}},
             0, notOpened, false, 16000},
            // The controller's own fault says why the boom stopped.
            {"no position with the homing bit", lag(0),
             {{0, boomOpen, [](Lane &l) { l.sim.setStatusOverride(bits({2}, 45)); }},
              {14000, {}, [](Lane &l) {
                   if (l.barrier->reason() != QLatin1String("Homing not performed"))
                       l.problems << QStringLiteral("reason: %1").arg(l.barrier->reason());
               }}},
             0, {}, false, 14000},
            {"stuck closing", lag(0),
             {{0, boomOpen, [](Lane &l) { l.sim.setStatusOverride(bits({21, 0}, 45)); }}}, 0, "Boom stuck closing", false, 15000},
            // The read sent just before the grace ends is answered after it,
            // with the boom still down; the boom starts before the grace ends.
            {"read sent within the grace, answered after it", stall,
             {{8500, {}, [](Lane &l) { l.proxy->setHolding(true); }},
              {0, [](Lane &l) { return l.proxy->heldAnswers > 0; }, [](Lane &l) { l.sim.setStalled(false); }},
              {10300, {},
               [](Lane &l) {
                   if (l.proxy->requestAt - l.firstOpenAt >= Barrier::OpenGraceMsec - 50)
                       l.problems << QStringLiteral("held read sent at %1").arg(l.proxy->requestAt - l.firstOpenAt);
                   l.proxy->setHolding(false);
               }},
              {0, boomOpen, cross}},
             1, {}, false, 12000, true},
            {"fault kept over a reconnection", stall, {{12000, {}, [](Lane &l) { l.sim.dropLink(); }}}, 0, notOpened, false, 15000},
            {"grace ends with the link down", stall,
             {{8000, {}, linkDown},
              {12500, {}, [](Lane &l) {
                   if (l.barrier->reason() != QLatin1String("Disconnected") || l.faultAt >= 0)
                       l.problems << QStringLiteral("link down at the grace: %1").arg(l.barrier->reason());
                   QVERIFY(l.sim.start(l.port));
               }}},
             0, notOpened, false, 15000},
        };

        QElapsedTimer clock;
        clock.start();
        std::vector<std::unique_ptr<Lane>> lanes;
        for (const Case &c : cases) {
            auto lane = std::make_unique<Lane>();
            lane->clock = &clock;
            lane->barrier->setStatusInterval(1000);
            lane->follow(c.fault);
            if (c.proxied)
                lane->throughProxy();
            lanes.push_back(std::move(lane));
        }
        for (auto &lane : lanes) {
            QVERIFY(lane->waitState(Barrier::Ready));
            if (lane->proxy) {
                QTRY_VERIFY_WITH_TIMEOUT(lane->proxy->connected(), 10000);
                QVERIFY(lane->waitState(Barrier::Ready));
            }
        }
        for (int i = 0; i < cases.size(); ++i) {
            if (cases[i].setup)
                cases[i].setup(*lanes[i]);
        }
        for (auto &lane : lanes)
            lane->openAgain();
        for (auto &lane : lanes)
            QTRY_VERIFY_WITH_TIMEOUT(lane->openedAt >= 0, 10000);

        // Every step in order, then the judgement once its time has come.
        std::vector<int> next(cases.size(), 0);
        std::vector<bool> judged(cases.size(), false);
        int left = int(cases.size());
        while (left > 0 && clock.elapsed() < 90000) {
            QTest::qWait(10);
            for (int i = 0; i < cases.size(); ++i) {
                const Case &c = cases[i];
                Lane &lane = *lanes[i];
                const qint64 since = clock.elapsed() - lane.firstOpenAt;
                while (next[i] < c.steps.size()) {
                    const Step &step = c.steps[next[i]];
                    if (since < step.at || (step.when && !step.when(lane)))
                        break;
                    if (step.cycleDone)
                        lane.boomDownAt = clock.elapsed();
                    step.act(lane);
                    ++next[i];
                }
                if (judged[i] || next[i] < c.steps.size() || since < c.judgeAt)
                    continue;
                if (!c.fault.isEmpty() && lane.faultAt < 0)
                    continue;
                // A close is judged two polls after it came, so that a second one would show.
                if (c.closes > 0 && (lane.closedAt.size() < c.closes || clock.elapsed() - lane.closedAt.last() < 2500))
                    continue;
                judged[i] = true;
                --left;
            }
        }
        QStringList unjudged;
        for (int i = 0; i < cases.size(); ++i) {
            if (!judged[i])
                unjudged << cases[i].name + QStringLiteral(" (step %1): ").arg(next[i]) + lanes[i]->story();
        }
        QVERIFY2(unjudged.isEmpty(), qPrintable(unjudged.join('\n')));

        for (int i = 0; i < cases.size(); ++i) {
            const Case &c = cases[i];
            Lane &lane = *lanes[i];
            const QString what = c.name + QStringLiteral(": ") + lane.story();
            QVERIFY2(lane.problems.isEmpty(), qPrintable(what));
            QVERIFY2(lane.closedAt.size() == c.closes, qPrintable(what));
            if (c.closes > 0) {
                // Down behind the vehicle first, and reported by a poll after that.
                QVERIFY2(lane.boomDownAt >= 0 && lane.closedAt.first() >= lane.boomDownAt, qPrintable(what));
                QVERIFY2(!lane.barrier->isOpen(), qPrintable(what));
            } else {
                QVERIFY2(lane.barrier->isOpen(), qPrintable(what));
            }
            if (c.fault.isEmpty()) {
                QVERIFY2(lane.faultAt < 0, qPrintable(what));
                continue;
            }
            // Raised only by a read sent after the grace from the last accepted command (a word
            // that contradicts itself, at once).
            if (c.fault != bothLimits)
                QVERIFY2(lane.faultAt >= lane.openedAt + Barrier::OpenGraceMsec - 50, qPrintable(what));
            QVERIFY2(lane.faultCleared == c.faultCleared, qPrintable(what));
            if (!c.faultCleared) {
                QVERIFY2(lane.barrier->state() == Barrier::Error && lane.barrier->reason() == c.fault, qPrintable(what));
                QVERIFY2(!lane.readyAfterFault, qPrintable(what));
            }
        }
        QCOMPARE(g_log.count("[Barrier] ERROR: Boom reported closed and open at once"), 2);
        QCOMPARE(g_log.count("[Barrier] ERROR: Boom stuck opening"), 2);
        QCOMPARE(g_log.count("[Barrier] ERROR: Boom stuck closing"), 1);
        QCOMPARE(g_log.count("[Barrier] ERROR: Boom stopped between positions"), 4);
        // Once per command that loop B changed under a closed boom.
        // (A 100 ms crossing may fall on a poll.)
        const int underClosed = g_log.count("[Barrier] WARN: Loop B occupied under a closed boom : not taken as a crossing");
        QVERIFY2(underClosed == 4 || underClosed == 5, qPrintable(QString::number(underClosed)));
    }

    // The boom fault is one ERROR line per command: a reconnection, or a
    // word that changes without the boom moving, neither clears it nor logs
    // it again; the boom's motion clears it, and the next command's wait may
    // raise it anew.
    void boomFaultLinesOnce()
    {
        Lane lane;
        lane.barrier->setOpenGrace(300);
        lane.sim.setStalled(true);
        QVERIFY(lane.waitState(Barrier::Ready));
        const QString line = QStringLiteral("[Barrier] ERROR: Boom did not open after open command");
        const QString reason = QStringLiteral("Boom did not open after open command");
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        QVERIFY(lane.waitState(Barrier::Error, reason));
        QVERIFY(lane.poll());
        QCOMPARE(g_log.count(line), 1);

        QStringList seen;
        connect(lane.barrier.get(), &Barrier::stateChanged, this,
                [&seen, &lane]() { seen << lane.barrier->stateString() + ' ' + lane.barrier->reason(); });
        lane.sim.dropLink();
        QVERIFY(lane.waitState(Barrier::Error, "Disconnected"));
        QVERIFY(lane.waitState(Barrier::Error, reason));
        // Ready only: the ready bit comes and goes, the boom stays down.
        lane.sim.setStatusBit(BarrierSimulator::TemperatureBit, true);
        QVERIFY(lane.waitState(Barrier::Error, reason));
        lane.sim.setStatusBit(BarrierSimulator::TemperatureBit, false);
        QVERIFY(lane.poll());
        QVERIFY(lane.poll());
        QCOMPARE(lane.barrier->reason(), reason);
        QCOMPARE(g_log.count(line), 1);
        QVERIFY2(!seen.contains("Ready "), qPrintable(seen.join(", ")));
        QCOMPARE(closedSpy.count(), 0);
        QVERIFY(lane.barrier->isOpen());

        // Repaired: the boom opens, the fault ends; the vehicle goes through.
        lane.sim.setStalled(false);
        QVERIFY(lane.waitState(Barrier::Ready));
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim.boom(), BarrierSimulator::Open, 10000);
        Barrier *b = lane.barrier.get();
        lane.sim.crossLoopB(100, [b] { return b->loopB(); });
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QCOMPARE(g_log.count(line), 1);

        // The next command waits anew, and may fail anew.
        lane.sim.setStalled(true);
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        QVERIFY(lane.waitState(Barrier::Error, reason));
        QCOMPARE(g_log.count(line), 2);
    }

    // A boom stopped between positions keeps that fault while it stands
    // there: an open that does not move it does not replace the fault's
    // text. Read down, still not opened, the boom shows the open's fault.
    void halfwayFaultKeptOverAnOpen()
    {
        Lane lane;
        lane.barrier->setOpenGrace(300);
        QVERIFY(lane.waitState(Barrier::Ready));
        const QString halfway = QStringLiteral("Boom stopped between positions");
        const QString notOpened = QStringLiteral("Boom did not open after open command");
        lane.sim.setStatusOverride(bits({22, 0}, 30));
        QVERIFY(lane.waitState(Barrier::Busy, "Opening"));
        lane.sim.setStatusOverride(bits({0}, 45));
        QVERIFY(lane.waitState(Barrier::Error, halfway));
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        // Reads sent well after the open's grace of 300 ms ran out.
        QElapsedTimer since;
        since.start();
        while (since.elapsed() < 900)
            QVERIFY(lane.poll());
        QVERIFY(lane.poll());
        QCOMPARE(lane.barrier->reason(), halfway);
        QVERIFY2(!g_log.contains("[Barrier] ERROR: " + notOpened), qPrintable(g_log.join('\n')));

        lane.sim.setStatusOverride(ClosedReady);
        QVERIFY(lane.waitState(Barrier::Error, notOpened));
        QCOMPARE(g_log.count("[Barrier] ERROR: " + notOpened), 1);
    }

    // A word that reports the boom closed and opening at once is the boom on
    // its way up: never taken as closed, and evidence that the boom moved,
    // so that the next closed report is the boom closed.
    void closedAndOpeningWord()
    {
        Lane lane;
        QVERIFY(lane.closedAtRealPoll(Barrier::OpenGraceMsec));
        lane.reportOnOpen(bits({20, 22, 0}, 9));
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        auto outcome = follow(lane.barrier->open(false));
        QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        QVERIFY(lane.waitState(Barrier::Busy, "Opening"));
        QVERIFY(lane.poll());
        QCOMPARE(closedSpy.count(), 0);
        QVERIFY(lane.barrier->isOpen());
        QCOMPARE(lane.barrier->reason(), QStringLiteral("Opening"));

        lane.sim.setStatusOverride(ClosedReady);
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QVERIFY(!lane.barrier->isOpen());
        QCOMPARE(lane.barrier->state(), Barrier::Ready);
    }

    // The wait for evidence ends where the boom's closed report needs none:
    // an operator's close command (even with the boom reporting the same
    // word as before). A boom already open when the command went out says
    // nothing of that command: it needs a read sent after it that shows the
    // boom away from its closed position.
    void waitForMotionEnds_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<quint32>("after");
        QTest::newRow("close command") << "close" << bits({20}, 1);
        QTest::newRow("close command, same word") << "close" << ClosedReady;
        QTest::newRow("boom already open") << "open" << ClosedReady;
    }

    void waitForMotionEnds()
    {
        QFETCH(QString, how);
        QFETCH(quint32, after);
        Lane lane;
        lane.sim.setStatusOverride(how == "open" ? OpenReady : ClosedReady);
        QVERIFY(lane.waitState(Barrier::Ready));
        QTRY_COMPARE_WITH_TIMEOUT(lane.barrier->isOpen(), how == "open", 10000);
        QSignalSpy closedSpy(lane.barrier.get(), &Barrier::barrierClosed);
        if (how == "open")
            lane.reportOnOpen(ClosedReady); // closed the moment the command came
        {
            auto outcome = follow(lane.barrier->open(false));
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        if (how == "open") {
            QVERIFY(lane.poll());
            QVERIFY(lane.poll());
            QCOMPARE(closedSpy.count(), 0);
            QVERIFY(lane.barrier->isOpen());
            lane.sim.setStatusOverride(OpenReady);
            QVERIFY(lane.poll());
            QCOMPARE(closedSpy.count(), 0);
        }
        if (how == "close") {
            QVERIFY(lane.poll());
            QCOMPARE(closedSpy.count(), 0);
            auto outcome = follow(lane.barrier->close());
            QTRY_COMPARE_WITH_TIMEOUT(outcome->resolved, 1, 10000);
        }
        lane.sim.setStatusOverride(after);
        QTRY_COMPARE_WITH_TIMEOUT(closedSpy.count(), 1, 10000);
        QVERIFY(!lane.barrier->isOpen());
        QVERIFY(g_log.filter("ERROR: Boom").isEmpty());
    }

    // A boom found open at the program's start (no priority bit, no passage):
    // one WARN at once; closed once, after every loop read free for the
    // grace, at the real poll; with a vehicle on loop A nothing is sent, and
    // the boom standing open at an idle lane is the barrier's fault.
    void openAtStart_data()
    {
        QTest::addColumn<bool>("loopA");
        QTest::newRow("every loop free") << false;
        QTest::newRow("loop A occupied") << true;
    }

    void openAtStart()
    {
        QFETCH(bool, loopA);
        Lane lane(1000, false);
        lane.barrier->setStatusInterval(1000);
        lane.sim.command(1);
        QTRY_COMPARE_WITH_TIMEOUT(lane.sim.boom(), BarrierSimulator::Open, 10000);
        lane.sim.setLoopA(loopA);
        lane.sim.clearCommands();
        QVERIFY(lane.sim.start(lane.port));
        const QString warn = QStringLiteral("[Barrier] WARN: Boom open at start");
        QTRY_VERIFY_WITH_TIMEOUT(g_log.filter(warn).size() == 1, 10000);
        QElapsedTimer sinceWarn;
        sinceWarn.start();
        if (!loopA) {
            QSignalSpy closeSpy(&lane.sim, &BarrierSimulator::commandWritten);
            QTRY_COMPARE_WITH_TIMEOUT(lane.sim.boom(), BarrierSimulator::Closed, 3 * Barrier::IdleGraceMsec);
            QVERIFY2(sinceWarn.elapsed() >= Barrier::IdleGraceMsec - 1000, qPrintable(QString::number(sinceWarn.elapsed())));
            QCOMPARE(lane.sim.commands(), QList<int>{2});
            QVERIFY(lane.waitState(Barrier::Ready));
        } else {
            const QString fault = QStringLiteral("Boom open at an idle lane");
            QTRY_COMPARE_WITH_TIMEOUT(lane.barrier->reason(), fault, 3 * Barrier::IdleGraceMsec);
            QCOMPARE(lane.barrier->state(), Barrier::Error);
            QVERIFY(sinceWarn.elapsed() >= Barrier::IdleGraceMsec - 1000);
            QVERIFY(lane.poll());
            QCOMPARE(lane.sim.commands(), QList<int>{});
            QCOMPARE(lane.sim.boom(), BarrierSimulator::Open);
            // Closed by hand: the fault ends.
            lane.sim.setLoopA(false);
            lane.sim.command(2);
            QVERIFY(lane.waitState(Barrier::Ready));
        }
        QCOMPARE(g_log.filter(warn).size(), 1);
    }
};

QTEST_GUILESS_MAIN(tst_Barrier)
#include "tst_barrier.moc"
