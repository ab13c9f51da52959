#pragma once

#include "Deferred.h"
#include "Session.h"
#include "Transaction.h"

#include <QMetaObject>
#include <QObject>
#include <QPointer>

class Config;
class EngineHost;
class Zone;

// Base of the lane engines: one handle for the terminal to start and stop the
// lane's engine, and the steps every passage shares (open, close, reset, and
// the closing transaction).
//
// It also keeps the one rule by which work that outlives its moment is judged.
// An engine runs from start to stop (a run); a passage is known by its uuid.
// Work started for a passage carries a ticket of both, and acts only while
// the same run goes on, the session is still that passage and, where it
// waits in a state, the session is still there. A state's entry action is
// queued and carries the ticket of its change: it acts only for that run and
// passage. A stop itself closes whatever the passage needs closed, so that
// no closing waits for a queued entry, a timer or a living engine.
class Engine : public QObject
{
    Q_OBJECT

public:
    static constexpr int SuccessResetMsec = 2000;
    static constexpr int FailureResetMsec = 5000;
    static constexpr int DefaultCollectTimeoutSec = 60;
    // A refused open command is sent again after this delay, while its passage waits in Exit.
    static constexpr int BarrierRetryMsec = 1000;

    // How long a presented card waits for its driver, in seconds: never
    // without end, whatever "terminal/collectTimeoutSec" holds.
    static int collectTimeoutSec(const Config &config);

    // Error details of a passage closed by a stop after its card was issued or kept.
    static const QString LaneStoppedError;
    // Error details of a passage ended before its card moved, because the
    // store refused the record that would close it should the program end.
    static const QString StoreRefusedError;
    // Error details of a passage whose truck left the lane's loop for good
    // before its boom could have let it through.
    static const QString VehicleLeftError;

    // What a piece of work of a passage keeps to tell later whether it still counts.
    struct Ticket
    {
        quint64 run = 0;
        QString uuid;
    };

    explicit Engine(EngineHost *host, QObject *parent = nullptr);
    ~Engine() override;

    EngineHost *host() const { return m_host; }
    Session *session() const { return m_session; }
    Zone *zone() const { return m_zone; }

    // Start stamp, then sessionStarted().
    void openSession();
    // Result and end stamp, sessionFinished(result), then the session goes back
    // to Idle after the reset delay, if it is still the passage that was closed.
    void closeSession(bool result);
    // Every field back to its initial value, a new uuid, the terminal's identity; the state is kept.
    void resetSession();
    // Builds the closing transaction of the current session and hands it to the back-office client.
    void sendTransaction(Backend::Transaction::Type type);
    // Hands the back-office client an error report of a card that no
    // passage accounts for, under a uuid of its own. Needs the host only, so
    // that work outliving its engine can still record the card it moved.
    static void recordCard(EngineHost *host, const QString &cardUid, const QString &error);
    // What a stop in that state closes the passage with: true when it closes
    // it at all, with the record's type and error details.
    bool stopRecord(Session::State state, Backend::Transaction::Type *type, QString *error) const;

    int resetDelay(bool result) const { return result ? m_successResetMsec : m_failureResetMsec; }
    // Tests shorten the delays before Idle.
    void setResetDelays(int successMsec, int failureMsec);

    // Between start and stop.
    bool isRunning() const { return m_running; }
    // The ticket of the passage in the session now.
    Ticket ticket() const;
    // Whether work holding that ticket still counts: the same run, the same passage.
    bool current(const Ticket &ticket) const;
    // ... and the session still in the state the work waits in.
    bool stillAt(const Ticket &ticket, Session::State state) const;

protected:
    // Sends the barrier's open command for the passage in the session, which
    // waits in Exit. A refused command is sent again every BarrierRetryMsec,
    // as long as that passage still waits in Exit in this run: one that left
    // it (closed, stopped, replaced by the next) gets no more open commands.
    // Whether one goes again is the barrier's rule (Barrier::mayOpenAgain):
    // only for the passage's own truck on the lane's loop, never once the
    // loop reported it gone; and once a command may have been carried out
    // (no reply, a controller that restarted, a boom that did not move), only
    // when a status read sent after that decision shows the boom closed and still.
    void openBarrier();

    // The camera readings of the passage that carries this uuid, from every
    // configured camera. A reading may be null: a camera that delivered nothing.
    virtual Deferred<Session::Readings> captureReadings(const QString &uuid);

