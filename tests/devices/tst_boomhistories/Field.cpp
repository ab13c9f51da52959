#include "Field.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <sstream>

namespace boomsim {

namespace {

using manager::BoomRules;

// The texts of the watch's faults about a waiting passage, at the stuck bound.
const std::string &loopBFaultText()
{
    static const std::string text = BoomRules::loopBOccupiedFault(BoomRules::StuckBoundMsec);
    return text;
}

const std::string &noCrossingFaultText()
{
    static const std::string text = BoomRules::noCrossingFault(BoomRules::StuckBoundMsec);
    return text;
}

// A line of the trace, built only where the run is traced.
#define NOTE(text)          \
    do {                    \
        if (m_trace)        \
            note(text);     \
    } while (false)

constexpr int Tick = 100;            // the simulation's step
constexpr int TimeoutMsec = 1000;    // "barrier/timeout"
constexpr int ReconnectMsec = 5000;  // the barrier's reconnection delay
constexpr int RetryMsec = 1000;      // the engine's open retry
constexpr int ResetMsec = 2000;      // a passage's reset delay after PostExit
constexpr int LinkMsec = 100;        // one way over a sound link

struct Rng
{
    std::uint64_t s;
    std::uint64_t next()
    {
        std::uint64_t z = (s += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    int range(int lo, int hi) { return lo + int(next() % std::uint64_t(hi - lo + 1)); }
    bool chance(int percent) { return range(1, 100) <= percent; }
};

const char *kindName(Event::Kind kind)
{
    switch (kind) {
    case Event::Truck: return "truck";
    case Event::LinkDown: return "link-down";
    case Event::LoseRequest: return "lose-request";
    case Event::LoseReply: return "lose-reply";
    case Event::SlowReplies: return "slow-replies";
    case Event::Restart: return "controller-restart";
    case Event::MotorDead: return "motor-dead";
    case Event::MotorSlow: return "motor-slow";
    case Event::Halfway: return "halfway";
    case Event::LoopBFlicker: return "loop-b-flicker";
    case Event::LoopBStuck: return "loop-b-stuck";
    case Event::RemoteOpen: return "remote-open";
    case Event::RemoteClose: return "remote-close";
    case Event::TerminalRestart: return "terminal-restart";
    case Event::HandCommand: return "hand-command";
    case Event::Blocked: return "main-thread-blocked";
    case Event::NoseOnLoopB: return "nose-on-loop-b";
    case Event::NotReady: return "not-ready";
    case Event::LoopBFault: return "loop-b-fault";
    case Event::LaneDropout: return "lane-dropout";
    case Event::BothLimits: return "both-limits";
    case Event::ControllerFault: return "controller-fault";
    }
    return "?";
}

enum class Boom { Down, Opening, Open, Closing, Stopped };

const char *boomName(Boom boom)
{
    switch (boom) {
    case Boom::Down: return "down";
    case Boom::Opening: return "opening";
    case Boom::Open: return "open";
    case Boom::Closing: return "closing";
    case Boom::Stopped: return "stopped";
    }
    return "?";
}

// The boom and its controller.
struct Controller
{
    Boom boom = Boom::Down;
    Boom target = Boom::Down; // where a stopped boom was going
    int travel = 2000;
    int startLag = 0;
    int progress = 0;          // ms of travel done
    std::int64_t startAt = -1; // an open command takes the motor at this time
    bool priority = false;
    bool closeHeld = false;    // a close waits for loop B to free
    bool closeHeldOwn = false; // ... one from its own panel
    bool closeHeldRemote = false; // ... the operator's remote close
    bool remoteClosing = false; // its closing now is the operator's remote close
    bool ownClosing = false;   // its closing now is its own (its panel's, or behind a vehicle)
    bool restarting = false;
    std::int64_t restartEnd = 0;
    bool keepPosition = false;
    bool restartLoopB = false; // loop B reads occupied in the restart's words
    std::int64_t deadUntil = -1, slowUntil = -1, halfwayUntil = -1, flickerUntil = -1, stuckUntil = -1;
    std::int64_t noseUntil = -1; // a truck's nose on loop B
    std::int64_t loopBFaultUntil = -1; // loop B's word reports an error until then
    std::int64_t bothUntil = -1;       // the closed and open bits both set until then
    std::int64_t faultUntil = -1;      // its own fault bit set until then
    int faultBit = 1;
    int stuckArmed = 0;                // loop B reads occupied for this long once the boom opens or stops half-way
    std::int64_t faultsEnd = 0;
    bool loopBFault = false;
    bool halfwayArmed = false;
    bool truckOnB = false;     // a truck on loop B
    bool loopBRead = false;    // loop B as the controller's detector reads it
    bool loopBSeenOccupied = false;

    bool dead(std::int64_t t) const { return t < deadUntil; }
    // Not ready (after a fault, or homing): no ready bit, and commands dropped.
    std::int64_t notReadyUntil = -1;
    std::int64_t now = 0;
    bool notReady() const { return now < notReadyUntil || now < faultUntil; }

    std::uint32_t status() const
    {
        if (restarting)
            return 0;
        std::uint32_t w = notReady() ? 0 : 1; // ready
        switch (boom) {
        case Boom::Down: w |= 1u << 20; break;
        case Boom::Opening: w |= (1u << 22) | (std::uint32_t(45) << 24); break;
        case Boom::Open: w |= (1u << 23) | (std::uint32_t(90) << 24); break;
        case Boom::Closing: w |= (1u << 21) | (std::uint32_t(45) << 24); break;
        case Boom::Stopped: w |= std::uint32_t(40) << 24; break;
        }
        if (priority)
            w |= 1u << 13;
        if (now < bothUntil)
            w |= (1u << 20) | (1u << 23);
        if (now < faultUntil)
            w |= 1u << faultBit;
        return w;
    }
    // Its words are a restarting controller's (no ready bit, no position):
    // restarting, or not ready with the boom between positions.
    bool looksRestarting() const { return BoomRules::restarting(status()); }
    std::uint16_t loopBWord() const
    {
        if (restarting)
            return restartLoopB ? 1 : 0;
        return std::uint16_t((loopBRead ? 1 : 0) | (loopBFault ? 0x8000 : 0));
    }

    void command(int value, std::int64_t t, bool panel = false)
    {
        if (restarting || notReady())
            return;
        if (value == 1 || value == 4) {
            if (value == 4)
                priority = true;
            closeHeld = false;
            if (boom == Boom::Down || boom == Boom::Closing || (boom == Boom::Stopped && target == Boom::Down)) {
                if (startAt < 0)
                    startAt = t + startLag;
            }
        } else if (value == 2) {
            startAt = -1;
            if (boom == Boom::Open || boom == Boom::Opening || (boom == Boom::Stopped && target == Boom::Open))
                closeHeld = true, closeHeldOwn = panel, closeHeldRemote = false;
        } else if (value == 0) {
            priority = false;
        }
    }

    void move(Boom to)
    {
        target = to;
        if (to == Boom::Open) {
            // It closes behind the next vehicle.
            loopBSeenOccupied = false;
            if (boom == Boom::Closing)
                progress = travel - std::min(progress, travel);
            else if (boom != Boom::Stopped)
                progress = 0;
            boom = Boom::Opening;
        } else {
            if (boom == Boom::Opening)
                progress = travel - std::min(progress, travel);
            else if (boom != Boom::Stopped)
                progress = 0;
            boom = Boom::Closing;
        }
    }

    void step(std::int64_t t)
    {
        now = t;
        loopBFault = t < loopBFaultUntil;
        if (restarting) {
            if (t >= restartEnd) {
                restarting = false;
                startAt = -1;
                closeHeld = false;
                priority = false;
                if (!keepPosition || boom != Boom::Open)
                    boom = Boom::Down, progress = 0;
            }
            // (Back: it reads its loops at once.)
            if (restarting)
                return;
        }
        // Loop B reads a vehicle that is not there as the boom opens or stands half-way.
        if (stuckArmed > 0 && (boom == Boom::Opening || boom == Boom::Stopped)) {
            stuckUntil = std::min<std::int64_t>(t + stuckArmed, faultsEnd);
            stuckArmed = 0;
        }
        // Loop B as the detector reads it.
        const bool flicker = t < flickerUntil;
        const bool nose = t < noseUntil;
        loopBRead = truckOnB || nose || t < stuckUntil || (flicker && (t / Tick) % 2 == 0);
        if (loopBRead)
            loopBSeenOccupied = true;
        if (boom == Boom::Down)
            loopBSeenOccupied = loopBRead;
        if (dead(t))
            return;
        if (startAt >= 0 && t >= startAt) {
            startAt = -1;
            if (boom != Boom::Open && boom != Boom::Opening)
                move(Boom::Open), halfwayArmed = t < halfwayUntil;
        }
        if (closeHeld && !loopBRead && boom == Boom::Open) {
            closeHeld = false;
            move(Boom::Down), halfwayArmed = t < halfwayUntil;
            ownClosing = closeHeldOwn;
            remoteClosing = closeHeldRemote;
        }
        // The controller closes the boom once loop B is free after a vehicle.
        if (boom == Boom::Open && !priority && loopBSeenOccupied && !loopBRead) {
            loopBSeenOccupied = false;
            move(Boom::Down), halfwayArmed = t < halfwayUntil;
            ownClosing = true;
            remoteClosing = false;
        }
        if (boom == Boom::Down)
            loopBSeenOccupied = loopBRead;
        if (boom == Boom::Stopped) {
            if (t >= halfwayUntil) {
                boom = target == Boom::Open ? Boom::Opening : Boom::Closing;
                if (boom == Boom::Opening)
                    loopBSeenOccupied = false;
            }
            return;
        }
        if (boom != Boom::Opening && boom != Boom::Closing)
            return;
        progress += t < slowUntil ? Tick / 10 : Tick;
        if (halfwayArmed && progress >= travel / 2 && t < halfwayUntil) {
            halfwayArmed = false;
            boom = Boom::Stopped;
            return;
        }
        if (progress >= travel) {
            boom = boom == Boom::Opening ? Boom::Open : Boom::Down;
            progress = 0;
            if (closeHeld && boom == Boom::Down)
                closeHeld = false;
        }
    }
};

struct Truck
{
    int behaviour = Crosses;
    int patience = 0; // backs off after it, or waits that long before it crosses
    int onLoopB = 1000;
    enum Where { Queued, OnLane, OnLoopB, Gone } where = Queued;
    int passage = -1;
    bool leftLane = false;       // it left the lane's loop (crossing or backing off)
    bool leftWhileBlind = false; // ... while or after the link or controller was blind since its open
    bool crossed = false;        // it crossed loop B under a boom that was up
    std::int64_t boomUpAt = -1;
    std::int64_t leaveAt = -1;
    std::int64_t leftAt = -1;
    bool leftAtOpenBoom = false;
    bool crossSeen = false; // a sound read showed it on loop B
    int rollOff = 0;           // it rolls off the lane's loop before its Exit, for this long (ms)
    std::int64_t backAt = -1;  // ... and is back on it then
    bool offLoop = false;
    std::int64_t offAt = -1;   // off the lane's loop since
    std::int64_t offReadAt = -1; // ... as the program read it (once it ran again, where it was blocked)
    std::int64_t leftReadAt = -1; // it left the lane's loop, as the program read it
    bool offBlind = false;     // ... while the link or the controller was blind
    bool offAtHeldOpen = false; // ... the program holding the gate open for it then (its open sent, or the open flag up)
    bool offBeforeLinkLoss = false; // ... gone, off it just before a lost link, no read since, the gate held open
    bool returned = false;     // back after it was gone: it waits for a passage of its own
    int overlap = 0;            // a long truck: on both loops at once for this long as it crosses
    std::int64_t laneFreeAt = -1; // ... and off the lane's loop then
    int follow = 0; // nose to tail: onto the lane's loop this long after the truck before it left it
    // It left the lane's loop while the program was blocked, and the next
    // truck was on it before the program ran again: the loop never read free.
    bool leftUnread = false;
    bool leftAtBoomUp = false; // it left the lane's loop with the boom away from down
    bool offAtBoomUp = false;  // ... or went off it so
};

struct Passage
{
    int truck = -1;
    enum State { Busy, Exit, PostExit, Cut } state = Busy;
    std::int64_t startAt = 0; // the passage began then
    std::int64_t exitAt = 0;
    bool firstOpenSent = false;
    bool blind = false;        // a blind period since its first open, not ended for its truck yet
    std::int64_t blindAt = -1; // ... the field last blind then (the link down, the controller restarting)
    std::int64_t gapAt = -1;   // ... or a read gap last seen then
    bool closeWhileWaiting = false;
    bool remoteOpenWhileWaiting = false;
    bool phantomWhileWaiting = false; // a read showed loop B occupied under the boom up, no truck on it
    bool openToUnread = false; // its first open went as the program had never read the boom, on its way up
    bool truckGone = false;    // its truck off the lane's loop beyond the dropout bound
    std::int64_t nextOnLoopAt = -1; // a vehicle on the lane's loop after that, as the program was told
    // The next trucks, each on the lane's loop within the dropout bound of
    // the one before leaving it: the same truck to the lane.
    std::vector<int> heirs;
    bool heirCrossed(const std::vector<Truck> &trucks) const
    {
        for (const int i : heirs)
            if (trucks[std::size_t(i)].crossed)
                return true;
        return false;
    }
    bool notCrossed = false;   // ended, not passed: its truck gone, and it could not have crossed
    bool blockedWhileWaiting = false; // the program's main thread was blocked while it waited
    // A read gap after its truck left the lane's loop at a boom that was up:
    // the boom's coming down after it is the controller's own to the terminal.
    bool gapAfterLeftAtBoomUp = false;
    bool passed = false;
    std::int64_t endAt = -1;
    bool freedWhileUp = false;    // its lane's loop freed while the boom was up
    bool gapWhileWaiting = false; // a read gap while it waited, at a gate opened for it
};

// One sending of a request over the link: the client sends a request that
// had no answer in time again, and takes the first answer to any of them.
struct Try
{
    std::int64_t at = 0;
    std::int64_t arriveAt = 0;
    std::int64_t replyAt = 0;
    bool lostRequest = false;
    bool lostReply = false;
    bool arrived = false;
    std::uint32_t status = 0;
    std::uint16_t loopB = 0;
    int crossing = -1; // the truck on loop B when the controller answered
};

struct Request
{
    enum Purpose { Poll, BoomRead, Open, Close, Delete } purpose;
    explicit Request(Purpose p) : purpose(p) {}
    std::uint64_t id = 0;      // BoomRules' number
    std::int64_t sentAt = 0;   // its first sending
    std::vector<Try> tries;
    int retries = 0;           // sendings left after a time-out
    int value = 0;
    // The words of the answer taken.
    std::uint32_t status = 0;
    std::uint16_t loopA = 0, loopB = 0;
    int crossing = -1;
    std::int64_t wordsAt = 0; // when the controller gave those words
    bool remote = false; // a remote request's command
    // The engine's read: the attempt and whether a command may have run.
    std::uint64_t attempt = 0;
    bool mayHaveRun = false;
};

class Lane
{
public:
    Lane(const History &h, bool trace) : m_h(h), m_trace(trace) {}
    Verdict go();

private:
    // --- the run ---
    void note(const std::string &text)
    {
        if (m_trace) {
            char at[32];
            std::snprintf(at, sizeof at, "%7.1f s  ", double(m_t) / 1000.0);
            m_verdict.trace.push_back(at + text);
        }
    }
    void fail(const std::string &what)
    {
        if (!m_verdict.violation.empty())
            return;
        m_verdict.violation = what;
        m_verdict.at = m_t;
        NOTE("VIOLATION " + what);
    }
    void startProgram();
    void event(const Event &e);
    void drain();
    void blindNow();
    void endBlindForTruck(const Request &r);
    bool gateOpened(const Passage &p) const
    {
        return p.firstOpenSent || p.remoteOpenWhileWaiting || m_rules->isOpen() || m_ctl.boom != Boom::Down;
    }
    // Off the lane's loop (as the program read it) before its passage
    // reached the boom, no open of that passage sent: it leaves in none of
    // that passage's blind periods, whatever went blind after.
    static bool offBeforeBoom(const Passage &p, const Truck &truck)
    {
        return !p.firstOpenSent && truck.offLoop && (p.state != Passage::Exit || truck.offReadAt < p.exitAt);
    }
    void stepTrucks();
    void leaveLane(bool crossing);
    void stepEngine();
    void stepLink();
    void arrive(Request &r);
    bool blocked() const { return m_t < m_blockedUntil; }
    void unblock();
    void laneFreedAfterBlock();
    void finalChecks();
    void ownClosingSeen();

    // --- the link ---
    bool connected() const { return m_connected; }
    void send(Request r);
    void sendTry(Request &r);
    const Try *answerOf(const Request &r) const;
    // How long after its first sending a read may be answered: a time-out
    // for each sending.
    std::int64_t answerSpan() const { return std::int64_t(m_h.clientRetries + 1) * TimeoutMsec; }
    void reply(Request &r);
    void timeOut(Request &r);
    void cutLink(bool fieldCut);
    void readDone(const Request &r, bool valid);

    // --- the engine ---
    void toExit();
    void openFirst();
    void writeOpen(bool mayHaveRun);
    void openAgainLater(bool mayHaveRun);
    void sendOpen(bool mayHaveRun, std::uint64_t attempt);
    void decide(bool mayHaveRun, BoomRules::Reading reading, std::uint64_t attempt, bool first = false);
    void passageEnds(bool passed);
    void passageNotCrossed();
    void laneLoopFreed();
    void laneLoopOccupied();
    void truckOff(Truck &truck, int msec);
    bool laneLoop() const { return m_laneTruck >= 0 && !m_trucks[std::size_t(m_laneTruck)].offLoop; }
    // The passage's truck gone: off the lane's loop, or through loop B,
    // beyond the dropout bound as the program reads the loop.
    bool truckGoneFor(const Passage &p) const
    {
        const Truck &last = m_trucks[std::size_t(p.heirs.empty() ? p.truck : p.heirs.back())];
        return p.truckGone || (last.leftLane && m_t - last.leftReadAt > BoomRules::DropoutMsec);
    }

    // --- remote requests ---
    void remoteOpen(bool priority);
    void remoteClose();
    void sendCommand(Request::Purpose purpose, int value, bool remote, std::function<void(bool)> settled);

    const History &m_h;
    bool m_trace;
    Verdict m_verdict;
    std::int64_t m_t = 0;
    std::unique_ptr<BoomRules> m_rules;
    Controller m_ctl;

    // The link.
    bool m_fieldLinkUp = true;
    std::int64_t m_linkCutUntil = -1;
    bool m_connected = false;
    std::int64_t m_reconnectAt = 0;
    std::int64_t m_nextPoll = -1;
    bool m_pollOutstanding = false;
    int m_loseRequest[2] = {0, 0};
    int m_loseReply[2] = {0, 0};
    int m_slowExtra = 0;
    std::int64_t m_slowUntil = -1;
    std::vector<Request> m_inFlight;
    std::int64_t m_lastArriveAt = 0;
    std::int64_t m_lastReplyAt = 0;
    std::int64_t m_lastSoundRead = 0; // when the last read that showed a sound controller was sent
    std::int64_t m_readSentAt = -1;   // ... and the newest read answered over this link
    std::int64_t m_loopBFreeRead = -1; // ... and the last that showed loop B free
    std::int64_t m_lastRestartRead = -1; // ... and the last that showed a restarting controller

    // What each command's settlement does.
    std::map<std::uint64_t, std::function<void(bool, bool)>> m_commands;
    int m_remoteUnanswered = 0;
    bool m_remoteHeldOpen = false; // a remote open taken by the controller, and no remote close since
    // A remote open whose answer never came, and no remote close taken since:
    // the terminal cannot tell it from one taken, and it holds the boom all the same.
    bool m_remoteMayHold = false;
    bool m_readSinceStart = false; // a read answered since the program started
    bool m_remoteCloseOverHold = false; // a remote close taken at a boom held so, not down yet

    // The engine.
    std::vector<Passage> m_passages;
    int m_passage = -1;     // the passage in the session, or -1 (Idle)
    std::int64_t m_resetAt = -1;
    std::int64_t m_retryAt = -1;
    bool m_retryMayHaveRun = false;
    std::uint64_t m_attempt = 0;

    // The trucks.
    std::vector<Truck> m_trucks;
    int m_laneTruck = -1;   // the truck on the lane's loop
    std::int64_t m_backedOffAt = -1000000; // the last truck backed off the lane's loop then
    int m_loopBTruck = -1;  // the truck on loop B
    std::int64_t m_laneLeftAt = -1; // the last truck left the lane's loop then
    std::int64_t m_loopBLeaveAt = -1;

    std::int64_t m_restartSeenEnd = -1; // the first read that showed the controller back from a restart was sent then
    std::int64_t m_restartSeenAt = -1;  // ... and the first that showed it restarting
    std::int64_t m_linkLostAt = -1;
    std::int64_t m_lastOpenAt = -1; // the last open command was handed over then
    std::int64_t m_lastCommandAt = -1; // ... and the last command of any kind

    // The faults the history holds, for the verdicts.
    std::set<int> m_kinds;
    // The controller's own close (its panel) while a passage waited, and no
    // read since showed the boom down.
    std::int64_t m_ownCloseAt = -1;
    std::int64_t m_laneFreedToldAt = -1; // the program last told the lane's loop free then
    std::int64_t m_downReadSentAt = -1;  // the newest read that showed the boom closed was sent then
    bool m_restartDroppedLink = false; // a restart dropped the connection: a lost link to the program
    bool m_both = false; // the closed and open bits at once in the last step
    bool m_readGapSeen = false; // a read answered more than 3 s after the newest before it was sent: a lost link to the program

    // The program's main thread blocked until then: what it would have
    // learnt meanwhile waits (the link cut, remote requests, the lane's loop
    // freed), and at its end it takes the answers first, or the lane's loop.
    std::int64_t m_blockedUntil = -1;
    bool m_answersFirst = false;
    bool m_linkCutBlocked = false;
    bool m_laneFreedBlocked = false;
    bool m_laneOccupiedBlocked = false;
    std::vector<Event> m_deferred;

    // When the program's present run last raised the not-opened fault, and
    // the last moment the controller's boom was not down.
    std::int64_t m_notOpenedAt = -1;
    std::int64_t m_boomAwayAt = -1;
    bool m_anyTruckGone = false;
    // A read since the waiting passage began to wait showed loop B occupied
    // under a word the terminal counts as the boom up (a stuck limit switch's too).
    bool m_crossingUnderUpRead = false; // a passage's truck went off the lane's loop beyond the dropout bound
    void notOpenedLog(const std::string &text);

    // (I4, I5) The boom's faults as the program shows them (a boom fault and
    // a fault of the watch, each one at a time), the read whose words it
    // takes now, and for each fault's condition the run of reads that show
    // it: `since` its first read as the program can count it (a lost link,
    // a read gap or a restart begins it anew), `early` its first read at all.
    struct Run
    {
        std::int64_t since = -1;
        std::int64_t early = -1;
    };
    std::string m_boomShown;
    std::string m_watchShown;
    const Request *m_reading = nullptr;
    Run m_opening, m_closing, m_halfway, m_idle, m_loopB, m_empty;
    bool m_seenMoving = false;      // a read showed the boom away from closed since one showed it down
    std::int64_t m_remoteOpenAt = -1; // a remote open handed over then, and no close since, nor a read
                                      // that showed the boom down once one showed it away
    bool m_remoteSeenAway = false;
    int m_loopBPassage = -1;
    void runsBefore(const Request &r, bool gap);
    void runsAfter(const Request &r);
    void faultLog(const std::string &text);
    void restartRuns();
};

// ---- the program ----

void Lane::startProgram()
{
    m_rules.reset(new BoomRules());
    m_blockedUntil = -1;
    m_linkCutBlocked = false;
    m_laneFreedBlocked = false;
    m_laneOccupiedBlocked = false;
    m_deferred.clear();
    // (The fault the ended run showed goes with it: no clear is logged.)
    m_notOpenedAt = -1;
    m_boomShown.clear();
    m_watchShown.clear();
    restartRuns();
    m_seenMoving = false;
    m_remoteOpenAt = -1;
    m_readSinceStart = false;
    m_readSentAt = -1;
    m_connected = false;
    m_reconnectAt = m_t; // connects at once when it can
    m_nextPoll = -1;
    m_pollOutstanding = false;
    m_commands.clear();
    m_inFlight.clear();
    m_passage = -1;
    m_resetAt = -1;
    m_retryAt = -1;
    ++m_attempt;
}

// ---- events ----

void Lane::event(const Event &e)
{
    m_kinds.insert(e.kind);
    NOTE(std::string("event ") + kindName(e.kind) + " " + std::to_string(e.a) + " " + std::to_string(e.b) + " "
         + std::to_string(e.c) + (e.d || e.e || e.f ? " " + std::to_string(e.d) : std::string())
         + (e.e || e.f ? " " + std::to_string(e.e) : std::string()) + (e.f ? " " + std::to_string(e.f) : std::string()));
    switch (e.kind) {
    case Event::Truck: {
        Truck truck;
        truck.behaviour = e.a;
        truck.patience = e.b;
        truck.onLoopB = e.c;
        truck.rollOff = e.d;
        truck.overlap = std::min(e.e, e.c);
        truck.follow = e.f;
        m_trucks.push_back(truck);
        break;
    }
    case Event::LinkDown:
        m_fieldLinkUp = false;
        m_linkCutUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd);
        if (m_connected && blocked())
            m_linkCutBlocked = true;
        else if (m_connected)
            cutLink(true);
        break;
    case Event::LoseRequest: m_loseRequest[e.a ? 1 : 0]++; break;
    case Event::LoseReply: m_loseReply[e.a ? 1 : 0]++; break;
    case Event::SlowReplies:
        m_slowExtra = e.a;
        m_slowUntil = std::min<std::int64_t>(m_t + e.b, m_h.faultsEnd);
        break;
    case Event::Restart:
        if (!m_ctl.restarting) {
            m_ctl.restarting = true;
            m_ctl.restartEnd = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd);
            m_ctl.keepPosition = e.b != 0;
            m_ctl.restartLoopB = e.c != 0;
            blindNow();
            // Its network stack goes down with it: the connection drops, and
            // none is taken until it is back.
            if (e.d) {
                m_restartDroppedLink = true;
                m_fieldLinkUp = false;
                m_linkCutUntil = std::max(m_linkCutUntil, m_ctl.restartEnd);
                if (m_connected && blocked())
                    m_linkCutBlocked = true;
                else if (m_connected)
                    cutLink(true);
            }
        }
        break;
    case Event::MotorDead: m_ctl.deadUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd); break;
    case Event::MotorSlow: m_ctl.slowUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd); break;
    case Event::Halfway: m_ctl.halfwayUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd); break;
    case Event::LoopBFlicker:
        m_ctl.flickerUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd);
        break;
    case Event::LoopBStuck:
        if (e.b)
            m_ctl.stuckArmed = e.a;
        else
            m_ctl.stuckUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd);
        break;
    case Event::ControllerFault:
        m_ctl.faultBit = e.a == 2 || e.a == 4 ? e.a : 1;
        m_ctl.faultUntil = std::min<std::int64_t>(m_t + e.b, m_h.faultsEnd);
        break;
    case Event::LoopBFault:
        m_ctl.loopBFaultUntil = e.a ? std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd) : INT64_MAX;
        break;
    case Event::RemoteOpen: remoteOpen(e.a != 0); break;
    case Event::RemoteClose: remoteClose(); break;
    case Event::NoseOnLoopB:
        // (Only a truck at the boom noses onto loop B.)
        if (laneLoop())
            m_ctl.noseUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd);
        break;
    case Event::NotReady: m_ctl.notReadyUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd); break;
    case Event::TerminalRestart:
        // (A close the ended run sent, held or under way, is none of the next
        // run's; so also one the boom stopped half-way on, which it goes on
        // with later.)
        m_ctl.closeHeldOwn = m_ctl.closeHeldOwn || m_ctl.closeHeld;
        m_ctl.ownClosing = m_ctl.ownClosing || m_ctl.boom == Boom::Closing
                || (m_ctl.boom == Boom::Stopped && m_ctl.target == Boom::Down);
        // What was in flight ends with the program; the passage is cut.
        if (m_passage >= 0 && m_passages[m_passage].state != Passage::PostExit)
            m_passages[m_passage].state = Passage::Cut;
        m_remoteUnanswered = 0;
        startProgram();
        break;
    case Event::HandCommand:
        NOTE("controller takes command " + std::to_string(e.a) + " from its panel");
        // The controller's own closing (its panel, or a timer) after the
        // waiting passage's truck went off the lane's loop: to the terminal
        // it is the closing behind a truck that crossed between two reads.
        // (Or before a read shows the boom down after it: ownClosingSeen.)
        if (e.a == 2 && m_passage >= 0 && m_passages[m_passage].state == Passage::Exit && !m_ctl.notReady()
            && !m_ctl.restarting) {
            m_ownCloseAt = m_t;
            ownClosingSeen();
        }
        m_ctl.command(e.a, m_t, true);
        break;
    case Event::BothLimits: m_ctl.bothUntil = std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd); break;
    case Event::LaneDropout:
        if (m_laneTruck >= 0 && m_trucks[std::size_t(m_laneTruck)].laneFreeAt < 0
            && !m_trucks[std::size_t(m_laneTruck)].offLoop)
            truckOff(m_trucks[std::size_t(m_laneTruck)], e.a);
        break;
    case Event::Blocked:
        m_blockedUntil = std::max(m_blockedUntil, std::min<std::int64_t>(m_t + e.a, m_h.faultsEnd));
        m_answersFirst = e.b != 0;
        if (m_passage >= 0 && m_passages[m_passage].state == Passage::Exit)
            m_passages[m_passage].blockedWhileWaiting = true;
        break;
    }
}

