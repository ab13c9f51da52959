#pragma once

#include <QObject>
#include <QProcess>
#include <QString>
#include <QStringList>

// A child that the kernel ends when the lane program goes, however it goes.
class ChildProcess : public QProcess
{
    Q_OBJECT

public:
    using QProcess::QProcess;

protected:
    void setupChildProcess() override;
};

// Starts and watches the lane's two processes, the MQTT broker and the
// terminal program, in the lane program's own process group, and restarts
// them when told. Everything it started is gone when stop() returns.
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
    // Both processes ended: the terminal first (SIGTERM, then SIGKILL after a grace time).
    void stop();

    bool terminalRunning() const { return m_terminal.state() != QProcess::NotRunning; }
    qint64 terminalPid() const { return m_terminal.processId(); }
    int terminalStarts() const { return m_terminalStarts; }
    int brokerStarts() const { return m_brokerStarts; }
    QString lastError() const { return m_error; }

signals:
    void terminalStarted(qint64 pid);
    // A process ended that nobody asked to end.
    void unexpectedExit(const QString &what, int code);

private:
    bool start(QProcess &process, const QString &program, const QStringList &args, const QString &log);
    void end(QProcess &process, bool kill);
    void onFinished(QProcess *process, const QString &what, int code);

    Setup m_setup;
    ChildProcess m_broker;
    ChildProcess m_terminal;
    bool m_stopping = false;
    bool m_expectTerminalExit = false;
    bool m_expectBrokerExit = false;
    int m_terminalStarts = 0;
    int m_brokerStarts = 0;
    QString m_error;
};
