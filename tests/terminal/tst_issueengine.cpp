// Whole entry passages on real peers (the card machine, barrier, camera,
// service-bus and weighing-server simulators on a real broker, the GPIO
// stand-in under loop and button): card faults, the zone, the barrier, the
// card preparation, the passage reports.

#include "EntryLane.h"
#include "LogCapture.h"
#include "OpenAtTheRealPoll.h"
#include "RemoteTerminal.h"

#include <QJsonArray>
#include <QtTest>

using Backend::Transaction;
using Service = CardMachineSimulator::Service;

namespace {

constexpr int Timeout = LaneFixture::Timeout;

} // namespace

class tst_IssueEngine : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { qRegisterMetaType<Session::State>(); }

    void wholePassage_data();
    void wholePassage();
    void nextZoneOccupied();
    void cardFaultsMidPassage_data();
    void cardFaultsMidPassage();
    void preparationRetriedUntilCardPrepared();
    void barrierRefusesOpenCommand();
    void slowBoomAtTheRealPoll();
    void deadMotorAtTheRealPoll();
    void openAtTheRealPoll_data() { OpenAtTheRealPoll::rows(); }
    void openAtTheRealPoll();
    void boomCycledWhileTheLinkWasDown();
    void preparationRetryWaitsWhileStopped_data();
    void preparationRetryWaitsWhileStopped();
    void nullReadingsInTheDataLog();
    void passageReports_data();
    void passageReports();
    void secondTruckGetsItsOwnCard();
    void collectTimeoutIsBounded_data();
    void collectTimeoutIsBounded();
};

// Loop, capture, card prepared, reports, button (in Idle, in DataCollect or
// once the data are in), card written and presented, taken, barrier opened
// once, closed behind the truck, issuance transaction.
void tst_IssueEngine::wholePassage_data()
{
    QTest::addColumn<QString>("press");
    QTest::newRow("button after the data") << "WaitUser";
    QTest::newRow("button while collecting") << "DataCollect";
    QTest::newRow("button before the truck") << "Idle";
}

