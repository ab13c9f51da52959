#pragma once

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

namespace manager {

// The board's time settings (time zone, network time, NTP server), read and
// changed through the system's own commands.
class Clock : public QObject
{
    Q_OBJECT
    Q_PROPERTY(QStringList timezones READ timezones NOTIFY timezonesChanged)
    Q_PROPERTY(QString timezone READ timezone WRITE setTimezone NOTIFY timezoneChanged)
    Q_PROPERTY(QString ntpServer READ ntpServer WRITE setNtpServer NOTIFY ntpServerChanged)
    Q_PROPERTY(bool ntpEnabled READ ntpEnabled WRITE setNtpEnabled NOTIFY ntpEnabledChanged)
    Q_PROPERTY(bool ntpSynced READ ntpSynced NOTIFY ntpSyncedChanged)
    Q_PROPERTY(int refreshInterval READ refreshInterval WRITE setRefreshInterval NOTIFY ntpSyncedChanged)

public:
    // The time-synchronisation configuration file.
    static QString ConfigFile;
    // Folder of the private working copy made while the file is edited
    // (empty: the system's temporary folder).
    static QString TempDir;
    // The program that flushes the file to disk before the service restarts.
    static QString SyncProgram;

    explicit Clock(QObject *parent = nullptr);

    QStringList timezones() const { return m_timezones; }
    QString timezone() const { return m_timezone; }
    QString ntpServer() const { return m_ntpServer; }
    bool ntpEnabled() const { return m_ntpEnabled; }
    bool ntpSynced() const { return m_ntpSynced; }
    int refreshInterval() const { return m_refreshTimer.interval() / 1000; }

    void setTimezone(const QString &zone);
    void setNtpEnabled(bool on);
    void setNtpServer(const QString &server);
    void setRefreshInterval(int msec);

    // Runs a command line (split at white space, no shell) and returns its
    // output; empty on any failure.
    QString executeCmd(const QString &command, int timeout);
    static QString capture(const QString &text, const QString &pattern);
    // Whether a text may be written as the NTP server: a host name or an IP address.
    static bool isValidServer(const QString &server);

public slots:
    void ntpSync();
    void refresh();

signals:
    void timezonesChanged();
    void timezoneChanged();
    void ntpServerChanged();
    void ntpEnabledChanged();
    void ntpSyncedChanged();

private:
    void initTimer();
    void refreshStatus();
    void refreshConfig();
    void readTimezones();
    bool writeNtpServer(const QString &server);
    bool run(const QString &program, const QStringList &arguments, int timeout, QString *output,
             const QString &commandLine = QString());

    QStringList m_timezones;
    QString m_timezone;
    QString m_ntpServer;
    bool m_ntpEnabled = false;
    bool m_ntpSynced = false;
    QTimer m_refreshTimer;
};

} // namespace manager
