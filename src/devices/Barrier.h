#pragma once

#include "BoomRules.h"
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
// status poll, open and close commands, state, loops and open flag. The
// link, the requests and the words are here; every decision about the boom
// is BoomRules', and this object acts on it.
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
    bool loopA() const { return m_rules.loopA() & 0x0001; }
    bool loopB() const { return m_rules.loopB() & 0x0001; }
    QDateTime lastChange() const { return m_lastChange; }
    bool active() const { return m_state == Busy || m_state == Ready; }

    // An open command (a remote request's), with or without priority;
    // settled as openForPassage's, each command on its own.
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
    enum BoomReading { NoReading = BoomRules::NoReading, ClosedAndStill = BoomRules::ClosedAndStill,
                       AwayFromClosed = BoomRules::AwayFromClosed };
    Q_ENUM(BoomReading)
    Deferred<int> readBoom();
    // Whether the waiting passage's open command may go, first or again (BoomRules::mayOpenAgain).
    BoomRules::Resend mayOpenAgain(bool first, bool mayHaveRun, int reading, bool laneLoop, QString *why) const;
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
    // The timings of the boom's rules (BoomRules); tests shorten them.
    static constexpr int OpenGraceMsec = BoomRules::OpenGraceMsec;
    static constexpr int IdleGraceMsec = BoomRules::IdleGraceMsec;
    static constexpr int StuckBoundMsec = BoomRules::StuckBoundMsec;
    void setOpenGrace(int msec) { m_rules.setOpenGrace(msec); }
    void setIdleGrace(int msec) { m_rules.setIdleGrace(msec); }
    void setStuckBound(int msec) { m_rules.setStuckBound(msec); }

    // The lane's own loop was freed (its vehicle gone). True when that ends
    // the waiting passage as gone through unseen (BoomRules::laneLoopFreed).
    bool laneLoopFreed();
    // For the waiting passage cut short (BoomRules::crossingSeen, couldNotHaveCrossed).
    bool crossingSeen() const { return m_rules.crossingSeen(); }
    bool couldNotHaveCrossed() const { return m_rules.couldNotHaveCrossed(); }
    // The lane's own loop reported a vehicle.
    void laneLoopOccupied();
    // The lane's passage follows its truck (from its card work until it
    // ends), the lane's loop as read now (BoomRules::followTruck).
    void followTruck(bool follow, bool laneLoop);

    QModbusDevice::State clientState() const { return m_client.state(); }

    // The lane's own loop, as its owner reads it, and whether a passage
    // waits for the boom (in Exit), as the lane's engine says.
    void setLaneLoop(std::function<bool()> occupied) { m_laneLoop = std::move(occupied); }
    void setPassageWaiting(bool waiting);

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
    // The waiting passage's truck is gone from the lane's loop and could not
    // have crossed: the passage ends, not passed.
    void truckLeftUncrossed();

private slots:
    void onConfigChanged(const QMap<QString, QVariant> &changes);
    void onClientStateChanged(QModbusDevice::State state);
    void onClientErrorOccured(QModbusDevice::Error error);

private:
    Deferred<QModbusDataUnit> sendRequest(const QModbusDataUnit &unit, bool write);
    void initTimers();
    void initClient();
    Deferred<bool> writeOpen(quint16 value, BoomRules::Command command);
    Deferred<> writeCommand(quint16 value, BoomRules::Command command);
    Deferred<int> poll(bool reading);
    // Acts on what the rules decided, in order.
    void apply();
    qint64 now() const { return m_clock.elapsed(); }
    QString clientUrl() const;

    Config &m_config;
    BoomRules m_rules;
    // As the rules last reported them, when each signal goes.
    State m_state = Init;
    QString m_reason;
    bool m_isOpen = false;
    bool m_isPriority = false;
    // The callers of the commands not settled yet: carried out, or not and
    // whether the controller may have taken it all the same.
    QMap<quint64, std::function<void(bool, bool)>> m_commands;
    int m_retries = 3;
    std::function<bool()> m_laneLoop;
    // The rules' clock: it never jumps, and runs on over a lost link.
    QElapsedTimer m_clock;
    QDateTime m_lastChange;
    QModbusTcpClient m_client;
    QTimer m_statusTimer;
    QTimer m_reconnectTimer;
    // Fires once the dropout bound has passed since the lane's loop freed.
    QTimer m_dropoutTimer;
};

} // namespace manager
