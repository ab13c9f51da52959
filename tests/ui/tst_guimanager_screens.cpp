// The screen model's rules: the idle screen from the terminal's state and
// type, the session's screens, the temporary screens and the display-off
// timer, over inputs that the test sets.

#include "Config.h"
#include "GUIManager.h"
#include "LogCapture.h"
#include "ScreenSelector.h"
#include "TempFolder.h"

#include <QSignalSpy>
#include <QtTest>

#include <climits>
#include <memory>

namespace {

// Stands in for the running terminal: each override hands back a plain field, so a test changes a
// field and then calls the selector, which sees the new value without being built again. The
// defaults describe a ready vending lane with no passage, a free zone and nobody logged in, for
// which the idle rule gives "DispenseScreen".
struct Inputs : ScreenInputs
{
    Terminal::State state = Terminal::Ready;
    QString reason;
    QString type = QStringLiteral("CARD_VENDING_MACHINE");
    Session::State session = Session::Idle;
    QString error;
    bool button = false;
    QString plateText;
    QString containerText;
    bool zone = false;
    bool maintenance = false;
    bool paused = false;

    Terminal::State terminalState() const override { return state; }
    QString terminalReason() const override { return reason; }
    QString terminalType() const override { return type; }
    Session::State sessionState() const override { return session; }
    QString sessionError() const override { return error; }
    bool buttonPressed() const override { return button; }
    QString sessionPlate() const override { return plateText; }
    QString sessionContainer() const override { return containerText; }
    bool nextZoneOccupied() const override { return zone; }
    bool maintenanceActive() const override { return maintenance; }
    bool lanePaused() const override { return paused; }
};

} // namespace

// The data tables carry their cells through Qt's meta-type system, so both enumerations must be
// known to it before addColumn() and QFETCH name them. The macro specialises a Qt template and
// therefore has to stand at global scope, outside the anonymous namespace above.
Q_DECLARE_METATYPE(Terminal::State)
Q_DECLARE_METATYPE(Session::State)

class TestScreens : public QObject
{
    Q_OBJECT

private:
    // Lives as long as the test object, so its path is the same for each row; cleanup() has to
    // remove the settings file itself.
    TempFolder folder;
    std::unique_ptr<Config> config;
    // Declared before the selector that is built on it, and reset by assignment, so the object
    // that the selector was given stays at the same address.
    Inputs inputs;
    std::unique_ptr<ScreenSelector> screens;

private slots:
    // Qt Test calls this before each test function and again before each data row, so a row starts
    // with a fresh selector and a Config built on a file that cleanup() has removed.
    void init()
    {
        config = std::make_unique<Config>(folder.filePath("gui.conf"), GUIManager::Defaults);
        // Back to the defaults before the selector is built, or a row would inherit the pause,
        // maintenance or session state that the one before it set.
        inputs = Inputs();
        screens = std::make_unique<ScreenSelector>(*config, inputs);
    }
    void cleanup()
    {
        // The selector was built on *config, so it goes first; the reverse order would leave it
        // for a moment with a destroyed Config.
        screens.reset();
        config.reset();
        // The folder outlasts the test, so settings left in this file, such as gui/displayOffMin,
        // would reach the Config of the next row.
        QFile::remove(folder.filePath("gui.conf"));
    }

