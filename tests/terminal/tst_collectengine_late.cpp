// Exit passages cut short on real peers: stops and pauses in the middle of a
// passage, and results (captures, bus answers, card operations, the card
// return of a failed passage) that arrive after their passage.

#include "ExitLane.h"

#include "VEXAv1Card.h"

#include <QtTest>

using Backend::Transaction;
using Service = CardMachineSimulator::Service;
using Endpoint = sim::ServiceBusSimulator::Endpoint;

namespace {

constexpr int Timeout = ExitLane::Timeout;

} // namespace

class TestCollectEngineLate : public QObject
{
    Q_OBJECT

private slots:
    void stopMidPassage_data();
    void stopMidPassage();
    void lateCapture();
    void latePermission();
    void lateCardResult();
    void returnTimerOutlivesEngine();
    void returnTimerAfterRestart_data();
    void returnTimerAfterRestart();
};

// A stop (or a pause for a card test) in the middle of an exit passage: once
// the card was taken in hand (CardProcess on) the stop closes the passage
// with an error report saying the lane was stopped; a failed passage is
// closed by the stop with its own error. Before that the passage is dropped
// without a record. A driver's card still in the machine goes back to him at
// the stop, and nothing boxes it later. Results that come in afterwards do
// nothing; a lane started again serves the next truck.
void TestCollectEngineLate::stopMidPassage_data()
{
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QString>("error"); // of the passage's transaction; empty: none
    QTest::addColumn<bool>("handedBack");

    const QString stopped = Engine::LaneStoppedError;
    for (bool resume : {false, true}) {
        const char *how = resume ? "pause" : "stop";
        QTest::addRow("%s in Permission", how) << Session::Permission << resume << "" << true;
        QTest::addRow("%s in CardProcess", how) << Session::CardProcess << resume << stopped << false;
        QTest::addRow("%s in WaitCollect", how) << Session::WaitCollect << resume << stopped << true;
        QTest::addRow("%s in Exit", how) << Session::Exit << resume << stopped << false;
        QTest::addRow("%s in Error", how) << Session::Error << resume << "Held by customs" << true;
    }
}

void TestCollectEngineLate::stopMidPassage()
{
    QFETCH(Session::State, state);
    QFETCH(bool, resume);
    QFETCH(QString, error);
    QFETCH(bool, handedBack);

    ExitLane exit(ExitLane::withSettings({{"esb/responseTimeoutMsec", 10000}}));
    exit.lane.bus.setDefaultDecision(ExitLane::decision(state == Session::Error ? "DENY" : "OPEN",
                                              state == Session::WaitCollect));
    if (state == Session::Permission)
        exit.lane.bus.setDelay(Endpoint::Permission, 1000);
    if (state == Session::CardProcess)
        exit.machine().leaveNextUnanswered(Service::Dispenser, "/dispose");
    QVERIFY(exit.start());
    LogCapture log;
    QVERIFY(exit.truckWithCard());
    const QString uuid = exit.session()->uuid();
    QVERIFY(exit.lane.waitState(state));
    // The state's own work has begun.
    LANE_TRY_VERIFY(log.contains(QStringLiteral("-> (%1)").arg(int(state))), Timeout);
    if (state == Session::WaitCollect)
        QVERIFY(exit.lane.waitCardInMouth());

    exit.engine->stop();
    QCOMPARE(exit.session()->state(), Session::Stopped);
    // The stop itself closes the passage, when there is one to close.
    QCOMPARE(exit.lane.transactions().size(), error.isEmpty() ? 0 : 1);
    LANE_TRY_VERIFY(!exit.machine().acceptEnabled(), Timeout);
    if (handedBack)
        QVERIFY(exit.lane.takeCard());
    if (resume)
        exit.engine->start();
    // Whatever of the stopped passage was still running ends without effect.
    LaneFixture::settle(1500);

    if (error.isEmpty()) {
        QVERIFY(exit.lane.transactions().isEmpty());
    } else {
        QCOMPARE(exit.lane.transactions().size(), 1);
        const Transaction::Ptr t = exit.transaction();
        QCOMPARE(t->type(), Transaction::ErrorReport);
        QCOMPARE(t->uuid(), uuid);
        QCOMPARE(t->cardUid(), ExitLane::CardUid);
        QCOMPARE(t->errorDetails(), error);
    }
    QVERIFY(!exit.lane.states().contains(Session::PostExit));
    if (state != Session::Exit)
        QVERIFY(!exit.lane.states().contains(Session::Exit));
    // A card handed back is not in the box, and no card is found left over.
    if (handedBack)
        QVERIFY(exit.machine().boxCards().isEmpty());
    QVERIFY(!log.contains("Card found on the reader while idle"));
    if (resume) {
        QCOMPARE(exit.session()->state() == Session::Idle || exit.session()->state() == Session::DataCollect
                         || exit.session()->state() == Session::WaitUser,
                 true);
        QVERIFY(exit.session()->uuid() != uuid);
        LANE_TRY_VERIFY(exit.machine().acceptEnabled(), Timeout);
    } else {
        QCOMPARE(exit.session()->state(), Session::Stopped);
    }
}

