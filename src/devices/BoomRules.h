#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace manager {

// Every decision about the lane's boom, in one place: what the controller's
// words mean, when an open command was carried out, when the boom closed
// behind a passage's truck, when the boom is faulty, and whether an open
// command may go again. It has no event loop, socket or timer: each input
// carries its time (milliseconds on a clock that never jumps and runs on
// over a lost link), and every decision is handed out as an Output, in order,
// for the owner (the Modbus adapter `Barrier`, or a simulation) to act on.
class BoomRules
{
public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };

    // The status poll's delay, and the rules' timings.
    static constexpr int PollMsec = 1000;
    // How long an open command may wait for the boom to show that it moved,
    // and how long the boom may stay opening or closing. A boom may take a
    // while to leave its closed position after the controller accepted an
    // open command: a start delay of up to 8 s (a controller that runs its
    // own checks before it drives the motor), and the report of its motion
    // may come from a read sent up to two polls of 1000 ms after that.
    static constexpr int OpenGraceMsec = 10000;
    // How long a boom may stand open at an idle lane, or every loop must
    // read free before a boom found open at the program's start is closed.
    static constexpr int IdleGraceMsec = 10000;
    // How long a waiting passage's boom may stand open with no crossing, or
    // loop B stay occupied, before it is reported.
    static constexpr int StuckBoundMsec = 60000;
    // The longest the controller may go unseen between two reads over a
    // sound link: a read's words come from a moment between its sending and
    // its answer, and reads follow each other a poll apart, each answered
    // within a time-out of 1000 ms. A controller takes longer to restart.
    // Words answered later than that after the newest read before them were
    // sent (a read the client sent again) follow a blind period.
    static constexpr int UnseenMsec = 3000;
    // A lane's loop freed and occupied again within this is the same truck:
    // a gap between a tractor and its trailer, or the detector dropping out.
    // Free for longer, the truck is gone.
    static constexpr int DropoutMsec = 2000;

    // The texts of the boom's faults.
    static const char *const NotOpenedFault;     // "Boom did not open after open command"
    static const char *const StuckOpeningFault;  // "Boom stuck opening"
    static const char *const StuckClosingFault;  // "Boom stuck closing"
    static const char *const HalfwayFault;       // "Boom stopped between positions"
    static const char *const IdleOpenFault;      // "Boom open at an idle lane"
    // A word with the closed and the open bit at once (a limit switch stuck):
    // raised at once, it lasts until a read shows the boom in a position.
    static const char *const BothLimitsFault;    // "Boom reported closed and open at once"
    static const char *const DisconnectedReason; // "Disconnected"
    // "Boom open, no crossing for N s" and "Loop B occupied for N s".
    static std::string noCrossingFault(int boundMsec);
    static std::string loopBOccupiedFault(int boundMsec);

    // A command handed over to the controller.
    enum class Command { PassageOpen, RemoteOpen, PriorityOpen, Close, Delete };
    // What became of it: its reply, a refusal (an error reply), or no
    // answer, when the controller may have taken it: a time-out over a link
    // still up, or a reply aborted or lost with the link.
    enum class Fate { Reply, Refused, TimedOut, Aborted };

    // What a status read says of the boom, for an open command about to go again.
    enum Reading { NoReading = 0, ClosedAndStill, AwayFromClosed };

    enum class Level { Info, Warning, Critical };

    struct Output
    {
        enum Kind {
            Log,          // level, text
            StateChanged, // id: the new state, text: its reason
            OpenChanged,  // value: the open flag (barrierOpened / barrierClosed)
            PriorityChanged, // value: the priority flag
            LoopAChanged,
            LoopBChanged,
            Settled,      // id, value: carried out; mayHaveRun: it may have been, all the same
            OpenLost,     // the controller restarted before the passage's open showed any effect
            CloseBoom,    // close the boom (the one found open at the program's start)
            NotCrossed,   // the waiting passage's truck is gone and could not have crossed: it ends, not passed
        };
        explicit Output(Kind k) : kind(k) {}
        Kind kind;
        Level level = Level::Info;
        std::string text;
        std::uint64_t id = 0;
        bool value = false;
        bool mayHaveRun = false;
    };

    BoomRules() = default;

    // --- inputs ---

    // A command handed over to the link, now; its id. Reads are numbered
    // from the same count, so that a read tells whether it was sent after a
    // command.
    std::uint64_t handOver(Command command, std::int64_t now);
    // The fate of a command handed over; `error` is the client's text, for the log.
    void settle(std::uint64_t id, Fate fate, std::int64_t now, const std::string &error = std::string());
    // A status read sent now; its id.
    std::uint64_t readSent(std::int64_t now);
    // The words a status read returned, now: `sentAt` when it was sent
    // (readSent), `laneLoop` the lane's own loop as its owner reads it now.
    void read(std::uint64_t id, std::int64_t sentAt, std::int64_t now, std::uint32_t status, std::uint16_t loopA,
              std::uint16_t loopB, bool laneLoop);
    // The link to the controller was lost, or came back.
    void linkLost(std::int64_t now);
    void linkUp(std::int64_t now);
    // No link can be made (no usable address).
    void unreachable();
    // The lane's loop reported the vehicle gone. True when that ends the
    // waiting passage as gone through unseen (a blind period since its open
    // command); the next closed report, or the last one at once, ends it.
    // While a passage follows its truck (followTruck), the truck is gone
    // only once the loop stays free beyond the dropout bound, or at once
    // where a crossing was seen; the return is then always false.
    bool laneLoopFreed(std::int64_t now);
    // The lane's loop reported a vehicle (vehiclePresent).
    void laneLoopOccupied(std::int64_t now);
    // A passage follows its truck from the moment its card work begins
    // (Permission) until it ends; `laneLoop`, the lane's loop as read then.
    void followTruck(bool follow, bool laneLoop, std::int64_t now);
    // Time passes with no other input: a lane's loop free beyond the
    // dropout bound is a truck gone.
    void tick(std::int64_t now);
    // A passage begins or ends waiting for the boom (in Exit).
    void passageWaiting(bool waiting, std::int64_t now);

    // The words decoded as a status read applies them (no read number: it
    // tells nothing of a command's effect).
    void decodeStatus(std::uint32_t word, std::int64_t now);
    void decodeLoop(char name, std::uint16_t word);

    // --- decisions ---

    // Whether the waiting passage's open command may go: its first one
    // (`first`), or again after its last one was refused (`mayHaveRun`
    // false) or may have been carried out (no answer, or a restart took it
    // away). Only for that passage's own truck on the lane's loop
    // (`laneLoop`, now): held while the loop is free, never once its truck
    // is gone. A passage whose loop never read occupied (started by the
    // button) has its first open all the same. One that may have run goes
    // again only where a status read sent after that decision (`reading`)
    // shows the boom closed and still.
    enum class Resend { Send, Hold, Stop };
    Resend mayOpenAgain(bool first, bool mayHaveRun, Reading reading, bool laneLoop, std::string *why) const;
    // The followed truck is gone from the lane's loop.
    bool truckGone() const { return m_following && m_truckGone; }
    // For a passage cut short while it waits (an orderly quit): its crossing
    // was seen (loop B read occupied under the boom up since its open), or
    // its truck is gone and could not have crossed (as NotCrossed judges it,
    // whatever the boom does next).
    bool crossingSeen() const;
    bool couldNotHaveCrossed() const;
    static Reading readingOf(std::uint32_t status);

    // The outputs since the last call, oldest first.
    std::vector<Output> take();

    State state() const { return m_state; }
    const std::string &reason() const { return m_reason; }
    bool isOpen() const { return m_isOpen; }
    bool isPriority() const { return m_isPriority; }
    std::uint16_t loopA() const { return m_loopA; }
    std::uint16_t loopB() const { return m_loopB; }
    bool linkIsUp() const { return m_linkUp; }
    // Commands handed over whose fate is not settled yet.
    std::size_t unsettled() const { return m_pending.size(); }

    // Tests shorten the timings.
    void setOpenGrace(int msec) { m_openGraceMsec = msec; }
    void setIdleGrace(int msec) { m_idleGraceMsec = msec; }
    void setStuckBound(int msec) { m_stuckBoundMsec = msec; }
    int openGrace() const { return m_openGraceMsec; }
    int idleGrace() const { return m_idleGraceMsec; }
    int stuckBound() const { return m_stuckBoundMsec; }

    // The pieces of the controller's words.
    enum Position { Unknown = 0, Down, Opening, Open, Closing };
    static Position positionOf(std::uint32_t word);
    static bool awayFromClosed(std::uint32_t word);
    static bool boomUp(std::uint32_t word);
    static bool isDown(std::uint32_t word);
    static bool closedReport(std::uint32_t word);
    static bool restarting(std::uint32_t word);
    static bool noPosition(std::uint32_t word);
    static bool controllerFault(std::uint32_t word);
    static bool soundLoop(std::uint16_t word);