// The main thread runs again: it learns of the link's loss, takes the remote
// requests that came meanwhile, and the lane's loop freed, before or after
// the answers that came back (stepLink).
void Lane::unblock()
{
    m_blockedUntil = -1;
    NOTE("main thread runs again");
    if (m_passage >= 0 && m_passages[m_passage].state == Passage::Exit)
        m_passages[m_passage].blockedWhileWaiting = true;
    if (laneLoop())
        laneFreedAfterBlock();
    // A truck on it meanwhile, after a free the program read.
    if (m_laneOccupiedBlocked && laneLoop())
        laneLoopOccupied();
    m_laneOccupiedBlocked = false;
    if (m_linkCutBlocked && m_connected)
        cutLink(true);
    m_linkCutBlocked = false;
    std::vector<Event> deferred;
    deferred.swap(m_deferred);
    for (const Event &e : deferred)
        event(e);
    if (!m_answersFirst)
        laneFreedAfterBlock();
}

// The lane's loop freed while the program was blocked, as it reads it again.
// A next truck already on it by then (as it runs again, or before it reads
// the loop): the program never reads it free.
void Lane::laneFreedAfterBlock()
{
    if (!m_laneFreedBlocked)
        return;
    m_laneFreedBlocked = false;
    if (!laneLoop()) {
        laneLoopFreed();
        return;
    }
    for (Truck &truck : m_trucks) {
        if (truck.leftLane && truck.passage >= 0 && truck.passage == m_passage)
            truck.leftUnread = true;
    }
}

