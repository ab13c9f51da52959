/*
 * Routes Qt's messages through one process-wide handler, which copies QML's warnings into each
 * live recorder and then calls the handler that was there before. Recorders join a shared list
 * when built and leave it when destroyed. A static mutex guards the list and the installation, and
 * each recorder's own mutex guards its lines; where both are held, the static one is taken first.
 */
#include "QmlWarnings.h"

#include <QMutexLocker>

QList<QmlWarnings *> QmlWarnings::s_live;
QtMessageHandler QmlWarnings::s_previous = nullptr;
bool QmlWarnings::s_installed = false;
QMutex QmlWarnings::s_liveMutex;

void QmlWarnings::installHandler()
{
    QMutexLocker lock(&s_liveMutex);
    if (s_installed)
        return;
    s_previous = qInstallMessageHandler(&QmlWarnings::handler);
    s_installed = true;
}

QmlWarnings::QmlWarnings()
{
    // Called before locking, because it takes the same non-recursive mutex.
    installHandler();
    QMutexLocker lock(&s_liveMutex);
    s_live.append(this);
}

QmlWarnings::~QmlWarnings()
{
    QMutexLocker lock(&s_liveMutex);
    s_live.removeOne(this);
}

bool QmlWarnings::isQmlWarning(QtMsgType type, const char *category, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return false;
    // A null category becomes an empty name and falls through to the text checks.
    const QByteArray name(category ? category : "");
    if (name == "qml" || name == "js" || name.startsWith("qt.qml") || name.startsWith("qt.quick"))
        return true;
    // The engine reports its errors in the default category, with the file.
    return text.contains(QLatin1String("qrc:/")) || text.contains(QLatin1String(".qml"))
        || text.startsWith(QLatin1String("QML ")) || text.contains(QLatin1String("QQmlComponent"))
        || text.contains(QLatin1String("QQmlApplicationEngine"));
}

void QmlWarnings::handler(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    QtMessageHandler previous = nullptr;
    {
        QMutexLocker lock(&s_liveMutex);
        if (isQmlWarning(type, context.category, text)) {
            for (QmlWarnings *live : qAsConst(s_live)) {
                QMutexLocker own(&live->m_mutex);
                live->m_lines.append(text);
            }
        }
        previous = s_previous;
    }
    // Called with the mutex released, or a previous handler that creates or destroys a recorder
    // would wait for itself.
    if (previous)
        previous(type, context, text);
}

QStringList QmlWarnings::lines() const
{
    QMutexLocker lock(&m_mutex);
    return m_lines;
}

void QmlWarnings::clear()
{
    QMutexLocker lock(&m_mutex);
    m_lines.clear();
}
