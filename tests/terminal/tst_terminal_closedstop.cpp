#include "IssueEngine.h"
#include "LaneFixture.h"
#include "LogCapture.h"

#include <QtTest>

using Place = CardMachineSimulator::Place;

// The lane stopped (maintenance, an error, the program's end) after its
// passage has closed and before it is back at Idle: that passage is not cut
// short. It keeps its one record, and nothing says the lane stopped during it.
class tst_TerminalClosedStop : public QObject
{
    Q_OBJECT

private slots:
    void stopAfterThePassageHasClosed()
    {
        LaneFixture lane(LaneFixture::Entry, LaneFixture::Options());
        IssueEngine engine(&lane.host);
        // Long enough a delay before Idle for the stop to come in it.
        lane.attach(engine, 60000, 60000);
        QVERIFY(lane.start());
        engine.start();
        QVERIFY(LaneFixture::waitFor(
                [&] {
                    return lane.session->state() == Session::Idle && !engine.preparationInProgress()
                           && lane.machine->cardPlace() == Place::RfPosition;
                },
                LaneFixture::Timeout));

        lane.loopOn();
        QVERIFY(lane.waitState(Session::WaitUser));
        const QString uuid = lane.session->uuid();
        lane.pressButton();
        QVERIFY(lane.takeCard());
        QVERIFY(lane.waitState(Session::Exit));
        QVERIFY(lane.driveThroughBarrier());
        QVERIFY(lane.waitTransactions(1));
        QVERIFY(lane.session->end().isValid());
        const int kept = int(lane.host.kept().size());

        LogCapture log;
        engine.stop();
        LaneFixture::settle(200);
        QCOMPARE(log.count(Engine::LaneStoppedError), 0);
        QCOMPARE(lane.transactions().size(), 1);
        QCOMPARE(lane.transactions().first()->uuid(), uuid);
        QCOMPARE(lane.transactions().first()->type(), Backend::Transaction::Issuance);
        // No record of a stop is kept for it either.
        QCOMPARE(int(lane.host.kept().size()), kept);
    }
};

QTEST_MAIN(tst_TerminalClosedStop)
#include "tst_terminal_closedstop.moc"
