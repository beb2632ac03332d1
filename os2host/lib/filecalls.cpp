// The runtime's file calls, in front of the C library's own: each translates
// the names it is given through the drive map (drivemap.cpp) and forwards to
// the next definition, so the system's code, the prebuilt mail library and
// OpenSSL call the runtime exactly as on OS/2. os2host is linked as objects
// (see its CMakeLists.txt), so a program gets every one of these or none.
//
// The calls, each with its large-file (64) form where the C library has one:
// open, openat, creat, mkstemp, fopen, freopen, stat, lstat, fstatat, statx,
// access, faccessat, mkdir, mkdirat, rmdir, unlink, unlinkat, remove, rename,
// renameat, renameat2, link, linkat, symlink, symlinkat, readlink,
// readlinkat, realpath, canonicalize_file_name, chmod, fchmodat, chown,
// lchown, fchownat, truncate, utime, utimes, utimensat, opendir, scandir,
// chdir, chroot, close and fclose (which forget a descriptor's name), and the
// checked forms __open_2 and __open64_2. The *at forms translate the name and
// keep the folder descriptor; a link's target is translated too; readlink and
// realpath answer host names. Other calls that take a name (mknod, statfs,
// getxattr, ...) get it as given.
//
// The opens remember the OS/2 name of each descriptor for os2_fd_name
// (fdnames.cpp).
#undef _FORTIFY_SOURCE  // its inline forms of these calls would clash with the definitions here
#include "os2host.h"
#include "fdnames.h"
#include "next_call.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>
#include <utime.h>

using os2host::forget_fd;
using os2host::remember_at;
using os2host::remember_fd;

namespace {

// Set by the constructor below, which runs first (priority 101). Before it,
// a sanitizer runtime that starts up (AddressSanitizer opening its log_path)
// or another library's constructor may already call the file calls, while
// neither the drive map nor the sanitizers' shadow memory can be relied on.
// So every entry point is left uninstrumented (EARLY_SAFE) and until then
// goes straight to the system call, or the next definition, with the name
// as given.
bool ready;
[[gnu::constructor(101)]] void mark_ready() { ready = true; }
#define ENTRY OS2_EXPORT EARLY_SAFE
#define TRANSLATED [[gnu::noinline]] static

// A translated name for the length of one call. Host names pass through
// without a copy.
class HostName {
public:
    explicit HostName(const char *name) {
        if (!name || name[0] == '/') p_ = name;
        else ok_ = (p_ = os2_host_path(name, buf_, sizeof buf_)) != nullptr;
    }
    bool ok() const { return ok_; }
    operator const char *() const { return p_; }

private:
    char buf_[PATH_MAX];
    const char *p_;
    bool ok_ = true;
};

void remember_stream(FILE *f, const char *name) {
    if (f) remember_fd(fileno(f), name);
}

EARLY_SAFE mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

template <typename Open>
[[gnu::noinline]] int open_with(Open real, const char *name, int flags, mode_t mode) {
    HostName h(name);
    if (!h.ok()) return -1;
    int fd = real(h, flags, mode);
    remember_fd(fd, name);
    return fd;
}

// The translated name (names) for the length of one call f.
template <typename R, typename F>
[[gnu::noinline]] R with_host(const char *name, R fail, F f) {
    HostName h(name);
    return h.ok() ? f(static_cast<const char *>(h)) : fail;
}

template <typename R, typename F>
[[gnu::noinline]] R with_hosts(const char *a, const char *b, R fail, F f) {
    HostName ha(a), hb(b);
    return ha.ok() && hb.ok() ? f(static_cast<const char *>(ha), static_cast<const char *>(hb))
                              : fail;
}

template <typename Fopen, typename... Rest>
[[gnu::noinline]] FILE *fopen_with(Fopen real, const char *name, const char *mode, Rest... rest) {
    HostName h(name);
    if (!h.ok()) return nullptr;
    FILE *f = real(h, mode, rest...);
    remember_stream(f, name);
    return f;
}

}  // namespace

// A call and its large-file form: on this 64-bit host the same call, written
// once as a macro of the suffix and defined for "" and "64", each forwarding
// to the next definition of its own name.
#define WITH_LARGE_FILE_FORM(calls) calls() calls(64)