// A blind period begins: what the truck of the waiting passage does now, or
// did just before, nobody sees. (Only at a gate opened for it: its open
// sent, the boom last seen open, or up.)
void Lane::blindNow()
{
    if (m_passage < 0 || m_passages[m_passage].state != Passage::Exit || !gateOpened(m_passages[m_passage]))
        return;
    Passage &p = m_passages[m_passage];
    p.blind = true;
    p.blindAt = m_t;
    // (The last truck the lane took for the passage.)
    Truck &truck = m_trucks[std::size_t(p.heirs.empty() ? p.truck : p.heirs.back())];
    // Left just before, unseen by any read since (a read sent in the very
    // millisecond it left saw it gone: its words come from after).
    if ((truck.leftLane && truck.leftAt > m_lastSoundRead)
        || (p.truckGone && truck.offAt > m_lastSoundRead && !offBeforeBoom(p, truck)))
        truck.leftWhileBlind = true;
}

// ---- BoomRules' outputs ----

void Lane::drain()
{
    for (;;) {
        std::vector<BoomRules::Output> outputs = m_rules->take();
        if (outputs.empty())
            return;
        for (const BoomRules::Output &o : outputs) {
            switch (o.kind) {
            case BoomRules::Output::Log: {
                NOTE("rules: " + o.text);
                // (I4) A fault about the waiting passage holds for its bound
                // within that passage: what held for the one before says
                // nothing of it. (Its first read may have gone a little
                // before it began to wait, sent again until answered.)
                const int bound = m_rules->stuckBound();
                const bool error = o.text.compare(0, 7, "ERROR: ") == 0;
                const bool watch = error && (o.text.compare(7, std::string::npos, loopBFaultText()) == 0
                                             || o.text.compare(7, std::string::npos, noCrossingFaultText()) == 0);
                if (watch && m_passage >= 0 && m_t - m_passages[m_passage].exitAt < bound - answerSpan())
                    fail("I4: " + o.text.substr(7) + " raised " + std::to_string(m_t - m_passages[m_passage].exitAt)
                         + " ms after passage " + std::to_string(m_passage) + " began to wait");
                notOpenedLog(o.text);
                faultLog(o.text);
                break;
            }
            case BoomRules::Output::StateChanged: {
                const std::string &reason = o.text;
                NOTE("state " + std::to_string(o.id) + " " + reason);
                const bool boomFault = reason == BoomRules::NotOpenedFault || reason == BoomRules::StuckOpeningFault
                        || reason == BoomRules::StuckClosingFault || reason == BoomRules::HalfwayFault;
                // (I4) A word that contradicts itself comes from a stuck limit switch alone.
                if (reason == BoomRules::BothLimitsFault && !m_kinds.count(Event::BothLimits))
                    fail("I4: " + reason + " raised with sound limit switches");
                if (!boomFault)
                    break;
                // (I4) A boom fault has a cause in the field: never a restart alone.
                const bool motor = m_kinds.count(Event::MotorDead) || m_kinds.count(Event::MotorSlow)
                        || m_kinds.count(Event::Halfway);
                const bool lost = m_kinds.count(Event::LinkDown) || m_kinds.count(Event::LoseRequest)
                        || m_kinds.count(Event::LoseReply) || m_kinds.count(Event::SlowReplies)
                        || m_kinds.count(Event::RemoteClose) || m_kinds.count(Event::TerminalRestart)
                        || m_kinds.count(Event::HandCommand)
                        || m_kinds.count(Event::RemoteOpen) || m_kinds.count(Event::LoopBFlicker)
                        || m_kinds.count(Event::LoopBStuck) || m_kinds.count(Event::NotReady)
                        || m_kinds.count(Event::ControllerFault) || m_kinds.count(Event::LaneDropout)
                        || m_kinds.count(Event::NoseOnLoopB) || m_restartDroppedLink || m_readGapSeen;
                bool truckGone = false;
                for (const Truck &truck : m_trucks)
                    truckGone = truckGone || (truck.leftLane && (!truck.crossed || !truck.crossSeen));
                truckGone = truckGone || m_anyTruckGone;
                if (reason != BoomRules::NotOpenedFault && !motor)
                    fail("I4: " + reason + " raised with a sound motor");
                else if (reason == BoomRules::NotOpenedFault && !motor && !lost && !truckGone)
                    fail("I4: " + reason + " raised with no cause but restarts");
                // (A restart the rules saw forgets the last open command
                // handed over before it: the boom has its grace anew from
                // the first read after it, unless the link was lost since it
                // began. A waiting passage that sent no open has no command
                // to forget.)
                // (Raised now: not the state back to a fault raised before.)
                else if (reason == BoomRules::NotOpenedFault && m_notOpenedAt == m_t && m_restartSeenEnd >= 0
                         && m_linkLostAt < m_restartSeenAt
                         && !m_kinds.count(Event::ControllerFault) && !m_kinds.count(Event::NotReady)
                         && m_lastOpenAt >= 0 && m_lastOpenAt < m_restartSeenAt
                         && m_t - m_restartSeenEnd < BoomRules::OpenGraceMsec
                         && !(m_passage >= 0 && m_passages[m_passage].state == Passage::Exit
                              && !m_passages[m_passage].firstOpenSent))
                    fail("I4: " + reason + " raised " + std::to_string(m_t - m_restartSeenEnd)
                         + " ms after a restart's end");
                break;
            }
            case BoomRules::Output::OpenChanged:
                NOTE(o.value ? "barrierOpened" : "barrierClosed");
                if (!o.value && m_passage >= 0 && m_passages[m_passage].state == Passage::Exit) {
                    // (I2) Never on a word that also reports the boom open:
                    // to the passage, that is the boom up.
                    if (m_reading && (m_reading->status >> 20 & 1u) && (m_reading->status >> 23 & 1u))
                        fail("I2: passage " + std::to_string(m_passage)
                             + " ended on a word that reports the boom closed and open at once");
                    passageEnds(true);
                }
                break;
            case BoomRules::Output::Settled: {
                auto it = m_commands.find(o.id);
                if (it == m_commands.end()) {
                    fail("a command settled twice or never handed over: " + std::to_string(o.id));
                    break;
                }
                auto settled = it->second;
                m_commands.erase(it);
                NOTE("settled " + std::to_string(o.id) + (o.value ? " carried out" : " not carried out")
                     + (o.mayHaveRun ? " (may have run)" : ""));
                settled(o.value, o.mayHaveRun);
                break;
            }
            case BoomRules::Output::OpenLost:
                if (m_passage >= 0 && m_passages[m_passage].state == Passage::Exit)
                    openAgainLater(true);
                break;
            case BoomRules::Output::CloseBoom:
                // (The boom found open at the start has its idle grace anew
                // from its close; a boom the terminal closed at an empty lane
                // that stays up is the boom's fault, with its own bound.)
                m_idle.since = -1;
                m_empty.since = -1;
                sendCommand(Request::Close, 2, false, [](bool) {});
                break;
            case BoomRules::Output::NotCrossed:
                if (m_passage >= 0 && m_passages[m_passage].state == Passage::Exit)
                    passageNotCrossed();
                break;
            case BoomRules::Output::PriorityChanged:
            case BoomRules::Output::LoopAChanged:
            case BoomRules::Output::LoopBChanged:
                break;
            }
        }
    }
}

