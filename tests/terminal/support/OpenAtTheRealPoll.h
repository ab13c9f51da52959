#pragma once

// The open command of a passage waiting in Exit, at the barrier's real
// 1000 ms poll, against a boom and a controller that fail as in the field;
// the same cases for both engines.

#include "LaneFixture.h"
#include "LogCapture.h"

#include <QElapsedTimer>
#include <QtTest>

#include <functional>

struct OpenAtTheRealPoll
{
    LaneFixture &lane;
    Engine &engine;
    // Brings a truck's passage to Exit.
    std::function<bool()> toExit;
    // The driver asks for another card while the passage waits (none: not asked).
    std::function<void()> askAgain;
    Backend::Transaction::Type closing;
    // The engine's log tag ("[IssueEngine] ").
    QString tag;
    // Brings to Exit a passage that its driver starts as his truck leaves
    // the lane's loop (the button at an entry lane, the card at an exit
    // lane): the truck's own passage is dropped, and the new one's loop
    // never reads occupied.
    std::function<bool()> toExitByButton;

    // The settings of the lane for a case: the write time-out and the
    // client's resends as configured in the field (1000 ms x 3).
    static LaneFixture::Options options(const QString &how)
    {
        LaneFixture::Options o;
        if (how.startsWith(QLatin1String("replies lost")) || how == QLatin1String("closing seen")) {
            o.settings.insert(QStringLiteral("barrier/timeout"), 1000);
            o.settings.insert(QStringLiteral("barrier/retries"), 3);
        }
        return o;
    }

    static void rows()
    {
        QTest::addColumn<QString>("how");
        // A dead motor, and loop B free and occupied in turn under the closed boom.
        QTest::newRow("loop B flickers under a dead motor") << "flicker";
        // The controller opens the boom, its replies never come back.
        QTest::newRow("open replies lost until the passage ended") << "replies lost";
        // The same with a quick boom: the truck is off loop B before the
        // client's resends (1000 ms x 3) would have ended.
        QTest::newRow("open replies lost, truck off loop B before 3 s") << "replies lost, quick";
        // No reply, and the polls see the boom closing, never open.
        QTest::newRow("polls see the boom closing, never open") << "closing seen";
        // The link drops 10 ms after the controller took the open command;
        // the truck goes through while it is down.
        QTest::newRow("link lost after the open was taken") << "link lost";
        // A boom left open (by an earlier run), the first open not connected.
        QTest::newRow("boom left open, first open not connected") << "left open";
        // The boom already open when the passage reaches Exit: its first
        // command goes all the same.
        QTest::newRow("boom open when the passage reaches Exit") << "open at exit";
        // The same, every open refused, the truck through under the open
        // boom: at the production reset delays the passage stays in PostExit
        // while the next open is due.
        QTest::newRow("opens refused, boom closed behind the truck, production reset") << "open at exit, refused";
        // The controller restarts right after it took the open command, its
        // loop B read free then occupied under all-zero words.
        QTest::newRow("controller restart after the open") << "restart";
        // The same, the reply to the open lost as well: the write fails and
        // the open is known lost at once, and the command goes again once.
        QTest::newRow("controller restart after the open, its reply lost") << "restart, reply lost";
        // The boom open, the truck backs off the lane's loop, then the
        // controller restarts, its loop B read occupied under all-zero words.
        QTest::newRow("controller restart after the truck backed off") << "restart, backed off";
        // The passage over, a remote open that the controller forgets as it
        // restarts, then the next passage: the lost open sends nothing again
        // for the passage that ended, and only the next one's open is followed.
        QTest::newRow("open lost after the passage, then the next passage") << "lost after";
        // The boom opens, the truck backs off the lane's loop and never
        // crosses: the terminal closes the boom once loops A and B read free
        // for the grace (shortened here), and the passage ends, not passed.
        QTest::newRow("truck backed off at the open boom") << "backed off";
        // A passage started by the button with nobody on the lane's loop:
        // its open goes, the boom opens at the empty lane and nobody
        // crosses. Once the boom stood up there with loops A and B free for
        // 10 s (the real grace), its truck counts as gone: the terminal
        // closes the boom, the idle-open fault shown until it is down, and
        // the passage ends, not passed.
        QTest::newRow("passage started by the button, nobody crosses") << "button";
        // The same, the link lost for a while once the boom stood open:
        // what the reads showed before it counts for nothing, and the 10 s
        // run anew from the link back.
        QTest::newRow("passage started by the button, the link lost at the open boom") << "button, link lost";
        // Loop B stuck occupied once the truck is on it: the boom stays open.
        QTest::newRow("loop B stuck occupied") << "loop B stuck";
        // Refused open commands, and a stop while the next one is due.
        QTest::newRow("retry pending at a stop") << "stop";
        // The truck leaves the lane's loop as its passage reaches Exit, and
        // stays away: no open goes, and the passage ends, not passed.
        QTest::newRow("truck gone as the passage reaches Exit") << "gone at exit";
        // The same, the truck back on the loop within the dropout bound: its
        // first open goes once it is back.
        QTest::newRow("truck back within the dropout bound at Exit") << "back at exit";
        // The opens refused, the lane's loop drops out for half a second:
        // the same truck, and its open goes again once accepted.
        QTest::newRow("lane's loop drops out while the opens are refused") << "dropout";
        // The lane stopped once the truck was seen on loop B under the open
        // boom, before the boom closed behind it: the passage passed.
        QTest::newRow("stop after the crossing was seen") << "stop crossed";
        // The lane stopped once the truck was gone, the boom never up (a
        // dead motor): the passage did not pass.
        QTest::newRow("stop with the truck gone before crossing") << "stop gone";
    }

