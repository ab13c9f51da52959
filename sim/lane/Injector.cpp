#include "Injector.h"

#include "LanePeers.h"
#include "Supervisor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QTimer>

#include <csignal>

const QStringList Injector::Events = {
    QStringLiteral("arrive"), QStringLiteral("button"), QStringLiteral("insert"),  QStringLiteral("mouth"),
    QStringLiteral("taken"),  QStringLiteral("open"),   QStringLiteral("crossed"), QStringLiteral("idle"),
};

namespace {

constexpr int RepublishForMs = 6000;
// A refusal fault gives up when no record was held within this time; it lets
// the lock go this long after it ended the terminal.
constexpr int RefusalWaitMs = 20000;
constexpr int RefusalHoldMs = 3000;
// What the terminal logs when the store refused a record it keeps in memory.
const QByteArray HeldLine = QByteArrayLiteral("WARN: Transaction kept in memory : ");
constexpr int RepublishEveryMs = 1000;
// After the link is cut the terminal connects again within its reconnect
// interval (5000 ms): the fault lasts until then, and a margin.
constexpr int LinkBackMs = 7000;
// After a restart the controller reads ready again at the terminal's next poll.
constexpr int ReadyAgainMs = 2000;
// The bus's permission answer while the truck backs off.
constexpr int PermissionLateMs = 1000;

const QStringList Before = {QStringLiteral("arrive"), QStringLiteral("button"), QStringLiteral("insert")};
const QStringList Anywhere = Injector::Events;
const QStringList Arrival = {QStringLiteral("arrive")};
const QStringList BeforeOpen = Before + QStringList{QStringLiteral("mouth"), QStringLiteral("taken")};
const QStringList Late = {QStringLiteral("mouth"), QStringLiteral("taken"), QStringLiteral("open"),
                          QStringLiteral("crossed"), QStringLiteral("idle")};

const QStringList BackOfficePaths = {QStringLiteral("transaction"), QStringLiteral("heartbeat"),
                                     QStringLiteral("updateData"), QStringLiteral("blacklist")};

} // namespace

