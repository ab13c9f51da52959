#include "QmlWarnings.h"

#include <QMutexLocker>

QmlWarnings *QmlWarnings::s_current = nullptr;

QmlWarnings::QmlWarnings()
{
    s_current = this;
    m_previous = qInstallMessageHandler(&QmlWarnings::handler);
}

QmlWarnings::~QmlWarnings()
{
    qInstallMessageHandler(m_previous);
    s_current = nullptr;
}

bool QmlWarnings::isQmlWarning(QtMsgType type, const char *category, const QString &text)
{
    if (type == QtDebugMsg || type == QtInfoMsg)
        return false;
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
    QmlWarnings *self = s_current;
    if (self && isQmlWarning(type, context.category, text)) {
        QMutexLocker lock(&self->m_mutex);
        self->m_lines.append(text);
    }
    if (self && self->m_previous)
        self->m_previous(type, context, text);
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
