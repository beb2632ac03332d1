#include "sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

namespace support {
namespace {

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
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
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    timeval limit{5, 0};  // a client never waits long for a dead server
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {server, client};
}

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0) continue;
        char c;
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

std::string read_all(int fd, int timeout_ms) {
    std::string data;
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0) continue;
        char buf[65536];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        data.append(buf, static_cast<size_t>(got));
    }
    return data;
}

bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        ssize_t put = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += static_cast<size_t>(put);
    }
    return true;
}

}  // namespace support