// (I4) The not-opened fault ends only when its condition does: the boom
// left its closed position since it was raised (since shortly before: the
// read that raised it tells of the boom as the read reached it), or the
// waiting passage's truck left the lane's loop in a blind period, the one
// case the terminal takes a truck gone unseen as crossed.
void Lane::notOpenedLog(const std::string &text)
{
    // (The words that raised it may be from a while before: a read sent
    // again is answered up to a time-out per sending after it went.)
    const std::int64_t slack = 2000 + answerSpan();
    static const std::string fault = BoomRules::NotOpenedFault;
    static const std::string raised = "ERROR: " + fault;
    static const std::string cleared = "Boom moved : " + fault + " cleared";
    if (text == raised) {
        m_notOpenedAt = m_t;
        return;
    }
    if (text != cleared)
        return;
    const bool moved = m_boomAwayAt >= m_notOpenedAt - slack || m_crossingUnderUpRead;
    // (The last truck the lane took for the passage.)
    const bool leftBlind = m_passage >= 0 && m_passages[m_passage].state == Passage::Exit
            && m_trucks[std::size_t(m_passages[m_passage].heirs.empty() ? m_passages[m_passage].truck
                                                                           : m_passages[m_passage].heirs.back())]
                       .leftWhileBlind;
    if (!moved && !leftBlind)
        fail("I4: " + fault + " cleared, the boom never moved");
    m_notOpenedAt = -1;
}

// ---- the boom's faults (I4, I5) ----

void Lane::restartRuns()
{
    for (Run *run : {&m_opening, &m_closing, &m_halfway, &m_idle, &m_loopB, &m_empty})
        run->since = -1;
}

// What the read's words show of each fault's condition, before the program
// takes them (a fault it raises on them is judged against them).
void Lane::runsBefore(const Request &r, bool gap)
{
    const std::uint32_t w = r.status;
    const bool restarting = BoomRules::restarting(w);
    const BoomRules::Position position = BoomRules::positionOf(w);
    const bool both = ((w >> 20) & 1) && ((w >> 23) & 1);
    if (gap || restarting)
        restartRuns();
    if (position == BoomRules::Down && !both)
        m_seenMoving = false;
    else if (BoomRules::awayFromClosed(w))
        m_seenMoving = true;
    // (A remote open holds the boom until it is read down once it was read away.)
    if (m_remoteOpenAt >= 0 && r.sentAt > m_remoteOpenAt && BoomRules::awayFromClosed(w))
        m_remoteSeenAway = true;
    else if (m_remoteOpenAt >= 0 && m_remoteSeenAway && BoomRules::positionOf(w) == BoomRules::Down)
        m_remoteOpenAt = -1;
    const bool waiting = m_passage >= 0 && m_passages[m_passage].state == Passage::Exit;
    if (!waiting || m_passage != m_loopBPassage)
        m_loopB.since = -1, m_loopB.early = -1;
    m_loopBPassage = waiting ? m_passage : -1;
    const bool loopBOccupied = BoomRules::soundLoop(r.loopB) && (r.loopB & 1);
    const bool loopsFree = BoomRules::soundLoop(r.loopB) && !(r.loopB & 1) && !(r.loopA & 1);
    const bool halfway = m_seenMoving && BoomRules::noPosition(w) && !BoomRules::controllerFault(w) && !restarting;
    // The lane idle: no passage waits (the idle-open fault's). Empty: the
    // waiting passage's truck is gone (beyond the dropout bound as the
    // program reads the loop), and no truck on the lane's loop.
    const bool idle = !waiting;
    const bool gone = waiting && truckGoneFor(m_passages[m_passage]);
    const bool held = m_remoteOpenAt >= 0 || ((w >> 13) & 1);
    const bool up = (BoomRules::awayFromClosed(w) && position != BoomRules::Closing) || both || halfway;
    const auto step = [&r](Run &run, bool holds, bool early) {
        if (!holds)
            run.since = -1;
        else if (run.since < 0)
            run.since = r.sentAt;
        if (!early)
            run.early = -1;
        else if (run.early < 0)
            run.early = r.sentAt;
    };
    step(m_opening, !restarting && position == BoomRules::Opening, position == BoomRules::Opening);
    step(m_closing, !restarting && position == BoomRules::Closing, position == BoomRules::Closing);
    step(m_halfway, halfway, halfway);
    step(m_idle, !restarting && position == BoomRules::Open && idle && !held, position == BoomRules::Open);
    step(m_loopB, !restarting && loopBOccupied && waiting, loopBOccupied && waiting);
    step(m_empty, !restarting && up && loopsFree && gone && !held && !laneLoop(), false);
}

// (I4) Each fault is raised once its condition has held its bound, and not
// cleared while it holds: late by one poll and one time-out per sending at
// most, and never early, judged from the read that first showed it.
void Lane::faultLog(const std::string &text)
{
    const bool error = text.compare(0, 7, "ERROR: ") == 0;
    if (!error && (text.size() < 8 || text.compare(text.size() - 8, 8, " cleared") != 0))
        return;
    const std::string &loopBFault = loopBFaultText();
    if (error) {
        const std::string fault = text.substr(7);
        const bool boomFault = fault == BoomRules::NotOpenedFault || fault == BoomRules::StuckOpeningFault
                || fault == BoomRules::StuckClosingFault || fault == BoomRules::HalfwayFault
                || fault == BoomRules::BothLimitsFault;
        const bool watchFault = fault == BoomRules::IdleOpenFault || fault == loopBFault
                || fault == noCrossingFaultText();
        if (boomFault)
            m_boomShown = fault;
        else if (watchFault)
            m_watchShown = fault;
        if (!m_reading)
            return;
        const std::int64_t at = m_reading->sentAt;
        const auto early = [&](const Run &run, std::int64_t held) {
            if (run.early < 0 || at - run.early < held)
                fail("I4: " + fault + " raised " + (run.early < 0 ? std::string("with no read showing it")
                                                                   : std::to_string(at - run.early) + " ms after the read that first showed it"));
        };
        const bool both = ((m_reading->status >> 20) & 1) && ((m_reading->status >> 23) & 1);
        if (fault == BoomRules::StuckOpeningFault)
            early(m_opening, BoomRules::OpenGraceMsec);
        else if (fault == BoomRules::StuckClosingFault)
            early(m_closing, BoomRules::OpenGraceMsec);
        else if (fault == BoomRules::HalfwayFault)
            early(m_halfway, BoomRules::OpenGraceMsec);
        else if (fault == BoomRules::IdleOpenFault)
            early(m_idle, BoomRules::IdleGraceMsec + 1);
        else if (fault == loopBFault)
            early(m_loopB, BoomRules::StuckBoundMsec + 1);
        else if (fault == BoomRules::BothLimitsFault && !both)
            fail("I4: " + fault + " raised on a word without both bits");
        return;
    }
    std::string fault;
    bool boomFault = false;
    if (text.rfind("Boom moved : ", 0) == 0 && text.size() > 21 && text.compare(text.size() - 8, 8, " cleared") == 0) {
        fault = text.substr(13, text.size() - 21);
        boomFault = true;
    } else if (text.size() > 10 && text.compare(text.size() - 10, 10, " : cleared") == 0) {
        fault = text.substr(0, text.size() - 10);
    } else {
        return;
    }
    if (boomFault && fault == m_boomShown)
        m_boomShown.clear();
    else if (!boomFault && fault == m_watchShown)
        m_watchShown.clear();
    if (!m_reading)
        return;
    const std::uint32_t w = m_reading->status;
    const BoomRules::Position position = BoomRules::positionOf(w);
    const bool both = ((w >> 20) & 1) && ((w >> 23) & 1);
    bool holds = false;
    if (fault == BoomRules::StuckOpeningFault)
        holds = position == BoomRules::Opening;
    else if (fault == BoomRules::StuckClosingFault)
        holds = position == BoomRules::Closing;
    else if (fault == BoomRules::HalfwayFault)
        holds = BoomRules::noPosition(w) && !BoomRules::restarting(w) && !BoomRules::controllerFault(w);
    else if (fault == BoomRules::BothLimitsFault)
        holds = both && position == BoomRules::Unknown;
    else if (fault == BoomRules::IdleOpenFault)
        holds = position == BoomRules::Open;
    else if (fault == loopBFault)
        holds = BoomRules::soundLoop(m_reading->loopB) && (m_reading->loopB & 1);
    if (holds)
        fail("I4: " + fault + " cleared while the read shows it still");
}

// After the program took the read: each fault whose condition has held its
// bound and the slack is shown (I4), and a boom up at an empty lane beyond
// the span and the slack has a fault shown (I5).
void Lane::runsAfter(const Request &r)
{
    const std::int64_t slack = BoomRules::PollMsec + answerSpan();
    const auto over = [&r, slack](const Run &run, std::int64_t bound) {
        return run.since >= 0 && r.sentAt - run.since > bound + slack;
    };
    const bool bothShown = m_boomShown == BoomRules::BothLimitsFault;
    if (over(m_opening, BoomRules::OpenGraceMsec) && m_boomShown != BoomRules::StuckOpeningFault && !bothShown)
        fail("I4: " + std::string(BoomRules::StuckOpeningFault) + " not raised, the boom read opening since "
             + std::to_string(m_opening.since) + " ms");
    else if (over(m_closing, BoomRules::OpenGraceMsec) && m_boomShown != BoomRules::StuckClosingFault && !bothShown)
        fail("I4: " + std::string(BoomRules::StuckClosingFault) + " not raised, the boom read closing since "
             + std::to_string(m_closing.since) + " ms");
    else if (over(m_halfway, BoomRules::OpenGraceMsec) && m_boomShown != BoomRules::HalfwayFault && !bothShown)
        fail("I4: " + std::string(BoomRules::HalfwayFault) + " not raised, the boom read between positions since "
             + std::to_string(m_halfway.since) + " ms");
    else if (over(m_idle, BoomRules::IdleGraceMsec) && m_watchShown.empty())
        fail("I4: " + std::string(BoomRules::IdleOpenFault) + " not raised, the boom read open at the idle lane since "
             + std::to_string(m_idle.since) + " ms");
    else if (over(m_loopB, m_rules->stuckBound()) && m_watchShown.empty())
        fail("I4: " + BoomRules::loopBOccupiedFault(m_rules->stuckBound()) + " not raised, loop B read occupied since "
             + std::to_string(m_loopB.since) + " ms");
    // (Whatever motion bits the word also carries.)
    else if (((r.status >> 20) & 1) && ((r.status >> 23) & 1) && !bothShown)
        fail("I4: " + std::string(BoomRules::BothLimitsFault) + " not shown on a word with both bits");
    else if (over(m_empty, BoomRules::IdleGraceMsec) && m_rules->state() != BoomRules::Error)
        fail("I5: the boom read up at an empty lane since " + std::to_string(m_empty.since) + " ms, and no fault shown");
    // (While a fault is shown the rule is waived: its span counts anew after.)
    if (m_rules->state() == BoomRules::Error)
        m_empty.since = -1;
}

// ---- the link ----

void Lane::send(Request r)
{
    r.sentAt = m_t;
    // The client sends reads and the close again after a time-out; an open
    // goes once.
    r.retries = r.purpose == Request::Open ? 0 : m_h.clientRetries;
    sendTry(r);
    m_inFlight.push_back(std::move(r));
}

void Lane::sendTry(Request &r)
{
    const int kind = (r.purpose == Request::Poll || r.purpose == Request::BoomRead) ? 0 : 1;
    const int slow = m_t < m_slowUntil ? m_slowExtra : 0;
    Try t;
    t.at = m_t;
    // One connection: requests reach the controller, and replies come back,
    // in the order they were sent.
    t.arriveAt = std::max<std::int64_t>(m_t + LinkMsec + slow / 2, m_lastArriveAt);
    t.replyAt = std::max<std::int64_t>(t.arriveAt + LinkMsec + slow - slow / 2, m_lastReplyAt);
    m_lastArriveAt = t.arriveAt;
    m_lastReplyAt = t.replyAt;
    if (m_loseRequest[kind] > 0) {
        --m_loseRequest[kind];
        t.lostRequest = true;
    } else if (m_loseReply[kind] > 0) {
        --m_loseReply[kind];
        t.lostReply = true;
    }
    r.tries.push_back(t);
}

// (I2) A blind period hides what the waiting passage's truck does in it,
// and after it until a read sent after it shows the boom up, or shows the
// boom closed, loop B free and the truck still on the lane's loop (or the
// open goes again for it): from then on its leaving is seen.
void Lane::endBlindForTruck(const Request &r)
{
    if (m_passage < 0 || m_passages[m_passage].state != Passage::Exit || !m_passages[m_passage].blind)
        return;
    Passage &p = m_passages[m_passage];
    if (BoomRules::restarting(r.status) || r.wordsAt <= p.blindAt || r.sentAt <= p.gapAt)
        return;
    const bool up = BoomRules::awayFromClosed(r.status) || (r.status & (1u << 20) && r.status & (1u << 23));
    const bool ownTruck = laneLoop() && (m_laneTruck == p.truck || (!p.heirs.empty() && m_laneTruck == p.heirs.back()));
    const bool waiting = BoomRules::closedReport(r.status) && BoomRules::soundLoop(r.loopB) && !(r.loopB & 1) && ownTruck;
    if (up || waiting)
        p.blind = false;
}

