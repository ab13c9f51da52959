#pragma once

#include "Deferred.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QMap>
#include <QModbusDataUnit>
#include <QModbusDevice>
#include <QModbusTcpClient>
#include <QObject>
#include <QTimer>
#include <QUrl>
#include <QVariant>

#include <functional>
#include <memory>

class Config;

namespace manager {

// The lane's boom barrier, driven through its controller over Modbus TCP:
// status poll, open and close commands, state, loops and open flag.
class Barrier : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QString manufacturer READ manufacturer NOTIFY manufacturerChanged)
    Q_PROPERTY(QString model READ model NOTIFY modelChanged)
    Q_PROPERTY(State state READ state NOTIFY stateChanged)
    Q_PROPERTY(QString stateString READ stateString NOTIFY stateChanged)
    Q_PROPERTY(QString reason READ reason NOTIFY stateChanged)
    Q_PROPERTY(bool isOpen READ isOpen NOTIFY isOpenChanged)
    Q_PROPERTY(bool isPriority READ isPriority NOTIFY isPriorityChanged)
    Q_PROPERTY(bool loopA READ loopA NOTIFY loopAChanged)
    Q_PROPERTY(bool loopB READ loopB NOTIFY loopBChanged)
    Q_PROPERTY(QDateTime lastChange READ lastChange NOTIFY isOpenChanged)

public:
    enum State { Init = 0, Busy = 1, Ready = 2, Error = 3 };
    Q_ENUM(State)

    static QString stateToStr(State state);

    explicit Barrier(Config &config, QObject *parent = nullptr);
    ~Barrier() override;

    QString manufacturer() const { return QStringLiteral("Magnetic"); }
    QString model() const { return QStringLiteral("MGC(MicroDrive)"); }
    State state() const { return m_state; }
    QString stateString() const;
    QString reason() const { return m_reason; }
    bool isOpen() const { return m_isOpen; }
    bool isPriority() const { return m_isPriority; }
    bool loopA() const { return m_loopA & 0x0001; }
    bool loopB() const { return m_loopB & 0x0001; }
    QDateTime lastChange() const { return m_lastChange; }
    bool active() const { return m_state == Busy || m_state == Ready; }

    // An open command (a remote request's); settled as openForPassage's.
    Deferred<> open(bool priority);
    // The open command of a passage, written once with no resend of the
    // client's own. Resolved when the controller took it, or when a status
    // read sent after it was handed over shows the boom away from its closed
    // position; rejected with whether the controller may have taken it (its
    // reply timed out, or the link was lost while it was pending): an open
    // wait is armed then as for a taken command.
    Deferred<bool> openForPassage();
    // What a status read sent now says of the boom, for a command about to
    // be sent again.
    enum BoomReading { NoReading = 0, ClosedAndStill, AwayFromClosed };
    Q_ENUM(BoomReading)
    Deferred<int> readBoom();
    Deferred<> close();
    Deferred<> closeBarrier();
    Deferred<> deleteCommand();

    Deferred<QModbusDataUnit> sendReadRequest(const QModbusDataUnit &unit);
    Deferred<QModbusDataUnit> sendWriteRequest(const QModbusDataUnit &unit);

    static quint32 readWords(const QModbusDataUnit &unit, uint index, uint count);
    static QUrl parseUrl(const QString &text);

    // Decoding of the controller's words, as the status poll applies them.
    void setStatus(quint32 word);
    void setLoopA(quint16 word);
    void setLoopB(quint16 word);

    // The poll (1000 ms) and reconnection (5000 ms) delays; tests shorten them.
    void setStatusInterval(int msec);
    void setReconnectInterval(int msec);
    int statusInterval() const { return m_statusTimer.interval(); }
    // How long an open command may wait for the boom to show that it moved,
    // and how long the boom may stay opening or closing (OpenGraceMsec);
    // tests shorten it.
    void setOpenGrace(int msec) { m_openGraceMsec = msec; }

    // A boom may take a while to leave its closed position after the
    // controller accepted an open command: a start delay of up to 8 s (a
    // controller that runs its own checks before it drives the motor), and
    // the report of its motion may come from a read sent up to two polls of
    // 1000 ms after that. A boom that gave no sign of motion by then is faulty.
    static constexpr int OpenGraceMsec = 10000;

    // The lane's own loop was freed. While an open command waits for the boom
    // and the link to the controller was lost since it, that is the vehicle
    // gone through unseen: true, and the next closed report (or the last one,
    // at once) ends the wait. False otherwise: the vehicle left without
    // passing.
    bool laneLoopFreed();

    QModbusDevice::State clientState() const { return m_client.state(); }

    // A boom open with no passage it is open for is a fault. The lane's own
    // loop, as its owner reads it, and whether a passage waits for the boom
    // (in Exit), as the lane's engine says.
    void setLaneLoop(std::function<bool()> occupied) { m_laneLoop = std::move(occupied); }
    void setPassageWaiting(bool waiting);
    // How long a boom may stand open at an idle lane, or every loop must
    // read free before a boom found open at the program's start is closed.
    static constexpr int IdleGraceMsec = 10000;
    // How long a waiting passage's boom may stand open with no crossing, or
    // loop B stay occupied, before it is reported.
    static constexpr int StuckBoundMsec = 60000;
    // Tests shorten them.
    void setIdleGrace(int msec) { m_idleGraceMsec = msec; }
    void setStuckBound(int msec) { m_stuckBoundMsec = msec; }