    // The "shown" column is the screen on display before the rule runs. Rows where "expected"
    // equals it prove that the rule keeps a screen; the others start from "X", a name the rule
    // does not give, so a missing change shows up.
    void idleScreen_data()
    {
        QTest::addColumn<Terminal::State>("state");
        QTest::addColumn<QString>("reason");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<int>("timer"); // interval of the running screen timer, 0 when stopped

        const QString vending = QStringLiteral("CARD_VENDING_MACHINE");
        const QString collection = QStringLiteral("CARD_COLLECTION_MACHINE");
        QTest::newRow("init: busy, rule again in 30 s") << Terminal::Init << "" << vending << "X" << false << "Busy" << 30000;
        QTest::newRow("ready entry lane") << Terminal::Ready << "" << vending << "X" << false << "DispenseScreen" << 0;
        QTest::newRow("ready exit lane") << Terminal::Ready << "" << collection << "X" << false << "CollectScreen" << 0;
        // An empty type ends at "CollectScreen", the same as the collection machine: in this table
        // the vending type alone leads to "DispenseScreen".
        QTest::newRow("ready, type unknown") << Terminal::Ready << "" << "" << "X" << false << "CollectScreen" << 0;
        QTest::newRow("error not registered") << Terminal::Error << "Terminal not registered" << vending << "X" << false << "InitPage" << 0;
        // Differs from the row above just in the capitals of two words and still gives
        // "OutOfOrder", so the reason is compared with its exact case.
        QTest::newRow("error, other case of the words") << Terminal::Error << "Terminal Not Registered" << vending << "X" << false << "OutOfOrder" << 0;
        QTest::newRow("error, other reason") << Terminal::Error << "Barrier Disconnected" << vending << "X" << false << "OutOfOrder" << 0;
        // The PIN entry stays although the terminal is in error, but its timer does not: the test
        // starts it with 15000 ms and expects it stopped afterwards.
        QTest::newRow("error keeps the PIN entry") << Terminal::Error << "Barrier" << vending << "Login" << false << "Login" << 0;
        QTest::newRow("busy keeps the screen") << Terminal::Busy << "" << vending << "Login" << false << "Login" << 0;
        QTest::newRow("stopped keeps the screen") << Terminal::Stopped << "" << vending << "Login" << false << "Login" << 0;
        // The terminal is ready here, which would normally bring "DispenseScreen"; the maintenance
        // flag comes before the terminal's state.
        QTest::newRow("maintenance keeps the screen") << Terminal::Ready << "" << vending << "Settings" << true << "Settings" << 0;
    }

    void idleScreen()
    {
        QFETCH(Terminal::State, state);
        QFETCH(QString, reason);
        QFETCH(QString, type);
        QFETCH(QString, shown);
        QFETCH(bool, maintenance);
        QFETCH(QString, expected);
        QFETCH(int, timer);

        screens->setScreen(shown, 15000); // a timed screen: the rule stops its timer
        inputs.state = state;
        inputs.reason = reason;
        inputs.type = type;
        inputs.maintenance = maintenance;
        screens->setIdleScreen();
        QCOMPARE(screens->screen(), expected);
        // A stopped QTimer keeps its last interval, so activity is checked first and the interval
        // is compared just for rows that expect a running timer. For the init row that is 30000,
        // not the 15000 set above.
        QCOMPARE(screens->screenTimer().isActive(), timer != 0);
        if (timer)
            QCOMPARE(screens->screenTimer().interval(), timer);
    }

    // Covers how the session's state combines with the zone and the button. An occupied zone turns
    // Idle, WaitUser and DataCollect into "Busy"; in DataCollect the pressed button does so too,
    // even with the zone free.
    void sessionScreens_data()
    {
        QTest::addColumn<Session::State>("state");
        QTest::addColumn<bool>("zone");
        QTest::addColumn<bool>("button");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("message");

        QTest::newRow("idle, zone free") << Session::Idle << false << false << "DispenseScreen" << "";
        QTest::newRow("idle, zone occupied") << Session::Idle << true << false << "Busy" << "Please wait";
        QTest::newRow("wait user, zone free") << Session::WaitUser << false << false << "DispenseScreen" << "";
        QTest::newRow("wait user, zone occupied") << Session::WaitUser << true << false << "Busy" << "Please wait";
        QTest::newRow("data collect, free, no button") << Session::DataCollect << false << false << "DispenseScreen" << "";
        QTest::newRow("data collect after the button") << Session::DataCollect << false << true << "Busy" << "Please wait";
        QTest::newRow("data collect, zone occupied") << Session::DataCollect << true << false << "Busy" << "Please wait";
        QTest::newRow("permission") << Session::Permission << false << false << "Busy" << "Please wait";
        QTest::newRow("card process") << Session::CardProcess << false << false << "Busy" << "Please wait";
        QTest::newRow("wait collect") << Session::WaitCollect << false << false << "Success" << "Please collect your card";
        QTest::newRow("exit") << Session::Exit << false << false << "Success" << "Thank you";
        QTest::newRow("post exit") << Session::PostExit << false << false << "Success" << "Thank you";
        QTest::newRow("error") << Session::Error << false << false << "ErrorScreen" << "Card jammed";
        // Expects the screen and message that the test puts there beforehand, so a stopped session
        // must leave both untouched.
        QTest::newRow("stopped changes nothing") << Session::Stopped << false << false << "Earlier" << "earlier";
    }