const QList<Injector::Fault> &Injector::table()
{
    using I = Injector;
    static const QList<Fault> faults = {
        // Card machine: cleared as a technician does, the cartridge door opened and closed.
        {"card-jam", Before + QStringList{QStringLiteral("idle")}, 2000, 6000,
         [](I &i) { i.m_peers.machine->setJammed(true); }, [](I &i) { i.clearCardFault(); }},
        {"reader-fault", Before + QStringList{QStringLiteral("idle")}, 2000, 6000,
         [](I &i) { i.m_peers.machine->setReaderFault(CardMachineSimulator::ReaderError, QStringLiteral("Antenna fault")); },
         [](I &i) { i.clearCardFault(); }},
        {"card-not-taken", {QStringLiteral("arrive"), QStringLiteral("mouth")}, -1, -1,
         [](I &i) { i.m_leaveCard = true; }, [](I &i) { i.m_leaveCard = false; }},
        // Back-ends.
        {"bus-refusal", Anywhere, 2000, 8000, [](I &i) { i.busAnswers(true, false); },
         [](I &i) { i.busAnswers(false, false); }},
        {"bus-silent", Anywhere, 2000, 8000, [](I &i) { i.busAnswers(false, true); },
         [](I &i) { i.busAnswers(false, false); }},
        {"back-office-down", Arrival, -1, -1, [](I &i) { i.backOffice(503, false); },
         [](I &i) { i.backOffice(0, false); }},
        {"back-office-5xx", Anywhere, 2000, 10000, [](I &i) { i.backOffice(503, false); },
         [](I &i) { i.backOffice(0, false); }},
        {"back-office-408", Anywhere, 2000, 10000, [](I &i) { i.backOffice(408, false); },
         [](I &i) { i.backOffice(0, false); }},
        {"back-office-429", Anywhere, 2000, 10000, [](I &i) { i.backOffice(429, false); },
         [](I &i) { i.backOffice(0, false); }},
        {"back-office-silent", Anywhere, 2000, 10000, [](I &i) { i.backOffice(0, true); },
         [](I &i) { i.backOffice(0, false); }},
        // Field devices and the zone.
        {"camera-silent", Arrival, -1, -1,
         [](I &i) { i.m_peers.cameras.value(QStringLiteral("alpr1"))->setTriggerPushes({}); }, [](I &) {}},
        {"barrier-link-lost", Anywhere, 1000, 5000, [](I &i) { i.m_peers.barrier.stop(); },
         [](I &i) {
             const quint16 port = i.m_peers.barrier.port();
             i.m_peers.barrier.start(port);
         }},
        // A motor that does not start: set off before the boom opens, and
        // repaired after longer than the terminal waits for the boom to move.
        {"boom-stalled", BeforeOpen, 12000, 20000, [](I &i) { i.m_peers.barrier.setStalled(true); },
         [](I &i) { i.m_peers.barrier.setStalled(false); }},
        {"peer-zone-busy", Before, 1000, 5000,
         [](I &i) {
             i.m_peerBusy = true;
             i.m_peers.peer.setOccupied(true);
         },
         [](I &i) {
             i.m_peerBusy = false;
             i.m_peers.peer.setOccupied(false);
         }},
        // Processes.
        {"broker-restart", Anywhere, 0, 0,
         [](I &i) { i.m_supervisor.restartBroker(); },
         [](I &) {}},
        {"terminal-kill", Anywhere, 0, 0,
         [](I &i) { i.m_supervisor.killAndRestartTerminal(); },
         [](I &) {}},
        // An orderly quit: the lane goes on while the terminal closes its passage and ends.
        {"terminal-term", Anywhere, 0, 0,
         [](I &i) { i.m_supervisor.terminateAndRestartTerminal(); },
         [](I &) {}},
        // A loop B that flickers under a boom whose motor does not start, until
        // after longer than the terminal waits for the boom to move.
        {"loop-b-flicker", BeforeOpen, 12000, 20000,
         [](I &i) {
             i.m_peers.barrier.setStalled(true);
             i.m_peers.barrier.setLoopBFlicker(1500);
         },
         [](I &i) {
             i.m_peers.barrier.setLoopBFlicker(0);
             i.m_peers.barrier.setStalled(false);
         }},
        // The boom stops half-way on its way, for longer than the terminal waits.
        {"boom-halfway", BeforeOpen, 14000, 20000, [](I &i) { i.m_peers.barrier.setHalfway(true); },
         [](I &i) { i.m_peers.barrier.setHalfway(false); }},
        // The controller carries out the writes, and their answers are lost.
        {"open-reply-lost", BeforeOpen, 1000, 6000, [](I &i) { i.m_peers.barrier.setDropWriteReplies(true); },
         [](I &i) { i.m_peers.barrier.setDropWriteReplies(false); }},
        // The open command's reply lost, and the truck fast: up and off loop B
        // before the reply was due, so that a late copy of the command would
        // find the boom closing behind it, or closed.
        {"open-reply-lost-fast", BeforeOpen, -1, -1,
         [](I &i) {
             i.m_peers.barrier.setDropWriteReplies(true);
             i.m_fastTruck = true;
         },
         [](I &i) {
             i.m_peers.barrier.setDropWriteReplies(false);
             i.m_fastTruck = false;
         }},
        // The controller takes the open, and its link is lost before the
        // reply goes (10 ms to 0.9 s later): the truck goes through while the
        // terminal connects again.
        {"link-cut-after-open", BeforeOpen, -1, -1,
         [](I &i) {
             i.m_peers.barrier.setDropWriteReplies(true);
             i.m_cutArmedMs = i.m_actMs;
         },
         [](I &i) {
             i.m_cutArmedMs = -1;
             if (i.m_cutPending)
                 *i.m_cutPending = false;
             i.m_cutPending.reset();
             i.m_peers.barrier.setDropWriteReplies(false);
         },
         10, 900},
        // The controller restarts as it takes the open (3 to 6 s of all-zero
        // status words, the open forgotten), its loop B detector reading
        // occupied in the middle of it.
        {"controller-restart-after-open", BeforeOpen, -1, -1,
         [](I &i) { i.m_restartArmedMs = i.m_actMs; },
         [](I &i) {
             i.m_restartArmedMs = -1;
             i.m_restartAt = -1;
             if (i.m_loopBSet)
                 i.m_peers.barrier.setLoopB(false);
             i.m_loopBSet = false;
         },
         3000, 6000},
        // The truck backs off the lane's loop for good (beyond the terminal's
        // 2 s dropout bound) while its card is processed or presented: at an
        // exit lane as the terminal asks the bus for its permission, whose
        // answer comes 1 s late, so that the terminal reads the loop free
        // before it goes on; at an entry lane as the card shows in the mouth.
        // The driver still takes a card the machine hands him (after the
        // terminal has read the loop free); the truck never crosses.
        {"truck-backs-off-at-card", Arrival, -1, -1,
         [](I &i) {
             i.m_peers.bus.setDelay(sim::ServiceBusSimulator::Permission, PermissionLateMs);
             i.m_backOff = BackOff::AtCard;
         },
         [](I &i) {
             i.m_peers.bus.setDelay(sim::ServiceBusSimulator::Permission, 0);
             i.m_backOff = BackOff::None;
         }},
        // The controller refuses every write (an exception reply) from the
        // truck's arrival; once it has refused an open, the truck backs off
        // the lane's loop for good.
        {"truck-backs-off-at-refused-open", Arrival, -1, -1,
         [](I &i) { i.refuseOpens(BackOff::AtRefusedOpen); }, [](I &i) { i.refuseOpens(BackOff::None); }},
        // The boom opens, and the truck backs off the lane's loop for good
        // instead of driving through.
        {"truck-backs-off-at-open-boom", Arrival, -1, -1, [](I &i) { i.m_backOff = BackOff::AtOpenBoom; },
         [](I &i) { i.m_backOff = BackOff::None; }},
        // The controller refuses every write from the truck's arrival; once it
        // has refused an open, the lane's loop reads free for 0.5 s (a trailer
        // gap, a detector dropout) and the controller takes writes again as
        // the loop reads the truck back: the same truck, which gets its open
        // and drives through.
        {"lane-loop-dropout-at-refused-open", Arrival, -1, -1,
         [](I &i) { i.refuseOpens(BackOff::DropoutAtRefusedOpen); }, [](I &i) { i.refuseOpens(BackOff::None); }},
        // The store: another process holds its write lock for a while during
        // a passage, longer than the terminal's checks are spaced at times.
        {"store-locked", {QStringLiteral("arrive"), QStringLiteral("button"), QStringLiteral("insert"),
                          QStringLiteral("mouth"), QStringLiteral("taken"), QStringLiteral("open"),
                          QStringLiteral("crossed")}, 3000, 15000,
         [](I &i) { i.m_peers.lockStore(); }, [](I &i) { i.m_peers.releaseStore(); }},
        // The terminal ended while its store refuses writes and a passage's
        // record waits in memory: another process takes the store's write
        // lock as the boom opens, so that the passage closes during the
        // refusal; once its record is held in memory, the terminal is killed
        // (SIGKILL) or asked to quit (SIGTERM), and the lock is let go a while
        // after. (Cleared by tick(); the duration is its longest.)
        {"store-refusal-kill", {QStringLiteral("open")}, RefusalMaxMs, RefusalMaxMs,
         [](I &i) { i.lockForRefusalEnd(RefusalEnd::Kill); }, [](I &i) { i.releaseRefusal(); }},
        {"store-refusal-term", {QStringLiteral("open")}, RefusalMaxMs, RefusalMaxMs,
         [](I &i) { i.lockForRefusalEnd(RefusalEnd::Term); }, [](I &i) { i.releaseRefusal(); }},
        // The terminal's main thread blocked for 2 to 6 s with every device
        // sound, as on a machine too loaded to run it: its process is stopped
        // (SIGSTOP) 0.5 to 1.5 s after the event, so that a crossing may be
        // seen first, and continued (SIGCONT) when the fault clears. Only
        // where it is named: it takes no draw of the seeded choices, so
        // that the runs of a seed stay as they were.
        {"terminal-blocked", {QStringLiteral("crossed"), QStringLiteral("open")}, 3500, 6500,
         [](I &i) { i.blockTerminal(); }, [](I &i) { i.unblockTerminal(); }, 500, 1500, true},
        // The same from the moment an entry lane's driver first presses the
        // button, stopped before the pin is set and for longer than he holds
        // it: the terminal's poll never sees that press. Only where it is named.
        {"terminal-blocked-at-press", {QStringLiteral("press")}, 2000, 5000,
         [](I &i) { i.blockTerminal(); }, [](I &i) { i.unblockTerminal(); }, 0, 0, true},
    };
    return faults;
}

