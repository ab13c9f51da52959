#pragma once

#include <QtGlobal>

class QString;

namespace HeldPorts {

// A TCP port for a server that must be told its port before it listens, or
// for an address where nobody listens. It lies outside the range the system
// hands out to outgoing connections and to listeners on port 0, was free on
// every local address when taken, and no other process that takes its ports
// here (the tests, the simulated lanes) gets it while this one runs.
quint16 take();
// The file whose byte N a process locks while it holds port N.
QString lockPath();

} // namespace HeldPorts