    void sessionScreens()
    {
        QFETCH(Session::State, state);
        QFETCH(bool, zone);
        QFETCH(bool, button);
        QFETCH(QString, expected);
        QFETCH(QString, message);

        // Recognisable values to start from: a row that leaves the screen, the message or its
        // source line unchanged can be told from one that sets them.
        screens->setScreen(QStringLiteral("Earlier"));
        screens->setMessage(QStringLiteral("earlier"));
        screens->setMessageTr(QStringLiteral("earlier"));
        inputs.zone = zone;
        inputs.button = button;
        // Set for each row, not just for the error one, so the other rows also prove that the
        // error text stays out of their messages.
        inputs.error = QStringLiteral("Card jammed");
        // The input and the argument below carry the same state, so the outcome does not depend on
        // which of the two the selector reads.
        inputs.session = state;
        screens->onTerminalSessionStateChanged(Session::Idle, state);
        QCOMPARE(screens->screen(), expected);
        QCOMPARE(screens->message(), message);
        // The session's error comes as it is: its source line stays.
        QCOMPARE(screens->messageTr(), state == Session::Error ? QStringLiteral("earlier") : message);
        // The session's screens last until the next state change; a timer running here would
        // replace them in the middle of a passage.
        QVERIFY(!screens->screenTimer().isActive());
    }

    // The zone frees: the idle screen returns with an empty message.
    void zoneFrees()
    {
        // The session's own handler is not called in this test: the zone's handler has to find the
        // state through the inputs.
        inputs.session = Session::WaitUser;
        inputs.zone = true;
        screens->onNextZoneOccupancyChanged();
        QCOMPARE(screens->screen(), QStringLiteral("Busy"));
        QCOMPARE(screens->message(), QStringLiteral("Please wait"));
        inputs.zone = false;
        screens->onNextZoneOccupancyChanged();
        QCOMPARE(screens->screen(), QStringLiteral("DispenseScreen"));
        QCOMPARE(screens->message(), QString());

        // Later states are not the zone's business.
        inputs.session = Session::WaitCollect;
        // The session is now past the point where the zone counts. "DispenseScreen" is simply what
        // was left from the step before, so seeing it again, and not "Busy", proves that the
        // handler did nothing.
        inputs.zone = true;
        screens->onNextZoneOccupancyChanged();
        QCOMPARE(screens->screen(), QStringLiteral("DispenseScreen"));
    }

    // A reconnection or the end of a login during a passage: the session's
    // screen stays; without a passage the idle rule applies.
    void reselectDuringPassage_data()
    {
        // Idle and Stopped count as no passage, so they expect the idle screen of a ready vending
        // lane; the other three states expect the session's own screen.
        QTest::addColumn<Session::State>("state");
        QTest::addColumn<QString>("expected");
        QTest::newRow("wait collect") << Session::WaitCollect << "Success";
        QTest::newRow("card process") << Session::CardProcess << "Busy";
        QTest::newRow("error") << Session::Error << "ErrorScreen";
        QTest::newRow("idle") << Session::Idle << "DispenseScreen";
        QTest::newRow("stopped") << Session::Stopped << "DispenseScreen";
    }
    void reselectDuringPassage()
    {
        QFETCH(Session::State, state);
        QFETCH(QString, expected);
        inputs.session = state;
        screens->onTerminalSessionStateChanged(Session::Idle, state);
        // Covers the session's screen first, as a lost connection would, so that the comparison
        // below proves reselect() brought the screen back and did not merely leave it.
        screens->setOutOfOrderScreen(QStringLiteral("Disconnected"));
        screens->reselect();
        QCOMPARE(screens->screen(), expected);
    }

