// The drive map and the runtime's file calls.
//
// OS/2 programs name files as "c:\etc\passwd". Here OS2_ROOT holds one folder
// (or link) per drive letter, so that name is $OS2_ROOT/c/etc/passwd. The file
// calls below translate the name and forward to the C library's own, so the
// system's code and the prebuilt mail library call the runtime as on OS/2.
// Everything that translates names lives in this one file, so a program gets
// all of the file calls or none.
#undef _FORTIFY_SOURCE
#include "os2host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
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
    void put_os2(const char *s) {
        for (; *s; ++s) put(*s == '\\' ? '/' : *s);
    }
    // The text, ended; nullptr when it did not fit (errno ENAMETOOLONG).
    char *finish() {
        if (full || size == 0) {
            errno = ENAMETOOLONG;
            return nullptr;
        }
        p[len] = '\0';
        return p;
    }
    void put_os2_separators(std::string_view s) {
        for (char c : s) put(c == '/' ? '\\' : c);
    }
    // The path of a drive name behind its drive's folder, read as OS/2 reads
    // it: "." and empty parts name nothing, ".." the folder above, and at the
    // drive's root the root itself, so no name leaves its drive. A name that
    // ends in a folder ("x\\", "x\\.", "x\\..") keeps its closing separator.
    void put_on_drive(const char *s) {
        const size_t root = len;
        bool folder = !*s;
        while (*s) {
            const char *part = s;
            while (*s && *s != '\\' && *s != '/') ++s;
            const size_t n = size_t(s - part);
            const bool dot = n == 1 && part[0] == '.',
                       dots = n == 2 && part[0] == '.' && part[1] == '.';
            folder = *s || dot || dots;
            if (*s) ++s;
            if (dots) {
                while (len > root && p[--len] != '/') {}
            } else if (n && !dot) {
                put('/');
                put(std::string_view(part, n));
            }
        }
        if (folder) put('/');
    }
    void put(std::string_view s) {
        if (len + s.size() < size) {
            memcpy(p + len, s.data(), s.size());
            len += s.size();
        } else {
            full = true;
        }
    }
};

// Set by this file's first constructor. Before it, a sanitizer runtime that
// starts up (AddressSanitizer opening its log_path) or another library's
// constructor may already call the file calls, while neither the drive map
// nor the sanitizers' shadow memory can be relied on. So every entry point
// is left uninstrumented (EARLY_SAFE) and until then goes straight to the
// system call, or the next definition, with the name as given.
bool ready;
[[gnu::constructor(101)]] void mark_ready() { ready = true; }
#define EARLY_SAFE __attribute__((no_sanitize_address, no_sanitize("undefined")))
#define ENTRY OS2_EXPORT EARLY_SAFE
#define TRANSLATED [[gnu::noinline]] static

// The next definition of a C library function: the one we stand in front of.
template <typename F>
EARLY_SAFE F next_fn(const char *name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}
#define REAL(name) static const auto real = next_fn<decltype(&::name)>(#name)
#define NEXT(name) next_fn<decltype(&::name)>(#name)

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

void remember_stream(FILE *f, const char *name) {
    if (f) remember_fd(fileno(f), name);
}

bool relative(const char *name) {
    return name[0] != '/' && name[0] != '\\' && !(is_letter(name[0]) && name[1] == ':');
}

// A file opened relative to a folder's descriptor is known by the folder's
// name joined with its own: the folder's remembered name, else its host
// name. A name that is not relative stands alone.
void remember_at(int fd, int dirfd, const char *name) {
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

// --- the one name of a file (os2_full_name) ---

// Appends host path parts to path ("" for the root, else "/a/b") as written:
// "." and empty parts name nothing, ".." takes the part before it away.
void append_parts(std::string &path, std::string_view rest) {
    while (!rest.empty()) {
        size_t end = rest.find('/');
        std::string_view part = rest.substr(0, end);
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            path.resize(std::min(path.size(), path.rfind('/')));
        } else {
            path += '/';
            path += part;
        }
    }
}

