// The drive map: OS/2 file names to host names (os2_host_path), and back
// from a host file to its one full name (os2_full_name, os2_fd_full_name).
//
// OS/2 programs name files as "c:\etc\passwd". Here OS2_ROOT holds one folder
// (or link) per drive letter, so that name is $OS2_ROOT/c/etc/passwd. The file
// calls (filecalls.cpp) translate each name they are given through this map.
#include "os2host.h"
#include "drivemap.h"
#include "next_call.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <unistd.h>

using os2host::boot_letter;
using os2host::is_letter;

namespace {

constexpr char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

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
    static const auto real_realpath = NEXT(realpath);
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

char os2host::boot_letter() {
    const char *d = getenv("OS2_BOOT_DRIVE");
    return (d && is_letter(d[0])) ? lower(d[0]) : 'c';
}

extern "C" {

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

OS2_INTERNAL char *os2_full_name(const char *name, char *out, size_t size) {
    char host[PATH_MAX];
    if (!os2_host_path(name, host, sizeof host)) return nullptr;
    std::string path = absolute(host);
    return path.empty() ? nullptr : full_name_of(resolved(path), out, size);
}

OS2_INTERNAL char *os2_fd_full_name(int fd, char *out, size_t size) {
    static const auto real_readlink = NEXT(readlink);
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

}  // extern "C"
