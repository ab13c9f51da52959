#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class QString;
class QTcpSocket;

namespace Net {

// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freePort();

// True once something accepts TCP connections on 127.0.0.1:port, false after timeoutMs.
bool waitListening(quint16 port, int timeoutMs = 10000);

// Starts a server whose own port cannot be asked for afterwards on a free
// port, trying again when another process took the port in between. The
// port it listens on, or 0 when every attempt failed.
quint16 startOnFreePort(const std::function<bool(quint16 port)> &start, int attempts = 5);

// A client connected to 127.0.0.1:port from that loopback address (127.0.0.N),
// so that a server sees it as that sender; null when it cannot connect.
std::unique_ptr<QTcpSocket> connectFrom(const QString &from, quint16 port);

} // namespace Net
