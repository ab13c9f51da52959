#include "BoomRules.h"

#include <algorithm>
#include <cstdio>
#include <utility>

namespace manager {

namespace {

bool bit(std::uint32_t word, int n)
{
    return (word >> n) & 1u;
}

std::string hex(std::uint32_t word)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", word);
    return text;
}

bool isOpenCommand(BoomRules::Command command)
{
    return command == BoomRules::Command::PassageOpen || command == BoomRules::Command::RemoteOpen
            || command == BoomRules::Command::PriorityOpen;
}

} // namespace

const char *const BoomRules::NotOpenedFault = "Boom did not open after open command";
const char *const BoomRules::StuckOpeningFault = "Boom stuck opening";
const char *const BoomRules::StuckClosingFault = "Boom stuck closing";
const char *const BoomRules::HalfwayFault = "Boom stopped between positions";
const char *const BoomRules::IdleOpenFault = "Boom open at an idle lane";
const char *const BoomRules::BothLimitsFault = "Boom reported closed and open at once";
const char *const BoomRules::DisconnectedReason = "Disconnected";

std::string BoomRules::noCrossingFault(int boundMsec)
{
    return "Boom open, no crossing for " + std::to_string(boundMsec / 1000) + " s";
}

std::string BoomRules::loopBOccupiedFault(int boundMsec)
{
    return "Loop B occupied for " + std::to_string(boundMsec / 1000) + " s";
}

// ---- the controller's words ----

BoomRules::Position BoomRules::positionOf(std::uint32_t word)
{
    // Closed and open at once (a limit switch stuck): no position, whatever
    // motion the word also reports.
    if (bit(word, 20) && bit(word, 23))
        return Unknown;
    if (bit(word, 21) && !bit(word, 20))
        return Closing;
    if (bit(word, 22))
        return Opening;
    if (bit(word, 20))
        return Down;
    return bit(word, 23) ? Open : Unknown;
}

// The boom seen away from its closed position: moving, or open.
bool BoomRules::awayFromClosed(std::uint32_t word)
{
    const Position position = positionOf(word);
    return position == Opening || position == Open || position == Closing;
}

// The boom up, as far as the waiting passage goes: away from its closed
// position, or reported closed and open at once (a limit switch stuck).
bool BoomRules::boomUp(std::uint32_t word)
{
    return awayFromClosed(word) || (bit(word, 20) && bit(word, 23));
}

// The boom down, as far as the open flag goes: a word that says opening has
// left its closed position, whatever else it says.
bool BoomRules::isDown(std::uint32_t word)
{
    return bit(word, 20) && !bit(word, 22);
}

// The boom down, as far as a crossing or the end of a wait goes: a word
// that also reports it open (a limit switch stuck) is the boom up.
bool BoomRules::closedReport(std::uint32_t word)
{
    return isDown(word) && !bit(word, 23);
}

// A word with neither the ready bit nor a position: a controller that
// restarts (or has just restarted) and knows nothing yet. Nothing it says of
// the boom or the loops is evidence.
bool BoomRules::restarting(std::uint32_t word)
{
    return !bit(word, 0) && noPosition(word);
}

// A word that reports the boom in no position at all: neither closed, open,
// opening nor closing (a boom stopped between them, or a controller that
// reports no position yet).
bool BoomRules::noPosition(std::uint32_t word)
{
    return !bit(word, 20) && !bit(word, 21) && !bit(word, 22) && !bit(word, 23);
}

// The controller reports a fault of its own (error, homing, temperature).
bool BoomRules::controllerFault(std::uint32_t word)
{
    return bit(word, 1) || bit(word, 2) || bit(word, 4);
}

// A loop word whose presence bit can be believed.
bool BoomRules::soundLoop(std::uint16_t word)
{
    return !(word & (0x1000 | 0x2000 | 0x8000));
}

BoomRules::Reading BoomRules::readingOf(std::uint32_t status)
{
    if (positionOf(status) == Down && bit(status, 0) && !bit(status, 21))
        return ClosedAndStill;
    if (awayFromClosed(status))
        return AwayFromClosed;
    return NoReading;
}

// ---- outputs ----

std::vector<BoomRules::Output> BoomRules::take()
{
    std::vector<Output> out;
    out.swap(m_out);
    return out;
}

void BoomRules::emitLog(Level level, const std::string &text)
{
    Output o{Output::Log};
    o.level = level;
    o.text = text;
    m_out.push_back(std::move(o));
}

void BoomRules::setState(State state, const std::string &reason)
{
    if (state == m_state && reason == m_reason)
        return;
    m_state = state;
    m_reason = reason;
    Output o{Output::StateChanged};
    o.id = std::uint64_t(state);
    o.text = reason;
    m_out.push_back(std::move(o));
}

void BoomRules::setIsOpen(bool value)
{
    if (value == m_isOpen)
        return;
    if (!value && m_passageWaiting)
        m_passageClosed = true;
    m_isOpen = value;
    Output o{Output::OpenChanged};
    o.value = value;
    m_out.push_back(o);
}

void BoomRules::setIsPriority(bool value)
{
    if (value == m_isPriority)
        return;
    emitLog(Level::Warning, value ? "WARN: Detected priority open/close" : "WARN: Priority open/close cleared");
    m_isPriority = value;
    Output o{Output::PriorityChanged};
    o.value = value;
    m_out.push_back(o);
}

// ---- the link ----

void BoomRules::linkUp(std::int64_t)
{
    m_linkUp = true;
    // A boom fault outlives the link: only the boom's motion ends it.
    if (!m_boomFault.empty())
        setState(Error, m_boomFault);
    else if (!m_watchFault.empty())
        setState(Error, m_watchFault);
    else
        setState(Ready, std::string());
}

void BoomRules::linkLost(std::int64_t)
{
    // (The passage's truck off the lane's loop at a gate opened for it, no
    // read sent since it went off: it went just before the link was lost.)
    if (m_following && m_laneFree && !m_freeSoundSeen && (m_passageOpenSent || m_isOpen))
        m_freeLinkLostLater = true;
    m_linkUp = false;
    forgetWords();
    setState(Error, DisconnectedReason);
}

void BoomRules::unreachable()
{
    m_linkUp = false;
    setState(Error, DisconnectedReason);
}

// What the controller reported over a lost link says nothing about it after
// the reconnection: the first words read then are decoded in full. An open
// command still waits for the boom, on the same clock: the lost link is a
// blind period, since the boom may have opened and closed behind the vehicle
// unseen. (So is a read gap, `gap`: see waitOverGap.)
void BoomRules::forgetWords(bool gap)
{
    m_statusKnown = false;
    m_status = 0;
    m_motion = Unknown;
    m_halfwaySince = -1;
    restartWatch();
    blindBegins(gap);
    if (m_wait.active) {
        m_wait.blind = true;
        m_wait.restartBefore = false;
        if (gap)
            waitOverGap();
        else
            loseWait(false);
    }
    setLoopWord('A', m_loopA, 0, false);
    setLoopWord('B', m_loopB, 0, false);
}

// ---- commands ----

std::uint64_t BoomRules::handOver(Command command, std::int64_t)
{
    const std::uint64_t id = ++m_sequence;
    Pending pending;
    pending.command = command;
    pending.handedOver = id;
    // Whose a motion seen after it is (originAt).
    pending.origin = originAt();
    // Loop B free as last read, before it: a vehicle on it from now on came
    // after (the passage's truck may drive on as it sees the boom up).
    const bool known = m_statusKnown || m_lastSeenKnown;
    const std::uint16_t loopB = m_statusKnown ? m_loopB : m_lastSeenLoopB;
    pending.loopBFree = known && soundLoop(loopB) && !(loopB & 0x0001);
    // Handed over to a controller that restarts: unanswered, it never took it.
    pending.restartBefore = m_statusKnown && restarting(m_status);
    pending.readBefore = m_newestRead;
    if (command == Command::Close) {
        m_closeCommanded = true;
        m_closeWhileWaiting = m_closeWhileWaiting || m_passageWaiting;
        // A close ends what a remote open held up.
        m_remoteOpen = false;
    }
    if (isOpenCommand(command))
        m_lastOpenId = id;
    // The waiting passage's open goes, first or again, only for its truck on
    // the lane's loop: that truck did not leave in a blind period before it,
    // whoever's open the wait holds (also a remote request's that held the
    // gate up as that period began).
    if (command == Command::PassageOpen && m_passageWaiting && !m_truckLeft)
        m_wait.blind = false;
    // Its open going again for its truck still on the lane's loop: what the
    // boom and loop B showed before was not that truck's crossing.
    if (command == Command::PassageOpen && m_following && m_passageWaiting && m_passageOpenSent && m_truckSeen
        && !m_laneFree && !m_truckGone) {
        m_upSince = id;
        m_upSeen = false;
        m_loopBUnderUp = false;
    }
    // What the boom does for the passage counts from its first open on.
    if (command == Command::PassageOpen && m_following && m_passageWaiting && !m_passageOpenSent) {
        m_passageOpenSent = true;
        m_passageOpenId = id;
        m_upSince = id;
        m_upSeen = false;
        m_loopBUnderUp = false;
    }
    m_pending[id] = pending;
    if (command == Command::RemoteOpen || command == Command::PriorityOpen) {
        // A remote request's: the boom is meant to be open, until it is seen closed.
        m_remoteOpen = true;
        m_remoteSeenAway = false;
    }
    return id;
}

