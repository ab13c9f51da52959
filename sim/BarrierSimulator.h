#pragma once

#include <QList>
#include <QObject>
#include <QElapsedTimer>
#include <QTimer>

#include <functional>

class QModbusTcpServer;
class QTcpSocket;

// A boom barrier controller reached over Modbus TCP, for tests and the
// simulated lane. Holding registers: 0 command (1 open, 4 priority open,
// 2 close, 0 delete command), 1-2 status word (1 high), 5 loop A, 6 loop B.
class BarrierSimulator : public QObject
{
    Q_OBJECT

public:
    enum Boom { Closed, Opening, Open, Closing };
    Q_ENUM(Boom)

    enum StatusBit {
        ReadyBit = 0,
        ErrorBit = 1,
        HomingBit = 2,
        TemperatureBit = 4,
        PriorityBit = 13,
        ClosedBit = 20,
        ClosingBit = 21,
        OpeningBit = 22,
        OpenBit = 23,
    };

    enum LoopBit : quint16 {
        LoopOccupied = 0x0001,
        LoopShortCircuit = 0x1000,
        LoopInactive = 0x2000,
        LoopFault = 0x8000,
    };

    explicit BarrierSimulator(QObject *parent = nullptr);
    ~BarrierSimulator() override;

    // Listens on host:port (loopback). False when the port cannot be bound.
    bool start(quint16 port, const QString &host = QStringLiteral("127.0.0.1"));
    // Stops listening and drops every connection.
    void stop();
    bool isRunning() const;
    quint16 port() const { return m_port; }

    // Closes the open connections and listens again at once.
    void dropLink();

    void setUnitId(int unitId);

    // Time the boom takes to open or to close (ten angle steps of 9 degrees).
    void setTravelTime(int msec);
    // Closes an open boom (not in priority mode) this long after it opened; 0: never.
    void setAutoCloseTime(int msec);
    // Keeps a closed boom closed (and reported so) this long after an open
    // command before it starts to open, as a slow controller does; 0: at once.
    void setStartLag(int msec);

    // A stalled motor: open commands are taken, but a closed boom does not
    // move until the stall ends; then it opens if an open command came.
    void setStalled(bool stalled);
    bool isStalled() const { return m_stalled; }

    Boom boom() const { return m_boom; }
    int angle() const { return m_angle; }
    bool isPriority() const { return m_priority; }
    quint32 statusWord() const;
    quint16 loopAWord() const { return m_loopA; }
    // Loop B as reported (held occupied, when so).
    quint16 loopBWord() const { return m_loopBHeld ? quint16(m_loopB | LoopOccupied) : m_loopB; }

    // Every value written to the command register, in order.
    QList<int> commands() const { return m_commands; }
    // Every value refused for the command register while writes are refused.
    QList<int> refusedCommands() const { return m_refusedCommands; }
    void clearCommands()
    {
        m_commands.clear();
        m_refusedCommands.clear();
    }

    // Loop presence. A vehicle leaving loop B closes an open boom (not in priority mode).
    void setLoopA(bool occupied);
    void setLoopB(bool occupied);
    // A vehicle crosses loop B: it occupies the loop for at least `msec`,
    // and until `seen` (when given) says that the other side saw it there,
    // then leaves it.
    void crossLoopB(int msec, std::function<bool()> seen = {});
    bool isCrossing() const { return m_crossTimer.isActive(); }
    // Whole loop words (presence and fault bits).
    void setLoopAWord(quint16 word);
    void setLoopBWord(quint16 word);

    // Sets or clears any status bit on top of the boom's own bits. The fault
    // bits (error, homing, temperature) also clear the ready bit.
    void setStatusBit(int bit, bool on);
    // Reports exactly this status word, whatever the boom does; clearStatusOverride ends it.
    void setStatusOverride(quint32 word);
    void clearStatusOverride();

    // Loop B occupied and free in turn, every `msec` (a faulty loop, or a
    // truck nosing onto a loop laid under the boom); 0 ends it, loop B free.
    void setLoopBFlicker(int msec);
    bool isFlickering() const { return m_flickerTimer.isActive(); }
    // The boom stops half-way (45 degrees) on its way, once its motion has
    // been reported for HalfwayAfterMsec, and reports no position until
    // this is cleared; then it goes on.
    void setHalfway(bool halfway);
    bool isHalfway() const { return m_halfway; }
    bool isStoppedHalfway() const { return m_stoppedHalfway; }
    static constexpr int HalfwayAfterMsec = 2000;
    // Carries out every write and sends no answer to it (a reply lost on
    // the way back).
    void setDropWriteReplies(bool drop);
    bool dropsWriteReplies() const { return m_dropWriteReplies; }

    // The link is cut `msec` after the controller took the next write of
    // `value` to the command register (any value when -1): the command is
    // carried out and its reply never sent.
    void cutLinkAfterWrite(int msec, int value = -1);
    bool cutArmed() const { return m_cutAfterMsec >= 0; }

    // The controller restarts: for `msec` its status words are all zero (no
    // ready bit, no position), its loop words still follow the loops, and
    // commands written are taken but not carried out; a pending open is
    // forgotten. Then it is ready again, the boom where it was (moving on, if
    // it moved) when `keepPosition`, or else closed.
    void restartController(int msec, bool keepPosition);
    bool isRestarting() const { return m_restarting; }

    // Loop B reported occupied whatever the vehicles do (a stuck detector);
    // false reports the loop as it is again.
    void setLoopBHeld(bool held);
    bool isLoopBHeld() const { return m_loopBHeld; }

    // Answers every write with an exception.
    void setRefuseWrites(bool refuse);
    bool refusesWrites() const { return m_refuseWrites; }
    // Takes requests in but sends no answer.
    void setSilent(bool silent);

    // Drives the boom as a written command would.
    void command(int value);

signals:
    void commandWritten(int value);
    void boomChanged(BarrierSimulator::Boom boom);
    void clientDisconnected();

private:
    void step();
    void setBoom(Boom boom);
    void startMotion(Boom boom);
    void publish();
    void applyUnitId();
    void takeWritesUnanswered(QTcpSocket *socket);
    void endRestart(bool keepPosition);

    QModbusTcpServer *m_server = nullptr;
    quint16 m_port = 0;
    QString m_host;
    int m_unitId = 1;
    Boom m_boom = Closed;
    int m_angle = 0;
    bool m_priority = false;
    quint32 m_extraBits = 0;
    bool m_override = false;
    quint32 m_overrideWord = 0;
    quint16 m_loopA = 0;
    quint16 m_loopB = 0;
    bool m_refuseWrites = false;
    bool m_dropWriteReplies = false;
    int m_cutAfterMsec = -1;
    int m_cutValue = -1;
    bool m_restarting = false;
    QTimer m_restartTimer;
    bool m_loopBHeld = false;
    QTimer m_flickerTimer;
    bool m_halfway = false;
    bool m_stoppedHalfway = false;
    QElapsedTimer m_motionClock;
    bool m_silent = false;
    int m_travelTime = 2000;
    QTimer m_motionTimer;
    QTimer m_autoCloseTimer;
    QTimer m_startTimer;
    bool m_stalled = false;
    bool m_openWhileStalled = false;
    QTimer m_crossTimer;
    QElapsedTimer m_crossClock;
    int m_crossMsec = 0;
    std::function<bool()> m_crossSeen;
    QList<int> m_commands;
    QList<int> m_refusedCommands;
};
