/*
 * Drives a Button and a Loop through simulated input lines and checks their values, signals and
 * press waits. A Lane ties both to one board; a test changes a line's level and runs a poll pass
 * by hand, so the resulting signals have arrived when the call returns. Waits are turned into
 * counters that can be compared before and after a press or a time-out. The simulated levels live
 * outside the Lane, so they can be set before it is built, and they are reset before each test.
 */
#include "Button.h"
#include "Loop.h"
#include "MIOBoard.h"
#include "SignalRecorder.h"
#include "board_gpio.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

using manager::Button;
using manager::Loop;
using manager::MIOBoard;

namespace {

const int ButtonLine = 0;
const int LoopLine = 1;

// What a wait has come to.
struct WaitOutcome
{
    int resolved = 0;
    int rejected = 0;
};

// Both handlers hold the shared counters by value, so the outcome stays valid however long the
// wait lasts. Counting instead of setting a flag makes a wait that settles twice show up as 2.
QSharedPointer<WaitOutcome> follow(Deferred<> wait)
{
    auto outcome = QSharedPointer<WaitOutcome>::create();
    wait.done([outcome]() { ++outcome->resolved; }).fail([outcome]() { ++outcome->rejected; });
    return outcome;
}

} // namespace

class tst_LoopButton : public QObject
{
    Q_OBJECT

private:
    // A board whose poll the test runs itself, one pass at a time.
    struct Lane
    {
        // Must stay the first member: button and loop are built with a reference to it, and
        // members are destroyed in reverse order, so the board outlives them.
        MIOBoard board;
        Button button{board, ButtonLine};
        Loop loop{board, LoopLine};
        // The interval is far longer than a test, so the board's own timer does not add passes
        // while a test spins the event loop for a wait.
        Lane() { board.setPollInterval(3600 * 1000); }
        void level(int line, int value)
        {
            // The level has to be set before the pass, which would otherwise read the old one.
            BoardSimSetLevel(line, value);
            board.onGpiosMonitor();
        }
        void press() { level(ButtonLine, 1); }
        void release() { level(ButtonLine, 0); }
    };

private slots:
    // Runs before each test and each data row; levels and forced statuses would otherwise carry
    // over to the next.
    void init() { BoardSimReset(); }

    // Start-up reports nothing, whatever the lines read; the initial values
    // come from the lines.
    void startUp_data()
    {
        QTest::addColumn<int>("buttonLevel");
        QTest::addColumn<int>("loopLevel");
        QTest::newRow("both inactive") << 0 << 0;
        QTest::newRow("both active") << 1 << 1;
        QTest::newRow("vehicle on the loop") << 0 << 1;
    }

    void startUp()
    {
        QFETCH(int, buttonLevel);
        QFETCH(int, loopLevel);
        // Set before the Lane exists, because the button and the loop take their initial values
        // while being built.
        BoardSimSetLevel(ButtonLine, buttonLevel);
        BoardSimSetLevel(LoopLine, loopLevel);
        Lane lane;
        SignalRecorder loopSignals(&lane.loop);
        SignalRecorder buttonSignals(&lane.button);
        QCOMPARE(lane.button.isPressed(), bool(buttonLevel));
        QCOMPARE(lane.loop.isOccupied(), bool(loopLevel));
        lane.board.onGpiosMonitor();
        lane.board.onGpiosMonitor();
        QCOMPARE(loopSignals.names(), QByteArrayList());
        QCOMPARE(buttonSignals.names(), QByteArrayList());
        // A starting value is not a change, so no time is recorded even for a loop that starts
        // occupied.
        QVERIFY(lane.loop.lastChange().isNull());
        QVERIFY(lane.button.lastPress().isNull());
        // Building the button and the loop switched their lines to input, which is what makes the
        // board poll them.
        QCOMPARE(lane.board.monitors().at(ButtonLine).direction, 1);
        QCOMPARE(lane.board.monitors().at(LoopLine).direction, 1);
    }

    void failedReadAtStartCountsInactive()
    {
        // Both lines are active, so an inactive result can come from nothing but the failed read.
        BoardSimSetLevel(LoopLine, 1);
        BoardSimSetLevel(ButtonLine, 1);
        BoardSimForceStatus("SusiGPIOGetLevel", BOARD_STATUS_NOT_SUPPORTED);
        Lane lane;
        QVERIFY(!lane.loop.isOccupied());
        QVERIFY(!lane.button.isPressed());
    }

    void loopFollowsTheVehicle()
    {
        Lane lane;
        SignalRecorder loopSignals(&lane.loop);
        SignalRecorder buttonSignals(&lane.button);

        lane.level(LoopLine, 1);
        QCOMPARE(loopSignals.names(), (QByteArrayList{"isOccupiedChanged", "vehiclePresent"}));
        QVERIFY(lane.loop.isOccupied());
        const QDateTime arrived = lane.loop.lastChange();
        QVERIFY(arrived.isValid());

        loopSignals.clear();
        lane.level(LoopLine, 0);
        QCOMPARE(loopSignals.names(), (QByteArrayList{"isOccupiedChanged", "vehicleLeft"}));
        QVERIFY(!lane.loop.isOccupied());
        // Equality is allowed because both changes may fall within the same clock tick.
        QVERIFY(lane.loop.lastChange() >= arrived);

        // The loop's line is not the button's.
        QCOMPARE(buttonSignals.names(), QByteArrayList());
    }

