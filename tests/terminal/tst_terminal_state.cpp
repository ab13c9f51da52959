#include "SignalRecorder.h"
#include "TerminalFixture.h"
#include "Utils.h"
#include "Zone.h"

#include <QSignalSpy>
#include <QtTest>

using lane::Timeout;

// The terminal's readiness state, the engine it starts and stops, and the
// lane's life across start, stop, pause, resume and type changes.
class tst_TerminalState : public QObject
{
    Q_OBJECT

    LaneEnvironment env;

    std::unique_ptr<TerminalLane> make(const LaneOptions &options = LaneOptions()) { return env.make(options); }

    // A started lane, Ready with its first engine at Idle.
    std::unique_ptr<TerminalLane> readyLane()
    {
        auto lane = make();
        lane->terminal->start();
        if (!lane->waitState(Terminal::Ready) || !lane->waitSession(Session::Idle))
            return nullptr;
        return lane;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(env.start());
    }

    // Every check that fails gives its own reason, and the first failing
    // check wins: each row mends the check that failed last, and the next
    // one in order speaks.
    void readinessChecksInOrder()
    {
        LaneOptions options;
        options.ids = false;
        options.registered = false;
        options.barrier = false;
        options.model = "UNKNOWN-1";
        options.engines = false;
        auto lane = make(options);
        TerminalLane &l = *lane;
        l.machine->setReaderFault(CardMachineSimulator::ReaderError, "Antenna fault");
        // Registration refused until the test says otherwise.
        l.bo.setAnswer(BackOfficeSimulator::ApiPrefix + "register", BackOfficeSimulator::status(500));
        l.terminal->start();
        l.tick();
        QVERIFY(l.waitState(Terminal::Error, "Terminal not registered"));

        // Registered, then disabled by the back-office.
        l.terminal->database()->setParam("apiKey", "key-1");
        l.bo.setApiKey("key-1");
        l.bo.clearAnswers();
        l.bo.setDisabled(true);
        l.tick();
        QVERIFY(l.waitState(Terminal::Error, "Terminal disabled"));
        l.bo.setDisabled(false);
        l.tick(); // the ids are missing: the client reports Error, which passes

        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->cardIssuer()->state(), manager::CardIssuer::Error, Timeout);
        QVERIFY(!l.terminal->cardIssuer()->reason().isEmpty());
        QVERIFY(l.waitState(Terminal::Error, l.terminal->cardIssuer()->reason()));

        l.machine->clearReaderFault();
        QVERIFY(l.waitState(Terminal::Error, "Barrier inactive"));

        l.barrierSim.setStatusBit(BarrierSimulator::PriorityBit, true);
        QVERIFY(l.startBarrier());
        QVERIFY(l.waitState(Terminal::Error, "Barrier priority open"));

        l.barrierSim.setStatusBit(BarrierSimulator::PriorityBit, false);
        QVERIFY(l.waitState(Terminal::Error, "Missing Device id"));
        l.writeId("serialnumber", "VT-0009");
        QVERIFY(l.waitState(Terminal::Error, "Missing Customs id"));
        l.writeId("customsId", "12");
        QVERIFY(l.waitState(Terminal::Error, "Missing Location id"));
        l.writeId("locationId", "4");
        QVERIFY(l.waitState(Terminal::Error, "Missing Terminal type"));

        // A known type for which no engine is made.
        l.terminal->setEngineFactory([](const QString &, Terminal *) { return QSharedPointer<Engine>(); });
        l.machine->setModel(CardMachineSimulator::ModelIssue);
        QVERIFY(l.waitState(Terminal::Error, "Unsupported dispenser model"));
        QVERIFY(!l.terminal->engine());