void tst_IssueEngine::wholePassage()
{
    QFETCH(QString, press);
    EntryLane lane;
    LogCapture log;
    // DataCollect lasts until the plate is pushed.
    delayPush(lane.lane.camera("alpr1"), QStringLiteral("ABC1234"), 300);
    QVERIFY(lane.start());
    const QString preparedUid = lane.s->cardId();
    QCOMPARE(preparedUid, lane.lane.machine->card().uid());
    QSignalSpy finished(&lane.engine, &Engine::sessionFinished);
    lane.lane.clearStates();

    if (press == "Idle") {
        lane.lane.pressButton();
        QCOMPARE(lane.s->state(), Session::DataCollect);
        lane.lane.loopOn(); // ignored: the passage is open
    } else {
        lane.lane.loopOn();
        QCOMPARE(lane.s->state(), Session::DataCollect);
        if (press == "DataCollect")
            lane.lane.pressButton();
    }
    const QString uuid = lane.s->uuid();
    if (press == "WaitUser") {
        QVERIFY(lane.lane.waitState(Session::WaitUser));
        QVERIFY(!lane.s->buttonPressed());
        lane.lane.pressButton();
    }
    QVERIFY(lane.lane.waitCardInMouth());
    QCOMPARE(lane.s->state(), Session::WaitCollect);
    QCOMPARE(lane.s->cardId(), preparedUid);
    QCOMPARE(openCommands(lane.lane), 0);
    QVERIFY(lane.lane.machine->driverTakesCard());
    QVERIFY(lane.lane.waitState(Session::Exit));
    LANE_TRY_COMPARE(lane.lane.barrierSim.boom(), BarrierSimulator::Open, Timeout);
    // (The truck leaves the lane's loop as it drives through: the barrier follows it.)
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QVERIFY(lane.lane.waitState(Session::Idle));

    QList<Session::State> expected{Session::DataCollect};
    if (press == "WaitUser")
        expected << Session::WaitUser;
    expected << Session::Permission << Session::CardProcess << Session::WaitCollect << Session::Exit
             << Session::PostExit << Session::Idle;
    QCOMPARE(lane.lane.states(), expected);
    QCOMPARE(finished.size(), 1);
    QCOMPARE(finished.at(0).at(0).toBool(), true);
    QCOMPARE(openCommands(lane.lane), 1);

    // The issuance transaction of the passage.
    const Transaction::Ptr t = lane.lane.transactions().at(0);
    QCOMPARE(t->type(), Transaction::Issuance);
    QCOMPARE(t->uuid(), uuid);
    QCOMPARE(t->zoradDbId(), uuid);
    QCOMPARE(t->cardUid(), preparedUid);
    QCOMPARE(t->deviceSerial(), QStringLiteral("VT-000123"));
    QCOMPARE(t->errorDetails(), QString());

    // The card document, read back from the card the driver took.
    const SimCard card = lane.lane.machine->card();
    QCOMPARE(card.uid(), preparedUid);
    QCOMPARE(card.templateName(), QStringLiteral("VEXAv1"));
    const QJsonObject data = card.data();
    QCOMPARE(data.value("info").toObject().value("customsId").toInt(), 1234);
    QCOMPARE(data.value("info").toObject().value("status").toString(), QStringLiteral("active"));
    QCOMPARE(data.value("usageCounter").toInt(), 1);
    const QJsonArray usage = data.value("usageLog").toArray();
    QCOMPARE(usage.size(), 1);
    const QJsonObject record = usage.at(0).toObject();
    QCOMPARE(record.value("type").toString(), QStringLiteral("entry"));
    QCOMPARE(record.value("deviceId").toString(), QStringLiteral("VT-000123"));
    QCOMPARE(record.value("locationId").toString(), QStringLiteral("77"));
    QCOMPARE(record.value("usageCounter").toInt(), 0);

    // The reports: the weighing server's record and the front-camera record.
    LANE_TRY_COMPARE(weighingBodies(lane.lane).size(), 1, Timeout);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("cardId").toString(), preparedUid);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("licensePlate").toString(), QStringLiteral("ABC1234"));
    QCOMPARE(weighingBodies(lane.lane).at(0).value("scaleId").toString(), QStringLiteral("SCALE-1"));
    LANE_TRY_COMPARE(frontRecords(lane.lane).size(), 1, Timeout);
    const QJsonObject front = frontRecords(lane.lane).at(0);
    QCOMPARE(front.value("cardId").toString(), preparedUid);
    QCOMPARE(front.value("cardReaderId").toString(), QStringLiteral("VT-000123"));
    QCOMPARE(front.value("frontPlateNumber").toString(), QStringLiteral("ABC1234"));
    LANE_TRY_VERIFY(log.contains("[IssueEngine] Data sent successfully : eventId="), Timeout);
    LANE_TRY_VERIFY(log.contains("[IssueEngine] Data sent to local server successfully : id="), Timeout);

    // The log of the passage.
    QVERIFY(log.contains("[IssueEngine] State changed : (1)Idle -> (2)DataCollect"));
    QVERIFY(log.contains("[IssueEngine] --- DATA COLLECTED -----------------"));
    QVERIFY(log.contains("[IssueEngine] Card UID : " + preparedUid));
    QVERIFY(log.contains("[IssueEngine] Cameras  : 3"));
    QVERIFY(log.contains("[IssueEngine]   alpr1 : "));
    QVERIFY(log.contains("[IssueEngine] Card issued successfully : " + preparedUid));
    QVERIFY(log.contains("[IssueEngine] Ejecting card for collection (collectTimeout=5 sec)"));
    QVERIFY(log.contains("[IssueEngine] Barrier opened"));
    QVERIFY(!log.contains("[IssueEngine] WARN: Ignoring in current state : Session::Exit"));
    if (press != "WaitUser")
        QVERIFY(log.contains("[IssueEngine] WARN: Ignoring in current state : Session::DataCollect"));

    // The idle lane has the next card ready.
    QVERIFY(lane.prepared());
    QVERIFY(lane.s->cardId() != preparedUid);
}

