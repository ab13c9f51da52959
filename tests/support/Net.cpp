/*
 * Gives tests loopback TCP helpers that block the calling thread on QTcpSocket's own waits, with
 * the port choice left to HeldPorts.
 */
#include "Net.h"

#include "HeldPorts.h"

#include <QDeadlineTimer>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

namespace Net {

QString portLockPath()
{
    return HeldPorts::lockPath();
}

quint16 freePort()
{
    return HeldPorts::take();
}

bool waitListening(quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A new socket for each try, as the last may be left in a failed state; a probe can block
        // 200 ms, so the call may end a little after timeoutMs.
        QTcpSocket s;
        s.connectToHost(QHostAddress::LocalHost, port);
        if (s.waitForConnected(200)) {
            s.disconnectFromHost();
            return true;
        }
        QThread::msleep(20);
    }
    return false;
}

quint16 startOnFreePort(const std::function<bool(quint16 port)> &start, int attempts)
{
    for (int attempt = 0; attempt < attempts; ++attempt) {
        const quint16 port = freePort();
        // A port of 0 is not tried but still uses up an attempt.
        if (port && start(port))
            return port;
    }
    return 0;
}

std::unique_ptr<QTcpSocket> connectFrom(const QString &from, quint16 port)
{
    auto socket = std::make_unique<QTcpSocket>();
    if (!socket->bind(QHostAddress(from)))
        return nullptr;
    socket->connectToHost(QHostAddress::LocalHost, port);
    if (!socket->waitForConnected(10000))
        return nullptr;
    return socket;
}

} // namespace Net