private:
    // What the boom was doing when a command was handed over, as far as it
    // tells whether a motion seen after is that command's (originAt).
    struct Origin
    {
        bool openingBefore = false; // an opening seen is not the command's
        bool awayBefore = false;    // an open position seen is not the command's
        bool closingBefore = false; // a closing seen is not behind the command's opening
    };
    struct Pending
    {
        Command command;
        std::uint64_t handedOver = 0;
        bool carriedOut = false;  // settled already by a read that saw the boom move
        bool restartSeen = false; // a read sent after it showed the controller restarting
        bool restartBefore = false; // ... or the last read before it did
        std::uint64_t readBefore = 0; // the newest read sent before it whose words were taken
        Origin origin;
        bool loopBFree = false;     // loop B seen free as last read before it, or since
        bool crossed = false;
        bool seenPast = false;      // a read after it (and its restart) showed the boom up, or its truck waiting (seeTruckWaiting)
    };
    // An open command handed over waits for evidence that the boom moved
    // before a closed report ends it.
    struct OpenWait
    {
        bool active = false;
        std::int64_t acceptedAt = 0;
        // Reads sent up to the hand-over of its command (this number) tell
        // nothing of what that command did.
        std::uint64_t handedOver = 0;
        bool mayHaveRun = false;    // its fate unknown (no reply), not known taken
        bool lost = false;          // a restart took away what it had done
        bool moved = false;         // the boom seen away from its closed position
        bool loopBFree = false;     // loop B seen free, in a sound word
        bool crossed = false;       // then seen occupied, in a sound word, the boom not reported down
        bool crossedSince = false;  // ... by a read sent after its hand-over (not taken over from before it)
        bool closing = false;       // then seen closing, as the controller closes it behind a vehicle
        Origin origin;              // whose the boom's motion is (originAt)
        bool loopBWarned = false;   // loop B seen occupied under a closed boom, warned about
        bool blind = false;         // a blind period since the command: the link lost, or the controller restarted
        bool restartBefore = false; // ... only the restart the newest read before its hand-over showed (unanswered)
        std::uint64_t readBefore = 0; // ... that read
        bool restarting = false;    // the controller restarts now
        bool regrace = false;       // lost: its grace runs anew from the next sound read
        bool forgotten = false;     // lost to a restart
        bool laneLoopFreed = false; // the lane's loop freed during or after a blind period
        bool truckLeft = false;     // the lane's loop freed since the command
        std::int64_t truckLeftAt = 0;
        bool soundRead = false;     // a read sent after that showed a controller that is not restarting
        bool notMovedLogged = false;
        bool faultRaised = false;   // its fault was raised (once per command)
        bool downUnseen = false;    // the boom seen up, then a read gap: a closed report may be a restart's
        bool leftAtBoomUp = false;  // its truck left the lane's loop after the boom was seen up
    };

    void emitLog(Level level, const std::string &text);
    void setState(State state, const std::string &reason);
    void setIsOpen(bool value);
    void setIsPriority(bool value);
    void setLoopWord(char name, std::uint16_t &stored, std::uint16_t word, bool decode);
    void forgetWords(bool gap = false);
    void waitOverGap();
    bool armWait(const Pending &pending, std::int64_t now, bool moved);
    Origin originAt() const;
    static void refineOrigin(Origin &origin, std::uint32_t status, bool closeCommanded);
    static bool followHandOver(Origin &origin, std::uint32_t word);
    bool openPending() const;
    bool newerOpenPending() const;
    bool newerOpenBeforeRead() const;
    bool closedForAnother() const;
    void loseWait(bool restart);
    void settlePendingOpens(std::uint32_t status, std::uint16_t loopB, std::uint64_t sequence, std::int64_t sentAt);
    void applyStatus(std::uint32_t word);
    void setMotionState(std::uint32_t word);
    void followBoom(std::uint32_t word, std::int64_t sentAt, std::uint64_t sequence);
    void followMotion(std::uint32_t word, std::int64_t sentAt);
    void followHalfway(std::uint32_t word, std::int64_t sentAt);
    void followLoopB(std::uint16_t word, std::uint32_t status, std::uint64_t sequence, std::int64_t sentAt);
    bool hasEvidence() const;
    bool goneThroughCrossing() const;
    void settleWait(std::uint32_t word, std::int64_t sentAt);
    void openAgain(std::int64_t sentAt);
    bool heldThroughClosing() const;
    void truckStillThere();
    void raiseBoomFault(const std::string &reason, int position);
    void clearBoomFault(bool restore);
    void watchAtStart(std::uint32_t status, std::int64_t sentAt, bool laneLoop);
    void watchOpenBoom(std::uint32_t status, std::int64_t sentAt);
    void showWatchFault(const std::string &fault);
    void restartWatch();
    bool applyLeaving(std::int64_t now);
    void goneNow(std::int64_t now);
    void blindBegins(bool gap = false);
    bool crossingStands() const;
    bool freedSinceDown() const;
    void followUp(std::uint64_t id, std::uint32_t status, std::uint16_t loopB, std::int64_t sentAt, bool laneLoop);
    void judgeGone(std::int64_t now);
    bool leftUncrossed() const;
    bool leftInBlind() const;
    bool leftBeforeBoom() const;
    void watchEmptyLane(std::uint32_t status, std::int64_t sentAt);
    bool upAtEmptyLane(std::uint32_t status) const;
    void watchButtonPassage(std::uint32_t status, std::int64_t sentAt);
    void seeTruckWaiting(std::uint64_t id, std::int64_t sentAt, std::uint32_t status, std::uint16_t loopB, bool laneLoop);

    std::vector<Output> m_out;
    // A status read is being taken: what its words decide waits for them.
    bool m_takingRead = false;
    std::uint64_t m_takingId = 0;

    State m_state = Init;
    std::string m_reason;
    bool m_isOpen = false;
    bool m_isPriority = false;
    std::uint32_t m_status = 0;
    std::uint16_t m_loopA = 0;
    std::uint16_t m_loopB = 0;
    // The status word above came from the controller over the present link
    // (false until the first read after each connection).
    bool m_statusKnown = false;
    bool m_linkUp = false;

    // Every request is numbered when it is handed over.
    std::uint64_t m_sequence = 0;
    // Each command handed over and not settled yet: none is ever lost or
    // replaced by another.
    std::map<std::uint64_t, Pending> m_pending;
    OpenWait m_wait;

    // The passage waiting for the boom, and whether its truck was reported
    // gone from the lane's loop since it began to wait.
    bool m_passageWaiting = false;
    bool m_truckLeft = false;
    std::int64_t m_truckLeftAt = 0;
    std::uint64_t m_truckLeftSequence = 0;
    bool m_truckLeftBlind = false; // ... with the link down, or the controller last read restarting
    bool m_truckLeftUnread = false; // ... before the first read over this link: that read tells
    // When the last read was sent that showed a controller not restarting,
    // its number and its status word (kept over a lost link), and the
    // number of the last open command handed over.
    std::int64_t m_soundReadAt = -1;
    // When the newest read answered over this link was sent.
    std::int64_t m_readSentAt = -1;
    // When the last read gap was seen: a read sent before then may tell of
    // a moment in it.
    std::int64_t m_gapSeenAt = -1;
    // The newest read whose words were taken, and the last one taken.
    std::uint64_t m_newestRead = 0;
    std::uint64_t m_lastTakenId = 0;
    // When the newest read was sent that showed the controller restarting.
    std::int64_t m_restartReadAt = -1;
    std::uint64_t m_lastSeenId = 0;
    std::uint32_t m_lastSeen = 0;
    std::uint16_t m_lastSeenLoopB = 0;
    bool m_lastSeenKnown = false;
    std::uint64_t m_lastOpenId = 0;
    // Loop B seen free, then occupied under a boom not down, since it began
    // to wait: a crossing, whatever command the boom was up on.
    bool m_passageLoopBFree = false;
    bool m_passageCrossed = false;
    // The boom reported closed behind it (barrierClosed) since it began to wait.
    bool m_passageClosed = false;
    // The last request handed over before it began to wait.
    std::uint64_t m_passageSince = 0;
    // The boom seen up while it waits, its truck on the lane's loop ever
    // since; and a close command handed over while it waits.
    bool m_upPhase = false;
    std::int64_t m_lastFreedAt = -1; // the lane's loop last freed then
    std::int64_t m_followedAt = -1; // the passage's truck followed since then
    std::int64_t m_downReadAt = -1;  // the last read that showed the boom closed was sent then
    bool m_heldSinceUp = false;
    bool m_ownClosingSeen = false; // then seen closing with no close command on its way
    bool m_closeWhileWaiting = false;

    // A close command handed over, and the boom not seen down since.
    bool m_closeCommanded = false;
    // The boom's motion as last read, and when the read that first showed it was sent.
    int m_motion = Unknown;
    std::int64_t m_motionSince = 0;
    bool m_motionFaulted = false;
    // The boom seen moving or open since its last closed position, and when
    // the read was sent that first showed it in no position after that.
    bool m_seenMoving = false;
    std::int64_t m_halfwaySince = -1;
    // A boom that did not move as commanded: the reason, and the position it
    // was in; it lasts until the boom is seen in another position.
    std::string m_boomFault;
    int m_faultPosition = Unknown;
    // A boom open with no passage it is open for, or a waiting passage that
    // does not get through: the reason, while it lasts.
    std::string m_watchFault;
    bool m_remoteOpen = false;     // a remote request opened the boom
    bool m_remoteSeenAway = false; // ... and it was seen away from closed since
    // The boom found open at the program's start: 0 not looked at yet, 1
    // closed once every loop read free for the grace, 2 done.
    int m_startCheck = 0;
    std::int64_t m_startFirstRead = -1;
    std::int64_t m_idleOpenSince = -1;
    std::int64_t m_noCrossingSince = -1;
    std::int64_t m_loopBSince = -1;
    std::int64_t m_leftAtClosedSince = -1;
    // The passage's truck, followed from its card work on: seen on the
    // lane's loop, the loop free since (and what held then), gone.
    bool m_following = false;
    bool m_truckSeen = false;
    bool m_laneFree = false;
    std::int64_t m_freeAt = 0;
    std::uint64_t m_freeSequence = 0;
    bool m_freeBlind = false;      // the link down, or the controller last read restarting, as it freed
    bool m_freeUnread = false;     // ... before the first read over this link: that read tells
    bool m_freeWaitBlind = false;  // the open's wait blind as it freed
    bool m_freeAtBoomUp = false;   // the boom seen up for the open's wait as it freed
    bool m_freeSoundSeen = false;  // a read sent since showed a controller not restarting
    bool m_freeSoundTaken = false; // ... or one taken since, before its passage waited at the boom
    bool m_freeBlindLater = false; // a blind period began since, before any such read
    bool m_freeLinkLostLater = false; // ... the link lost since, before any such read
    bool m_truckGone = false;
    bool m_freeAtOpenGate = false; // the passage's open sent, or the open flag set, as the loop freed
    bool m_goneAtOpenGate = false; // ... or as its truck was taken as gone
    bool m_nextVehicle = false;    // the lane's loop occupied again once it was gone
    bool m_goneBeforeWaiting = false; // gone before its passage waited at the boom
    bool m_leftBeforeWaiting = false; // off the lane's loop as its passage began to wait, not back since
    // Since the passage's open (or its start, before one) and the last
    // blind period: reads numbered after m_upSince that showed the boom up,
    // or loop B occupied under it.
    std::uint64_t m_upSince = 0;
    bool m_upSeen = false;
    bool m_loopBUnderUp = false;
    std::uint64_t m_loopBUnderUpId = 0; // the newest read that showed it
    bool m_passageOpenSent = false;
    std::uint64_t m_passageOpenId = 0; // its first open
    bool m_notCrossedSent = false;
    // The boom up for the passage, its truck gone, loops A and B free in
    // every read since then; closed by the terminal once that lasted the grace.
    std::int64_t m_emptyUpSince = -1;
    bool m_closedEmpty = false;
    // A passage whose lane's loop never read occupied (started by the
    // button): since its boom was seen up, the boom up at an empty lane in
    // every read from this one on (when it was sent, and the last request
    // handed over then).
    std::int64_t m_buttonEmptySince = -1;
    std::uint64_t m_buttonEmptySequence = 0;
    int m_openGraceMsec = OpenGraceMsec;
    int m_idleGraceMsec = IdleGraceMsec;
    int m_stuckBoundMsec = StuckBoundMsec;
};

} // namespace manager
