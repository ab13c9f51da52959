#pragma once

#include "Session.h"
#include "Terminal.h"

#include <QDeadlineTimer>
#include <QObject>
#include <QString>
#include <QTimer>

class Config;

// What the screen choice reads of the lane and of the maintenance login, at
// the moment it chooses.
class ScreenInputs
{
public:
    virtual Terminal::State terminalState() const = 0;
    virtual QString terminalReason() const = 0;
    virtual QString terminalType() const = 0;

    virtual Session::State sessionState() const = 0;
    virtual QString sessionError() const = 0;
    virtual bool buttonPressed() const = 0;
    // The session's licence plate and container code ("" when none).
    virtual QString sessionPlate() const = 0;
    virtual QString sessionContainer() const = 0;

    virtual bool nextZoneOccupied() const = 0;
    virtual bool maintenanceActive() const = 0;
    // The lane's engine is paused while a card test runs, until its resume.
    virtual bool lanePaused() const = 0;

protected:
    ~ScreenInputs() = default;
};

// The screen model the window follows: which screen, the message pair, the
// session's plate and container code; the temporary screens with their
// time-out and the display-off timer.
class ScreenSelector : public QObject
{
    Q_OBJECT

public:
    static const int InitTimeoutMsec = 10000;
    static const int BusyTimeoutMsec = 30000;
    static const int LoginTimeoutMsec = 15000;
    // How long a remote card test's result stays before the lane's own screen returns.
    static const int TestResultTimeoutMsec = 5000;

    ScreenSelector(Config &config, const ScreenInputs &inputs, QObject *parent = nullptr);

    QString screen() const { return m_screen; }
    QString message() const { return m_message; }
    QString messageTr() const { return m_messageTr; }
    QString plate() const { return m_plate; }
    QString container() const { return m_container; }

    const QTimer &screenTimer() const { return m_screenTimer; }

    // Display-off time of a number of minutes, in milliseconds. Large values
    // (the display page allows up to 60 days) do not fit an int.
    static qint64 displayOffMsec(qint64 minutes, qint64 msecPerMinute = 60000);
    bool displayOffRunning() const { return m_displayOffTimer.isActive(); }
    // Milliseconds left before the display goes off; -1 when not counting.
    qint64 displayOffRemaining() const;
    // Length of a "minute" of "gui/displayOffMin"; tests shorten it.
    void setMsecPerMinute(qint64 msec) { m_msecPerMinute = msec; }

    // Translates a message of the screens (the translations carry the
    // application object's context).
    static QString translate(const char *source);

signals:
    void screenChanged();
    void messageChanged();
    void messageTrChanged();
    void plateChanged();
    void containerChanged();
    void displayOff();

public slots:
    void setScreen(const QString &name);
    void setScreen(const QString &name, int timeout);
    void setMessage(const QString &text);
    void setMessageTr(const QString &text);
    void setPlate(const QString &text);
    void setContainer(const QString &text);

    // A screen with a time-out, the message translated and in its source form.
    void showTimed(const QString &name, int timeout, const char *source);

    void setIdleScreen();
    void setOutOfOrderScreen(const QString &message);
    void setMaintenanceScreen();
    // The idle rule, or the session's rule while a passage is in progress, so
    // that nothing covers what the driver must do now.
    void reselect();

    // A remote card test's screens: its plain message, "Busy" while it runs
    // and its result ("Success" or "ErrorScreen") for a few seconds, after
    // which the lane's own rule applies again. A maintenance visit's screens
    // stay as they are.
    void setTestMessage(const QString &text);
    void showTestScreen(const QString &name);

    void onTerminalSessionStateChanged(Session::State prev, Session::State curr);
    // Keeps the screen and its message as they are now, for good (the
    // program is ending).
    void hold() { m_held = true; }
    void onNextZoneOccupancyChanged();
    void updatePlate();
    void onScreenChanged();
    void onScreenTimeout();
    void onDisplayOffTimeout();

private:
    void startDisplayOff(qint64 msec);
    void armDisplayOffStep();
    void showPleaseWait(bool withSource);

    Config &m_config;
    const ScreenInputs &m_inputs;
    QString m_screen;
    QString m_message;
    QString m_messageTr;
    QString m_plate;
    QString m_container;
    QTimer m_screenTimer;
    // A QTimer counts in int milliseconds: the display-off time runs in steps
    // towards its deadline.
    QTimer m_displayOffTimer;
    QDeadlineTimer m_displayOffDeadline;
    qint64 m_msecPerMinute = 60000;
    bool m_held = false;
};