    // A temporary screen that ends during a passage (the PIN entry's time-out
    // or a second press of the hidden button, a timed "Busy" that the
    // passage's own "Busy" left running) gives the passage its screen back.
    void screenEndsDuringPassage_data()
    {
        QTest::addColumn<QString>("ending");
        QTest::addColumn<Session::State>("state");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("message");

        // Plain C strings, because the names go into the printf-style format of addRow(); the
        // conversion to QString happens when the cells are filled.
        const struct
        {
            Session::State state;
            const char *name;
            const char *screen;
            const char *message;
        } states[] = {
            { Session::WaitCollect, "wait collect", "Success", "Please collect your card" },
            { Session::CardProcess, "card process", "Busy", "Please wait" },
            { Session::Exit, "exit", "Success", "Thank you" },
            { Session::Error, "error", "ErrorScreen", "Card jammed" },
            { Session::Idle, "idle", "DispenseScreen", "" },
        };
        // Crosses three endings with five states, which makes 15 rows with names such as "second
        // press, card process". The ending is also a data cell: the test compares that same text
        // to choose its path.
        for (const char *ending : { "login time-out", "second press", "busy time-out" }) {
            for (const auto &row : states) {
                QTest::addRow("%s, %s", ending, row.name)
                    << QString(ending) << row.state << QString(row.screen) << QString(row.message);
            }
        }
    }
    void screenEndsDuringPassage()
    {
        QFETCH(QString, ending);
        QFETCH(Session::State, state);
        QFETCH(QString, expected);
        QFETCH(QString, message);

        // Needed by the error row, whose message is the session's own text; the other rows must
        // not show it.
        inputs.error = QStringLiteral("Card jammed");
        if (ending == "busy time-out")
            screens->setScreen(QStringLiteral("Busy"), 20); // as at start-up
        inputs.session = state;
        // Puts up the passage's screen. In the "busy time-out" rows this matters most for
        // CardProcess: its "Busy" has the same name and no time-out, so the 20 ms timer runs on.
        // The other states change the name, which stops the timer at once.
        screens->onTerminalSessionStateChanged(Session::Idle, state);
        if (ending == "busy time-out") {
            // QTRY_VERIFY runs the event loop while it waits; without that the timer could not
            // fire. In rows where the timer is already stopped it passes immediately.
            QTRY_VERIFY(!screens->screenTimer().isActive());
        } else {
            // The first press of the hidden button lays the PIN entry over the passage's screen
            // and starts its time-out.
            screens->setMaintenanceScreen();
            QCOMPARE(screens->screen(), QStringLiteral("Login"));
            QCOMPARE(screens->screenTimer().interval(), int(ScreenSelector::LoginTimeoutMsec));
            // Both ways out of the PIN entry must end alike. A press while "Login" is shown
            // cancels it, and calling the time-out handler directly spares a wait of 15 s.
            if (ending == "second press")
                screens->setMaintenanceScreen();
            else
                screens->onScreenTimeout(); // what the 15 s timer calls
        }
        // The message is compared as well as the screen: "Success" serves both WaitCollect and
        // Exit, so the name alone would not tell whether the right passage screen came back.
        QCOMPARE(screens->screen(), expected);
        QCOMPARE(screens->message(), message);
    }

    // While a card test holds the lane, the idle rule shows "Busy" with "Please
    // wait" whatever the terminal's state; a maintenance login keeps its screens.
    void pausedLane_data()
    {
        QTest::addColumn<Terminal::State>("state");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<QString>("expected");
        QTest::newRow("ready") << Terminal::Ready << false << "Busy";
        QTest::newRow("out of order") << Terminal::Error << false << "Busy";
        QTest::newRow("initialising") << Terminal::Init << false << "Busy";
        QTest::newRow("technician logged in") << Terminal::Ready << true << "Settings";
    }
    void pausedLane()
    {
        QFETCH(Terminal::State, state);
        QFETCH(bool, maintenance);
        QFETCH(QString, expected);

        // Starts from a maintenance screen. Without a login the pause must replace it with "Busy";
        // with one it must still be there after reselect().
        screens->setScreen(QStringLiteral("Settings"));
        inputs.state = state;
        inputs.reason = QStringLiteral("Barrier Disconnected");
        inputs.maintenance = maintenance;
        inputs.paused = true;
        // A stopped session counts as no passage, so reselect() goes to the idle rule, where the
        // pause is looked at, and not to a session screen.
        inputs.session = Session::Stopped;
        screens->reselect();
        QCOMPARE(screens->screen(), expected);
        if (!maintenance) {
            QCOMPARE(screens->message(), QStringLiteral("Please wait"));
            QCOMPARE(screens->messageTr(), QStringLiteral("Please wait"));
            // Tells the pause's "Busy" from the one of an initialising terminal, which runs a 30 s
            // timer: the pause has no time limit of its own and ends by a new reselect().
            QVERIFY(!screens->screenTimer().isActive());
        }
        // The resume brings the lane's own screen.
        inputs.paused = false;
        screens->reselect();
        // With the pause gone the same inputs give their normal screens. The Init row reads "Busy"
        // both times, first because of the pause and now because of the terminal's state.
        QCOMPARE(screens->screen(), maintenance ? QStringLiteral("Settings")
                                                : state == Terminal::Ready ? QStringLiteral("DispenseScreen")
                                                : state == Terminal::Error ? QStringLiteral("OutOfOrder")
                                                                           : QStringLiteral("Busy"));
    }

