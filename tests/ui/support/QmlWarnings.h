#pragma once

#include <QList>
#include <QMutex>
#include <QStringList>
#include <QtGlobal>

// Records every warning or error that QML or its JavaScript reports while it
// exists (a failed binding, a type error, a missing file, console.warn), and
// passes every message on to the handler installed before. Several may live
// at once (one per lane); each records every warning.
//
// The message handler is installed once and stays for the process, so that
// captures made and dropped in any order (LogCapture) chain to it safely:
// install it first thing, after the application's logger
// (runScreenTest does both).
class QmlWarnings
{
public:
    QmlWarnings();
    ~QmlWarnings();

    QmlWarnings(const QmlWarnings &) = delete;
    QmlWarnings &operator=(const QmlWarnings &) = delete;

    QStringList lines() const;
    void clear();

    // Installs the recording message handler over the current one, once.
    static void installHandler();

    // Whether a message is one of QML's own.
    static bool isQmlWarning(QtMsgType type, const char *category, const QString &text);

private:
    static void handler(QtMsgType type, const QMessageLogContext &context, const QString &text);

    static QList<QmlWarnings *> s_live;
    static QtMessageHandler s_previous;
    static bool s_installed;
    static QMutex s_liveMutex;
    mutable QMutex m_mutex;
    QStringList m_lines;
};
