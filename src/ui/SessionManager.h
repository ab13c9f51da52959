#pragma once

#include "User.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>
#include <QVariant>

#include <optional>

class Config;

// The maintenance login: the list of users allowed on the maintenance screens
// and at most one active session, which ends by logout or when its countdown
// (started by each successful login) runs out.
class SessionManager : public QObject
{
    Q_OBJECT
    Q_PROPERTY(bool sessionActive READ sessionActive NOTIFY sessionActiveChanged)

public:
    static const int DefaultExpiryMsec = 600000;

    SessionManager(Config &config, QObject *parent = nullptr);

    bool sessionActive() const { return m_user.has_value(); }
    // The logged-in user; none without a session.
    std::optional<User> user() const { return m_user; }

    // Milliseconds left before the session expires; -1 when no countdown runs.
    int remainingTime() const { return m_expiry.remainingTime(); }

    // Length of the countdown started by a login (600000 ms unless changed);
    // a running countdown keeps its end until the next login or reset.
    int expiryInterval() const { return m_expiryMsec; }
    void setExpiryInterval(int msec);

signals:
    void sessionActiveChanged();
    void accessGranted();
    void accessDenied();
    void expired();

public slots:
    void loginRequest(const QString &pin);
    void logoutRequest();
    void resetTimer();

    // Rebuilds the user list from the configuration; an active session keeps its user.
    void loadUsers();

    // The countdown ran out: logs the user out and emits expired().
    void onExpired();

private:
    static QString fullName(const User &user);

    Config &m_config;
    QTimer m_expiry;
    int m_expiryMsec = DefaultExpiryMsec;
    std::optional<User> m_user;
    QList<User> m_users;
    QVariant m_refusedPin; // the unusable PIN last reported
};