void BoomRules::settle(std::uint64_t id, Fate fate, std::int64_t now, const std::string &error)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    const Pending pending = it->second;
    m_pending.erase(it);
    Output settled{Output::Settled};
    settled.id = id;

    if (!isOpenCommand(pending.command)) {
        // A close written ends the wait of an open command handed over
        // before it: the boom reported down from now on is closed. (A close
        // answered late, or sent again by the client, may be answered after
        // a newer open's wait began; that wait holds, and shows whether the
        // boom moved for it.)
        if (fate == Fate::Reply && pending.command == Command::Close && m_wait.handedOver < id)
            m_wait.active = false;
        settled.value = fate == Fate::Reply;
        m_out.push_back(settled);
        return;
    }
    if (pending.carriedOut) {
        // Settled already by a read that saw the boom move.
        if (fate != Fate::Reply)
            emitLog(Level::Info, "Open command carried out, its reply failed : " + error);
        return;
    }
    if (fate == Fate::Reply) {
        armWait(pending, now, false);
        settled.value = true;
        m_out.push_back(settled);
        return;
    }
    emitLog(Level::Critical, "ERROR: Write failed : " + error);
    if (fate == Fate::Refused) {
        m_out.push_back(settled);
        return;
    }
    // No answer: the controller may have taken the command. Not a refusal.
    Pending unanswered = pending;
    unanswered.restartSeen = pending.restartSeen || pending.restartBefore;
    const bool waits = armWait(unanswered, now, false);
    if (waits)
        m_wait.mayHaveRun = true;
    // (Taken from the newest read before it alone, over a link still up: a
    // newer read sent before it may still show that restart over, read.)
    if (waits && !pending.restartSeen && pending.restartBefore && fate == Fate::TimedOut && m_linkUp) {
        m_wait.restartBefore = true;
        m_wait.readBefore = pending.readBefore;
    }
    // The link reports its loss before it fails what was pending on it.
    if (waits && (fate == Fate::Aborted || !m_linkUp)) {
        m_wait.blind = true;
        if (m_wait.truckLeft && !m_wait.soundRead)
            m_wait.laneLoopFreed = true;
    }
    emitLog(Level::Warning, std::string("WARN: Open command may have been carried out : waiting for the boom")
                                    + (m_wait.blind ? " (link lost)" : ""));
    settled.mayHaveRun = true;
    m_out.push_back(settled);
}

// Each command waits anew, with the grace from now. Only reads sent after its
// hand-over tell what it did: a boom left open before it says nothing of it.
bool BoomRules::armWait(const Pending &pending, std::int64_t now, bool moved)
{
    // A newer command's wait holds (or has ended): an older one settled late
    // takes nothing from it.
    if (pending.handedOver < m_wait.handedOver) {
        setIsOpen(true);
        return false;
    }
    // What the waiting passage's truck did under an earlier command of this
    // passage stays seen: its crossing, loop B free before it, its leaving
    // the lane's loop, and that leaving in a blind period. (Its wait may
    // have been ended by a close command since.)
    const OpenWait before = m_wait;
    const bool own = m_passageWaiting && before.handedOver > m_passageSince;
    m_wait = OpenWait();
    m_wait.active = true;
    m_wait.acceptedAt = now;
    m_wait.handedOver = pending.handedOver;
    m_wait.moved = moved;
    m_wait.origin = pending.origin;
    m_wait.loopBFree = pending.loopBFree || (own && before.loopBFree);
    m_wait.crossed = pending.crossed || (own && before.crossed);
    m_wait.crossedSince = pending.crossed;
    if (own && before.truckLeft) {
        m_wait.truckLeft = true;
        m_wait.truckLeftAt = before.truckLeftAt;
        m_wait.soundRead = before.soundRead;
        m_wait.blind = before.blind && before.laneLoopFreed;
        m_wait.laneLoopFreed = m_wait.blind;
    } else if (m_passageWaiting && m_truckLeft && m_truckLeftSequence >= pending.handedOver) {
        // Its truck left since its hand-over, before its answer.
        m_wait.truckLeft = true;
        m_wait.truckLeftAt = m_truckLeftAt;
        // (Left in a blind period: no read after it tells what it did.)
        m_wait.soundRead = m_soundReadAt >= m_truckLeftAt && !m_truckLeftBlind;
    }
    setIsOpen(true);
    if (pending.restartSeen) {
        // The controller restarted while the command waited for its answer.
        m_wait.blind = true;
        m_wait.restarting = m_statusKnown && restarting(m_status);
        loseWait(true);
    }
    // (A read after that restart showed the boom up, or its truck still
    // waiting at the closed boom.)
    if (pending.seenPast && !m_wait.laneLoopFreed)
        m_wait.blind = false;
    return true;
}

// A blind period (a restart, which also forgot the command, or a lost link)
// took away what the open command did: evidence from before it says nothing
// of what happened during it, save a crossing seen, or the boom seen closing
// behind the truck. The caller sends the command again under the re-send
// rule.
void BoomRules::loseWait(bool restart)
{
    if (m_wait.crossed || m_wait.closing)
        return;
    if (m_wait.truckLeft && !m_wait.soundRead) {
        // Its truck left just before, and no read since showed what it did:
        // whether it crossed the blind period hides.
        m_wait.laneLoopFreed = true;
        return;
    }
    // Once per restart: a wait lost already, with nothing seen since, stays so.
    const bool regained = m_wait.moved || !m_wait.lost;
    m_wait.moved = false;
    m_wait.loopBFree = false;
    if (restart) {
        // The controller forgot it: a boom that does not move is no fault
        // before the grace from the restart's end.
        m_wait.regrace = true;
        m_wait.forgotten = true;
    } else {
        // A boom that shows no effect after the blind period is faulty.
        m_wait.faultRaised = false;
    }
    if (!regained)
        return;
    m_wait.lost = true;
    if (restart)
        emitLog(Level::Warning, "WARN: Controller restarted after an open command : command not carried out");
    m_out.push_back(Output{Output::OpenLost});
}

// A read gap (words answered long after the newest read before them was
// sent) hides what the controller did in between, but it takes nothing from
// what the reads showed before it: a crossing, the boom up, the truck gone
// stay seen. So a truck that left the lane's loop after the boom was seen
// up (and a read after it) ends its passage as passed when the boom is read
// down. Only where the boom was seen up and neither the crossing nor the
// truck's leaving was, a closed report after the gap may be a controller
// restart hidden in it: that report ends nothing, and the open goes again
// under the re-send rule for the truck still on the lane's loop
// (settleWait). What the gap hides is a blind period as a lost link is: a
// truck that leaves the lane's loop in it, or after it before a read shows
// the boom up, may have crossed. Where the boom was never seen up, the gap
// is a lost link's (loseWait).
void BoomRules::waitOverGap()
{
    if (!m_wait.moved || m_wait.crossed || m_wait.closing || (m_wait.truckLeft && !(m_wait.soundRead && m_wait.leftAtBoomUp))) {
        loseWait(false);
        return;
    }
    if (!m_wait.truckLeft)
        m_wait.downUnseen = true;
}

// Open commands not answered yet are carried out once a read sent after them
// shows the boom away from its closed position.
void BoomRules::settlePendingOpens(std::uint32_t status, std::uint16_t loopB, std::uint64_t sequence, std::int64_t sentAt)
{
    const bool restart = restarting(status);
    for (auto &entry : m_pending) {
        Pending &pending = entry.second;
        if (!isOpenCommand(pending.command) || pending.carriedOut || sequence <= pending.handedOver)
            continue;
        // (A sound read after it says nothing of a restart before it: the
        // command reached the controller before that read did.)
        if (restart) {
            pending.restartSeen = true;
            pending.seenPast = false;
        }
        // A crossing seen before its answer counts for the command's wait.
        if (!restart && soundLoop(loopB)) {
            if (!(loopB & 0x0001))
                pending.loopBFree = true;
            else if (pending.loopBFree && !closedReport(status))
                pending.crossed = true;
        }
        if (!followHandOver(pending.origin, status))
            continue;
        pending.carriedOut = true;
        emitLog(Level::Info, "Open command carried out : boom seen moving before its reply");
        // Each command waits anew: the latest one carried out holds the wait.
        armWait(pending, sentAt, true);
        Output settled{Output::Settled};
        settled.id = entry.first;
        settled.value = true;
        m_out.push_back(settled);
    }
}

