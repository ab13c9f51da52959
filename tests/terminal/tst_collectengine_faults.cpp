// Exit passages that go wrong, on real peers: cards not taken, card machine
// and barrier faults, trucks leaving early.

#include "ExitLane.h"
#include "OpenAtTheRealPoll.h"

#include <QtTest>

using Backend::Transaction;
using Place = CardMachineSimulator::Place;
using Service = CardMachineSimulator::Service;
using Endpoint = sim::ServiceBusSimulator::Endpoint;

namespace {

constexpr int Timeout = ExitLane::Timeout;
const QString Ignoring = QStringLiteral("[CollectEngine] WARN: Ignoring in current state : ");
const QString AcceptEnable = QStringLiteral("/accept/enable");
const QString AcceptFailed = QStringLiteral("[CollectEngine] Failed to enable card auto-accept");
const QString AcceptRetry = QStringLiteral("[CollectEngine] WARN: Enabling card auto-accept again in ");

int acceptEnables(ExitLane &exit)
{
    return int(exit.machine().requests(Service::Dispenser, AcceptEnable).size());
}

} // namespace

class TestCollectEngineFaults : public QObject
{
    Q_OBJECT

private slots:
    void cardNotTaken_data();
    void cardNotTaken();
    void cardMachineFault_data();
    void cardMachineFault();
    void barrierRefusesOpen();
    void openAtTheRealPoll_data() { OpenAtTheRealPoll::rows(); }
    void openAtTheRealPoll();
    void acceptRefusedAtIdle();
    void acceptRetryAfterCardTaken();
    void acceptRetryCancelled_data();
    void acceptRetryCancelled();
    void vehicleLeaves_data();
    void vehicleLeaves();
};

// A card handed back that the driver leaves in the mouth ends in the storage
// box; the passage is closed with its error and the card path is free again.
void TestCollectEngineFaults::cardNotTaken_data()
{
    QTest::addColumn<QString>("code");
    QTest::addColumn<QString>("error");
    QTest::newRow("written card not taken") << "OPEN" << "Card not collected";
    QTest::newRow("refused card not taken") << "DENY" << "Held by customs";
}

void TestCollectEngineFaults::cardNotTaken()
{
    QFETCH(QString, code);
    QFETCH(QString, error);
    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", 1}}));
    exit.lane.bus.setDefaultDecision(ExitLane::decision(code, true));
    QVERIFY(exit.start());
    const int box = exit.lane.storageBox->count();
    LogCapture log;

    QVERIFY(exit.truckWithCard());
    const QString uuid = exit.session()->uuid();
    QVERIFY(exit.lane.waitState(Session::Error));
    QCOMPARE(exit.session()->error(), error);
    const Transaction::Ptr t = exit.transaction();
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->uuid(), uuid);
    QCOMPARE(t->errorDetails(), error);
    QVERIFY(log.contains("[CollectEngine] ERROR: Card not collected by user."));
    QCOMPARE(exit.machine().cardPlace(), Place::Box);
    LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
    QCOMPARE(exit.machine().boxCards().last().uid(), ExitLane::CardUid);

    // The next driver's card goes in.
    QVERIFY(exit.lane.waitState(Session::Idle));
    exit.lane.loopOff();
    exit.lane.bus.setDefaultDecision(ExitLane::decision("OPEN", false));
    QVERIFY(exit.insertCard(ExitLane::SecondUid));
    QVERIFY(exit.lane.waitEntered(Session::Exit));
    QCOMPARE(exit.session()->cardId(), ExitLane::SecondUid);
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// Card machine faults in the middle of a passage: the passage fails with the
// card issuer's error, the card is handed back and the passage closed once.
void TestCollectEngineFaults::cardMachineFault_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QString>("cardUid");
    QTest::addColumn<bool>("handedBack");

    QTest::newRow("jam while collecting") << "jam" << "Card jammed" << ExitLane::CardUid << false;
    QTest::newRow("reader fails the write") << "write" << "Write card failed : Write error" << ExitLane::CardUid
                                            << true;
    QTest::newRow("unreadable card") << "blank" << "Invalid card" << "" << true;
    QTest::newRow("reader fails the read") << "read" << "Invalid card" << "" << true;
}

