#pragma once

#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Records every warning or error that QML or its JavaScript reports while it
// exists (a failed binding, a type error, a missing file, console.warn), and
// passes every message on to the handler installed before. One at a time;
// install it after the application object, whose logger installs its own.
class QmlWarnings
{
public:
    QmlWarnings();
    ~QmlWarnings();

    QmlWarnings(const QmlWarnings &) = delete;
    QmlWarnings &operator=(const QmlWarnings &) = delete;

    QStringList lines() const;
    void clear();

    // Whether a message is one of QML's own.
    static bool isQmlWarning(QtMsgType type, const char *category, const QString &text);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    static QmlWarnings *s_current;
    QtMessageHandler m_previous = nullptr;
    mutable QMutex m_mutex;
    QStringList m_lines;
};