Injector::Injector(LanePeers &peers, Supervisor &supervisor, bool exitLane)
    : m_peers(peers)
    , m_supervisor(supervisor)
    , m_exitLane(exitLane)
{
    m_commands = QObject::connect(&m_peers.barrier, &BarrierSimulator::commandWritten, [this](int value) {
        if (value != 1 && value != 4)
            return;
        if (m_idle)
            ++m_idleOpens;
        if (truckGone(m_now))
            ++m_opensAfterTruckLeft;
        openTaken();
    });
}

Injector::~Injector()
{
    QObject::disconnect(m_commands);
    // A stop not made yet is not made after its injector.
    if (m_blockPending)
        *m_blockPending = false;
}

QStringList Injector::faultNames()
{
    QStringList names;
    for (const Fault &fault : table())
        names << QLatin1String(fault.name);
    return names;
}

const Injector::Fault *Injector::find(const QString &name)
{
    for (const Fault &fault : table()) {
        if (name == QLatin1String(fault.name))
            return &fault;
    }
    return nullptr;
}

bool Injector::knows(const QString &fault)
{
    return find(fault) != nullptr;
}

void Injector::plan(int passage, std::mt19937 &random, const QMap<QString, double> &perTruck, double rate,
                    const QStringList &pool)
{
    m_done += m_current;
    m_current.clear();
    m_idle = false;
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // A fixed number of draws per passage, whatever is enabled: a seed replays the same run.
    for (const Fault &fault : table()) {
        const QString name = QLatin1String(fault.name);
        if (fault.onlyNamed && !perTruck.contains(name))
            continue;
        const double draw = chance(random);
        if (perTruck.contains(name) && draw < perTruck.value(name)) {
            Injection injection;
            injection.passage = passage;
            injection.fault = name;
            injection.event = fault.events.contains(QStringLiteral("arrive")) ? QStringLiteral("arrive")
                                                                               : fault.events.first();
            injection.durationMs = fault.minMs < 0 ? -1 : fault.maxMs;
            injection.actMs = fault.maxActMs;
            injection.perTruck = true;
            m_current << injection;
        }
    }
    const double draw = chance(random);
    QStringList candidates = pool;
    for (const Fault &fault : table()) {
        if (pool.isEmpty() && !fault.onlyNamed)
            candidates << QLatin1String(fault.name);
    }
    const int pick = std::uniform_int_distribution<int>(0, qMax(0, int(candidates.size()) - 1))(random);
    const int eventPick = std::uniform_int_distribution<int>(0, 1 << 20)(random);
    const double length = chance(random);
    const double act = chance(random);
    if (draw >= rate || candidates.isEmpty())
        return;
    const Fault *fault = find(candidates.at(pick));
    if (!fault)
        return;
    // Only events this lane type meets.
    QStringList events;
    for (const QString &e : fault->events) {
        if ((e == QLatin1String("button") && m_exitLane) || (e == QLatin1String("insert") && !m_exitLane))
            continue;
        if (!m_events.isEmpty() && !m_events.contains(e))
            continue;
        events << e;
    }
    if (events.isEmpty())
        return;
    Injection injection;
    injection.passage = passage;
    injection.fault = QLatin1String(fault->name);
    injection.event = events.at(eventPick % events.size());
    injection.durationMs = fault->minMs < 0 ? -1 : fault->minMs + int(length * (fault->maxMs - fault->minMs));
    injection.actMs = fault->minActMs + int(act * (fault->maxActMs - fault->minActMs));
    m_current << injection;
}

