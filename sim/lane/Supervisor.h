#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QElapsedTimer>
#include <QTimer>

// A child that the kernel ends when the lane program goes, however it goes.
class ChildProcess : public QProcess
{
    Q_OBJECT

public:
    using QProcess::QProcess;
    // In a process group of its own: a Ctrl-C at the terminal window, which
    // reaches the lane's group, does not reach it; the lane asks it to end, in
    // the order the lane needs.
    void setOwnGroup(bool own) { m_ownGroup = own; }

protected:
    void setupChildProcess() override;

private:
    bool m_ownGroup = false;
};

// Starts and watches the lane's two processes, the MQTT broker and the
// terminal program, each in a process group of its own within the lane
// program's session, and restarts them when told. Only the lane ends them: the
// terminal first, then the broker it talks through until its quit is done.
// Everything it started is gone when stop() returns.
class Supervisor : public QObject
{
    Q_OBJECT

public:
    struct Setup
    {
        QString runDir;
        QString broker;
        quint16 brokerPort = 0;
        QString terminal;
        QStringList terminalArgs;
        QString gpioFile;
    };

    explicit Supervisor(QObject *parent = nullptr);
    void configure(const Setup &setup) { m_setup = setup; }
    ~Supervisor() override;

    bool startBroker();
    bool startTerminal();
    // The broker stopped and started again on the same port.
    bool restartBroker();
    // The terminal killed outright (SIGKILL) and started again.
    bool killAndRestartTerminal();
    // The terminal asked to end (SIGTERM, SIGKILL after a grace time) and started again.
    bool restartTerminal();
    // The same without waiting: SIGTERM now; the terminal starts again once it
    // has ended, killed (SIGKILL) if it has not after the quit's grace time.
    // The lane's peers go on meanwhile.
    void terminateAndRestartTerminal();
    // Both processes ended: the terminal first (SIGTERM, then SIGKILL after a grace time).
    void stop();

    bool terminalRunning() const { return m_terminal.state() != QProcess::NotRunning; }
    qint64 terminalPid() const { return m_terminal.processId(); }
    int terminalStarts() const { return m_terminalStarts; }
    int brokerStarts() const { return m_brokerStarts; }
    // Terminals killed because they had not ended within the grace time of an orderly quit.
    int graceKills() const { return m_graceKills; }
    // How the last terminal process ended: "exit <code>", or "crash" for a signal (empty while none has).
    QString lastTerminalEnd() const { return m_lastTerminalEnd; }
    // How long an orderly quit of the terminal may take: its exit delay and a
    // card hand-back up to the card machine's command time-out.
    static constexpr int QuitGraceMs = 40000;
    // How long the lane waits for a killed process to end before it goes on.
    static constexpr int KillWaitMs = 5000;
    // A process that ends by itself this soon after its start, this many times
    // in a row, cannot start (a wrong option, a missing library, an unusable
    // configuration): it is not started again.
    static constexpr int FailedStartMs = 10000;
    static constexpr int FailedStarts = 3;
    // Tests shorten it.
    void setFailedStartTime(int msec) { m_failedStartMs = msec; }
    // The last lines a process wrote to its log since its last start ("terminal" or "broker").
    QStringList lastLines(const QString &what, int count = 10) const;
    // Tests shorten it.
    void setQuitGrace(int msec) { m_quitGraceMs = msec; m_grace.setInterval(msec); }
    // How long the lane waits for a killed process to end before it goes on; tests shorten it.
    void setKillWait(int msec) { m_killWaitMs = msec; }
    QString lastError() const { return m_error; }

signals:
    void terminalStarted(qint64 pid);
    // A process ended that nobody asked to end.
    void unexpectedExit(const QString &what, int code);
    // A process ended by itself soon after its start, FailedStarts times in a
    // row; how it ended ("exit <code>" or "crash"). It is not to be started again.
    void startFailed(const QString &what, const QString &end);

private:
    bool start(QProcess &process, const QString &program, const QStringList &args, const QString &log);
    void end(QProcess &process, bool kill, int graceMs);
    // Waits for the process to end, the event loop running meanwhile.
    bool waitEnd(QProcess &process, int msec);
    // The terminal started again now, or once the process that ran it has ended.
    bool startWhenEnded();
    void onFinished(QProcess *process, const QString &what, int code);
    QString logOf(const QString &what) const;

    struct Life
    {
        QElapsedTimer since;  // from its last start
        qint64 logFrom = 0;   // its log's size at its last start
        int failedStarts = 0; // ends by itself soon after a start, in a row
    };

    Setup m_setup;
    ChildProcess m_broker;
    ChildProcess m_terminal;
    bool m_stopping = false;
    bool m_expectTerminalExit = false;
    bool m_expectBrokerExit = false;
    int m_terminalStarts = 0;
    int m_brokerStarts = 0;
    int m_graceKills = 0;
    bool m_restartOnExit = false;
    int m_quitGraceMs = QuitGraceMs;
    int m_killWaitMs = KillWaitMs;
    int m_failedStartMs = FailedStartMs;
    QString m_lastTerminalEnd;
    Life m_terminalLife;
    Life m_brokerLife;
    QTimer m_grace;
    QString m_error;
};