    // A run begins: each state change of the session reaches onStateChanged,
    // queued, as long as this run lasts.
    void beginRun();
    // The run ends. A passage the stop cuts short is closed here, once: one
    // that reached PostExit with its success record, one in Error with its
    // error report, one whose card was issued or kept (cardCommitted) with an
    // error report saying the lane was stopped; then releaseLane has the
    // engine's own say. Entries still queued and work still under way for
    // this run act no more. Call before the session is set Stopped.
    void endRun();
    // A new passage record, then Idle: whatever happens in Idle before its
    // queued entry runs belongs to the new passage.
    void enterIdle();
    // Closes the passage of that uuid, unless it is no longer the session's
    // or is closed already: the session's close, then its transaction (the
    // success type or an error report). True when it closed it.
    bool closePassage(const QString &uuid, bool result);

    // The entry action of a state, for the run it was queued in.
    virtual void onStateChanged(Session::State prev, Session::State curr);
    // The transaction of a passage that succeeded.
    virtual Backend::Transaction::Type successType() const { return Backend::Transaction::Issuance; }
    // Whether, in that state, the passage's card has been issued or kept.
    virtual bool cardCommitted(Session::State) const { return false; }
    // The engine's own part of a stop, after the closing: the state the stop
    // found and whether that state's entry action had run.
    virtual void releaseLane(Session::State, bool) {}
    // Moves the passage into the state in which its card is first committed
    // (issued, written or kept). The record a stop there would close it with
    // goes to the store first; when the store refuses it, no card moves: the
    // passage ends in Error (StoreRefusedError) instead. False then.
    bool commitCard(Session::State state);
    // From its card work (Permission) until it ends, a passage follows its
    // truck: the lane's loop freed or occupied goes to the barrier's rules.
    // True when the passage in that state follows it.
    static bool followsTruck(Session::State state);
    bool laneLoopChanged(bool occupied);
    // The barrier found the waiting passage's truck gone, and it could not
    // have crossed: the passage ends in Error with VehicleLeftError. Its
    // card was taken, handed back or kept before Exit: the Error entry
    // moves no card for it (endedUncrossed).
    void onTruckLeftUncrossed();
    bool endedUncrossed() const;

public slots:
    virtual void start() = 0;
    virtual void stop() = 0;
    virtual void simLoopPresent() = 0;
    virtual void simLoopFree() = 0;
    virtual void simButtonPressed() = 0;

signals:
    void sessionStarted();
    void sessionFinished(bool result);

private:
    void onResetTimeout(const QString &uuid);
    void sendOpen(const Ticket &passage, bool first, bool mayHaveRun, quint64 attempt);
    void writeOpen(const Ticket &passage, bool mayHaveRun);
    void openAgainLater(const Ticket &passage, bool mayHaveRun);
    void holdOpen(const Ticket &passage, const QString &why);
    // The engine's own tag for its log lines ("[IssueEngine] ").
    QString logTag() const;
    // The closing transaction of the current session, of that type and error.
    Backend::Transaction::Ptr transaction(Backend::Transaction::Type type, const QString &error) const;
    // Before the entry of a state in which a stop would close the passage
    // (its card is about to move, or it has ended), the record of that stop
    // goes to the store: whatever ends the program, the passage keeps one.
    // False when the store refused it.
    bool keepOpenRecord(Session::State state);
    void deliver(const Ticket &ticket, Session::State prev, Session::State curr);
    static void send(EngineHost *host, const Backend::Transaction::Ptr &transaction);

    EngineHost *m_host;
    QPointer<Session> m_session;
    QPointer<Zone> m_zone;
    int m_successResetMsec = SuccessResetMsec;
    int m_failureResetMsec = FailureResetMsec;

    bool m_running = false;
    quint64 m_run = 0;
    // The last entry action that ran: its passage and state.
    QString m_enteredUuid;
    Session::State m_entered = Session::Stopped;
    // The open record last kept (uuid, type and error) and the passage whose
    // open record the store last refused.
    QString m_openRecord;
    QString m_openRecordRefused;
    // The open commands of a passage go one after the other: only the last
    // attempt scheduled acts.
    quint64 m_openAttempt = 0;
    QMetaObject::Connection m_openLost;
    QString m_openHeld;
};
