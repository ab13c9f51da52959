// The boom's rules over many simulated field histories. Each history is a
// few minutes of a lane: trucks, a controller that restarts, a link that
// drops and loses, a motor that fails, loops that lie, remote requests. The
// invariants are checked after every step of it:
//
// (I1) no open reaches the controller other than a remote request, or a
//      passage's open (its first at Exit, or again) while its own truck is on
//      the lane's loop: not once it went off the loop, nor once it is gone
//      (off the loop beyond the dropout bound, 2 s, counted as the program
//      reads the loop); a next truck on the loop within that bound of the
//      last one leaving is the same truck to the lane (the terminal cannot
//      tell them apart), and so, to the program, is a next truck that
//      drove onto it while the program was blocked, the loop never read free;
// (I2) a passage is recorded as passed only if its truck crossed loop B
//      under a boom that was up (it, or a next truck on the lane's loop
//      within the dropout bound of it leaving, which the lane takes for it),
//      save exactly these, each as the README decides it:
//      - the lost-link rule: its truck left the lane's loop at a gate opened
//        for it in a blind period (a lost link, a controller restart, or the
//        time before words answered more than 3 s after the newest read
//        before them was sent), just before one with no read since, or after
//        one until a read sent after it showed the boom up, or the boom
//        closed with loop B free and the truck still on the lane's loop, or
//        the open went again for it;
//      - the controller's own closing: its truck left the lane's loop (or
//        went off it for good) at a boom that was up, and a read gap came after (the boom's coming down
//        in it is the controller's own to the terminal); or a closing the
//        terminal did not command (the controller's panel, or its closing
//        behind whatever loop B read, or a close an earlier run of the
//        program sent, or a word with the closed and open bits at once
//        giving way to the boom down), the lane's loop read free
//        at any time since the last read that showed the boom down;
//      - loop B read a vehicle that was not there (or a truck's nose) under
//        the boom up (any word but a closed report) while it waited, as a
//        read sent since its Exit showed it: the program cannot tell it from
//        a crossing;
//      - its open went before the program's first read of the boom, the boom
//        moving on an earlier run's commands;
//      - and the operator's remote close, sent or taken by the controller
//        while it waited, or held by it until the boom was up and bringing
//        it down while it waited.
//      A truck seen crossing (loop B read occupied by it under the boom up)
//      ends its passage as passed, and so does any truck that crossed where
//      the only fault was the program's main thread blocked while it waited;
//      a passage never ends on a read whose word reports the boom closed and
//      open at once (to the passage, that is the boom up); it ends, not
//      passed, only once its truck is gone, and never
//      where a read saw its truck crossing, save a truck that left in a
//      blind period whose crossing a next truck within the dropout bound
//      kept hidden, or one that left while the program was blocked, the
//      next truck on the lane's loop as it ran again (one truck to it);
// (I3) once faults stop, every passage whose truck has gone ends, or shows
//      its fault, counted from the last truck the lane took for it; a loop B
//      detector stuck keeps it waiting only while it is stuck, and a boom a
//      remote request holds open only while the request holds it (one the
//      controller answered, or may have taken, as the program sees it); a truck
//      waiting at a closed boom gets its open (counted from the boom last
//      up); every command settles and
//      every remote request is answered;
// (I4) each boom fault has its cause in the field (never a restart alone,
//      save one hidden in a read gap, which the program takes as a lost
//      link, as the README decides);
//      each is raised once its condition has held its bound (the boom read
//      opening, closing, or between positions once seen moving, 10 s; open at
//      an idle lane, 10 s; loop B occupied under a waiting passage, 60 s; the
//      closed and open bits at once, at once), late by one poll plus one
//      time-out per sending at most, counted from the first read that showed
//      it since the last lost link, read gap or restart, and never early,
//      judged from the read that first showed it; and none is cleared by a
//      read that still shows its condition. The boom that did not open after
//      an open command is cleared only once the boom left its closed position
//      since the fault was raised (or a few seconds before: the read that
//      raised it tells of the boom as it reached it), or a read showed loop B
//      occupied under a boom the terminal counts as up, or once the waiting
//      passage's truck left the lane's loop in a blind period (the one case
//      the terminal takes a truck gone unseen as crossed); a program restarted
//      forgets its fault. An open command that a restart forgot has its grace
//      anew from the restart's end; a fault about the waiting passage (its
//      boom open with no crossing, loop B occupied) is raised only once that
//      passage has waited its bound;
// (I5) no boom stands up (opening, open, between positions, or both bits at
//      once) beyond the empty-lane span (10 s) plus that slack where the
//      waiting passage's truck is gone and no truck is on the lane's loop,
//      loops A and B read free, unless a remote request holds it (its open
//      handed over, no close since, the boom not read down since it was read
//      away) or the priority bit; while a fault is shown (a boom fault, the
//      idle-open fault, the link down) the rule is waived and its span counts
//      anew after it, and a boom the terminal has sent its close has the
//      boom's own bounds from then: so the check is that a fault is shown.
//
// Options (after the test's own):
//   --histories N   run N seeded histories (default 100,000: seeds 1 to
//                   100,000, each once with reads not sent again and once
//                   with them sent again, about a minute on 2 cores in the
//                   sanitizer build); ten million in the release build is
//                   --histories 10000000
//   --from S        the first seed (default 1)
//   --seed S        replay one seed, printing its history and trace
//   --retries N     the client sends a read or a close that had no answer
//                   in time up to N times more (default: the seeded run
//                   once with none, once with 3; a replay with none)

#include "tst_boomhistories/Field.h"

#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <iostream>
#include <map>
#include <thread>

using namespace boomsim;

namespace {

std::uint64_t g_histories = 0;
std::uint64_t g_from = 1;
std::uint64_t g_seed = 0;
bool g_replay = false;
int g_retries = -1;

std::string report(const History &h, const Verdict &v)
{
    std::string out = "violation: " + v.violation + " at " + std::to_string(v.at) + " ms\n" + describe(h);
    for (const std::string &line : v.trace)
        out += line + "\n";
    return out;
}

// The moments of a history, as the fixed ones are written.
Event at(double seconds, Event::Kind kind, int a = 0, int b = 0, int c = 0, int d = 0, int e = 0, int f = 0)
{
    return Event{std::int64_t(seconds * 1000), kind, a, b, c, d, e, f};
}

// A fixed history run with its trace; the whole trace goes to the output
// where it fails (the test framework cuts a long message short).
Verdict replayed(const History &h)
{
    const Verdict v = run(h, true);
    if (!v.ok())
        std::cout << report(h, v);
    return v;
}

History fixed(std::vector<Event> events, bool boomOpenAtStart = false, int travel = 2000, int startLag = 0,
              int toExit = 3000, std::int64_t faultsEnd = 60000)
{
    History h;
    h.faultsEnd = faultsEnd;
    h.end = h.faultsEnd + 100000;
    h.travelMsec = travel;
    h.startLagMsec = startLag;
    h.toExitMsec = toExit;
    h.boomOpenAtStart = boomOpenAtStart;
    h.events = std::move(events);
    return h;
}

} // namespace

class tst_BoomHistories : public QObject
{
    Q_OBJECT

private slots:
    void replay()
    {
        if (!g_replay)
            QSKIP("no --seed given");
        History h = generate(g_seed);
        h.clientRetries = std::max(g_retries, 0);
        const Verdict v = run(h, true);
        std::cout << describe(h);
        for (const std::string &line : v.trace)
            std::cout << line << "\n";
        QVERIFY2(v.ok(), v.violation.c_str());
    }