void Lane::readDone(const Request &r, bool valid)
{
    if (valid) {
        runsBefore(r, m_readSentAt >= 0 && m_t - m_readSentAt > BoomRules::UnseenMsec);
        m_readGapSeen = m_readGapSeen || (m_readSentAt >= 0 && m_t - m_readSentAt > BoomRules::UnseenMsec);
        m_readSinceStart = true;
        // Words answered long after the newest read before them was sent:
        // what happened in between nobody saw, as over a lost link.
        if (m_readSentAt >= 0 && m_t - m_readSentAt > BoomRules::UnseenMsec && m_passage >= 0
            && m_passages[m_passage].state == Passage::Exit && gateOpened(m_passages[m_passage])) {
            m_passages[m_passage].blind = true;
            m_passages[m_passage].gapAt = m_t;
            m_passages[m_passage].gapWhileWaiting = true;
            ownClosingSeen();
            const Passage &p = m_passages[m_passage];
            Truck &truck = m_trucks[std::size_t(p.heirs.empty() ? p.truck : p.heirs.back())];
            if (truck.leftLane && truck.leftAt > m_readSentAt)
                truck.leftWhileBlind = true;
            else if (truck.offAt >= 0 && truck.offAt > m_readSentAt) {
                // Off the lane's loop in the gap: gone in it, or back from it.
                truck.offBlind = true;
                if (m_passages[m_passage].truckGone && !offBeforeBoom(p, truck))
                    truck.leftWhileBlind = true;
            }
            else if ((truck.leftLane && truck.leftAtBoomUp) || (p.truckGone && truck.offAtBoomUp))
                m_passages[m_passage].gapAfterLeftAtBoomUp = true;
        }
        m_readSentAt = std::max(m_readSentAt, r.sentAt);
        if (BoomRules::restarting(r.status)) {
            if (m_lastRestartRead <= m_lastSoundRead)
                m_restartSeenAt = r.sentAt;
            m_lastRestartRead = std::max(m_lastRestartRead, r.sentAt);
        } else if (m_lastRestartRead > m_lastSoundRead) {
            m_restartSeenEnd = r.sentAt;
        }
        if (!BoomRules::restarting(r.status)) {
            const bool waiting = m_passage >= 0 && m_passages[m_passage].state == Passage::Exit
                    && r.sentAt >= m_passages[m_passage].exitAt;
            const bool loopBOccupied = BoomRules::soundLoop(r.loopB) && (r.loopB & 1);
            if (waiting && loopBOccupied
                && (BoomRules::awayFromClosed(r.status) || ((r.status >> 20) & 1 && (r.status >> 23) & 1)))
                m_crossingUnderUpRead = true;
            // Loop B read occupied under the boom up (any word but a
            // closed report) with no truck crossing it: a vehicle that is not
            // there, or a nose.
            if (waiting && loopBOccupied && !BoomRules::closedReport(r.status) && r.crossing < 0)
                m_passages[m_passage].phantomWhileWaiting = true;
            m_lastSoundRead = std::max(m_lastSoundRead, r.sentAt);
            // Seen crossing: loop B read free since its passage reached
            // Exit, then occupied by it under the boom up. (Under a boom
            // read down, a restart's on a crossing truck, it cannot be told
            // from a truck nosing onto loop B at the closed boom.)
            if (!(r.loopB & 1))
                m_loopBFreeRead = std::max(m_loopBFreeRead, r.sentAt);
            else if (r.crossing >= 0 && BoomRules::soundLoop(r.loopB) && !BoomRules::closedReport(r.status)) {
                // (Not a read that follows a vehicle on the lane's loop once
                // the passage's truck was gone: that reading is the next
                // vehicle's, as the README decides.)
                Truck &crossing = m_trucks[std::size_t(r.crossing)];
                const Passage *own = crossing.passage >= 0 ? &m_passages[std::size_t(crossing.passage)] : nullptr;
                if (own && m_loopBFreeRead > own->exitAt && !(own->nextOnLoopAt >= 0 && m_t >= own->nextOnLoopAt))
                    crossing.crossSeen = true;
            }
        }
        endBlindForTruck(r);
        if (m_ownCloseAt >= 0 && r.sentAt > m_ownCloseAt && BoomRules::closedReport(r.status))
            m_ownCloseAt = -1;
        if (BoomRules::closedReport(r.status))
            m_downReadSentAt = std::max(m_downReadSentAt, r.sentAt);
        m_reading = &r;
        m_rules->read(r.id, r.sentAt, m_t, r.status, r.loopA, r.loopB, laneLoop());
        drain();
        m_reading = nullptr;
        runsAfter(r);
    }
    if (r.purpose == Request::Poll) {
        m_pollOutstanding = false;
        if (m_connected)
            m_nextPoll = m_t + BoomRules::PollMsec;
    } else {
        decide(r.mayHaveRun, valid ? BoomRules::readingOf(r.status) : BoomRules::NoReading, r.attempt);
    }
}

void Lane::reply(Request &r)
{
    switch (r.purpose) {
    case Request::Poll:
    case Request::BoomRead:
        readDone(r, true);
        break;
    case Request::Open:
    case Request::Close:
    case Request::Delete:
        m_rules->settle(r.id, BoomRules::Fate::Reply, m_t);
        drain();
        break;
    }
}

void Lane::timeOut(Request &r)
{
    switch (r.purpose) {
    case Request::Poll:
    case Request::BoomRead:
        NOTE("read timed out: the link is dropped");
        // A read that times out drops the link; the read ends after it.
        cutLink(false);
        readDone(r, false);
        break;
    case Request::Open:
        m_remoteMayHold = m_remoteMayHold || r.remote;
        m_rules->settle(r.id, BoomRules::Fate::TimedOut, m_t, "Response timeout.");
        drain();
        break;
    case Request::Close:
    case Request::Delete:
        m_rules->settle(r.id, BoomRules::Fate::Refused, m_t, "Response timeout.");
        drain();
        break;
    }
}

// The client's link ends: it reports that first, then fails what was pending on it.
void Lane::cutLink(bool fieldCut)
{
    NOTE(fieldCut ? "link cut" : "link dropped");
    m_linkLostAt = m_t;
    restartRuns();
    m_readSentAt = -1; // (the gap to the first read over the next link is the lost link's)
    m_connected = false;
    m_reconnectAt = m_t + ReconnectMsec;
    m_nextPoll = -1;
    blindNow();
    m_rules->linkLost(m_t);
    drain();
    std::vector<Request> pending;
    pending.swap(m_inFlight);
    for (Request &r : pending) {
        switch (r.purpose) {
        case Request::Poll:
        case Request::BoomRead:
            readDone(r, false);
            break;
        case Request::Open:
            m_remoteMayHold = m_remoteMayHold || r.remote;
            m_rules->settle(r.id, BoomRules::Fate::Aborted, m_t, "Reply aborted due to connection closure.");
            drain();
            break;
        case Request::Close:
        case Request::Delete:
            m_rules->settle(r.id, BoomRules::Fate::Refused, m_t, "Reply aborted due to connection closure.");
            drain();
            break;
        }
    }
}

// The first answer back to any sending of a request, before its last one timed out.
const Try *Lane::answerOf(const Request &r) const
{
    const std::int64_t deadline = r.tries.back().at + TimeoutMsec;
    const Try *answer = nullptr;
    for (const Try &t : r.tries) {
        if (t.arrived && !t.lostReply && m_t >= t.replyAt && t.replyAt < deadline && (!answer || t.replyAt < answer->replyAt))
            answer = &t;
    }
    return answer;
}

// Each sending of a request reaches the controller when due; a command
// takes effect there.
void Lane::arrive(Request &r)
{
    for (Try &t : r.tries) {
        if (t.arrived || t.lostRequest || m_t < t.arriveAt)
            continue;
        t.arrived = true;
        t.status = m_ctl.status();
        t.loopB = m_ctl.loopBWord();
        t.crossing = m_loopBTruck;
        if (r.purpose == Request::Open || r.purpose == Request::Close || r.purpose == Request::Delete) {
            // A restarting controller reports its words (all zero), and
            // takes no command: it does not answer one.
            if (m_ctl.restarting) {
                t.lostReply = true;
            } else if (m_ctl.notReady()) {
                NOTE("controller not ready: drops command " + std::to_string(r.value));
                // (A remote open it answers and drops is one taken to the
                // terminal: it holds the boom all the same.)
                if (r.remote && (r.value == 1 || r.value == 4))
                    m_remoteMayHold = true;
            } else {
                NOTE("controller takes command " + std::to_string(r.value));
                // A boom a remote request opened stays open as the
                // controller keeps it, whatever became of the reply.
                if (r.remote && (r.value == 1 || r.value == 4))
                    m_remoteHeldOpen = true;
                else if (r.remote && r.value == 2) {
                    m_remoteCloseOverHold = m_remoteHeldOpen;
                    m_remoteHeldOpen = false;
                    m_remoteMayHold = false;
                }
                // A close sent before the passage waited, sent again by
                // the client, closes the boom in front of its truck as one
                // sent while it waits does.
                if (r.purpose == Request::Close && &t != &r.tries.front() && m_passage >= 0
                    && m_passages[m_passage].state == Passage::Exit)
                    m_passages[m_passage].closeWhileWaiting = true;
            }
            m_ctl.command(r.value, m_t);
            if (r.remote && r.value == 2 && m_ctl.closeHeld)
                m_ctl.closeHeldRemote = true;
        }
    }
}

void Lane::stepLink()
{
    if (!m_fieldLinkUp && m_t >= m_linkCutUntil)
        m_fieldLinkUp = true;
    if (blocked()) {
        // The field goes on: requests sent reach the controller.
        for (Request &r : m_inFlight)
            arrive(r);
        return;
    }
    if (!m_connected && m_t >= m_reconnectAt) {
        if (m_fieldLinkUp) {
            NOTE("link up");
            m_connected = true;
            m_rules->linkUp(m_t);
            drain();
            m_nextPoll = m_t + BoomRules::PollMsec;
        } else {
            m_rules->linkLost(m_t);
            drain();
            m_reconnectAt = m_t + ReconnectMsec;
        }
    }
    // Requests reach the controller, replies come back, or time out.
    for (std::size_t i = 0; i < m_inFlight.size();) {
        Request &r = m_inFlight[i];
        arrive(r);
        const Try *answer = answerOf(r);
        if (!answer && m_t >= r.tries.back().at + TimeoutMsec && r.retries > 0) {
            --r.retries;
            NOTE("request " + std::to_string(r.id) + " sent again after a time-out");
            sendTry(r);
            ++i;
            continue;
        }
        if (!answer && m_t < r.tries.back().at + TimeoutMsec) {
            ++i;
            continue;
        }
        // Answers come back in the order the controller gave them, whatever
        // order the requests were first sent in.
        if (answer) {
            for (std::size_t k = 0; k < m_inFlight.size(); ++k) {
                const Try *other = answerOf(m_inFlight[k]);
                if (other
                    && (other->replyAt < answer->replyAt
                        || (other->replyAt == answer->replyAt && other->arriveAt < answer->arriveAt)
                        || (other->replyAt == answer->replyAt && other->arriveAt == answer->arriveAt && k < i))) {
                    answer = other;
                    i = k;
                }
            }
        }
        Request done = std::move(m_inFlight[i]);
        if (answer) {
            done.status = answer->status;
            done.loopB = answer->loopB;
            done.crossing = answer->crossing;
            done.wordsAt = answer->arriveAt;
        }
        m_inFlight.erase(m_inFlight.begin() + std::ptrdiff_t(i));
        if (answer)
            reply(done);
        else
            timeOut(done);
        if (!m_connected && m_inFlight.empty())
            break;
        i = 0; // the list may have changed under us
    }
    if (m_connected && !m_pollOutstanding && m_nextPoll >= 0 && m_t >= m_nextPoll) {
        Request r{Request::Poll};
        r.id = m_rules->readSent(m_t);
        m_pollOutstanding = true;
        m_nextPoll = -1;
        send(std::move(r));
    }
}

void Lane::sendCommand(Request::Purpose purpose, int value, bool remote, std::function<void(bool)> settled)
{
    if (!m_connected) {
        settled(false);
        return;
    }
    Request r{purpose};
    r.value = value;
    const BoomRules::Command command = purpose == Request::Close ? BoomRules::Command::Close
            : purpose == Request::Delete                         ? BoomRules::Command::Delete
            : value == 4                                          ? BoomRules::Command::PriorityOpen
                                                                  : BoomRules::Command::RemoteOpen;
    r.id = m_rules->handOver(command, m_t);
    m_lastCommandAt = m_t;
    r.remote = remote;
    if (purpose == Request::Open)
        m_lastOpenAt = m_t;
    if (purpose == Request::Open && remote)
        m_remoteOpenAt = m_t, m_remoteSeenAway = false;
    else if (purpose == Request::Close)
        m_remoteOpenAt = -1;
    // (The operator's: the terminal's own close at an empty lane is no exception.)
    if (purpose == Request::Close && remote && m_passage >= 0 && m_passages[m_passage].state == Passage::Exit)
        m_passages[m_passage].closeWhileWaiting = true;
    m_commands[r.id] = [settled](bool done, bool) { settled(done); };
    drain();
    send(std::move(r));
}

