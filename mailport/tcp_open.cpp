// TCP parameters and the opening of a TCP stream.
#include "net_common.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

long tcp_debug = 0;
long tcp_open_timeout = 0;
long tcp_read_timeout = 0;
long tcp_write_timeout = 0;
tcptimeout_t tcp_timeout_hook = nullptr;
long tcp_rsh_timeout = 15;
long tcp_allow_reverse_dns = 1;
char *tcp_rsh_command = nullptr;
char *tcp_rsh_path = nullptr;
long tcp_ssh_timeout = 15;
char *tcp_ssh_command = nullptr;
char *tcp_ssh_path = nullptr;

void *number(long value) { return reinterpret_cast<void *>(value); }

void *set_text(char *&slot, void *value) {
    if (slot) fs_give(reinterpret_cast<void **>(&slot));
    slot = cpystr(static_cast<char *>(value));
    return slot;
}

// Completes a blocking connect that a signal interrupted.
int finish_connect(int fd) {
    pollfd p{fd, POLLOUT, 0};
    while (poll(&p, 1, -1) < 0)
        if (errno != EINTR) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

}  // namespace

namespace net {
long debug_on() { return tcp_debug; }
long read_timeout() { return tcp_read_timeout; }
long write_timeout() { return tcp_write_timeout; }
long open_timeout() { return tcp_open_timeout; }
tcptimeout_t timeout_hook() { return tcp_timeout_hook; }
long allow_reverse_dns() { return tcp_allow_reverse_dns; }
}  // namespace net

using namespace net;

