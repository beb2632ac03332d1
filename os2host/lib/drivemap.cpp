// The drive map and the runtime's file calls.
//
// OS/2 programs name files as "c:\etc\passwd". Here OS2_ROOT holds one folder
// (or link) per drive letter, so that name is $OS2_ROOT/c/etc/passwd. The file
// calls below translate the name and forward to the C library's own, so the
// system's code and the prebuilt mail library call the runtime as on OS/2.
// Everything that translates names lives in this one file: a program that
// links the archive and uses any file call gets all of them.
#undef _FORTIFY_SOURCE
#include "os2host.h"

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

namespace {

constexpr bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

char boot_letter() {
    const char *d = getenv("OS2_BOOT_DRIVE");
    return (d && is_letter(d[0])) ? lower(d[0]) : 'c';
}

// Appends to a fixed buffer; remembers when something did not fit.
struct Out {
    char *p;
    size_t size, len = 0;
    bool full = false;
    void put(char c) {
        if (len + 1 < size) p[len++] = c;
        else full = true;
    }
    void put(std::string_view s) { for (char c : s) put(c); }
    void put_os2(const char *s) { for (; *s; ++s) put(*s == '\\' ? '/' : *s); }
};

// The next definition of a C library function: the one we stand in front of.
template <typename F> F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name) static const auto real = next_fn<decltype(&::name)>(#name)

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

// The OS/2 name each descriptor was opened under, for os2_fd_name. The file's
// identity is kept too, so a descriptor that was closed or replaced behind our
// back is not given a stale name.
struct FdName {
    char *name;
    dev_t dev;
    ino_t ino;
};
FdName *fd_names;
size_t fd_names_size;

void forget_fd(int fd) {
    if (fd >= 0 && size_t(fd) < fd_names_size && fd_names[fd].name) {
        free(fd_names[fd].name);
        fd_names[fd].name = nullptr;
    }
}

void remember_fd(int fd, const char *name) {
    if (fd < 0 || !name) return;
    int saved = errno;
    if (size_t(fd) >= fd_names_size) {
        size_t n = fd_names_size ? fd_names_size : 64;
        while (n <= size_t(fd)) n *= 2;
        auto *grown = static_cast<FdName *>(realloc(fd_names, n * sizeof *fd_names));
        if (!grown) { errno = saved; return; }
        memset(grown + fd_names_size, 0, (n - fd_names_size) * sizeof *grown);
        fd_names = grown;
        fd_names_size = n;
    }
    forget_fd(fd);
    struct stat st;
    if (fstat(fd, &st) == 0) fd_names[fd] = {strdup(name), st.st_dev, st.st_ino};
    errno = saved;
}

void remember_stream(FILE *f, const char *name) {
    if (f) remember_fd(fileno(f), name);
}

mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? mode_t(va_arg(ap, int)) : 0;
}

template <typename Open> int open_with(Open real, const char *name, int flags, mode_t mode) {
    HostName h(name);
    if (!h.ok()) return -1;
    int fd = real(h, flags, mode);
    remember_fd(fd, name);
    return fd;
}

template <typename Fopen, typename... Rest>
FILE *fopen_with(Fopen real, const char *name, const char *mode, Rest... rest) {
    HostName h(name);
    if (!h.ok()) return nullptr;
    FILE *f = real(h, mode, rest...);
    remember_stream(f, name);
    return f;
}

} // namespace

extern "C" {

OS2_INTERNAL APIRET DosQuerySysInfo(ULONG first, ULONG last, void *buffer, ULONG size) {
    if (first != QSV_BOOT_DRIVE || last != QSV_BOOT_DRIVE || !buffer || size < 4)
        return 87; // ERROR_INVALID_PARAMETER
    ULONG drive = ULONG(boot_letter() - 'a' + 1);
    if (size >= sizeof(ULONG)) *static_cast<ULONG *>(buffer) = drive;
    else *static_cast<uint32_t *>(buffer) = uint32_t(drive);
    return 0;
}

OS2_EXPORT char *os2_host_path(const char *name, char *out, size_t size) {
    Out o{out, size};
    auto put_root = [&o](char letter) {
        const char *root = getenv("OS2_ROOT");
        if (root && *root) {
            o.put(root);
        } else {
            const char *home = getenv("HOME");
            o.put(home ? home : "");
            o.put("/.os2");
        }
        o.put('/');
        o.put(letter);
    };
    if (name[0] == '/') {
        o.put(name);
    } else if (is_letter(name[0]) && name[1] == ':') {
        put_root(lower(name[0]));
        const char *rest = name + 2;
        if (*rest && *rest != '\\' && *rest != '/') o.put('/'); // "x:rel"
        o.put_os2(rest);
    } else if (name[0] == '\\') {
        put_root(boot_letter());
        o.put_os2(name);
    } else {
        o.put_os2(name);
    }
    if (o.full || size == 0) {
        errno = ENAMETOOLONG;
        return nullptr;
    }
    out[o.len] = '\0';
    return out;
}

OS2_EXPORT const char *os2_fd_name(int fd) {
    if (fd < 0 || size_t(fd) >= fd_names_size || !fd_names[fd].name) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != fd_names[fd].dev || st.st_ino != fd_names[fd].ino)
        return nullptr;
    return fd_names[fd].name;
}

