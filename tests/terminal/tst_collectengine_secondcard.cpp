// A second card inserted at an exit lane once the passage's own card is in
// hand, on real peers: handed back to the driver, the passage unchanged and
// closed once.

#include "ExitLane.h"

#include <QtTest>

using Backend::Transaction;

namespace {

const QString Ignoring = QStringLiteral("[CollectEngine] WARN: Ignoring in current state : ");

} // namespace

class TestCollectEngineSecondCard : public QObject
{
    Q_OBJECT

private slots:
    void secondCard_data();
    void secondCard();
};

// Another card inserted once the passage's own card is in hand changes
// nothing: the machine hands it back, the passage keeps its card and its one
// transaction.
void TestCollectEngineSecondCard::secondCard_data()
{
    QTest::addColumn<Session::State>("state");
    QTest::addColumn<bool>("readable");

    for (bool readable : {true, false}) {
        const char *kind = readable ? "valid" : "unreadable";
        QTest::addRow("%s card in Exit", kind) << Session::Exit << readable;
        QTest::addRow("%s card in PostExit", kind) << Session::PostExit << readable;
        QTest::addRow("%s card in Error", kind) << Session::Error << readable;
    }
}

void TestCollectEngineSecondCard::secondCard()
{
    QFETCH(Session::State, state);
    QFETCH(bool, readable);

    ExitLane exit;
    exit.lane.bus.setDecision(ExitLane::CardUid, ExitLane::decision(state == Session::Error ? "DENY" : "OPEN", false));
    if (state == Session::Exit)
        exit.lane.barrierSim.setRefuseWrites(true);
    QVERIFY(exit.start());
    // Long enough resets to hold PostExit and Error while the second card comes.
    exit.engine->setResetDelays(4000, 6000);

    QVERIFY(exit.truckWithCard());
    const QString uuid = exit.session()->uuid();
    if (state == Session::PostExit) {
        QVERIFY(exit.lane.driveThroughBarrier());
        QVERIFY(exit.lane.waitState(Session::PostExit));
    } else if (state == Session::Error) {
        QVERIFY(exit.lane.takeCard());
        QVERIFY(exit.transaction());
    } else {
        QVERIFY(exit.lane.waitState(Session::Exit));
    }
    if (state != Session::Exit)
        QVERIFY(exit.transaction());
    const QString error = exit.session()->error();
    const int closed = exit.lane.transactions().size();

    LogCapture log;
    QVERIFY(readable ? exit.insertCard(ExitLane::SecondUid) : exit.insertBlankCard());
    QVERIFY(exit.lane.takeCard());
    QVERIFY(log.contains(Ignoring));
    QCOMPARE(exit.session()->state(), state);
    QCOMPARE(exit.session()->uuid(), uuid);
    QCOMPARE(exit.session()->cardId(), ExitLane::CardUid);
    QCOMPARE(exit.session()->error(), error);

    if (state == Session::Exit) {
        exit.lane.barrierSim.setRefuseWrites(false);
        QVERIFY(exit.lane.driveThroughBarrier());
    }
    QVERIFY(exit.lane.waitState(Session::Idle, 10000));
    QCOMPARE(exit.lane.transactions().size(), 1);
    QCOMPARE(closed, state == Session::Exit ? 0 : 1);
    const Transaction::Ptr t = exit.transaction();
    QCOMPARE(t->type(), state == Session::Error ? Transaction::ErrorReport : Transaction::Scan);
    QCOMPARE(t->cardUid(), ExitLane::CardUid);
    QCOMPARE(exit.lane.states().count(Session::Idle), 2);
}

QTEST_GUILESS_MAIN(TestCollectEngineSecondCard)
#include "tst_collectengine_secondcard.moc"