// ---- remote requests ----

void Lane::remoteOpen(bool priority)
{
    ++m_remoteUnanswered;
    if (m_passage >= 0 && m_passages[m_passage].state == Passage::Exit && m_connected)
        m_passages[m_passage].remoteOpenWhileWaiting = true;
    sendCommand(Request::Open, priority ? 4 : 1, true, [this](bool) { --m_remoteUnanswered; });
}

void Lane::remoteClose()
{
    ++m_remoteUnanswered;
    auto closeStep = [this]() {
        sendCommand(Request::Close, 2, true, [this](bool) { --m_remoteUnanswered; });
    };
    if (!m_rules->isPriority()) {
        closeStep();
        return;
    }
    sendCommand(Request::Delete, 0, true, [this, closeStep](bool done) {
        if (done)
            closeStep();
        else
            --m_remoteUnanswered;
    });
}

// ---- the engine ----

void Lane::toExit()
{
    Passage &p = m_passages[m_passage];
    p.state = Passage::Exit;
    p.exitAt = m_t;
    m_crossingUnderUpRead = false;
    NOTE("passage " + std::to_string(m_passage) + " in Exit");
    // (The controller's own closing under way as it begins to wait is one
    // the terminal did not command, as one that begins while it waits.)
    if (m_ctl.boom == Boom::Closing && m_ctl.ownClosing)
        m_ownCloseAt = m_t;
    m_rules->passageWaiting(true, m_t);
    drain();
    openFirst();
}

void Lane::openFirst()
{
    ++m_attempt;
    m_retryAt = -1;
    decide(false, BoomRules::NoReading, m_attempt, true);
}

void Lane::writeOpen(bool mayHaveRun)
{
    Passage &p = m_passages[m_passage];
    if (!m_connected) {
        NOTE("open not sent: not connected");
        openAgainLater(mayHaveRun);
        return;
    }
    const std::uint64_t id = m_rules->handOver(BoomRules::Command::PassageOpen, m_t);
    m_lastOpenAt = m_t;
    // (I1) A passage's open goes, first or again, only for its own truck on the lane's loop.
    {
        const Truck &truck = m_trucks[std::size_t(p.truck)];
        const bool heirOn = !p.heirs.empty() && m_laneTruck == p.heirs.back()
                && !m_trucks[std::size_t(m_laneTruck)].offLoop;
        if ((truck.where == Truck::Gone || truck.leftLane || truck.offLoop || p.truckGone) && !heirOn && !truck.leftUnread)
            fail("I1: an open sent for passage " + std::to_string(m_passage) + " whose truck "
                 + (p.truckGone ? "is gone" : truck.offLoop ? "is off the lane's loop" : "has left"));
    }
    // A program that never read the boom cannot tell a motion left over from
    // before its start (an earlier run's commands) from its open's own.
    if (!p.firstOpenSent && !m_readSinceStart
        && (m_ctl.boom == Boom::Opening || (m_ctl.boom == Boom::Stopped && m_ctl.target == Boom::Open) || m_ctl.startAt >= 0))
        p.openToUnread = true;
    // (An open that goes again for the truck still on the lane's loop ends
    // what a blind period before it hid of that truck.)
    if (p.firstOpenSent)
        p.blind = false;
    p.firstOpenSent = true;
    // Handed over to a controller last seen restarting: blind from the start.
    if (m_lastRestartRead > m_lastSoundRead)
        p.blind = true;
    NOTE("passage open " + std::to_string(id));
    const int passage = m_passage;
    m_commands[id] = [this, passage, mayHaveRun](bool done, bool mayHaveRunNow) {
        if (done || m_passage != passage || m_passages[passage].state != Passage::Exit)
            return;
        openAgainLater(mayHaveRun || mayHaveRunNow);
    };
    drain();
    Request r{Request::Open};
    r.id = id;
    r.value = 1;
    send(std::move(r));
}

void Lane::openAgainLater(bool mayHaveRun)
{
    ++m_attempt;
    m_retryAt = m_t + RetryMsec;
    m_retryMayHaveRun = mayHaveRun;
}

void Lane::sendOpen(bool mayHaveRun, std::uint64_t attempt)
{
    if (!mayHaveRun) {
        decide(false, BoomRules::NoReading, attempt);
        return;
    }
    if (!m_connected) {
        decide(true, BoomRules::NoReading, attempt);
        return;
    }
    Request r{Request::BoomRead};
    r.id = m_rules->readSent(m_t);
    r.attempt = attempt;
    r.mayHaveRun = true;
    send(std::move(r));
}

void Lane::decide(bool mayHaveRun, BoomRules::Reading reading, std::uint64_t attempt, bool first)
{
    if (m_passage < 0 || m_passages[m_passage].state != Passage::Exit || attempt != m_attempt)
        return;
    std::string why;
    const BoomRules::Resend resend = m_rules->mayOpenAgain(first, mayHaveRun, reading, laneLoop(), &why);
    if (resend == BoomRules::Resend::Send) {
        writeOpen(mayHaveRun);
        return;
    }
    NOTE("open held: " + why);
    if (resend == BoomRules::Resend::Hold)
        openAgainLater(mayHaveRun);
}

void Lane::passageEnds(bool passed)
{
    Passage &p = m_passages[m_passage];
    p.state = Passage::PostExit;
    p.passed = passed;
    p.endAt = m_t;
    NOTE("passage " + std::to_string(m_passage) + " passed");
    m_resetAt = m_t + ResetMsec;
    m_retryAt = -1;
    ++m_attempt;
    m_rules->passageWaiting(false, m_t);
    m_rules->followTruck(false, laneLoop(), m_t);
    // (I2) Passed only if its truck crossed under a boom that was up, save
    // a truck gone from the lane's loop in a blind period (the lost-link
    // rule), a close command while it waited, a loop B that read a vehicle,
    // or a boom in motion the program had never read as its open went.
    const Truck &truck = m_trucks[std::size_t(p.truck)];
    if (!truck.crossed && !p.heirCrossed(m_trucks) && !truck.leftWhileBlind && !p.closeWhileWaiting && !p.phantomWhileWaiting
        && !p.openToUnread && !p.gapAfterLeftAtBoomUp)
        fail("I2: passage " + std::to_string(m_passage) + " recorded as passed, its truck "
             + (truck.leftLane ? "backed off" : "still at the boom"));
    ++m_verdict.passed;
    drain();
}

// The passage ends, not passed: its truck gone, and it could not have
// crossed. (I2) A truck seen crossing ends its passage as passed.
void Lane::passageNotCrossed()
{
    Passage &p = m_passages[m_passage];
    p.state = Passage::PostExit;
    p.notCrossed = true;
    p.endAt = m_t;
    ++m_verdict.notCrossed;
    NOTE("passage " + std::to_string(m_passage) + " ends, not passed: its truck left before crossing");
    m_resetAt = m_t + ResetMsec;
    m_retryAt = -1;
    ++m_attempt;
    m_rules->passageWaiting(false, m_t);
    m_rules->followTruck(false, laneLoop(), m_t);
    const Truck &truck = m_trucks[std::size_t(p.truck)];
    // (Save one that left the lane's loop in a blind period: the lost-link
    // rule's case, where a next truck within the dropout bound kept it
    // hidden; or one that left while the program was blocked, the next
    // truck on the loop by the time it ran again: one truck to the program,
    // whose crossing it takes for that truck's nose on loop B.)
    if (truck.crossed && truck.crossSeen && !truck.leftWhileBlind && !truck.leftUnread)
        fail("I2: passage " + std::to_string(m_passage) + " ended, not passed, its truck seen crossing");
    if (!truck.leftLane && !p.truckGone)
        fail("I2: passage " + std::to_string(m_passage) + " ended, not passed, its truck still at the boom");
    drain();
}

// The engine follows the passage's truck from its card work on.
void Lane::laneLoopFreed()
{
    if (blocked()) {
        m_laneFreedBlocked = true;
        return;
    }
    if (m_passage < 0 || m_passages[m_passage].state == Passage::PostExit)
        return;
    NOTE("vehicleLeft");
    m_laneFreedToldAt = m_t;
    m_rules->laneLoopFreed(m_t);
    drain();
}

void Lane::laneLoopOccupied()
{
    if (blocked()) {
        m_laneOccupiedBlocked = true;
        return;
    }
    if (m_passage < 0 || m_passages[m_passage].state == Passage::PostExit)
        return;
    NOTE("vehiclePresent");
    Passage &p = m_passages[m_passage];
    if (p.nextOnLoopAt < 0 && truckGoneFor(p))
        p.nextOnLoopAt = m_t;
    m_rules->laneLoopOccupied(m_t);
    drain();
}

// The truck on the lane's loop goes off it for that long, and comes back.
void Lane::truckOff(Truck &truck, int msec)
{
    truck.offLoop = true;
    truck.offAt = m_t;
    truck.offAtBoomUp = m_ctl.boom != Boom::Down;
    // (Only at the boom: a boom up before its passage reached it, left open
    // or opened by another's request, was not opened for it.)
    truck.offAtHeldOpen = truck.passage >= 0 && m_passages[std::size_t(truck.passage)].state == Passage::Exit
            && (m_passages[std::size_t(truck.passage)].firstOpenSent || m_rules->isOpen());
    truck.offReadAt = blocked() ? m_blockedUntil : m_t;
    truck.offBlind = !m_connected || m_ctl.looksRestarting() || m_lastRestartRead > m_lastSoundRead;
    // (Or after a blind period of the waiting passage, before a read sent
    // after it showed the boom up or the truck waiting: as it went off.)
    if (m_passage >= 0 && truck.passage == m_passage && m_passages[m_passage].state == Passage::Exit && m_passages[m_passage].blind)
        truck.offBlind = true;
    truck.backAt = m_t + msec;
    NOTE("truck " + std::to_string(m_laneTruck) + " off the lane's loop for " + std::to_string(msec) + " ms");
    ownClosingSeen();
    laneLoopFreed();
}

void Lane::stepEngine()
{
    if (blocked())
        return;
    if (m_passage >= 0 && m_passages[m_passage].state == Passage::PostExit && m_t >= m_resetAt) {
        m_passage = -1;
        m_resetAt = -1;
    }
    // (The last half minute only settles what is under way.)
    // (Not for a long truck already crossing.)
    if (m_passage < 0 && m_laneTruck >= 0 && m_trucks[std::size_t(m_laneTruck)].where == Truck::OnLane
        && m_t < m_h.end - 30000) {
        Truck &truck = m_trucks[std::size_t(m_laneTruck)];
        Passage p;
        p.truck = m_laneTruck;
        p.startAt = m_t;
        p.exitAt = m_t + m_h.toExitMsec;
        if (truck.passage >= 0 && !m_passages[std::size_t(truck.passage)].passed
            && !m_passages[std::size_t(truck.passage)].notCrossed
            && m_passages[std::size_t(truck.passage)].state != Passage::Cut)
            return;
        // (Once gone and back, it is a new vehicle to the lane.)
        if (truck.offLoop)
            return;
        truck.returned = false;
        truck.leftWhileBlind = false;
        truck.leaveAt = -1;
        truck.boomUpAt = -1;
        m_passages.push_back(p);
        m_passage = int(m_passages.size()) - 1;
        truck.passage = m_passage;
        ++m_verdict.passages;
        NOTE("passage " + std::to_string(m_passage) + " for truck " + std::to_string(m_laneTruck));
        m_rules->followTruck(true, laneLoop(), m_t);
        drain();
    }
    if (m_passage >= 0 && m_passages[m_passage].state == Passage::Busy && m_t >= m_passages[m_passage].exitAt)
        toExit();
    if (m_passage >= 0 && m_passages[m_passage].state == Passage::Exit && m_retryAt >= 0 && m_t >= m_retryAt) {
        m_retryAt = -1;
        sendOpen(m_retryMayHaveRun, m_attempt);
    }
}

// ---- the trucks ----

