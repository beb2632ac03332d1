// Syslog daemons for tests: a receiver of the datagrams on a local socket,
// and a real rsyslogd with a configuration of its own.
#pragma once

#include "process.h"

#include <string>
#include <vector>

namespace support {

// Datagrams sent to the local socket at `path` (bound anew, its folders
// made), kept in arrival order; the socket is removed at the end.
class SyslogReceiver {
public:
    explicit SyslogReceiver(const std::string &path);
    ~SyslogReceiver();
    SyslogReceiver(const SyslogReceiver &) = delete;
    SyslogReceiver &operator=(const SyslogReceiver &) = delete;

    // Everything received so far, without waiting.
    const std::vector<std::string> &received();
    // Collects messages until one contains needle, or timeout_ms passes.
    bool wait_for(const std::string &needle, int timeout_ms = 5000);
    // The next message that next() has not returned yet, waiting up to
    // timeout_ms; "<none>" (and a test failure) when none comes.
    std::string next(int timeout_ms = 2000);

    std::vector<std::string> messages;
    int fd() const { return fd_; }  // the bound socket

private:
    bool receive(int timeout_ms);
    int fd_ = -1;
    std::string path_;
    size_t next_ = 0;
};

// rsyslogd in the foreground, its files in dir: its local socket at
// `socket`, each raw message written as one line to `log`.
struct Rsyslogd {
    Daemon daemon;
    std::string log;
    bool started = false;  // its socket appeared within 10 s
    Rsyslogd(const std::string &dir, const std::string &socket);
    // Waits up to timeout_ms for the line (without its LF) in the log.
    bool has_line(const std::string &line, int timeout_ms = 10000);
};

}  // namespace support