// A zone occupied by the peer refuses the passage: no card leaves the machine.
void tst_IssueEngine::nextZoneOccupied()
{
    LaneFixture::Options options;
    options.peer = true;
    EntryLane lane(options);
    QVERIFY(lane.start());
    QVERIFY(lane.lane.peer->setOccupied(true));
    LANE_TRY_VERIFY(lane.lane.zone->isOccupied(), Timeout);
    const QString uid = lane.s->cardId();

    lane.lane.pressButton();
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitTransactions(1));
    const Transaction::Ptr t = lane.lane.transactions().at(0);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->errorDetails(), QStringLiteral("Next zone is occupied"));
    QCOMPARE(t->cardUid(), uid);
    QCOMPARE(lane.s->error(), QStringLiteral("Next zone is occupied"));
    QVERIFY(!lane.lane.states().contains(Session::CardProcess));
    QCOMPARE(lane.lane.machine->cardPlace(), Place::RfPosition);
    QCOMPARE(openCommands(lane.lane), 0);

    // The truck still on the loop starts the next passage at once; freed,
    // the zone lets it through.
    QVERIFY(lane.lane.waitEntered(Session::DataCollect, 2));
    QVERIFY(lane.lane.peer->setOccupied(false));
    LANE_TRY_VERIFY(!lane.lane.zone->isOccupied(), Timeout);
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(2));
    QCOMPARE(lane.lane.transactions().at(1)->type(), Transaction::Issuance);
    QCOMPARE(lane.lane.transactions().at(1)->cardUid(), uid);
    // A successful passage fills the zone.
    LANE_TRY_VERIFY(lane.lane.zone->isOccupied(), Timeout);
}

// A jam or a reader fault while the card is written: the issuer's error ends
// the passage with an error report; no card is presented, the barrier stays.
void tst_IssueEngine::cardFaultsMidPassage_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("card jam") << "jam";
    QTest::newRow("reader fault") << "reader";
    QTest::newRow("write refused") << "write";
}

void tst_IssueEngine::cardFaultsMidPassage()
{
    QFETCH(QString, fault);
    EntryLane lane;
    QVERIFY(lane.start());
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    if (fault == "jam")
        lane.lane.machine->setJammed(true);
    else if (fault == "reader")
        lane.lane.machine->refuseNext(Service::Rfid, QStringLiteral("/card/create"), 5, QStringLiteral("antenna fault"));
    else
        lane.lane.machine->refuseNext(Service::Rfid, QStringLiteral("/card/write"), 5, QStringLiteral("write error"));
    lane.lane.pressButton();
    QVERIFY(lane.lane.waitTransactions(1));
    const Transaction::Ptr t = lane.lane.transactions().at(0);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QVERIFY2(!t->errorDetails().isEmpty(), qPrintable(t->errorDetails()));
    QCOMPARE(t->errorDetails(), lane.s->error());
    // A jam shows when the written card is to be ejected; a reader fault while writing.
    QCOMPARE(lane.lane.states().contains(Session::WaitCollect), fault == "jam");
    QCOMPARE(openCommands(lane.lane), 0);
    QVERIFY(lane.lane.machine->cardPlace() != Place::Mouth);
    QVERIFY(lane.lane.waitState(Session::Idle));
    QCOMPARE(lane.lane.transactions().size(), 1);
}

// A failing preparation is retried every second; the passage waits for it in
// DataCollect and goes on once a card is prepared.
void tst_IssueEngine::preparationRetriedUntilCardPrepared()
{
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.lane.start());
    for (int i = 0; i < 2; ++i)
        lane.lane.machine->refuseNext(Service::Dispenser, QStringLiteral("/issue"), CardMachineSimulator::ErrJammed,
                                      QStringLiteral("Card jammed"));
    lane.engine.start();
    lane.lane.loopOn();
    LANE_TRY_COMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 2, Timeout);
    QCOMPARE(lane.s->state(), Session::DataCollect);
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    QCOMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 2);
    QVERIFY(!lane.s->cardId().isEmpty());
    QCOMPARE(lane.s->cardId(), lane.lane.machine->card().uid());
}

// A refused open command is repeated every second until the barrier takes it.
void tst_IssueEngine::barrierRefusesOpenCommand()
{
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.start());
    lane.lane.barrierSim.setRefuseWrites(true);
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.waitState(Session::Exit));
    const QString retry = "[IssueEngine] ERROR: Failed to send Barrier open command. Retrying in 1000 msec";
    LANE_TRY_VERIFY(log.count(retry) >= 2, Timeout);
    QCOMPARE(lane.s->state(), Session::Exit);
    QCOMPARE(lane.lane.barrierSim.boom(), BarrierSimulator::Closed);
    lane.lane.barrierSim.setRefuseWrites(false);
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
    QCOMPARE(openCommands(lane.lane), 1);
    QVERIFY(log.count("[IssueEngine] Opening barrier") >= 3);
}