// A boom that went down with no open of the waiting passage taken and no
// crossing seen since it began to wait (a restart's, a close behind another
// vehicle, or a remote request's wait ending) did not close behind its truck;
// unless that truck left the lane's loop in a blind period (the lost-link
// rule, laneLoopFreed).
bool BoomRules::closedForAnother() const
{
    // (Nor is one the terminal closed at the empty lane, no crossing seen;
    // nor any behind a truck that left before its passage reached the boom
    // and could not have crossed since: that passage ends, not passed, on
    // the read that shows the boom down, whatever command the boom was up on.)
    if (m_passageWaiting && m_closedEmpty && !crossingSeen() && !leftInBlind())
        return true;
    if (leftBeforeBoom() && leftUncrossed())
        return true;
    // (Nor one behind a truck gone after its crossing was seen since the
    // passage began to wait, whatever open the boom was up on.)
    if (m_passageWaiting && m_following && m_truckGone && m_loopBUnderUp && m_loopBUnderUpId > m_passageSince)
        return false;
    return m_passageWaiting && m_wait.handedOver <= m_passageSince && !m_passageCrossed
           && !(m_truckLeft && m_truckLeftBlind);
}

bool BoomRules::openPending() const
{
    for (const auto &entry : m_pending) {
        if (isOpenCommand(entry.second.command))
            return true;
    }
    return false;
}

bool BoomRules::newerOpenPending() const
{
    for (const auto &entry : m_pending) {
        if (isOpenCommand(entry.second.command) && !entry.second.carriedOut
            && (!m_wait.active || entry.second.handedOver > m_wait.handedOver))
            return true;
    }
    return false;
}

// A newer open not answered yet that the words being taken may not show
// yet: one handed over after the read was sent says nothing of what it shows.
bool BoomRules::newerOpenBeforeRead() const
{
    for (const auto &entry : m_pending) {
        if (isOpenCommand(entry.second.command) && !entry.second.carriedOut
            && (!m_wait.active || entry.second.handedOver > m_wait.handedOver)
            && (!m_takingRead || entry.first < m_takingId))
            return true;
    }
    return false;
}

// Whose motion the boom's is, as the reads after a command's hand-over
// tell. The boom as it was at the hand-over:
// - opening or stopped: an opening seen is an earlier command's, until the
//   boom was seen in a position since (after a restart, which forgets every
//   command, an opening is the command's own);
// - away from down: its open position is not the command's, until the boom
//   was seen down or closing, or opening on the command, since;
// - before the first read of this link, with an open since the last read
//   over the earlier one: as opening;
// - not read yet over this link: as last read over an earlier one; never
//   read at all: its opening is the command's, its open position and
//   closing are not;
// - not read down, or after a close command: a closing may be that close's,
//   or the controller's behind an earlier vehicle, until the boom was seen
//   down, or opening on the command, since.
BoomRules::Origin BoomRules::originAt() const
{
    Origin origin;
    origin.closingBefore = m_closeCommanded || !(m_statusKnown && positionOf(m_status) == Down);
    // (An open of another's handed over earlier, that no read showed moving
    // the boom, takes nothing from this command: a boom seen opening after
    // it is this command's as well, the controller opening it for either.)
    bool earlierOpen = false;
    std::uint32_t status = m_status;
    // Not read since the link came back: as last read over an earlier link,
    // or opening on any open since. Never read at all: as a read sent
    // before it tells (refineOrigin), or else an opening seen is the
    // command's, an open position or a closing is not.
    if (!m_statusKnown) {
        if (!m_lastSeenKnown) {
            // (Left open, or opened, by an earlier run of the program.)
            origin.awayBefore = true;
            return origin;
        }
        earlierOpen = m_lastOpenId > m_lastSeenId || (m_wait.active && !m_wait.moved);
        status = m_lastSeen;
    }
    if (earlierOpen) {
        origin.openingBefore = true;
        origin.awayBefore = true;
        origin.closingBefore = true;
        return origin;
    }
    origin.closingBefore = false;
    refineOrigin(origin, status, m_closeCommanded);
    return origin;
}

// The boom's words as a read sent before the hand-over returned them (also
// one answered only after it: what the boom did then was not the command's).
void BoomRules::refineOrigin(Origin &origin, std::uint32_t status, bool closeCommanded)
{
    const Position position = positionOf(status);
    if (!(restarting(status) || position == Down || position == Open || position == Closing))
        origin.openingBefore = true;
    if (position != Down) {
        origin.awayBefore = true;
        origin.closingBefore = true;
    }
    origin.closingBefore = origin.closingBefore || closeCommanded;
}

// Follows one read after the hand-over: true when it shows the boom moved by the command.
bool BoomRules::followHandOver(Origin &origin, std::uint32_t word)
{
    const Position position = positionOf(word);
    bool moved = false;
    switch (position) {
    case Down:
        origin = Origin();
        break;
    case Opening:
        moved = !origin.openingBefore;
        if (moved)
            origin = Origin();
        break;
    case Open:
        moved = !origin.awayBefore;
        origin.openingBefore = false;
        break;
    case Closing:
        moved = !origin.closingBefore;
        origin.openingBefore = false;
        origin.awayBefore = false;
        break;
    case Unknown:
        break;
    }
    return moved;
}

// ---- the passage and the lane's loop ----

void BoomRules::passageWaiting(bool waiting, std::int64_t now)
{
    if (waiting && !m_passageWaiting) {
        // What held for the passage before says nothing of this one.
        restartWatch();
        m_truckLeft = false;
        m_truckLeftUnread = false;
        // (Loop B free as last read: a vehicle on it from now on came after.)
        m_passageLoopBFree = m_statusKnown && soundLoop(m_loopB) && !(m_loopB & 0x0001);
        m_passageCrossed = false;
        m_passageClosed = false;
        m_passageSince = m_sequence;
        m_heldSinceUp = false;
        m_upPhase = false;
        m_ownClosingSeen = false;
        m_closeWhileWaiting = false;
    }
    const bool began = waiting && !m_passageWaiting;
    m_passageWaiting = waiting;
    if (waiting && m_startCheck == 1) {
        emitLog(Level::Info, "A passage waits for the boom : the boom found open at start is left to it");
        m_startCheck = 2;
    }
    if (!began || !m_following)
        return;
    if (!m_truckSeen)
        emitLog(Level::Warning, "WARN: The passage's lane's loop never read occupied (started by the button) : "
                                "its open goes at Exit all the same");
    tick(now);
    // Its truck off the lane's loop since a blind period that a sound read
    // sent after its leaving (or taken after it) showed over: that period
    // was not this passage's (it did not wait at the boom then).
    if (m_laneFree && (m_freeSoundSeen || m_freeSoundTaken))
        m_freeBlind = m_freeWaitBlind = m_freeBlindLater = m_freeLinkLostLater = false;
    // Its truck off the lane's loop as it reached the boom: its first open
    // is held, and where the truck is not back within the dropout bound, it
    // left before its passage reached the boom (leftUncrossed).
    m_leftBeforeWaiting = m_laneFree;
    // Its truck gone before it reached the boom: no blind period while it
    // waited there hid its leaving, and no open's wait takes it.
    if (m_truckGone) {
        m_goneBeforeWaiting = true;
        m_truckLeft = true;
        m_truckLeftAt = m_freeAt;
        m_truckLeftSequence = m_freeSequence;
        m_truckLeftBlind = false;
        judgeGone(now);
    }
}

// ---- the passage's truck ----

void BoomRules::followTruck(bool follow, bool laneLoop, std::int64_t now)
{
    if (follow == m_following)
        return;
    m_following = follow;
    if (!follow)
        return;
    m_followedAt = now;
    m_truckSeen = laneLoop;
    m_laneFree = false;
    m_truckGone = false;
    m_nextVehicle = false;
    m_goneBeforeWaiting = false;
    m_leftBeforeWaiting = false;
    m_upSince = m_sequence;
    m_upSeen = false;
    m_loopBUnderUp = false;
    m_passageOpenSent = false;
    m_notCrossedSent = false;
    m_emptyUpSince = -1;
    m_closedEmpty = false;
}

void BoomRules::laneLoopOccupied(std::int64_t now)
{
    if (!m_following)
        return;
    tick(now);
    if (m_truckGone) {
        // Maybe another truck: this passage's open never goes for it.
        if (!m_nextVehicle)
            emitLog(Level::Warning, "WARN: A vehicle on the lane's loop after the passage's truck was gone : "
                                    "no open of that passage goes for it");
        m_nextVehicle = true;
        return;
    }
    if (m_laneFree)
        emitLog(Level::Info, "Lane's loop occupied again within " + std::to_string(DropoutMsec / 1000)
                                     + " s : the passage's own truck");
    m_laneFree = false;
    m_leftBeforeWaiting = false;
    m_truckSeen = true;
}

void BoomRules::tick(std::int64_t now)
{
    if (m_following && m_laneFree && !m_truckGone && now - m_freeAt > DropoutMsec)
        goneNow(now);
}

void BoomRules::goneNow(std::int64_t now)
{
    m_truckGone = true;
    // (The gate as its truck left: one the boom opened only after that, on
    // another's command, was not opened for it.)
    m_goneAtOpenGate = m_freeAtOpenGate || m_passageOpenSent;
    m_laneFree = false;
    emitLog(Level::Info, "The passage's truck is gone from the lane's loop");
    if (m_passageWaiting)
        applyLeaving(now);
    judgeGone(now);
}

