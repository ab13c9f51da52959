// The lane's supervisor tells a program that cannot start from one that ended
// or was ended while it ran: one that ends by itself at once, three times in
// a row, is given up with its own last lines; one the lane's faults kill or
// ask to quit is started again however often and however soon.

#include "Supervisor.h"
#include "TempFolder.h"

#include <QFile>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>

namespace {

constexpr int Timeout = 15000;

} // namespace

class TestSupervisor : public QObject
{
    Q_OBJECT

private:
    TempFolder folder;

    // A stand-in of the terminal program, from a shell script.
    void configure(Supervisor &lane, const QByteArray &script)
    {
        folder.writeFile("terminal", "#!/bin/sh\n" + script);
        QFile(folder.filePath("terminal")).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QFile::remove(folder.filePath("terminal.log"));
        Supervisor::Setup setup;
        setup.runDir = folder.path();
        setup.terminal = folder.filePath("terminal");
        setup.gpioFile = folder.filePath("gpio");
        lane.configure(setup);
        lane.setQuitGrace(1500);
    }

    // Started again at each end by itself, as the lane does.
    static void restartOnExit(Supervisor &lane)
    {
        QObject::connect(&lane, &Supervisor::unexpectedExit, &lane,
                         [&lane] { QTimer::singleShot(10, &lane, [&lane] { lane.startTerminal(); }); });
    }

private slots:
    void failsAtOnce_data()
    {
        QTest::addColumn<QByteArray>("script");
        QTest::addColumn<QString>("end");
        QTest::addColumn<QString>("cause");
        QTest::newRow("unknown option") << QByteArray("echo 'starting'\necho \"ERROR: Unknown option 'bogus'.\" >&2\nexit 1\n")
                                        << "exit 1" << "ERROR: Unknown option 'bogus'.";
        QTest::newRow("missing library")
            << QByteArray("echo 'terminal: error while loading shared libraries: libX.so.1: cannot open shared object "
                          "file' >&2\nexit 127\n")
            << "exit 127" << "terminal: error while loading shared libraries: libX.so.1: cannot open shared object file";
        QTest::newRow("crash") << QByteArray("echo 'Segmentation fault ahead' >&2\nkill -SEGV $$\n") << "crash"
                               << "Segmentation fault ahead";
    }

    // Three ends by itself at once: not started a fourth time, its cause at hand.
    void failsAtOnce()
    {
        QFETCH(QByteArray, script);
        QFETCH(QString, end);
        QFETCH(QString, cause);
        Supervisor lane;
        configure(lane, script);
        restartOnExit(lane);
        QSignalSpy exits(&lane, &Supervisor::unexpectedExit);
        QSignalSpy failed(&lane, &Supervisor::startFailed);
        QVERIFY2(lane.startTerminal(), qPrintable(lane.lastError()));
        QVERIFY(failed.wait(Timeout));
        QCOMPARE(failed.first().at(0).toString(), QStringLiteral("terminal"));
        QCOMPARE(failed.first().at(1).toString(), end);
        QCOMPARE(exits.count(), Supervisor::FailedStarts - 1);
        QCOMPARE(lane.terminalStarts(), Supervisor::FailedStarts);
        // Its last start's lines, as it wrote them, and only those.
        const QStringList lines = lane.lastLines(QStringLiteral("terminal"));
        QVERIFY2(lines.contains(cause), qPrintable(lines.join('\n')));
        QCOMPARE(lines.count(cause), 1);
        QTest::qWait(200);
        QCOMPARE(lane.terminalStarts(), Supervisor::FailedStarts);
        QVERIFY(!lane.terminalRunning());
    }

