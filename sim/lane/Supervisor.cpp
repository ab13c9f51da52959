#include "Supervisor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QProcessEnvironment>
#include <QTcpSocket>
#include <QThread>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace {
constexpr int StartMs = 10000;
constexpr int GraceMs = 5000;
} // namespace

void ChildProcess::setupChildProcess()
{
    if (m_ownGroup)
        ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The lane's own descriptors (its MQTT clients' sockets, which the client
    // library opens without close-on-exec) are not the child's: they close at
    // the exec. Else the terminal counts them among its own, and a connection
    // the lane closes stays open while the child holds its copy.
#ifdef CLOSE_RANGE_CLOEXEC
    if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
#endif
    struct rlimit limit = {};
    const int last = ::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                         ? int(std::min<rlim_t>(limit.rlim_cur, 65536))
                         : 65536;
    for (int fd = 3; fd < last; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0)
            ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

Supervisor::Supervisor(QObject *parent)
    : QObject(parent)
{
    connect(&m_broker, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int code) { onFinished(&m_broker, QStringLiteral("broker"), code); });
    connect(&m_terminal, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), this,
            [this](int code, QProcess::ExitStatus status) {
                m_lastTerminalEnd = status == QProcess::NormalExit ? QStringLiteral("exit %1").arg(code)
                                                                   : QStringLiteral("crash");
                onFinished(&m_terminal, QStringLiteral("terminal"), code);
            });
    // The terminal ends its passage before it goes: one signal, from the lane.
    // The broker serves it until then: a Ctrl-C that reaches the lane's group
    // must not end it first.
    m_terminal.setOwnGroup(true);
    m_broker.setOwnGroup(true);
    m_grace.setSingleShot(true);
    m_grace.setInterval(QuitGraceMs);
    connect(&m_grace, &QTimer::timeout, this, [this] {
        if (m_terminal.state() == QProcess::NotRunning)
            return;
        ++m_graceKills;
        m_terminal.kill();
    });
}

Supervisor::~Supervisor()
{
    stop();
}

bool Supervisor::start(QProcess &process, const QString &program, const QStringList &args, const QString &log)
{
    Life &life = &process == &m_terminal ? m_terminalLife : m_brokerLife;
    life.logFrom = QFileInfo(QDir(m_setup.runDir).filePath(log)).size();
    life.since.start();
    process.setWorkingDirectory(m_setup.runDir);
    process.setStandardOutputFile(QDir(m_setup.runDir).filePath(log), QIODevice::Append);
    process.setStandardErrorFile(QDir(m_setup.runDir).filePath(log), QIODevice::Append);
    process.start(program, args);
    if (!process.waitForStarted(StartMs)) {
        m_error = QStringLiteral("%1 did not start: %2").arg(program, process.errorString());
        return false;
    }
    return true;
}

bool Supervisor::startBroker()
{
    const QString conf = QDir(m_setup.runDir).filePath(QStringLiteral("mosquitto.conf"));
    QFile file(conf);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        m_error = QStringLiteral("cannot write %1").arg(conf);
        return false;
    }
    // The broker keeps the lane's user: started as root it would otherwise
    // change to a user of its own, and a change of user drops the signal that
    // ends it with the lane (a lane killed outright would leave it serving).
    const passwd *user = ::getpwuid(::geteuid());
    file.write(QStringLiteral("listener %1 127.0.0.1\nallow_anonymous true\npersistence false\n")
                   .arg(m_setup.brokerPort)
                   .toUtf8());
    if (user && user->pw_name)
        file.write(QByteArrayLiteral("user ") + QByteArray(user->pw_name) + '\n');
    file.close();
    m_expectBrokerExit = false;
    if (!start(m_broker, m_setup.broker, {QStringLiteral("-c"), conf}, QStringLiteral("mosquitto.log")))
        return false;
    ++m_brokerStarts;
    // Returns once the broker takes connections.
    QElapsedTimer waited;
    waited.start();
    while (waited.elapsed() < StartMs && m_broker.state() == QProcess::Running) {
        QTcpSocket probe;
        probe.connectToHost(QStringLiteral("127.0.0.1"), m_setup.brokerPort);
        if (probe.waitForConnected(500))
            return true;
        QThread::msleep(20);
    }
    m_error = QStringLiteral("the broker does not listen on port %1 (see mosquitto.log)").arg(m_setup.brokerPort);
    // Gone for good: no restart of this one.
    m_expectBrokerExit = true;
    end(m_broker, true, GraceMs);
    return false;
}

bool Supervisor::startTerminal()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QDir(m_setup.runDir).filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("BOARD_SIM_GPIO_FILE"), m_setup.gpioFile);
    m_terminal.setProcessEnvironment(env);
    QStringList args{QStringLiteral("-e"),
                     QStringLiteral("-f"),
                     QDir(m_setup.runDir).filePath(QStringLiteral("gui.conf")),
                     QStringLiteral("-H"),
                     QStringLiteral("127.0.0.1"),
                     QStringLiteral("-P"),
                     QString::number(m_setup.brokerPort)};
    args += m_setup.terminalArgs;
    m_expectTerminalExit = false;
    if (!start(m_terminal, m_setup.terminal, args, QStringLiteral("terminal.log")))
        return false;
    ++m_terminalStarts;
    emit terminalStarted(m_terminal.processId());
    return true;
}