// A blind period begins. For a truck still on the lane's loop, what the boom
// did before it says nothing of what the truck does after it; one that has
// freed the loop since any read showed the controller left in it.
void BoomRules::blindBegins(bool gap)
{
    if (!m_following)
        return;
    // (Only at a gate opened for it as the period begins; and a read gap
    // only once its passage waits at the boom.)
    if (m_laneFree && !m_freeSoundSeen && (m_passageOpenSent || m_isOpen) && (m_passageWaiting || !gap))
        m_freeBlindLater = true;
    if (m_truckGone || m_laneFree)
        return;
    // A crossing seen after the lane's loop read free with the boom up: the
    // truck on the loop now may be a next one, queued within the dropout
    // bound behind the one that crossed. What was seen stands, and the open's
    // wait keeps it: the boom read down after the period ends the passage as
    // passed, as it would have over a sound link.
    if (crossingStands()) {
        if (m_wait.active && m_wait.handedOver > m_passageSince)
            m_wait.crossed = true;
        return;
    }
    m_upSince = m_sequence;
    m_upSeen = false;
    m_loopBUnderUp = false;
}

// Loop B read occupied under the boom up since the passage's open, the lane's
// loop read free since the last read that showed the boom down.
bool BoomRules::crossingStands() const
{
    return m_passageWaiting && m_passageOpenSent && m_loopBUnderUp && m_loopBUnderUpId > m_passageSince
            && freedSinceDown();
}

// The lane's loop read free since the last read that showed the boom down
// was sent: the boom may have been up, unseen or seen, as it freed.
bool BoomRules::freedSinceDown() const
{
    // (Only since the passage began: a loop freed before, under an earlier
    // passage, was no truck of this one leaving.)
    return m_lastFreedAt >= 0 && m_lastFreedAt >= m_downReadAt && (!m_following || m_lastFreedAt >= m_followedAt);
}

// One read, for the followed truck: the boom seen up, loop B occupied under
// it. Loop B read occupied under the boom up while the lane's loop is free
// is a crossing seen: the truck is gone at once.
void BoomRules::followUp(std::uint64_t id, std::uint32_t status, std::uint16_t loopB, std::int64_t sentAt, bool laneLoop)
{
    if (!m_following)
        return;
    if (restarting(status)) {
        blindBegins();
        return;
    }
    if (m_laneFree && sentAt >= m_freeAt)
        m_freeSoundSeen = true;
    // (Or taken since, whenever sent, before its passage reached the boom.)
    if (m_laneFree && !m_passageWaiting)
        m_freeSoundTaken = true;
    if (id <= m_upSince)
        return;
    // A read that shows the boom closing or closed, loop B free and the
    // passage's truck on the lane's loop, not freed since the last read that
    // showed the boom down (a next truck within the dropout bound may have
    // taken the place of one that crossed): the truck went through none of
    // what the boom and loop B showed before it. (Not a read of a read gap.)
    if (laneLoop && m_truckSeen && !m_laneFree && !m_truckGone && (closedReport(status) || positionOf(status) == Closing)
        && soundLoop(loopB) && !(loopB & 0x0001) && sentAt > m_gapSeenAt
        && !freedSinceDown()) {
        m_upSince = id;
        m_upSeen = false;
        m_loopBUnderUp = false;
        return;
    }
    const bool up = boomUp(status);
    // (After the truck is gone, what follows a new occupancy of the lane's
    // loop is the next vehicle's.)
    if (!up || (m_truckGone && m_nextVehicle))
        return;
    m_upSeen = true;
    if (!(soundLoop(loopB) && (loopB & 0x0001)))
        return;
    m_loopBUnderUp = true;
    m_loopBUnderUpId = id;
    if (m_passageOpenSent && m_laneFree && !m_truckGone && sentAt >= m_freeAt)
        goneNow(sentAt);
}

// The passage's truck is gone from the lane's loop: what its leaving tells
// the open's wait (the lost-link rule), as of the moment the loop freed.
bool BoomRules::applyLeaving(std::int64_t now)
{
    if (m_passageWaiting && !m_truckLeft) {
        m_truckLeft = true;
        m_truckLeftAt = m_freeAt;
        m_truckLeftSequence = m_freeSequence;
        // (Also just before a lost link at a gate opened for it, no read
        // sent since it left: what it did the link's loss hides all the same.
        // Not for one off the loop before its passage reached the boom, no
        // open of that passage sent: none of that passage's blind periods.)
        m_truckLeftBlind = (m_freeBlind || m_freeLinkLostLater) && !leftBeforeBoom();
        m_truckLeftUnread = m_freeUnread && !leftBeforeBoom();
    }
    // Only the wait of a command sent for this passage; or of another's (a
    // remote request's) that held the gate up for it, when its truck left
    // in a blind period, or just before a lost link: the truck may have
    // gone through, as over its own.
    if (!m_wait.active || (m_passageWaiting && m_wait.handedOver <= m_passageSince && !m_truckLeftBlind))
        return false;
    // (Nor of a command handed over once the loop had freed: a remote
    // request's, that did not hold the gate up for the truck as it left;
    // unless the gate was opened for the truck as it left all the same, by
    // the passage's own open or with the open flag up, and that request's
    // wait took the place of any other.)
    if (m_wait.handedOver > m_freeSequence && !m_freeAtOpenGate)
        return false;
    if (!m_wait.truckLeft) {
        m_wait.truckLeft = true;
        m_wait.truckLeftAt = m_freeAt;
        m_wait.soundRead = m_freeSoundSeen && !m_freeBlind;
        m_wait.leftAtBoomUp = m_freeAtBoomUp && m_wait.moved;
    }
    if (!m_wait.blind || !(m_freeBlind || m_freeWaitBlind || m_freeBlindLater || !m_following))
        return false;
    m_wait.laneLoopFreed = true;
    // (Within a read, its own words decide, once taken: followBoom.)
    if (m_statusKnown && !m_takingRead)
        settleWait(m_status, now);
    return true;
}

// A passage whose truck is gone ends, not passed, where it could not have
// crossed: no read since its open (or its start) showed the boom up or loop
// B occupied under it, and its truck did not leave in a blind period at a
// gate opened for it; judged on a read that shows the boom down, once no
// open of its may still move the boom.
// Its truck left in a blind period at a gate opened for it: the lost-link rule.
// (Not one that left before its passage reached the boom, no open of that
// passage sent: whatever went blind after, it left in none of its blind
// periods.)
bool BoomRules::leftInBlind() const
{
    if (leftBeforeBoom())
        return false;
    const bool leftBlind = m_truckLeftBlind || m_freeBlind || m_freeWaitBlind || m_freeBlindLater
            || (m_wait.active && m_wait.laneLoopFreed);
    // (For a truck gone, the gate as it went: one the boom opened for
    // only after that, on another's command, let it through no more.)
    return leftBlind && (m_following && m_truckGone ? m_goneAtOpenGate : (m_passageOpenSent || m_isOpen));
}

// Its truck left the lane's loop before its passage reached the boom, no
// open of that passage sent (gone then, or only once it waited).
bool BoomRules::leftBeforeBoom() const
{
    return m_passageWaiting && (m_goneBeforeWaiting || (m_leftBeforeWaiting && !m_passageOpenSent));
}

bool BoomRules::leftUncrossed() const
{
    // (A truck never seen on the lane's loop is gone only as watchButtonPassage counts it.)
    if (!m_passageWaiting || !m_following || !m_truckGone || m_passageClosed)
        return false;
    // (A boom up that the terminal closed at the empty lane let nobody through;
    // nor one its truck left before its passage reached the boom, no open of
    // that passage sent, whether it was gone then or only later: only a
    // crossing seen since its passage waited at the boom counts for it. Loop
    // B read occupied under the boom up before then, its card work under
    // way, was none of its: it crosses once its open went.)
    const bool leftBefore = m_goneBeforeWaiting || m_leftBeforeWaiting;
    const bool loopBSeen = m_loopBUnderUp && !(leftBefore && m_loopBUnderUpId <= m_passageSince);
    if ((m_upSeen && !m_closedEmpty && !leftBefore) || loopBSeen || m_passageCrossed || (m_wait.active && m_wait.crossed))
        return false;
    return !leftInBlind();
}

// No boom stands up at an empty lane: the passage's truck gone, no remote
// request holding it, loops A and B free in every read for the grace. The
// close goes again at each later read that still shows it so.
void BoomRules::watchEmptyLane(std::uint32_t status, std::int64_t sentAt)
{
    const bool empty = m_passageWaiting && m_following && m_truckGone && upAtEmptyLane(status);
    if (!empty) {
        m_emptyUpSince = -1;
        return;
    }
    if (m_emptyUpSince < 0)
        m_emptyUpSince = sentAt;
    if (sentAt - m_emptyUpSince < m_idleGraceMsec)
        return;
    // (Not while a close is on its way, or the boom closes.)
    if (positionOf(status) == Closing)
        return;
    for (const auto &entry : m_pending) {
        if (entry.second.command == Command::Close)
            return;
    }
    if (!m_closedEmpty)
        emitLog(Level::Warning, "WARN: Boom up at an empty lane, the passage's truck gone : closing it");
    m_closedEmpty = true;
    m_out.push_back(Output{Output::CloseBoom});
}

