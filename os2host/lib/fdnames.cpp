// The descriptor-name registry: the OS/2 name each descriptor was opened
// under by the file calls, which os2_fd_name answers.
#include "os2host.h"
#include "drivemap.h"
#include "fdnames.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// By descriptor: the name, and the file's identity, so that a descriptor
// that was closed or replaced behind our back is not given a stale name.
struct FdName {
    char *name;
    dev_t dev;
    ino_t ino;
};
FdName *fd_names;
size_t fd_names_size;

bool relative(const char *name) {
    return name[0] != '/' && name[0] != '\\' && !(os2host::is_letter(name[0]) && name[1] == ':');
}

}  // namespace

void os2host::forget_fd(int fd) {
    if (fd >= 0 && size_t(fd) < fd_names_size && fd_names[fd].name) {
        free(fd_names[fd].name);
        fd_names[fd].name = nullptr;
    }
}

void os2host::remember_fd(int fd, const char *name) {
    if (fd < 0 || !name) return;
    int saved = errno;
    if (size_t(fd) >= fd_names_size) {
        size_t n = fd_names_size ? fd_names_size : 64;
        while (n <= size_t(fd)) n *= 2;
        auto *grown = static_cast<FdName *>(realloc(fd_names, n * sizeof *fd_names));
        if (!grown) {
            errno = saved;
            return;
        }
        memset(grown + fd_names_size, 0, (n - fd_names_size) * sizeof *grown);
        fd_names = grown;
        fd_names_size = n;
    }
    forget_fd(fd);
    struct stat st;
    if (fstat(fd, &st) == 0) fd_names[fd] = {strdup(name), st.st_dev, st.st_ino};
    errno = saved;
}

// A file opened relative to a folder's descriptor is known by the folder's
// name joined with its own: the folder's remembered name, else its host
// name. A name that is not relative stands alone.
void os2host::remember_at(int fd, int dirfd, const char *name) {
    if (fd < 0) return;
    if (dirfd == AT_FDCWD || !relative(name)) return remember_fd(fd, name);
    int saved = errno;
    char dir[PATH_MAX], joined[PATH_MAX];
    const char *known = os2_fd_name(dirfd);
    if (!known) {
        char link[32];
        snprintf(link, sizeof link, "/proc/self/fd/%d", dirfd);
        ssize_t n = readlink(link, dir, sizeof dir - 1);
        if (n <= 0 || dir[0] != '/') {
            errno = saved;
            return;
        }
        dir[n] = '\0';
        known = dir;
    }
    size_t len = strlen(known);
    bool host = known[0] == '/';
    const char *sep = len && (known[len - 1] == '/' || known[len - 1] == '\\') ? ""
                      : host                                                   ? "/"
                                                                               : "\\";
    int n = snprintf(joined, sizeof joined, "%s%s%s", known, sep, name);
    if (n > 0 && size_t(n) < sizeof joined) {
        if (host) {
            for (char *p = joined + len; *p; ++p)
                if (*p == '\\') *p = '/';
        }
        remember_fd(fd, joined);
    }
    errno = saved;
}

extern "C" {

OS2_EXPORT const char *os2_fd_name(int fd) {
    if (fd < 0 || size_t(fd) >= fd_names_size || !fd_names[fd].name) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != fd_names[fd].dev || st.st_ino != fd_names[fd].ino)
        return nullptr;
    return fd_names[fd].name;
}

}  // extern "C"