bool Supervisor::restartBroker()
{
    m_expectBrokerExit = true;
    end(m_broker, false, GraceMs);
    return startBroker();
}

bool Supervisor::killAndRestartTerminal()
{
    // An orderly quit under way is cut short: this restart is the only one.
    m_restartOnExit = false;
    m_grace.stop();
    m_expectTerminalExit = true;
    end(m_terminal, true, GraceMs);
    return startWhenEnded();
}

bool Supervisor::restartTerminal()
{
    m_restartOnExit = false;
    m_grace.stop();
    m_expectTerminalExit = true;
    end(m_terminal, false, m_quitGraceMs);
    return startWhenEnded();
}

bool Supervisor::startWhenEnded()
{
    // A killed process may take longer to end than the lane waits (a large
    // one gives its memory back slowly on a loaded machine): the next one
    // starts once it has ended, never on the process object still running
    // it, whose late end would then pass for the new one's.
    if (m_terminal.state() != QProcess::NotRunning) {
        m_restartOnExit = true;
        return true;
    }
    return startTerminal();
}

void Supervisor::terminateAndRestartTerminal()
{
    if (m_restartOnExit)
        return; // one quit at a time
    if (m_terminal.state() == QProcess::NotRunning) {
        startTerminal();
        return;
    }
    m_expectTerminalExit = true;
    m_restartOnExit = true;
    m_terminal.terminate();
    m_grace.start();
}

void Supervisor::end(QProcess &process, bool kill, int graceMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    if (kill) {
        process.kill();
    } else {
        process.terminate();
        if (waitEnd(process, graceMs))
            return;
        if (&process == &m_terminal)
            ++m_graceKills;
        process.kill();
    }
    waitEnd(process, m_killWaitMs);
}

bool Supervisor::waitEnd(QProcess &process, int msec)
{
    if (process.state() == QProcess::NotRunning)
        return true;
    // While the lane drives, it waits as it stands (the lane is not entered
    // again from within a step). At the end of the run the lane's simulators
    // answer meanwhile: the terminal's quit may need the card machine to
    // hand a card back.
    if (!m_stopping)
        return process.waitForFinished(msec);
    QEventLoop loop;
    QTimer limit;
    limit.setSingleShot(true);
    connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
    connect(&process, qOverload<int, QProcess::ExitStatus>(&QProcess::finished), &loop, &QEventLoop::quit);
    limit.start(msec);
    loop.exec();
    return process.state() == QProcess::NotRunning;
}

void Supervisor::stop()
{
    m_stopping = true;
    m_grace.stop();
    m_restartOnExit = false;
    end(m_terminal, false, m_quitGraceMs);
    end(m_broker, false, GraceMs);
}

QString Supervisor::logOf(const QString &what) const
{
    return QDir(m_setup.runDir).filePath(what == QLatin1String("broker") ? QStringLiteral("mosquitto.log")
                                                                          : QStringLiteral("terminal.log"));
}

QStringList Supervisor::lastLines(const QString &what, int count) const
{
    QFile file(logOf(what));
    const Life &life = what == QLatin1String("broker") ? m_brokerLife : m_terminalLife;
    if (!file.open(QIODevice::ReadOnly) || !file.seek(life.logFrom))
        return {};
    // The tail of what it wrote, at most a few pages of it.
    constexpr qint64 MaxBytes = 16384;
    if (file.size() - life.logFrom > MaxBytes)
        file.seek(file.size() - MaxBytes);
    QStringList lines;
    for (const QByteArray &line : file.readAll().split('\n')) {
        if (!line.trimmed().isEmpty())
            lines << QString::fromUtf8(line).trimmed();
    }
    return lines.mid(qMax(0, lines.size() - count));
}

void Supervisor::onFinished(QProcess *process, const QString &what, int code)
{
    Life &life = process == &m_terminal ? m_terminalLife : m_brokerLife;
    if (process == &m_terminal && m_restartOnExit && !m_stopping) {
        life.failedStarts = 0;
        m_restartOnExit = false;
        m_grace.stop();
        if (!startTerminal())
            emit unexpectedExit(what, code);
        return;
    }
    const bool expected = m_stopping || (process == &m_terminal ? m_expectTerminalExit : m_expectBrokerExit);
    if (expected) {
        life.failedStarts = 0;
        return;
    }
    // Ended by itself: soon after its start, it may not be able to start at all.
    life.failedStarts = life.since.isValid() && life.since.elapsed() < m_failedStartMs ? life.failedStarts + 1 : 0;
    if (life.failedStarts >= FailedStarts) {
        const QString end = process->exitStatus() == QProcess::NormalExit ? QStringLiteral("exit %1").arg(code)
                                                                           : QStringLiteral("crash");
        emit startFailed(what, end);
        return;
    }
    emit unexpectedExit(what, code);
}