// The boom up at an empty lane, as a read shows it: no remote request
// holding it, loops A and B free.
bool BoomRules::upAtEmptyLane(std::uint32_t status) const
{
    const auto free = [](std::uint16_t word) { return soundLoop(word) && !(word & 0x0001); };
    // (Up: opening, open, or between positions once seen moving.)
    const bool up = boomUp(status) || (m_seenMoving && noPosition(status) && !controllerFault(status));
    return up && !restarting(status) && !m_remoteOpen && !bit(status, 13) && free(m_loopA) && free(m_loopB);
}

// A passage whose lane's loop never read occupied (started by the button)
// has no truck whose leaving the loop would show. Its truck counts as gone
// once its boom was seen up (since its open, and since the last blind
// period) and then stood up at an empty lane in every read for the grace:
// the same span after which the terminal closes a boom up for a passage
// whose truck is gone, so the close goes at once (watchEmptyLane), with the
// idle-open fault shown until the boom is read down. The passage then ends
// as any whose truck is gone: not passed, unless a crossing was seen. Its
// truck left, for the rules, at the first read of that span, over a sound
// link.
void BoomRules::watchButtonPassage(std::uint32_t status, std::int64_t sentAt)
{
    const bool empty = m_passageWaiting && m_following && !m_truckSeen && !m_truckGone && m_passageOpenSent && m_upSeen
            && upAtEmptyLane(status);
    if (!empty) {
        m_buttonEmptySince = -1;
        return;
    }
    if (m_buttonEmptySince < 0) {
        m_buttonEmptySince = sentAt;
        m_buttonEmptySequence = m_sequence;
    }
    if (sentAt - m_buttonEmptySince < m_idleGraceMsec)
        return;
    emitLog(Level::Warning, "WARN: The boom up at an empty lane for " + std::to_string(m_idleGraceMsec / 1000)
                                    + " s for a passage started by the button : its truck counts as gone");
    m_freeAt = m_buttonEmptySince;
    m_freeSequence = m_buttonEmptySequence;
    m_freeBlind = false;
    m_freeUnread = false;
    m_freeWaitBlind = false;
    m_freeAtBoomUp = m_wait.active && m_wait.moved;
    m_freeSoundSeen = true;
    m_freeBlindLater = false;
    m_freeLinkLostLater = false;
    m_emptyUpSince = m_buttonEmptySince;
    m_buttonEmptySince = -1;
    if (positionOf(status) != Closing)
        showWatchFault(IdleOpenFault);
    goneNow(sentAt);
}

bool BoomRules::crossingSeen() const
{
    return m_passageWaiting && (m_loopBUnderUp || m_passageCrossed || (m_wait.active && m_wait.crossed));
}

bool BoomRules::couldNotHaveCrossed() const
{
    return leftUncrossed();
}

void BoomRules::judgeGone(std::int64_t now)
{
    // (Within a read, on its own words once taken, not on the last ones.)
    if (m_takingRead || m_notCrossedSent || !leftUncrossed())
        return;
    if (!m_linkUp || !m_statusKnown || positionOf(m_status) != Down || openPending())
        return;
    if (m_wait.active && m_wait.handedOver > m_passageSince && !hasEvidence() && now - m_wait.acceptedAt < m_openGraceMsec)
        return;
    m_notCrossedSent = true;
    // Its open's wait ends with it: nothing seen after says what that open
    // did (a fault of the boom stays until the boom moves).
    if (m_wait.active && m_wait.handedOver > m_passageSince)
        m_wait.active = false;
    emitLog(Level::Warning, "WARN: The passage's truck left the lane before crossing : the passage ends, not passed");
    m_out.push_back(Output{Output::NotCrossed});
}

bool BoomRules::laneLoopFreed(std::int64_t now)
{
    tick(now);
    m_heldSinceUp = false;
    m_lastFreedAt = now;
    if (m_following && (!m_truckSeen || m_truckGone || m_laneFree))
        return false;
    m_laneFree = true;
    m_freeAt = now;
    m_freeSequence = m_sequence;
    m_freeBlind = !m_linkUp || (m_statusKnown && restarting(m_status));
    m_freeUnread = m_linkUp && !m_statusKnown;
    m_freeWaitBlind = m_wait.active && m_wait.blind;
    m_freeAtBoomUp = m_wait.active && m_wait.moved;
    // (Or an open handed over before, not answered yet: a remote request
    // made before the truck left.)
    m_freeAtOpenGate = m_passageOpenSent || m_isOpen || openPending();
    m_freeSoundSeen = false;
    m_freeSoundTaken = false;
    m_freeBlindLater = false;
    m_freeLinkLostLater = false;
    // With no passage following its truck, the loop's report is taken as it comes.
    if (!m_following) {
        m_laneFree = false;
        return applyLeaving(now);
    }
    // A free once a crossing was seen is the truck gone through.
    if ((m_passageOpenSent && m_loopBUnderUp) || (m_passageWaiting && m_passageCrossed))
        goneNow(now);
    return false;
}

BoomRules::Resend BoomRules::mayOpenAgain(bool first, bool mayHaveRun, Reading reading, bool laneLoop,
                                          std::string *why) const
{
    auto answer = [why](Resend resend, const char *text) {
        if (why)
            *why = text;
        return resend;
    };
    if (!m_passageWaiting)
        return answer(Resend::Stop, "no passage waits");
    if (m_truckLeft || (m_following && m_truckGone))
        return answer(Resend::Stop, "its truck is gone from the lane's loop");
    if (mayHaveRun && reading != ClosedAndStill)
        return answer(Resend::Hold, "boom not read closed yet");
    // (The first open of a passage whose loop never read occupied goes as
    // the Part has it.)
    if (!laneLoop && first && !(m_following && m_truckSeen))
        return answer(Resend::Send, "");
    if (!laneLoop)
        return answer(Resend::Hold, "lane's loop free");
    if (first)
        return answer(Resend::Send, "");
    // A vehicle under the boom: its truck may be going through as the boom
    // came down behind a blind period; it is not opened again on it.
    if (m_statusKnown && !restarting(m_status) && soundLoop(m_loopB) && (m_loopB & 0x0001))
        return answer(Resend::Hold, "loop B occupied");
    return answer(Resend::Send, "");
}

// ---- status reads ----

std::uint64_t BoomRules::readSent(std::int64_t)
{
    return ++m_sequence;
}