extern "C" {

OS2_EXPORT void *tcp_parameters(long function, void *value) {
    long n = reinterpret_cast<long>(value);
    switch (function) {
    case SET_TCPDEBUG: tcp_debug = n; [[fallthrough]];
    case GET_TCPDEBUG: return number(tcp_debug);
    case SET_OPENTIMEOUT: tcp_open_timeout = n; [[fallthrough]];
    case GET_OPENTIMEOUT: return number(tcp_open_timeout);
    case SET_READTIMEOUT: tcp_read_timeout = n; [[fallthrough]];
    case GET_READTIMEOUT: return number(tcp_read_timeout);
    case SET_WRITETIMEOUT: tcp_write_timeout = n; [[fallthrough]];
    case GET_WRITETIMEOUT: return number(tcp_write_timeout);
    case SET_TIMEOUT: tcp_timeout_hook = reinterpret_cast<tcptimeout_t>(value); [[fallthrough]];
    case GET_TIMEOUT: return reinterpret_cast<void *>(tcp_timeout_hook);
    case SET_RSHTIMEOUT: tcp_rsh_timeout = n; [[fallthrough]];
    case GET_RSHTIMEOUT: return number(tcp_rsh_timeout);
    case SET_ALLOWREVERSEDNS: tcp_allow_reverse_dns = n; [[fallthrough]];
    case GET_ALLOWREVERSEDNS: return number(tcp_allow_reverse_dns);
    case SET_RSHCOMMAND: return set_text(tcp_rsh_command, value);
    case GET_RSHCOMMAND: return tcp_rsh_command;
    case SET_RSHPATH: return set_text(tcp_rsh_path, value);
    case GET_RSHPATH: return tcp_rsh_path;
    case SET_SSHTIMEOUT: tcp_ssh_timeout = n; [[fallthrough]];
    case GET_SSHTIMEOUT: return number(tcp_ssh_timeout);
    case SET_SSHCOMMAND: return set_text(tcp_ssh_command, value);
    case GET_SSHCOMMAND: return tcp_ssh_command;
    case SET_SSHPATH: return set_text(tcp_ssh_path, value);
    case GET_SSHPATH: return tcp_ssh_path;
    default: return nullptr;
    }
}

OS2_EXPORT int tcp_socket_open(struct sockaddr_in *sin, char *tmp, int *ctr, char *hst,
                               unsigned long port) {
    sprintf(tmp, "Trying IP address [%s]", inet_ntoa(sin->sin_addr));
    mm_log(tmp, LOG_INFO);
    int fd = socket(sin->sin_family, SOCK_STREAM, 0);
    if (fd < 0) {
        sprintf(tmp, "Unable to create TCP socket: %s", strerror(errno));
        return -1;
    }
    auto *addr = reinterpret_cast<sockaddr *>(sin);
    if (!ctr) {  // plain blocking connect
        int r = connect(fd, addr, sizeof *sin);
        if (r < 0 && errno == EINTR) r = finish_connect(fd);
        if (r < 0) {
            sprintf(tmp, "Can't connect to %.80s,%lu: %s", hst, port, strerror(errno));
            close(fd);
            return -1;
        }
        return fd;
    }
    // Timed open: the connect and the server's first byte share one deadline.
    int flags = fcntl(fd, F_GETFL, 0);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    if (connect(fd, addr, sizeof *sin) < 0 && errno != EINTR && errno != EAGAIN &&
        errno != EINPROGRESS && errno != EADDRINUSE && errno != EISCONN) {
        sprintf(tmp, "Can't connect to %.80s,%lu: %s", hst, port, strerror(errno));
        close(fd);
        return -1;
    }
    long timeout = tcp_open_timeout;
    time_t deadline = timeout ? time(nullptr) + timeout : 0;
    int r, err;
    for (;;) {
        pollfd p{fd, POLLIN | POLLPRI, 0};
        int ms = -1;
        if (deadline) {
            time_t left = deadline - time(nullptr);
            ms = left > 0 ? static_cast<int>(left * 1000) : 0;
        }
        r = poll(&p, 1, ms);
        if (r >= 0 || errno != EINTR) break;
        if (deadline && time(nullptr) >= deadline) {
            r = 0;
            break;
        }
    }
    err = r == 0 ? ETIMEDOUT : errno;
    if (r > 0) {
        fcntl(fd, F_SETFL, flags);
        ssize_t got;
        while ((got = read(fd, tmp, 1)) < 0 && errno == EINTR) {
        }
        *ctr = static_cast<int>(got);
        if (got == 1) return fd;
        err = got == 0 ? ETIMEDOUT : errno;
    }
    close(fd);
    errno = err;
    sprintf(tmp, "Connection failed to %.80s,%lu: %s", hst, port, strerror(err));
    return -1;
}

OS2_EXPORT struct tcp_stream *tcp_open(char *host, char *service, unsigned long port) {
    bool silent = port & TCP_OPEN_SILENT;
    bool timed = !(port & TCP_OPEN_NOWAIT);
    blocknotify_t notify = block_notify();
    port &= 0xffff;
    char tmp[MAILTMPLEN];
    tmp[0] = '\0';
    int ctr = 0;
    int *read_ahead = timed ? &ctr : nullptr;

    sockaddr_in sin{};
    servent *sv = service ? getservbyname(service, "tcp") : nullptr;
    if (sv) {
        sin.sin_port = static_cast<in_port_t>(sv->s_port);
        port = ntohs(static_cast<uint16_t>(sv->s_port));
    } else {
        sin.sin_port = htons(static_cast<uint16_t>(port));
    }

    char *name = nullptr;  // the stream's host name
    int fd = -1;
    size_t hlen = strlen(host);
    if (hlen >= 2 && host[0] == '[' && host[hlen - 1] == ']') {
        char literal[MAILTMPLEN];
        snprintf(literal, sizeof literal, "%.*s", static_cast<int>(hlen - 2), host + 1);
        in_addr_t a = inet_addr(literal);
        if (a == INADDR_NONE) {
            sprintf(tmp, "Bad format domain-literal: %.80s", host);
            mm_log(tmp, LOG_ERROR);
            return nullptr;
        }
        sin.sin_family = AF_INET;
        sin.sin_addr.s_addr = a;
        name = cpystr(host);
        fd = tcp_socket_open(&sin, tmp, read_ahead, host, port);
    } else {
        if (debug_on()) {
            sprintf(tmp, "DNS resolution %.80s", host);
            mm_log(tmp, LOG_TCP);
        }
        notify(BLOCK_NAME_LOOKUP, nullptr);
        void *data = notify(BLOCK_UNINTERRUPTIBLE, nullptr);
        char *lower = cpystr(host);
        hostent *he = gethostbyname(reinterpret_cast<char *>(lcase(reinterpret_cast<unsigned char *>(lower))));
        fs_give(reinterpret_cast<void **>(&lower));
        notify(BLOCK_INTERRUPTIBLE, data);
        notify(BLOCK_ENDED, nullptr);
        if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
            // An entry without IPv4 addresses is reported like an unknown host.
            sprintf(tmp, "No such host as %.80s", host);
        } else {
            name = cpystr(he->h_name);  // before a callback can reuse the resolver's entry
            sin.sin_family = static_cast<sa_family_t>(he->h_addrtype);
            std::vector<in_addr> addrs;
            for (char **a = he->h_addr_list; *a; ++a) {
                in_addr one;
                memcpy(&one, *a, sizeof one);
                addrs.push_back(one);
            }
            for (size_t i = 0; i < addrs.size() && fd < 0; ++i) {
                if (i && !silent) mm_log(tmp, LOG_WARN);
                sin.sin_addr = addrs[i];
                notify(BLOCK_NET_CONNECT, nullptr);
                fd = tcp_socket_open(&sin, tmp, read_ahead, host, port);
                notify(BLOCK_ENDED, nullptr);
            }
        }
        telemetry("DNS resolution done");
    }
    if (fd < 0) {
        if (name) fs_give(reinterpret_cast<void **>(&name));
        if (!silent) mm_log(tmp, LOG_ERROR);
        return nullptr;
    }
    auto *stream = static_cast<tcp_stream *>(fs_get(sizeof(tcp_stream)));
    memset(stream, 0, sizeof *stream);
    stream->port = port;
    stream->input_socket = stream->output_socket = fd;
    stream->input_pointer = stream->input_buffer;
    if (ctr == 1) {
        stream->input_buffer[0] = tmp[0];
        stream->input_count = 1;
    }
    stream->host = name;
    telemetry("Stream open and ready for read");
    return stream;
}

OS2_EXPORT struct tcp_stream *tcp_aopen(NETMBX *mb, char *service, char *usrbuf) {
    return nullptr;  // no rsh or ssh pre-authenticated opens
}

}  // extern "C"
