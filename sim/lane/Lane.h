#pragma once

#include "Injector.h"
#include "LaneOptions.h"
#include "LanePeers.h"
#include "MosquittoLink.h"
#include "Passage.h"
#include "PassageRecords.h"
#include "Supervisor.h"

#include <QElapsedTimer>
#include <QJsonObject>
#include <QList>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <random>

// One simulated lane: its peers, its broker and terminal under supervision,
// and trucks driven through it one after the other. It knows the lane's state
// only from what its simulators see and from the terminal's status document.
class Lane : public QObject
{
    Q_OBJECT

public:
    explicit Lane(const LaneOptions &options, QObject *parent = nullptr);
    ~Lane() override;

    // Starts everything; false (after stopping what started) when something could not start.
    bool start();
    // Ends the run: the terminal quits, then everything else stops; the
    // passage under way is cut, and its line names the record the terminal
    // gave it by then; the summary is printed.
    void requestStop(const QString &why);
    // The same for a signal: the run ends with 128 + its number, as a shell
    // reports a program that a Ctrl-C (SIGINT), SIGTERM or SIGHUP ended,
    // whenever it comes, while the run ends included.
    void stopOnSignal(int number);

signals:
    // The run is over; the exit code of the program.
    void finished(int code);

private:
    enum class Phase { WaitReady, Driving, Settling, Draining, Done };

    // What the terminal's last status document said.
    struct Status
    {
        bool seen = false;
        bool service = false;
        QString state;
        QString error;
        bool occupied = false;
        bool buttonPressed = false;
        int pending = 0;
        bool zoneOccupied = false;
        int boxCount = 0;
        int boxCapacity = 0;
    };

    // The truck on the lane.
    struct Truck
    {
        qint64 arrivedAt = 0;
        bool sawOccupied = false;
        bool sessionEnded = false;
        bool terminalGone = false;
        bool buttonDown = false;
        bool buttonDone = false; // the terminal took the press
        bool buttonSeen = false;  // a status showed the button pressed since the first press
        int presses = 0;
        qint64 buttonDownAt = 0;
        qint64 buttonUpAt = 0; // released last then; 0: not pressed yet
        bool inserted = false;
        qint64 mouthSeenAt = 0;
        bool cardTaken = false;
        qint64 openSeenAt = 0;
        bool crossed = false;
        qint64 settleAt = 0;
        // Backed off the lane's loop by a fault (for good, or for a dropout), and since when.
        bool away = false;
        qint64 awayAt = 0;
        int permissionsAsked = 0; // the bus's permission requests before the truck came
    };

    void tick();
    void waitReady(qint64 now);
    bool emptyBox(qint64 now);
    bool freeZone(qint64 now);
    void serviceCardMachine(qint64 now);
    bool boxStrandedCard(qint64 now);
    bool awaitPreparedCard(qint64 now);
    void startTruck(qint64 now);
    void drive(qint64 now);
    // A fault makes the truck back off the lane's loop.
    void backOff(qint64 now);
    void leave(qint64 now, const QString &outcome, const QString &reason = QString());
    void settle(qint64 now);
    void drain(qint64 now);
    void finish(int code);


    void onStatus(const sim::MqttMessage &message);
    bool ready() const;
    void setGpio(bool button, bool loop);
    QString nextPlate();
    QString nextExitCard();
    QJsonObject cardDocument(const QString &uid) const;
    // The type of the record the terminal's store holds under this uuid (a
    // pending transaction, or the record left open by a process that ended);
    // empty when it holds none.
    QString storedType(const QString &uuid) const;
    // Names on the passage's line the record the terminal gave it (see the
    // definition); true when no better one is to come.
    bool nameRecord(bool lookInStore);
    // A lane event of the passage under way: noted, and told to the fault injector.
    void laneEvent(const QString &name, qint64 now);
    QList<QJsonObject> unsentRecords() const;
    // Whether the store holds the record of a passage that a process left open
    // (the terminal's next start makes it a pending transaction).
    bool openRecordLeft() const;

    void say(const QString &text) const;
    // What a process of the lane wrote last to its log, its cause when it could not start.
    void sayLastLines(const QString &what) const;
    QJsonObject report() const;
    QString summary() const;
    // The passages with their record as it is at the end of the run: its
    // transaction ("sent", "pending", "none") and type as the back office (or
    // the store) has it then. A line tells where it was when printed.
    QList<Passage> passagesAtEnd() const;

    LaneOptions m_options;
    LanePeers m_peers;
    Supervisor m_supervisor;
    Injector m_injector;
    sim::MosquittoLink m_watch;
    quint16 m_brokerPort = 0;
    QString m_gpioFile;
    std::mt19937 m_random;

    QTimer m_ticker;
    QElapsedTimer m_clock;
    Phase m_phase = Phase::WaitReady;
    qint64 m_waitSince = 0;
    qint64 m_nextTruckAt = 0;
    Status m_status;
    Truck m_truck;
    Passage m_passage;
    QList<Passage> m_passages;
    PassageRecords m_records;
    int m_cardsLoaded = 0;
    int m_issued = 0;
    int m_inserted = 0;
    int m_handedBack = 0;
    int m_unexpectedExits = 0;
    int m_pressesAgain = 0; // presses of a driver whose earlier press the terminal did not take
    qint64 m_boxButtonAt = 0; // the box button held since then; 0: not held
    int m_boxEmptied = 0;
    qint64 m_zoneSeenAt = 0;    // the zone seen occupied between trucks since then; 0: not
    qint64 m_statusAskedAt = 0;
    int m_zoneNudges = 0;
    qint64 m_errorSince = 0;    // the terminal out of order between trucks since then; 0: not
    qint64 m_doorCycledAt = 0;
    int m_doorCycles = 0;
    qint64 m_strandedSince = 0; // a card seen left in the exit lane's machine since then; 0: none
    qint64 m_unpreparedSince = 0; // the entry lane's next truck waits for a card on the antenna since then; 0: not yet
    int m_cardsBoxedByHand = 0;
    qint64 m_terminalPid = 0;
    int m_recoveries = 0;
    qint64 m_drainSince = 0;
    qint64 m_drainCheckedAt = 0;
    int m_exitCode = 0;
    int m_stopSignal = 0; // the first stop signal (SIGINT, SIGTERM, SIGHUP); 0: none
    bool m_stopping = false;
    // A passage under way when the run was stopped: its line waits for the terminal's quit.
    bool m_passageOpen = false;
};
