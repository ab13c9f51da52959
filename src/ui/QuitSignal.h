#pragma once

#include <QObject>

class QSocketNotifier;

// The service manager's stop (SIGTERM) and an interrupt (SIGINT) as an
// orderly quit: the handler only writes the signal's number to a socket, and
// the event loop hands it on as quitRequested. The first of them puts both
// signals back to their default action, so that a second one ends the process
// at once. One object per process.
class QuitSignal : public QObject
{
    Q_OBJECT

public:
    explicit QuitSignal(QObject *parent = nullptr);
    // Puts both signals back to their default action.
    ~QuitSignal() override;

    // False when the socket or a handler could not be set up (nothing is then caught).
    bool isActive() const { return m_notifier != nullptr; }

    static QString signalName(int signal);

signals:
    void quitRequested(int signal);

private:
    void onReadable();

    QSocketNotifier *m_notifier = nullptr;
};
