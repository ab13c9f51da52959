#pragma once

#include <QDateTime>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

class Config;
class RemoteTerminal;

// The stretch of road behind the lane, shared with a peer terminal. It is
// occupied by a successful passage here or while the peer reports its lane
// busy, and freed when the peer reports it free or after the occupancy time-out.
class Zone : public QObject
{
    Q_OBJECT

public:
    // The local terminal is followed through its sessionFinished(bool) signal.
    Zone(Config &config, QObject *terminal, QObject *parent = nullptr);

    bool isEnabled() const;
    bool isOccupied() const { return m_occupied; }
    QDateTime lastChange() const { return m_lastChange; }
    QObject *localTerminal() const { return m_terminal; }
    RemoteTerminal *remoteTerminal() const { return m_remote; }

    void init();
    void setIsOccupied(bool value);

    // Whether the occupancy time-out is running.
    bool isTimeoutPending() const { return m_timer.isActive(); }
    // Length of a minute of "zone/occupancyTimeoutMin" in milliseconds (tests shorten it).
    void setMsecPerMinute(int msec)
    {
        m_msecPerMinute = msec;
        init();
    }

signals:
    void isOccupiedChanged();
    void occupied();
    void freed();

public slots:
    void onRemoteOccupiedChanged();
    void onLocalSessionFinished(bool result);
    void onTimeout();
    void onConfigChanged(const QMap<QString, QVariant> &changes);

private:
    Config &m_config;
    QObject *m_terminal;
    RemoteTerminal *m_remote;
    bool m_occupied = false;
    QDateTime m_lastChange;
    QTimer m_timer;
    int m_msecPerMinute = 60000;
};