// An absolute host path with every link, ".", ".." and doubled "/" resolved.
// Of a file that does not exist yet, the nearest folder above it that does is
// resolved and the rest taken as written, so that its name is the one it
// will have; a folder that cannot be searched leaves the path as written.
std::string resolved(const std::string &absolute) {
    static const auto real_realpath = next_fn<decltype(&::realpath)>("realpath");
    std::string path = absolute, rest;
    char buf[PATH_MAX];
    while (!real_realpath(path.c_str(), buf)) {
        size_t slash = path.rfind('/');
        if ((errno != ENOENT && errno != ENOTDIR) || slash == std::string::npos || path == "/") {
            std::string written;
            append_parts(written, absolute);
            return written.empty() ? "/" : written;
        }
        rest = path.substr(slash + 1) + "/" + rest;
        path.resize(slash ? slash : 1);
    }
    std::string r = strcmp(buf, "/") == 0 ? "" : buf;
    append_parts(r, rest);
    return r.empty() ? "/" : r;
}

// A host path made absolute against the working folder; empty when that
// cannot be known.
std::string absolute(const char *host) {
    if (host[0] == '/') return host;
    char cwd[PATH_MAX];
    return getcwd(cwd, sizeof cwd) ? std::string(cwd) + "/" + host : std::string();
}

// The folder that holds the drives, resolved: worked out again only when
// OS2_ROOT names another folder.
const std::string &drives_folder() {
    static std::string named, real;
    char a[PATH_MAX];
    if (!os2_host_path("a:", a, sizeof a)) return real;
    a[strlen(a) - 2] = '\0';  // "$OS2_ROOT/a" less "/a"
    if (named != a) {
        named = a;
        std::string path = absolute(a);
        real = path.empty() ? named : resolved(path);
    }
    return real;
}

// The full name of a resolved host path: inside a drive's folder under
// OS2_ROOT (a drive linked to another's lands in that one's), "x:\\" and its
// parts joined by "\\"; else, or where a part holds a "\\" that OS/2 could not
// tell from a separator, the host path.
char *full_name_of(std::string_view host, char *out, size_t size) {
    std::string_view root = drives_folder();
    if (root == "/") root = "";
    const size_t at = root.size();
    std::string_view rest;
    char letter = 0;
    if (host.starts_with(root) && host.size() >= at + 2 && host[at] == '/' && host[at + 1] >= 'a' &&
        host[at + 1] <= 'z' && (host.size() == at + 2 || host[at + 2] == '/')) {
        rest = host.substr(std::min(host.size(), at + 3));
        if (rest.find('\\') == std::string_view::npos) letter = host[at + 1];
    }
    Out o{out, size};
    if (letter) {
        o.put(letter);
        o.put(":\\");
        o.put_os2_separators(rest);
    } else {
        o.put(host);
    }
    return o.finish();
}

}  // namespace

extern "C" {

OS2_INTERNAL APIRET DosQuerySysInfo(ULONG first, ULONG last, void *buffer, ULONG size) {
    if (first != QSV_BOOT_DRIVE || last != QSV_BOOT_DRIVE || !buffer || size < 4)
        return 87;  // ERROR_INVALID_PARAMETER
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
        if (name[2]) o.put_on_drive(name + 2);  // "x:rel" is "x:\\rel"; "x:" the folder itself
    } else if (name[0] == '\\') {
        put_root(boot_letter());
        o.put_on_drive(name);
    } else {
        o.put_os2(name);
    }
    return o.finish();
}

OS2_EXPORT const char *os2_fd_name(int fd) {
    if (fd < 0 || size_t(fd) >= fd_names_size || !fd_names[fd].name) return nullptr;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != fd_names[fd].dev || st.st_ino != fd_names[fd].ino)
        return nullptr;
    return fd_names[fd].name;
}

OS2_INTERNAL char *os2_full_name(const char *name, char *out, size_t size) {
    char host[PATH_MAX];
    if (!os2_host_path(name, host, sizeof host)) return nullptr;
    std::string path = absolute(host);
    return path.empty() ? nullptr : full_name_of(resolved(path), out, size);
}

OS2_INTERNAL char *os2_fd_full_name(int fd, char *out, size_t size) {
    static const auto real_readlink = next_fn<decltype(&::readlink)>("readlink");
    char link[32] = "/proc/self/fd/", digits[16], host[PATH_MAX];
    int i = 0;
    for (unsigned v = unsigned(fd); i == 0 || v; v /= 10) digits[i++] = char('0' + v % 10);
    for (char *l = link + strlen(link); i;) *l++ = digits[--i];
    ssize_t n = fd < 0 ? -1 : real_readlink(link, host, sizeof host - 1);
    if (n > 0 && host[0] == '/') return full_name_of(std::string_view(host, size_t(n)), out, size);
    // No such view of the process: by the name it was opened under.
    const char *name = os2_fd_name(fd);
    if (name) return os2_full_name(name, out, size);
    errno = EBADF;
    return nullptr;
}