// One status read, `sentAt` being when it was sent: the words decoded, then
// what they tell of the boom's motion.
void BoomRules::read(std::uint64_t id, std::int64_t sentAt, std::int64_t now, std::uint32_t status, std::uint16_t loopA,
                     std::uint16_t loopB, bool laneLoop)
{
    // Words that may come from long after the newest ones before them: the
    // controller may have restarted, or the boom moved and the truck gone,
    // unseen in between (waitOverGap).
    m_takingRead = true;
    m_takingId = id;
    tick(now);
    if (m_statusKnown && now - m_readSentAt > UnseenMsec) {
        emitLog(Level::Warning, "WARN: Status read answered " + std::to_string(now - m_readSentAt)
                                        + " ms after the last one was sent : the time between is unseen");
        forgetWords(true);
        m_gapSeenAt = now;
        // (A gap may be the program's own, its lane's loop unread in it.)
        m_heldSinceUp = false;
    }
    // The boom read up in the read taken just before this one, over this
    // link and with no read gap since, both sent after the passage's open,
    // and no close on its way: a boom read down now closed between the two
    // reads, as the controller closes a fast boom behind a vehicle. (Not
    // one that read closing already: that closing was seen, and judged, then.)
    const bool downAfterUp = m_statusKnown && boomUp(m_status) && positionOf(m_status) != Closing
            && !restarting(m_status) && id > m_newestRead
            && m_passageOpenSent && m_lastTakenId > m_passageOpenId && !m_closeCommanded;
    m_readSentAt = std::max(m_readSentAt, sentAt);
    if (restarting(status))
        m_restartReadAt = std::max(m_restartReadAt, sentAt);
    // A read sent before a command's hand-over, answered after it.
    for (auto &entry : m_pending) {
        if (isOpenCommand(entry.second.command) && id < entry.first)
            refineOrigin(entry.second.origin, status, false);
        // A controller it showed restarting may have been so as the command
        // reached it (the read went first): unanswered, it never took it.
        // One it showed sound, in the newest read sent before the command,
        // had ended its restart before the command reached it.
        if (id < entry.first && id > entry.second.readBefore) {
            entry.second.readBefore = id;
            entry.second.restartBefore = restarting(status);
        }
    }
    m_newestRead = std::max(m_newestRead, id);
    if (m_wait.active && id < m_wait.handedOver)
        refineOrigin(m_wait.origin, status, false);
    // So for an open whose wait began, unanswered, on the restart that read
    // showed: a newer read sent before it that shows the controller sound,
    // answered only since, shows that restart over before the command
    // reached it. It was no blind period of the command's, and what the
    // truck does from that read on is seen.
    if (m_wait.active && m_wait.restartBefore && id < m_wait.handedOver && id > m_wait.readBefore && !restarting(status)) {
        m_wait.restartBefore = false;
        if (!m_wait.laneLoopFreed)
            m_wait.blind = false;
    }
    // The passage's truck left before the first read over this link: it
    // left in a blind period if that read shows the controller restarting.
    if (m_truckLeftUnread) {
        m_truckLeftUnread = false;
        m_truckLeftBlind = m_truckLeftBlind || restarting(status);
    }
    if (m_laneFree && m_freeUnread) {
        m_freeUnread = false;
        m_freeBlind = m_freeBlind || restarting(status);
    }
    followUp(id, status, loopB, sentAt, laneLoop);
    if (!restarting(status)) {
        m_soundReadAt = std::max(m_soundReadAt, sentAt);
        if (id > m_lastSeenId) {
            m_lastSeen = status;
            m_lastSeenLoopB = loopB;
            m_lastSeenId = id;
            m_lastSeenKnown = true;
        }
    }
    settlePendingOpens(status, loopB, id, sentAt);
    applyStatus(status);
    decodeLoop('A', loopA);
    decodeLoop('B', loopB);
    followLoopB(loopB, status, id, sentAt);
    // A word with the closed and open bits at once lowers the open flag while
    // no passage waits. For a waiting passage that boom is up: a crossing
    // seen under it raises the flag again, so that the read that shows the
    // boom down ends the passage as passed.
    if (m_passageWaiting && isDown(status) && bit(status, 23) && crossingSeen())
        setIsOpen(true);
    // The boom seen up for the waiting passage: its truck on the lane's loop
    // then, and (laneLoopFreed) ever since.
    if (m_passageWaiting && !m_upPhase && !restarting(status) && boomUp(status)) {
        m_upPhase = true;
        // (Nor freed since the last read that showed the boom closed was
        // sent: the boom may have been up unseen then.)
        m_heldSinceUp = m_following && m_truckSeen && !m_laneFree && !m_truckGone
                && !freedSinceDown();
    }
    // (Then seen closing since the passage's open, no close command on its
    // way, the lane's loop read free before: the controller's own, behind
    // whatever went through.)
    if (m_upPhase && (positionOf(status) == Closing || (closedReport(status) && downAfterUp)) && !m_closeCommanded
        && !m_heldSinceUp && m_passageOpenSent && id > m_passageOpenId)
        m_ownClosingSeen = true;
    followBoom(status, sentAt, id);
    seeTruckWaiting(id, sentAt, status, loopB, laneLoop);
    // (So also where no read showed the boom move for the passage's open, a
    // boom up on another's command, or what loop B read under it unsound:
    // the truck went through none of what the boom showed before.)
    if (closedReport(status) && heldThroughClosing() && !(m_wait.active && hasEvidence()))
        truckStillThere();
    if (closedReport(status)) {
        m_upPhase = m_heldSinceUp = m_ownClosingSeen = false;
        m_downReadAt = std::max(m_downReadAt, sentAt);
    }
    watchAtStart(status, sentAt, laneLoop);
    watchButtonPassage(status, sentAt);
    watchOpenBoom(status, sentAt);
    watchEmptyLane(status, sentAt);
    m_lastTakenId = id;
    m_takingRead = false;
    judgeGone(sentAt);
}

void BoomRules::decodeStatus(std::uint32_t word, std::int64_t now)
{
    const std::uint64_t sequence = ++m_sequence;
    applyStatus(word);
    followBoom(word, now, sequence);
}

void BoomRules::decodeLoop(char name, std::uint16_t word)
{
    setLoopWord(name, name == 'A' ? m_loopA : m_loopB, word, true);
}

void BoomRules::setLoopWord(char name, std::uint16_t &stored, std::uint16_t word, bool decode)
{
    if (word == stored)
        return;
    const std::string loop = std::string("Loop ") + name;
    if (decode)
        emitLog(Level::Info, loop + " changed : " + hex(word));
    const bool presenceChanged = (word & 0x0001) != (stored & 0x0001);
    stored = word;
    if (presenceChanged)
        m_out.push_back(Output{name == 'A' ? Output::LoopAChanged : Output::LoopBChanged});
    if (!decode)
        return;
    if (word & 0x2000) {
        emitLog(Level::Warning, "WARN: " + loop + " is inactive");
        return;
    }
    if (word & 0x1000)
        setState(Error, loop + " short-circuit");
    if (word & 0x8000)
        setState(Error, loop + " error");
}

void BoomRules::applyStatus(std::uint32_t word)
{
    if (positionOf(word) == Down)
        m_closeCommanded = false;
    const bool changed = !m_statusKnown || word != m_status;
    // After a close command ended the wait, the boom reported down is closed,
    // even in the word it reported before.
    const bool closedWhileOpen = !m_wait.active && m_isOpen && isDown(word);
    if (!changed && !closedWhileOpen)
        return;
    if (changed) {
        m_status = word;
        m_statusKnown = true;
        const int position = positionOf(word);
        if (!m_boomFault.empty() && position != Unknown && position != m_faultPosition)
            clearBoomFault(false);
        if (bit(word, 1))
            setState(Error, "Error present");
        if (bit(word, 2))
            setState(Error, "Homing not performed");
        if (bit(word, 4))
            setState(Error, "Control temperature exceeded");
        setIsPriority(bit(word, 13));
    }

    // While an open command waits, only evidence of the boom's motion lets a
    // closed report clear the open flag (followBoom).
    if (!isDown(word)) {
        if (!bit(word, 20) && bit(word, 23))
            setIsOpen(true);
    } else if (!m_wait.active && !newerOpenPending() && !closedForAnother() && (closedReport(word) || !m_passageWaiting)) {
        // (An open command not answered yet waits for its own answer. For a
        // waiting passage, a word that also reports the boom open is the
        // boom up: the flag follows only a closed report, which ends it.)
        setIsOpen(false);
    }
    if (changed)
        setMotionState(word);
}

void BoomRules::setMotionState(std::uint32_t word)
{
    const std::string angle = std::to_string(word >> 24);
    // (A word that reports the boom closed and open at once tells no motion:
    // its fault is raised as the read is followed, followMotion.)
    const bool bothLimits = bit(word, 20) && bit(word, 23);
    if (bit(word, 21) && !bothLimits) {
        setState(Busy, "Closing");
        emitLog(Level::Info, "Boom is closing : " + angle + " degrees");
    } else if (bit(word, 22) && !bothLimits) {
        setState(Busy, "Opening");
        emitLog(Level::Info, "Boom is opening : " + angle + " degrees");
    } else if (!m_boomFault.empty()) {
        // The controller's own fault keeps its reason.
        if (!controllerFault(word))
            setState(Error, m_boomFault);
    } else if (!m_watchFault.empty()) {
        if (!controllerFault(word))
            setState(Error, m_watchFault);
    } else if (bit(word, 0) && !bothLimits) {
        setState(Ready, std::string());
    }
}

// Loop B seen free and then occupied since the open command: a vehicle went
// through, so the boom was up. Only where the status word of the same read
// does not report the boom down: no vehicle drives through a closed boom, and
// a loop that says so (a flicker, a truck nosing onto a loop laid under the
// boom) is no crossing. Nor are reads sent before the command was handed
// over, or from a controller that restarts.
void BoomRules::followLoopB(std::uint16_t word, std::uint32_t status, std::uint64_t sequence, std::int64_t sentAt)
{
    // The same for the waiting passage, whatever command the boom is up on.
    if (m_passageWaiting && soundLoop(word) && sequence > m_passageSince && !restarting(status)) {
        bool crossing = false;
        if (!(word & 0x0001))
            m_passageLoopBFree = true;
        else if (m_passageLoopBFree && !closedReport(status))
            m_passageCrossed = crossing = true;
        if (m_passageCrossed && m_wait.active) {
            m_wait.crossed = true;
            m_wait.crossedSince = m_wait.crossedSince || (crossing && sequence > m_wait.handedOver);
        }
    }
    // (Only an active wait's: one that a close command ended follows loop B
    // no further, and a newer command's takes nothing of what it saw.)
    const bool followed = m_wait.active;
    if (!followed || !soundLoop(word) || sequence <= m_wait.handedOver || restarting(status))
        return;
    if (!(word & 0x0001)) {
        m_wait.loopBFree = true;
    } else if (m_wait.loopBFree && closedReport(status)) {
        if (!m_wait.loopBWarned)
            emitLog(Level::Warning, "WARN: Loop B occupied under a closed boom : not taken as a crossing");
        m_wait.loopBWarned = true;
    } else if (m_wait.loopBFree || (m_wait.truckLeft && sentAt >= m_wait.truckLeftAt && !closedReport(status))) {
        // (Or occupied once its truck left the lane's loop, under a boom up.)
        m_wait.crossed = true;
        m_wait.crossedSince = true;
    }
}