    // A remote card test's screens: its result stays a few seconds, then the
    // lane's own screen returns; during a maintenance visit nothing changes.
    void remoteTestScreens_data()
    {
        // The "paused" column is the lane's state when the result's time runs out, not while the
        // test runs; "after" is the screen that must follow.
        QTest::addColumn<QString>("result");
        QTest::addColumn<Terminal::State>("state");
        QTest::addColumn<bool>("paused");
        QTest::addColumn<QString>("after");
        QTest::newRow("success, ready lane") << "Success" << Terminal::Ready << false << "DispenseScreen";
        QTest::newRow("success, out of order") << "Success" << Terminal::Error << false << "OutOfOrder";
        QTest::newRow("failure, out of order") << "ErrorScreen" << Terminal::Error << false << "OutOfOrder";
        QTest::newRow("success, lane not yet resumed") << "Success" << Terminal::Ready << true << "Busy";
    }
    void remoteTestScreens()
    {
        QFETCH(QString, result);
        QFETCH(Terminal::State, state);
        QFETCH(bool, paused);
        QFETCH(QString, after);

        inputs.state = state;
        inputs.reason = QStringLiteral("Barrier Disconnected");
        // Gives the lane its normal screen before the pause, so the test's "Busy" below is a real
        // change in each row.
        screens->setIdleScreen();
        inputs.paused = true;
        screens->setTestMessage(QStringLiteral("Dispensing card"));
        screens->showTestScreen(QStringLiteral("Busy"));
        QCOMPARE(screens->screen(), QStringLiteral("Busy"));
        QCOMPARE(screens->message(), QStringLiteral("Dispensing card"));
        QCOMPARE(screens->messageTr(), QStringLiteral("Dispensing card"));
        // The progress screen has no time-out, since a timer would bring back the lane's screen
        // while cards are still moving; the result screen below does get one.
        QVERIFY(!screens->screenTimer().isActive());

        screens->setTestMessage(QStringLiteral("Success 1 of 1 (100%)"));
        screens->showTestScreen(result);
        QCOMPARE(screens->screen(), result);
        QCOMPARE(screens->message(), QStringLiteral("Success 1 of 1 (100%)"));
        QVERIFY(screens->screenTimer().isActive());
        QCOMPARE(screens->screenTimer().interval(), int(ScreenSelector::TestResultTimeoutMsec));
        // Set just before the time-out, because the rule reads the pause at that moment. With true
        // the lane has not resumed yet and "Busy" must follow the result instead of the lane's own
        // screen.
        inputs.paused = paused;
        screens->onScreenTimeout();
        QCOMPARE(screens->screen(), after);

        // During a maintenance visit the test leaves the screen and the message alone.
        inputs.maintenance = true;
        screens->setScreen(QStringLiteral("Settings"));
        // Remembers whatever message the steps above left, so the check at the end holds for each
        // row without naming a text.
        const QString message = screens->message();
        screens->setTestMessage(QStringLiteral("Test 1 of 2 (50%)"));
        screens->showTestScreen(QStringLiteral("Busy"));
        screens->setTestMessage(QStringLiteral("Success 2 of 2 (100%)"));
        screens->showTestScreen(result);
        QCOMPARE(screens->screen(), QStringLiteral("Settings"));
        QCOMPARE(screens->message(), message);
        // The result screen normally starts a timer. One started here would later take the
        // technician away from "Settings".
        QVERIFY(!screens->screenTimer().isActive());
    }