void TestCollectEngineFaults::cardMachineFault()
{
    QFETCH(QString, fault);
    QFETCH(QString, error);
    QFETCH(QString, cardUid);
    QFETCH(bool, handedBack);

    ExitLane exit;
    exit.lane.bus.setDefaultDecision(ExitLane::decision("OPEN", fault == "write"));
    QVERIFY(exit.start());
    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    if (fault == "jam") {
        // The collect fails on a jam, which then stays: the card cannot be presented either.
        exit.machine().refuseNext(Service::Dispenser, "/dispose", CardMachineSimulator::ErrJammed, "Card jammed");
        QObject::connect(exit.session(), &Session::stateChanged, exit.session(), [&exit](Session::State, Session::State curr) {
            if (curr == Session::Error)
                exit.machine().setJammed(true);
        });
    } else if (fault == "write") {
        exit.machine().refuseNext(Service::Rfid, "/card/write", 0, "Write error");
    } else if (fault == "read") {
        exit.machine().refuseNext(Service::Rfid, "/card/read", 0, "Read error");
    }
    QVERIFY(fault == "blank" ? exit.insertBlankCard() : exit.insertCard());

    QVERIFY(exit.lane.waitState(Session::Error));
    QCOMPARE(exit.session()->error(), error);
    if (handedBack)
        QVERIFY(exit.lane.takeCard());
    const Transaction::Ptr t = exit.transaction();
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->errorDetails(), error);
    QCOMPARE(t->cardUid(), cardUid);
    QVERIFY(exit.lane.barrierSim.commands().isEmpty());
    QVERIFY(exit.lane.waitState(Session::Idle));
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// A refused open command is repeated every second until the barrier takes it.
void TestCollectEngineFaults::barrierRefusesOpen()
{
    ExitLane exit;
    QVERIFY(exit.start());
    exit.lane.barrierSim.setRefuseWrites(true);
    LogCapture log;
    QVERIFY(exit.truckWithCard());
    QVERIFY(exit.lane.waitState(Session::Exit));
    const QString retry = "[CollectEngine] ERROR: Failed to send Barrier open command. Retrying in 1000 msec";
    LANE_TRY_VERIFY(log.count(retry) >= 2, Timeout);
    QVERIFY(log.count("[CollectEngine] Opening barrier") >= 2);
    exit.lane.barrierSim.setRefuseWrites(false);
    QVERIFY(exit.lane.driveThroughBarrier());
    QCOMPARE(exit.transaction()->type(), Transaction::Scan);
    QVERIFY(log.contains("[CollectEngine] Barrier opened"));
    QVERIFY(exit.lane.waitState(Session::Idle));
    QCOMPARE(exit.lane.transactions().size(), 1);
    QCOMPARE(exit.lane.barrierSim.commands().count(1), 1);
}

// The open command only for the passage that waits in Exit, at the real poll:
// a loop B that flickers under a dead motor is no crossing (no scan;
// repaired, one scan); an open whose replies are lost until the passage
// ended is not sent again after it; a stop cancels the retry then due.
void TestCollectEngineFaults::openAtTheRealPoll()
{
    QFETCH(QString, how);
    ExitLane exit(OpenAtTheRealPoll::options(how));
    QVERIFY(exit.start());
    OpenAtTheRealPoll check{exit.lane,
                            *exit.engine,
                            [&exit, trucks = 0]() mutable {
                                return exit.truckWithCard(trucks++ == 0 ? ExitLane::CardUid : ExitLane::SecondUid);
                            },
                            {},
                            Transaction::Scan,
                            QStringLiteral("[CollectEngine] "),
                            [&exit] {
                                exit.lane.loopOn();
                                if (!exit.lane.waitState(Session::WaitUser))
                                    return false;
                                exit.lane.loopOff();
                                return exit.insertCard() && exit.waitCardInSession();
                            }};
    check.run(how);
}