// The boom seen to move, a crossing seen, or the lane's loop freed during or
// after a blind period (the lost-link rule: the terminal cannot tell a truck
// that crossed unseen from one that backed off, and takes it as crossed).
// (The last is set only in a blind period, which nothing ends once it is set:
// the boom seen up ends it only before, and a re-sent open goes only for a
// truck still on the lane's loop.)
bool BoomRules::hasEvidence() const
{
    return m_wait.moved || m_wait.crossed || m_wait.laneLoopFreed;
}

// The waiting passage's truck gone from the lane's loop after a crossing
// seen (loop B read occupied under the boom up since its open): the boom was
// up for it, whatever the reads showed of whose motion that was. So also
// where no read since the open showed loop B free: a truck that drove
// through a boom it found up (left open by a run cut at its open) before the
// program's first read. It ends the wait on a closed report, and no "did not
// open" fault is raised after it; but it is no evidence that the boom moved:
// a fault raised before it stays until the boom does (loop B may have read a
// vehicle that was not there).
// The same where the truck on the lane's loop may be a next one (the loop
// read free since the boom was last read down, before the crossing seen):
// the boom read down behind it ends the wait, whoever's motion it was.
bool BoomRules::goneThroughCrossing() const
{
    return m_passageWaiting && m_following && (m_truckGone || crossingStands()) && m_passageOpenSent && m_loopBUnderUp
            && m_wait.handedOver > m_passageSince;
}

// What each read tells of the boom's motion: the wait of an open command
// ends here, and only here, and the boom's faults are raised here.
void BoomRules::followBoom(std::uint32_t word, std::int64_t sentAt, std::uint64_t sequence)
{
    followMotion(word, sentAt);
    // A sound read sent after the truck left saw the controller after its
    // leaving, also one sent before the wait's command (a remote request's
    // handed over since): no blind period hid that leaving.
    if (m_wait.active && m_wait.truckLeft && sentAt >= m_wait.truckLeftAt && !restarting(word))
        m_wait.soundRead = true;
    if (!m_wait.active || sequence <= m_wait.handedOver)
        return;
    if (restarting(word)) {
        // A restart is a blind period, as a lost link is; and the controller
        // forgot the command it took.
        m_wait.blind = true;
        m_wait.restartBefore = false;
        m_wait.restarting = true;
        loseWait(true);
        return;
    }
    m_wait.restarting = false;
    // A command lost to a blind period has its grace anew from its end: from
    // a read sent after every read that showed the controller restarting (a
    // read sent again may bring sound words from before one sent after it).
    if (m_wait.regrace && sentAt > m_restartReadAt) {
        m_wait.regrace = false;
        if (m_wait.forgotten && !hasEvidence()) {
            m_wait.acceptedAt = sentAt;
            m_wait.faultRaised = false;
        }
    }
    // The boom seen up after a blind period: what its truck does from now on
    // is seen as over a sound link (and the boom's coming down too). Only by
    // a read sent after the last read gap: the read that showed the gap, and
    // any sent before it, is of the gap itself.
    if (boomUp(word) && !m_wait.laneLoopFreed && sentAt > m_gapSeenAt) {
        m_wait.blind = false;
        m_wait.downUnseen = false;
    }
    if (followHandOver(m_wait.origin, word))
        m_wait.moved = true;
    // A controller closes the boom it opened on its own only behind a
    // vehicle: seen closing, the boom went down behind the truck.
    if (m_wait.moved && !m_wait.origin.closingBefore && positionOf(word) == Closing)
        m_wait.closing = true;
    settleWait(word, sentAt);
}

// The first read after a blind period that shows the boom closed, loop B
// free and the waiting passage's truck still on the lane's loop ends what
// that period hid of the truck: it did not cross in it, and its leaving
// from now on is seen (a read showing the boom up, or its open going
// again, ends it as well). A read of the period itself (the one that showed
// a read gap, or one sent before it) tells nothing of after it. An open not
// answered yet keeps either reading for the blind period its answer may
// bring (a restart before it): that period ended before the read.
void BoomRules::seeTruckWaiting(std::uint64_t id, std::int64_t sentAt, std::uint32_t status, std::uint16_t loopB,
                                bool laneLoop)
{
    if (restarting(status) || sentAt <= m_gapSeenAt)
        return;
    const bool truckOnLoop = laneLoop && m_passageWaiting && !m_truckLeft && !(m_following && (m_laneFree || m_truckGone));
    const bool waiting = truckOnLoop && closedReport(status) && soundLoop(loopB) && !(loopB & 0x0001);
    if (!waiting && !boomUp(status))
        return;
    // (The boom seen up ends it for the wait as it follows the boom: followBoom.)
    if (waiting && m_wait.active && !m_wait.laneLoopFreed && id > m_wait.handedOver)
        m_wait.blind = false;
    // (An open not answered yet: for the blind period its answer may bring, armWait.)
    for (auto &entry : m_pending) {
        if (isOpenCommand(entry.second.command) && id > entry.first)
            entry.second.seenPast = true;
    }
}

// Ends the wait on a closed report when the boom gave evidence that it moved;
// without evidence past the grace, the boom is faulty and the wait goes on.
void BoomRules::settleWait(std::uint32_t word, std::int64_t sentAt)
{
    const bool closed = closedReport(word);
    // A command the restart took away is sent again while its truck waits on
    // the lane's loop; only once that truck is gone is a boom that never
    // moved a fault.
    if (m_wait.forgotten && !hasEvidence() && !m_truckLeft)
        return;
    const bool through = goneThroughCrossing();
    if (hasEvidence() || through) {
        // The boom left its closed position after all (a boom stuck while
        // moving stays faulty until its position changes). A crossing seen
        // before the command tells nothing of the boom since a fault raised
        // after it.
        if (m_faultPosition == Down && (m_wait.moved || m_wait.crossedSince || m_wait.laneLoopFreed))
            clearBoomFault(true);
        // (A newer open waits for its answer; where a crossing was seen, only
        // one handed over before the read that shows the boom down behind it,
        // and none where that crossing stands for a truck that may be the
        // next one: the boom came down behind it.)
        if (!closed || (!crossingStands() && (crossingSeen() ? newerOpenBeforeRead() : newerOpenPending())))
            return;
        if (m_wait.downUnseen && !m_wait.crossed && !m_wait.closing && !m_wait.laneLoopFreed && !through) {
            // (waitOverGap) Taken as not carried out.
            m_wait.downUnseen = false;
            openAgain(sentAt);
            return;
        }
        // The truck gone, and the boom seen up only once a next vehicle was on
        // the lane's loop: that closing is not this passage's (judgeGone).
        if (m_following && m_truckGone && m_nextVehicle && !m_closeWhileWaiting && leftUncrossed()) {
            m_wait.active = false;
            return;
        }
        if (heldThroughClosing()) {
            // A closing the terminal did not command, the truck on the lane's
            // loop all along since the boom was seen up: the truck is still
            // there (its nose on loop B, or the controller closed by its own
            // panel or timer). It ends nothing, and the open goes again.
            emitLog(Level::Warning, "WARN: Boom closed with the passage's truck still on the lane's loop : its open goes again");
            truckStillThere();
            openAgain(sentAt);
            return;
        }
        m_wait.active = false;
        if (!closedForAnother())
            setIsOpen(false);
        return;
    }
    // A closing the terminal did not command, seen after the boom was up for
    // the passage, the lane's loop read free since the last read that showed
    // the boom down: the controller's own, behind a truck that may have
    // crossed between two reads, whatever command the boom was up on. (Not
    // for a truck gone before its passage reached the boom, nor once the
    // truck is gone and another vehicle is on the lane's loop.)
    if (closed && m_ownClosingSeen && !m_heldSinceUp && !m_closeWhileWaiting && m_following && m_truckSeen
        && !m_goneBeforeWaiting && !(m_truckGone && m_nextVehicle) && !newerOpenPending()) {
        m_wait.active = false;
        if (!closedForAnother())
            setIsOpen(false);
        return;
    }
    // (A boom that stands open, or moves, on an earlier command is open for
    // the passage all the same: not this fault.)
    if (sentAt - m_wait.acceptedAt >= m_openGraceMsec && !m_wait.regrace && !awayFromClosed(word)) {
        // (Raised again once the boom moved since, and this wait still has nothing.)
        if (!m_wait.faultRaised || m_boomFault.empty()) {
            m_wait.faultRaised = true;
            raiseBoomFault(NotOpenedFault, Down);
            // Taken as not carried out: the open goes again under the re-send rule.
            m_out.push_back(Output{Output::OpenLost});
        }
    } else if (closed && !m_wait.notMovedLogged) {
        m_wait.notMovedLogged = true;
        emitLog(Level::Info, "Boom not moved yet after open command");
    }
}

// The boom closed, not by the terminal, with the passage's truck on the
// lane's loop all along since it was seen up (and no blind period hid its
// leaving): the truck is still there.
bool BoomRules::heldThroughClosing() const
{
    return m_heldSinceUp && !m_closeWhileWaiting && m_following && !m_laneFree && !m_truckGone && !m_wait.laneLoopFreed;
}

