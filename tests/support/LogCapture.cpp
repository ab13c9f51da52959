/*
 * Puts itself in Qt's global message handler slot and stores each message before passing it on.
 * The handler is a plain function, so it finds the object through a static pointer. Readers work
 * on a copy taken under the mutex, since messages may come from different threads.
 */
#include "LogCapture.h"

#include <QMutexLocker>

LogCapture *LogCapture::s_current = nullptr;

LogCapture::LogCapture()
{
    s_current = this;
    m_previous = qInstallMessageHandler(&LogCapture::handler);
}

LogCapture::~LogCapture()
{
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

void LogCapture::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    LogCapture *self = s_current;
    if (!self)
        return;
    {
        // The lock ends before the earlier handler is called, so that handler can read this
        // capture without deadlocking on the non-recursive mutex.
        QMutexLocker lock(&self->m_mutex);
        self->m_lines.append({type, text});
    }
    if (self->m_previous)
        self->m_previous(type, context, text);
}

QList<LogCapture::Line> LogCapture::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

QStringList LogCapture::texts() const
{
    QStringList result;
    for (const Line &line : lines())
        result.append(line.text);
    return result;
}

QStringList LogCapture::texts(QtMsgType type) const
{
    QStringList result;
    for (const Line &line : lines()) {
        if (line.type == type)
            result.append(line.text);
    }
    return result;
}

QStringList LogCapture::matching(const QString &fragment) const
{
    QStringList result;
    for (const Line &line : lines()) {
        if (line.text.contains(fragment))
            result.append(line.text);
    }
    return result;
}

void LogCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}