extern "C" {

// --- descriptors and streams: translate, and remember the name ---

// open, the checked form that _FORTIFY_SOURCE builds call, and creat.
#define OPEN_CALLS(n)                                                                              \
    ENTRY int open##n(const char *name, int flags, ...) {                                          \
        REAL(open##n);                                                                             \
        va_list ap;                                                                                \
        va_start(ap, flags);                                                                       \
        mode_t mode = mode_arg(flags, ap);                                                         \
        va_end(ap);                                                                                \
        if (!ready) return int(syscall(SYS_openat, AT_FDCWD, name, flags, mode));                  \
        return open_with(real, name, flags, mode);                                                 \
    }                                                                                              \
    ENTRY int __open##n##_2(const char *name, int flags) { return open##n(name, flags); }          \
    ENTRY int creat##n(const char *name, mode_t mode) {                                            \
        return open##n(name, O_WRONLY | O_CREAT | O_TRUNC, mode);                                  \
    }
WITH_LARGE_FILE_FORM(OPEN_CALLS)
#undef OPEN_CALLS

ENTRY int openat(int dirfd, const char *name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (!ready) return int(syscall(SYS_openat, dirfd, name, flags, mode));
    return with_host(name, -1, [&](const char *host) {
        REAL(openat);
        int fd = real(dirfd, host, flags, mode);
        remember_at(fd, dirfd, name);
        return fd;
    });
}

// On this 64-bit host the large-file forms are the same calls.
ENTRY int openat64(int dirfd, const char *name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat(dirfd, name, flags, mode);
}

TRANSLATED int translated_mkstemp(decltype(&::mkstemp) real, char *tmpl) {
    size_t len = strlen(tmpl);
    HostName h(tmpl);
    if (!h.ok()) return -1;
    if (h == tmpl) {
        int fd = real(tmpl);
        remember_fd(fd, tmpl);
        return fd;
    }
    // The C library fills in the host copy; the caller gets the same letters.
    char host[PATH_MAX];
    snprintf(host, sizeof host, "%s", static_cast<const char *>(h));
    size_t hlen = strlen(host);
    if (len < 6 || hlen < 6) {
        errno = EINVAL;
        return -1;
    }
    int fd = real(host);
    if (fd >= 0) {
        memcpy(tmpl + len - 6, host + hlen - 6, 6);
        remember_fd(fd, tmpl);
    }
    return fd;
}

ENTRY int mkstemp(char *tmpl) {
    REAL(mkstemp);
    return ready ? translated_mkstemp(real, tmpl) : real(tmpl);
}
ENTRY int mkstemp64(char *tmpl) { return mkstemp(tmpl); }

ENTRY int close(int fd) {
    if (!ready) return int(syscall(SYS_close, fd));
    REAL(close);
    forget_fd(fd);
    return real(fd);
}

TRANSLATED FILE *translated_freopen(decltype(&::freopen) real, const char *name, const char *mode,
                                    FILE *stream) {
    if (stream) forget_fd(fileno(stream));
    return fopen_with(real, name, mode, stream);
}

#define FOPEN_CALLS(n)                                                                             \
    ENTRY FILE *fopen##n(const char *name, const char *mode) {                                     \
        REAL(fopen##n);                                                                            \
        return ready ? fopen_with(real, name, mode) : real(name, mode);                            \
    }                                                                                              \
    ENTRY FILE *freopen##n(const char *name, const char *mode, FILE *stream) {                     \
        REAL(freopen##n);                                                                          \
        return ready ? translated_freopen(real, name, mode, stream) : real(name, mode, stream);    \
    }
WITH_LARGE_FILE_FORM(FOPEN_CALLS)
#undef FOPEN_CALLS

TRANSLATED void forget_stream(FILE *stream) {
    if (stream) forget_fd(fileno(stream));
}

ENTRY int fclose(FILE *stream) {
    REAL(fclose);
    if (ready) forget_stream(stream);
    return real(stream);
}

