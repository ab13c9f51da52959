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
        // The values as the store held them, to store them again as they were.
        QMap<QString, QVariant> stored;

        bool sameLink(const Settings &other) const;
        QString statusTopic() const { return base + QStringLiteral("/status"); }
        // "host:port, base ..." for the log (no password).
        QString describe() const;

        // The "mqtt/" values of the store as they are now.
        static Settings read(const Config &config);
    };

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

    Config &m_config;
    manager::MqttClient &m_mqtt;
    Settings m_current;
    bool m_applied = false;
    std::optional<Settings> m_good;
    QTimer m_trial;
};