    static constexpr int StuckBoundMsec = 3000;

    // The connections from one of an object's signals, as Qt lists them (-1: no list).
    static int connectionsFrom(QObject *object, const QString &signal)
    {
        static QStringList *lines = nullptr;
        QStringList dump;
        lines = &dump;
        const QtMessageHandler previous = qInstallMessageHandler(
                [](QtMsgType, const QMessageLogContext &, const QString &text) { lines->append(text); });
        object->dumpObjectInfo();
        qInstallMessageHandler(previous);
        lines = nullptr;
        if (!dump.contains(QStringLiteral("  SIGNALS OUT")))
            return -1;
        int count = 0;
        bool listed = false;
        for (const QString &line : qAsConst(dump)) {
            const QString text = line.trimmed();
            if (text.startsWith(QLatin1String("signal: ")))
                listed = text == QLatin1String("signal: ") + signal;
            else if (text == QLatin1String("SIGNALS IN"))
                listed = false;
            else if (listed)
                ++count;
        }
        return count;
    }
    // Long enough for four polls under the restart's words once the command is known lost.
    static constexpr int RestartMsec = 8000;

    void run(const QString &how)
    {
        constexpr int Timeout = LaneFixture::Timeout;
        BarrierSimulator &sim = lane.barrierSim;
        manager::Barrier *barrier = lane.barrier.get();
        barrier->setStatusInterval(1000);
        LogCapture log;
        const quint16 port = sim.port();
        // (The button row: from the open written to the close.)
        QElapsedTimer sinceOpen;
        qint64 closeAfterOpen = -1;
        if (how.startsWith(QLatin1String("button"))) {
            QObject::connect(&sim, &BarrierSimulator::commandWritten, &sim, [&sinceOpen, &closeAfterOpen](int value) {
                if (value == 1 && !sinceOpen.isValid())
                    sinceOpen.start();
                else if (value == 2 && closeAfterOpen < 0 && sinceOpen.isValid())
                    closeAfterOpen = sinceOpen.elapsed();
            });
        } else if (how == QLatin1String("flicker")) {
            sim.setStalled(true);
        } else if (how.startsWith(QLatin1String("replies lost"))) {
            sim.setDropWriteReplies(true);
            if (how.endsWith(QLatin1String("quick")))
                sim.setTravelTime(300);
        } else if (how == QLatin1String("closing seen")) {
            // At the command the boom is seen closing, then closed: its
            // opening fell between two polls.
            sim.setDropWriteReplies(true);
            QObject::connect(&sim, &BarrierSimulator::commandWritten, &sim, [&sim](int value) {
                if (value == 1 && sim.commands().count(1) == 1)
                    sim.setStatusOverride((1u << BarrierSimulator::ClosingBit) | (1u << BarrierSimulator::ReadyBit) | (45u << 24));
            });
        } else if (how == QLatin1String("link lost")) {
            // The production delay: the truck is through before the link is back.
            barrier->setReconnectInterval(5000);
            sim.setTravelTime(500);
            sim.cutLinkAfterWrite(10, 1);
        } else if (how == QLatin1String("left open")) {
            sim.command(1);
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->isOpen(); }, Timeout));
            sim.stop();
            QVERIFY(LaneFixture::waitFor(
                    [barrier] { return barrier->clientState() == QModbusDevice::UnconnectedState; }, Timeout));
            sim.clearCommands();
        } else if (how.startsWith(QLatin1String("open at exit"))) {
            // Opened at the controller (by hand, or by an earlier passage),
            // just before the truck comes.
            if (how.endsWith(QLatin1String("refused"))) {
                engine.setResetDelays(Engine::SuccessResetMsec, Engine::FailureResetMsec);
                sim.setRefuseWrites(true);
            }
            sim.command(1);
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->isOpen(); }, Timeout));
            sim.clearCommands();
        } else if (how == QLatin1String("restart") || how == QLatin1String("restart, reply lost")) {
            if (how != QLatin1String("restart"))
                sim.setDropWriteReplies(true);
            QObject::connect(&sim, &BarrierSimulator::commandWritten, &sim, [&sim](int value) {
                if (value == 1 && sim.commands().count(1) == 1)
                    sim.restartController(RestartMsec, false);
            });
        } else if (how == QLatin1String("stop gone")) {
            sim.setStalled(true);
        } else if (how == QLatin1String("stop") || how == QLatin1String("dropout")) {
            sim.setRefuseWrites(true);
        } else if (how.endsWith(QLatin1String("at exit")) && !how.startsWith(QLatin1String("open"))) {
            // The truck off the lane's loop as Exit is entered, before its entry runs.
            QObject::connect(lane.session.get(), &Session::stateChanged, &sim, [this](Session::State, Session::State curr) {
                if (curr == Session::Exit)
                    lane.loopOff();
            });
        } else if (how == QLatin1String("lost after")) {
            QObject::connect(&sim, &BarrierSimulator::commandWritten, &sim, [&sim](int value) {
                if (value == 1 && sim.commands().count(1) == 2)
                    sim.restartController(RestartMsec / 2, false);
            });
        }
        QVERIFY(how.startsWith(QLatin1String("button")) ? toExitByButton() : toExit());
        QVERIFY(lane.waitState(Session::Exit));
        Session *s = lane.session.get();
        const QString uuid = s->uuid();
        const QString retry = tag + QStringLiteral("ERROR: Failed to send Barrier open command. Retrying in 1000 msec");

        if (how == QLatin1String("flicker")) {
            sim.setLoopBFlicker(1500);
            const QString fault = QStringLiteral("Boom did not open after open command");
            QVERIFY(LaneFixture::waitFor([barrier, &fault] { return barrier->reason() == fault; }, 3 * Timeout));
            // Loop B read occupied, free and occupied again under the closed boom.
            QVERIFY(LaneFixture::waitFor([&log] { return log.count("[Barrier] Loop B changed : ") >= 4; }, Timeout));
            QCOMPARE(lane.transactions().size(), 0);
            QCOMPARE(s->state(), Session::Exit);
            QCOMPARE(s->uuid(), uuid);
            QCOMPARE(log.count("[Barrier] WARN: Loop B occupied under a closed boom"), 1);
            if (askAgain) {
                askAgain();
                QVERIFY(LaneFixture::waitFor([&log] { return log.contains("WARN: Ignoring in current state : Session::Exit"); },
                                             Timeout));
                QCOMPARE(s->state(), Session::Exit);
                QCOMPARE(lane.transactions().size(), 0);
            }
            // Repaired: the boom opens on the command it took, the truck drives through.
            sim.setLoopBFlicker(0);
            sim.setStalled(false);
            QVERIFY(lane.driveThroughBarrier(2 * Timeout));
            QVERIFY(lane.waitTransactions(1));
            QCOMPARE(lane.transactions().at(0)->type(), closing);
            QCOMPARE(lane.transactions().at(0)->uuid(), uuid);
            QVERIFY(lane.waitState(Session::Idle));
            QCOMPARE(lane.transactions().size(), 1);
            return;
        }

        const auto oneRecord = [&]() {
            QVERIFY(lane.waitTransactions(1));
            QCOMPARE(lane.transactions().at(0)->type(), closing);
            QCOMPARE(lane.transactions().at(0)->uuid(), uuid);
            QVERIFY(lane.waitState(Session::Idle));
        };
        // No open command after the passage ended: the gate stays shut.
        const auto staysShut = [&](int opens) {
            LaneFixture::settle(5000);
            QCOMPARE(sim.commands().count(1), opens);
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);
            QCOMPARE(lane.transactions().size(), 1);
        };
        const QString boomFault = QStringLiteral("[Barrier] ERROR: Boom");

        if (how.startsWith(QLatin1String("replies lost"))) {
            // The boom opens on the one command, whose reply is lost: the
            // first read sent after it that sees the boom move settles it, or,
            // where the write's time-out comes first (the poll and the time-out
            // are both a second: a machine that stalls a moment takes them in
            // either order), the wait the time-out arms. Nothing goes again,
            // not even the client's own resend, which would open the boom
            // behind the truck.
            const QString seenMoving = QStringLiteral("[Barrier] Open command carried out : boom seen moving");
            const QString timedOut = QStringLiteral("[Barrier] WARN: Open command may have been carried out : waiting for the boom");
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
            QVERIFY(LaneFixture::waitFor([&] { return log.contains(seenMoving) || log.contains(timedOut); }, Timeout));
            sim.crossLoopB(100, [barrier] { return barrier->loopB(); });
            // (Through the boom, off the lane's loop: a closing with the truck
            // still on it would end nothing.)
            lane.loopOff();
            oneRecord();
            // A retry is only due where the time-out came first, and finds the boom not closed.
            QVERIFY(!log.contains(retry) || log.contains(timedOut));
            QCOMPARE(log.count(tag + "Opening barrier"), 1);
            staysShut(1);
            sim.setDropWriteReplies(false);
            return;
        }

        if (how == QLatin1String("closing seen")) {
            // The read that shows the boom closing settles the open, seen
            // moving before its reply; or, where the write's time-out came
            // first (a machine that stalls a moment takes the poll and the
            // time-out in either order), it follows the wait that time-out
            // armed. Either way the boom closed behind the truck ends it.
            QVERIFY(LaneFixture::waitFor([&log] { return log.contains("[Barrier] Boom is closing"); }, Timeout));
            QVERIFY(log.contains("[Barrier] Open command carried out : boom seen moving")
                    || log.contains("[Barrier] WARN: Open command may have been carried out : waiting for the boom"));
            lane.loopOff();
            sim.setStatusOverride((1u << BarrierSimulator::ClosedBit) | (1u << BarrierSimulator::ReadyBit));
            oneRecord();
            sim.clearStatusOverride();
            LaneFixture::settle(5000);
            QCOMPARE(sim.commands().count(1), 1);
            QCOMPARE(lane.transactions().size(), 1);
            sim.setDropWriteReplies(false);
            return;
        }

        if (how == QLatin1String("link lost")) {
            // The controller took the command, the link fell before its
            // reply: the boom opens, the truck goes through and leaves the
            // lane's loop while the link is down.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 1; }, Timeout));
            QVERIFY(LaneFixture::waitFor(
                    [barrier] { return barrier->clientState() != QModbusDevice::ConnectedState; }, Timeout));
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
            sim.crossLoopB(100);
            lane.loopOff();
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Closed; }, Timeout));
            QCOMPARE(lane.transactions().size(), 0);
            QVERIFY(barrier->clientState() != QModbusDevice::ConnectedState);
            oneRecord();
            staysShut(1);
            return;
        }

        if (how == QLatin1String("left open")) {
            // Not connected: sent again, once connected, whatever the boom
            // showed before; the boom seen open after it, then closed behind
            // the truck, ends the passage.
            QVERIFY(LaneFixture::waitFor([&log] { return log.contains("[Barrier] ERROR: Not connected"); }, Timeout));
            QVERIFY(LaneFixture::waitFor([&log, &retry] { return log.count(retry) >= 2; }, Timeout));
            QVERIFY(sim.start(port));
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 1; }, Timeout));
            QCOMPARE(lane.transactions().size(), 0);
            sim.crossLoopB(100, [barrier] { return barrier->loopB(); });
            // (Through the boom, off the lane's loop: a closing with the truck
            // still on it would end nothing.)
            lane.loopOff();
            oneRecord();
            staysShut(1);
            return;
        }

        if (how == QLatin1String("open at exit")) {
            // The boom open before the command is no reason to hold it back.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 1; }, Timeout));
            QCOMPARE(lane.transactions().size(), 0);
            sim.crossLoopB(100, [barrier] { return barrier->loopB(); });
            // (Through the boom, off the lane's loop: a closing with the truck
            // still on it would end nothing.)
            lane.loopOff();
            oneRecord();
            staysShut(1);
            return;
        }

        if (how == QLatin1String("open at exit, refused")) {
            // No open command is sent once the passage has left Exit, though
            // it is still the lane's passage until the reset.
            int opensAtPostExit = -1;
            QObject::connect(s, &Session::stateChanged, &sim, [&](Session::State, Session::State curr) {
                if (curr == Session::PostExit)
                    opensAtPostExit = log.count(tag + "Opening barrier");
            });
            QVERIFY(LaneFixture::waitFor([&log, &retry] { return log.count(retry) >= 1; }, Timeout));
            sim.crossLoopB(100, [barrier] { return barrier->loopB(); });
            QVERIFY(LaneFixture::waitFor([&opensAtPostExit] { return opensAtPostExit >= 0; }, Timeout));
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Closed; }, Timeout));
            QCOMPARE(s->uuid(), uuid);
            QVERIFY(lane.waitTransactions(1));
            QCOMPARE(lane.transactions().at(0)->type(), closing);
            QVERIFY(lane.waitState(Session::Idle, Engine::SuccessResetMsec + Timeout));
            LaneFixture::settle(2000);
            QCOMPARE(log.count(tag + "Opening barrier"), opensAtPostExit);
            QCOMPARE(sim.commands().count(1), 0);
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);
            QCOMPARE(lane.transactions().size(), 1);
            sim.setRefuseWrites(false);
            return;
        }

        if (how == QLatin1String("backed off") || how.startsWith(QLatin1String("button"))) {
            const bool button = how.startsWith(QLatin1String("button"));
            if (!button)
                barrier->setIdleGrace(3000);
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
            if (button) {
                QVERIFY(!lane.loop->isOccupied());
                QVERIFY(log.contains("[Barrier] WARN: The passage's lane's loop never read occupied (started by the button)"));
            } else {
                lane.loopOff();
            }
            QElapsedTimer linkBack;
            if (how.endsWith(QLatin1String("link lost"))) {
                LaneFixture::settle(6000);
                QCOMPARE(sim.commands().count(2), 0);
                sim.stop();
                QVERIFY(LaneFixture::waitFor(
                        [barrier] { return barrier->clientState() == QModbusDevice::UnconnectedState; }, Timeout));
                QVERIFY(sim.start(port));
                QVERIFY(LaneFixture::waitFor(
                        [barrier] { return barrier->clientState() == QModbusDevice::ConnectedState; }, Timeout));
                linkBack.start();
            }
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(2) >= 1; }, 3 * Timeout));
            if (linkBack.isValid())
                QVERIFY2(linkBack.elapsed() >= manager::BoomRules::IdleGraceMsec - 2 * manager::BoomRules::PollMsec,
                         qPrintable(QString::number(linkBack.elapsed())));
            if (button) {
                // Not before the boom stood up at the empty lane for its
                // grace: counted from a read that showed it up, sent at most
                // one answer's time-out before the open was written.
                QVERIFY2(closeAfterOpen >= manager::BoomRules::IdleGraceMsec - 2 * manager::BoomRules::PollMsec,
                         qPrintable(QString::number(closeAfterOpen)));
                QVERIFY(log.contains("[Barrier] WARN: The boom up at an empty lane for 10 s for a passage started by the "
                                     "button : its truck counts as gone"));
                QVERIFY(log.contains("[Barrier] ERROR: Boom open at an idle lane"));
            }
            QVERIFY(log.contains("[Barrier] WARN: Boom up at an empty lane, the passage's truck gone : closing it"));
            QCOMPARE(lane.transactions().size(), 0);
            QVERIFY(lane.waitTransactions(1));
            const Backend::Transaction::Ptr record = lane.transactions().at(0);
            QCOMPARE(record->type(), Backend::Transaction::ErrorReport);
            QCOMPARE(record->errorDetails(), Engine::VehicleLeftError);
            QCOMPARE(record->uuid(), uuid);
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);
            QVERIFY(lane.waitState(Session::Idle));
            QCOMPARE(sim.commands().count(1), 1);
            if (button) {
                // The idle-open fault ended with the boom down.
                QVERIFY(LaneFixture::waitFor([barrier] { return barrier->state() == manager::Barrier::Ready; }, Timeout));
                QVERIFY(!log.contains("Boom open, no crossing"));
                staysShut(1);
            }
            return;
        }

        if (how == QLatin1String("loop B stuck")) {
            // Reported after the bound (shortened here); the passage keeps
            // waiting, and the fault ends with what ends it.
            barrier->setStuckBound(StuckBoundMsec);
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
            sim.setLoopBHeld(true);
            const QString fault = QStringLiteral("Loop B occupied for 3 s");
            QElapsedTimer clock;
            clock.start();
            QVERIFY(LaneFixture::waitFor([barrier, &fault] { return barrier->reason() == fault; }, Timeout));
            QVERIFY(clock.elapsed() >= StuckBoundMsec - 1000);
            QCOMPARE(barrier->state(), manager::Barrier::Error);
            QCOMPARE(s->state(), Session::Exit);
            QCOMPARE(lane.transactions().size(), 0);
            int boomAtClear = -1;
            QObject::connect(barrier, &manager::Barrier::stateChanged, &sim, [&] {
                if (boomAtClear < 0 && barrier->reason() != fault)
                    boomAtClear = int(sim.boom());
            });
            sim.setLoopBHeld(false);
            lane.loopOff();
            oneRecord();
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->state() == manager::Barrier::Ready; }, Timeout));
            QVERIFY(boomAtClear >= 0);
            QCOMPARE(sim.commands().count(1), 1);
            return;
        }

        if (how == QLatin1String("restart, reply lost")) {
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.isRestarting(); }, Timeout));
            QVERIFY(LaneFixture::waitFor([&log, &retry] { return log.contains(retry); }, Timeout));
            QVERIFY(LaneFixture::waitFor([&sim] { return !sim.isRestarting(); }, 2 * Timeout));
            // Ready again, the boom closed: the command goes again, once.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 2; }, 2 * Timeout));
            QCOMPARE(lane.transactions().size(), 0);
            QVERIFY(lane.driveThroughBarrier());
            oneRecord();
            staysShut(2);
            sim.setDropWriteReplies(false);
            return;
        }

        if (how == QLatin1String("restart")) {
            // All-zero words: the command is not carried out, and loop B read
            // free then occupied under them is no crossing. Once the command
            // is known lost, a read with loop B free (a truck on loop A marks
            // it), then loop B occupied and free again, all under the restart.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.isRestarting(); }, Timeout));
            const QString lost = QStringLiteral("[Barrier] WARN: Controller restarted after an open command");
            QVERIFY(LaneFixture::waitFor([&log, &lost] { return log.contains(lost); }, Timeout));
            sim.setLoopA(true);
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->loopA(); }, Timeout));
            QVERIFY(!barrier->loopB());
            QVERIFY(sim.isRestarting());
            sim.setLoopB(true);
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->loopB(); }, Timeout));
            QVERIFY(sim.isRestarting());
            sim.setLoopB(false);
            sim.setLoopA(false);
            QVERIFY(LaneFixture::waitFor([barrier] { return !barrier->loopB(); }, Timeout));
            QVERIFY(sim.isRestarting());
            QCOMPARE(sim.commands().count(1), 1);
            // Ready again, the boom closed: the command goes again, once.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 2; }, 2 * Timeout));
            QCOMPARE(lane.transactions().size(), 0);
            QCOMPARE(s->state(), Session::Exit);
            QVERIFY(lane.driveThroughBarrier());
            oneRecord();
            QVERIFY(log.matching(boomFault).isEmpty());
            staysShut(2);
            return;
        }

        if (how == QLatin1String("restart, backed off")) {
            // Loop B occupied under all-zero words after the truck left is no
            // crossing: the passage is not closed, and no open goes again.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
            lane.loopOff();
            QVERIFY(LaneFixture::waitFor([this] { return !lane.loop->isOccupied(); }, Timeout));
            // A read sent once the truck had left (a truck on loop A marks it).
            sim.setLoopA(true);
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->loopA(); }, Timeout));
            sim.restartController(RestartMsec / 2, false);
            sim.setLoopB(true);
            QVERIFY(LaneFixture::waitFor([barrier] { return barrier->loopB(); }, Timeout));
            QVERIFY(sim.isRestarting());
            sim.setLoopB(false);
            sim.setLoopA(false);
            QVERIFY(LaneFixture::waitFor([barrier] { return !barrier->loopA() && !barrier->loopB(); }, Timeout));
            QVERIFY(LaneFixture::waitFor([&sim] { return !sim.isRestarting(); }, 2 * Timeout));
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);
            // Two reads of the closed boom once the controller is back.
            for (const bool onLoopA : {true, false}) {
                sim.setLoopA(onLoopA);
                QVERIFY(LaneFixture::waitFor([barrier, onLoopA] { return barrier->loopA() == onLoopA; }, Timeout));
            }
            QCOMPARE(lane.transactions().size(), 0);
            QCOMPARE(s->state(), Session::Exit);
            QCOMPARE(sim.commands().count(1), 1);
            // It waits for a technician: a stop closes it with its error.
            engine.stop();
            QVERIFY(lane.waitTransactions(1));
            QCOMPARE(lane.transactions().at(0)->type(), Backend::Transaction::ErrorReport);
            return;
        }

        if (how.startsWith(QLatin1String("stop "))) {
            const bool crossed = how == QLatin1String("stop crossed");
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 1; }, Timeout));
            if (crossed) {
                QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
                // On loop B, held there: the boom stays open over it.
                sim.setLoopBHeld(true);
                lane.loopOff();
                QVERIFY(LaneFixture::waitFor([barrier] { return barrier->loopB(); }, Timeout));
            } else {
                lane.loopOff();
                QVERIFY(LaneFixture::waitFor(
                        [&log] { return log.contains("[Barrier] The passage's truck is gone from the lane's loop"); }, Timeout));
            }
            engine.stop();
            QVERIFY(lane.waitTransactions(1));
            const Backend::Transaction::Ptr record = lane.transactions().at(0);
            QCOMPARE(record->uuid(), uuid);
            if (crossed) {
                QCOMPARE(record->type(), closing);
            } else {
                QCOMPARE(record->type(), Backend::Transaction::ErrorReport);
                QCOMPARE(record->errorDetails(), Engine::VehicleLeftError);
            }
            sim.setLoopBHeld(false);
            sim.setStalled(false);
            return;
        }

        if (how == QLatin1String("gone at exit")) {
            QVERIFY(lane.waitTransactions(1));
            const Backend::Transaction::Ptr record = lane.transactions().at(0);
            QCOMPARE(record->type(), Backend::Transaction::ErrorReport);
            QCOMPARE(record->errorDetails(), Engine::VehicleLeftError);
            QCOMPARE(record->uuid(), uuid);
            QVERIFY(lane.waitState(Session::Idle));
            QCOMPARE(sim.commands().count(1), 0);
            QVERIFY(log.contains(tag + "Open command for passage " + uuid + " not sent again : lane's loop free"));
            QVERIFY(!log.contains("WARN: Returning card"));
            LaneFixture::settle(2000);
            QCOMPARE(sim.commands().count(1), 0);
            QCOMPARE(lane.transactions().size(), 1);
            return;
        }

        if (how == QLatin1String("back at exit")) {
            QVERIFY(LaneFixture::waitFor(
                    [&log, this, &uuid] {
                        return log.contains(tag + "Open command for passage " + uuid + " not sent again : lane's loop free");
                    },
                    Timeout));
            QCOMPARE(sim.commands().count(1), 0);
            lane.loopOn();
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 1; }, Timeout));
            QVERIFY(lane.driveThroughBarrier());
            oneRecord();
            QVERIFY(log.contains("[Barrier] Lane's loop occupied again within 2 s"));
            staysShut(1);
            return;
        }

        if (how == QLatin1String("dropout")) {
            QVERIFY(LaneFixture::waitFor([&log, &retry] { return log.count(retry) >= 1; }, Timeout));
            // (Freed and occupied again at once: well within the bound.)
            lane.loopOff();
            lane.loopOn();
            QVERIFY(log.contains("[Barrier] Lane's loop occupied again within 2 s"));
            sim.setRefuseWrites(false);
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 1; }, 2 * Timeout));
            QVERIFY(lane.driveThroughBarrier());
            oneRecord();
            QVERIFY(!log.contains("its truck is gone"));
            return;
        }

        if (how == QLatin1String("lost after")) {
            QVERIFY(lane.driveThroughBarrier());
            oneRecord();
            lane.loopOff();
            const int opens = log.count(tag + "Opening barrier");
            barrier->open(false);
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.isRestarting(); }, Timeout));
            const QString lost = QStringLiteral("[Barrier] WARN: Controller restarted after an open command");
            QVERIFY(LaneFixture::waitFor([&log, &lost] { return log.contains(lost); }, Timeout));
            // Back and ready, well after a retry would have been due.
            QVERIFY(LaneFixture::waitFor(
                    [&sim, barrier] { return !sim.isRestarting() && barrier->state() == manager::Barrier::Ready; },
                    2 * Timeout));
            QVERIFY(!log.contains(tag + "Passage " + uuid + " no longer waits at the barrier"));
            QCOMPARE(log.count(tag + "Opening barrier"), opens);
            QCOMPARE(sim.commands().count(1), 2);
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);

            QVERIFY(toExit());
            QVERIFY(lane.waitState(Session::Exit));
            QVERIFY(s->uuid() != uuid);
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.commands().count(1) == 3; }, Timeout));
            // One follower of the barrier's lost opens, however many passages went.
            QCOMPARE(connectionsFrom(barrier, "openCommandLost()"), 1);
            QVERIFY(lane.driveThroughBarrier());
            QVERIFY(lane.waitTransactions(2));
            QCOMPARE(lane.transactions().at(1)->type(), closing);
            QCOMPARE(lane.transactions().at(1)->uuid(), s->uuid());
            QCOMPARE(sim.commands().count(1), 3);
            return;
        }

        // The stop closes the passage with its record; the retry then due is not sent.
        QVERIFY(LaneFixture::waitFor([&log, &retry] { return log.count(retry) >= 2; }, Timeout));
        engine.stop();
        QVERIFY(lane.waitTransactions(1));
        QCOMPARE(lane.transactions().at(0)->type(), Backend::Transaction::ErrorReport);
        QCOMPARE(lane.transactions().at(0)->errorDetails(), Engine::LaneStoppedError);
        QCOMPARE(lane.transactions().at(0)->uuid(), uuid);
        sim.clearCommands();
        sim.setRefuseWrites(false);
        LaneFixture::settle(3000);
        QCOMPARE(sim.commands().count(1), 0);
        QCOMPARE(sim.refusedCommands().count(1), 0);
        // The retry due (or the refusal of the one under way) found the passage gone.
        QVERIFY(LaneFixture::waitFor(
                [&log, &uuid, this] {
                    return log.contains(tag + "Passage " + uuid + " no longer waits at the barrier. Open command not sent")
                           || log.contains(tag + "Open command for passage " + uuid + " failed after it left the barrier");
                },
                Timeout));
        QCOMPARE(sim.boom(), BarrierSimulator::Closed);
        QCOMPARE(lane.transactions().size(), 1);
    }
};