        // With an engine for the type the lane is Ready, and the engine is
        // made once: later updates find it.
        l.useTestEngines();
        l.machine->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        l.terminal->updateState();
        l.terminal->updateState();
        QCOMPARE(l.engines.size(), 1);
        QCOMPARE(l.terminal->state(), Terminal::Ready);
    }

    // A change of reason at the same state is logged and printed again; the
    // engine, already stopped, is not called again.
    void newReasonInError()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TestEngine *engine = lane->engine();
        lane->barrierSim.stop();
        QVERIFY(lane->waitState(Terminal::Error, "Barrier inactive"));
        QVERIFY(lane->waitSession(Session::Stopped));
        const int stops = engine->stops;
        LogCapture log;
        lane->machine->setReaderFault(CardMachineSimulator::ReaderError, "Antenna fault");
        QTRY_COMPARE_WITH_TIMEOUT(lane->terminal->cardIssuer()->state(), manager::CardIssuer::Error, Timeout);
        QVERIFY(lane->waitState(Terminal::Error, lane->terminal->cardIssuer()->reason()));
        QVERIFY(!lane::logTexts(log, "State changed : (3) Error (reason=").isEmpty());
        QVERIFY(!lane::logTexts(log, " TERMINAL STATE").isEmpty());
        lane::waitPast(0);
        QCOMPARE(engine->stops, stops);
        QCOMPARE(engine->starts, 1);
    }

    // An error between passages stops the engine, and the lane starts again
    // when the error is gone; an error during a passage waits for its end.
    void engineFollowsTheState()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        LogCapture log;
        QVERIFY(l.openPassage());
        l.barrierSim.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!l.terminal->barrier()->active(), Timeout);
        QCOMPARE(l.terminal->state(), Terminal::Ready);
        QVERIFY(l.terminal->isOccupied());

        l.engine()->simButtonPressed(); // passage ends well, back to Idle after the delay
        QVERIFY(l.waitState(Terminal::Error, "Barrier inactive"));
        QVERIFY(l.waitSession(Session::Stopped));
        QCOMPARE(lane::logTexts(log, "WARN: Terminal in error state : stopping engine").size(), 1);
        QVERIFY(l.terminal->isOccupied()); // a stopped lane counts as occupied

        QVERIFY(l.startBarrier());
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        QCOMPARE(lane::logTexts(log, "WARN: Terminal recovered from error: starting engine").size(), 1);
        QVERIFY(!l.terminal->isOccupied());
        QCOMPARE(l.engines.size(), 1);
    }

    // The engine's passage signals are the terminal's, and the zone follows them.
    void sessionSignalsForwarded()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        lane->config->set("zone/terminal", QStringLiteral("mqtt://127.0.0.1:%1/peer").arg(env.broker.port()));
        QVERIFY(lane->terminal->zone()->isEnabled());
        QSignalSpy started(lane->terminal.get(), &Terminal::sessionStarted);
        QSignalSpy finished(lane->terminal.get(), &Terminal::sessionFinished);
        QSignalSpy occupiedChanged(lane->terminal.get(), &Terminal::isOccupiedChanged);
        QVERIFY(lane->openPassage());
        QTRY_COMPARE_WITH_TIMEOUT(started.count(), 1, Timeout);
        lane->engine()->simButtonPressed();
        QTRY_COMPARE_WITH_TIMEOUT(finished.count(), 1, Timeout);
        QCOMPARE(finished.at(0).at(0).toBool(), true);
        QVERIFY(lane->terminal->zone()->isOccupied());
        QVERIFY(lane->waitSession(Session::Idle));
        QVERIFY(occupiedChanged.count() >= 2);
    }

    // A lane whose devices are all there when it starts is Ready at once,
    // with one engine started once.
    void startWithEverythingInPlace()
    {
        auto lane = make();
        TerminalLane &l = *lane;
        QTRY_VERIFY_WITH_TIMEOUT(l.terminal->barrier()->active(), Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->dispenser()->model(), CardMachineSimulator::ModelIssue, Timeout);
        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->cardIssuer()->state(), manager::CardIssuer::Ready, Timeout);
        l.terminal->start();
        QCOMPARE(l.terminal->state(), Terminal::Ready);
        QCOMPARE(l.terminal->type(), Terminal::VendingType);
        QVERIFY(l.waitSession(Session::Idle));
        lane::waitPast(0);
        QCOMPARE(l.engines.size(), 1);
        QCOMPARE(l.engine()->starts, 1);
    }

    // start only from Init or Stopped; stop only once.
    void startAndStopAreIdempotent()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        LogCapture log;
        lane->terminal->start();
        QCOMPARE(lane::logTexts(log, "Starting Terminal engine").size(), 0);
        QCOMPARE(lane->engine()->starts, 1);

        lane->terminal->stop();
        lane->terminal->stop();
        QCOMPARE(lane::logTexts(log, "Stopping Terminal engine").size(), 1);
        QCOMPARE(lane->terminal->state(), Terminal::Stopped);
        QCOMPARE(lane->terminal->reason(), QString("User request"));
        QCOMPARE(lane->terminal->session()->state(), Session::Stopped);
        QCOMPARE(lane->terminal->cardBO()->state(), Backend::CardBO::Stopped);
    }

    // A stopped terminal stays Stopped whatever happens, until start; start
    // after stop wires the terminal once, not twice.
    void stoppedStaysStopped()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->cardBO()->state(), Backend::CardBO::Online, Timeout);
        l.terminal->stop();
        SignalRecorder states(l.terminal.get());

        // Back-office, barrier and identity changes while stopped.
        l.terminal->cardBO()->start();
        l.tick();
        l.barrierSim.stop();
        QTRY_VERIFY_WITH_TIMEOUT(!l.terminal->barrier()->active(), Timeout);
        QVERIFY(l.startBarrier());
        QTRY_VERIFY_WITH_TIMEOUT(l.terminal->barrier()->active(), Timeout);
        l.terminal->updateState();
        lane::waitPast(0);
        QCOMPARE(l.terminal->state(), Terminal::Stopped);
        QCOMPARE(l.terminal->reason(), QString("User request"));
        QCOMPARE(l.terminal->session()->state(), Session::Stopped);
        QVERIFY(!states.names().contains("stateChanged"));

        // Started again it runs, with one connection per signal.
        l.terminal->start();
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        const int before = l.terminal->storageBox()->count();
        emit l.terminal->cardIssuer()->cardDisposed(Tag::Ptr());
        QCOMPARE(l.terminal->storageBox()->count(), before + 1);
        lane::waitPast(0);
        QCOMPARE(l.terminal->storageBox()->count(), before + 1);
    }

    // A lane stopped and started again twice follows the back-office client
    // once: one of its state changes runs one readiness update (here seen by
    // the engine check, which tries to make the engine on every update).
    void backOfficeFollowedOnce()
    {
        auto lane = make();
        TerminalLane &l = *lane;
        l.terminal->setEngineFactory([](const QString &, Terminal *) { return QSharedPointer<Engine>(); });
        l.terminal->start();
        QVERIFY(l.waitState(Terminal::Error, "Unsupported dispenser model"));
        for (int i = 0; i < 2; ++i) {
            l.terminal->stop();
            l.terminal->start();
        }
        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->cardBO()->state(), Backend::CardBO::Online, Timeout);
        lane::waitPast(0);
        LogCapture log;
        l.terminal->cardBO()->stop();
        lane::waitPast(0);
        QCOMPARE(lane::logTexts(log, "Creating terminal engine for").size(), 1);
    }

    // The engine follow-up of a state change that a stop overtakes finds the
    // terminal stopped and leaves the engine stopped.
    void engineFollowUpAfterStop()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        Terminal *t = l.terminal.get();
        auto connection = std::make_shared<QMetaObject::Connection>();
        *connection = connect(t, &Terminal::stateChanged, t, [t, connection] {
            if (t->state() != Terminal::Error)
                return;
            disconnect(*connection);
            t->stop();
        });
        LogCapture log;
        l.barrierSim.stop();
        QVERIFY(l.waitState(Terminal::Stopped, "User request"));
        lane::waitPast(0);
        QCOMPARE(t->session()->state(), Session::Stopped);
        QCOMPARE(l.engine()->starts, 1);
        QVERIFY(lane::logTexts(log, "starting engine").isEmpty());
    }

    // pause stops the lane for maintenance; no readiness change restarts it,
    // and resume starts it only when the terminal is Ready.
    void pauseAndResume()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        l.terminal->pause();
        QCOMPARE(l.terminal->session()->state(), Session::Stopped);

        // Error and back to Ready: the paused lane stays paused.
        l.barrierSim.stop();
        QVERIFY(l.waitState(Terminal::Error, "Barrier inactive"));
        QVERIFY(l.startBarrier());
        QVERIFY(l.waitState(Terminal::Ready));
        lane::waitPast(0);
        QCOMPARE(l.terminal->session()->state(), Session::Stopped);

        // Resume while in error: the lane stays closed, and opens once Ready.
        l.barrierSim.stop();
        QVERIFY(l.waitState(Terminal::Error, "Barrier inactive"));
        l.terminal->resume();
        QCOMPARE(l.terminal->session()->state(), Session::Stopped);
        QVERIFY(l.startBarrier());
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));

        // Resume when Ready starts at once.
        l.terminal->pause();
        l.terminal->resume();
        QCOMPARE(l.terminal->session()->state(), Session::Idle);
    }

    // A type change in the middle of a passage: the old engine is stopped and
    // gone, nothing it left behind acts later, and the lane is Ready again
    // with a new engine on a fresh session.
    void typeChangeMidPassage_data()
    {
        QTest::addColumn<bool>("viaUnknownModel");
        QTest::newRow("dispenser info without model") << true;
        QTest::newRow("entry lane becomes exit lane") << false;
    }

    void typeChangeMidPassage()
    {
        QFETCH(bool, viaUnknownModel);
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        QPointer<TestEngine> old = l.engine();
        QVERIFY(l.openPassage());
        const QString oldUuid = l.terminal->session()->uuid();
        Deferred<> lateWork;
        old->armLateWork(lateWork);
        QSignalSpy session(l.terminal->session(), &Session::stateChanged);

        if (viaUnknownModel) {
            QJsonObject info{{"manufacturer", "Sim"}};
            l.simClient.publish(QJsonDocument(info).toJson(QJsonDocument::Compact),
                                l.config->get("topics/dispenser").toString() + "/info", 1, true);
            QVERIFY(l.waitState(Terminal::Error, "Missing Terminal type"));
            QVERIFY(old.isNull());
            l.machine->setModel(CardMachineSimulator::ModelIssue);
        } else {
            l.machine->setModel(CardMachineSimulator::ModelCollect);
        }
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        QVERIFY(old.isNull());
        QVERIFY(l.engine());
        QCOMPARE(l.engines.size(), 2);
        QVERIFY(session.size() >= 2);
        QCOMPARE(session.at(0).at(1).value<Session::State>(), Session::Stopped);
        QTRY_VERIFY_WITH_TIMEOUT(l.terminal->session()->uuid() != oldUuid, Timeout);
        QCOMPARE(l.terminal->session()->start(), QDateTime());

        // A new passage; what the old engine left settles now and does nothing.
        QVERIFY(l.openPassage());
        lateWork.resolve();
        lane::waitPast(l.failureResetMsec + l.successResetMsec);
        QCOMPARE(l.terminal->session()->state(), Session::DataCollect);
        QCOMPARE(l.terminal->session()->error(), QString());
    }

    // A reset armed by a closed passage of the old engine does not cut the
    // next passage short.
    void closedPassageTimerAfterTypeChange()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        l.engine()->setResetDelays(400, 400);
        QVERIFY(l.openPassage());
        l.engine()->simLoopFree(); // fails: reset armed
        QVERIFY(l.waitSession(Session::Error));
        l.machine->setModel(CardMachineSimulator::ModelCollect);
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        QVERIFY(l.openPassage());
        lane::waitPast(400);
        QCOMPARE(l.terminal->session()->state(), Session::DataCollect);
    }

    // A type that changed while the terminal was stopped: start drops the old
    // engine and the readiness update makes the right one.
    void typeChangedWhileStopped()
    {
        auto lane = readyLane();
        QVERIFY(lane);
        TerminalLane &l = *lane;
        QPointer<TestEngine> old = l.engine();
        l.terminal->stop();
        l.machine->setModel(CardMachineSimulator::ModelCollect);
        QTRY_COMPARE_WITH_TIMEOUT(l.terminal->dispenser()->model(), CardMachineSimulator::ModelCollect, Timeout);
        QCOMPARE(l.terminal->type(), Terminal::VendingType);
        l.terminal->start();
        QCOMPARE(l.terminal->type(), Terminal::CollectionType);
        QVERIFY(old.isNull());
        QVERIFY(l.waitState(Terminal::Ready));
        QVERIFY(l.waitSession(Session::Idle));
        QCOMPARE(l.engines.size(), 2);
    }

    void stateTexts_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("text");
        QTest::newRow("0") << 0 << "Init";
        QTest::newRow("1") << 1 << "Busy";
        QTest::newRow("2") << 2 << "Ready";
        QTest::newRow("3") << 3 << "Error";
        QTest::newRow("4") << 4 << "Stopped";
        QTest::newRow("5") << 5 << "Unknown";
        QTest::newRow("-1") << -1 << "Unknown";
    }

    void stateTexts()
    {
        QFETCH(int, state);
        QFETCH(QString, text);
        QCOMPARE(Terminal::stateToStr(state), text);
    }
};

QTEST_MAIN(tst_TerminalState)
#include "tst_terminal_state.moc"