// Readings of a passage that was abandoned come in while the truck's next
// passage collects its own: they are not taken for the next passage's.
void TestCollectEngineLate::lateCapture()
{
    ExitLane exit;
    for (const char *name : {"alpr1", "alpr2", "ccr1"}) {
        exit.lane.camera(name).queueAnswer("trigger.cgi", CameraSimulator::Answer{0, false, 1500});
        exit.lane.camera(name).queueAnswer("trigger.cgi", CameraSimulator::Answer{0, false, 3500});
    }
    QVERIFY(exit.start());
    LogCapture log;

    exit.lane.loopOn();
    QVERIFY(exit.lane.waitState(Session::DataCollect));
    // The first passage's capture is under way when its truck leaves.
    LANE_TRY_VERIFY(!exit.lane.camera("alpr1").requests("trigger.cgi").isEmpty(), Timeout);
    exit.lane.loopOff();
    QVERIFY(exit.lane.waitState(Session::Idle));
    exit.lane.loopOn();
    QVERIFY(exit.lane.waitEntered(Session::DataCollect, 2));

    LANE_TRY_VERIFY(log.contains("[CollectEngine] WARN: Ignoring camera readings of an earlier passage"),
                             Timeout);
    QCOMPARE(exit.session()->state(), Session::DataCollect);
    QVERIFY(exit.session()->readings().isEmpty());
    QVERIFY(exit.lane.waitState(Session::WaitUser));
    QCOMPARE(log.count("[CollectEngine] --- DATA COLLECTED"), 1);
    QCOMPARE(exit.session()->readings().size(), 3);
}

// The bus answers a permission request of a passage the lane was stopped in
// only after the next passage, with another card, has asked and while it
// waits for its own: the next passage goes by its own answer.
void TestCollectEngineLate::latePermission()
{
    ExitLane exit(ExitLane::withSettings({{"esb/responseTimeoutMsec", 10000}}));
    exit.lane.bus.setDecision(ExitLane::CardUid, ExitLane::decision("OPEN", false));
    exit.lane.bus.setDecision(ExitLane::SecondUid, ExitLane::decision("DENY", false));
    exit.lane.bus.setDelay(Endpoint::Permission, 1500);
    QVERIFY(exit.start());
    LogCapture log;

    QVERIFY(exit.truckWithCard());
    QVERIFY(exit.lane.waitState(Session::Permission));
    LANE_TRY_COMPARE(exit.lane.bus.count(Endpoint::Permission), 1, Timeout);
    exit.lane.bus.setDelay(Endpoint::Permission, 4000);
    exit.engine->stop();
    exit.engine->start();
    QVERIFY(exit.lane.waitEntered(Session::WaitUser, 2));
    // The card reader tells of the next driver's card (the first one still lies in the machine).
    const auto card = VEXAv1Card::fromJson(LaneFixture::issuedCardDocument(ExitLane::SecondUid, 1234));
    emit exit.lane.cardIssuer->cardInserted(card);
    QVERIFY(exit.lane.waitEntered(Session::Permission, 2));

    LANE_TRY_VERIFY(log.contains("[CollectEngine] WARN: Ignoring ESB permission of an earlier passage"),
                             Timeout);
    QCOMPARE(exit.session()->state(), Session::Permission);
    QVERIFY(exit.lane.waitState(Session::Error));
    QCOMPARE(exit.session()->error(), QString("Held by customs"));
    QVERIFY(!exit.lane.states().contains(Session::CardProcess));
}