// A controller that starts the boom 2.5 s after the open command, polled at
// the real 1000 ms: the passage waits in Exit until the truck crossed; its one
// record goes out after that, and the truck still on the loop gets one card.
void tst_IssueEngine::slowBoomAtTheRealPoll()
{
    EntryLane lane;
    QVERIFY(lane.start());
    lane.lane.barrier->setStatusInterval(1000);
    lane.lane.barrierSim.setStartLag(2500);
    lane.lane.barrierSim.setTravelTime(1000);
    LogCapture log;
    lane.lane.clearStates();

    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    const QString uuid = lane.s->uuid();
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.waitState(Session::Exit));
    QVERIFY(LaneFixture::waitFor([&lane] { return lane.lane.barrierSim.boom() == BarrierSimulator::Open; }, Timeout));
    // The truck, still on the loop, has waited for the boom: nothing sent, the passage goes on.
    QCOMPARE(lane.lane.transactions().size(), 0);
    QCOMPARE(lane.s->uuid(), uuid);
    QCOMPARE(lane.s->state(), Session::Exit);

    manager::Barrier *barrier = lane.lane.barrier.get();
    lane.lane.barrierSim.crossLoopB(2000, [barrier] { return barrier->loopB(); });
    lane.lane.loopOff();
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.barrierSim.boom(), BarrierSimulator::Closed);
    QVERIFY(lane.idleAgain(uuid));
    QCOMPARE(lane.lane.transactions().size(), 1);
    QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
    QCOMPARE(lane.lane.transactions().at(0)->uuid(), uuid);
    QCOMPARE(lane.lane.states().count(Session::DataCollect), 1);
    QCOMPARE(lane.lane.states().count(Session::WaitCollect), 1);
    QCOMPARE(log.count("Card issued successfully"), 1);
    QCOMPARE(openCommands(lane.lane), 1);
    QVERIFY(!log.contains("never seen open"));
}

// A boom whose motor does not start, polled at the real 1000 ms: the passage
// waits in Exit with the barrier's fault reported, and the truck still on
// the loop gets no second card however often the driver presses. Repaired,
// the boom opens and the truck goes through: one issuance. Stopped while it
// waits, the lane closes the passage with the stop's record, and the fault
// stays until the boom moves. The two lanes run side by side.
void tst_IssueEngine::deadMotorAtTheRealPoll()
{
    const QString fault = QStringLiteral("Boom did not open after open command");
    struct Run
    {
        std::unique_ptr<EntryLane> lane;
        QString uuid;
        LaneFixture &fixture() { return lane->lane; }
    };
    std::vector<Run> runs(2); // repaired, stopped
    for (Run &r : runs) {
        r.lane = std::make_unique<EntryLane>();
        QVERIFY(r.lane->start());
        r.fixture().barrier->setStatusInterval(1000);
        r.fixture().barrierSim.setStalled(true);
        r.fixture().clearStates();
        r.fixture().loopOn();
    }
    for (Run &r : runs) {
        QVERIFY(r.fixture().waitState(Session::WaitUser));
        r.uuid = r.lane->s->uuid();
        r.fixture().pressButton();
    }
    for (Run &r : runs) {
        QVERIFY(r.fixture().takeCard());
        QVERIFY(r.fixture().waitState(Session::Exit));
    }
    for (Run &r : runs) {
        manager::Barrier *barrier = r.fixture().barrier.get();
        QVERIFY(LaneFixture::waitFor([barrier, &fault] { return barrier->reason() == fault; }, 3 * Timeout));
        QCOMPARE(barrier->state(), manager::Barrier::Error);
        QVERIFY(barrier->isOpen());
        // The driver presses again: ignored in Exit, with its warning.
        LogCapture log;
        r.fixture().pressButton();
        QVERIFY(LaneFixture::waitFor([&log] { return log.contains("WARN: Ignoring in current state : Session::Exit"); }, Timeout));
        QCOMPARE(r.lane->s->state(), Session::Exit);
        QCOMPARE(r.lane->s->uuid(), r.uuid);
        QCOMPARE(r.fixture().transactions().size(), 0);
        QCOMPARE(r.fixture().states().count(Session::CardProcess), 1);
        QCOMPARE(r.fixture().barrierSim.boom(), BarrierSimulator::Closed);
    }

    // Repaired: the boom opens on the command it took, the truck drives through.
    Run &repaired = runs[0];
    repaired.fixture().barrierSim.setStalled(false);
    QVERIFY(repaired.fixture().driveThroughBarrier(2 * Timeout));
    repaired.fixture().loopOff();
    QVERIFY(repaired.fixture().waitTransactions(1));
    QVERIFY(repaired.lane->idleAgain(repaired.uuid));
    QCOMPARE(repaired.fixture().transactions().size(), 1);
    QCOMPARE(repaired.fixture().transactions().at(0)->type(), Transaction::Issuance);
    QCOMPARE(repaired.fixture().transactions().at(0)->uuid(), repaired.uuid);
    QCOMPARE(repaired.fixture().states().count(Session::CardProcess), 1);
    QCOMPARE(repaired.fixture().barrier->state(), manager::Barrier::Ready);

    // Stopped: the stop's record, and the fault until the boom moves.
    Run &stopped = runs[1];
    stopped.lane->engine.stop();
    QVERIFY(stopped.fixture().waitTransactions(1));
    QCOMPARE(stopped.fixture().transactions().at(0)->type(), Transaction::ErrorReport);
    QCOMPARE(stopped.fixture().transactions().at(0)->errorDetails(), Engine::LaneStoppedError);
    QCOMPARE(stopped.fixture().transactions().at(0)->uuid(), stopped.uuid);
    manager::Barrier *barrier = stopped.fixture().barrier.get();
    QCOMPARE(barrier->reason(), fault);
    stopped.fixture().barrierSim.setStalled(false);
    QVERIFY(LaneFixture::waitFor([barrier] { return barrier->state() != manager::Barrier::Error; }, 2 * Timeout));
    QCOMPARE(stopped.fixture().transactions().size(), 1);
}

