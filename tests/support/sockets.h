// Loopback TCP for tests: listeners on free ports, connections, a connected
// pair, and line and whole reads with a time limit.
#pragma once

#include <string>
#include <utility>

namespace support {

// A listening socket on a loopback address; *port 0 picks a free port, and
// *port is then the one bound. -1 on failure.
int listen_on(const char *address, int *port);
// A connection to 127.0.0.1:port, -1 on failure.
int connect_loopback(unsigned port);
// A connected loopback TCP pair, {server end, client end}; the client end
// waits at most 5 s in a read.
std::pair<int, int> tcp_pair();

// The next line of fd without its LF, or what came before timeout_ms passed.
std::string read_line(int fd, int timeout_ms = 5000);
// Everything until end of input or timeout_ms.
std::string read_all(int fd, int timeout_ms = 5000);
// All of data, without SIGPIPE; false when the peer is gone.
bool write_all(int fd, const std::string &data);

}  // namespace support