    // The field moments that broke the gate before, each as a history.
    void fixedHistories_data()
    {
        QTest::addColumn<int>("which");
        // A boom left open by an ended program; the next truck's open is
        // taken as the controller restarts; the truck drives through the
        // open boom during the restart, which brings the boom back closed.
        // Its passage ends as passed (the lost-link rule), and no open goes
        // for the next truck's arrival.
        QTest::newRow("restart at a boom already open") << 1;
        // The boom opened, then the controller restarts before the truck
        // moved, and comes back closed with the truck still there: its
        // closing is not the boom closing behind the truck; the open goes
        // again and the truck crosses.
        QTest::newRow("restart after the boom opened, truck still there") << 2;
        // The link is cut as the open is written; the truck backs off while
        // the link is down: the one case the terminal cannot tell from a
        // crossing, ended as passed.
        QTest::newRow("open lost with the link, truck backs off") << 3;
        // A remote open while the passage's open waits for its reply, the
        // controller silent and the link then dropped: each command settles
        // on its own, the passage's open goes again, the remote request is
        // answered.
        QTest::newRow("remote open over a pending passage open") << 4;
        // The motor never runs: the fault is raised after the grace, and
        // ends once the boom moves.
        QTest::newRow("dead motor, repaired") << 5;
        // A fast boom opens on an open whose reply is lost; a long truck,
        // on the lane's loop and loop B at once, crosses before the open's
        // time-out and leaves both loops together while the motor holds the
        // boom up. The link drops before the boom is seen closing: only the
        // crossing seen before the answer ends the passage.
        QTest::newRow("long truck crosses before the open's answer") << 6;
        // Seeded histories, cut short, that once took a truck's passage
        // wrongly:
        // the controller restarts at an open boom and a long truck crosses
        // during it: no open goes to a controller that is not read closed
        // and still, and none is lost to its restart;
        QTest::newRow("restart at an open boom, long truck crosses") << 7;
        // loop B flickers under a closed boom, the motor dead, the boom
        // then stuck opening: a vehicle on loop B under a closed boom is
        // no crossing;
        QTest::newRow("loop B flickers under a closed boom, dead motor") << 8;
        // after a program restart, opens are lost on their way and the
        // controller restarts keeping its position; the truck backs off:
        // the closed boom does not end the passage while a newer open
        // waits for its answer;
        QTest::newRow("opens lost on their way around a restart, truck backs off") << 9;
        // restarts while replies come slowly: an open the boom did not
        // follow goes again, and the truck waiting at the closed boom gets it;
        QTest::newRow("restarts over slow replies, the truck waits at a closed boom") << 10;
        // a remote open with priority while a passage waits, then the link
        // is cut; the truck backs off: the remote open's wait is not the
        // passage's, and its truck leaving does not end the passage.
        QTest::newRow("remote open with priority, link cut, truck backs off") << 11;
        // a remote open holds the boom up as a passage begins; its open
        // cannot go (link down, its truck off the loop, then the controller
        // restarting); the truck crosses during the restart, which brings
        // the boom back down on its tail: the truck left in a blind period
        // at a gate opened for it, and its passage ends as passed.
        QTest::newRow("remote open holds the boom, truck crosses during a restart") << 12;
        // Whose the boom's motion is. A remote open and a close right after
        // it; the passage reaches Exit before any read showed the boom move,
        // and its own open is lost on its way. The boom opens and closes on
        // the remote commands, the truck still at it: that motion was
        // another's, and the passage waits for its own open.
        QTest::newRow("remote open and close, the passage's open lost before the boom was seen moving") << 20;
        // The boom opened and closed again from the controller's own panel;
        // a read sent before the passage's open is answered after it with
        // the boom opening: the boom was opening before the open was handed
        // over, and the passage waits for its own open.
        QTest::newRow("boom opened at the controller, a read in flight shows it opening") << 21;
        // As the first, but a read sent before the passage's open and
        // answered after it shows the boom still down, the remote open about
        // to move it: that read says nothing of what the passage's open did.
        QTest::newRow("remote open and close, a read in flight shows the boom still down") << 22;
        // A boom left open; the passage reaches Exit with the link down, and
        // its open goes as the link is back, before the first read. A long
        // truck, still on the lane's loop, is on loop B in that read: loop B
        // read free over the earlier link, before the open, makes it a crossing.
        QTest::newRow("link back, open before the first read, long truck on loop B") << 23;
        // The same with the open's reply lost: the truck is on loop B only in
        // the read before the open's time-out, and that crossing counts.
        QTest::newRow("link back, open's reply lost, truck on loop B before its time-out") << 24;
        // A remote open and a close, both answered while the boom has not
        // started yet; the passage's open, lost on its way, goes before a
        // read shows the boom opening on the remote open: that opening, and
        // the closing after it, are not the passage's.
        QTest::newRow("remote open and close answered before the boom moved, the passage's open lost") << 25;
        // The same before the program's first read of the boom is answered.
        QTest::newRow("remote open and close before the first read, the passage's open lost") << 26;
        // the passage's open cannot go (link down, its truck off the loop,
        // then the controller restarting); the truck crosses under the boom
        // left open and leaves the lane's loop after the link came back,
        // before the first read over it, which shows the restart: it left
        // in a blind period;
        QTest::newRow("truck leaves before the first read of a new link") << 13;
        // the truck crosses; a remote open takes the boom up again, and the
        // remote close is taken as the motor is dead, its reply lost; the
        // controller restarts keeping the boom open and forgets the close:
        // the boom stays open, no remote request holding it any more, its
        // truck gone: the terminal closes it at the empty lane, and the
        // crossing seen ends the passage as passed;
        QTest::newRow("remote close forgotten by a restart, the boom held open") << 14;
        // a remote open the dead motor does not follow, then a remote close;
        // the program restarts and the link drops before its first read;
        // the passage's open is lost on its way; the first read shows the
        // boom opening on the remote request, then closing on its close:
        // the program cannot tell that motion from its open's own, and the
        // passage ends on it;
        QTest::newRow("program restart, never read, the boom moves on remote requests") << 15;
        // a boom left open is closed by a remote request; the replies slow
        // down, the link drops and the open goes only as it comes back; the
        // boom opens unseen and a long truck drives onto loop B while the
        // link is down. Loop B was never read free since, but it still reads
        // the truck once it left the lane's loop, the boom up: that is its
        // crossing, and the passage ends as passed.
        QTest::newRow("long truck crosses unseen, loop B never read free") << 40;
        // the same truck, longer on loop B, and a remote close as it leaves
        // the lane's loop, then a remote open: the close's reply ends the
        // wait, the boom held up while loop B reads the truck; that reading
        // is its crossing all the same, kept for the remote open's wait, and
        // the passage ends as passed when the boom is down behind it;
        QTest::newRow("long truck crosses unseen, remote close and open as it leaves") << 44;
        // a remote open, then a remote close as the boom comes up, its reply
        // slow; another remote open is handed over just before the read that
        // shows the boom down comes back: that closed boom does not end the
        // passage while the newer open waits for its answer; the boom opens
        // again and the truck crosses: one passage for its one truck;
        QTest::newRow("remote close, then a remote open before the closed read") << 41;
        // the same with the close's reply lost: the wait it would have ended
        // holds, and the closed boom does not end it while the newer open
        // waits for its answer;
        QTest::newRow("remote close, its reply lost, then a remote open") << 42;
        // the truck noses onto loop B under the closed boom as the boom is
        // slow to start: a vehicle on loop B under a closed boom is no
        // crossing, and the passage goes on waiting until the truck crosses.
        QTest::newRow("truck noses onto loop B under the closed boom") << 43;
        // The passage's open goes as a read that will show the controller
        // restarting is on its way: the restart takes the open as it
        // comes, unanswered; the boom that does not move is no fault while
        // the truck, rolled off the lane's loop, is away, and it gets its
        // open once back.
        QTest::newRow("open handed over behind a read of a restart") << 50;
        // A truck backs off as its open goes; the controller restarts
        // before the boom moved and comes back with it down: the passage
        // ends by the lost-link rule, and the watch of a truck gone at a
        // closed boom does not count the restart.
        QTest::newRow("truck backs off, restart before the boom moved") << 51;
        // A boom found open at the start, the link down for a moment; the
        // next truck arrives before it is back: the boom was open at an
        // idle lane for less than its grace, and no fault is raised.
        QTest::newRow("boom open at start, a short link loss, the next truck") << 52;
        // The same with a restart that keeps the boom open.
        QTest::newRow("boom open at start, a restart, the next truck") << 53;
        // A boom found open at the start; the read after the passage's open
        // is lost and the link dropped; a long truck drives onto loop B
        // meanwhile and is still on it when the link is back: loop B free as
        // last read when the passage began to wait counts toward its
        // crossing, and the passage ends.
        QTest::newRow("boom open at start, link lost, long truck on loop B") << 54;
        // A boom found open at the start, the truck's open taken; the
        // controller restarts as a long truck crosses and comes back with
        // the boom down behind it: no open goes while its words say nothing
        // of the boom (one taken as the restart ends would open the boom
        // after the truck has gone).
        QTest::newRow("restart as a long truck crosses the boom open at start") << 55;
        // The controller restarts as the boom opens and comes back with the
        // boom down, not ready for 15 s (it homes) and dropping what it is
        // written: the open the restart took goes again once it reports
        // ready, not before (dropped, it would leave the boom taken as faulty).
        QTest::newRow("restart as the boom opens, the controller not ready after it") << 56;
        // The link is cut after the controller took the open, before its
        // reply, and the boom opens meanwhile; once it is read open again,
        // the truck backs off over the sound link, and a restart later
        // brings the boom down: its truck was seen to leave with the boom
        // read up, so the passage is not ended as passed (it waits, its
        // fault shown).
        QTest::newRow("boom read open after a lost link, then the truck backs off") << 30;
        // The open is lost on its way; the truck backs off, and the link is
        // cut before any read shows what it did: the open's loss with the
        // link is the blind period its truck left in, ended as passed.
        QTest::newRow("open lost on its way, truck backs off just before the link is cut") << 31;
        // The controller restarts as the open goes; the truck backs off
        // while the last read showed it restarting, and a sound read comes
        // before the open's time-out: the truck left in the blind period
        // all the same, ended as passed.
        QTest::newRow("truck backs off during a restart, a sound read before the open's time-out") << 32;
        // The truck crosses between two reads, the boom is read closing
        // behind it, and the controller restarts before it is read down:
        // the closing seen outlives the restart, and the passage ends as
        // passed.
        QTest::newRow("boom read closing behind an unseen crossing, then a restart") << 33;
        // A remote open holds the boom up; the passage's open gets no
        // answer, its truck crosses and is seen on loop B, and a second
        // remote open is answered before the passage's open times out;
        // then loop B's detector reports an error for good: the crossing
        // seen counts for the newer wait, and the boom down behind the
        // truck ends the passage as passed.
        QTest::newRow("crossing seen, a newer remote open, then loop B's detector fails") << 34;
        // The motor is dead; a remote open is answered and the link is cut
        // after it: the remote request's wait goes blind, and the boom not
        // opening is a fault once the link is back. A truck's passage
        // reaches Exit, and the truck backs off over the sound link before
        // its passage's open is answered: its leaving is no evidence for
        // the remote request's wait, and the fault stays shown. The open
        // went for the truck after the blind period: its passage ends, not
        // passed.
        QTest::newRow("remote open gone blind at a dead motor, the truck backs off as its open goes") << 60;
        // Loop B's detector sticks as the boom closes behind a truck; the
        // next read after that passage's end, sent again and answered late,
        // comes after the next passage began to wait (within the gap a
        // read may leave over a sound link): that passage's loop B fault
        // counts from its own wait.
        QTest::newRow("loop B stuck from one passage into the next, reads sent again") << 61;
        // The truck noses onto loop B under a boom held open, as its passage
        // reaches Exit; only a read sent before the passage's open, answered
        // late, sees it: no crossing of that passage.
        QTest::newRow("truck noses onto loop B as its open goes, seen by an earlier read") << 62;
        // The truck keeps its passage. It rolls off the lane's loop as its
        // card is handed over and stays away beyond the dropout bound: no
        // open goes at Exit, the passage ends, not passed, and the truck
        // back on the loop later is a new passage, which it crosses.
        QTest::newRow("truck gone before Exit, back later") << 70;
        // The same truck back within the bound: its first open goes once it is back.
        QTest::newRow("truck off the loop before Exit, back within the dropout bound") << 71;
        // Its open lost on its way, the lane's loop drops out for half a
        // second: the same truck, and the open goes again for it.
        QTest::newRow("lane's loop drops out while the open is lost") << 72;
        // The same with the link down for 6 s as the open goes.
        QTest::newRow("lane's loop drops out while the link is down") << 73;
        // A limit switch sticks as the boom opens: the word reports it
        // closed and open at once. The fault is shown at once; for the
        // passage the boom is up, its truck crosses under it, and once the
        // switch is sound the boom closed behind the truck ends the passage.
        QTest::newRow("closed and open bits at once while the truck crosses") << 74;
        // No boom stands up at an empty lane. The truck backs off at the
        // open boom: once loops A and B read free for 10 s the terminal
        // closes it, and the passage ends, not passed.
        QTest::newRow("truck backs off at the open boom") << 75;
        // The program's main thread blocked for 4 s between two reads, with
        // no controller fault: the crossing seen before the gap ends the
        // passage as passed once the boom is read down;
        QTest::newRow("main thread blocked after the crossing was seen") << 76;
        // the boom seen up before the gap, the truck still waiting, and the
        // controller restarting unseen in the gap, which brings the boom
        // down: the boom seen up stays seen (no "did not open" fault), the
        // closed boom after the gap ends nothing, and the open goes again
        // for the truck still on the lane's loop, which then crosses.
        QTest::newRow("main thread blocked after the boom was seen up, a restart hidden in the gap") << 77;
        // The controller restarts as the open goes, before the boom moved,
        // and comes back with it down and not ready, so the open cannot go
        // again; the truck waits on the lane's loop, read there with the
        // boom down and loop B free, and backs off 10 s later: that read
        // ended what the restart hid, and the passage ends, not passed.
        QTest::newRow("restart as the open goes, not ready after it, the truck backs off later") << 78;
        // The truck rolls off the lane's loop for good as its passage
        // reaches Exit, the reads answered late; a remote open with priority
        // comes only after: the gate it opens was not opened for that truck,
        // and its leaving is no evidence for that open. The remote close and
        // then the terminal's close at the empty lane bring the boom down:
        // the passage ends, not passed.
        QTest::newRow("truck gone before Exit, reads answered late, a remote open after it") << 79;
        // The truck rolls off the lane's loop for good as its card work ends,
        // while the controller restarts and a remote open goes; the
        // program's main thread is blocked, so that the passage reaches Exit
        // only once the truck is gone: it left in no blind period of that
        // passage, and the passage ends, not passed.
        QTest::newRow("truck gone during a restart before its passage reaches Exit") << 80;
        // A boom left open by an ended run; the program's first read comes
        // after the passage's open, and a long truck, driving through the
        // open boom at once, is on loop B already in that read: loop B never
        // read free since the open. It leaves the lane's loop once the boom
        // closed behind it: its crossing was seen, the passage ends as
        // passed, and the boom that was up is no "did not open" fault.
        QTest::newRow("boom left open, the truck on loop B before the first read") << 90;
        // The truck backs off as its open goes, before the boom moved; the
        // boom then opens at the empty lane, and the main thread is blocked
        // while a controller restart brings it down: the truck did not leave
        // at a boom seen up, so the closed boom after the gap is no crossing
        // and the passage is not recorded as passed.
        QTest::newRow("truck backs off before the boom moved, a restart hidden in a read gap") << 91;
        // The controller's panel opens the boom during the card work; a
        // limit switch then sticks, its word closed and open at once, which
        // lowers the open flag while no passage waits. The truck rolls off
        // its loop and is back within the dropout bound, and crosses under
        // that word (loop B read occupied under it): the flag goes up again,
        // and the passage ends as passed once the boom is read down.
        QTest::newRow("closed and open bits at once before Exit, the truck crosses under them") << 92;
        // A boom left open; the truck leaves the lane's loop for good during
        // its card work, before the terminal closes that boom. A remote open
        // and the panel's close after Exit come once the truck is back on
        // the loop: the passage ends, not passed, at Exit.
        QTest::newRow("truck gone before Exit at a boom left open") << 93;
        // A boom left open; loop B flickers and the controller closes the
        // boom with the truck on the lane's loop during its card work. The
        // truck then rolls off for good: what loop B showed before that
        // closed boom was not its crossing, and its passage ends, not passed.
        QTest::newRow("loop B flickers under the open boom before Exit, the truck gone after") << 94;
        // The link drops as the truck waits; loop B flickers and a limit
        // switch sticks once it is back: loop B read occupied under the word
        // with both bits is a crossing seen, and its truck is gone at once,
        // but the passage ends only on a read that shows the boom down.
        QTest::newRow("truck gone on a word with the closed and open bits at once") << 95;
        // A truck crosses, the next one nose to tail behind it on the lane's
        // loop, and the program restarts: the boom it finds open, loop B
        // occupied under it, then closes behind the first truck with the next
        // one on the lane's loop and loop B free. That truck went through
        // none of it: its open goes again, it backs off at the open boom,
        // and its passage ends, not passed.
        QTest::newRow("program restart as a truck crosses, the next one nose to tail backs off") << 96;
        // A boom left open; the controller restarts and brings it down, and
        // the truck comes onto the lane's loop during the restart and rolls
        // off it for good as its card work ends, before a read showed the
        // controller back. That read comes before its passage reaches the
        // boom: the restart was not that passage's blind period, and the
        // passage ends, not passed (the boom the panel opens much later
        // says nothing of it). Back on the loop, the truck gets a passage of
        // its own.
        QTest::newRow("truck gone in a restart that ended before its passage reached the boom") << 97;
        // A boom left open; the truck noses onto loop B under it during its
        // card work, and the controller closes behind the nose. The boom read
        // closing with the truck on the lane's loop and loop B free: the nose
        // was no crossing. The truck rolls off for good before Exit, and its
        // passage ends, not passed, whatever the boom does later.
        QTest::newRow("truck noses onto loop B under a boom left open, gone before Exit") << 98;
        // A boom left open, loop B's detector in error as the open goes; the
        // truck crosses and the next one, nose to tail, takes its place on
        // the lane's loop; the controller closes behind the first. The boom
        // never moved for the open (it stood open), no crossing was seen,
        // and the lane's loop read free before the closing: the closing is
        // the controller's own, and the passage ends as passed; no "did not
        // open" fault.
        QTest::newRow("boom left open, loop B in error, the controller closes behind the truck") << 99;
        // Loop B flickers, its detector then in error, as the truck waits:
        // the boom opens on the open and the controller closes behind the
        // flicker with the truck on the lane's loop all along. That closing
        // ends nothing, and the boom up before it was not the truck's
        // crossing: the truck backs off later, and its passage ends, not
        // passed.
        QTest::newRow("loop B flickers in error under the open boom, the truck backs off later") << 100;
        // Loop B's detector in error as the open goes; the truck crosses, and
        // the next one, nose to tail, is on the lane's loop within the dropout
        // bound (the same truck to the lane) as loop B, sound again, reads the
        // first under the open boom. A read gap (the program blocked), a lost
        // link or a controller restart then hides the boom closing behind the
        // first truck: the crossing seen stands, and the boom read down after
        // it ends the passage as passed; the next truck backs off later in a
        // passage of its own, ended not passed.
        QTest::newRow("crossing seen, the next truck nose to tail, then a read gap") << 101;
        QTest::newRow("crossing seen, the next truck nose to tail, then a lost link") << 102;
        QTest::newRow("crossing seen, the next truck nose to tail, then a restart") << 103;
        // The same over a sound link, the boom up on a remote open as the
        // passage's open and a remote close go: no read shows the boom move
        // for that open, and its closing behind the first truck is taken as
        // the remote close's. The crossing seen ends the passage all the same
        // when the boom is read down: no "did not open" fault, and no open
        // again for the next truck.
        QTest::newRow("crossing seen, the next truck nose to tail, the boom up on a remote open and a remote close") << 104;
        // A limit switch sticks while the truck's card work runs: the boom
        // reads closed and open at once, which is the boom up. The truck
        // rolls off the lane's loop just before Exit and is gone only once
        // its passage waits at the boom; no open of that passage went. Its
        // passage ends, not passed; back on the loop, the truck gets a
        // passage of its own. The remote open's closing after it is that
        // vehicle's, not the old passage's.
        QTest::newRow("truck rolls off before Exit under a stuck limit switch, gone once its passage waits") << 111;
        // A remote open holds the boom up as the truck's passage reaches
        // the boom, loop B's detector in error; the boom never moves for the
        // passage's open, and the controller closes behind a flicker with
        // the truck on the lane's loop all along. That closing ends nothing:
        // the truck backs off later, and its passage ends, not passed.
        QTest::newRow("boom up on a remote open, loop B in error, the controller closes with the truck still there") << 112;
        // Loop B flickers as the controller's panel opens the boom during a
        // truck's card work: loop B reads occupied under the boom up, the
        // truck still on the lane's loop. The truck rolls off before Exit and
        // stays away: that reading was no crossing of it, and its passage
        // ends, not passed; the truck back gets a passage of its own.
        QTest::newRow("loop B flickers under a boom the panel opened during the card work, truck gone before it waits") << 113;
        // The controller restarts; the passage's open is handed over just
        // after a read is sent, the last read taken showing the restart, and
        // is lost on its way: its time-out takes it as lost to that restart.
        // The read sent before it, answered just after that time-out, shows
        // the controller back, the boom closed, loop B free and the truck on
        // the lane's loop: the restart was over before the open reached the
        // controller. The truck goes off the loop for good after that read,
        // the boom read closed all along: its passage ends, not passed (once
        // the open had its grace, its fault shown), and the truck back gets
        // a passage of its own.
        QTest::newRow("open after a restart's read, the read before it shows the restart over after its time-out") << 114;
        // The link is down as the passage reaches the boom: no open goes.
        // The controller's panel opens the boom, and the truck backs off
        // before the link is back, the boom still down as it leaves. The
        // boom up once it left, before it was gone, was not opened for it:
        // the terminal closes it at the empty lane, and the passage ends, not
        // passed; the next truck gets its own.
        QTest::newRow("truck backs off over a lost link, the panel opens the boom after it left") << 115;
        // The terminal closes a boom up at an empty lane, and the boom stops
        // half-way on that close; the terminal restarts. Its first reads show
        // the boom between positions; the next truck's lane's loop drops out
        // for 1.6 s, its open goes, and the boom goes on closing on the close
        // the ended run sent: to this run a closing it did not command, the
        // lane's loop read free since the boom was last read down, and its
        // passage ends as passed (the truck, still there, gets another).
        QTest::newRow("boom stopped half-way on the ended run's close goes on closing, the lane's loop freed before") << 116;
        // Replies slow down, so that every read is answered only when sent
        // again (read gaps), the open flag still up from the boom left open.
        // The next truck rolls off the lane's loop for good just before its
        // passage reaches the boom, as such a read is taken: a read gap
        // before its passage waits is none of its blind periods. Its
        // passage ends, not passed, whatever a remote open does later.
        QTest::newRow("truck rolls off before Exit as a read gap is seen, the open flag up from an earlier passage") << 117;
        // A boom left open; the controller restarts during a truck's card
        // work and comes back with the boom down. The truck rolls off the
        // lane's loop for good just after a read is sent, before any read
        // showed the controller back; that read, taken after the truck
        // left, shows it back, the boom down, before the passage reaches the
        // boom: the restart was not that passage's blind period. Its passage
        // ends, not passed; the boom a remote open takes up later is the
        // next vehicle's.
        QTest::newRow("truck rolls off before Exit just after a restart, the read taken after it shows the controller back") << 118;
        // A fast boom left open, loop B's detector in error as the open goes;
        // the truck crosses and the next one takes its place on the lane's
        // loop within 2 s. The controller closes behind the first between
        // two reads: one read shows the boom up, the next shows it down. That
        // is a closing the terminal did not command, the lane's loop read
        // free before it: the passage ends as passed, and no "did not open".
        QTest::newRow("boom left open, the controller closes behind the truck between two reads") << 121;
        // Words with the closed and open bits at once as the boom opens; the
        // truck crosses under them, its dropout and the next truck within 2 s
        // keep it on the lane's loop to the terminal; the link drops and the
        // boom comes down meanwhile; the next truck backs off. The first read
        // that shows the boom down after words that showed it up (those bits
        // at once) is the controller's own closing, the lane's loop read free
        // before: the passage ends as passed, and no "did not open".
        QTest::newRow("closed and open bits at once, then the boom read down behind a crossing") << 122;
        // The passage's open goes as the controller restarts, and is lost to
        // it; a read sent during the restart is sent again and brings sound
        // words only after a later read showed the restart. The open's grace
        // counts anew from a read sent after that one; the truck backs off,
        // and the boom that never opened is a fault only once the grace ran.
        QTest::newRow("open lost to a restart, a read sent again brings its end") << 57;
        // The same after the boom opened for the open and the truck backed
        // off: until a read sent after the last one that showed the restart
        // shows the controller back, the open's grace has not begun anew,
        // and no fault is raised on the grace of before the restart.
        QTest::newRow("open lost to a restart after the truck backed off, a read sent again brings its end") << 58;
        // A truck crosses seen; it leaves the lane's loop while the program's
        // main thread is held up, and the next truck is on the loop by the
        // time it runs again: one truck to the terminal, the boom's closing
        // behind the first is a closing behind a nose, and the open goes
        // again for the second. That one backs off at the open boom and a
        // restart brings the boom down: the passage waits, its fault shown.
        QTest::newRow("crossing truck and the next one while the program is held up, the next backs off") << 81;
        // A boom left open; the truck rolls off its loop for good just before
        // Exit, and the link is cut before any read since. It left before
        // its passage reached the boom, no open of that passage sent: in
        // none of its blind periods, and the boom left open was not opened
        // for it. The terminal closes that boom at the empty lane (the truck
        // back is the next vehicle, its idle-open fault shown) and the
        // passage ends, not passed; the truck back gets its own.
        QTest::newRow("truck rolls off at a boom left open just before the link is cut") << 124;
        // The passage's open is dropped by a controller not ready; the truck
        // goes off its loop for good, a remote open goes, and the link is cut
        // before any read since. The remote open's wait takes the place of
        // the passage's own, which went before the truck left: the gate was
        // opened for it all the same, and the lost-link rule ends the
        // passage as passed at the next closed report.
        QTest::newRow("truck off its loop after its open, a remote open, then the link cut") << 123;
        // A boom left open; the truck rolls off its loop for good just before
        // its passage reaches Exit, a read is lost and a remote open with
        // priority goes before the link drops. No open of that passage went
        // before it left: it left in none of its blind periods, and the
        // passage ends, not passed, once the controller's panel brings the
        // boom down; the truck back gets its own.
        QTest::newRow("truck rolls off at a boom left open, a remote open after it, then the link drops") << 125;
        // A remote open and close leave a slow boom closing as the passage's
        // open goes; the controller takes the open but the boom goes on
        // closing, read closing with the truck on the lane's loop. The loop
        // then drops out for 1.7 s and the boom is read down: that closing
        // was seen before the loop freed, so it ends nothing, and the truck
        // back on its loop is still the passage's.
        QTest::newRow("boom read closing as the open goes, the lane's loop drops out before it is read down") << 126;
        // A boom left open; the truck rolls off its loop for good just before
        // Exit, and the link drops just after its passage reaches the boom,
        // no read since. The boom was up before its passage reached it: not
        // opened for it, and the truck left in none of its blind periods. A
        // remote open whose answer is lost takes nothing from that: once the
        // boom is down the passage ends, not passed, and the truck back gets
        // its own passage and crosses.
        QTest::newRow("truck rolls off before Exit at a boom left open, the link drops once its passage waits") << 82;
    }

