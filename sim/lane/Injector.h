#pragma once

#include <QJsonArray>
#include <QList>
#include <QMap>
#include <QPair>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>
#include <random>

class LanePeers;
class Supervisor;

// The lane's faults: a table of what each does to the simulators (or to the
// processes) and how it is cleared, and the injections of a run. An injection
// is a fault set off at a lane event of one passage ("mouth" of passage 7:
// when the card shows in the mouth) and cleared after its duration, or at the
// passage's end. The choices come from the lane's seeded generator, so that a
// seed replays the same run.
class Injector
{
public:
    // Lane events, in the order a passage meets them (not every passage meets all).
    static const QStringList Events;

    struct Injection
    {
        int passage = 0;
        QString event;
        QString fault;
        int durationMs = 0;  // -1: until the passage ends
        qint64 atMs = -1;    // when set off; -1: the event never came
        qint64 clearedMs = -1;
        bool perTruck = false; // asked for every truck, rather than drawn at random
        qint64 endedMs = -1;   // a refusal fault: when it ended the terminal, a record held in memory
        // Faults that act when the controller takes an open command: how long
        // their act lasts (the link's cut after it, the controller's restart).
        int actMs = 0;
        // A fault lasting the passage stays in force until then, the passage over
        // (its act goes on after the passage: a link coming back, a controller restarting).
        qint64 holdUntilMs = -1;

        QString text() const { return fault + QLatin1Char('@') + event; }
    };

    Injector(LanePeers &peers, Supervisor &supervisor, bool exitLane);
    ~Injector();
    Injector(const Injector &) = delete;
    Injector &operator=(const Injector &) = delete;

    // Names of the faults the table knows.
    static QStringList faultNames();
    static bool knows(const QString &fault);

    // The injections of one passage: those asked for every truck with their
    // chance ("fault@chance" options, set off on arrival and lasting the
    // passage), and with `rate` one more fault of `pool` (all when empty) at a
    // random event, for a random while.
    void plan(int passage, std::mt19937 &random, const QMap<QString, double> &perTruck, double rate,
              const QStringList &pool);
    // The lane events at which the random fault of `plan` may be set off (empty: any it knows).
    void setEvents(const QStringList &events) { m_events = events; }
    // A lane event of the passage under way: sets off what waits for it.
    void event(const QString &name, qint64 now);
    // Clears what is due; the passage ended clears what lasts the passage.
    void tick(qint64 now);
    void passageEnded(qint64 now);
    // Clears everything at once (end of the run).
    void clearAll(qint64 now);
    // Whether a fault is still in force (the next truck waits for it).
    bool busy() const;

    // Per-passage effects the driver asks about.
    bool driverLeavesCard() const { return m_leaveCard; }
    bool peerBusy() const { return m_peerBusy; }
    // The truck drives through as soon as the boom is up, and is off loop B
    // before the controller's reply to the open could have come late.
    bool fastTruck() const { return m_fastTruck; }

    QStringList passageFaults() const;
    // The injections planned for the passage under way, set off or not.
    QList<Injection> planned() const { return m_current; }
    QJsonArray report() const;
    QMap<QString, int> counts() const;
    // Open commands that reached the barrier's controller while the lane was
    // idle (between the end of a passage and the next truck): a gate opened
    // for nobody.
    int idleOpens() const { return m_idleOpens; }
    // Open commands that reached the controller for a passage whose truck was
    // gone from the lane's loop. The passage follows its truck from the
    // moment the terminal reports a passage open with the truck on the loop
    // (Permission at the latest) until it reports none open. The truck is
    // gone once the loop has been free longer than the terminal's dropout
    // bound (2 s) and the slack of its reads; a truck back on the loop within
    // the bound is the same truck, and an open re-sent to it is not counted.
    // An open after its truck was gone, whoever stands on the loop by then,
    // opens the gate for nobody of its own.
    int opensAfterTruckLeft() const { return m_opensAfterTruckLeft; }
    // The lane's loop as the lane sets it (a truck on it or not), and the
    // terminal seen with a passage open, or none (its session idle, or the
    // terminal gone).
    void laneLoop(bool occupied, qint64 now);
    void terminalPassageOpen();
    void terminalPassageOver();
    // The terminal's bound: a lane's loop freed and occupied again within it is the same truck.
    static constexpr int DropoutMs = 2000;
    // The terminal reads the loop's line every 100 ms: a free read shorter or
    // longer by this much, and an open written within it of the truck being
    // gone, may have been decided before it could read so.
    static constexpr int LoopReadSlackMs = 500;