// The card machine answers a card operation of a stopped passage only after
// the lane was started again and the next passage is under way: the late
// result is logged as an earlier passage's, and it neither fails the next
// passage nor moves it on.
void TestCollectEngineLate::lateCardResult()
{
    ExitLane exit;
    exit.lane.dispenser->setCommandTimeout(2000);
    exit.machine().leaveNextUnanswered(Service::Dispenser, "/dispose");
    QVERIFY(exit.start());
    LogCapture log;
    QVERIFY(exit.truckWithCard());
    QVERIFY(exit.lane.waitState(Session::CardProcess));
    LANE_TRY_VERIFY(log.contains("[CollectEngine] Collecting card : "), Timeout);
    exit.engine->stop();
    QCOMPARE(exit.transaction()->errorDetails(), Engine::LaneStoppedError);
    exit.engine->start();
    QVERIFY(exit.lane.waitEntered(Session::WaitUser, 2));

    LANE_TRY_VERIFY(log.contains("[CollectEngine] WARN: Ignoring card result of an earlier passage"),
                             Timeout);
    QCOMPARE(exit.session()->state(), Session::WaitUser);
    QVERIFY(exit.session()->error().isEmpty());
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// The lane is dropped, as a type change drops it (stopped, then deleted),
// while a failed passage's card return is armed: the stop closes the passage
// with its own error, and the return, bound to the card machine, still hands
// the card back to its driver after the engine is gone, and acts on the card
// machine only.
void TestCollectEngineLate::returnTimerOutlivesEngine()
{
    ExitLane exit;
    exit.lane.bus.setDefaultDecision(ExitLane::decision("DENY", false));
    QVERIFY(exit.start());
    LogCapture log;
    QVERIFY(exit.truckWithCard());
    // The Error entry has armed the card return.
    LANE_TRY_VERIFY(log.contains("-> (9)Error"), Timeout);
    const QString uuid = exit.session()->uuid();
    exit.engine->stop();
    exit.engine.reset();
    QCOMPARE(exit.lane.transactions().size(), 1);
    const Transaction::Ptr t = exit.transaction();
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->uuid(), uuid);
    QCOMPARE(t->cardUid(), ExitLane::CardUid);
    QCOMPARE(t->errorDetails(), QString("Held by customs"));
    LANE_TRY_VERIFY(!exit.machine().acceptEnabled(), Timeout);

    QVERIFY(exit.lane.takeCard());
    LANE_TRY_VERIFY(log.contains("[CollectEngine] Card collected by user"), Timeout);
    LaneFixture::settle(300);
    QCOMPARE(exit.lane.transactions().size(), 1);
    QCOMPARE(exit.session()->state(), Session::Stopped);
    QVERIFY(exit.machine().boxCards().isEmpty());
}

// The lane is stopped and started again before a failed passage's card
// return has ended (or before its Error entry ran at all): the passage is
// closed at the stop with its own data, the card still goes back, and the
// next passage is left alone.
void TestCollectEngineLate::returnTimerAfterRestart_data()
{
    QTest::addColumn<bool>("armed");
    QTest::newRow("restart before the Error entry") << false;
    QTest::newRow("restart with the card return armed") << true;
}

void TestCollectEngineLate::returnTimerAfterRestart()
{
    QFETCH(bool, armed);
    ExitLane exit;
    exit.lane.bus.setDefaultDecision(ExitLane::decision("DENY", false));
    QVERIFY(exit.start());
    LogCapture log;
    QVERIFY(exit.truckWithCard());
    QVERIFY(exit.lane.waitState(Session::Error));
    if (armed)
        LANE_TRY_VERIFY(log.contains("-> (9)Error"), Timeout);
    const QString uuid = exit.session()->uuid();
    exit.engine->stop();
    exit.engine->start();
    const Transaction::Ptr t = exit.transaction();
    QVERIFY(t);
    QCOMPARE(t->type(), Transaction::ErrorReport);
    QCOMPARE(t->uuid(), uuid);
    QCOMPARE(t->cardUid(), ExitLane::CardUid);
    QCOMPARE(t->errorDetails(), QString("Held by customs"));

    // The truck is still there: the next passage opens and waits for a card.
    QVERIFY(exit.lane.waitEntered(Session::WaitUser, 2));
    const QString next = exit.session()->uuid();
    QVERIFY(next != uuid);
    QVERIFY(exit.lane.takeCard());
    LaneFixture::settle(500);
    QCOMPARE(exit.lane.transactions().size(), 1);
    QCOMPARE(exit.session()->state(), Session::WaitUser);
    QCOMPARE(exit.session()->uuid(), next);
    QVERIFY(exit.session()->error().isEmpty());
}


QTEST_GUILESS_MAIN(TestCollectEngineLate)
#include "tst_collectengine_late.moc"
