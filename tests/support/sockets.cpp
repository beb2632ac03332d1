/*
 * Makes loopback sockets and moves data through them with plain blocking calls. The timed readers
 * fix one deadline on the steady clock at their start and pass it to each read_before call, so a
 * peer that trickles bytes cannot stretch the total wait. Failures come back as -1 or false,
 * except in tcp_pair, which throws.
 */
#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>

namespace support {
namespace {

using Clock = std::chrono::steady_clock;

// Reads what fd has before the deadline: the count, 0 at end of input, -1
// at the deadline or on an error.
ssize_t read_before(int fd, char *buf, size_t size, Clock::time_point deadline) {
    for (;;) {
        auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        // This also keeps a negative timeout from poll, which would wait without end. The count is
        // in whole milliseconds, so a timeout of 0 reads nothing, even with data waiting.
        if (left <= 0) return -1;
        pollfd p{fd, POLLIN, 0};
        // A timeout or an interrupted poll goes round again, and the time left is worked out anew.
        if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        ssize_t got = read(fd, buf, size);
        if (got >= 0 || errno != EINTR) return got;
    }
}

sockaddr_in loopback(unsigned port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

}  // namespace

int listen_on(const char *address, int *port) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    // Lets a fixed port be bound again while old connections on it are still in TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sin = loopback(static_cast<unsigned>(*port));
    inet_pton(AF_INET, address, &sin.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(fd, 8) < 0) {
        close(fd);
        return -1;
    }
    socklen_t len = sizeof sin;
    getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len);
    *port = ntohs(sin.sin_port);
    return fd;
}

int connect_loopback(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::pair<int, int> tcp_pair() {
    int port = 0;
    int listener = listen_on("127.0.0.1", &port);
    if (listener < 0) throw std::runtime_error("listen on loopback");
    int client = connect_loopback(static_cast<unsigned>(port));
    if (client < 0) throw std::runtime_error("connect on loopback");
    // One thread can do both ends: the kernel completes the connection from the listen queue, so
    // connect returns before accept is called.
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    timeval limit{5, 0};  // a client never waits long for a dead server
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {server, client};
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // Reads a byte at a time so that nothing past the LF is taken: of "ab\ncd" it returns "ab" and
    // leaves "cd" for the next read. An empty line and a timeout before the first byte both give
    // "".
    for (char c; read_before(fd, &c, 1, deadline) == 1 && c != '\n';) line += c;
    return line;
}

std::string read_all(int fd, int timeout_ms) {
    std::string data;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    char buf[65536];
    for (ssize_t got; (got = read_before(fd, buf, sizeof buf, deadline)) > 0;)
        data.append(buf, static_cast<size_t>(got));
    return data;
}

bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // send may take only part: if 4 of 10 bytes go, the next round sends the other 6 from
        // offset 4.
        ssize_t put = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace support
