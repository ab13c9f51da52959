/*
 * Replaces the Qt message handler on construction and puts the previous one back on destruction.
 * The handler is a static function and finds the log through s_current, so only one log may live
 * at a time.
 */
#pragma once

#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the warnings logged while it lives (from any thread).
class MessageLog
{
public:
    MessageLog() : m_previous(qInstallMessageHandler(&MessageLog::handler)) { s_current = this; }
    ~MessageLog()
    {
        qInstallMessageHandler(m_previous);
        s_current = nullptr;
    }

    QStringList warnings() const
    {
        QMutexLocker lock(&m_mutex);
        return m_warnings;
    }

    int count(const QString &text) const { return warnings().count(text); }

private:
    static void handler(QtMsgType type, const QMessageLogContext &, const QString &message)
    {
        // Other message types are dropped while a log lives, not passed on to the previous
        // handler.
        if (type != QtWarningMsg || !s_current)
            return;
        QMutexLocker lock(&s_current->m_mutex);
        s_current->m_warnings.append(message);
    }

    static inline MessageLog *s_current = nullptr;
    QtMessageHandler m_previous;
    mutable QMutex m_mutex;
    QStringList m_warnings;
};

// Tests compare these with whole messages, so they must match the logged text exactly.
inline const QString kCannotResolve = QStringLiteral("Cannot resolve already processed deferred object.");
inline const QString kCannotReject = QStringLiteral("Cannot reject already processed deferred object.");
inline const QString kCannotNotify = QStringLiteral("Cannot notify already processed deferred object.");