    void timedScreens()
    {
        // Watches the signal as well as the name, since a repeated name is invisible in screen()
        // alone. The first "A" counts once and the second, without a time-out, adds nothing.
        QSignalSpy changed(screens.get(), &ScreenSelector::screenChanged);
        screens->setScreen(QStringLiteral("A"));
        screens->setScreen(QStringLiteral("A"));
        QCOMPARE(changed.count(), 1);
        // The same name with a time-out restarts it and tells again.
        screens->setScreen(QStringLiteral("A"), 20);
        QCOMPARE(changed.count(), 2);
        QVERIFY(screens->screenTimer().isActive());
        // Its time-out gives the idle screen back.
        QTRY_COMPARE(screens->screen(), QStringLiteral("DispenseScreen"));

        // A name without time-out stops a running one when it changes.
        screens->setScreen(QStringLiteral("B"), 60000);
        // If the 60 s timer of "B" ran on, its time-out would replace "C", a screen that asked for
        // no time limit, with the idle screen.
        screens->setScreen(QStringLiteral("C"));
        QVERIFY(!screens->screenTimer().isActive());
    }

    void maintenanceButton()
    {
        screens->setIdleScreen();
        screens->setMaintenanceScreen();
        QCOMPARE(screens->screen(), QStringLiteral("Login"));
        QCOMPARE(screens->screenTimer().interval(), 15000);
        // Pressed while "Login" is shown, the button acts as a cancel and returns to the idle
        // screen; what a press does depends on the screen at that moment.
        screens->setMaintenanceScreen();
        QCOMPARE(screens->screen(), QStringLiteral("DispenseScreen"));
        // With a maintenance session active the press skips the PIN entry and goes straight to
        // "Settings".
        inputs.maintenance = true;
        screens->setMaintenanceScreen();
        QCOMPARE(screens->screen(), QStringLiteral("Settings"));
    }

    void outOfOrder_data()
    {
        // When "changes" is false, the out-of-order call has to leave both the shown screen and
        // the message as they were.
        QTest::addColumn<QString>("shown");
        QTest::addColumn<bool>("maintenance");
        QTest::addColumn<bool>("changes");
        QTest::newRow("driver screen") << "DispenseScreen" << false << true;
        QTest::newRow("PIN entry") << "Login" << false << false;
        QTest::newRow("registration page") << "InitPage" << false << false;
        QTest::newRow("maintenance") << "Settings" << true << false;
    }
    void outOfOrder()
    {
        QFETCH(QString, shown);
        QFETCH(bool, maintenance);
        QFETCH(bool, changes);
        screens->setScreen(shown);
        inputs.maintenance = maintenance;
        screens->setOutOfOrderScreen(QStringLiteral("Disconnected"));
        QCOMPARE(screens->screen(), changes ? QStringLiteral("OutOfOrder") : shown);
        // A fresh selector starts with an empty message, so an empty one here means that the
        // refused call did not slip its text in under the screen that stayed.
        QCOMPARE(screens->message(), changes ? QStringLiteral("Disconnected") : QString());
    }

    void plate()
    {
        // The count of 3 adds up as one signal for the first update, from empty to "ABC123", and
        // two for the second, to empty and back. An unchanged plate is thus told again to whoever
        // listens for changes.
        QSignalSpy plates(screens.get(), &ScreenSelector::plateChanged);
        inputs.plateText = QStringLiteral("ABC123");
        inputs.containerText = QStringLiteral("MSCU1234567");
        screens->updatePlate();
        QCOMPARE(screens->plate(), QStringLiteral("ABC123"));
        QCOMPARE(screens->container(), QStringLiteral("MSCU1234567"));
        screens->updatePlate();
        // Emptied first, then the plate again.
        QCOMPARE(plates.count(), 3);
    }

