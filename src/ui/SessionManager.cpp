#include "SessionManager.h"

#include "Config.h"
#include "LogText.h"

#include <QDebug>

namespace {
const char *const Tag = "[SessionManager] ";
const char *const PinKey = "gui/settingsPin";
} // namespace

SessionManager::SessionManager(Config &config, QObject *parent)
    : QObject(parent)
    , m_config(config)
{
    m_expiry.setSingleShot(true);
    // A coarse timer may end a session up to 5 % late.
    m_expiry.setTimerType(Qt::PreciseTimer);
    m_expiry.setInterval(m_expiryMsec);
    connect(&m_expiry, &QTimer::timeout, this, &SessionManager::onExpired);
    connect(&m_config, &Config::configChanged, this, &SessionManager::loadUsers);
    loadUsers();
}

void SessionManager::setExpiryInterval(int msec)
{
    m_expiryMsec = msec;
}

void SessionManager::loginRequest(const QString &pin)
{
    qInfo().noquote().nospace() << Tag << "Login requested with PIN";
    // The entered text may be the PIN itself: it never reaches the log.
    qDebug().noquote().nospace() << Tag << "Entered PIN    : " << LogText::mask;

    const User *match = nullptr;
    // An empty entry never opens a session, even when no PIN is configured.
    if (!pin.isEmpty()) {
        for (const User &user : qAsConst(m_users)) {
            if (user.pin == pin) {
                match = &user;
                break;
            }
        }
    }

    if (!match) {
        qWarning().noquote().nospace() << Tag << "WARN: User entered wrong pin";
        emit accessDenied();
        return;
    }

    m_expiry.start(m_expiryMsec);
    m_user = *match;
    qInfo().noquote().nospace() << Tag << "User logged-in : " << fullName(*m_user);
    emit accessGranted();
    emit sessionActiveChanged();
}

void SessionManager::logoutRequest()
{
    if (!m_user)
        return;
    qInfo().noquote().nospace() << Tag << "User logged-out : " << fullName(*m_user);
    m_expiry.stop();
    m_user.reset();
    emit sessionActiveChanged();
}

void SessionManager::resetTimer()
{
    // Without a session there is no countdown to restart.
    if (m_user)
        m_expiry.start(m_expiryMsec);
}

void SessionManager::onExpired()
{
    // A time-out that arrives after the session already ended changes nothing.
    if (!m_user)
        return;
    qWarning().noquote().nospace() << Tag << "Session expired";
    logoutRequest();
    emit expired();
}

void SessionManager::loadUsers()
{
    m_users.clear();
    User admin;
    admin.id = 0;
    admin.firstName = QStringLiteral("ORVO");
    admin.lastName = QStringLiteral("Admin");
    const QString key = QString::fromLatin1(PinKey);
    if (m_config.suits(key)) {
        admin.pin = m_config.textValue(key); // empty: no login
        m_refusedPin = QVariant();
    } else {
        // Never the default in its place: that PIN is known to everyone who
        // has the documentation. Said once for as long as the value stays.
        admin.pin.clear();
        const QVariant refused = m_config.get(key);
        if (refused != m_refusedPin || !m_refusedPin.isValid()) {
            m_refusedPin = refused;
            qCritical().noquote().nospace() << Tag << "ERROR: " << key << " is not a PIN of 4 to 12 digits: "
                                            << "no maintenance login until it is";
        }
    }
    m_users.append(admin);
}

QString SessionManager::fullName(const User &user)
{
    return user.firstName + QStringLiteral(", ") + user.lastName;
}