// --- descriptors and streams: translate, and remember the name ---

ENTRY int open(const char *name, int flags, ...) {
    REAL(open);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (!ready) return int(syscall(SYS_openat, AT_FDCWD, name, flags, mode));
    return open_with(real, name, flags, mode);
}

ENTRY int open64(const char *name, int flags, ...) {
    REAL(open64);
    va_list ap;
    va_start(ap, flags);
    mode_t mode = mode_arg(flags, ap);
    va_end(ap);
    if (!ready) return int(syscall(SYS_openat, AT_FDCWD, name, flags, mode));
    return open_with(real, name, flags, mode);
}

// The checked forms that _FORTIFY_SOURCE builds call.
ENTRY int __open_2(const char *name, int flags) { return open(name, flags); }
ENTRY int __open64_2(const char *name, int flags) { return open64(name, flags); }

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

ENTRY int creat(const char *name, mode_t mode) {
    return open(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

ENTRY int creat64(const char *name, mode_t mode) {
    return open64(name, O_WRONLY | O_CREAT | O_TRUNC, mode);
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

ENTRY FILE *fopen(const char *name, const char *mode) {
    REAL(fopen);
    return ready ? fopen_with(real, name, mode) : real(name, mode);
}

ENTRY FILE *fopen64(const char *name, const char *mode) {
    REAL(fopen64);
    return ready ? fopen_with(real, name, mode) : real(name, mode);
}

TRANSLATED FILE *translated_freopen(decltype(&::freopen) real, const char *name, const char *mode,
                                    FILE *stream) {
    if (stream) forget_fd(fileno(stream));
    return fopen_with(real, name, mode, stream);
}

ENTRY FILE *freopen(const char *name, const char *mode, FILE *stream) {
    REAL(freopen);
    return ready ? translated_freopen(real, name, mode, stream) : real(name, mode, stream);
}

ENTRY FILE *freopen64(const char *name, const char *mode, FILE *stream) {
    REAL(freopen64);
    return ready ? translated_freopen(real, name, mode, stream) : real(name, mode, stream);
}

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

PATH_CALL(int, -1, stat, (const char *path, struct stat *st), (path, st),
          SYS(SYS_newfstatat, AT_FDCWD, path, st, 0))
PATH_CALL(int, -1, stat64, (const char *path, struct stat64 *st), (path, st),
          SYS(SYS_newfstatat, AT_FDCWD, path, st, 0))
PATH_CALL(int, -1, lstat, (const char *path, struct stat *st), (path, st),
          SYS(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW))
PATH_CALL(int, -1, lstat64, (const char *path, struct stat64 *st), (path, st),
          SYS(SYS_newfstatat, AT_FDCWD, path, st, AT_SYMLINK_NOFOLLOW))
PATH_CALL(int, -1, fstatat, (int dir, const char *path, struct stat *st, int flags),
          (dir, path, st, flags), SYS(SYS_newfstatat, dir, path, st, flags))
PATH_CALL(int, -1, fstatat64, (int dir, const char *path, struct stat64 *st, int flags),
          (dir, path, st, flags), SYS(SYS_newfstatat, dir, path, st, flags))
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
PATH_CALL(int, -1, truncate, (const char *path, off_t len), (path, len),
          SYS(SYS_truncate, path, len))
PATH_CALL(int, -1, truncate64, (const char *path, off64_t len), (path, len),
          SYS(SYS_truncate, path, len))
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

ENTRY int scandir(const char *path, struct dirent ***list, int (*filter)(const struct dirent *),
                  int (*compar)(const struct dirent **, const struct dirent **)) {
    if (!ready) return NEXT(scandir)(path, list, filter, compar);
    return with_host(path, -1, [&](const char *host) {
        REAL(scandir);
        return real(host, list, filter, compar);
    });
}

ENTRY int scandir64(const char *path, struct dirent64 ***list,
                    int (*filter)(const struct dirent64 *),
                    int (*compar)(const struct dirent64 **, const struct dirent64 **)) {
    if (!ready) return NEXT(scandir64)(path, list, filter, compar);
    return with_host(path, -1, [&](const char *host) {
        REAL(scandir64);
        return real(host, list, filter, compar);
    });
}

}  // extern "C"