// What the boom and loop B showed before was not the truck's crossing.
void BoomRules::truckStillThere()
{
    m_heldSinceUp = false;
    m_passageCrossed = false;
    m_loopBUnderUp = false;
    m_upSeen = false;
    m_wait.crossed = false;
    m_wait.closing = false;
}

// The wait's open taken as not carried out: it goes again for the truck still
// on the lane's loop, with its grace anew.
void BoomRules::openAgain(std::int64_t sentAt)
{
    m_wait.moved = false;
    m_wait.lost = true;
    m_wait.acceptedAt = sentAt;
    m_out.push_back(Output{Output::OpenLost});
}

// A boom that stays opening or closing for longer than the grace is stuck.
void BoomRules::followMotion(std::uint32_t word, std::int64_t sentAt)
{
    const Position position = positionOf(word);
    if (position == Down)
        m_seenMoving = false;
    else if (awayFromClosed(word))
        m_seenMoving = true;
    followHalfway(word, sentAt);
    // (For the passage's truck such a word is the boom up: followUp.)
    if (bit(word, 20) && bit(word, 23))
        raiseBoomFault(BothLimitsFault, Unknown);
    const int motion = (position == Opening || position == Closing) ? position : Unknown;
    if (motion != m_motion) {
        m_motion = motion;
        m_motionSince = sentAt;
        m_motionFaulted = false;
        return;
    }
    if (motion == Unknown || m_motionFaulted || sentAt - m_motionSince < m_openGraceMsec)
        return;
    m_motionFaulted = true;
    raiseBoomFault(motion == Opening ? StuckOpeningFault : StuckClosingFault, motion);
}

// A boom seen moving or open since its last closed position, whose words
// then report no position for longer than the grace, stopped between
// positions. Such words before any motion, or with the controller's own
// fault bits (which say why), are no boom fault.
void BoomRules::followHalfway(std::uint32_t word, std::int64_t sentAt)
{
    if (!m_seenMoving || !noPosition(word) || controllerFault(word) || restarting(word)) {
        m_halfwaySince = -1;
        return;
    }
    if (m_halfwaySince < 0) {
        m_halfwaySince = sentAt;
        return;
    }
    if (m_boomFault == HalfwayFault || sentAt - m_halfwaySince < m_openGraceMsec)
        return;
    raiseBoomFault(HalfwayFault, Unknown);
}

void BoomRules::raiseBoomFault(const std::string &reason, int position)
{
    // A word that contradicts itself keeps its own text while it lasts.
    if (m_boomFault == BothLimitsFault && reason != BothLimitsFault)
        return;
    // A boom stopped between positions keeps that fault while it stands
    // there: an open that did not move it says nothing new (its own fault
    // follows once the boom is read in a position, and still not up).
    if (m_boomFault == HalfwayFault && reason == NotOpenedFault)
        return;
    m_faultPosition = position;
    if (reason == m_boomFault)
        return;
    emitLog(Level::Critical, "ERROR: " + reason);
    m_boomFault = reason;
    m_faultPosition = position;
    setState(Error, reason);
}

// The boom moved: its fault ends. The state follows the last word, unless
// the word being decoded sets it anyway (`restore` false).
void BoomRules::clearBoomFault(bool restore)
{
    if (m_boomFault.empty())
        return;
    emitLog(Level::Info, "Boom moved : " + m_boomFault + " cleared");
    m_boomFault.clear();
    if (restore && m_state == Error && m_statusKnown)
        setMotionState(m_status);
}

// The boom found open, without the priority bit, in the first read of the
// program's first link: a boom nobody means to keep open (one meant to stay
// open is opened with priority). It is closed once, and only once the lane's
// loop, loop A and loop B have read free in sound words in every read for
// the grace; any vehicle there leaves it open, to the idle-open fault.
void BoomRules::watchAtStart(std::uint32_t status, std::int64_t sentAt, bool laneLoop)
{
    if (m_startCheck == 2 || restarting(status))
        return;
    if (m_startCheck == 0) {
        if (positionOf(status) != Open || bit(status, 13) || m_remoteOpen || m_passageWaiting || m_wait.active) {
            m_startCheck = 2;
            return;
        }
        emitLog(Level::Warning, "WARN: Boom open at start : closing it once every loop reads free for "
                                        + std::to_string(m_idleGraceMsec / 1000) + " s");
        m_startCheck = 1;
        m_startFirstRead = sentAt;
    }
    const auto free = [](std::uint16_t word) { return soundLoop(word) && !(word & 0x0001); };
    if (positionOf(status) == Down || bit(status, 13) || m_remoteOpen) {
        m_startCheck = 2;
        return;
    }
    if (laneLoop || !free(m_loopA) || !free(m_loopB)) {
        emitLog(Level::Warning, "WARN: A loop is occupied : the boom found open at start is not closed");
        m_startCheck = 2;
        return;
    }
    if (sentAt - m_startFirstRead < m_idleGraceMsec)
        return;
    m_startCheck = 2;
    emitLog(Level::Info, "Every loop free : closing the boom found open at start");
    // The close has its own grace before the boom open at an idle lane is a fault.
    m_idleOpenSince = sentAt;
    m_out.push_back(Output{Output::CloseBoom});
}

// While running: a boom open at an idle lane, a waiting passage's boom open
// with no crossing, loop B occupied under a waiting passage. Each is the
// barrier's Error with its reason while it lasts; the passage keeps waiting.
// A condition of the watch holds for its bound only as reads show it all
// along: not over a lost link or a restart, nor from one passage to the next.
void BoomRules::restartWatch()
{
    m_idleOpenSince = -1;
    m_noCrossingSince = -1;
    m_loopBSince = -1;
    m_leftAtClosedSince = -1;
    m_buttonEmptySince = -1;
}

void BoomRules::watchOpenBoom(std::uint32_t status, std::int64_t sentAt)
{
    if (restarting(status)) {
        restartWatch();
        return;
    }
    const Position position = positionOf(status);
    if (m_remoteOpen) {
        if (awayFromClosed(status))
            m_remoteSeenAway = true;
        else if (position == Down && m_remoteSeenAway)
            m_remoteOpen = false;
    }
    // A span starts no earlier than the newest read sent so far: a read sent
    // again tells of the boom as the controller answered it, after the
    // sending of any read taken before it, not as at its first sending.
    const auto since = [this, sentAt](std::int64_t &at, bool holds) -> std::int64_t {
        if (!holds)
            at = -1;
        else if (at < 0)
            at = m_readSentAt;
        return holds ? sentAt - at : -1;
    };
    const bool open = position == Open;
    // (Also for a waiting passage whose truck is gone.)
    const bool idle = !m_passageWaiting || (m_following && m_truckGone);
    const std::int64_t idleOpen = since(m_idleOpenSince, open && idle && !m_remoteOpen && !bit(status, 13));
    const std::int64_t noCrossing = since(m_noCrossingSince, open && m_passageWaiting && !(m_wait.active && m_wait.crossed));
    const bool loopBOccupied = soundLoop(m_loopB) && (m_loopB & 0x0001);
    const std::int64_t loopB = since(m_loopBSince, loopBOccupied && m_passageWaiting);
    // A waiting passage whose truck left with no open command waiting (none
    // reached the controller) at a closed boom gets no more: the boom did
    // not open for it, and it shows.
    const bool leftAtClosed = m_passageWaiting && m_truckLeft && !m_wait.active && position == Down;
    if (since(m_leftAtClosedSince, leftAtClosed) >= m_openGraceMsec && m_boomFault.empty())
        raiseBoomFault(NotOpenedFault, Down);

    std::string fault = m_watchFault;
    const auto startsWith = [&fault](const char *prefix) { return fault.rfind(prefix, 0) == 0; };
    // Each lasts until what ends it is read.
    if (fault == IdleOpenFault && position == Down)
        fault.clear();
    if (startsWith("Boom open, no crossing") && (position == Down || (m_wait.active && m_wait.crossed)))
        fault.clear();
    if (startsWith("Loop B occupied") && soundLoop(m_loopB) && !(m_loopB & 0x0001))
        fault.clear();
    if (fault.empty()) {
        if (idleOpen > m_idleGraceMsec)
            fault = IdleOpenFault;
        else if (loopB > m_stuckBoundMsec)
            fault = loopBOccupiedFault(m_stuckBoundMsec);
        else if (noCrossing > m_stuckBoundMsec)
            fault = noCrossingFault(m_stuckBoundMsec);
    }
    showWatchFault(fault);
}

void BoomRules::showWatchFault(const std::string &fault)
{
    if (fault == m_watchFault)
        return;
    if (fault.empty())
        emitLog(Level::Info, m_watchFault + " : cleared");
    else
        emitLog(Level::Critical, "ERROR: " + fault);
    m_watchFault = fault;
    // A boom fault, or the controller's own, keeps its reason.
    if (!m_boomFault.empty() || !m_statusKnown || controllerFault(m_status))
        return;
    if (!fault.empty())
        setState(Error, fault);
    else if (m_state == Error)
        setMotionState(m_status);
}

} // namespace manager