// --- calls that take names: translate each, then call the C library's own ---
//
// PATH_CALL(type, failure, name, (parameters), (arguments), early form): the
// arguments name the translated `path`; the early form is the untranslated
// call before the drive map is ready. TWO_PATH_CALL does the same for `from`
// and `to`. The *at forms translate the name too and keep the folder
// descriptor, as openat does: a drive name is absolute, a relative name only
// has its backslashes read as slashes.

#define PATH_CALL(ret, fail, name, params, args, early)                                            \
    ENTRY ret name params noexcept {                                                               \
        if (!ready) return static_cast<ret>(early);                                                \
        return with_host(path, static_cast<ret>(fail), [&](const char *path) {                     \
            REAL(name);                                                                            \
            return real args;                                                                      \
        });                                                                                        \
    }

#define TWO_PATH_CALL(ret, name, params, args, early)                                              \
    ENTRY ret name params noexcept {                                                               \
        if (!ready) return static_cast<ret>(early);                                                \
        auto call = [&](const char *from, const char *to) {                                        \
            REAL(name);                                                                            \
            return real args;                                                                      \
        };                                                                                         \
        return with_hosts(from, to, static_cast<ret>(-1), call);                                   \
    }

#define SYS(...) syscall(__VA_ARGS__)

#define LARGE_FILE_PATH_CALLS(n)                                                                   \
    PATH_CALL(int, -1, stat##n, (const char *path, struct stat##n *st), (path, st),                \
              SYS(SYS_newfstatat, AT_FDCWD, path, st, 0))                                          \
    PATH_CALL(int, -1, lstat##n, (const char *path, struct stat##n *st), (path, st),               \
              SYS(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW))                        \
    PATH_CALL(int, -1, fstatat##n, (int dir, const char *path, struct stat##n *st, int flags),     \
              (dir, path, st, flags), SYS(SYS_newfstatat, dir, path, st, flags))                   \
    PATH_CALL(int, -1, truncate##n, (const char *path, off##n##_t len), (path, len),               \
              SYS(SYS_truncate, path, len))
WITH_LARGE_FILE_FORM(LARGE_FILE_PATH_CALLS)
#undef LARGE_FILE_PATH_CALLS

PATH_CALL(int, -1, statx,
          (int dir, const char *path, int flags, unsigned int mask, struct statx *st),
          (dir, path, flags, mask, st), SYS(SYS_statx, dir, path, flags, mask, st))
PATH_CALL(int, -1, access, (const char *path, int mode), (path, mode),
          SYS(SYS_faccessat, AT_FDCWD, path, mode))
PATH_CALL(int, -1, faccessat, (int dir, const char *path, int mode, int flags),
          (dir, path, mode, flags), NEXT(faccessat)(dir, path, mode, flags))
PATH_CALL(int, -1, mkdir, (const char *path, mode_t mode), (path, mode),
          SYS(SYS_mkdirat, AT_FDCWD, path, mode))
PATH_CALL(int, -1, mkdirat, (int dir, const char *path, mode_t mode), (dir, path, mode),
          SYS(SYS_mkdirat, dir, path, mode))
PATH_CALL(int, -1, rmdir, (const char *path), (path),
          SYS(SYS_unlinkat, AT_FDCWD, path, AT_REMOVEDIR))
PATH_CALL(int, -1, unlink, (const char *path), (path), SYS(SYS_unlinkat, AT_FDCWD, path, 0))
PATH_CALL(int, -1, unlinkat, (int dir, const char *path, int flags), (dir, path, flags),
          SYS(SYS_unlinkat, dir, path, flags))
PATH_CALL(int, -1, remove, (const char *path), (path), NEXT(remove)(path))
PATH_CALL(int, -1, chmod, (const char *path, mode_t mode), (path, mode),
          SYS(SYS_fchmodat, AT_FDCWD, path, mode))
PATH_CALL(int, -1, fchmodat, (int dir, const char *path, mode_t mode, int flags),
          (dir, path, mode, flags), NEXT(fchmodat)(dir, path, mode, flags))
PATH_CALL(int, -1, chown, (const char *path, uid_t uid, gid_t gid), (path, uid, gid),
          SYS(SYS_fchownat, AT_FDCWD, path, uid, gid, 0))
PATH_CALL(int, -1, lchown, (const char *path, uid_t uid, gid_t gid), (path, uid, gid),
          SYS(SYS_fchownat, AT_FDCWD, path, uid, gid, AT_SYMLINK_NOFOLLOW))