    void fixedHistories()
    {
        QFETCH(int, which);
        History h;
        switch (which) {
        case 1:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500), at(3.0, Event::Restart, 5000, 0),
                       at(20, Event::Truck, Crosses, 0, 1500)},
                      true);
            break;
        case 2:
            h = fixed({at(0, Event::Truck, Crosses, 4000, 1500), at(5.5, Event::Restart, 3000, 0)});
            break;
        case 3:
            h = fixed({at(0, Event::Truck, BacksOff, 2000, 0), at(3.1, Event::LinkDown, 8000)});
            break;
        case 4:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500), at(3.0, Event::LoseReply, 1),
                       at(3.0, Event::SlowReplies, 2000, 3000), at(3.0, Event::RemoteOpen, 0),
                       at(3.5, Event::LinkDown, 6000), at(30, Event::RemoteClose)});
            break;
        case 5:
            h = fixed({at(0, Event::MotorDead, 20000), at(0, Event::Truck, Crosses, 0, 1500)});
            break;
        case 6:
            h = fixed({at(0, Event::Truck, Crosses, 0, 2000, 0, 2000), at(3.0, Event::LoseReply, 1),
                       at(5.0, Event::MotorDead, 5000), at(7.5, Event::LinkDown, 2500)},
                      false, 500, 600);
            break;
        case 7:
            h = fixed({at(4.1, Event::Truck, Crosses, 4800, 3800, 0, 3800), at(10.9, Event::Restart, 6900, 0, 1)},
                      false, 3700, 0, 2100, 120000);
            break;
        case 8:
            h = fixed({at(39.6, Event::Truck, Crosses, 3600, 900), at(41.3, Event::MotorDead, 27800),
                       at(46.6, Event::SlowReplies, 300, 18100), at(51.8, Event::LoopBFlicker, 19500),
                       at(69.6, Event::MotorDead, 9600)},
                      false, 2100, 1000, 5500, 120000);
            break;
        case 9:
            h = fixed({at(24.7, Event::TerminalRestart), at(29, Event::LoseRequest, 1), at(34.7, Event::Restart, 5100, 1),
                       at(38.4, Event::Truck, BacksOff, 2600, 300, 0, 100), at(41.6, Event::LoseRequest, 1)},
                      true, 1300, 800, 1800, 120000);
            break;
        case 10:
            h = fixed({at(15.2, Event::SlowReplies, 900, 8900), at(37, Event::Truck, BacksOff, 15700, 2700, 8700),
                       at(90.3, Event::RemoteClose), at(90.6, Event::Truck, Crosses, 300, 3600, 0, 3100),
                       at(96.2, Event::SlowReplies, 1300, 13800), at(101.4, Event::Restart, 8000, 1),
                       at(119.4, Event::Restart, 4200, 0, 1)},
                      false, 600, 4900, 3700, 120000);
            break;
        case 11:
            h = fixed({at(7.1, Event::Truck, Sits, 76500, 1000), at(82.3, Event::LoopBFlicker, 4100),
                       at(90, Event::RemoteOpen, 1), at(90.1, Event::LinkDown, 9000)},
                      false, 3600, 6400, 7600, 120000);
            break;
        case 12:
            h = fixed({at(3.6, Event::Truck, Crosses, 500, 2000), at(18.1, Event::Truck, Crosses, 3400, 4000, 0, 2100),
                       at(36, Event::LoopBFlicker, 14300), at(52.1, Event::Truck, Crosses, 1600, 2500, 9600),
                       at(64.9, Event::RemoteOpen, 0), at(69.2, Event::LinkDown, 9500), at(81.2, Event::Restart, 7900, 0, 0)},
                      true, 2000, 1400, 10900, 120000);
            break;
        case 20:
            h = fixed({at(0, Event::Truck, Crosses, 3000, 1500), at(3.5, Event::RemoteOpen), at(3.6, Event::RemoteClose),
                       at(3.6, Event::LoseRequest, 1)},
                      false, 2000, 0, 3600);
            break;
        case 21:
            h = fixed({at(0, Event::Truck, Crosses, 3000, 1500), at(3.1, Event::HandCommand, 1), at(3.3, Event::HandCommand, 2),
                       at(3.5, Event::LoseRequest, 1)},
                      false, 2000, 0, 3500);
            break;
        case 22:
            h = fixed({at(0, Event::Truck, Crosses, 3000, 1500), at(3.4, Event::RemoteOpen), at(3.5, Event::RemoteClose),
                       at(3.5, Event::LoseRequest, 1)},
                      false, 2000, 0, 3500);
            break;
        case 23:
            h = fixed({at(0, Event::Truck, Crosses, 4000, 1000, 0, 1000), at(1.5, Event::LinkDown, 4000)}, true);
            break;
        case 24:
            h = fixed({at(0, Event::Truck, Crosses, 4000, 600), at(1.5, Event::LinkDown, 4000), at(6.9, Event::LoseReply, 1)},
                      true);
            break;
        case 25:
            h = fixed({at(0, Event::Truck, Crosses, 2200, 1700, 0, 2600), at(1.9, Event::RemoteOpen), at(2.7, Event::RemoteClose),
                       at(3.1, Event::LoseRequest, 1)},
                      false, 1400, 500, 3100);
            break;
        case 26:
            h = fixed({at(0, Event::Truck, Crosses, 1100, 1800, 0, 1500), at(0, Event::SlowReplies, 700, 5700),
                       at(1.2, Event::RemoteOpen), at(1.4, Event::RemoteClose), at(1.4, Event::LoseRequest, 1)},
                      false, 3800, 200, 1600);
            break;
        case 13:
            h = fixed({at(0, Event::LinkDown, 900), at(1.3, Event::Truck, Crosses, 2800, 3000, 11700, 900),
                       at(11.1, Event::LoseReply, 0), at(17.1, Event::Restart, 3000)},
                      true, 900, 300, 2600, 58000);
            break;
        case 14:
            h = fixed({at(7, Event::Truck, Crosses, 3700, 4500), at(26.8, Event::RemoteOpen, 0), at(44.2, Event::MotorDead, 22000),
                       at(45.8, Event::LoseReply, 1), at(60, Event::RemoteClose), at(61, Event::Restart, 13200, 1)},
                      false, 3000, 700, 6100, 120000);
            break;
        case 15:
            h = fixed({at(22.9, Event::RemoteOpen, 0), at(27.3, Event::MotorDead, 5400), at(33.2, Event::MotorDead, 22800),
                       at(34.8, Event::Truck, Crosses, 1900, 2700, 11400, 2500), at(37.4, Event::RemoteClose),
                       at(42.6, Event::TerminalRestart), at(42.7, Event::LinkDown, 9100), at(44, Event::LoseRequest, 0),
                       at(44.8, Event::LoseRequest, 1), at(48.6, Event::MotorSlow, 26800)},
                      false, 4000, 1500, 7800, 84000);
            break;
        case 40:
        case 44: {
            std::vector<Event> events{at(0.4, Event::Truck, Crosses, 2900, 1700, 0, 1500), at(2.5, Event::RemoteClose),
                                      at(4.0, Event::SlowReplies, 1200, 10300)};
            if (which == 44) {
                events[0].c = 3000;
                events.push_back(at(18.6, Event::RemoteClose));
                events.push_back(at(19.9, Event::RemoteOpen, 0));
            }
            h = fixed(events, true, 2200, 700, 6500, 55000);
            break;
        }
        case 41:
        case 42: {
            std::vector<Event> events{at(2.2, Event::Truck, Crosses, 3400, 4000), at(5.8, Event::SlowReplies, 500, 18800),
                                      at(7.9, Event::RemoteOpen, 1), at(13.9, Event::RemoteClose), at(21.7, Event::RemoteOpen, 0)};
            if (which == 42) {
                events[2].a = 0;
                events.insert(events.begin() + 3, at(13.8, Event::LoseReply, 1));
            }
            h = fixed(events, false, 3500, 5900, 6000, 39000);
            break;
        }
        case 43:
            h = fixed({at(0, Event::Truck, Crosses, 1500, 1500), at(5.0, Event::NoseOnLoopB, 2000)}, false, 2000, 6000, 3000, 40000);
            break;
        case 50:
            h = fixed({at(8.3, Event::Truck, Crosses, 300, 1200, 14000, 900), at(10.8, Event::Restart, 2100, 1)},
                      false, 2200, 3000, 3600, 120000);
            break;
        case 51:
            h = fixed({at(7.1, Event::Truck, BacksOff, 0, 4600), at(10.6, Event::Restart, 14500, 1, 1)}, false, 4000, 2000,
                      2300, 120000);
            break;
        case 52:
            h = fixed({at(5.4, Event::LinkDown, 700), at(9.4, Event::Truck, Crosses, 0, 2000)}, true, 900, 900, 5700);
            break;
        case 53:
            h = fixed({at(5.4, Event::Restart, 4000, 1), at(9.4, Event::Truck, Crosses, 0, 2000)}, true, 900, 900, 5700);
            break;
        case 54:
            h = fixed({at(2.2, Event::Truck, Crosses, 3800, 2600, 0, 1900), at(4.6, Event::LoseReply, 0)}, true, 1900, 1900,
                      2900, 120000);
            break;
        case 55:
            h = fixed({at(8.4, Event::Truck, Crosses, 1800, 3900, 0, 3900), at(17.7, Event::Restart, 3800),
                       at(43.1, Event::LinkDown, 28600), at(103.6, Event::Restart, 9000, 0, 1)},
                      true, 500, 5700, 7600, 120000);
            break;
        case 56:
            h = fixed({at(1.5, Event::Truck, Crosses, 2300, 4000), at(9.1, Event::Restart, 2200, 1, 1),
                       at(11.3, Event::NotReady, 15000)},
                      false, 3700, 900, 4600, 120000);
            break;
        case 61:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1000), at(0.1, Event::Truck, Sits, 100000, 1000),
                       at(6.0, Event::LoopBStuck, 100000), at(10.7, Event::SlowReplies, 1500, 2000)},
                      false, 4000, 0, 500, 120000);
            h.clientRetries = 3;
            break;
        case 62:
            h = fixed({at(0, Event::Truck, Crosses, 5000, 1000), at(0.5, Event::RemoteOpen, 0),
                       at(4.0, Event::SlowReplies, 1500, 4000), at(5.3, Event::NoseOnLoopB, 1000)},
                      false, 2000, 0, 5000, 120000);
            h.clientRetries = 3;
            break;
        case 30:
            h = fixed({at(0, Event::Truck, BacksOff, 10000, 1000), at(3.2, Event::LinkDown, 3000),
                       at(20, Event::Restart, 4000, 0)},
                      false, 1000);
            break;
        case 31:
            h = fixed({at(0, Event::Truck, BacksOff, 300, 1000), at(2.9, Event::LoseRequest, 1),
                       at(3.5, Event::LinkDown, 3000)},
                      false, 1000);
            break;
        case 32:
            h = fixed({at(0, Event::Truck, BacksOff, 200, 1000), at(1.2, Event::Restart, 2100, 0)}, false, 1000);
            break;
        case 33:
            h = fixed({at(0, Event::Truck, Crosses, 0, 300), at(6.4, Event::Restart, 4000, 0)});
            break;
        case 34:
            h = fixed({at(0, Event::Truck, Crosses, 0, 2000), at(0.5, Event::RemoteOpen, 0), at(4.4, Event::LoseReply, 1),
                       at(5.0, Event::RemoteOpen, 0), at(5.0, Event::LoopBFault, 0)},
                      false, 1000, 0, 4500);
            break;
        case 70:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500, 8000)});
            break;
        case 71:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500, 1500)});
            break;
        case 72:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500), at(3.0, Event::LoseRequest, 1), at(3.5, Event::LaneDropout, 500)});
            break;
        case 73:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500), at(3.0, Event::LinkDown, 6000), at(4.0, Event::LaneDropout, 500)});
            break;
        case 75:
            h = fixed({at(0, Event::Truck, BacksOff, 8000, 1000)});
            break;
        case 74:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500), at(4.0, Event::BothLimits, 30000)});
            break;
        case 60:
            h = fixed({at(0, Event::MotorDead, 50000), at(1.0, Event::RemoteOpen, 0), at(2.0, Event::LinkDown, 3000),
                       at(10.0, Event::Truck, BacksOff, 0, 1000), at(30.0, Event::RemoteClose)},
                      false, 2000, 0, 4000);
            break;
        case 76:
            h = fixed({at(0, Event::Truck, Crosses, 0, 3000), at(5.9, Event::Blocked, 4000, 1)}, false, 1000);
            break;
        case 77:
            h = fixed({at(0, Event::Truck, Crosses, 5000, 1000), at(11.0, Event::Restart, 3000, 0), at(11.1, Event::Blocked, 4000, 1)},
                      false, 1000, 6000);
            break;
        case 80:
            h = fixed({at(0, Event::Truck, Crosses, 1200, 1500, 9600), at(7.8, Event::Restart, 7200, 1),
                       at(12.2, Event::RemoteOpen, 0), at(12.6, Event::Blocked, 3700, 1)},
                      false, 2100, 1000, 12700, 120000);
            break;
        case 79:
            h = fixed({at(3.8, Event::Truck, Crosses, 4900, 1200, 7900), at(5.6, Event::SlowReplies, 1200, 15700),
                       at(14.9, Event::RemoteOpen, 1), at(26.6, Event::MotorDead, 21300), at(28, Event::RemoteClose)},
                      false, 3400, 1600, 10800, 120000);
            h.clientRetries = 3;
            break;
        case 78:
            h = fixed({at(0, Event::Truck, BacksOff, 13100, 1000), at(3.1, Event::Restart, 3000, 1), at(6.1, Event::NotReady, 20000)},
                      false, 2000, 2000);
            break;
        case 90:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500, 0, 4000)}, true, 2000, 0, 500);
            break;
        case 91:
            h = fixed({at(0, Event::Truck, BacksOff, 500, 1000), at(9.0, Event::Restart, 3000, 0), at(9.1, Event::Blocked, 4000, 1)},
                      false, 1000, 3000);
            break;
        case 92:
            h = fixed({at(5.1, Event::Truck, Crosses, 100, 3400, 1900), at(7.5, Event::HandCommand, 1), at(14.2, Event::BothLimits, 19500)},
                      false, 700, 1100, 11800, 120000);
            break;
        case 93:
            h = fixed({at(7.5, Event::Truck, Crosses, 2500, 800), at(8.4, Event::LaneDropout, 8500), at(17.8, Event::RemoteOpen, 1),
                       at(27.2, Event::HandCommand, 2)},
                      true, 3000, 2100, 9700, 120000);
            break;
        case 94:
            h = fixed({at(5.2, Event::Truck, Crosses, 4000, 2200, 13700), at(7.5, Event::LoopBFlicker, 3900),
                       at(41.2, Event::SlowReplies, 1000, 11500), at(76.6, Event::SlowReplies, 1500, 12300), at(76.6, Event::RemoteOpen, 0),
                       at(112.0, Event::HandCommand, 2)},
                      true, 4000, 2000, 9200, 120000);
            break;
        case 97:
            h = fixed({at(7.9, Event::Restart, 4200, 0, 1), at(9.8, Event::Truck, Crosses, 1900, 1100, 14500, 800, 1800),
                       at(96.8, Event::HandCommand, 1)},
                      true, 2700, 800, 3600, 120000);
            break;
        case 98:
            h = fixed({at(9.0, Event::Truck, Sits, 59300, 2400, 9300), at(12.4, Event::NoseOnLoopB, 1000), at(20.4, Event::RemoteOpen, 1),
                       at(41.7, Event::HandCommand, 2)},
                      true, 1200, 6500, 6700, 120000);
            break;
        case 99:
            h = fixed({at(6.6, Event::Truck, Crosses, 1000, 3800), at(16.1, Event::LoopBFault, 6100),
                       at(19.1, Event::Truck, BacksOff, 19400, 600, 0, 0, 300)},
                      true, 2900, 1500, 14700, 120000);
            break;
        case 100:
            h = fixed({at(1.1, Event::Truck, BacksOff, 12600, 2800), at(5.6, Event::LaneDropout, 1500), at(10.6, Event::LoopBFlicker, 18000),
                       at(11.2, Event::LoopBFault, 10800), at(21.3, Event::Truck, Crosses, 4000, 2400)},
                      false, 2300, 4000, 5000, 120000);
            break;
        case 111:
            h = fixed({at(6.8, Event::Truck, Crosses, 2000, 3600, 4000), at(14.5, Event::BothLimits, 4700), at(24.7, Event::RemoteOpen, 0),
                       at(25.9, Event::LoopBFlicker, 17300)},
                      false, 1500, 900, 12700, 120000);
            break;
        case 112:
            h = fixed({at(5.5, Event::RemoteOpen, 0), at(9.3, Event::Truck, BacksOff, 7900, 800), at(11.2, Event::LoopBFault, 18200),
                       at(12.5, Event::LoopBFlicker, 18200), at(19.7, Event::Truck, Sits, 23300, 2400, 12900), at(21.1, Event::RemoteOpen, 0),
                       at(60, Event::Truck, Crosses, 1000, 1000)},
                      false, 700, 1800, 2600, 120000);
            break;
        case 113:
            h = fixed({at(7.1, Event::Truck, Crosses, 600, 2000), at(10.6, Event::LoopBStuck, 2500, 1), at(13.5, Event::Blocked, 5000),
                       at(25.4, Event::LoopBFlicker, 17600), at(35.3, Event::Truck, BacksOff, 19000, 1900, 4300, 900),
                       at(37.2, Event::HandCommand, 1), at(80.7, Event::RemoteOpen, 0), at(81.8, Event::NoseOnLoopB, 1300)},
                      false, 900, 1500, 5200, 120000);
            break;
        case 114:
            h = fixed({at(1.1, Event::LoseRequest, 1), at(1.7, Event::Restart, 6700, 1, 1), at(5.6, Event::Truck, Crosses, 300, 1300),
                       at(7.9, Event::LoseReply, 0), at(10.1, Event::LaneDropout, 14900)},
                      false, 2300, 0, 2700, 120000);
            h.clientRetries = 3;
            break;
        case 115:
            h = fixed({at(0.7, Event::Truck, BacksOff, 3800, 1700), at(3.7, Event::LinkDown, 4000), at(7.6, Event::HandCommand, 1),
                       at(40, Event::Truck, Crosses, 1000, 1000)},
                      false, 800, 1500, 4000, 120000);
            break;
        case 116:
            h = fixed({at(7.9, Event::Truck, BacksOff, 7700, 2800), at(24.2, Event::Halfway, 24300), at(35.7, Event::Truck, Crosses, 4200, 2100),
                       at(41.9, Event::TerminalRestart), at(43.6, Event::LaneDropout, 1600)},
                      false, 3300, 4200, 3200, 120000);
            break;
        case 117:
            h = fixed({at(0.8, Event::Truck, BacksOff, 800, 2600), at(12.3, Event::MotorDead, 26200),
                       at(27.9, Event::Truck, Crosses, 2300, 2700, 6500, 0, 500), at(30, Event::LoopBStuck, 400, 1),
                       at(36.9, Event::SlowReplies, 1500, 11300), at(74.6, Event::RemoteOpen, 0)},
                      true, 1400, 400, 1200, 120000);
            h.clientRetries = 3;
            break;
        case 118:
            h = fixed({at(4, Event::Truck, BacksOff, 9500, 2800, 3400), at(12.7, Event::Restart, 4300, 0, 1), at(73.3, Event::RemoteOpen, 0),
                       at(73.3, Event::LoopBStuck, 900, 1), at(90, Event::Truck, Crosses, 1000, 1000)},
                      true, 3000, 2100, 14400, 120000);
            break;
        case 96:
            h = fixed({at(56.6, Event::Truck, Crosses, 3600, 3800), at(62.3, Event::Truck, BacksOff, 15500, 3000, 0, 0, 800),
                       at(66.3, Event::TerminalRestart)},
                      false, 1300, 2000, 1700, 120000);
            break;
        case 95:
            h = fixed({at(3.2, Event::Truck, Crosses, 400, 3900), at(15.6, Event::Truck, Crosses, 2400, 1300),
                       at(31.7, Event::Truck, BacksOff, 16700, 3300), at(56.1, Event::LinkDown, 7100), at(59.1, Event::LoopBFlicker, 15900),
                       at(69.3, Event::BothLimits, 22500)},
                      true, 3600, 4600, 6700, 120000);
            break;
        case 101:
        case 102:
        case 103: {
            const Event blind = which == 101 ? at(6.5, Event::Blocked, 4000)
                    : which == 102           ? at(6.5, Event::LinkDown, 8000)
                                             : at(6.5, Event::Restart, 4000);
            h = fixed({at(0, Event::LoopBFault, 5500), at(0, Event::Truck, Crosses, 0, 2500),
                       at(0.5, Event::Truck, BacksOff, 15000, 1000, 0, 0, 300), blind});
            break;
        }
        case 104:
            h = fixed({at(0, Event::LoopBFault, 9000), at(0.5, Event::RemoteOpen, 0), at(0.5, Event::MotorSlow, 6000),
                       at(1.0, Event::Truck, Crosses, 0, 2500), at(1.5, Event::Truck, BacksOff, 15000, 1000, 0, 0, 300),
                       at(3.95, Event::RemoteClose)});
            break;
        case 121:
            h = fixed({at(6.4, Event::Truck, Crosses, 2200, 3800), at(6.8, Event::LoopBFault, 11800),
                       at(18.0, Event::Truck, BacksOff, 15000, 1300, 1100, 0, 1900)},
                      true, 800, 0, 7900, 120000);
            break;
        case 122:
            h = fixed({at(30.1, Event::Truck, Crosses, 700, 1300), at(34.7, Event::BothLimits, 24600), at(39.1, Event::LoopBFlicker, 8300),
                       at(44.7, Event::Truck, Crosses, 200, 700, 0, 100, 3600), at(48.0, Event::Restart, 4000),
                       at(67.9, Event::Truck, BacksOff, 15300, 1800), at(74.3, Event::BothLimits, 25400), at(77.6, Event::LoopBFault, 4700),
                       at(81.1, Event::LaneDropout, 1300), at(84.6, Event::LinkDown, 7600)},
                      false, 1700, 1200, 9900, 120000);
            break;
        case 57:
            h = fixed({at(0.3, Event::Truck, BacksOff, 14900, 900), at(12.6, Event::Truck, BacksOff, 5400, 900, 0, 0, 2700),
                       at(16.7, Event::LoseRequest, 0), at(18.6, Event::LoopBStuck, 5800), at(33.7, Event::Restart, 5000),
                       at(37.3, Event::LoseReply, 0)},
                      false, 1400, 1000, 5700, 120000);
            h.clientRetries = 3;
            break;
        case 124:
            h = fixed({at(6.9, Event::Truck, Sits, 80800, 500, 11400), at(8.2, Event::LinkDown, 10500)}, true, 1000, 400, 1600,
                      120000);
            break;
        case 123:
            h = fixed({at(6.8, Event::Truck, BacksOff, 6000, 3200), at(8.9, Event::LoopBStuck, 1500, 1),
                       at(69.8, Event::LoopBStuck, 2700, 1), at(99.2, Event::Truck, Sits, 52800, 1400, 0, 800),
                       at(101.0, Event::NotReady, 15000), at(105.0, Event::LaneDropout, 4200), at(105.4, Event::RemoteOpen, 0),
                       at(105.5, Event::LinkDown, 13400)},
                      false, 600, 100, 3200, 120000);
            break;
        case 125:
            h = fixed({at(3.5, Event::Truck, Crosses, 3600, 1100, 6000), at(6.2, Event::LoseRequest, 0), at(7.8, Event::RemoteOpen, 1),
                       at(91.6, Event::HandCommand, 2)},
                      true, 3700, 900, 3300, 120000);
            break;
        case 126:
            h = fixed({at(8.7, Event::Truck, BacksOff, 8100, 300, 8300, 200), at(23.2, Event::RemoteOpen, 1), at(24.7, Event::Blocked, 2100, 1),
                       at(25.6, Event::RemoteClose), at(27.0, Event::MotorSlow, 12800), at(37.7, Event::Truck, Crosses, 900, 3300, 0, 2600),
                       at(40.5, Event::LaneDropout, 1700)},
                      false, 1100, 3700, 11400, 120000);
            break;
        case 82:
            h = fixed({at(5.2, Event::Truck, Crosses, 3500, 3100, 4600), at(13.4, Event::LoseReply, 0), at(17.5, Event::LoseReply, 1),
                       at(20.1, Event::MotorDead, 12100), at(21.8, Event::LoseRequest, 1), at(21.8, Event::RemoteOpen, 0),
                       at(24.4, Event::RemoteClose)},
                      true, 1500, 300, 8900, 120000);
            break;
        case 58:
            h = fixed({at(2.3, Event::Truck, Crosses, 4600, 600), at(14.2, Event::Truck, BacksOff, 9700, 1800, 0, 0, 3500),
                       at(52.9, Event::Restart, 3100), at(54.9, Event::LoseReply, 0)},
                      false, 3400, 1500, 9800, 120000);
            h.clientRetries = 3;
            break;
        case 81:
            h = fixed({at(2.1, Event::Truck, Crosses, 700, 4000), at(14.2, Event::Truck, Crosses, 2100, 2700), at(34.8, Event::LoseReply, 0),
                       at(46.2, Event::Truck, Crosses, 700, 3300, 0, 2100), at(59.2, Event::Truck, BacksOff, 17700, 300, 0, 200),
                       at(72.5, Event::Blocked, 4400), at(73.8, Event::Restart, 5700, 0, 0, 1), at(94.4, Event::Restart, 7600)},
                      false, 900, 1100, 14300, 120000);
            break;
        }
        const Verdict v = replayed(h);
        QVERIFY2(v.ok(), report(h, v).c_str());
        if (which == 52 || which == 53) {
            for (const std::string &line : v.trace)
                QVERIFY2(line.find("ERROR: Boom open at an idle lane") == std::string::npos, report(h, v).c_str());
        }
        if (which == 76 || which == 77) {
            // One passage, passed, its read gap seen, and no fault.
            QVERIFY2(v.passages == 1 && v.passed == 1, report(h, v).c_str());
            bool gap = false;
            for (const std::string &line : v.trace) {
                gap = gap || line.find("the time between is unseen") != std::string::npos;
                QVERIFY2(line.find("ERROR: ") == std::string::npos, report(h, v).c_str());
            }
            QVERIFY2(gap, report(h, v).c_str());
        }
        if (which == 90) {
            QVERIFY2(v.passages == 1 && v.passed == 1, report(h, v).c_str());
            for (const std::string &line : v.trace)
                QVERIFY2(line.find("ERROR: ") == std::string::npos, report(h, v).c_str());
        }
        // (The truck that backs off keeps its passage waiting, its fault shown.)
        if (which == 75) {
            bool closed = false;
            for (const std::string &line : v.trace)
                closed = closed || line.find("rules: WARN: Boom up at an empty lane") != std::string::npos;
            QVERIFY2(closed && v.passages == 1 && v.notCrossed == 1, report(h, v).c_str());
        }
        const bool asExpected = v.passages >= 1
                && (which == 9 || which == 11 || which == 30 || which == 60 || which == 75 || which == 78 || which == 91
                                    || which == 93 || which == 96 || which == 98 || which == 124 || which == 125
                            ? v.passed == 0
                            : v.passed >= 1);
        if (!asExpected)
            std::cout << report(h, v);
        QVERIFY2(asExpected, report(h, v).c_str());
        if (which == 78)
            QVERIFY2(v.passages == 1 && v.notCrossed == 1, report(h, v).c_str());
        // (A truck gone before its passage reached the boom left in none of
        // that passage's blind periods: it ends, not passed.)
        if (which == 82 || which == 124 || which == 125)
            QVERIFY2(v.notCrossed >= 1 && v.passed == (which == 82 ? 1 : 0), report(h, v).c_str());
        if (which == 79 || which == 80 || which == 93 || which == 94 || which == 96 || which == 97 || which == 98 || which == 100)
            QVERIFY2(v.notCrossed >= 1, report(h, v).c_str());
        if (which == 92)
            QVERIFY2(v.passages == 1 && v.passed == 1, report(h, v).c_str());
        if (which >= 101 && which <= 104)
            QVERIFY2(v.passages == 2 && v.passed == 1 && v.notCrossed == 1, report(h, v).c_str());
        // A truck gone before it could have crossed: one passage ended, not
        // passed, and one for its return; none where it was back in time.
        if (which >= 70 && which <= 73) {
            QVERIFY2(v.notCrossed == (which == 70 ? 1 : 0), report(h, v).c_str());
            QVERIFY2(v.passages == (which == 70 ? 2 : 1) && v.passed == 1, report(h, v).c_str());
        }
        if (which == 1 || which == 3 || which == 41 || which == 42 || which == 31 || which == 32) {
            // One passage per truck: none for a truck with no passage.
            QVERIFY2(v.passages == (which == 1 ? 2 : 1), report(h, v).c_str());
        }
        if (which == 74) {
            bool raised = false;
            for (const std::string &line : v.trace)
                raised = raised || line.find("rules: ERROR: Boom reported closed and open at once") != std::string::npos;
            QVERIFY2(raised && v.passed == 1, report(h, v).c_str());
        }
        if (which >= 99 && which != 114) {
            for (const std::string &line : v.trace)
                QVERIFY2(line.find("ERROR: Boom did not open") == std::string::npos, report(h, v).c_str());
        }
        // (The next truck served as the one that crossed: the closing behind
        // that one ends nothing, and the passage keeps waiting with its fault.)
        if (which == 81) {
            const bool again = std::any_of(v.trace.begin(), v.trace.end(), [](const std::string &line) {
                return line.find("rules: WARN: Boom closed with the passage's truck still on the lane's loop") != std::string::npos;
            });
            QVERIFY2(again && v.passed >= 1, report(h, v).c_str());
        }
        if (which == 5) {
            bool raised = false;
            for (const std::string &line : v.trace)
                raised = raised || line.find("rules: ERROR: Boom did not open after open command") != std::string::npos;
            QVERIFY2(raised, report(h, v).c_str());
        }
        // The passage whose truck did not cross ends, not passed; the truck
        // back on the loop, and the one after, get passages of their own.
        if (which == 111)
            QVERIFY2(v.passages == 2 && v.passed == 1 && v.notCrossed == 1, report(h, v).c_str());
        if (which == 112)
            QVERIFY2(v.passages == 4 && v.passed == 1 && v.notCrossed == 3, report(h, v).c_str());
        if (which == 113)
            QVERIFY2(v.passages == 3 && v.passed == 1 && v.notCrossed == 1, report(h, v).c_str());
        if (which == 114 || which == 115)
            QVERIFY2(v.passages == 2 && v.passed == 1 && v.notCrossed == 1, report(h, v).c_str());
        if (which == 117 || which == 118)
            QVERIFY2(v.passages == 3 && v.passed == 1 && v.notCrossed == 2, report(h, v).c_str());
    }

    // Moments of the field the seeded histories now draw, each as a history
    // with what it must end in.
    void fieldHistories_data()
    {
        QTest::addColumn<int>("which");
        // The controller closes the boom from its panel while the truck
        // still stands on the lane's loop: that closing ends nothing, the
        // open goes again, and the truck crosses: one passage, passed.
        QTest::newRow("controller closes by itself, the truck still on its loop") << 1;
        // The truck's nose on loop B under the open boom, and back: the
        // controller closes behind it as behind a vehicle, the truck still on
        // the lane's loop. The same: the open goes again, one passage.
        QTest::newRow("truck's nose on loop B under the open boom") << 2;
        // The truck backs off before the boom moved and is gone; the next
        // truck is on the lane's loop as the boom opens on the old passage's
        // open, and the controller closes it by its panel: that motion is
        // the next vehicle's, and the old passage ends, not passed.
        QTest::newRow("truck gone, the boom up and down only once the next vehicle is on the loop") << 3;
        // The truck rolls off its loop before Exit while the link is down,
        // no open sent and the boom down; the controller's panel opens the
        // boom later, and the terminal closes it at the empty lane: the
        // truck did not leave at a gate opened for it, and its passage ends,
        // not passed.
        QTest::newRow("truck gone while the link is down at a closed gate, the boom opened later by the panel") << 4;
    }

    void fieldHistories()
    {
        QFETCH(int, which);
        History h;
        switch (which) {
        case 1:
            h = fixed({at(0, Event::Truck, Crosses, 4000, 1500), at(6.0, Event::HandCommand, 2)});
            break;
        case 2:
            h = fixed({at(0, Event::Truck, Crosses, 5000, 1500), at(6.0, Event::NoseOnLoopB, 1000)});
            break;
        case 3:
            h = fixed({at(0, Event::Truck, BacksOff, 500, 1000), at(1.0, Event::Truck, Crosses, 0, 1000, 0, 0, 3000),
                       at(9.5, Event::HandCommand, 2)},
                      false, 2000, 4000);
            break;
        case 4:
            h = fixed({at(2.3, Event::Truck, Crosses, 1500, 2100, 6600), at(10.8, Event::LinkDown, 13300),
                       at(25.3, Event::HandCommand, 1)},
                      false, 2400, 1600, 11300);
            break;
        }
        const Verdict v = run(h, true);
        if (!v.ok())
            std::cout << report(h, v);
        QVERIFY2(v.ok(), report(h, v).c_str());
        bool again = false;
        for (const std::string &line : v.trace)
            again = again || line.find("rules: WARN: Boom closed with the passage's truck still on the lane's loop") != std::string::npos;
        if (which == 1 || which == 2)
            QVERIFY2(again && v.passages == 1 && v.passed == 1, report(h, v).c_str());
        // (The next truck's passage, and the first truck's return, come after.)
        if (which == 3 || which == 4)
            QVERIFY2(v.notCrossed == 1 && v.passages >= 2, report(h, v).c_str());
    }

    // Seeds past the default run that each caught a rule of the boom's
    // taken away, or a fault of the rules mended since: they run in every
    // run as they are.
    void laterSeeds_data()
    {
        QTest::addColumn<quint64>("seed");
        QTest::addColumn<int>("retries");
        for (const quint64 seed : {467357ull, 847743ull, 889176ull, 917877ull, 1027022ull, 2757417ull, 4660486ull, 5672482ull, 5810593ull,
                                   342903ull, 900004383ull, 4657ull, 156075ull, 168871ull, 459396ull, 267811ull, 5120602ull, 900127979ull, 900190854ull, 506610ull, 1693528ull,
                                   2006ull, 2975ull, 94088ull, 130079ull, 232439ull, 233027ull, 258008ull, 422057ull, 425344ull, 856031ull,
                                   1980820ull, 900427145ull, 381875ull, 924474ull, 1860375ull, 900133520ull, 900219441ull, 900237034ull,
                                   900404312ull, 549479ull, 1567751ull, 1684591ull, 1747349ull, 900222290ull, 900830136ull, 1481225ull, 1655058ull, 375742ull, 998446ull, 1379654ull, 900277996ull, 969148ull, 314285ull, 318937ull, 327114ull, 574676ull, 675965ull, 1088389ull,
                                   1148837ull, 1774729ull, 900596089ull, 900770310ull, 900959636ull, 1529450ull, 1269316ull, 1877906ull, 1899928ull, 252453ull,
                                   561402ull, 759799ull, 1095734ull, 1136132ull, 1304336ull, 1527709ull, 1836621ull, 900080993ull,
                                   900229166ull, 900572383ull, 1575761ull, 824977ull, 900472708ull, 900604587ull, 2113287ull, 900005151ull, 2271778ull, 2367866ull,
                                   3650241ull, 4007024ull, 4839241ull, 4841896ull, 7426161ull, 9059854ull, 9070028ull, 9219187ull, 9750918ull,
                                   3433603ull, 3698440ull, 3905104ull, 5174257ull, 5538011ull, 6601245ull, 7093723ull, 7292640ull, 8484148ull,
                                   8571925ull, 9206527ull, 9265643ull, 3774181ull, 9914042ull, 5617918ull, 8518815ull, 5832163ull, 7088248ull,
                                   3066662ull, 4232481ull, 4510097ull, 4560723ull, 5989062ull, 6087602ull,
                                   9497619ull, 5003150ull, 5211331ull, 5212291ull, 6222190ull, 6869374ull, 7868521ull, 9445693ull})
            QTest::newRow(QByteArray::number(seed).constData()) << seed << 0;
        // With reads sent again.
        for (const quint64 seed : {52579ull, 4509088ull, 111189ull, 219144ull, 900098110ull, 900177126ull, 277732ull, 900229472ull, 2629ull, 21642ull, 153517ull, 214815ull,
                                   233027ull, 258008ull, 856031ull, 425344ull, 1713663ull, 1382183ull, 1864126ull, 900635701ull, 1535409ull, 1564457ull, 443079ull, 856336ull, 6968998ull, 7216366ull,
                                   3650241ull, 4839241ull, 4841896ull, 7426161ull, 9750918ull, 8553926ull, 4682733ull, 2068553ull, 7954495ull, 6652021ull,
                                   4510097ull, 4560723ull, 6087602ull, 7416985ull, 9497619ull, 2058058ull, 146957ull})
            QTest::newRow((QByteArray::number(seed) + ", reads sent again").constData()) << seed << 3;
    }

    void laterSeeds()
    {
        QFETCH(quint64, seed);
        QFETCH(int, retries);
        // (As the seed first drew it, before the field's later behaviours, and as it draws it now.)
        for (const bool latest : {false, true}) {
            History h = generate(seed, latest);
            h.clientRetries = retries;
            const Verdict v = run(h, false);
            if (!v.ok())
                QFAIL(report(shorten(h, v), run(shorten(h, v), true)).c_str());
        }
    }

    // Moments at the edge of a rule's bound or order, or that one rule alone
    // sees: each a history that the rules get wrong with that rule taken one
    // step off (a bound a poll shorter or longer, a "before" taken as "at or
    // before", the newest read taken as the last answered) or away.
    void mutantHistories_data()
    {
        QTest::addColumn<int>("which");
        // A boom left open, the link down as the passage begins, so that no
        // request was numbered before it waits; its truck goes off the
        // lane's loop for good, and a restart brings the boom down: that
        // boom did not close behind the truck.
        QTest::newRow("boom left open, nothing read before the passage waits, its truck gone") << 1;
        // A sound boom that takes its whole 10 s to open, and to close: no
        // fault.
        QTest::newRow("boom that takes its whole bound to move") << 2;
        // The boom seen opening, then a restart of 3.5 s hidden in a read gap
        // of just over 3 s (the main thread blocked): it brings the boom
        // down with the truck still waiting. The closed boom after the gap
        // ends nothing.
        QTest::newRow("restart hidden in a read gap of just over 3 s") << 3;
        // Reads sent again: a read lost on its way is answered, sent again,
        // after a read sent later; the newest read sent before the next
        // answer is the later one, and there is no read gap. The truck backs
        // off at the closed boom (its open is lost, then taken with a long
        // start lag): it did not cross.
        QTest::newRow("reads answered out of order, truck backs off at the closed boom") << 4;
        // The truck sits at the open boom for 50.6 s and backs off; once it
        // is gone and loops A and B read free for 10 s, the terminal closes
        // the boom, seen open with no crossing for just under a minute: the
        // idle-open fault, not "Boom open, no crossing for 60 s".
        QTest::newRow("boom open with no crossing for just under its bound") << 5;
        // A boom found open at the start; the passage's truck goes off the
        // lane's loop for good before Exit, and loop B's flicker has the
        // controller close the boom. A remote open takes it up again just
        // under 10 s after it was read down: the boom never stood down at
        // the truck gone for the open's grace, and "Boom did not open after
        // open command" is not raised.
        QTest::newRow("remote open just before a truck gone at a closed boom is a fault") << 6;
        // The passage's open is handed over as a read that will show the
        // controller restarting is on its way: the restart takes the open
        // unanswered. The controller comes back with no ready bit for 15 s,
        // so the open cannot go again; the truck waits on the lane's loop,
        // and the boom that does not move meanwhile is no fault. It gets
        // its open once the controller is ready.
        QTest::newRow("open handed over behind a read of a restart, the controller not ready after it") << 7;
        // Each of the next is judged by the lost-link rule,
        // and a truck gone and back gets a passage of its own.
        // A remote open holds the boom up; the passage's open gets no
        // answer in time (slow replies), and the truck crosses under the
        // boom while the program's main thread is blocked; the read times
        // out and the link drops with the open unanswered. The truck left
        // in a blind period at a gate opened for it: passed.
        QTest::newRow("truck crosses under a remote open while the program is blocked, its open unanswered") << 8;
        // Replies slow down and the link drops again and again; later a
        // truck rolls off the lane's loop before Exit as a remote open takes
        // the boom up, and stays away: the controller restarts and the
        // remote close is lost to it. The truck left before its passage
        // reached the boom, no open of that passage sent: in none of its
        // blind periods, so its passage ends, not passed, and back on the
        // loop it gets a new passage.
        QTest::newRow("truck rolls off during a restart at a remote open, and comes back") << 9;
        // The truck rolls off the lane's loop before Exit and stays away: its
        // passage ends, not passed. A remote open with priority holds the
        // boom up, and the link drops again and again (slow replies); back
        // on the loop, the truck crosses just after the link came back, and
        // that link drops before any read over it is answered; the first
        // read over the next one shows the controller restarting. It left in
        // a blind period: passed, and the next truck gets its passage.
        QTest::newRow("truck crosses before the first read of a link, a restart after it, a remote open holding the boom") << 10;
        // The open's reply is lost and the link then cut; once it is back,
        // reads show the boom down with the truck on its loop, the open goes
        // again, and the truck backs off right after it: that is after the
        // blind period, and the passage ends, not passed.
        QTest::newRow("truck backs off right after its open went again, the link back") << 11;
        // The truck backs off while the link is down (the lost-link rule),
        // then a remote open and a restart: the truck gone in a blind period
        // stays so for the remote open's wait, and the passage ends as passed.
        QTest::newRow("truck backs off while the link is down, a remote open after") << 12;
        // A restart takes away the open the boom was seen up on, and the
        // program is blocked for a read gap as the boom comes down. The open
        // goes again with the truck on its loop, is lost on its way, and the
        // truck backs off right after it: its passage ends, not passed, and
        // the next truck gets its own and crosses.
        QTest::newRow("truck backs off right after its open went again after a restart and a read gap") << 13;
        // Replies slow down, so that every read is answered only when sent
        // again (read gaps). A truck rolls off the lane's loop as its card
        // work ends, and stays away; a remote open with priority, handed
        // over just before, is the last request before the passage waits,
        // and its write is lost on its way. The truck is gone: its passage
        // ends, not passed. Its leaving says nothing of the remote request:
        // the boom never moved for it, and "Boom did not open after open
        // command" is raised.
        QTest::newRow("remote open lost just before a passage waits, its truck gone, the boom never moved") << 14;
        // The passage's open is lost on its way, and the truck backs off at
        // the closed boom; a read is sent in the very millisecond the lane's
        // loop freed, and shows the boom closed. The program's main thread
        // then blocks: once it runs again the truck is gone and the open
        // times out, and the link is cut right after. That read showed the
        // controller after the truck left (its words come from later): the
        // leaving was seen, and the passage ends, not passed.
        QTest::newRow("truck backs off at the closed boom as a read goes, the program blocked, then the link cut") << 15;
        // A motor that does not run. A remote open is handed over and lost
        // on its way, and the link is cut: the remote request's wait goes
        // blind. The passage reaches Exit while the link is down; once it is
        // back, the passage's open goes for the truck on the lane's loop, its
        // reply is lost, and the truck backs off before that open times out.
        // The open went for the truck after the blind period: its leaving is
        // seen, and the passage ends, not passed.
        QTest::newRow("passage's open goes after a remote open's blind period, its truck backs off before the answer") << 16;
        // Reads showed the boom down; replies slow down and the link drops
        // before the passage reaches Exit. Its open goes over the next link
        // before any read over it is answered, is taken, its reply lost, and
        // that link drops too. The truck backs off while the link is down;
        // the first read over the next link shows the boom open. Not read
        // over a link yet, the boom was as last read over the earlier one
        // (down, no open since): the open moved it, and its truck left in a
        // blind period at a gate opened for it: passed, once the terminal
        // has closed the boom at the empty lane.
        QTest::newRow("open goes before the first read of a link, the boom last read down over the earlier one") << 30;
        // A boom left open by an earlier run; the terminal starts with slow
        // replies, and its link drops before any read is answered. The
        // passage's open goes over the next link, is taken, its reply lost,
        // and that link drops too; reads over the next show the boom open,
        // then closing on the controller's panel and stopped half-way. The
        // boom never read before the open, its open position is not the
        // open's: no read showed the boom move for it, and the truck that
        // backs off, loop B free in every read, did not cross.
        QTest::newRow("open goes before the first read ever, a boom left open, its truck backs off") << 31;
        // A remote open takes the boom up; the passage's open goes as the
        // boom is still opening on it, and the next read shows it opening
        // still. Loop B flickers under the boom, the controller closes it,
        // and the truck backs off at the closing boom. That opening was the
        // remote open's: no read showed the boom move for the passage's
        // open, the closing was not behind its truck (on the lane's loop
        // all along), and the passage ends, not passed.
        QTest::newRow("open goes as the boom opens on a remote open, the controller closes it, the truck backs off") << 32;
        // A boom found open at the start; a restart that drops the
        // connection brings it down as the passage's truck waits. The first
        // read over the link back shows loop B free, and the passage's open
        // goes before the next read; loop B's detector then reads a vehicle
        // as the boom opens, and the program's main thread blocks while the
        // controller closes the boom. Loop B free as last read before the
        // open, occupied under the boom up after it, is a crossing seen: the
        // boom read down after the read gap ends the passage as passed, and
        // the truck still on the lane's loop gets a new passage.
        QTest::newRow("loop B read free just before the open, occupied under the boom up, then a read gap") << 33;
        // A remote open is handed over, and the controller restarts before
        // any read showed it move the boom: the restart forgets it. The
        // passage's open goes after the boom is read down, and the boom
        // opens at once: that opening is the passage's open's, the only one
        // the controller still has. No "did not open" is raised for it; the
        // truck backs off and its passage ends, not passed.
        QTest::newRow("remote open forgotten by a restart, then the passage's open opens the boom") << 34;
        // A boom left open; a remote open is answered and a remote close
        // takes the boom down before the passage's open goes. The boom that
        // opens just after that open is the open's: a remote open answered
        // before a close already taking the boom down does not open it
        // afterwards. The truck crosses and its passage ends as passed, no
        // "did not open" raised.
        QTest::newRow("remote open answered, a remote close taking the boom down, then the passage's open") << 35;
        // Replies slow; a remote open and then the passage's open are handed
        // over before any read at all. The opening the first read shows is
        // the passage's open's as much as the remote open's: no "did not
        // open" is raised for it.
        QTest::newRow("remote open and the passage's open before the first read ever") << 36;
        // The controller's panel opens the boom just as the passage's open
        // goes: a read sent before the open's hand-over, answered after it,
        // shows the boom opening. That opening is not the open's answer; the
        // controller closes behind loop B reading a vehicle that is not
        // there, the truck backs off at the closed boom, and its passage
        // ends, not passed, before the next truck's.
        QTest::newRow("a read sent before the open's hand-over shows the panel's opening") << 37;
        // A truck rolls off its loop just before its passage reaches Exit; a
        // remote open is handed over and answered as the passage begins to
        // wait, no read between, and a remote close follows at once. That
        // remote open was another's, not the passage's: its close's reply
        // ends nothing of the passage, which ends, not passed, once its
        // truck is gone.
        QTest::newRow("remote open handed over as the passage begins to wait, its truck off its loop") << 38;
        // A remote open with priority holds the boom open; the link drops
        // before the next passage reaches Exit, so its open never goes, and
        // its truck crosses while the link is down: it left in a blind
        // period at a gate held open for it (the remote open's wait takes
        // its leaving), and its passage ends as passed once the boom is
        // read down; the next truck gets its own.
        QTest::newRow("a remote open holds the boom, the link drops, the truck crosses unseen at Exit") << 39;
        // Loop B flickers (a vehicle that is not there) as the boom opens
        // for the passage: a crossing seen. The truck backs off at the open
        // boom, and the controller restarts as the boom comes down, then the
        // link is cut. The crossing seen outlives the restart: the boom read
        // down ends the passage as passed, and the next truck gets its own.
        // (Taken away by the restart, the open would be "not carried out",
        // its passage waiting for a truck that is gone, the lane stuck.)
        QTest::newRow("crossing seen, the truck gone, then a restart and a lost link") << 40;
        // No passage: a remote open holds the boom up, and a second one
        // gets no reply. Before its time-out a read shows loop B free, the
        // next one occupied under the boom still open: a crossing seen
        // before its answer, and the controller closes behind it. That open
        // is carried out (the boom stood up for it, and a vehicle went
        // through): the boom read down behind it is no "Boom did not open".
        QTest::newRow("crossing seen before an unanswered remote open's time-out") << 41;
        // The passage's open is lost on its way as the controller begins to
        // report no ready bit, for 8 s. The open may have run: it goes again
        // only once a read shows the boom closed and still, with the ready
        // bit (a controller not ready drops what it is written). The truck
        // then gets its open, and no "Boom did not open" is raised.
        QTest::newRow("open lost on its way, the controller not ready for a while after it") << 42;
        // Loop B's detector reports its error; the controller's panel opens
        // the boom before Exit, and the passage's open goes to the boom
        // standing open. The truck backs off at the open boom, and the next
        // truck reaches the lane's loop just over 2 s later; its nose on
        // loop B, read as the detector is sound again, has the controller
        // close the boom. The first truck left at a boom up for it, the
        // lane's loop read free since the boom was last read down: the
        // boom read down ends its passage as passed (no "Boom did not open"
        // with the passage waiting for a truck that is gone), and the next
        // truck gets its own.
        QTest::newRow("truck backs off at a boom the panel opened, loop B in error, the next truck's nose") << 43;
        // Loop B's detector reports its error as a long truck's passage
        // opens the boom. Once it is sound again, with the truck off the
        // lane's loop, it reads the truck on it under the boom up: a
        // crossing seen. A remote open with priority then holds the boom
        // up: the passage waits as long as it does, and the crossing seen
        // under its earlier open stays seen for the remote open's wait (no
        // "Boom open, no crossing").
        QTest::newRow("crossing seen as loop B's detector is sound again, then a remote open with priority") << 44;
        // The boom seen opening, then a restart of 3.5 s hidden in a read gap
        // of just over 3 s (the main thread blocked) brings it down. The read
        // that shows the gap shows the boom closed with the truck still on
        // the lane's loop, and the truck backs off half a second later,
        // before any read sent after that one: the read showing a gap is of
        // the gap itself, so the truck left just after a blind period, no
        // read since having shown the boom or a crossing, and its passage
        // ends as passed.
        QTest::newRow("truck backs off just after a read gap of just over 3 s that hid a restart") << 60;
        // The passage's open is taken, and the link is cut before the boom
        // moves; the program restarts while the link is down, and its new
        // passage for the truck on the lane's loop cannot send its open. The
        // boom opens on the earlier run's open, the truck crosses unseen, and
        // once the link is back the controller closes the boom: the read
        // sent at 26.5 s shows it down, the passage waiting, its truck gone
        // and no open of it sent. "Boom did not open after open command"
        // comes once that has held the open's 10 s, counted from that
        // read's sending; a remote open at 36.8 s ends it first, the last
        // read sent before it 9.7 s into it: the fault is not raised.
        QTest::newRow("remote open just after a truck gone at a closed boom, no open of its passage sent") << 61;
        // The passage's open is taken unanswered by a restart, and a limit
        // switch sticks: the boom reads closed and open at once. The truck
        // noses onto loop B under that word (loop B read free as the passage
        // began to wait): a crossing seen, for the wait of that open too.
        // The link drops and comes back; the truck goes off the lane's loop
        // and is back 0.7 s later. The boom read down ends the passage as
        // passed, and the truck back on the loop gets a passage of its own
        // and crosses: no lane left waiting at a closed boom.
        QTest::newRow("crossing seen under a stuck limit switch, then the truck off its loop and back") << 50;
        // A boom found open at the start, left to the passage; the link is
        // cut as its truck waits at Exit. Replies are slow, and the
        // controller restarts: the truck goes off the lane's loop just after
        // the link is back, before any read over it is answered, and is gone.
        // The first read answered over that link (sent again, after a read
        // gap) shows the controller restarting: the truck left in a blind
        // period at a gate up for it (the lost-link rule), and its passage
        // ends as passed once the terminal has closed the boom at the empty
        // lane. Back on the loop, the truck gets a passage of its own.
        QTest::newRow("truck gone before the first read of a link, that read showing a restart") << 51;
        // Loop B's detector in error until just before a truck crosses; the
        // next truck is on the lane's loop within 2 s, and loop B, sound
        // again, reads occupied under the open boom: a crossing that stands.
        // The controller closes behind it; a remote open with priority is
        // handed over, its write lost, just before the read that shows the
        // boom down. That read ends the passage as passed: the crossing was
        // seen and the boom came down behind it, whatever the remote open
        // does after.
        QTest::newRow("crossing that stands, the boom read down just after a remote open is handed over") << 52;
        // A controller restart as the open goes; loop B flickers as the boom
        // opens for the passage, and the operator's remote close takes it
        // down while the truck still stands on the lane's loop, which never
        // read free: that closing and what loop B showed before it were not
        // the truck's crossing, and a wait the close ended follows loop B no
        // further. A remote open after a read gap takes the boom up again;
        // the truck crosses under it, and its passage ends as passed then,
        // not before.
        QTest::newRow("loop B flickers as the boom opens, a remote close with the truck on its loop, then a remote open") << 53;
    }

    void mutantHistories()
    {
        QFETCH(int, which);
        History h;
        switch (which) {
        case 1:
            h = fixed({at(0, Event::LinkDown, 12000), at(1.6, Event::Truck, Crosses, 1300, 3800, 10600),
                       at(19.9, Event::Restart, 5100, 0, 1)},
                      true, 3000, 0, 14300, 120000);
            break;
        case 2:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500)}, false, 10000, 0, 3200);
            break;
        case 3:
            h = fixed({at(0, Event::Truck, Crosses, 300, 3900), at(15.7, Event::Restart, 3500, 0, 1), at(16.3, Event::Blocked, 2800)},
                      false, 3200, 7200, 5900);
            break;
        case 4:
            h = fixed({at(0, Event::Truck, BacksOff, 4000, 1000), at(0, Event::SlowReplies, 400, 30000), at(2.9, Event::LoseRequest, 1),
                       at(3.5, Event::LoseRequest, 0)},
                      false, 2000, 5000);
            h.clientRetries = 3;
            break;
        case 5:
            h = fixed({at(0, Event::Truck, Sits, 50600, 1500)}, false, 2000, 0, 3000, 120000);
            break;
        case 6:
            h = fixed({at(6.8, Event::Truck, Crosses, 19800, 1200, 14900), at(11.1, Event::LoopBFlicker, 14500),
                       at(23.2, Event::RemoteOpen, 0)},
                      true, 1100, 1700, 3500, 120000);
            break;
        case 7:
            h = fixed({at(8.3, Event::Truck, Crosses, 300, 1200), at(11.2, Event::Restart, 1500, 1), at(12.7, Event::NotReady, 15000)},
                      false, 2200, 3000, 3600, 120000);
            break;
        case 8:
            h = fixed({at(1.0, Event::Truck, Crosses, 300, 3000), at(5.3, Event::RemoteOpen, 0), at(15.3, Event::SlowReplies, 1000, 3300),
                       at(16.0, Event::Blocked, 3900, 1)},
                      false, 3200, 1500, 14400, 120000);
            break;
        case 9:
            h = fixed({at(2.1, Event::Truck, Crosses, 1700, 900, 0, 300), at(17.2, Event::Truck, Crosses, 3800, 2400),
                       at(20.4, Event::SlowReplies, 800, 11000), at(33.4, Event::SlowReplies, 1100, 11700), at(36.3, Event::LoseReply, 1),
                       at(40.4, Event::Blocked, 3000), at(56.2, Event::Truck, Crosses, 1800, 2600, 11600), at(70.1, Event::RemoteOpen, 1),
                       at(72.3, Event::Restart, 5200, 1), at(74.2, Event::RemoteClose)},
                      false, 1300, 1600, 14600, 120000);
            break;
        case 10:
            h = fixed({at(1.3, Event::Truck, Crosses, 1900, 2200, 12200), at(15.0, Event::RemoteOpen, 1), at(16.4, Event::SlowReplies, 800, 17600),
                       at(18.6, Event::RemoteClose), at(26.8, Event::Truck, Crosses, 1800, 500, 0, 500), at(35.5, Event::Restart, 5800, 1, 1),
                       at(39.0, Event::LoopBFlicker, 16500)},
                      false, 3100, 2400, 7500, 120000);
            break;
        case 11:
            h = fixed({at(5.3, Event::Truck, BacksOff, 17100, 1700, 0, 1300), at(12.5, Event::LoseReply, 1), at(14.6, Event::LoopBFlicker, 12600),
                       at(15.1, Event::LinkDown, 6100)},
                      false, 2100, 1800, 5400);
            break;
        case 12:
            h = fixed({at(7, Event::Truck, BacksOff, 16300, 3500), at(22.3, Event::RemoteOpen, 0), at(29.7, Event::SlowReplies, 1200, 3100),
                       at(34.7, Event::RemoteClose), at(40.1, Event::RemoteOpen, 0), at(49.3, Event::Restart, 4600, 0, 1)},
                      false, 3500, 700, 8200, 120000);
            break;
        case 13:
            h = fixed({at(4.8, Event::Truck, BacksOff, 10800, 3900), at(17.0, Event::Restart, 3200, 0, 1), at(18.1, Event::LoseRequest, 1),
                       at(19.8, Event::Blocked, 2800), at(26.1, Event::Truck, Crosses, 17600, 900)},
                      false, 2900, 1000, 7500, 120000);
            break;
        case 14:
            h = fixed({at(0.7, Event::Truck, Crosses, 3500, 400, 0, 400), at(12.1, Event::LoseRequest, 1),
                       at(18.6, Event::Truck, Crosses, 400, 3800, 60000, 3600), at(20.7, Event::SlowReplies, 1000, 12800),
                       at(23.8, Event::RemoteOpen, 1)},
                      false, 3900, 500, 4600);
            h.clientRetries = 3;
            break;
        case 15:
            h = fixed({at(0, Event::Truck, BacksOff, 300, 1000), at(2.9, Event::LoseRequest, 1), at(3.7, Event::Blocked, 2500),
                       at(6.3, Event::LinkDown, 3000)});
            break;
        case 16:
            h = fixed({at(0, Event::MotorDead, 60000), at(0, Event::Truck, BacksOff, 5400, 1000), at(2.9, Event::LoseRequest, 1),
                       at(2.9, Event::RemoteOpen, 0), at(2.9, Event::LinkDown, 1500), at(7.9, Event::LoseReply, 1)},
                      false, 2000, 300, 3000);
            break;
        case 30:
            h = fixed({at(4, Event::Truck, BacksOff, 5000, 1000, 0, 1000), at(6, Event::SlowReplies, 1000, 12000), at(14, Event::LoseReply, 1)},
                      false, 3800, 1800, 9600, 120000);
            break;
        case 31:
            h = fixed({at(0, Event::Truck, BacksOff, 20000, 4000), at(0, Event::SlowReplies, 1000, 10000), at(14, Event::Halfway, 15000),
                       at(21, Event::HandCommand, 2)},
                      true, 500, 1300, 4300, 120000);
            break;
        case 32:
            h = fixed({at(7.6, Event::Truck, BacksOff, 3000, 2000), at(17, Event::RemoteOpen, 0), at(19, Event::LoopBFlicker, 4000)},
                      false, 2900, 1800, 13700, 120000);
            break;
        case 33:
            h = fixed({at(7.7, Event::Truck, BacksOff, 18000, 1000, 0, 0, 1000), at(8.3, Event::Restart, 6000, 0, 0, 1),
                       at(16, Event::LoopBStuck, 1000, 1), at(22, Event::Blocked, 4000, 1)},
                      true, 3200, 500, 7900, 120000);
            break;
        case 34:
            h = fixed({at(4, Event::RemoteOpen, 1), at(6.6, Event::Restart, 6000, 1, 1), at(8, Event::Truck, BacksOff, 11000, 1000),
                       at(18, Event::LoopBFlicker, 10000)},
                      false, 2500, 300, 7500);
            break;
        case 35:
            h = fixed({at(2, Event::Truck, Sits, 32000, 1000), at(2, Event::RemoteOpen, 1), at(7, Event::RemoteClose),
                       at(40, Event::HandCommand, 2)},
                      true, 2100, 800, 6500);
            break;
        case 36:
            h = fixed({at(0, Event::Truck, Crosses, 5000, 4000), at(0, Event::SlowReplies, 1000, 9000), at(7.05, Event::RemoteOpen),
                       at(15, Event::LoopBFlicker, 3000)},
                      false, 10000, 4000, 7300);
            break;
        case 37:
            h = generate(30084);
            break;
        case 38:
            h = generate(27396);
            break;
        case 39:
            h = generate(6134);
            break;
        case 40:
            h = fixed({at(4.5, Event::Truck, BacksOff, 1700, 2700), at(9.2, Event::LoopBFlicker, 19800), at(12.3, Event::Restart, 7400),
                       at(17.4, Event::LinkDown, 13200), at(31.6, Event::Truck, Crosses, 1700, 1500)},
                      false, 500, 1600, 5200);
            break;
        case 41:
            h = fixed({at(1, Event::RemoteOpen, 0), at(10, Event::LoseReply, 1), at(10, Event::RemoteOpen, 0),
                       at(10.1, Event::LoopBStuck, 1500)});
            break;
        case 42:
            h = fixed({at(0, Event::Truck, Crosses, 0, 1500), at(2.9, Event::LoseRequest, 1), at(2.9, Event::NotReady, 8000)});
            break;
        case 43:
            h = fixed({at(5.7, Event::LoopBFault, 21400), at(6.1, Event::Truck, BacksOff, 8000, 3300), at(8.4, Event::HandCommand, 1),
                       at(19.5, Event::Truck, Crosses, 4100, 800, 0, 0, 3600), at(26.8, Event::NoseOnLoopB, 2900)},
                      false, 2400, 300, 5800);
            break;
        case 44:
            h = fixed({at(0.7, Event::LoopBFault, 10200), at(1.4, Event::Truck, Crosses, 1800, 2400, 0, 200), at(13.5, Event::RemoteOpen, 1)},
                      false, 2400, 300, 4700);
            break;
        case 60:
            h = fixed({at(0, Event::Truck, BacksOff, 13900), at(15.7, Event::Restart, 3500), at(16.3, Event::Blocked, 2800)},
                      false, 3200, 7200, 5900);
            break;
        case 61:
            h = fixed({at(7.8, Event::Truck, Crosses, 2900, 3500), at(10.2, Event::LinkDown, 8500), at(13.1, Event::TerminalRestart),
                       at(36.8, Event::RemoteOpen, 0)},
                      false, 1600, 6600, 1700, 120000);
            break;
        case 50:
            h = fixed({at(36.9, Event::Truck, Crosses, 700, 2900, 0, 0, 2200), at(38.3, Event::Restart, 5900, 1), at(38.3, Event::BothLimits, 17100),
                       at(44.1, Event::NoseOnLoopB, 1300), at(45.8, Event::SlowReplies, 800, 5800), at(53.7, Event::LaneDropout, 700)},
                      false, 2300, 0, 5500, 120000);
            break;
        case 51:
            h = fixed({at(4.4, Event::Truck, Crosses, 4300, 2000, 0, 400), at(6.4, Event::LinkDown, 1500), at(8.9, Event::SlowReplies, 1200, 7900),
                       at(9.9, Event::Restart, 6000, 1), at(11.6, Event::LaneDropout, 2800)},
                      true, 800, 1700, 3700, 120000);
            h.clientRetries = 3;
            break;
        case 52:
            h = fixed({at(27.3, Event::Truck, Crosses, 4100, 1000), at(28.8, Event::MotorDead, 14300), at(29.3, Event::LaneDropout, 5600),
                       at(30.4, Event::LinkDown, 2700), at(37.5, Event::LoopBFault, 13000), at(44.1, Event::Truck, BacksOff, 7100, 1400),
                       at(52.9, Event::LoseRequest, 1), at(54.0, Event::RemoteOpen, 1)},
                      false, 2900, 200, 2400, 120000);
            h.clientRetries = 3;
            break;
        case 53:
            h = fixed({at(5.9, Event::Truck, Crosses, 3600, 1300), at(7.9, Event::Restart, 6800, 1, 1, 1), at(13.1, Event::LoopBFlicker, 8000),
                       at(18.8, Event::RemoteClose), at(24.3, Event::Blocked, 4100), at(26.7, Event::RemoteOpen, 0)},
                      false, 2600, 400, 5500, 120000);
            break;
        }
        const Verdict v = replayed(h);
        QVERIFY2(v.ok(), report(h, v).c_str());
        // Passages, passed and ended not passed, as the rules decide them.
        const std::map<int, std::vector<int>> figures{{8, {1, 1, 0}}, {9, {3, 2, 1}}, {10, {3, 2, 1}}, {11, {1, 0, 1}}, {12, {1, 1, 0}}, {13, {2, 1, 1}}, {14, {3, 2, 1}}, {15, {1, 0, 1}}, {16, {1, 0, 1}}, {30, {1, 1, 0}}, {31, {1, 0, 1}}, {32, {1, 0, 1}}, {33, {2, 1, 1}}, {37, {2, 0, 1}}, {38, {6, 4, 2}}, {39, {4, 3, 1}}, {40, {2, 2, 0}}, {43, {2, 2, 0}}, {50, {2, 2, 0}}, {51, {2, 2, 0}}, {52, {3, 1, 1}}, {53, {1, 1, 0}}, {60, {1, 1, 0}}};
        const auto it = figures.find(which);
        if (it != figures.end()) {
            const std::vector<int> &f = it->second;
            const bool asDecided = v.passages == f[0] && v.passed == f[1] && v.notCrossed == f[2];
            if (!asDecided)
                std::cout << report(h, v);
            QVERIFY2(asDecided, report(h, v).c_str());
        }
        // (A fault raised a poll before its bound, or that has no cause.)
        const char *early = which == 5 || which == 44 ? "ERROR: Boom open, no crossing"
                : which == 6 || which == 34 || which == 35 || which == 36 || which == 41 || which == 42 || which == 61
                ? "ERROR: Boom did not open"
                : nullptr;
        for (const std::string &line : v.trace)
            QVERIFY2(!early || line.find(early) == std::string::npos, report(h, v).c_str());
        // (A fault that must be raised.)
        const char *raised = which == 14 ? "ERROR: Boom did not open after open command" : nullptr;
        bool seen = false;
        for (const std::string &line : v.trace)
            seen = seen || (raised && line.find(raised) != std::string::npos);
        QVERIFY2(!raised || seen, report(h, v).c_str());
    }

    // Each seed once with a client that drops the link at a read's first
    // time-out, once with one that sends it again (its default).
    void seededHistories_data()
    {
        QTest::addColumn<int>("retries");
        if (g_retries <= 0)
            QTest::newRow("reads not sent again") << 0;
        if (g_retries != 0)
            QTest::newRow("reads sent again") << (g_retries > 0 ? g_retries : 3);
    }

    void seededHistories()
    {
        if (g_replay)
            QSKIP("replaying one seed");
        QFETCH(int, retries);
        const std::uint64_t count = g_histories ? g_histories : 100000;
        const std::uint64_t last = g_from + count;
        const unsigned threads = 2;
        std::atomic<std::uint64_t> next{g_from};
        std::atomic<std::uint64_t> done{0};
        std::atomic<std::uint64_t> failed{0};
        std::atomic<bool> stop{false};
        QElapsedTimer clock;
        clock.start();
        auto worker = [&]() {
            while (!stop) {
                const std::uint64_t seed = next++;
                if (seed >= last)
                    break;
                History h = generate(seed);
                h.clientRetries = retries;
                if (!run(h, false).ok()) {
                    std::uint64_t expected = 0;
                    if (failed.compare_exchange_strong(expected, seed))
                        stop = true;
                    break;
                }
                ++done;
            }
        };
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < threads; ++i)
            pool.emplace_back(worker);
        for (auto &t : pool)
            t.join();
        const double seconds = double(clock.elapsed()) / 1000.0;
        qInfo("%llu histories in %.1f s: %.0f histories per second (2 threads)", (unsigned long long)done.load(), seconds,
              double(done.load()) / std::max(seconds, 0.001));
        if (failed) {
            History h = generate(failed);
            h.clientRetries = retries;
            const Verdict first = run(h, false);
            const History shortest = shorten(h, first);
            const Verdict v = run(shortest, true);
            const std::string text = "seed " + std::to_string(failed) + " fails (replay: --seed " + std::to_string(failed)
                    + (retries ? " --retries " + std::to_string(retries) : std::string())
                    + "); its shortest failing history:\n" + report(shortest, v);
            QFAIL(text.c_str());
        }
    }
};

int main(int argc, char **argv)
{
    // Our options first; the rest are the test framework's.
    std::vector<char *> rest;
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if ((arg == "--histories" || arg == "--from" || arg == "--seed" || arg == "--retries") && i + 1 < argc) {
            const std::uint64_t value = std::strtoull(argv[++i], nullptr, 10);
            if (arg == "--retries")
                g_retries = int(std::min<std::uint64_t>(value, 10));
            else if (arg == "--histories")
                g_histories = value;
            else if (arg == "--from")
                g_from = value;
            else {
                g_seed = value;
                g_replay = true;
            }
            continue;
        }
        rest.push_back(argv[i]);
    }
    // A long run outlasts the test framework's own time limit for a test
    // function (five minutes): give it a millisecond per history more.
    if (g_histories > 100000 && qEnvironmentVariableIsEmpty("QTEST_FUNCTION_TIMEOUT"))
        qputenv("QTEST_FUNCTION_TIMEOUT", QByteArray::number(qint64(g_histories) + 300000));
    QCoreApplication app(argc, argv);
    tst_BoomHistories test;
    return QTest::qExec(&test, int(rest.size()), rest.data());
}

#include "tst_boomhistories.moc"