void Lane::stepTrucks()
{
    // Loop B frees behind a crossing truck.
    if (m_loopBTruck >= 0 && m_t >= m_loopBLeaveAt) {
        m_trucks[std::size_t(m_loopBTruck)].where = Truck::Gone;
        m_loopBTruck = -1;
        m_ctl.truckOnB = false;
    }
    // The next truck drives onto the lane's loop once the lane is clear;
    // behind one that backed off, only once that one is out of its way
    // (after the dropout bound).
    // One queued nose to tail drives on as soon as the one before it left the
    // loop, whatever that one does next.
    if (m_laneTruck < 0) {
        for (std::size_t i = 0; i < m_trucks.size(); ++i) {
            if (m_trucks[i].where == Truck::Queued) {
                const bool clear = m_loopBTruck < 0 && m_t > m_backedOffAt + BoomRules::DropoutMsec;
                const bool noseToTail = m_trucks[i].follow > 0 && m_laneLeftAt >= 0 && m_t >= m_laneLeftAt + m_trucks[i].follow;
                if (!clear && !noseToTail)
                    break;
                m_trucks[i].where = Truck::OnLane;
                m_laneTruck = int(i);
                NOTE("truck " + std::to_string(i) + " on the lane's loop");
                // Within the dropout bound of a truck that backed off, the
                // next one is the same truck to the lane: it takes over the
                // passage (the terminal cannot tell them apart).
                if (m_passage >= 0
                    && (m_passages[m_passage].state == Passage::Busy || m_passages[m_passage].state == Passage::Exit)) {
                    Passage &p = m_passages[m_passage];
                    const int last = p.heirs.empty() ? p.truck : p.heirs.back();
                    const Truck &old = m_trucks[std::size_t(last)];
                    // (As the program reads it: once it runs again, where it is blocked.)
                    const std::int64_t readAt = blocked() ? m_blockedUntil : m_t;
                    if (old.leftLane && readAt - old.leftReadAt <= BoomRules::DropoutMsec) {
                        NOTE("truck " + std::to_string(i) + " takes over passage " + std::to_string(m_passage));
                        p.heirs.push_back(int(i));
                        m_trucks[i].passage = m_passage;
                        // (What the lane saw of the one before is what it saw of this one.)
                        m_trucks[i].leftWhileBlind = old.leftWhileBlind;
                        // (One that crossed leaves its passage to the boom closing behind it.)
                        if (!m_trucks[std::size_t(p.truck)].crossed)
                            p.truck = int(i);
                    }
                }
                laneLoopOccupied();
                break;
            }
        }
    }
    if (m_laneTruck < 0)
        return;
    Truck &truck = m_trucks[std::size_t(m_laneTruck)];
    // A long truck leaves the lane's loop once its rear is past it.
    if (truck.laneFreeAt >= 0) {
        if (m_t >= truck.laneFreeAt)
            leaveLane(true);
        return;
    }
    if (truck.passage < 0)
        return;
    Passage &p = m_passages[std::size_t(truck.passage)];
    // A truck that rolls back off the lane's loop as its card is handed
    // over, and onto it again: within the dropout bound the same truck to
    // the lane, beyond it gone (its return is a new vehicle).
    if (truck.rollOff > 0 && truck.backAt < 0 && p.state == Passage::Busy && m_t >= p.exitAt - 500)
        truckOff(truck, truck.rollOff);
    if (truck.offLoop) {
        // (The dropout bound counts as the program reads the loop: from the
        // moment it read it free to the one it reads it occupied again.)
        const std::int64_t readAt = m_t >= truck.backAt && blocked() ? m_blockedUntil : m_t;
        if (!p.truckGone && readAt - truck.offReadAt > BoomRules::DropoutMsec && p.state != Passage::Cut) {
            p.truckGone = true;
            m_anyTruckGone = true;
            // Gone as it went off the loop: in a blind period, or just
            // before one with no read since, at a gate opened for it.
            truck.leftWhileBlind = (p.blind && !offBeforeBoom(p, truck))
                    || (gateOpened(p) && !offBeforeBoom(p, truck)
                    && (truck.offBlind
                        || (m_lastSoundRead < truck.offAt
                            && (m_linkLostAt >= truck.offAt || m_lastRestartRead >= truck.offAt))));
            // (Just before a lost link, no read sent since, at a gate the
            // program held open for it, gone once its passage waited at the
            // boom: the lost-link rule's own case.)
            truck.offBeforeLinkLoss = p.state == Passage::Exit && truck.offAtHeldOpen && m_lastSoundRead < truck.offAt
                    && m_linkLostAt >= truck.offAt;
        }
        if (m_t < truck.backAt)
            return;
        truck.offLoop = false;
        truck.returned = p.truckGone;
        NOTE("truck " + std::to_string(m_laneTruck) + " back on the lane's loop");
        laneLoopOccupied();
    }
    if (truck.returned)
        return;
    if (p.state == Passage::Busy)
        return;
    const bool atExit = p.state == Passage::Exit || p.state == Passage::PostExit || p.state == Passage::Cut;
    if (!atExit)
        return;
    const bool boomUp = m_ctl.boom == Boom::Open;
    if (truck.leaveAt < 0)
        truck.leaveAt = m_t + truck.patience;
    auto leave = [this, &truck](bool crossing) {
        const int index = m_laneTruck;
        NOTE("truck " + std::to_string(index) + (crossing ? " crosses" : " backs off"));
        if (!crossing) {
            m_backedOffAt = m_t;
            truck.where = Truck::Gone;
            leaveLane(false);
            return;
        }
        truck.where = Truck::OnLoopB;
        truck.crossed = true;
        m_loopBTruck = index;
        m_loopBLeaveAt = m_t + truck.onLoopB;
        m_ctl.truckOnB = true;
        if (truck.overlap > 0)
            truck.laneFreeAt = m_t + truck.overlap;
        else
            leaveLane(true);
    };
    if (truck.behaviour == Crosses) {
        // (One queued nose to tail waits for loop B to be clear of the truck before it.)
        if (!boomUp || m_loopBTruck >= 0) {
            truck.boomUpAt = -1;
            return;
        }
        if (truck.boomUpAt < 0)
            truck.boomUpAt = m_t;
        if (m_t - truck.boomUpAt >= std::min(truck.patience, 5000))
            leave(true);
        return;
    }
    if (m_t >= truck.leaveAt)
        leave(false);
}

void Lane::leaveLane(bool crossing)
{
    Truck &truck = m_trucks[std::size_t(m_laneTruck)];
    truck.leftLane = true;
    truck.leftAt = m_t;
    truck.leftReadAt = blocked() ? m_blockedUntil : m_t;
    truck.leftAtOpenBoom = m_ctl.boom == Boom::Open;
    truck.leftAtBoomUp = m_ctl.boom != Boom::Down;
    truck.laneFreeAt = -1;
    m_laneLeftAt = m_t;
    const Passage &own = m_passages[std::size_t(truck.passage)];
    // Blind: the link or the controller is, or the last read the rules
    // had showed a restarting controller.
    truck.leftWhileBlind = own.blind || (gateOpened(own) && m_lastRestartRead > m_lastSoundRead);
    if (crossing && truck.overlap > 0)
        NOTE("truck " + std::to_string(m_laneTruck) + " off the lane's loop");
    m_laneTruck = -1;
    ownClosingSeen();
    laneLoopFreed();
}

// The controller closed the boom by itself while the passage waited, and its
// truck is off the lane's loop before a read showed the boom down: to the
// terminal that is the closing behind a truck that crossed between two reads.
void Lane::ownClosingSeen()
{
    if (m_passage < 0 || m_passages[m_passage].state != Passage::Exit)
        return;
    Passage &p = m_passages[m_passage];
    // (The lane's loop free since the boom went up for it, or a read gap
    // since, in which the program may not have read its loop.)
    if (!laneLoop() && (m_ctl.boom != Boom::Down || m_t < m_ctl.bothUntil))
        p.freedWhileUp = true;
    // (Or told free since the last read that showed the boom down: the
    // boom may have been up unseen then, for all the program knows; since
    // the passage began, as a loop freed under an earlier one was no truck
    // of this one leaving.)
    const bool freedSinceDownRead = m_laneFreedToldAt >= 0 && m_laneFreedToldAt >= m_downReadSentAt
            && m_laneFreedToldAt >= p.startAt;
    if (m_ownCloseAt >= 0 && (!laneLoop() || p.freedWhileUp || p.gapWhileWaiting || freedSinceDownRead))
        p.closeWhileWaiting = true;
}

// ---- the verdict once the field has been sound for a while ----

void Lane::finalChecks()
{
    if (!m_verdict.violation.empty())
        return;
    // (I3) Every command settled, every remote request answered. (One
    // handed over just before the end may still be on its way.)
    const bool lastOnItsWay = m_lastCommandAt >= 0 && m_t - m_lastCommandAt <= answerSpan() + BoomRules::PollMsec;
    if ((!m_commands.empty() || m_rules->unsettled() != 0) && !lastOnItsWay)
        fail("I3: " + std::to_string(m_commands.size()) + " commands never settled");
    if (m_remoteUnanswered != 0)
        fail("I3: " + std::to_string(m_remoteUnanswered) + " remote requests never answered");
    // A loop B detector stuck, while it is, or a boom held open by a remote
    // request (with priority or not), while it holds it, keeps a passage
    // waiting as the controller keeps the boom.
    const bool stuckDetector = m_t < m_ctl.stuckUntil || m_ctl.priority
            || ((m_remoteHeldOpen || m_remoteMayHold) && m_ctl.boom == Boom::Open);
    // The bounds: the boom open with no crossing is reported after the
    // stuck bound; an open goes within a few polls and reconnections.
    // (The boom may still be on its way up as the truck leaves: its start
    // lag and travel come before the stuck bound.)
    const std::int64_t goneBound = BoomRules::StuckBoundMsec + m_h.startLagMsec + m_h.travelMsec + 10000;
    const std::int64_t waitBound = 30000;
    // (The main thread blocked, in a field otherwise sound.)
    bool onlyBlocks = m_kinds.count(Event::Blocked) != 0 && !m_h.boomOpenAtStart;
    for (const int kind : m_kinds)
        onlyBlocks = onlyBlocks && (kind == Event::Truck || kind == Event::Blocked);
    for (std::size_t i = 0; i < m_passages.size(); ++i) {
        const Passage &p = m_passages[i];
        const Truck &truck = m_trucks[std::size_t(p.truck)];
        if (p.state != Passage::Exit)
            continue;
        const std::int64_t since = std::max<std::int64_t>(
                m_h.faultsEnd, truck.leftLane ? truck.leftAt : p.truckGone ? truck.offAt : p.exitAt);
        // (I3 counts from the last truck the lane took for the passage: a
        // next one on the lane's loop within the dropout bound of the one
        // before leaving it is the same truck to the lane.)
        const Truck &last = m_trucks[std::size_t(p.heirs.empty() ? p.truck : p.heirs.back())];
        const bool lastGone = last.leftLane || p.truckGone;
        const std::int64_t lastSince = std::max<std::int64_t>(
                m_h.faultsEnd, last.leftLane ? last.leftAt : p.truckGone ? std::max(truck.offAt, last.offAt) : p.exitAt);
        // (I2) A truck seen crossing ends its passage as passed once the boom
        // is down behind it. (One that crossed between two reads, the boom's
        // closing behind it hidden by a restart, is a truck gone below.) So
        // does any truck that crossed where the only fault was the program's
        // main thread blocked: the read gap's blind period. (Save one that
        // left while the program was blocked, the next truck on the lane's
        // loop by the time it ran again: one truck to the program, which
        // serves that next one as it; I3 follows the passage from it.)
        if (truck.crossed && (truck.crossSeen || (onlyBlocks && p.blockedWhileWaiting)) && !truck.leftUnread && !stuckDetector
            && m_ctl.boom == Boom::Down && m_t - since > waitBound)
            fail("I2: passage " + std::to_string(i) + " still waits, its truck crossed");
        // (I2) A truck gone off the lane's loop just before a lost link, no
        // read sent since, at a gate the program held open for it, ends its
        // passage as passed at the next closed report (the lost-link rule):
        // no fault shown instead keeps it waiting, whatever holds the boom
        // up for later vehicles.
        else if (p.truckGone && truck.offBeforeLinkLoss && m_ctl.boom == Boom::Down && m_connected
                 && m_t - lastSince > waitBound)
            fail("I2: passage " + std::to_string(i) + " still waits, its truck gone just before a lost link at a gate opened for it");
        // (I3) A truck gone: its passage ended, or its fault shown.
        else if (lastGone && !stuckDetector && m_t - lastSince > goneBound
                 && (m_rules->state() != BoomRules::Error || m_rules->reason() == BoomRules::DisconnectedReason))
            fail("I3: passage " + std::to_string(i) + " waits for a truck that left, and no fault is shown");
        // (I3) A truck waiting at a closed boom gets its open (counted from
        // the boom last up: one the terminal closed behind a truck it took
        // as gone, a next one on the loop, ends that passage first). So
        // does the next truck the program took for one that left while it
        // was blocked.
        else if ((!(truck.leftLane || p.truckGone) || (truck.leftUnread && !lastGone)) && m_ctl.boom != Boom::Open
                 && !stuckDetector && m_t - std::max(since, m_boomAwayAt) > waitBound)
            fail("I3: truck " + std::to_string(truck.leftUnread ? p.heirs.back() : p.truck) + " waits at a boom "
                 + boomName(m_ctl.boom) + " with a sound controller");
    }
    // (I4) A boom fault ends when its condition does.
    const std::string &reason = m_rules->reason();
    if ((reason == BoomRules::StuckOpeningFault || reason == BoomRules::StuckClosingFault
         || reason == BoomRules::HalfwayFault)
        && (m_ctl.boom == Boom::Open || m_ctl.boom == Boom::Down))
        fail("I4: " + reason + " still shown, the boom " + boomName(m_ctl.boom));
}

