/*
 * Reads and changes the system's time settings by running external commands and matching their
 * text output. A repeating timer calls refresh, which stores the values and emits a signal for
 * each one that differs. The setters for time zone, NTP state and server do not store their
 * argument: they run a command or edit the configuration and then read the result back, so the
 * cached values follow the system. The commands run synchronously and hold up the calling thread.
 */
#include "Clock.h"

#include "LogText.h"

#include <QDebug>
#include <QDir>
#include <QHostAddress>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryFile>

namespace {

const int CommandTimeout = 1000;
const int RefreshInterval = 10000;

QString commandText(const QString &program, const QStringList &arguments)
{
    return arguments.isEmpty() ? program : program + QLatin1Char(' ') + arguments.join(QLatin1Char(' '));
}

} // namespace

namespace manager {

QString Clock::ConfigFile = QStringLiteral("/etc/systemd/timesyncd.conf");
QString Clock::TempDir;
QString Clock::SyncProgram = QStringLiteral("/bin/sync");

// Blocks while the commands run. The zone list is read just this once, and the closing refresh
// fills the other values without waiting for the first timer tick.
Clock::Clock(QObject *parent)
    : QObject(parent)
{
    readTimezones();
    initTimer();
    refresh();
}

void Clock::initTimer()
{
    connect(&m_refreshTimer, &QTimer::timeout, this, &Clock::refresh);
    m_refreshTimer.setInterval(RefreshInterval);
    m_refreshTimer.setSingleShot(false);
    m_refreshTimer.start();
}

bool Clock::run(const QString &program, const QStringList &arguments, int timeout, QString *output,
               const QString &commandLine)
{
    const QString command = commandLine.isEmpty() ? commandText(program, arguments) : commandLine;
    QProcess process;
    process.start(program, arguments);
    // False covers both a program that could not be started and one that overran the timeout.
    if (!process.waitForFinished(timeout)) {
        qCritical().noquote().nospace()
                << "[Clock] "
                << QStringLiteral("ERROR: Could not execute '%1' : error=%2").arg(command).arg(int(process.error()));
        // The second wait lets the killed process end before the QProcess object is destroyed, so
        // a call can take about twice the timeout.
        process.kill();
        process.waitForFinished(timeout);
        return false;
    }
    if (process.exitStatus() == QProcess::CrashExit) {
        qCritical().noquote().nospace() << "[Clock] " << QStringLiteral("ERROR: Command crashed '%1'").arg(command);
        return false;
    }
    if (process.exitCode() != 0) {
        qCritical().noquote().nospace()
                << "[Clock] "
                << QStringLiteral("ERROR: Command failed '%1' : exitCode=%2 ").arg(command).arg(process.exitCode());
        return false;
    }
    if (output) {
        QByteArray bytes = process.readAllStandardOutput();
        const int nul = bytes.indexOf('\0');
        if (nul >= 0)
            bytes.truncate(nul);
        *output = QString::fromLatin1(bytes);
    }
    return true;
}

QString Clock::executeCmd(const QString &command, int timeout)
{
    QStringList arguments = QProcess::splitCommand(command);
    if (arguments.isEmpty())
        return QString();
    const QString program = arguments.takeFirst();
    QString output;
    return run(program, arguments, timeout, &output, command) ? output : QString();
}

// Returns the first group of the first match. A dot does not match a line break here, so a (.+)
// group stays within one line of the output.
QString Clock::capture(const QString &text, const QString &pattern)
{
    const QRegularExpressionMatch match = QRegularExpression(pattern).match(text);
    return match.hasMatch() ? match.captured(1) : QString();
}

bool Clock::isValidServer(const QString &server)
{
    if (server.isEmpty() || server.size() > 253)
        return false;
    QHostAddress address;
    // QHostAddress accepts a scope, as in fe80::1%eth0; the % test sends such text on to the host
    // name pattern, which rejects it.
    if (!server.contains(QLatin1Char('%')) && address.setAddress(server))
        return true;
    // Each label starts and ends with a letter or digit and has at most 1 + 61 + 1 = 63
    // characters: a-b.org matches, -ab.org does not.
    static const QRegularExpression hostName(QStringLiteral(
            "^[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?(\\.[A-Za-z0-9]([A-Za-z0-9-]{0,61}[A-Za-z0-9])?)*$"));
    return hostName.match(server).hasMatch();
}

void Clock::refresh()
{
    refreshStatus();
    refreshConfig();
}

void Clock::ntpSync()
{
    qInfo().noquote().nospace() << "[Clock] Requesting NTP sync";
    // Returns at once when NTP is already on, and the call then amounts to a refresh.
    setNtpEnabled(true);
    refresh();
}

void Clock::refreshStatus()
{
    const QString output = executeCmd(QStringLiteral("timedatectl status"), CommandTimeout);
    // Empty text means the command failed or printed nothing; the last known values are kept
    // instead of being reported as cleared.
    if (output.isEmpty())
        return;

    // For "Time zone: Europe/Paris (CEST, +0200)" the group holds Europe/Paris, ending before the
    // space and the bracket.
    const QString zone = capture(output, QStringLiteral("Time zone:\\s(.+)\\s\\("));
    if (zone != m_timezone) {
        qInfo().noquote().nospace() << "[Clock] Timezone changed : " << LogText::line(zone);
        m_timezone = zone;
        emit timezoneChanged();
    }

    const bool synced = capture(output, QStringLiteral("System clock synchronized:\\s(.+)\\s"))
                                .contains(QLatin1String("yes"));
    if (synced != m_ntpSynced) {
        qInfo().noquote().nospace() << "[Clock] NTP sync changed : " << (synced ? "synced" : "not synced");
        m_ntpSynced = synced;
        emit ntpSyncedChanged();
    }

    const bool enabled = capture(output, QStringLiteral(".+\\.service active:\\s(.+)\\s"))
                                 .contains(QLatin1String("yes"));
    if (enabled != m_ntpEnabled) {
        qInfo().noquote().nospace() << "[Clock] NTP status changed : " << (enabled ? "enabled" : "disabled");
        m_ntpEnabled = enabled;
        emit ntpEnabledChanged();
    }
}

void Clock::refreshConfig()
{
    const QString output = executeCmd(QStringLiteral("cat ") + ConfigFile, CommandTimeout);
    if (output.isEmpty())
        return;
    const QString server = capture(output, QStringLiteral("NTP=(.+)"));
    if (server != m_ntpServer) {
        qInfo().noquote().nospace() << "[Clock] NTP server changed : " << LogText::line(server);
        m_ntpServer = server;
        emit ntpServerChanged();
    }
}

void Clock::readTimezones()
{
    const QString output = executeCmd(QStringLiteral("timedatectl --no-pager list-timezones"), CommandTimeout);
    m_timezones = output.split(QLatin1Char('\n'));
}

void Clock::setTimezone(const QString &zone)
{
    if (zone == m_timezone)
        return;
    executeCmd(QStringLiteral("timedatectl set-timezone %1").arg(zone), CommandTimeout);
    refreshStatus();
}

void Clock::setNtpEnabled(bool on)
{
    if (on == m_ntpEnabled)
        return;
    qInfo().noquote().nospace() << "[Clock] Setting NTP : " << (on ? "enabled" : "disabled");
    executeCmd(QStringLiteral("timedatectl set-ntp %1").arg(on ? QStringLiteral("true") : QStringLiteral("false")),
               CommandTimeout);
    refreshStatus();
}

void Clock::setNtpServer(const QString &server)
{
    if (server == m_ntpServer)
        return;
    // Must come before writeNtpServer, which puts the text unchecked into a sed expression, where
    // / and & have a special meaning.
    if (!isValidServer(server)) {
        qCritical().noquote().nospace() << "[Clock] ERROR: Invalid NTP server : " << LogText::line(server);
        return;
    }
    qInfo().noquote().nospace() << "[Clock] Setting NTP server : " << LogText::line(server);
    writeNtpServer(server);
    // Runs even after a failed write, so m_ntpServer follows what the file really holds.
    refreshConfig();
}

// Edits a private copy of the configuration and puts it in place only when
// every step before has succeeded.
bool Clock::writeNtpServer(const QString &server)
{
    const QDir folder(TempDir.isEmpty() ? QDir::tempPath() : TempDir);
    QTemporaryFile copy(folder.filePath(QStringLiteral("timesyncd.conf.XXXXXX")));
    if (!copy.open()) {
        qCritical().noquote().nospace() << "[Clock] ERROR: Cannot create a working copy in " << folder.path();
        return false;
    }
    // Closing keeps the file on disk for cp and sed to use by name; it is removed when copy goes
    // out of scope.
    copy.close();
    const QString copyPath = copy.fileName();

    const bool written =
            run(QStringLiteral("cp"), {QStringLiteral("-f"), ConfigFile, copyPath}, CommandTimeout, nullptr)
            && run(QStringLiteral("sed"),
                   {QStringLiteral("-i"), QStringLiteral("-E"), QStringLiteral("s/^#?NTP=.*/NTP=%1/").arg(server),
                    copyPath},
                   CommandTimeout, nullptr)
            && run(QStringLiteral("cp"), {QStringLiteral("-f"), copyPath, ConfigFile}, CommandTimeout, nullptr)
            && run(SyncProgram, {}, CommandTimeout, nullptr)
            && run(QStringLiteral("systemctl"), {QStringLiteral("restart"), QStringLiteral("systemd-timesyncd")},
                   CommandTimeout, nullptr);
    if (!written)
        qCritical().noquote().nospace() << "[Clock] ERROR: NTP server not set : " << LogText::line(server);
    return written;
}

void Clock::setRefreshInterval(int msec)
{
    if (msec < 1) {
        // Stopped first because setting the interval of a running timer restarts it, and an
        // interval of 0 would then fire on every pass of the event loop.
        m_refreshTimer.stop();
        m_refreshTimer.setInterval(0);
        return;
    }
    m_refreshTimer.setInterval(msec);
    m_refreshTimer.setSingleShot(false);
    m_refreshTimer.start();
    refresh();
}

} // namespace manager
