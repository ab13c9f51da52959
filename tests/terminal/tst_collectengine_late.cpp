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

// the passage is dropped; a failed passage is still closed by its card return.
void TestCollectEngineLate::stopMidPassage_data()
{
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<bool>("resume");
    QTest::addColumn<QString>("error"); // of the passage's transaction; empty: none

    for (bool resume : {false, true}) {
        const char *how = resume ? "pause" : "stop";
        QTest::addRow("%s in Permission", how) << Session::Permission << resume << "";
        QTest::addRow("%s in CardProcess", how) << Session::CardProcess << resume << "Lane stopped";
        QTest::addRow("%s in WaitCollect", how) << Session::WaitCollect << resume << "Lane stopped";
        QTest::addRow("%s in Exit", how) << Session::Exit << resume << "Lane stopped";
        QTest::addRow("%s in Error", how) << Session::Error << resume << "Held by customs";
    }
}

void TestCollectEngineLate::stopMidPassage()
{
    QFETCH(Session::State, state);
    QFETCH(bool, resume);
    QFETCH(QString, error);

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
    if (error == "Lane stopped") {
        QCOMPARE(exit.lane.transactions().size(), 1);
    } else if (state == Session::Error) {
        // The card still goes back to its driver and the passage is closed after the stop.
        QVERIFY(exit.lane.takeCard());
        QVERIFY(exit.transaction());
    }
    LANE_TRY_VERIFY(!exit.machine().acceptEnabled(), Timeout);
    if (state == Session::WaitCollect)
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

// next passage collects its own: they are not taken for the next passage's.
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

// it neither fails the next passage nor moves it on.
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
    QCOMPARE(exit.transaction()->errorDetails(), QString("Lane stopped"));
    exit.engine->start();
    QVERIFY(exit.lane.waitEntered(Session::WaitUser, 2));

    LANE_TRY_VERIFY(log.contains("[CollectEngine] WARN: Ignoring card result of an earlier passage"),
                             Timeout);
    QCOMPARE(exit.session()->state(), Session::WaitUser);
    QVERIFY(exit.session()->error().isEmpty());
    QCOMPARE(exit.lane.transactions().size(), 1);
}

// and acts on the card machine only.
void TestCollectEngineLate::returnTimerOutlivesEngine()
{
    ExitLane exit;
    exit.lane.bus.setDefaultDecision(ExitLane::decision("DENY", false));
    QVERIFY(exit.start());
    LogCapture log;
    QVERIFY(exit.truckWithCard());
    // The Error entry has armed the card return.
    LANE_TRY_VERIFY(log.contains("-> (9)Error"), Timeout);
    exit.engine.reset();
    QVERIFY(exit.lane.takeCard());
    LaneFixture::settle(300);
    QVERIFY(exit.lane.transactions().isEmpty());
    QCOMPARE(exit.session()->state(), Session::Error);
}

// its own data, the card still goes back, and the next passage is left alone.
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
