/*
 * Takes syslog datagrams on a bound local socket, or starts an rsyslogd and reads back the file it
 * writes. In the receiver, receive() appends one datagram to messages; received() drains what is
 * queued, wait_for() searches the whole list, and next() walks it with an index of its own, so a
 * message that one of them collected stays there for the others. The daemon side polls: first for
 * the socket path, then for text in the log.
 */
#include "syslog.h"

#include "files.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <stdexcept>

namespace support {

SyslogReceiver::SyslogReceiver(const std::string &path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // sun_path must also hold the NUL that strcpy writes, so a path of exactly the array's size is
    // refused: an array of 108 bytes takes at most 107 characters.
    if (path.size() >= sizeof address.sun_path)
        throw std::runtime_error("socket path too long: " + path);
    std::strcpy(address.sun_path, path.c_str());
    make_dirs(std::filesystem::path(path).parent_path());
    // bind() fails on a path that exists, even when no process holds the old socket any more.
    unlink(path.c_str());
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) < 0)
        throw std::runtime_error("bind " + path + ": " + strerror(errno));
}

SyslogReceiver::~SyslogReceiver() {
    close(fd_);
    unlink(path_.c_str());
}

bool SyslogReceiver::receive(int timeout_ms) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) != 1) return false;
    char buf[8192];
    ssize_t got = recv(fd_, buf, sizeof buf, 0);
    if (got < 0) return false;
    // The explicit length keeps NUL bytes inside a message, and an empty datagram becomes an empty
    // string.
    messages.emplace_back(buf, static_cast<size_t>(got));
    return true;
}

const std::vector<std::string> &SyslogReceiver::received() {
    while (receive(0)) {}
    return messages;
}

bool SyslogReceiver::wait_for(const std::string &needle, int timeout_ms) {
    auto found = [&] {
        for (const auto &m : messages)
            if (m.find(needle) != std::string::npos) return true;
        return false;
    };
    return eventually(
        [&] {
            received();
            // The list is searched before any waiting; only a datagram that arrives within the
            // next 10 ms causes a second search in the same round.
            return found() || (receive(10) && found());
        },
        timeout_ms);
}

std::string SyslogReceiver::next(int timeout_ms) {
    // Messages that received() or wait_for() collected earlier are handed out first, without
    // waiting.
    if (next_ >= messages.size() && !receive(timeout_ms)) {
        ADD_FAILURE() << "no datagram";
        return "<none>";
    }
    return messages[next_++];
}

Rsyslogd::Rsyslogd(const std::string &dir, const std::string &socket) : log(dir + "/syslog.out") {
    make_dirs(dir + "/rsyslog");
    write_file(dir + "/rsyslog.conf",
               "global(workDirectory=\"" + dir +
                   "/rsyslog\")\n"
                   "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                   "input(type=\"imuxsock\" Socket=\"" +
                   socket +
                   "\" CreatePath=\"on\" RateLimit.Interval=\"0\")\n"
                   "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                   "*.* action(type=\"omfile\" file=\"" +
                   log + "\" template=\"raw\")\n");
    // A socket file left by an earlier daemon would satisfy the stat() below before the new daemon
    // has made its own.
    unlink(socket.c_str());
    const char *installed = "/usr/sbin/rsyslogd";
    Options options;
    options.err_path = dir + "/rsyslogd.err";
    daemon = start({access(installed, X_OK) == 0 ? installed : "rsyslogd", "-n", "-f",
                    dir + "/rsyslog.conf", "-i", dir + "/rsyslog.pid"},
                   options);
    struct stat st;
    started = eventually([&] { return stat(socket.c_str(), &st) == 0; }, 10000);
}

bool Rsyslogd::has_line(const std::string &line, int timeout_ms) {
    // The LF keeps a half-written or longer line from matching: "restart 1" is not found in
    // "restart 10". The start is not anchored, so a line that merely ends in this text matches
    // too.
    return eventually([&] { return read_file(log).find(line + "\n") != std::string::npos; },
                      timeout_ms);
}

}  // namespace support