// --- descriptors and streams: translate, and remember the name ---

OS2_EXPORT int open(const char *name, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_with(real, name, flags, mode);
}

OS2_EXPORT int open64(const char *name, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return open_with(real, name, flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call.
OS2_EXPORT int __open_2(const char *name, int flags) { return open(name, flags); }
OS2_EXPORT int __open64_2(const char *name, int flags) { return open64(name, flags); }

OS2_EXPORT int openat(int dirfd, const char *name, int flags, ...) {
    REAL(openat);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (dirfd != AT_FDCWD) {
        HostName h(name);
        return h.ok() ? real(dirfd, h, flags, mode) : -1;
    }
    return open_with([](const char *n, int fl, mode_t m) { return real(AT_FDCWD, n, fl, m); },
                     name, flags, mode);
}

// On this 64-bit host the large-file forms are the same calls.
OS2_EXPORT int openat64(int dirfd, const char *name, int flags, ...) {
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    return openat(dirfd, name, flags, mode);
}

OS2_EXPORT int creat(const char *name, mode_t mode) {
    return open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

OS2_EXPORT int creat64(const char *name, mode_t mode) {
    return open64(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

OS2_EXPORT int mkstemp(char *tmpl) {
    REAL(mkstemp);
    size_t len = strlen(tmpl);
    HostName h(tmpl);
    if (!h.ok()) return -1;
    if (h == tmpl) return real(tmpl);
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

OS2_EXPORT int mkstemp64(char *tmpl) { return mkstemp(tmpl); }

OS2_EXPORT int close(int fd) {
    REAL(close);
    forget_fd(fd);
    return real(fd);
}

OS2_EXPORT FILE *fopen(const char *name, const char *mode) {
    REAL(fopen);
    return fopen_with(real, name, mode);
}

OS2_EXPORT FILE *fopen64(const char *name, const char *mode) {
    REAL(fopen64);
    return fopen_with(real, name, mode);
}

OS2_EXPORT FILE *freopen(const char *name, const char *mode, FILE *stream) {
    REAL(freopen);
    if (stream) forget_fd(fileno(stream));
    return fopen_with(real, name, mode, stream);
}

OS2_EXPORT FILE *freopen64(const char *name, const char *mode, FILE *stream) {
    REAL(freopen64);
    if (stream) forget_fd(fileno(stream));
    return fopen_with(real, name, mode, stream);
}

OS2_EXPORT int fclose(FILE *stream) {
    REAL(fclose);
    if (stream) forget_fd(fileno(stream));
    return real(stream);
}

// --- calls that only take a name ---

#define NAME_CALL(ret, fail, name, params, ...)                                \
    OS2_EXPORT ret name params noexcept {                                      \
        REAL(name);                                                            \
        HostName h(path);                                                      \
        if (!h.ok()) return fail;                                              \
        return real(h __VA_OPT__(, ) __VA_ARGS__);                             \
    }

NAME_CALL(int, -1, stat, (const char *path, struct stat *st), st)
NAME_CALL(int, -1, stat64, (const char *path, struct stat64 *st), st)
NAME_CALL(int, -1, lstat, (const char *path, struct stat *st), st)
NAME_CALL(int, -1, lstat64, (const char *path, struct stat64 *st), st)
NAME_CALL(int, -1, access, (const char *path, int mode), mode)
NAME_CALL(int, -1, mkdir, (const char *path, mode_t mode), mode)
NAME_CALL(int, -1, rmdir, (const char *path))
NAME_CALL(int, -1, unlink, (const char *path))
NAME_CALL(int, -1, remove, (const char *path))
NAME_CALL(int, -1, chmod, (const char *path, mode_t mode), mode)
NAME_CALL(int, -1, truncate, (const char *path, off_t len), len)
NAME_CALL(int, -1, truncate64, (const char *path, off64_t len), len)
NAME_CALL(int, -1, utime, (const char *path, const struct utimbuf *times), times)
NAME_CALL(int, -1, chdir, (const char *path))
NAME_CALL(int, -1, chroot, (const char *path))

#undef NAME_CALL

OS2_EXPORT DIR *opendir(const char *path) {
    REAL(opendir);
    HostName h(path);
    if (!h.ok()) return nullptr;
    return real(h);
}

OS2_EXPORT int scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
                       int (*compar)(const struct dirent **, const struct dirent **)) {
    REAL(scandir);
    HostName h(path);
    if (!h.ok()) return -1;
    return real(h, list, filter, compar);
}

OS2_EXPORT int scandir64(const char *path, struct dirent64 ***list,
                         int (*filter)(const struct dirent64 *),
                         int (*compar)(const struct dirent64 **, const struct dirent64 **)) {
    REAL(scandir64);
    HostName h(path);
    if (!h.ok()) return -1;
    return real(h, list, filter, compar);
}

OS2_EXPORT int rename(const char *from, const char *to) noexcept {
    REAL(rename);
    HostName f(from), t(to);
    if (!f.ok() || !t.ok()) return -1;
    return real(f, t);
}

OS2_EXPORT int link(const char *from, const char *to) noexcept {
    REAL(link);
    HostName f(from), t(to);
    if (!f.ok() || !t.ok()) return -1;
    return real(f, t);
}

} // extern "C"