void Injector::event(const QString &name, qint64 now)
{
    m_now = now;
    for (Injection &injection : m_current) {
        if (injection.atMs < 0 && injection.event == name)
            setOff(injection, now);
    }
}

void Injector::setOff(Injection &injection, qint64 now)
{
    const Fault *fault = find(injection.fault);
    injection.atMs = now;
    m_actMs = injection.actMs;
    fault->apply(*this);
    if (injection.fault == QLatin1String("broker-restart")) {
        m_republishUntil = now + RepublishForMs;
        m_lastRepublish = -1;
    }
    if (injection.durationMs == 0)
        clear(injection, now);
}

void Injector::clear(Injection &injection, qint64 now)
{
    if (injection.atMs < 0 || injection.clearedMs >= 0)
        return;
    find(injection.fault)->clear(*this);
    injection.clearedMs = now;
}

void Injector::tick(qint64 now)
{
    tickRefusal(now);
    m_now = now;
    for (Injection &injection : m_current) {
        if (injection.atMs >= 0 && injection.clearedMs < 0 && injection.durationMs > 0
            && now >= injection.atMs + injection.durationMs)
            clear(injection, now);
        // What lasted the passage and acted beyond its end.
        if (m_idle && injection.durationMs < 0 && now >= injection.holdUntilMs)
            clear(injection, now);
    }
    // A restarting controller's loop B detector reads occupied in the middle of its restart.
    if (m_restartAt >= 0) {
        const bool middle = now >= m_restartAt + m_restartMs / 4 && now < m_restartAt + m_restartMs * 3 / 4;
        if (middle != m_loopBSet) {
            m_peers.barrier.setLoopB(middle);
            m_loopBSet = middle;
        }
        if (now >= m_restartAt + m_restartMs)
            m_restartAt = -1;
    }
    republish(now);
    watchIdleBoom(now);
}