PATH_CALL(int, -1, fchownat, (int dir, const char *path, uid_t uid, gid_t gid, int flags),
          (dir, path, uid, gid, flags), SYS(SYS_fchownat, dir, path, uid, gid, flags))
PATH_CALL(int, -1, utime, (const char *path, const struct utimbuf *times), (path, times),
          NEXT(utime)(path, times))
PATH_CALL(int, -1, utimes, (const char *path, const struct timeval times[2]), (path, times),
          NEXT(utimes)(path, times))
PATH_CALL(int, -1, utimensat,
          (int dir, const char *path, const struct timespec times[2], int flags),
          (dir, path, times, flags), SYS(SYS_utimensat, dir, path, times, flags))
PATH_CALL(ssize_t, -1, readlink, (const char *path, char *buf, size_t len), (path, buf, len),
          SYS(SYS_readlinkat, AT_FDCWD, path, buf, len))
PATH_CALL(ssize_t, -1, readlinkat, (int dir, const char *path, char *buf, size_t len),
          (dir, path, buf, len), SYS(SYS_readlinkat, dir, path, buf, len))
PATH_CALL(char *, nullptr, realpath, (const char *path, char *resolved), (path, resolved),
          NEXT(realpath)(path, resolved))
PATH_CALL(char *, nullptr, canonicalize_file_name, (const char *path), (path),
          NEXT(canonicalize_file_name)(path))
PATH_CALL(int, -1, chdir, (const char *path), (path), SYS(SYS_chdir, path))
PATH_CALL(int, -1, chroot, (const char *path), (path), SYS(SYS_chroot, path))

// A link's target is a name too: one that names a drive must lead there.
TWO_PATH_CALL(int, rename, (const char *from, const char *to), (from, to),
              SYS(SYS_renameat, AT_FDCWD, from, AT_FDCWD, to))
TWO_PATH_CALL(int, renameat, (int fromdir, const char *from, int todir, const char *to),
              (fromdir, from, todir, to), SYS(SYS_renameat, fromdir, from, todir, to))
TWO_PATH_CALL(int, renameat2,
              (int fromdir, const char *from, int todir, const char *to, unsigned int flags),
              (fromdir, from, todir, to, flags),
              SYS(SYS_renameat2, fromdir, from, todir, to, flags))
TWO_PATH_CALL(int, link, (const char *from, const char *to), (from, to),
              SYS(SYS_linkat, AT_FDCWD, from, AT_FDCWD, to, 0))
TWO_PATH_CALL(int, linkat, (int fromdir, const char *from, int todir, const char *to, int flags),
              (fromdir, from, todir, to, flags), SYS(SYS_linkat, fromdir, from, todir, to, flags))
TWO_PATH_CALL(int, symlink, (const char *from, const char *to), (from, to),
              SYS(SYS_symlinkat, from, AT_FDCWD, to))
TWO_PATH_CALL(int, symlinkat, (const char *from, int todir, const char *to), (from, todir, to),
              SYS(SYS_symlinkat, from, todir, to))

#undef SYS
#undef TWO_PATH_CALL
#undef PATH_CALL

// Declared without noexcept by the C library (they may be cancelled).
ENTRY DIR *opendir(const char *path) {
    if (!ready) return NEXT(opendir)(path);
    return with_host(path, static_cast<DIR *>(nullptr), [](const char *host) {
        REAL(opendir);
        return real(host);
    });
}

#define SCANDIR_CALL(n)                                                                            \
    ENTRY int scandir##n(const char *path, struct dirent##n ***list,                               \
                         int (*filter)(const struct dirent##n *),                                  \
                         int (*compar)(const struct dirent##n **, const struct dirent##n **)) {    \
        if (!ready) return NEXT(scandir##n)(path, list, filter, compar);                           \
        return with_host(path, -1, [&](const char *host) {                                         \
            REAL(scandir##n);                                                                      \
            return real(host, list, filter, compar);                                               \
        });                                                                                        \
    }
WITH_LARGE_FILE_FORM(SCANDIR_CALL)
#undef SCANDIR_CALL

}  // extern "C"
