/*
 * Turns a Unix signal into a Qt signal by way of a socket pair, since Qt code must not run inside
 * a signal handler. The constructor makes the pair, watches one end with a notifier and installs
 * the handler, which writes one byte to the other end; onReadable then runs in the event loop and
 * emits quitRequested. The descriptors are statics because a plain handler function has no object
 * to reach them through.
 */
#include "QuitSignal.h"

#include <QDebug>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

const char *const LogTag = "[QuitSignal] ";

// Written by the handler, read on the main thread; -1 when none.
volatile sig_atomic_t s_writeFd = -1;
int s_fds[2] = {-1, -1};

const int Signals[] = {SIGTERM, SIGINT};

void setAction(void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : Signals)
        sigaction(signal, &action, nullptr);
}

// Only async-signal-safe calls here.
void onSignal(int signal)
{
    const int saved = errno;
    setAction(SIG_DFL);
    const int fd = s_writeFd;
    if (fd >= 0) {
        // One byte is enough: SIGTERM is 15 and SIGINT is 2.
        const char byte = char(signal);
        const ssize_t written = ::write(fd, &byte, 1);
        (void)written; // a full socket already holds a quit request
    }
    errno = saved;
}

} // namespace

QuitSignal::QuitSignal(QObject *parent)
    : QObject(parent)
{
    if (s_fds[0] >= 0) {
        qCritical().noquote().nospace() << LogTag << "ERROR: Termination signals are caught already";
        return;
    }
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, s_fds) != 0) {
        qCritical().noquote().nospace() << LogTag << "ERROR: Termination signals not caught : "
                                        << qt_error_string(errno);
        s_fds[0] = s_fds[1] = -1;
        return;
    }
    ::fcntl(s_fds[1], F_SETFL, ::fcntl(s_fds[1], F_GETFL) | O_NONBLOCK);
    m_notifier = new QSocketNotifier(s_fds[0], QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &QuitSignal::onReadable);
    // The descriptor is stored before the handler is installed, so a signal that comes at once has
    // somewhere to write.
    s_writeFd = s_fds[1];
    setAction(onSignal);
}

QuitSignal::~QuitSignal()
{
    // An object whose set-up failed, such as a second one, leaves the working object's handler and
    // sockets alone.
    if (!m_notifier)
        return;
    // The handler goes first, so that it cannot write to a descriptor already closed or reused.
    setAction(SIG_DFL);
    s_writeFd = -1;
    delete m_notifier;
    ::close(s_fds[0]);
    ::close(s_fds[1]);
    s_fds[0] = s_fds[1] = -1;
}

QString QuitSignal::signalName(int signal)
{
    switch (signal) {
    case SIGTERM:
        return QStringLiteral("SIGTERM");
    case SIGINT:
        return QStringLiteral("SIGINT");
    default:
        return QStringLiteral("signal %1").arg(signal);
    }
}

void QuitSignal::onReadable()
{
    char byte = 0;
    if (::read(s_fds[0], &byte, 1) != 1)
        return;
    // One quit: a second signal takes the default action.
    m_notifier->setEnabled(false);
    qWarning().noquote().nospace() << LogTag << "WARN: " << signalName(byte) << " received : exiting";
    emit quitRequested(byte);
}