void Injector::laneLoop(bool occupied, qint64 now)
{
    m_now = now;
    m_loopOccupied = occupied;
    if (!m_following) {
        m_following = occupied && m_terminalPassage;
        return;
    }
    if (!occupied) {
        if (m_freeSince < 0)
            m_freeSince = now;
        return;
    }
    // Back within the bound: the same truck. A vehicle after the truck was
    // gone does not bring it back.
    if (m_freeSince >= 0 && !truckGone(now))
        m_freeSince = -1;
}

bool Injector::truckGone(qint64 now) const
{
    return m_following && m_freeSince >= 0 && now >= m_freeSince + DropoutMs + LoopReadSlackMs;
}

void Injector::terminalPassageOpen()
{
    m_terminalPassage = true;
    if (!m_following && m_loopOccupied)
        m_following = true;
}

void Injector::terminalPassageOver()
{
    m_terminalPassage = false;
    m_following = false;
    m_freeSince = -1;
}

void Injector::refuseOpens(BackOff how)
{
    m_peers.barrier.setRefuseWrites(how != BackOff::None);
    m_backOff = how;
}

void Injector::truckBack()
{
    if (m_backOff == BackOff::DropoutAtRefusedOpen)
        m_peers.barrier.setRefuseWrites(false);
}

void Injector::openTaken()
{
    if (m_cutArmedMs >= 0) {
        // Cut while the reply waits (its replies are held back until then).
        const int after = m_cutArmedMs;
        m_cutArmedMs = -1;
        m_cutPending = std::make_shared<bool>(true);
        BarrierSimulator &barrier = m_peers.barrier;
        QTimer::singleShot(after, &barrier, [&barrier, pending = m_cutPending] {
            if (!*pending)
                return;
            *pending = false;
            barrier.setDropWriteReplies(false);
            barrier.dropLink();
        });
        holdCurrent("link-cut-after-open", m_now + after + LinkBackMs);
    }
    if (m_restartArmedMs >= 0) {
        // Restarting before the command is carried out: the open is forgotten.
        m_restartMs = m_restartArmedMs;
        m_restartArmedMs = -1;
        m_restartAt = m_now;
        m_peers.barrier.restartController(m_restartMs, false);
        holdCurrent("controller-restart-after-open", m_now + m_restartMs + ReadyAgainMs);
    }
}

