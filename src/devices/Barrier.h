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

    Deferred<> open(bool priority);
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
    // How long after an accepted open command a boom reported down counts as
    // not moved yet (OpenGraceMsec); tests shorten it.
    void setOpenGrace(int msec) { m_openGraceMsec = msec; }

    // A boom may take a while to leave its closed position after the
    // controller accepted an open command: a start delay of up to 8 s (a
    // controller that runs its own checks before it drives the motor), and
    // the closed report may come from a read sent up to two polls of 1000 ms
    // after that.
    static constexpr int OpenGraceMsec = 10000;

    QModbusDevice::State clientState() const { return m_client.state(); }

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
    void decodeStatus(quint32 word, qint64 sentAt);
    void decodePosition(quint32 word, qint64 sentAt);
    void setLoopWord(char name, quint16 &stored, quint16 word, bool decode);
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
    // An open command was accepted and the boom has not yet been seen away
    // from its closed position.
    bool m_openPending = false;
    // The wait for it was logged.
    bool m_notMovedLogged = false;
    // Times on m_clock: when the pending open command was accepted; reads
    // are stamped when they are sent.
    QElapsedTimer m_clock;
    qint64 m_openAcceptedAt = 0;
    int m_openGraceMsec = OpenGraceMsec;
    QDateTime m_lastChange;
    QModbusTcpClient m_client;
    QTimer m_statusTimer;
    QTimer m_reconnectTimer;
};

} // namespace manager
