#pragma once

#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <optional>

class Config;

namespace manager {
class MqttClient;
}

// The terminal's link to its broker under the "mqtt/" settings (host, port,
// user name, password and base topic). New settings given while the
// terminal runs are on trial: when they do not connect within the trial
// time, the link goes back to the last settings that connected, stores them
// again and stays there, retried as any lost broker is. Without settings
// that ever connected (a broker down at start) there is nothing to go back
// to, and a broker that drops later is simply retried.
//
// The last settings that connected, and the settings on trial while there
// are any, are kept in the application's store (ApplicationStore), not in the
// configuration file: a program ended during a trial (a restart, a reboot, a
// crash) puts the same settings on trial again when it starts, and goes back
// when they still do not connect. Settings found at start that were not on
// trial are retried as they are, as any broker down at start is. The kept
// settings hold the password: they are never logged or published.
//
// New settings that will be on trial are marked so in the store before the
// configuration file holds them (a step the store runs before it writes): no
// moment of a change leaves them in the file without the mark. A store that
// cannot be written is logged as an error; the trial still falls back while
// the program runs.
//
// Before it leaves a broker for new settings, the link publishes the will's
// {"service": false} retained on its status topic there: the clean
// disconnection drops the last will, and no retained status may claim a
// terminal that has gone.
class BrokerLink : public QObject
{
    Q_OBJECT

public:
    static constexpr int TrialMsec = 60000;

    struct Settings
    {
        QString host;
        quint32 port = 0;
        QString username;
        QString password;
        QString base;
        // The values to store them again by: each stored value that suits
        // its key as it was stored (numeric text stays text), and the value
        // used in its place where the stored one does not suit.
        QMap<QString, QVariant> stored;

        bool sameLink(const Settings &other) const;
        QString statusTopic() const { return base + QStringLiteral("/status"); }
        // "host:port, base ..." for the log (no password).
        QString describe() const;

        // The "mqtt/" values of the store as they are now.
        static Settings read(const Config &config);
        // The settings of values kept by `stored` (keys "mqtt/...").
        static Settings fromStored(const QMap<QString, QVariant> &stored);
    };

    // Where the application's store keeps the settings that last connected
    // and those on trial.
    static const QString KeptConnected;
    static const QString KeptOnTrial;

    BrokerLink(Config &config, manager::MqttClient &mqtt, int trialMsec = TrialMsec, QObject *parent = nullptr);

    // Hands the stored settings and the will's topic to the client and
    // (re)connects it; new settings go on trial when there are older ones
    // that connected.
    void apply();

    // The settings in use since the last apply().
    const Settings &settings() const { return m_current; }
    bool onTrial() const { return m_trial.isActive(); }
    void setTrialMsec(int msec) { m_trial.setInterval(msec); }
    int trialMsec() const { return m_trial.interval(); }

public slots:
    // The trial time is over without a connection: back to the last settings that connected.
    void onTrialTimeout();

private slots:
    void onConnected();

private:
    void farewell();
    // Resumes the trial that was under way when the program ended, if the
    // settings found at start are those that were on trial.
    void resumeKeptTrial(const Settings &found);
    // Marks the settings about to be written to the file when they will be on trial.
    void beforeConfigWrite();
    void markTrial(const Settings &settings);
    void clearTrialMark();
    // Writes the settings (nullptr: removes them) under the group of the
    // application's store, synced; an error line when the store cannot be written.
    static void keep(const QString &group, const Settings *settings);
    static std::optional<Settings> kept(const QString &group);

    Config &m_config;
    manager::MqttClient &m_mqtt;
    Settings m_current;
    bool m_applied = false;
    std::optional<Settings> m_good;
    // The settings last marked as on trial.
    std::optional<Settings> m_marked;
    QTimer m_trial;
};