    void displayOffTimer()
    {
        // Shrinks a minute to 10 ms, so the 3 minutes configured below pass in 30 ms.
        screens->setMsecPerMinute(10);
        QSignalSpy off(screens.get(), &ScreenSelector::displayOff);

        // 0 minutes: never started.
        config->set(QStringLiteral("gui/displayOffMin"), 0);
        screens->setScreen(QStringLiteral("OutOfOrder"));
        QVERIFY(!screens->displayOffRunning());

        // Leaving the out-of-order screen stops it.
        config->set(QStringLiteral("gui/displayOffMin"), 3);
        // The screen is still "OutOfOrder" from the step above, and setting the same name again
        // would be no change. Going through "X" makes the next call enter the screen anew and read
        // the new setting.
        screens->setScreen(QStringLiteral("X"));
        screens->setScreen(QStringLiteral("OutOfOrder"));
        QVERIFY(screens->displayOffRunning());
        screens->setScreen(QStringLiteral("X"));
        QVERIFY(!screens->displayOffRunning());

        // Staying there turns the display off once.
        LogCapture log;
        screens->setScreen(QStringLiteral("OutOfOrder"));
        // Runs the event loop until the signal comes, by default for up to 5 s, far more than the
        // 30 ms needed.
        QVERIFY(off.wait());
        QCOMPARE(off.count(), 1);
        QVERIFY(log.contains("WARN: Turning off Display due to inactivity."));
        // The timer must not be running after it fired, or the display would be turned off again
        // and again while the screen stays.
        QVERIFY(!screens->displayOffRunning());
    }

    // The display page allows up to 86400 minutes: more milliseconds than an int holds.
    void displayOffLongInterval()
    {
        // 86400 minutes times 60000 ms is 5184000000, while an int ends at 2147483647.
        QCOMPARE(ScreenSelector::displayOffMsec(86400), Q_INT64_C(5184000000));
        // The first whole minute past an int: 35791 minutes give 2147460000, which still fits, and
        // 35792 give 2147520000, which does not. Computed in 32 bits it would come out negative.
        QCOMPARE(ScreenSelector::displayOffMsec(35792), Q_INT64_C(2147520000));

        QSignalSpy off(screens.get(), &ScreenSelector::displayOff);
        config->set(QStringLiteral("gui/displayOffMin"), 86400);
        screens->setScreen(QStringLiteral("OutOfOrder"));
        QVERIFY(screens->displayOffRunning());
        // The remaining time is itself above the int range, so an interval cut to 32 bits on the
        // way to the timer fails here even if displayOffMsec() is right.
        QVERIFY(screens->displayOffRemaining() > qint64(INT_MAX));
        QVERIFY(screens->displayOffRemaining() <= Q_INT64_C(5184000000));
        // Gives a timer with a zero or negative interval the chance to fire before the signals are
        // counted.
        QCoreApplication::processEvents();
        QCOMPARE(off.count(), 0);
    }
    // A negative or too large value gives way to the default three minutes:
    // the display neither goes off at once nor waits past any clock.
    void displayOffUnusableValue_data()
    {
        // Text matters because a plain conversion to a number yields 0, which would mean "never";
        // the default must apply instead. 86401 is one above the largest accepted value, and 1e15
        // is far beyond an int.
        QTest::addColumn<QVariant>("value");
        QTest::newRow("negative") << QVariant(-1);
        QTest::newRow("text") << QVariant("abc");
        QTest::newRow("beyond the screen's range") << QVariant(86401);
        QTest::newRow("huge") << QVariant(1e15);
    }
    void displayOffUnusableValue()
    {
        QFETCH(QVariant, value);
        // init() builds a new Config for each row, so an override does not carry over to the next
        // one.
        config->addOverrides({ { QStringLiteral("gui/displayOffMin"), value } });
        QSignalSpy off(screens.get(), &ScreenSelector::displayOff);
        screens->setScreen(QStringLiteral("OutOfOrder"));
        QVERIFY(screens->displayOffRunning());
        // The default of three minutes is 180000 ms. The lower bound leaves 10 s for a slow
        // machine between starting the timer and reading it, and still rules out a two-minute
        // value.
        QVERIFY(screens->displayOffRemaining() > 170000);
        QVERIFY(screens->displayOffRemaining() <= 180000);
        QCoreApplication::processEvents();
        QCOMPARE(off.count(), 0);
    }
};

// Creates a QCoreApplication, which is enough for the timers and signals used here, so the tests
// run without a display.
QTEST_GUILESS_MAIN(TestScreens)
#include "tst_guimanager_screens.moc"