void Injector::holdCurrent(const char *fault, qint64 untilMs)
{
    for (Injection &injection : m_current) {
        if (injection.fault == QLatin1String(fault) && injection.atMs >= 0 && injection.clearedMs < 0)
            injection.holdUntilMs = untilMs;
    }
}

void Injector::watchIdleBoom(qint64 now)
{
    const BarrierSimulator::Boom boom = m_peers.barrier.boom();
    const bool open = m_idle && m_serving && (boom == BarrierSimulator::Open || boom == BarrierSimulator::Opening);
    if (!open) {
        m_idleOpenSince = -1;
    } else if (m_idleOpenSince < 0) {
        m_idleOpenSince = now;
    } else {
        const qint64 allowedUntil = m_idleOpenSince + IdleOpenGraceMs + IdleOpenSlackMs;
        const qint64 from = qMax(m_lastTick, allowedUntil);
        if (now > from) {
            if (m_idleOpenStretches.isEmpty() || m_idleOpenStretches.last().first != m_idleOpenSince)
                m_idleOpenStretches.append({m_idleOpenSince, 0});
            m_idleOpenStretches.last().second += now - from;
            m_idleOpenMs += now - from;
        }
    }
    m_lastTick = now;
}

QJsonArray Injector::idleOpenStretches() const
{
    QJsonArray list;
    for (const auto &stretch : m_idleOpenStretches)
        list.append(QJsonObject{{"sinceMs", double(stretch.first)}, {"beyondGraceMs", double(stretch.second)}});
    return list;
}

void Injector::republish(qint64 now)
{
    // A restarted broker kept no retained document: the services publish theirs again
    // for a while, until their links are surely back.
    if (m_republishUntil < 0)
        return;
    if (now > m_republishUntil) {
        m_republishUntil = -1;
        return;
    }
    if (m_lastRepublish >= 0 && now - m_lastRepublish < RepublishEveryMs)
        return;
    m_lastRepublish = now;
    m_peers.publishDocuments();
    if (m_peerBusy)
        m_peers.peer.setOccupied(true);
}

void Injector::passageEnded(qint64 now)
{
    m_now = now;
    m_idle = true;
    for (Injection &injection : m_current) {
        if (injection.durationMs < 0 && now >= injection.holdUntilMs)
            clear(injection, now);
    }
}

bool Injector::busy() const
{
    if (m_republishUntil >= 0)
        return true;
    for (const Injection &injection : m_current) {
        if (injection.atMs >= 0 && injection.clearedMs < 0)
            return true;
    }
    return false;
}

void Injector::clearAll(qint64 now)
{
    for (Injection &injection : m_current)
        clear(injection, now);
    m_done += m_current;
    m_current.clear();
}

QStringList Injector::passageFaults() const
{
    QStringList texts;
    for (const Injection &injection : m_current) {
        if (injection.atMs >= 0)
            texts << injection.text();
    }
    return texts;
}

QJsonArray Injector::report() const
{
    QJsonArray list;
    for (const QList<Injection> *part : {&m_done, &m_current}) {
        for (const Injection &i : *part) {
            list.append(QJsonObject{{"passage", i.passage},
                                    {"event", i.event},
                                    {"fault", i.fault},
                                    {"durationMs", i.durationMs},
                                    {"atMs", double(i.atMs)},
                                    {"endedMs", double(i.endedMs)},
                                    {"clearedMs", double(i.clearedMs)}});
        }
    }
    return list;
}

QMap<QString, int> Injector::counts() const
{
    QMap<QString, int> counts;
    for (const QList<Injection> *part : {&m_done, &m_current}) {
        for (const Injection &i : *part) {
            if (i.atMs >= 0)
                ++counts[i.fault];
        }
    }
    return counts;
}

