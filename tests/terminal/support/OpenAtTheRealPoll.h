#pragma once

// The open command of a passage waiting in Exit, at the barrier's real
// 1000 ms poll, against a boom and a controller that fail as in the field;
// the same cases for both engines.

#include "LaneFixture.h"
#include "LogCapture.h"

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

    // The settings of the lane for a case: open replies lost wait long for
    // each reply, so that the truck crosses between two sends.
    static LaneFixture::Options options(const QString &how)
    {
        LaneFixture::Options o;
        if (how == QLatin1String("replies lost"))
            o.settings.insert(QStringLiteral("barrier/timeout"), ReplyTimeoutMsec);
        return o;
    }

    static void rows()
    {
        QTest::addColumn<QString>("how");
        // A dead motor, and loop B free and occupied in turn under the closed boom.
        QTest::newRow("loop B flickers under a dead motor") << "flicker";
        // The controller opens the boom, its replies never come back.
        QTest::newRow("open replies lost until the passage ended") << "replies lost";
        // Refused open commands, and a stop while the next one is due.
        QTest::newRow("retry pending at a stop") << "stop";
    }

    static constexpr int ReplyTimeoutMsec = 5000;

    void run(const QString &how)
    {
        constexpr int Timeout = LaneFixture::Timeout;
        BarrierSimulator &sim = lane.barrierSim;
        manager::Barrier *barrier = lane.barrier.get();
        barrier->setStatusInterval(1000);
        LogCapture log;
        if (how == QLatin1String("flicker"))
            sim.setStalled(true);
        else if (how == QLatin1String("replies lost"))
            sim.setDropWriteReplies(true);
        else
            sim.setRefuseWrites(true);
        QVERIFY(toExit());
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

        if (how == QLatin1String("replies lost")) {
            // The boom opens on the first command, whose reply is lost: the
            // boom reported open, no other command goes that could open it
            // again behind the truck, which then crosses.
            QVERIFY(LaneFixture::waitFor([&sim] { return sim.boom() == BarrierSimulator::Open; }, Timeout));
            QVERIFY(LaneFixture::waitFor([&log, this] { return log.contains(tag + "Boom reported open. Open command for passage "); },
                                         3 * Timeout));
            QVERIFY(log.contains(retry));
            QCOMPARE(log.count(tag + "Opening barrier"), 1);
            sim.crossLoopB(100, [barrier] { return barrier->loopB(); });
            QVERIFY(lane.waitTransactions(1, ReplyTimeoutMsec));
            QCOMPARE(lane.transactions().at(0)->type(), closing);
            QCOMPARE(lane.transactions().at(0)->uuid(), uuid);
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);
            // No open command once the passage has ended: the gate stays shut.
            sim.clearCommands();
            LaneFixture::settle(5000);
            QCOMPARE(sim.commands().count(1), 0);
            QCOMPARE(sim.boom(), BarrierSimulator::Closed);
            sim.setDropWriteReplies(false);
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