// The open command only for the passage that waits in Exit, at the real poll:
// a loop B that flickers under a dead motor is no crossing (no issuance, no
// second card; repaired, one issuance); an open whose replies are lost
// until the passage ended is not sent again after it; a stop cancels the
// retry then due.
void tst_IssueEngine::openAtTheRealPoll()
{
    QFETCH(QString, how);
    EntryLane lane(OpenAtTheRealPoll::options(how));
    QVERIFY(lane.start());
    LaneFixture &l = lane.lane;
    OpenAtTheRealPoll check{l,
                            lane.engine,
                            [&l] {
                                l.loopOn();
                                if (!l.waitState(Session::WaitUser))
                                    return false;
                                l.pressButton();
                                return l.takeCard();
                            },
                            [&l] { l.pressButton(); },
                            Transaction::Issuance,
                            QStringLiteral("[IssueEngine] "),
                            [&l] {
                                l.loopOn();
                                if (!l.waitState(Session::WaitUser))
                                    return false;
                                l.loopOff();
                                l.pressButton();
                                return l.takeCard();
                            }};
    check.run(how);
    if (QTest::currentTestFailed())
        return;
    // One card for each passage, each passage closed by one record.
    QCOMPARE(l.states().count(Session::CardProcess), int(l.transactions().size()));
}

// The link to the controller drops once the open command is taken; the boom
// opens and closes behind the truck while it is down, and the controller's
// words hide that motion. The truck leaving the lane's loop is then the
// evidence: the passage closes once, on the first closed report after the
// reconnection, without the warning of an ignored event.
void tst_IssueEngine::boomCycledWhileTheLinkWasDown()
{
    EntryLane lane;
    QVERIFY(lane.start());
    LaneFixture &l = lane.lane;
    l.hideBoomMotion();
    l.loopOn();
    QVERIFY(l.waitState(Session::WaitUser));
    const QString uuid = lane.s->uuid();
    l.pressButton();
    QVERIFY(l.takeCard());
    QVERIFY(l.waitState(Session::Exit));
    QVERIFY(l.cycleBoomWhileLinkDown());
    LogCapture log;
    l.loopOff();
    QVERIFY(LaneFixture::waitFor([&log] { return log.contains("Vehicle left"); }, Timeout));
    QVERIFY(!log.contains("WARN: Ignoring in current state"));
    QCOMPARE(lane.s->state(), Session::Exit);
    QVERIFY(l.linkBack());
    QVERIFY(l.waitTransactions(1));
    QVERIFY(lane.idleAgain(uuid));
    QCOMPARE(l.transactions().size(), 1);
    QCOMPARE(l.transactions().at(0)->type(), Transaction::Issuance);
    QCOMPARE(l.transactions().at(0)->uuid(), uuid);
    QVERIFY(!log.contains("ERROR: Boom"));
}

