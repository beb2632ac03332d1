// Mailbox names to file paths, and the lock files of mailbox files. Every
// result goes into a caller's buffer of c-client's MAILTMPLEN bytes; what
// would not fit is refused, never cut into some other valid path.
#include "os2port.h"

#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr size_t kBuffer = MAILTMPLEN;  // 1024, what c-client's callers pass
constexpr size_t kDirNameLimit = 256;

// Copies the parts into dst as one text; false (dst empty) when they would not fit.
bool assemble(char *dst, std::initializer_list<std::string_view> parts)
{
    size_t len = 0;
    for (auto p : parts) len += p.size();
    dst[0] = '\0';
    if (len >= kBuffer) return false;
    char *out = dst;
    for (auto p : parts) out = static_cast<char *>(mempcpy(out, p.data(), p.size()));
    *out = '\0';
    return true;
}

bool is_inbox(std::string_view name)
{
    constexpr std::string_view inbox = "inbox";
    if (name.size() != inbox.size()) return false;
    for (size_t i = 0; i < inbox.size(); ++i)
        if (tolower(static_cast<unsigned char>(name[i])) != inbox[i]) return false;
    return true;
}

std::string_view lock_directory(std::string &fallback)
{
    for (const char *var : {"TMP", "TEMP"})
        if (const char *dir = getenv(var); dir && *dir) return dir;
    fallback = std::string(1, boot_drive_letter()) + ":\\TMP\\";
    return fallback;
}

}  // namespace

extern "C" {

OS2_EXPORT char *mailboxfile(char *dst, char *name)
{
    std::string_view home = myhomedir();  // may resolve the current user
    std::string_view mailbox = name ? name : "";
    dst[0] = '\0';
    if (is_inbox(mailbox)) return dst;  // empty: the system inbox
    bool fits = mailbox.starts_with('\\') || (mailbox.size() >= 2 && mailbox[1] == ':')
                    ? assemble(dst, {mailbox})
                    : assemble(dst, {home, "\\", mailbox});
    return fits ? dst : nullptr;  // c-client takes null as an invalid name
}

OS2_EXPORT char *mailboxdir(char *dst, char *dir, char *name)
{
    if (!dir && !name) return assemble(dst, {myhomedir()}) ? dst : nullptr;
    std::string_view d = dir ? dir : "", n = name ? name : "";
    if (d.size() > kDirNameLimit || n.size() > kDirNameLimit) return nullptr;
    char work[kBuffer];
    assemble(work, {d, n});  // at most 512 characters: always fits
    return mailboxfile(dst, work);
}

// c-client's prebuilt drivers pass a fourth argument, the process id of a
// lock holder to be signalled; these locks have no such holder.
OS2_EXPORT int lockname(char *lock, char *fname, int op, long *pid)
{
    if (pid) *pid = 0;
    std::string fallback;
    std::string_view dir = lock_directory(fallback);
    std::string_view file = fname ? fname : "";
    bool slash = !dir.empty() && dir.back() == '\\';
    if (!assemble(lock, {dir, slash ? "" : "\\", file})) {
        errno = ENAMETOOLONG;
        return -1;
    }
    // The whole mailbox path becomes one file name in the lock directory.
    for (char *p = lock + dir.size() + (slash ? 0 : 1); *p; ++p)
        if (*p == '/' || *p == ':' || *p == '\\') *p = '!';
    int fd = open(lock, O_RDWR | O_CREAT, 0600);
    if (fd >= 0 && op) flock(fd, op);
    return fd;
}

// The prebuilt mbx, mtx and tenex drivers lock an open mailbox by its
// descriptor: its lock file is named after the path it was opened under.
// A non-blocking request that another process holds is refused here, so
// that the driver does not go on as if it held the lock.
OS2_EXPORT int lockfd(int fd, char *lock, int op)
{
    const char *name = os2_fd_name(fd);
    if (!name) {
        lock[0] = '\0';
        errno = EBADF;
        return -1;
    }
    int ld = lockname(lock, const_cast<char *>(name), 0, nullptr);
    if (ld >= 0 && op && flock(ld, op) != 0 && (op & LOCK_NB)) {
        int err = errno;
        close(ld);
        errno = err;
        return -1;
    }
    return ld;
}

OS2_EXPORT void unlockfd(int fd, char *lock)
{
    close(fd);
    if (lock && *lock) remove(lock);
}

}