    // How the passage's truck backs off the lane's loop, when a fault makes it.
    enum class BackOff {
        None,
        AtCard,               // for good, as its card is processed (exit) or presented (entry)
        AtRefusedOpen,        // for good, once the controller refused its open
        AtOpenBoom,           // for good, with the boom open for it
        DropoutAtRefusedOpen, // for DropoutFreeMs, once the controller refused its open
    };
    BackOff backOff() const { return m_backOff; }
    static constexpr int DropoutFreeMs = 500;
    // The truck of a dropout is on the loop again: the controller takes writes again.
    void truckBack();

    // Whether the terminal serves (its status says so): a boom left open at an
    // idle lane is its to close only from then on.
    void setTerminalServing(bool serving) { m_serving = serving; }
    // A boom standing open (or opening) at an idle lane while the terminal
    // serves is allowed for the terminal's grace and two of its status polls;
    // the time beyond, summed over the run, and each such stretch.
    static constexpr int IdleOpenGraceMs = 10000;
    static constexpr int IdleOpenSlackMs = 2000;
    qint64 idleOpenMs() const { return m_idleOpenMs; }
    QJsonArray idleOpenStretches() const;

private:
    enum class RefusalEnd { None, Kill, Term };
    static constexpr int RefusalMaxMs = 60000;

    struct Fault
    {
        const char *name;
        QStringList events;
        int minMs;
        int maxMs; // -1 with minMs -1: lasts the passage; 0: instant
        std::function<void(Injector &)> apply;
        std::function<void(Injector &)> clear;
        int minActMs = 0; // for a fault that acts on the open command: how long its act lasts
        int maxActMs = 0;
        // Set off only where named (--fault, --inject-faults): never drawn among all.
        bool onlyNamed = false;
    };
    static const QList<Fault> &table();
    static const Fault *find(const QString &name);

    void setOff(Injection &injection, qint64 now);
    void clear(Injection &injection, qint64 now);
    void backOffice(int status, bool silent);
    void busAnswers(bool refuse, bool silent);
    void clearCardFault();
    void republish(qint64 now);
    void lockForRefusalEnd(RefusalEnd end);
    void releaseRefusal();
    // Whether the terminal has logged a record held in memory since the lock.
    bool recordHeld();
    void tickRefusal(qint64 now);
    void openTaken();
    void blockTerminal();
    void unblockTerminal();
    void holdCurrent(const char *fault, qint64 untilMs);
    void watchIdleBoom(qint64 now);
    // The controller refuses every write while the truck waits to back off so (None: it takes them again).
    void refuseOpens(BackOff how);

    LanePeers &m_peers;
    Supervisor &m_supervisor;
    bool m_exitLane;
    QStringList m_events;
    QList<Injection> m_done;
    QList<Injection> m_current;
    bool m_leaveCard = false;
    bool m_peerBusy = false;
    qint64 m_republishUntil = -1;
    qint64 m_lastRepublish = -1;
    bool m_idle = true;
    int m_idleOpens = 0;
    // The terminal's passage following its truck, and since when the lane's loop is free (-1: occupied).
    bool truckGone(qint64 now) const;
    bool m_loopOccupied = false;
    bool m_terminalPassage = false;
    bool m_following = false;
    qint64 m_freeSince = -1;
    int m_opensAfterTruckLeft = 0;
    BackOff m_backOff = BackOff::None;
    QMetaObject::Connection m_commands;
    RefusalEnd m_refusalEnd = RefusalEnd::None;
    qint64 m_refusalLogFrom = 0;
    qint64 m_now = 0;      // the lane's clock at the last event or tick
    int m_actMs = 0;       // the act of the injection being set off
    bool m_fastTruck = false;
    // The link cut a while after the controller took the next open.
    int m_cutArmedMs = -1;
    std::shared_ptr<bool> m_cutPending;
    // The controller restarted as it takes the next open; loop B read
    // occupied in the middle of its restart (its detector starting up).
    int m_restartArmedMs = -1;
    qint64 m_restartAt = -1;
    int m_restartMs = 0;
    bool m_loopBSet = false;
    // The terminal's process stopped a while after the event (pending), and which.
    std::shared_ptr<bool> m_blockPending;
    qint64 m_blockedPid = 0;
    // A boom open at an idle lane.
    bool m_serving = false;
    qint64 m_lastTick = -1;
    qint64 m_idleOpenSince = -1;
    qint64 m_idleOpenMs = 0;
    QList<QPair<qint64, qint64>> m_idleOpenStretches; // start, time beyond the grace
};