// The preparation retry moves no card while the engine is stopped (a stopped
// lane, a card test), whether the preparation failed before the stop or
// after it; the next start takes the preparation up again.
void tst_IssueEngine::preparationRetryWaitsWhileStopped_data()
{
    QTest::addColumn<bool>("failsAfterStop");
    QTest::newRow("failed before the stop") << false;
    QTest::newRow("fails after the stop") << true;
}

void tst_IssueEngine::preparationRetryWaitsWhileStopped()
{
    QFETCH(bool, failsAfterStop);
    EntryLane lane;
    LogCapture log;
    QVERIFY(lane.lane.start());
    const QString issue = QStringLiteral("/issue");
    if (failsAfterStop)
        lane.lane.machine->leaveNextUnanswered(Service::Dispenser, issue); // fails on the command time-out
    else
        lane.lane.machine->refuseNext(Service::Dispenser, issue, CardMachineSimulator::ErrJammed,
                                      QStringLiteral("Card jammed"));
    lane.engine.start();
    if (failsAfterStop)
        LANE_TRY_COMPARE(lane.lane.machine->requests(Service::Dispenser, issue).size(), 1, Timeout);
    else
        LANE_TRY_COMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 1, Timeout);
    lane.engine.stop();
    LANE_TRY_COMPARE(log.count("[IssueEngine] ERROR: Failed to prepare card : "), 1, Timeout);
    const int issues = lane.lane.machine->requests(Service::Dispenser, issue).size();

    // Three retry periods without a single card movement.
    QElapsedTimer clock;
    clock.start();
    LANE_TRY_VERIFY(clock.elapsed() > 3 * IssueEngine::PrepareRetryMsec, Timeout);
    QCOMPARE(lane.lane.machine->requests(Service::Dispenser, issue).size(), issues);
    QCOMPARE(lane.lane.machine->cardPlace(), Place::Cartridge);
    QVERIFY(lane.engine.preparationInProgress());

    QVERIFY(lane.startEngine());
    QCOMPARE(lane.s->cardId(), lane.lane.machine->card().uid());
    QVERIFY(lane.passage());
}

// A camera that delivered nothing leaves a null reading: the data log shows
// "<null>" for it, and both reports treat it as no reading at all (the
// weighing server gets the other plate camera's plate; the front-camera record
// goes out with the card and no plate fields, not even the camera's id).
void tst_IssueEngine::nullReadingsInTheDataLog()
{
    LaneFixture::Options options;
    options.cameras = QStringList{"alpr1", "alpr2"};
    EntryLane lane(options, QStringList{"alpr1"});
    lane.lane.camera("alpr2").setTriggerPushes({{"/plate", CameraSimulator::plateMessage("BACK999")}});
    LogCapture log;
    QVERIFY(lane.start());
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    QVERIFY(lane.s->readings().contains("alpr1"));
    QVERIFY(!lane.s->readings().value("alpr1"));
    QVERIFY(log.contains("[IssueEngine] Cameras  : 2"));
    QVERIFY(log.contains("[IssueEngine]   alpr1 : <null>"));
    QVERIFY(log.contains("[IssueEngine]   alpr2 : BACK999 ("));

    LANE_TRY_COMPARE(weighingBodies(lane.lane).size(), 1, Timeout);
    QCOMPARE(weighingBodies(lane.lane).at(0).value("licensePlate").toString(), QString("BACK999"));
    LANE_TRY_COMPARE(frontRecords(lane.lane).size(), 1, Timeout);
    const QJsonObject front = frontRecords(lane.lane).at(0);
    QCOMPARE(front.value("cardId").toString(), lane.s->cardId());
    QVERIFY(!front.value("cardId").toString().isEmpty());
    for (const char *field : {"alprId", "frontPlateNumber", "vehicleType", "countryCode", "adrPlate"})
        QVERIFY2(front.value(field).toString().isEmpty(), field);
    QCOMPARE(front.value("confidence").toInt(), 0);
    QCOMPARE(front.value("frontImages").toArray(), QJsonArray());

    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(lane.lane.transactions().at(0)->type(), Transaction::Issuance);
}

