#pragma once

#include <QtGlobal>

namespace Net {

// A TCP port on 127.0.0.1 that was free a moment ago.
quint16 freePort();

// True once something accepts TCP connections on 127.0.0.1:port, false after timeoutMs.
bool waitListening(quint16 port, int timeoutMs = 10000);

} // namespace Net
