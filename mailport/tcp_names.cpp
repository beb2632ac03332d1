// Names of the ends of TCP connections: client streams and the server's
// connection on standard input.
#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace net;

namespace {

// Answers about the connection on descriptor 0, worked out on first request and kept for the life
// of the process. The functions below return these strings themselves, so callers must not free or
// change them.
char *tcp_client_host = nullptr;
char *tcp_server_addr = nullptr;
char *tcp_server_host = nullptr;
// Set only by tcp_serverhost, and stays -1 when descriptor 0 has no readable IPv4 address.
long tcp_server_port = -1;

// Reads an end's IPv4 address; false when it cannot be read at all.
bool socket_name(int fd, bool peer, sockaddr_in &sin) {
    socklen_t len = sizeof sin;
    memset(&sin, 0, sizeof sin);
    auto *addr = reinterpret_cast<sockaddr *>(&sin);
    // A longer address, such as an IPv6 one, is cut to the size of sin and the call still
    // succeeds. True therefore does not mean IPv4, and callers must check sin_family before using
    // the address.
    return (peer ? getpeername(fd, addr, &len) : getsockname(fd, addr, &len)) == 0;
}

}  // namespace

namespace net {
// Looks at the brackets alone, so "[]" and "[abc]" pass too. The test of n keeps an empty name
// from being indexed at -1, and a lone "[" fails because it is not also "]".
bool is_literal(const char *name) {
    size_t n = strlen(name);
    return n && name[0] == '[' && name[n - 1] == ']';
}

// Lower-cases a copy because lcase works in place and the caller's name must stay as it is. The
// result is the resolver's own storage: it must not be freed, and a later lookup can overwrite it.
hostent *lookup_host(const char *host) {
    char *lower = cpystr(const_cast<char *>(host));
    hostent *he =
        gethostbyname(reinterpret_cast<char *>(lcase(reinterpret_cast<unsigned char *>(lower))));
    fs_give(reinterpret_cast<void **>(&lower));
    return he;
}
}  // namespace net

