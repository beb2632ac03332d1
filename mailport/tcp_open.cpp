// TCP parameters and the opening of a TCP stream.
#include "net.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

using namespace net;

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
    Wait connected{fd, 0, nullptr, nullptr, 0};
    if (!connected.ready(true)) return -1;
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) < 0) return -1;
    if (err) {
        errno = err;
        return -1;
    }
    return 0;
}

// The port of the service when the services database knows it, else the
// port word's; network order.
in_port_t service_port(const char *service, unsigned long &port) {
    if (servent *sv = service ? getservbyname(service, "tcp") : nullptr) {
        port = ntohs(static_cast<uint16_t>(sv->s_port));
        return static_cast<in_port_t>(sv->s_port);
    }
    return htons(static_cast<uint16_t>(port));
}

// The address of a domain literal "[a.b.c.d]"; false when it has none.
bool literal_address(const char *host, in_addr &address) {
    char literal[MAILTMPLEN];
    snprintf(literal, sizeof literal, "%.*s", static_cast<int>(strlen(host) - 2), host + 1);
    address.s_addr = inet_addr(literal);
    return address.s_addr != INADDR_NONE;
}

// Resolves a host name: its official name (owned) and IPv4 addresses, or
// null with the failure text in tmp.
char *resolve(const char *host, std::vector<in_addr> &addresses, char *tmp, blocknotify_t notify) {
    if (debug_on()) {
        sprintf(tmp, "DNS resolution %.80s", host);
        mm_log(tmp, TCPDEBUG);
    }
    notify(BLOCK_DNSLOOKUP, nullptr);
    void *data = notify(BLOCK_SENSITIVE, nullptr);
    hostent *he = lookup_host(host);
    notify(BLOCK_NONSENSITIVE, data);
    notify(BLOCK_NONE, nullptr);
    char *name = nullptr;
    if (!he || he->h_addrtype != AF_INET || !he->h_addr_list[0]) {
        // An entry without IPv4 addresses is reported like an unknown host.
        sprintf(tmp, "No such host as %.80s", host);
    } else {
        name = cpystr(he->h_name);  // before a callback can reuse the resolver's entry
        for (char **a = he->h_addr_list; *a; ++a) {
            in_addr one;
            memcpy(&one, *a, sizeof one);
            addresses.push_back(one);
        }
    }
    telemetry("DNS resolution done");
    return name;
}

// Tries the addresses in turn until one connects; the socket or -1.
int connect_any(sockaddr_in &sin, const std::vector<in_addr> &addresses, char *tmp, int *read_ahead,
                char *host, unsigned long port, bool silent, blocknotify_t notify) {
    int fd = -1;
    for (size_t i = 0; i < addresses.size() && fd < 0; ++i) {
        if (i && !silent) mm_log(tmp, WARN);
        sin.sin_addr = addresses[i];
        notify(BLOCK_TCPOPEN, nullptr);
        fd = tcp_socket_open(&sin, tmp, read_ahead, host, port);
        notify(BLOCK_NONE, nullptr);
    }
    return fd;
}

// The stream record of a connected socket, with the byte read ahead.
tcp_stream *new_stream(int fd, char *name, unsigned long port, int ahead, char first) {
    // Every read and write of the stream waits in its bounded wait, never in
    // the socket: a write larger than the socket buffer or the rest of a TLS
    // record cannot hold a call past its timeout.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK);
    auto *stream = static_cast<tcp_stream *>(fs_get(sizeof(tcp_stream)));
    memset(stream, 0, sizeof *stream);
    stream->port = port;
    stream->input_socket = stream->output_socket = fd;
    stream->input_pointer = stream->input_buffer;
    if (ahead == 1) {
        stream->input_buffer[0] = first;
        stream->input_count = 1;
    }
    stream->host = name;
    telemetry("Stream open and ready for read");
    return stream;
}

}  // namespace

namespace net {
long debug_on() { return tcp_debug; }
long read_timeout() { return tcp_read_timeout; }
long write_timeout() { return tcp_write_timeout; }
tcptimeout_t timeout_hook() { return tcp_timeout_hook; }
long allow_reverse_dns() { return tcp_allow_reverse_dns; }

void telemetry(const char *text) {
    if (tcp_debug) mm_log(const_cast<char *>(text), TCPDEBUG);
}
}  // namespace net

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
    mm_log(tmp, NIL);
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
    Wait greeting{fd, tcp_open_timeout, nullptr, nullptr, 0};
    bool ready = greeting.ready(false);
    int err = errno;  // ETIMEDOUT when the deadline passed
    if (ready) {
        fcntl(fd, F_SETFL, flags);
        ssize_t got;
        while ((got = read(fd, tmp, 1)) < 0 && errno == EINTR) {}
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
    bool silent = port & NET_SILENT;
    bool timed = !(port & NET_NOOPENTIMEOUT);
    blocknotify_t notify = block_notify();
    port &= 0xffff;
    char tmp[MAILTMPLEN];
    tmp[0] = '\0';
    int ahead = 0;
    int *read_ahead = timed ? &ahead : nullptr;
    sockaddr_in sin{};
    sin.sin_port = service_port(service, port);

    char *name = nullptr;  // the stream's host name
    int fd = -1;
    if (is_literal(host)) {
        if (!literal_address(host, sin.sin_addr)) {
            sprintf(tmp, "Bad format domain-literal: %.80s", host);
            mm_log(tmp, ERROR);
            return nullptr;
        }
        sin.sin_family = AF_INET;
        name = cpystr(host);
        fd = tcp_socket_open(&sin, tmp, read_ahead, host, port);
    } else {
        std::vector<in_addr> addresses;
        if ((name = resolve(host, addresses, tmp, notify))) {
            sin.sin_family = AF_INET;
            fd = connect_any(sin, addresses, tmp, read_ahead, host, port, silent, notify);
        }
    }
    if (fd < 0) {
        if (name) fs_give(reinterpret_cast<void **>(&name));
        if (!silent) mm_log(tmp, ERROR);
        return nullptr;
    }
    return new_stream(fd, name, port, ahead, tmp[0]);
}

OS2_EXPORT struct tcp_stream *tcp_aopen(NETMBX *, char *, char *) {
    return nullptr;  // no rsh or ssh pre-authenticated opens
}

}  // extern "C"