// ---- what the faults do ----

void Injector::clearCardFault()
{
    CardMachineSimulator &machine = *m_peers.machine;
    machine.setJammed(false);
    machine.clearReaderFault();
    machine.setDoorOpen(true);
    machine.setDoorOpen(false);
}

void Injector::backOffice(int status, bool silent)
{
    BackOfficeSimulator &bo = m_peers.backOffice;
    if (!status && !silent) {
        bo.clearAnswers();
        bo.dropSilent();
        return;
    }
    for (const QString &path : BackOfficePaths)
        bo.setAnswer(BackOfficeSimulator::ApiPrefix + path,
                     silent ? BackOfficeSimulator::silence() : BackOfficeSimulator::status(status));
}

void Injector::busAnswers(bool refuse, bool silent)
{
    using Bus = sim::ServiceBusSimulator;
    for (Bus::Endpoint endpoint : {Bus::Version, Bus::Permission, Bus::TruckAlprFront, Bus::TruckAlprBack}) {
        if (refuse)
            m_peers.bus.setAnswer(endpoint, 503, QByteArray("{\"error\": \"Service unavailable\"}"));
        else
            m_peers.bus.clearAnswer(endpoint);
        m_peers.bus.setSilent(endpoint, silent);
    }
}

// ---- the terminal's main thread blocked ----

void Injector::blockTerminal()
{
    const auto stop = [this] {
        const qint64 pid = m_supervisor.terminalPid();
        if (pid > 0 && ::kill(pid_t(pid), SIGSTOP) == 0)
            m_blockedPid = pid;
    };
    // At once: before the lane goes on to what the event does.
    if (m_actMs <= 0) {
        stop();
        return;
    }
    m_blockPending = std::make_shared<bool>(true);
    QTimer::singleShot(m_actMs, &m_peers.barrier, [stop, pending = m_blockPending] {
        if (!*pending)
            return;
        *pending = false;
        stop();
    });
}

void Injector::unblockTerminal()
{
    if (m_blockPending)
        *m_blockPending = false;
    m_blockPending.reset();
    // (The same process only: one killed meanwhile is gone, its id maybe another's.)
    if (m_blockedPid > 0 && m_supervisor.terminalPid() == m_blockedPid)
        ::kill(pid_t(m_blockedPid), SIGCONT);
    m_blockedPid = 0;
}

// ---- the terminal ended during a store refusal ----

void Injector::lockForRefusalEnd(RefusalEnd end)
{
    m_peers.lockStore();
    m_refusalEnd = end;
    m_refusalLogFrom = QFileInfo(m_peers.path(QStringLiteral("terminal.log"))).size();
}

void Injector::releaseRefusal()
{
    m_refusalEnd = RefusalEnd::None;
    m_peers.releaseStore();
}

bool Injector::recordHeld()
{
    QFile log(m_peers.path(QStringLiteral("terminal.log")));
    if (!log.open(QIODevice::ReadOnly) || !log.seek(m_refusalLogFrom))
        return false;
    // Read on from a little before the last end, in case the line was cut there.
    const QByteArray text = log.readAll();
    if (text.contains(HeldLine))
        return true;
    m_refusalLogFrom = qMax<qint64>(m_refusalLogFrom, log.pos() - HeldLine.size());
    return false;
}

void Injector::tickRefusal(qint64 now)
{
    for (Injection &injection : m_current) {
        if (!injection.fault.startsWith(QLatin1String("store-refusal-")) || injection.atMs < 0
            || injection.clearedMs >= 0)
            continue;
        if (injection.endedMs >= 0) {
            if (now >= injection.endedMs + RefusalHoldMs)
                clear(injection, now);
        } else if (m_refusalEnd != RefusalEnd::None && recordHeld()) {
            injection.endedMs = now;
            if (m_refusalEnd == RefusalEnd::Kill)
                m_supervisor.killAndRestartTerminal();
            else
                m_supervisor.terminateAndRestartTerminal();
        } else if (now >= injection.atMs + RefusalWaitMs) {
            clear(injection, now); // the passage closed before the store refused
        }
    }
}