extern "C" {

// Accepts ASCII letters, digits, "-" and "." regardless of locale, so "mail_1" is refused. An
// empty string passes.
OS2_EXPORT long tcp_name_valid(char *s) {
    for (auto *c = reinterpret_cast<unsigned char *>(s); *c; ++c)
        if (!((*c >= 'A' && *c <= 'Z') || (*c >= 'a' && *c <= 'z') || (*c >= '0' && *c <= '9') ||
              *c == '-' || *c == '.'))
            return 0;
    return 1;
}

// Returns a new string that the caller owns. A usable name gives "host [a.b.c.d]" when flag is set
// and "host" otherwise; without one the result is "[a.b.c.d]".
OS2_EXPORT char *tcp_name(struct sockaddr_in *sin, long flag) {
    char tmp[MAILTMPLEN];
    char dotted[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &sin->sin_addr, dotted, sizeof dotted);
    // With reverse lookups switched off, flag has no effect and the blocking hook is not called.
    if (!allow_reverse_dns()) {
        snprintf(tmp, sizeof tmp, "[%s]", dotted);
        return cpystr(tmp);
    }
    blocknotify_t notify = block_notify();
    if (debug_on()) {
        snprintf(tmp, sizeof tmp, "Reverse DNS resolution [%s]", dotted);
        mm_log(tmp, TCPDEBUG);
    }
    notify(BLOCK_DNSLOOKUP, nullptr);
    void *data = notify(BLOCK_SENSITIVE, nullptr);
    hostent *he = gethostbyaddr(&sin->sin_addr, sizeof sin->sin_addr, sin->sin_family);
    // The name comes from whoever runs the reverse zone, so one with unexpected characters is
    // dropped in favour of the numeric address.
    if (!he || !tcp_name_valid(he->h_name)) snprintf(tmp, sizeof tmp, "[%s]", dotted);
    else if (flag) snprintf(tmp, sizeof tmp, "%s [%s]", he->h_name, dotted);
    else snprintf(tmp, sizeof tmp, "%s", he->h_name);
    // The text is already in tmp by now, so a hook that makes its own lookup cannot change it.
    // data hands the hook back what it returned for BLOCK_SENSITIVE.
    notify(BLOCK_NONSENSITIVE, data);
    notify(BLOCK_NONE, nullptr);
    telemetry("Reverse DNS resolution done");
    return cpystr(tmp);
}

OS2_EXPORT char *tcp_host(struct tcp_stream *stream) { return stream->host; }

OS2_EXPORT unsigned long tcp_port(struct tcp_stream *stream) { return stream->port; }

// The first answer is kept in the stream. If it is first asked after tcp_abort, the socket is -1,
// the peer cannot be read, and a copy of the host name is stored for good.
OS2_EXPORT char *tcp_remotehost(struct tcp_stream *stream) {
    if (!stream->remote_name) {
        sockaddr_in sin;
        stream->remote_name =
            socket_name(stream->input_socket, true, sin) && sin.sin_family == AF_INET
                ? tcp_name(&sin, 0)
                : cpystr(stream->host);
    }
    return stream->remote_name;
}

// The mask tests for ports of 4096 and up: 993 gives 0, so the socket's local address is named,
// while 8143 leaves 4096 and takes mylocalhost.
OS2_EXPORT char *tcp_localhost(struct tcp_stream *stream) {
    if (!stream->local_name) {
        sockaddr_in sin;
        // Ports from 4096 up are not the well-known mail ports: name the machine.
        if (!(stream->port & 0xffff000) && socket_name(stream->input_socket, false, sin) &&
            sin.sin_family == AF_INET)
            stream->local_name = tcp_name(&sin, 0);
        else stream->local_name = cpystr(mylocalhost());
    }
    return stream->local_name;
}

// Gives "UNKNOWN" when descriptor 0 has no peer, as with a terminal or a pipe.
OS2_EXPORT char *tcp_clienthost(void) {
    if (!tcp_client_host) {
        sockaddr_in sin;
        if (!socket_name(0, true, sin)) tcp_client_host = cpystr("UNKNOWN");
        else if (sin.sin_family == AF_INET) tcp_client_host = tcp_name(&sin, 1);
        else tcp_client_host = cpystr("NON-IPv4");
    }
    return tcp_client_host;
}

// Numeric form without brackets; no DNS lookup is made.
OS2_EXPORT char *tcp_serveraddr(void) {
    if (!tcp_server_addr) {
        sockaddr_in sin;
        char dotted[INET_ADDRSTRLEN];
        if (!socket_name(0, false, sin)) tcp_server_addr = cpystr("UNKNOWN");
        else if (sin.sin_family == AF_INET)
            tcp_server_addr = cpystr(inet_ntop(AF_INET, &sin.sin_addr, dotted, sizeof dotted));
        else tcp_server_addr = cpystr("NON-IPv4");
    }
    return tcp_server_addr;
}

OS2_EXPORT char *tcp_serverhost(void) {
    if (!tcp_server_host) {
        sockaddr_in sin;
        if (socket_name(0, false, sin) && sin.sin_family == AF_INET) {
            tcp_server_host = tcp_name(&sin, 0);
            tcp_server_port = ntohs(sin.sin_port);
        } else {
            tcp_server_host = cpystr(mylocalhost());
        }
    }
    return tcp_server_host;
}

// Tests the cached host rather than the port, because -1 can be a final answer. The first call may
// therefore wait for a reverse lookup.
OS2_EXPORT long tcp_serverport(void) {
    if (!tcp_server_host) tcp_serverhost();
    return tcp_server_port;
}

// Returns either name itself, for a literal or a failed lookup, or a static buffer that the next
// successful call overwrites. The caller must not free the result and should copy it to keep it.
OS2_EXPORT char *tcp_canonical(char *name) {
    blocknotify_t notify = block_notify();
    if (is_literal(name)) return name;
    notify(BLOCK_DNSLOOKUP, nullptr);
    void *data = notify(BLOCK_SENSITIVE, nullptr);
    if (debug_on()) {
        char tmp[MAILTMPLEN];
        snprintf(tmp, sizeof tmp, "DNS canonicalization %.80s", name);
        mm_log(tmp, TCPDEBUG);
    }
    hostent *he = lookup_host(name);
    // Held here so that the hook and the log below cannot clobber it.
    static char canonical[MAILTMPLEN];
    char *ret = name;
    if (he) {
        snprintf(canonical, sizeof canonical, "%s", he->h_name);
        ret = canonical;
    }
    notify(BLOCK_NONSENSITIVE, data);
    notify(BLOCK_NONE, nullptr);
    telemetry("DNS canonicalization done");
    return ret;
}

}  // extern "C"