Verdict Lane::go()
{
    m_ctl.travel = m_h.travelMsec;
    m_ctl.faultsEnd = m_h.faultsEnd;
    m_ctl.startLag = m_h.startLagMsec;
    if (m_h.boomOpenAtStart)
        m_ctl.boom = Boom::Open;
    startProgram();
    std::size_t next = 0;
    for (m_t = 0; m_t <= m_h.end; m_t += Tick) {
        // (A block that ends now: the program runs again before what comes next.)
        const bool unblocked = m_blockedUntil >= 0 && !blocked();
        if (unblocked)
            unblock();
        while (next < m_h.events.size() && m_h.events[next].at <= m_t) {
            const Event &e = m_h.events[next++];
            // A remote request reaches a blocked program once it runs again.
            if (blocked() && (e.kind == Event::RemoteOpen || e.kind == Event::RemoteClose))
                m_deferred.push_back(e);
            else
                event(e);
        }
        const Boom before = m_ctl.boom;
        const bool wasRestarting = m_ctl.restarting;
        m_ctl.step(m_t);
        // A restart forgets the close it took before the boom came down: the
        // boom stays open as the remote request left it.
        if (m_ctl.boom == Boom::Down)
            m_remoteCloseOverHold = false;
        else if (wasRestarting && !m_ctl.restarting && m_remoteCloseOverHold && m_ctl.boom == Boom::Open)
            m_remoteHeldOpen = true;
        if (m_ctl.boom != before)
            NOTE(std::string("boom ") + boomName(m_ctl.boom));
        // The controller's own closing (behind a vehicle: the passage's truck,
        // a nose on loop B, or none; or its panel's, or a close the program's
        // earlier run sent): not the terminal's command.
        if (m_ctl.boom == Boom::Closing && before != Boom::Closing && m_ctl.ownClosing && m_passage >= 0
            && m_passages[m_passage].state == Passage::Exit)
            m_ownCloseAt = m_t;
        // (The operator's remote close, held by the controller until the boom
        // was up, that brings it down while the passage waits.)
        if (m_ctl.boom == Boom::Closing && before != Boom::Closing && m_ctl.remoteClosing && m_passage >= 0
            && m_passages[m_passage].state == Passage::Exit)
            m_passages[m_passage].closeWhileWaiting = true;
        // (So is a word with the closed and open bits at once, the boom up to
        // the program, that gives way to the boom down.)
        const bool both = m_t < m_ctl.bothUntil;
        if (m_both && !both && m_ctl.boom == Boom::Down && m_passage >= 0 && m_passages[m_passage].state == Passage::Exit)
            m_ownCloseAt = m_t;
        m_both = both;
        if (m_ctl.boom != Boom::Down)
            m_boomAwayAt = m_t;
        if (m_ctl.looksRestarting() || !m_connected)
            blindNow();
        stepTrucks();
        ownClosingSeen();
        if (!blocked()) {
            m_rules->tick(m_t);
            drain();
        }
        stepLink();
        if (unblocked)
            laneFreedAfterBlock(); // (after the answers)
        stepEngine();
        if (!m_verdict.violation.empty())
            return m_verdict;
    }
    m_t = m_h.end;
    finalChecks();
    return m_verdict;
}

} // namespace

// ---- histories ----

History generate(std::uint64_t seed, bool latest)
{
    Rng rng{seed * 0x2545f4914f6cdd1dull + 1};
    // The later behaviours draw from a stream of their own, so that each
    // seed's trucks and faults stay what they were.
    Rng more{seed * 0x9e3779b97f4a7c15ull + 7};
    // And those after them from a third.
    Rng extra{seed * 0xd1b54a32d192ed03ull + 13};
    History h;
    h.seed = seed;
    h.faultsEnd = 120000;
    h.end = h.faultsEnd + 100000;
    h.travelMsec = rng.range(5, 40) * 100;
    h.startLagMsec = rng.chance(80) ? rng.range(0, 20) * 100 : rng.range(20, 80) * 100;
    h.toExitMsec = rng.range(10, 150) * 100;
    h.boomOpenAtStart = rng.chance(20);

    // Trucks, and the moments around their Exit where faults hurt most.
    std::vector<std::int64_t> moments;
    std::int64_t at = rng.range(0, 100) * 100;
    while (at < h.faultsEnd - 20000) {
        Event e{at, Event::Truck};
        const int pick = rng.range(1, 100);
        e.a = pick <= 70 ? Crosses : pick <= 90 ? BacksOff : Sits;
        e.b = e.a == Crosses ? rng.range(0, 50) * 100 : e.a == BacksOff ? rng.range(5, 200) * 100 : rng.range(200, 900) * 100;
        e.c = rng.range(3, 40) * 100;
        e.d = more.chance(15) ? more.range(5, 150) * 100 : 0;
        e.e = more.chance(25) ? more.range(1, e.c / 100) * 100 : 0;
        e.f = latest && extra.chance(20) ? extra.range(3, 40) * 100 : 0;
        h.events.push_back(e);
        moments.push_back(at + h.toExitMsec);
        at += rng.range(100, 400) * 100;
    }
    const int faults = rng.range(0, 8);
    for (int i = 0; i < faults; ++i) {
        Event e{0, Event::Kind(rng.range(Event::LinkDown, Event::TerminalRestart))};
        if (e.kind == Event::TerminalRestart && !rng.chance(30))
            e.kind = Event::Restart;
        if (e.kind == Event::LoopBStuck && !rng.chance(30))
            e.kind = Event::LoopBFlicker;
        // Near a truck's Exit (its first open, and the boom's motion after it), or anywhere.
        if (!moments.empty() && rng.chance(60))
            e.at = std::max<std::int64_t>(0, moments[std::size_t(rng.range(0, int(moments.size()) - 1))] + rng.range(-10, 80) * 100);
        else
            e.at = rng.range(0, int(h.faultsEnd / 100) - 1) * 100;
        switch (e.kind) {
        case Event::LinkDown: e.a = rng.range(2, 150) * 100; break;
        case Event::LoseRequest:
        case Event::LoseReply: e.a = rng.range(0, 1); break;
        case Event::SlowReplies: e.a = rng.range(2, 15) * 100; e.b = rng.range(20, 200) * 100; break;
        case Event::Restart:
            // A controller takes seconds to start; a restart ends before the
            // field is sound, not cut short by it.
            e.a = rng.range(30, 80) * 100;
            e.b = rng.range(0, 1);
            e.c = more.range(0, 1);
            e.d = latest && extra.chance(30) ? 1 : 0;
            e.at = std::min<std::int64_t>(e.at, h.faultsEnd - e.a);
            // Back with no ready bit for a while (it homes, or a fault waits to be reset).
            if (latest && extra.chance(25))
                h.events.push_back(Event{e.at + e.a, Event::NotReady, extra.range(20, 200) * 100});
            break;
        case Event::MotorDead:
        case Event::MotorSlow:
        case Event::Halfway: e.a = rng.range(20, 300) * 100; break;
        case Event::LoopBFlicker:
        case Event::LoopBStuck: e.a = rng.range(10, 200) * 100; break;
        case Event::RemoteOpen: e.a = rng.range(0, 1); break;
        default: break;
        }
        if (e.at < h.faultsEnd)
            h.events.push_back(e);
    }
    // A remote open with priority is closed again by a remote close later.
    for (std::size_t i = 0, n = h.events.size(); i < n; ++i) {
        if (h.events[i].kind == Event::RemoteOpen)
            h.events.push_back(Event{std::min<std::int64_t>(h.events[i].at + rng.range(5, 300) * 100, h.faultsEnd - 100),
                                     Event::RemoteClose});
    }
    // The program's main thread blocked for 2 to 5 s, near a truck's Exit
    // (its open, the boom's motion and its crossing after it), or anywhere.
    if (more.chance(25)) {
        Event e{0, Event::Blocked};
        if (!moments.empty() && more.chance(80))
            e.at = moments[std::size_t(more.range(0, int(moments.size()) - 1))] + more.range(0, 120) * 100;
        else
            e.at = more.range(0, int(h.faultsEnd / 100) - 1) * 100;
        e.a = more.range(20, 50) * 100;
        e.b = more.range(0, 1);
        if (e.at < h.faultsEnd)
            h.events.push_back(e);
    }
    // A truck that comes at any moment, often nose to tail behind the one before.
    if (latest && extra.chance(30)) {
        Event e{extra.range(0, int((h.faultsEnd - 20000) / 100)) * 100, Event::Truck};
        const int pick = extra.range(1, 100);
        e.a = pick <= 70 ? Crosses : pick <= 90 ? BacksOff : Sits;
        e.b = e.a == Crosses ? extra.range(0, 50) * 100 : e.a == BacksOff ? extra.range(5, 200) * 100 : extra.range(200, 900) * 100;
        e.c = extra.range(3, 40) * 100;
        e.f = extra.chance(50) ? extra.range(3, 40) * 100 : 0;
        h.events.push_back(e);
        moments.push_back(e.at + h.toExitMsec);
    }
    // The rest of the field: the truck off its loop and back in any state of
    // its passage, the controller's own panel, loop B reading a vehicle that
    // is not there as the boom moves, a nose on loop B, no ready bit, loop
    // B's detector error, a limit switch stuck, the controller's own faults.
    const int others = latest ? extra.range(0, 4) : 0;
    for (int i = 0; i < others; ++i) {
        const int pick = extra.range(1, 100);
        Event e{0, pick <= 30   ? Event::LaneDropout
                   : pick <= 45 ? Event::HandCommand
                   : pick <= 60 ? Event::LoopBStuck
                   : pick <= 70 ? Event::NoseOnLoopB
                   : pick <= 78 ? Event::NotReady
                   : pick <= 85 ? Event::LoopBFault
                   : pick <= 92 ? Event::BothLimits
                                : Event::ControllerFault};
        const bool near = !moments.empty() && extra.chance(70);
        const std::int64_t moment = near ? moments[std::size_t(extra.range(0, int(moments.size()) - 1))] : -1;
        e.at = near ? moment + extra.range(-h.toExitMsec / 100 - 5, 80) * 100 : extra.range(0, int(h.faultsEnd / 100) - 1) * 100;
        switch (e.kind) {
        case Event::LaneDropout: e.a = extra.chance(50) ? extra.range(3, 20) * 100 : extra.range(21, 150) * 100; break;
        case Event::HandCommand: e.a = extra.chance(60) ? 2 : 1; break;
        case Event::LoopBStuck:
            // Armed just before the boom opens for a passage.
            e.a = extra.range(3, 30) * 100;
            e.b = 1;
            if (near)
                e.at = moment + extra.range(-20, 10) * 100;
            break;
        case Event::NoseOnLoopB:
            e.a = extra.range(5, 30) * 100;
            if (near)
                e.at = moment + extra.range(0, 60) * 100;
            break;
        case Event::NotReady: e.a = extra.range(20, 200) * 100; break;
        case Event::LoopBFault: e.a = extra.range(20, 300) * 100; break;
        case Event::BothLimits: e.a = extra.range(5, 300) * 100; break;
        case Event::ControllerFault:
            e.a = 1 << extra.range(0, 2);
            e.b = extra.range(20, 300) * 100;
            break;
        default: break;
        }
        e.at = std::max<std::int64_t>(0, e.at);
        if (e.at < h.faultsEnd)
            h.events.push_back(e);
    }
    std::stable_sort(h.events.begin(), h.events.end(), [](const Event &a, const Event &b) { return a.at < b.at; });
    return h;
}

std::string describe(const History &h)
{
    std::ostringstream out;
    out << "seed " << h.seed << ": travel " << h.travelMsec << " ms, start lag " << h.startLagMsec << " ms, to Exit "
        << h.toExitMsec << " ms" << (h.boomOpenAtStart ? ", boom open at start" : "")
        << (h.clientRetries ? ", reads sent up to " + std::to_string(h.clientRetries) + " times more" : std::string())
        << ", faults end at "
        << h.faultsEnd / 1000.0 << " s\n";
    for (const Event &e : h.events)
        out << "  " << e.at / 1000.0 << " s  " << kindName(e.kind) << " " << e.a << " " << e.b << " " << e.c
            << (e.d || e.e || e.f ? " " + std::to_string(e.d) : std::string())
            << (e.e || e.f ? " " + std::to_string(e.e) : std::string()) << (e.f ? " " + std::to_string(e.f) : std::string())
            << "\n";
    return out.str();
}

Verdict run(const History &history, bool trace)
{
    Lane lane(history, trace);
    return lane.go();
}

History shorten(const History &history, const Verdict &verdict)
{
    History best = history;
    // Cut after the failure.
    if (verdict.at >= 0 && verdict.at < history.faultsEnd) {
        best.events.erase(std::remove_if(best.events.begin(), best.events.end(),
                                         [&verdict](const Event &e) { return e.at > verdict.at; }),
                          best.events.end());
    }
    // Then leave each event out while the history still fails.
    for (std::size_t i = 0; i < best.events.size();) {
        History tried = best;
        tried.events.erase(tried.events.begin() + std::ptrdiff_t(i));
        const Verdict v = run(tried, false);
        const std::string kind = verdict.violation.substr(0, verdict.violation.find(':'));
        if (!v.ok() && v.violation.substr(0, v.violation.find(':')) == kind)
            best = tried;
        else
            ++i;
    }
    return best;
}

} // namespace boomsim
