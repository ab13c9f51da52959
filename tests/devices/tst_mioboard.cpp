#include "MIOBoard.h"
#include "SignalRecorder.h"
#include "TempFolder.h"
#include "board_gpio.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

using manager::MIOBoard;

class tst_MIOBoard : public QObject
{
    Q_OBJECT

private:
    // Holds the script and its control files. PATH and the script text both point into this
    // folder, so it has to last as long as the test object.
    TempFolder m_tmp;

    // The board with its poll held back: the test runs each pass itself.
    static void holdPoll(MIOBoard &board) { board.setPollInterval(3600 * 1000); }

    // Prepares the next xrandr runs: the text a query prints, the exit status of a set command,
    // and whether that command hangs. The log of earlier calls is dropped, so what is read back
    // later belongs to the current row.
    void setXrandr(const QByteArray &queryOutput, int exitCode, bool hang = false)
    {
        m_tmp.writeFile("xrandr-query", queryOutput);
        m_tmp.writeFile("xrandr-exit", QByteArray::number(exitCode));
        // The script tests for the mere presence of this file, so one left by an earlier row would
        // make later commands hang too.
        QFile::remove(m_tmp.filePath("xrandr-hang"));
        if (hang)
            m_tmp.writeFile("xrandr-hang", "");
        QFile::remove(m_tmp.filePath("xrandr-calls"));
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_tmp.isValid());
        const QString dir = m_tmp.path();
        // A first argument of --verbose marks a query, which prints two fixed lines and then the
        // prepared text. Other calls are set commands: their arguments are logged before the hang
        // or exit, so failed and hanging calls leave a trace as well. With exec the sleep takes
        // over the shell's process, so ending that process leaves no sleep behind.
        const QByteArray script = "#!/bin/sh\n"
                                  "dir='" + dir.toUtf8() + "'\n"
                                  "if [ \"$1\" = \"--verbose\" ]; then\n"
                                  "  echo 'Screen 0: minimum 320 x 200'\n"
                                  "  echo 'HDMI-1 connected primary 1920x1080+0+0'\n"
                                  "  cat \"$dir/xrandr-query\"\n"
                                  "  exit 0\n"
                                  "fi\n"
                                  "echo \"$*\" >> \"$dir/xrandr-calls\"\n"
                                  "[ -f \"$dir/xrandr-hang\" ] && exec sleep 10\n"
                                  "exit $(cat \"$dir/xrandr-exit\")\n";
        const QString path = m_tmp.writeFile("bin/xrandr", script);
        // Without the execute permission the search through PATH would pass over the script.
        QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Put in front so that the script is found before an installed xrandr. The old PATH is
        // kept because the script itself needs cat and sleep.
        qputenv("PATH", m_tmp.filePath("bin").toUtf8() + ":" + qgetenv("PATH"));
    }

    void init()
    {
        BoardSimReset();
        // fileControl() sets this variable, and while it is set the file decides the levels, not
        // BoardSimSetLevel().
        qunsetenv("BOARD_SIM_GPIO_FILE");
    }

    void boardStrings_data()
    {
        QTest::addColumn<QByteArray>("failingCall");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("firmware");
        QTest::newRow("library ready") << QByteArray() << "GPIO-SIM-8" << "SIM 1.0";
        QTest::newRow("initialisation fails") << QByteArray("SusiLibInitialize") << "" << "";
        QTest::newRow("strings unavailable") << QByteArray("SusiBoardGetStringA") << "" << "";
    }

    void boardStrings()
    {
        QFETCH(QByteArray, failingCall);
        QFETCH(QString, model);
        QFETCH(QString, firmware);
        if (!failingCall.isEmpty())
            QVERIFY(BoardSimForceStatus(failingCall.constData(), BOARD_STATUS_NOT_SUPPORTED));
        // Has to be announced before the board is built, since the message comes from its
        // constructor. QtTest also fails the test if the announced message does not appear.
        if (failingCall == "SusiLibInitialize")
            QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to initialize Susi4 library, code 259");
        MIOBoard board;
        // Expected in each row: the manufacturer does not depend on the library, while model and
        // firmware become empty when it fails.
        QCOMPARE(board.manufacturer(), QStringLiteral("Advantech"));
        QCOMPARE(board.model(), model);
        QCOMPARE(board.firmware(), firmware);
        // The eight lines are listed even when the library could not be initialised, with
        // direction 0, which means not polled.
        QCOMPARE(board.monitors().size(), 8);
        for (int line = 0; line < 8; ++line) {
            QCOMPARE(board.monitors().at(line).pin, line);
            QCOMPARE(board.monitors().at(line).direction, 0);
        }
    }

    // The first read of a line is where it stands: no change is reported for
    // it, whichever level it has, and the next real change is reported once.
    void firstLevelIsNoChange_data()
    {
        QTest::addColumn<int>("startLevel");
        QTest::newRow("line at 0") << 0;
        QTest::newRow("line at 1") << 1;
    }

    void firstLevelIsNoChange()
    {
        QFETCH(int, startLevel);
        BoardSimSetLevel(1, startLevel);
        MIOBoard board;
        holdPoll(board);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        // Done after the spy is attached, so a change wrongly reported while the line is being
        // switched to input would be counted too.
        board.setGpioDir(1, 1);
        board.onGpiosMonitor();
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 0);

        // The first pass after this reports the change; the second reads the same level and has to
        // stay silent.
        BoardSimSetLevel(1, !startLevel);
        board.onGpiosMonitor();
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes.at(0), (QVariantList{1, int(!startLevel)}));
    }

    // When the first reads fail, the first successful one seeds the record.
    void seedAfterFailedReads()
    {
        BoardSimSetLevel(4, 0);
        MIOBoard board;
        holdPoll(board);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        // Forced before the line becomes an input, so a read made by setGpioDir() fails just like
        // the one in the first pass.
        BoardSimForceStatus("SusiGPIOGetLevel", BOARD_STATUS_NOT_SUPPORTED);
        board.setGpioDir(4, 1);
        board.onGpiosMonitor();
        BoardSimForceStatus("SusiGPIOGetLevel", BOARD_STATUS_OK);
        // This read succeeds with 0 and becomes the starting level, so it is not reported; the
        // later step from 0 to 1 is.
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 0);
        BoardSimSetLevel(4, 1);
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 1);
    }

    void realTimerPollsInputLines()
    {
        MIOBoard board;
        board.setPollInterval(10);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        board.setGpioDir(6, 1);
        // The level rises before the event loop has run, so no timer pass has happened yet. The
        // change can be reported only because setGpioDir() already took the starting level 0; if
        // the first pass took it, it would start at 1 and nothing would follow.
        BoardSimSetLevel(6, 1);
        QVERIFY(changes.wait(10000));
        QCOMPARE(changes.at(0), (QVariantList{6, 1}));
    }

    void lineWithoutDirectionIsNeverRead()
    {
        MIOBoard board;
        holdPoll(board);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        BoardSimSetLevel(3, 1);
        board.onGpiosMonitor();
        BoardSimSetLevel(3, 0);
        board.onGpiosMonitor();
        // Counting reads is stricter than counting signals: a pass that read the line and kept
        // quiet would still be caught.
        QCOMPARE(BoardSimLevelReads(3), 0);
        QCOMPARE(changes.count(), 0);

        // Switched on and off again: the line is left alone once more.
        board.setGpioDir(3, 1);
        board.setGpioDir(3, 0);
        // Switching the line to input may itself read it, so the count is taken here and must not
        // grow from now on.
        const int reads = BoardSimLevelReads(3);
        BoardSimSetLevel(3, 1);
        board.onGpiosMonitor();
        QCOMPARE(BoardSimLevelReads(3), reads);
        QCOMPARE(changes.count(), 0);
    }

    void settingDirection_data()
    {
        QTest::addColumn<uint>("present");
        QTest::addColumn<int>("dir");
        QTest::addColumn<int>("dirSignals");
        QTest::newRow("output made input") << 0u << 1 << 1;
        // The board already has the line as input, so no direction signal is due, but the line
        // must still be recorded and polled.
        QTest::newRow("already input") << 1u << 1 << 0;
        // Any non-zero direction means input. The record keeps the 5 as given, while the board is
        // set to 1.
        QTest::newRow("non-zero kept as given") << 0u << 5 << 1;
    }

    void settingDirection()
    {
        QFETCH(uint, present);
        QFETCH(int, dir);
        QFETCH(int, dirSignals);
        MIOBoard board;
        holdPoll(board);
        // Goes straight to the library after the board object is built, so the object's own record
        // still says 0 and setGpioDir() has to ask the board for the present direction.
        QCOMPARE(SusiGPIOSetDirection(2, 0, present), BOARD_STATUS_OK);
        QSignalSpy dirChanges(&board, &MIOBoard::gpioDirChanged);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        board.setGpioDir(2, dir);
        QCOMPARE(dirChanges.count(), dirSignals);
        QCOMPARE(board.monitors().at(2).direction, dir);
        // Starts at a value that is neither direction, so a call that left it untouched would not
        // pass the check.
        uint onBoard = 9;
        QCOMPARE(SusiGPIOGetDirection(2, 0, &onBoard), BOARD_STATUS_OK);
        QCOMPARE(onBoard, 1u);
        // gpioDir() reports what the board has, not the record: with 5 given, the record says 5
        // and this says 1.
        QCOMPARE(board.gpioDir(2), 1);

        // Polled in either case.
        BoardSimSetLevel(2, 1);
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 1);
    }

    void unreadableDirectionChangesNothing()
    {
        MIOBoard board;
        holdPoll(board);
        BoardSimForceStatus("SusiGPIOGetDirection", BOARD_STATUS_NOT_SUPPORTED);
        QSignalSpy dirChanges(&board, &MIOBoard::gpioDirChanged);
        QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to get mode for GPIO-1, SUSI_STATUS code259");
        // The present direction is read first. When that fails, nothing is written or signalled,
        // the record stays at 0 and the line is not polled.
        board.setGpioDir(1, 1);
        QCOMPARE(dirChanges.count(), 0);
        QCOMPARE(board.monitors().at(1).direction, 0);
        QCOMPARE(board.gpioDir(1), -1);
        BoardSimSetLevel(1, 1);
        board.onGpiosMonitor();
        QCOMPARE(BoardSimLevelReads(1), 0);
    }

    void failedReadIsSkippedAndRetried()
    {
        MIOBoard board;
        holdPoll(board);
        // Takes the starting level 0 while reads still work. The 1 read after the failure is
        // therefore a change, unlike in seedAfterFailedReads(), where no earlier level was known.
        board.setGpioDir(0, 1);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        BoardSimForceStatus("SusiGPIOGetLevel", BOARD_STATUS_NOT_SUPPORTED);
        BoardSimSetLevel(0, 1);
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 0);
        // A failed read shows as -1, which cannot be mistaken for a level.
        QCOMPARE(board.gpioState(0), -1);
        // Forcing the OK status lifts the failure, and the next pass catches up with the change
        // that was missed.
        BoardSimForceStatus("SusiGPIOGetLevel", BOARD_STATUS_OK);
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 1);
        QCOMPARE(board.gpioState(0), 1);
    }

    void changesOfOnePassComeInLineOrder()
    {
        MIOBoard board;
        holdPoll(board);
        // Directions are set in the order 7, 5, 2 and levels in the order 7, 2, 5, so a result of
        // 2, 5, 7 can come only from the pass going through the lines by number.
        for (int line : {7, 5, 2})
            board.setGpioDir(line, 1);
        QSignalSpy changes(&board, &MIOBoard::gpioStateChanged);
        BoardSimSetLevel(7, 1);
        BoardSimSetLevel(2, 1);
        BoardSimSetLevel(5, 1);
        board.onGpiosMonitor();
        QCOMPARE(changes.count(), 3);
        QCOMPARE(changes.at(0).at(0).toInt(), 2);
        QCOMPARE(changes.at(1).at(0).toInt(), 5);
        QCOMPARE(changes.at(2).at(0).toInt(), 7);
    }

    // Whole-program runs drive the lines through a file.
    void fileControl_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<bool>("fileExists");
        QTest::addColumn<int>("line");
        QTest::addColumn<int>("level");
        QTest::newRow("line 0 first") << QByteArray("10") << true << 0 << 1;
        QTest::newRow("line 1") << QByteArray("01") << true << 1 << 1;
        QTest::newRow("zero") << QByteArray("01") << true << 0 << 0;
        QTest::newRow("line 7") << QByteArray("00000001\n") << true << 7 << 1;
        QTest::newRow("short line") << QByteArray("11\n11111111") << true << 5 << 0;
        QTest::newRow("other character") << QByteArray("x2 ") << true << 0 << 0;
        // The character 1 alone means active; other digits, other characters and missing ones read
        // as 0.
        QTest::newRow("digit other than 1") << QByteArray("2") << true << 0 << 0;
        QTest::newRow("empty file") << QByteArray() << true << 0 << 0;
        // A missing file does not bring back the simulated levels, which are set to 1 in this row;
        // the line reads 0.
        QTest::newRow("missing file") << QByteArray() << false << 1 << 0;
    }

    void fileControl()
    {
        QFETCH(QByteArray, content);
        QFETCH(bool, fileExists);
        QFETCH(int, line);
        QFETCH(int, level);
        const QString path = m_tmp.filePath("gpio-levels");
        QFile::remove(path);
        if (fileExists)
            m_tmp.writeFile("gpio-levels", content);
        qputenv("BOARD_SIM_GPIO_FILE", path.toUtf8());
        // The file wins over the levels set through the controls.
        for (int i = 0; i < 8; ++i)
            BoardSimSetLevel(i, !level);
        MIOBoard board;
        // All eight simulated levels were set to the opposite value, so the expected one can come
        // only from the file.
        QCOMPARE(board.gpioState(line), level);
    }

    void brightnessQuery_data()
    {
        QTest::addColumn<QByteArray>("output");
        QTest::addColumn<int>("percent");
        QTest::newRow("0.80") << QByteArray("\tBrightness: 0.80\n") << 80;
        QTest::newRow("1.0") << QByteArray("\tBrightness: 1.0\n") << 100;
        QTest::newRow("0.05") << QByteArray("\tBrightness: 0.05\n") << 5;
        // Read back as set, where a single-precision product falls just below.
        QTest::newRow("0.53") << QByteArray("\tBrightness: 0.53\n") << 53;
        QTest::newRow("0.59") << QByteArray("\tBrightness: 0.59\n") << 59;
        QTest::newRow("0.75") << QByteArray("\tBrightness: 0.75\n") << 75;
        // A brightness entry whose value cannot be used gives 0.
        QTest::newRow("not finite") << QByteArray("\tBrightness: inf\n") << 0;
        QTest::newRow("not a number") << QByteArray("\tBrightness: bright\n") << 0;
        // With no usable entry at all the result is -1, which keeps an unreadable display apart
        // from a dark one.
        QTest::newRow("no brightness line") << QByteArray("\tGamma: 1.0:1.0:1.0\n") << -1;
        QTest::newRow("no colon") << QByteArray("\tBrightness 0.5\n") << -1;
    }

    void brightnessQuery()
    {
        QFETCH(QByteArray, output);
        QFETCH(int, percent);
        setXrandr(output, 0);
        MIOBoard board;
        // The tag is a plain C string; comparing it with a QByteArray compares the text, where two
        // C strings would compare addresses.
        if (QTest::currentDataTag() == QByteArray("no brightness line"))
            QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: xrandr query returned empty result. Is HDMI-1 connected?");
        if (QTest::currentDataTag() == QByteArray("no colon"))
            QTest::ignoreMessage(QtCriticalMsg, "[MIOBoard] ERROR: Failed to parse xrandr response: Brightness 0.5");
        QCOMPARE(board.displayBrightness(), percent);
        QCOMPARE(board.property("displayBrightness").toInt(), percent);
    }

    // Only a set command that ran to its end with exit status 0 counts.
    void setBrightness_data()
    {
        QTest::addColumn<QByteArray>("current");
        QTest::addColumn<int>("percent");
        QTest::addColumn<int>("exitCode");
        QTest::addColumn<bool>("hang");
        QTest::addColumn<QByteArray>("call");
        QTest::addColumn<int>("changed");
        // The percentage is passed as a fraction with two decimals: 40 gives 0.40, 5 gives 0.05
        // and 100 gives 1.00.
        QTest::newRow("set 40") << QByteArray("0.80") << 40 << 0 << false
                                << QByteArray("--output HDMI-1 --brightness 0.40\n") << 1;
        QTest::newRow("set 5") << QByteArray("0.80") << 5 << 0 << false
                               << QByteArray("--output HDMI-1 --brightness 0.05\n") << 1;
        QTest::newRow("set 100") << QByteArray("0.80") << 100 << 0 << false
                                 << QByteArray("--output HDMI-1 --brightness 1.00\n") << 1;
        QTest::newRow("already there") << QByteArray("0.80") << 80 << 0 << false << QByteArray() << 0;
        // Depends on 0.53 being read as 53. A reading cut down to 52 would differ from the wanted
        // value and start a needless command.
        QTest::newRow("already at 53") << QByteArray("0.53") << 53 << 0 << false << QByteArray() << 0;
        // The command is logged and then exits with 3, so the call shows up but no change is
        // signalled.
        QTest::newRow("command fails") << QByteArray("0.80") << 50 << 3 << false
                                       << QByteArray("--output HDMI-1 --brightness 0.50\n") << 0;
        // The script sleeps instead of exiting. The board has to give up on it, report an error
        // and signal nothing.
        QTest::newRow("command hangs") << QByteArray("0.80") << 50 << 0 << true
                                       << QByteArray("--output HDMI-1 --brightness 0.50\n") << 0;
        // The query yields no brightness, and then no set command is run at all.
        QTest::newRow("display unreadable") << QByteArray() << 50 << 0 << false << QByteArray() << 0;
    }

    void setBrightness()
    {
        QFETCH(QByteArray, current);
        QFETCH(int, percent);
        QFETCH(int, exitCode);
        QFETCH(bool, hang);
        QFETCH(QByteArray, call);
        QFETCH(int, changed);
        // An empty value leaves the brightness line out of the query altogether, which is the
        // unreadable display.
        setXrandr(current.isEmpty() ? QByteArray() : "\tBrightness: " + current + "\n", exitCode, hang);
        MIOBoard board;
        QSignalSpy spy(&board, &MIOBoard::displayBrightnessChanged);
        if (exitCode != 0)
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("[MIOBoard] ERROR: Failed to set brightness to: %1 code: %2")
                                                                   .arg(percent)
                                                                   .arg(exitCode)));
        // The code is -1 although the script's exit file holds 0: a command that did not finish
        // has no exit status to report.
        if (hang)
            QTest::ignoreMessage(QtCriticalMsg, qPrintable(QStringLiteral("[MIOBoard] ERROR: Failed to set brightness to: %1 code: -1")
                                                                   .arg(percent)));
        board.setDisplayBrightness(percent);
        // Checked without waiting, so setDisplayBrightness() has to finish the command and signal
        // before it returns.
        QCOMPARE(spy.count(), changed);
        // The whole log is compared, so a repeated command would fail as an extra line. Rows that
        // expect no command rely on the missing log reading as empty.
        QCOMPARE(m_tmp.readFile("xrandr-calls"), call);
    }
};

QTEST_GUILESS_MAIN(tst_MIOBoard)
#include "tst_mioboard.moc"