public slots:
    void readStatus();

signals:
    void manufacturerChanged();
    void modelChanged();
    void stateChanged();
    void isOpenChanged();
    void isPriorityChanged();
    void loopAChanged();
    void loopBChanged();
    void barrierOpened();
    void barrierClosed();
    // The controller restarted before an open command it took showed any
    // effect: that command is taken as not carried out.
    void openCommandLost();

private slots:
    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onClientStateChanged(QModbusDevice::State state);
    void onClientErrorOccured(QModbusDevice::Error error);

private:
    Deferred<QModbusDataUnit> sendRequest(const QModbusDataUnit &unit, bool write);
    void initTimers();
    void initClient();
    void setState(State state, const QString &reason);
    void setIsOpen(bool value);
    void setIsPriority(bool value);
    void takeRead(quint32 status, quint16 loopA, quint16 loopB, qint64 sentAt, quint64 sequence);
    Deferred<bool> writeOpen(quint16 value);
    void armWait(quint64 sequence, bool moved);
    void settlePendingOpen(quint32 status, quint64 sequence);
    void decodeStatus(quint32 word);
    void setMotionState(quint32 word);
    void followBoom(quint32 word, qint64 sentAt, quint64 sequence);
    void followMotion(quint32 word, qint64 sentAt);
    void followLoopB(quint16 word, quint32 status, quint64 sequence);
    void followHalfway(quint32 word, qint64 sentAt);
    bool hasEvidence() const;
    void settleWait(quint32 word, qint64 sentAt);
    void raiseBoomFault(const QString &reason, int position);
    void clearBoomFault(bool restore);
    void setLoopWord(char name, quint16 &stored, quint16 word, bool decode);
    void watchAtStart(quint32 status, qint64 sentAt);
    void watchOpenBoom(quint32 status, qint64 sentAt);
    void showWatchFault(const QString &fault);
    void forgetWords();
    Deferred<> writeCommand(quint16 value);
    QString clientUrl() const;

    Config &m_config;
    State m_state = Init;
    QString m_reason;
    bool m_isOpen = false;
    bool m_isPriority = false;
    quint32 m_status = 0;
    quint16 m_loopA = 0;
    quint16 m_loopB = 0;
    // The status word above came from the controller over the present link
    // (false until the first read after each connection).
    bool m_statusKnown = false;

    // An accepted open command waits for evidence that the boom moved before
    // a closed report ends it. Times are on m_clock, which never jumps and
    // runs on over a lost link.
    struct OpenWait
    {
        bool active = false;
        qint64 acceptedAt = 0;
        // Reads sent up to the hand-over of its command (this number) tell
        // nothing of what that command did.
        quint64 handedOver = 0;
        bool mayHaveRun = false;     // its fate unknown (no reply), not known taken
        bool lost = false;           // the controller restarted before any evidence
        bool moved = false;          // the boom seen away from its closed position
        bool loopBFree = false;      // loop B seen free, in a sound word
        bool crossed = false;        // then seen occupied, in a sound word, the boom not reported down
        bool loopBWarned = false;    // loop B seen occupied under a closed boom, warned about
        bool linkLost = false;       // the link to the controller was lost
        bool laneLoopFreed = false;  // the lane's loop freed after that
        bool notMovedLogged = false;
        bool faultRaised = false;    // its fault was raised (once per command)
    };
    OpenWait m_wait;
    // An open command handed over and not answered yet.
    struct PendingOpen
    {
        quint64 id = 0;
        quint64 handedOver = 0;
        Deferred<bool> result;
    };
    std::unique_ptr<PendingOpen> m_pendingOpen;
    // Every request is numbered when it is handed over.
    quint64 m_sequence = 0;
    int m_retries = 3;
    // The last word that reported the boom closed and open at once, warned about.
    quint32 m_bothWarned = 0;
    // The boom's motion as last read, and when the read that first showed it was sent.
    int m_motion = 0;
    qint64 m_motionSince = 0;
    bool m_motionFaulted = false;
    // The boom seen moving or open since its last closed position, and when
    // the read was sent that first showed it in no position after that.
    bool m_seenMoving = false;
    qint64 m_halfwaySince = -1;
    // A boom that did not move as commanded: the reason, and the position it
    // was in; it lasts until the boom is seen in another position.
    QString m_boomFault;
    int m_faultPosition = 0;
    // A boom open with no passage it is open for, or a waiting passage that
    // does not get through: the reason, while it lasts. Issue of its own: a
    // boom fault above is shown before it.
    QString m_watchFault;
    std::function<bool()> m_laneLoop;
    bool m_passageWaiting = false;
    bool m_remoteOpen = false;           // a remote request opened the boom
    bool m_remoteSeenAway = false;       // ... and it was seen away from closed since
    // The boom found open at the program's start: 0 not looked at yet, 1
    // closed once every loop read free for the grace, 2 done.
    int m_startCheck = 0;
    qint64 m_startFirstRead = -1;
    qint64 m_idleOpenSince = -1;
    qint64 m_noCrossingSince = -1;
    qint64 m_loopBSince = -1;
    int m_idleGraceMsec = IdleGraceMsec;
    int m_stuckBoundMsec = StuckBoundMsec;
    QElapsedTimer m_clock;
    int m_openGraceMsec = OpenGraceMsec;
    QDateTime m_lastChange;
    QModbusTcpClient m_client;
    QTimer m_statusTimer;
    QTimer m_reconnectTimer;
};

} // namespace manager
