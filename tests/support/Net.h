#pragma once

#include <QtGlobal>

#include <functional>
#include <memory>

class QString;
class QTcpSocket;

namespace Net {

// A TCP port for a server that must be told its port before it listens, or
// for an address where nobody listens. It lies outside the range the system
// hands out to outgoing connections and to listeners on port 0, was free on
// every local address when taken, and no other test process gets it while
// this one runs. A server that can listen on port 0 does that instead, and
// tells the port it got.
quint16 freePort();
// The file whose byte N a test process locks while it holds port N.
QString portLockPath();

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