    void buttonFollowsTheDriver()
    {
        Lane lane;
        SignalRecorder loopSignals(&lane.loop);
        SignalRecorder buttonSignals(&lane.button);

        lane.press();
        QCOMPARE(buttonSignals.names(), (QByteArrayList{"lastPressChanged", "isPressedChanged", "pressed"}));
        QVERIFY(lane.button.isPressed());
        QVERIFY(lane.button.lastPress().isValid());

        buttonSignals.clear();
        lane.release();
        // No lastPressChanged here: a release leaves the time of the press as it was.
        QCOMPARE(buttonSignals.names(), (QByteArrayList{"isPressedChanged", "released"}));
        QVERIFY(!lane.button.isPressed());

        QCOMPARE(loopSignals.names(), QByteArrayList());
    }

    void disabledButtonIgnoresTheLine()
    {
        Lane lane;
        SignalRecorder buttonSignals(&lane.button);
        lane.button.disable();
        // Repeating the call changes nothing, so one signal is expected for the two.
        lane.button.disable();
        QCOMPARE(buttonSignals.names(), (QByteArrayList{"isEnabledChanged"}));
        QVERIFY(!lane.button.isEnabled());

        buttonSignals.clear();
        lane.press();
        QCOMPARE(buttonSignals.names(), QByteArrayList());
        QVERIFY(!lane.button.isPressed());

        // Enabled again, it keeps its stale value until the line changes.
        lane.button.enable();
        lane.button.enable();
        QCOMPARE(buttonSignals.names(), (QByteArrayList{"isEnabledChanged"}));
        QVERIFY(!lane.button.isPressed());
        buttonSignals.clear();
        // The board recorded the ignored press as level 1, so the drop to 0 is a change for it.
        // The button passes it on although isPressed() was already false.
        lane.release();
        QCOMPARE(buttonSignals.names(), (QByteArrayList{"isPressedChanged", "released"}));
    }

    void waitPressWithoutLimit()
    {
        Lane lane;
        BoardSimSetLevel(ButtonLine, 0);
        // Zero means no time limit, not an immediate time-out.
        auto outcome = follow(lane.button.waitPress(0));
        // Nothing settles inside the call, nor without a press.
        QCOMPARE(outcome->resolved + outcome->rejected, 0);
        // Lets the event loop run, so a timer started with a zero interval would have rejected the
        // wait by now.
        QTest::qWait(50);
        QCOMPARE(outcome->resolved + outcome->rejected, 0);
        lane.press();
        QCOMPARE(outcome->resolved, 1);
        // A second press changes nothing.
        lane.release();
        // The release before it is needed, since the board reports changes and a line held at 1
        // gives none.
        lane.press();
        QCOMPARE(outcome->resolved, 1);
        QCOMPARE(outcome->rejected, 0);
    }

    void waitPressTimesOut()
    {
        Lane lane;
        // The limit is in seconds. The 10000 ms below only bounds the test and leaves room for a
        // slow machine.
        auto outcome = follow(lane.button.waitPress(1));
        QTRY_COMPARE_WITH_TIMEOUT(outcome->rejected, 1, 10000);
        lane.press();
        QCOMPARE(outcome->resolved, 0);
        QCOMPARE(outcome->rejected, 1);
        // The wait's timer is gone.
        QTRY_COMPARE_WITH_TIMEOUT(lane.button.findChildren<QTimer *>().size(), 0, 10000);
    }

    void waitPressOnDisabledButton()
    {
        Lane lane;
        lane.button.disable();
        auto outcome = follow(lane.button.waitPress(1));
        // A disabled button does not take in the press, so the wait can end only by its time-out.
        lane.press();
        QCOMPARE(outcome->resolved, 0);
        QTRY_COMPARE_WITH_TIMEOUT(outcome->rejected, 1, 10000);
    }

    void waitPressDefaultIs300Seconds()
    {
        Lane lane;
        // The returned wait is dropped on purpose; its timer is a child of the button and can be
        // found there.
        lane.button.waitPress();
        const auto timers = lane.button.findChildren<QTimer *>();
        QCOMPARE(timers.size(), 1);
        QCOMPARE(timers.first()->interval(), 300 * 1000);
        QVERIFY(timers.first()->isActive());
    }

    // Each wait ends by its own press or its own time-out; the end of one
    // leaves the others waiting.
    void overlappingWaits()
    {
        Lane lane;
        auto shortWait = follow(lane.button.waitPress(1));
        auto endless = follow(lane.button.waitPress(0));
        auto longWait = follow(lane.button.waitPress(30));

        QTRY_COMPARE_WITH_TIMEOUT(shortWait->rejected, 1, 10000);
        QCOMPARE(endless->resolved + endless->rejected, 0);
        QCOMPARE(longWait->resolved + longWait->rejected, 0);

        lane.press();
        QCOMPARE(endless->resolved, 1);
        QCOMPARE(longWait->resolved, 1);
        // The press comes after this wait was rejected and must not resolve it as well.
        QCOMPARE(shortWait->resolved, 0);

        // Two waits started together both end with the same press.
        auto first = follow(lane.button.waitPress(30));
        auto second = follow(lane.button.waitPress(30));
        // The line is still at 1 from the previous press, so it has to drop before a new press can
        // be seen.
        lane.release();
        lane.press();
        QCOMPARE(first->resolved, 1);
        QCOMPARE(second->resolved, 1);
        QCOMPARE(first->rejected + second->rejected, 0);
    }
};

// No GUI is needed, but the application object is: timers and the QTRY checks depend on its event
// loop.
QTEST_GUILESS_MAIN(tst_LoopButton)
#include "tst_loopbutton.moc"
