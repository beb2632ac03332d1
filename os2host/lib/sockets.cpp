// Sockets: the handle the starter passes on, and the OS/2 local socket names.
#include "os2host.h"
#include "next_call.h"

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

namespace {

constexpr char kSocketPrefix[] = "\\socket\\";

// A local socket named \socket\NAME lives at $OS2_ROOT/<boot drive>/socket/NAME.
// Returns the address to use: the caller's, or the mapped one in `mapped`;
// nullptr when the mapped name does not fit.
const sockaddr *map_local(const sockaddr *addr, socklen_t &len, sockaddr_un &mapped) {
    if (!addr || addr->sa_family != AF_UNIX || len <= offsetof(sockaddr_un, sun_path)) return addr;
    auto *un = reinterpret_cast<const sockaddr_un *>(addr);
    size_t max = len - offsetof(sockaddr_un, sun_path);
    if (strnlen(un->sun_path, max) == max) return addr;  // not a NUL-terminated name
    if (strncasecmp(un->sun_path, kSocketPrefix, sizeof kSocketPrefix - 1) != 0) return addr;
    memset(&mapped, 0, sizeof mapped);
    mapped.sun_family = AF_UNIX;
    if (!os2_host_path(un->sun_path, mapped.sun_path, sizeof mapped.sun_path)) return nullptr;
    len = socklen_t(offsetof(sockaddr_un, sun_path) + strlen(mapped.sun_path) + 1);
    return reinterpret_cast<const sockaddr *>(&mapped);
}

}  // namespace

extern "C" {

int _impsockhandle(int handle, int) {
    struct stat st;
    if (fstat(handle, &st) != 0) return -1;
    if (!S_ISSOCK(st.st_mode)) {
        errno = ENOTSOCK;
        return -1;
    }
    return handle;
}

int connect(int fd, const sockaddr *addr, socklen_t len) {
    REAL(connect);
    sockaddr_un mapped;
    const sockaddr *a = map_local(addr, len, mapped);
    return a ? real(fd, a, len) : -1;
}

int bind(int fd, const sockaddr *addr, socklen_t len) noexcept {
    REAL(bind);
    sockaddr_un mapped;
    const sockaddr *a = map_local(addr, len, mapped);
    return a ? real(fd, a, len) : -1;
}

ssize_t sendto(int fd, const void *buf, size_t n, int flags, const sockaddr *addr, socklen_t len) {
    REAL(sendto);
    sockaddr_un mapped;
    const sockaddr *a = map_local(addr, len, mapped);
    return a ? real(fd, buf, n, flags, a, len) : -1;
}

}  // extern "C"