// The card machine refuses acceptance when the lane goes Idle (its service
// gone for a moment): acceptance is asked for again, each time after a longer
// pause, and the driver already waiting at the lane can then put his card in.
void TestCollectEngineFaults::acceptRefusedAtIdle()
{
    ExitLane exit;
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    for (int i = 0; i < 2; ++i)
        exit.machine().refuseNext(Service::Dispenser, AcceptEnable, CardMachineSimulator::ErrBadCommand, "Busy");
    LogCapture log;
    exit.engine->start();
    LANE_TRY_VERIFY(log.contains(AcceptFailed), Timeout);
    QVERIFY(!exit.machine().acceptEnabled());

    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    LANE_TRY_VERIFY(log.contains("[CollectEngine] Enabled card auto-accept"), Timeout);
    QVERIFY(exit.machine().acceptEnabled());
    QCOMPARE(log.count(AcceptFailed), 2);
    QVERIFY(log.contains(AcceptRetry + "1000 msec"));
    QVERIFY(log.contains(AcceptRetry + "2000 msec"));
    QCOMPARE(acceptEnables(exit), 3);

    QVERIFY(exit.insertCard());
    QVERIFY(exit.lane.waitState(Session::Exit));
    QVERIFY(exit.lane.driveThroughBarrier());
    const Transaction::Ptr t = exit.transaction();
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::Scan);
    QCOMPARE(t->cardUid(), ExitLane::CardUid);
    QVERIFY(exit.lane.waitState(Session::Idle));
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// A refusal that the card machine carried out all the same: the driver puts
// his card in while a retry is due, and once the card is taken in nothing
// more is asked of the machine until the next passage.
void TestCollectEngineFaults::acceptRetryAfterCardTaken()
{
    ExitLane exit(ExitLane::withSettings({{"esb/responseTimeoutMsec", 10000}}));
    // The passage stays in Permission for longer than the second retry's delay.
    exit.lane.bus.setDelay(Endpoint::Permission, 3 * CollectEngine::AcceptRetryMsec);
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    exit.machine().refuseNext(Service::Dispenser, AcceptEnable, CardMachineSimulator::ErrBadCommand, "Busy");
    exit.machine().refuseNext(Service::Dispenser, AcceptEnable, CardMachineSimulator::ErrBadCommand, "Busy", true);
    LogCapture log;
    exit.lane.loopOn();
    exit.engine->start();
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    LANE_TRY_VERIFY(log.contains(AcceptRetry + "2000 msec"), Timeout);
    QVERIFY(exit.machine().acceptEnabled());
    QVERIFY(exit.insertCard());
    QVERIFY(exit.lane.waitState(Session::Exit));
    QVERIFY(exit.lane.driveThroughBarrier());
    QCOMPARE(exit.transaction()->type(), Transaction::Scan);
    LANE_TRY_VERIFY(log.count("[CollectEngine] Enabled card auto-accept") == 1, Timeout);

    // No enabling from the card's Permission entry to the next Idle entry.
    bool cardTaken = false;
    int enables = 0;
    for (const QString &text : log.texts()) {
        if (text.startsWith("[CollectEngine] State changed"))
            cardTaken = text.endsWith(")Permission") || (cardTaken && !text.endsWith(")Idle"));
        else if (cardTaken && text.contains("[CardIssuer] Enabling automatic card acceptance"))
            ++enables;
    }
    QCOMPARE(enables, 0);
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// Once the engine is stopped or gone, a refused acceptance is not asked for
// again, whether the refusal came before (a retry pending) or comes after (an
// unanswered call that fails at the dispenser's time-out).
void TestCollectEngineFaults::acceptRetryCancelled_data()
{
    QTest::addColumn<bool>("answerPending");
    QTest::addColumn<bool>("destroyed");

    QTest::newRow("stop, retry pending") << false << false;
    QTest::newRow("stop, answer pending") << true << false;
    QTest::newRow("engine gone, retry pending") << false << true;
    QTest::newRow("engine gone, answer pending") << true << true;
}

void TestCollectEngineFaults::acceptRetryCancelled()
{
    QFETCH(bool, answerPending);
    QFETCH(bool, destroyed);

    ExitLane exit;
    QVERIFY(exit.lane.start());
    exit.lane.attach(*exit.engine);
    if (answerPending)
        exit.machine().leaveNextUnanswered(Service::Dispenser, AcceptEnable);
    else
        exit.machine().refuseNext(Service::Dispenser, AcceptEnable, CardMachineSimulator::ErrBadCommand, "Busy");
    LogCapture log;
    exit.engine->start();
    if (answerPending)
        LANE_TRY_COMPARE(acceptEnables(exit), 1, Timeout);
    else
        LANE_TRY_VERIFY(log.contains(AcceptRetry), Timeout);

    if (destroyed)
        exit.engine.reset();
    else
        exit.engine->stop();
    LANE_TRY_VERIFY(log.contains(AcceptFailed), Timeout);
    if (answerPending)
        QVERIFY(!log.contains(AcceptRetry));
    // Past the first retry's delay: nothing more is asked of the card machine.
    LaneFixture::settle(2 * CollectEngine::AcceptRetryMsec);
    QCOMPARE(acceptEnables(exit), 1);
    QVERIFY(!exit.machine().acceptEnabled());
    QVERIFY(!log.contains("[CollectEngine] Enabled card auto-accept"));
}

// The truck leaves the loop in each state: before the card is in hand the
// passage is abandoned (a card already inserted goes back to the driver, or
// into the box with a record of its own when he leaves it). From Permission
// on the barrier follows the truck: its card work ends as it runs, and at
// Exit the passage ends, not passed, with no open and no card handed out
// again (one that failed on its own ends as it did).
void TestCollectEngineFaults::vehicleLeaves_data()
{
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<QString>("card"); // "none", "taken", "left": the inserted card and what becomes of it
    QTest::addColumn<bool>("abandoned");

    QTest::newRow("DataCollect") << Session::DataCollect << "none" << true;
    QTest::newRow("DataCollect, card taken back") << Session::DataCollect << "taken" << true;
    QTest::newRow("DataCollect, card left") << Session::DataCollect << "left" << true;
    QTest::newRow("WaitUser") << Session::WaitUser << "none" << true;
    QTest::newRow("Permission") << Session::Permission << "taken" << false;
    QTest::newRow("CardProcess") << Session::CardProcess << "taken" << false;
    QTest::newRow("WaitCollect") << Session::WaitCollect << "taken" << false;
    QTest::newRow("Exit") << Session::Exit << "taken" << false;
    QTest::newRow("Error") << Session::Error << "taken" << false;
}

void TestCollectEngineFaults::vehicleLeaves()
{
    QFETCH(Session::State, state);
    QFETCH(QString, card);
    QFETCH(bool, abandoned);

    ExitLane exit(ExitLane::withSettings({{"terminal/collectTimeoutSec", card == "left" ? 1 : 5},
                                {"esb/responseTimeoutMsec", 10000}}));
    exit.lane.bus.setDefaultDecision(ExitLane::decision(state == Session::Error ? "DENY" : "OPEN",
                                              state == Session::WaitCollect));
    if (state == Session::DataCollect) {
        for (const char *name : {"alpr1", "alpr2", "ccr1"})
            exit.lane.camera(name).queueAnswer("trigger.cgi", CameraSimulator::Answer{0, false, 2000});
    }
    if (state == Session::Permission)
        exit.lane.bus.setDelay(Endpoint::Permission, 1500);
    if (state == Session::CardProcess)
        exit.machine().leaveNextUnanswered(Service::Dispenser, "/dispose");
    if (state == Session::Exit)
        exit.lane.barrierSim.setRefuseWrites(true);
    QVERIFY(exit.start());
    const int box = exit.lane.storageBox->count();
    LogCapture log;

    exit.lane.loopOn();
    if (state == Session::DataCollect) {
        QVERIFY(exit.lane.waitState(Session::DataCollect));
        if (card != "none") {
            QVERIFY(exit.insertCard());
            QVERIFY(exit.waitCardInSession());
        }
    } else {
        QVERIFY(exit.lane.waitState(Session::WaitUser));
        if (card != "none")
            QVERIFY(exit.insertCard());
        QVERIFY(exit.lane.waitState(state));
    }
    const QString uuid = exit.session()->uuid();
    log.clear();
    exit.lane.loopOff();

    if (abandoned) {
        QVERIFY(exit.lane.waitState(Session::Idle));
        LANE_TRY_VERIFY(exit.session()->uuid() != uuid, Timeout);
        QVERIFY(!log.contains(Ignoring));
        if (card == "taken")
            QVERIFY(exit.lane.takeCard());
        if (card == "left") {
            QVERIFY(exit.waitPlace(Place::Box));
            LANE_TRY_COMPARE(exit.lane.storageBox->count(), box + 1, Timeout);
            // No passage records the card: it has a record of its own.
            const Transaction::Ptr record = exit.transaction();
            QVERIFY(record);
            QCOMPARE(record->type(), Transaction::ErrorReport);
            QCOMPARE(record->cardUid(), ExitLane::CardUid);
            QCOMPARE(record->errorDetails(), CollectEngine::LeftCardError);
            QVERIFY(record->uuid() != uuid);
        }
        // The late readings of the abandoned passage change nothing.
        LaneFixture::settle(state == Session::DataCollect ? 2500 : 300);
        QCOMPARE(exit.session()->state(), Session::Idle);
        QVERIFY(exit.session()->readings().isEmpty());
        QVERIFY(!log.contains("[CollectEngine] --- DATA COLLECTED"));
        QCOMPARE(exit.lane.transactions().size(), card == "left" ? 1 : 0);
        return;
    }

    if (state == Session::Error)
        LANE_TRY_VERIFY(log.contains(Ignoring), Timeout);
    else
        QVERIFY(!log.contains(Ignoring));
    QCOMPARE(exit.session()->uuid(), uuid);
    if (state == Session::WaitCollect || state == Session::Error)
        QVERIFY(exit.lane.takeCard());
    const int returns = log.count("[CollectEngine] WARN: Returning card");
    const Transaction::Ptr record = exit.transaction();
    QVERIFY(record);
    QCOMPARE(record->type(), Transaction::ErrorReport);
    QCOMPARE(record->uuid(), uuid);
    if (state != Session::CardProcess && state != Session::Error) {
        QCOMPARE(record->errorDetails(), Engine::VehicleLeftError);
        QCOMPARE(record->cardUid(), ExitLane::CardUid);
        QVERIFY(log.contains("[Barrier] The passage's truck is gone from the lane's loop"));
        QCOMPARE(exit.lane.barrierSim.commands().count(1), 0);
    }
    QVERIFY(exit.lane.waitState(Session::Idle));
    QCOMPARE(exit.lane.transactions().size(), 1);
    // (A passage ended at Exit hands no card out again.)
    if (state != Session::CardProcess && state != Session::Error)
        QCOMPARE(log.count("[CollectEngine] WARN: Returning card"), returns);
    exit.lane.barrierSim.setRefuseWrites(false);
}

QTEST_GUILESS_MAIN(TestCollectEngineFaults)
#include "tst_collectengine_faults.moc"