    // Killed, or asked to quit, by the lane's faults, soon after each start
    // and many times in a row: started again each time, never given up.
    void endedByTheLaneRestarts()
    {
        Supervisor lane;
        configure(lane, "echo started\nexec sleep 600\n");
        restartOnExit(lane);
        QSignalSpy exits(&lane, &Supervisor::unexpectedExit);
        QSignalSpy failed(&lane, &Supervisor::startFailed);
        QVERIFY2(lane.startTerminal(), qPrintable(lane.lastError()));
        for (int i = 0; i < Supervisor::FailedStarts + 1; ++i)
            QVERIFY(lane.killAndRestartTerminal());
        for (int i = 0; i < Supervisor::FailedStarts + 1; ++i) {
            const int starts = lane.terminalStarts();
            lane.terminateAndRestartTerminal();
            QTRY_COMPARE_WITH_TIMEOUT(lane.terminalStarts(), starts + 1, Timeout);
        }
        QCOMPARE(lane.terminalStarts(), 3 + 2 * Supervisor::FailedStarts);
        QVERIFY(lane.terminalRunning());
        QCOMPARE(exits.count(), 0);
        QCOMPARE(failed.count(), 0);
        lane.stop();
    }

    // A killed terminal that has not ended yet when the lane stops waiting
    // for it (a large process on a loaded machine): the next one starts once
    // it has ended, as a process of its own, and the late end of the killed
    // one is not taken for the new one's.
    void killedEndsLate()
    {
        Supervisor lane;
        configure(lane, "echo started\nexec sleep 600\n");
        lane.setKillWait(0);
        restartOnExit(lane);
        QSignalSpy exits(&lane, &Supervisor::unexpectedExit);
        QSignalSpy started(&lane, &Supervisor::terminalStarted);
        QVERIFY2(lane.startTerminal(), qPrintable(lane.lastError()));
        for (int round = 0; round < Supervisor::FailedStarts; ++round) {
            const qint64 killed = lane.terminalPid();
            QVERIFY(lane.killAndRestartTerminal());
            QTRY_COMPARE_WITH_TIMEOUT(started.count(), round + 2, Timeout);
            QVERIFY(started.last().at(0).toLongLong() != killed);
            QVERIFY(lane.terminalRunning());
            QCOMPARE(::kill(pid_t(killed), 0), -1);
        }
        // Any end of a killed one has come by now.
        QTest::qWait(300);
        QCOMPARE(exits.count(), 0);
        QCOMPARE(lane.terminalStarts(), Supervisor::FailedStarts + 1);
        lane.stop();
    }

    // Ending by itself after it ran a while (a crash in service): started
    // again each time, however often.
    void endsLaterRestarts()
    {
        Supervisor lane;
        configure(lane, "echo started\nsleep 0.4\nexit 3\n");
        lane.setFailedStartTime(150);
        restartOnExit(lane);
        QSignalSpy exits(&lane, &Supervisor::unexpectedExit);
        QSignalSpy failed(&lane, &Supervisor::startFailed);
        QVERIFY2(lane.startTerminal(), qPrintable(lane.lastError()));
        QTRY_VERIFY_WITH_TIMEOUT(exits.count() >= Supervisor::FailedStarts + 1, Timeout);
        QCOMPARE(failed.count(), 0);
        QTRY_VERIFY_WITH_TIMEOUT(lane.terminalStarts() >= Supervisor::FailedStarts + 2, Timeout);
        lane.stop();
    }

    // Killed from outside (as a crash ends it, the lane did not ask for it)
    // soon after its start: started again. Fewer than three such ends in a
    // row, with a restart of the lane's own between them, are never given up.
    void killedOnceRestarts()
    {
        Supervisor lane;
        configure(lane, "echo started\nexec sleep 600\n");
        restartOnExit(lane);
        QSignalSpy failed(&lane, &Supervisor::startFailed);
        QVERIFY2(lane.startTerminal(), qPrintable(lane.lastError()));
        for (int round = 0; round < Supervisor::FailedStarts + 1; ++round) {
            const int starts = lane.terminalStarts();
            // As a crash would: the lane did not ask for it.
            ::kill(pid_t(lane.terminalPid()), SIGKILL);
            QTRY_COMPARE_WITH_TIMEOUT(lane.terminalStarts(), starts + 1, Timeout);
            if (round == 1) {
                // An end the lane asked for starts the count of failed starts over.
                QVERIFY(lane.killAndRestartTerminal());
            }
        }
        QCOMPARE(failed.count(), 0);
        QVERIFY(lane.terminalRunning());
        lane.stop();
    }
};

QTEST_GUILESS_MAIN(TestSupervisor)
#include "tst_supervisor.moc"