// The reports are fire-and-forget: an unusable weighing-server setting or an
// inactive service bus skips that report with a warning, the other one is
// still sent, and the passage goes on.
void tst_IssueEngine::passageReports_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("weighing");
    QTest::addColumn<int>("front");
    QTest::addColumn<QString>("warning");
    QTest::newRow("no local url") << "local/url" << QVariant(QString()) << 0 << 1
                                  << "WARN: Local server url is invalid. Will not send collected data";
    QTest::newRow("no scale id") << "local/scaleId" << QVariant(QString()) << 0 << 1
                                 << "WARN: Local server scaleId is empty. Will not send collected data";
    QTest::newRow("bus inactive") << "esb/url" << QVariant(QString()) << 1 << 0
                                  << "WARN: ESB is inactive. Skipping ESB data transmission.";
}

void tst_IssueEngine::passageReports()
{
    QFETCH(QString, key);
    QFETCH(QVariant, value);
    QFETCH(int, weighing);
    QFETCH(int, front);
    QFETCH(QString, warning);
    LaneFixture::Options options;
    options.settings.insert(key, value);
    EntryLane lane(options);
    LogCapture log;
    QVERIFY(lane.start());
    lane.lane.loopOn();
    QVERIFY(lane.lane.waitState(Session::WaitUser));
    QVERIFY(log.contains("[IssueEngine] " + warning));
    QVERIFY(log.contains("[IssueEngine] Seding collected data to local server (scaleId"));
    lane.lane.pressButton();
    QVERIFY(lane.lane.takeCard());
    QVERIFY(lane.lane.driveThroughBarrier());
    QVERIFY(lane.lane.waitTransactions(1));
    QCOMPARE(weighingBodies(lane.lane).size(), weighing);
    QCOMPARE(frontRecords(lane.lane).size(), front);
}

// Two trucks in a row: each gets its own card and its own transaction.
void tst_IssueEngine::secondTruckGetsItsOwnCard()
{
    EntryLane lane;
    QVERIFY(lane.start());
    const QString first = lane.s->cardId();
    QVERIFY(lane.passage());
    QCOMPARE(lane.taken.uid(), first);
    const QString second = lane.s->cardId();
    QVERIFY(second != first);
    QVERIFY(lane.passage());
    QCOMPARE(lane.lane.transactions().size(), 2);
    QCOMPARE(lane.lane.transactions().at(0)->cardUid(), first);
    QCOMPARE(lane.lane.transactions().at(1)->cardUid(), second);
    QVERIFY(lane.lane.transactions().at(0)->uuid() != lane.lane.transactions().at(1)->uuid());
    QCOMPARE(openCommands(lane.lane), 2);
}

void tst_IssueEngine::collectTimeoutIsBounded_data()
{
    QTest::addColumn<QVariant>("value");
    QTest::addColumn<int>("seconds");
    QTest::newRow("0: no end") << QVariant(0) << 60;
    QTest::newRow("negative") << QVariant(-5) << 60;
    QTest::newRow("text") << QVariant("abc") << 60;
    QTest::newRow("huge") << QVariant(2000000000) << 60;
    QTest::newRow("numeric text") << QVariant("7") << 7;
}

// The card waits for its driver a bounded time, whatever the setting holds:
// an unusable value gives way to the engine's 60 s.
void tst_IssueEngine::collectTimeoutIsBounded()
{
    QFETCH(QVariant, value);
    QFETCH(int, seconds);
    LaneFixture::Options options;
    options.settings.insert("terminal/collectTimeoutSec", value);
    EntryLane lane(options);
    LogCapture log;
    QVERIFY(lane.start());
    QVERIFY(lane.passage());
    QCOMPARE(log.count("[IssueEngine] Ejecting card for collection"), 1);
    QVERIFY(log.contains(QStringLiteral("[IssueEngine] Ejecting card for collection (collectTimeout=%1 sec)").arg(seconds)));
}

QTEST_GUILESS_MAIN(tst_IssueEngine)
#include "tst_issueengine.moc"
