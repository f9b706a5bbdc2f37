// Loopback ports for the tests' servers.
#pragma once

namespace testsupport {

// A TCP port on 127.0.0.1 that nothing listens on now.
int freePort();
// True when something accepts a TCP connection on 127.0.0.1:port.
bool acceptsConnections(int port);

}  // namespace testsupport
