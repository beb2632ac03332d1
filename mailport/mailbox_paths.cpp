// Mailbox names to file paths, the system inbox for the prebuilt drivers, and
// the lock files of mailbox files. Every result goes into a caller's buffer
// of c-client's MAILTMPLEN bytes; what would not fit is refused, never cut
// into some other valid path.
//
// How a lock file keeps one lock (lockname, lockfd, unlockfd)
//
// A mailbox's lock is an flock on its lock file, and unlockfd removes the
// file. OS/2 refuses to remove a file that another process has open, so
// there the removal never touched a file in use. This host removes it all
// the same: a process already waiting in flock on the old file would then
// hold a lock on a file without a name while the next lockname creates and
// locks a new one, and the two would write the mailbox at once.
//
// So the lock file gets OS/2's rule back through a second, independent lock:
// every descriptor that lockname hands out holds a shared record lock (an
// open file description lock, F_OFD_SETLK) on its file from its open to its
// close, and a lock file is removed only by whoever holds that record lock
// exclusively, that is while no other descriptor of any process has the file
// open through lockname. A lockname whose open lost the race against a
// removal (its file has no name left once the record lock is held) opens
// again. Hence, while a descriptor is open, the lock path names its file,
// and every flock on it (taken by lockname for operations 1 and 2, by lockfd,
// or by the caller after operation 0, conversions included) is on the one
// file that all holders share. Record locks and flock locks do not interact
// on this host, so the drivers' own flock calls never disturb the record
// lock. The last descriptor to leave removes the file; where two leave at
// the same moment, each that saw the other opens the file once more after
// its close, and the one whose exclusive request is granted removes it.
#include "os2port.h"

#include <cctype>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
extern MAILSTREAM mbxproto;                          // the mbx driver's prototype stream
long mbx_create(MAILSTREAM *stream, char *mailbox);  // and its create
}

namespace {

constexpr size_t kBuffer = MAILTMPLEN;  // 1024, what c-client's callers pass
constexpr size_t kDirNameLimit = 256;

// Copies the parts into dst as one text; false (dst empty) when they would not fit.
bool assemble(char *dst, std::initializer_list<std::string_view> parts) {
    size_t len = 0;
    for (auto p : parts) len += p.size();
    dst[0] = '\0';
    if (len >= kBuffer) return false;
    char *out = dst;
    for (auto p : parts) out = static_cast<char *>(mempcpy(out, p.data(), p.size()));
    *out = '\0';
    return true;
}

bool is_inbox(std::string_view name) {
    constexpr std::string_view inbox = "inbox";
    if (name.size() != inbox.size()) return false;
    for (size_t i = 0; i < inbox.size(); ++i)
        if (tolower(static_cast<unsigned char>(name[i])) != inbox[i]) return false;
    return true;
}

std::string_view lock_directory(std::string &fallback) {
    for (const char *var : {"TMP", "TEMP"})
        if (const char *dir = getenv(var); dir && *dir) return dir;
    fallback = std::string(1, boot_drive_letter()) + ":\\TMP\\";
    return fallback;
}

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

// Writes the lock file's path for a mailbox file into lock: the whole mailbox
// path becomes one file name in the lock directory, with "!" for each "/",
// ":" and "\". The drive map reads "C:\x", "c:/x", "c:x" and, on boot drive
// c, "\x" as one file, so the name is taken from the path as the drive map
// reads it: every spelling of one mailbox file meets at one lock file.
// False (lock empty) when the path would not fit.
bool lock_path(char *lock, std::string_view file) {
    std::string fallback;
    std::string_view dir = lock_directory(fallback);
    // A host folder (one starting with "/") is joined with the host's separator.
    std::string_view separator = !dir.empty() && is_separator(dir.back()) ? ""
                                 : dir.starts_with('/')                   ? "/"
                                                                          : "\\";
    char drive[4] = "";  // the drive, folded: "c!!" for "c:\", "C:/", "c:" or a rooted "\"
    if (file.size() >= 2 && isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':') {
        drive[0] = static_cast<char>(tolower(static_cast<unsigned char>(file[0])));
        file.remove_prefix(2);
    } else if (file.starts_with('\\')) {
        drive[0] = boot_drive_letter();
    }
    if (drive[0]) {
        drive[1] = drive[2] = '!';
        if (!file.empty() && is_separator(file[0])) file.remove_prefix(1);
    }
    if (!assemble(lock, {dir, separator, drive, file})) return false;
    for (char *p = lock + dir.size() + separator.size(); *p; ++p)
        if (*p == '/' || *p == ':' || *p == '\\') *p = '!';
    return true;
}

// Takes the record lock on the whole file that marks the lock file as in use
// (F_RDLCK) or as used by this descriptor alone (F_WRLCK); see the top.
bool mark_in_use(int fd, short type, bool wait) {
    struct flock lk {};
    lk.l_type = type;
    lk.l_whence = SEEK_SET;
    int r;
    while ((r = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &lk)) != 0 && errno == EINTR) {}
    return r == 0;
}

bool still_named(int fd) {
    struct stat sb;
    return fstat(fd, &sb) == 0 && sb.st_nlink > 0;
}

// Opens (creating it when missing) the lock file that keeps its name while
// the descriptor is open; negative when it cannot be opened.
int open_lock_file(const char *lock) {
    for (;;) {
        int fd = open(lock, O_RDWR | O_CREAT, 0600);
        // Without record locks (a file system that has none) the file is
        // never removed, which keeps the one lock too.
        if (fd < 0 || !mark_in_use(fd, F_RDLCK, true) || still_named(fd)) return fd;
        close(fd);  // removed before our mark: the name has a new file now
    }
}

// flock, repeated when a signal interrupts the wait.
int flock_waiting(int fd, int op) {
    int r;
    while ((r = flock(fd, op)) != 0 && errno == EINTR) {}
    return r;
}

// Removes the lock file when the descriptor, already open on it, is the
// only one in use: false when some other is.
bool remove_if_unused(int fd, const char *lock) {
    if (!mark_in_use(fd, F_WRLCK, false) || !still_named(fd)) return false;
    remove(lock);
    return true;
}

}  // namespace

extern "C" {

OS2_EXPORT char *mailboxfile(char *dst, char *name) {
    std::string_view home = myhomedir();  // may resolve the current user
    std::string_view mailbox = name ? name : "";
    dst[0] = '\0';
    if (is_inbox(mailbox)) return dst;  // empty: the system inbox
    // The prebuilt mbx, tenex, mtx, mx and mix drivers, told that INBOX is
    // the system inbox, ask for "~/INBOX", the Unix layer's name of the
    // inbox that such a driver keeps: here that is the system inbox.
    if (mailbox == "~/INBOX") {
        const char *inbox = sysinbox();
        return *inbox && assemble(dst, {inbox}) ? dst : nullptr;
    }
    bool fits = mailbox.starts_with('\\') || (mailbox.size() >= 2 && mailbox[1] == ':')
                    ? assemble(dst, {mailbox})
                    : assemble(dst, {home, "\\", mailbox});
    return fits ? dst : nullptr;  // c-client takes null as an invalid name
}

OS2_EXPORT char *mailboxdir(char *dst, char *dir, char *name) {
    if (!dir && !name) return assemble(dst, {myhomedir()}) ? dst : nullptr;
    std::string_view d = dir ? dir : "", n = name ? name : "";
    if (d.size() > kDirNameLimit || n.size() > kDirNameLimit) return nullptr;
    char work[kBuffer];
    assemble(work, {d, n});  // at most 512 characters: always fits
    return mailboxfile(dst, work);
}

// c-client's prebuilt drivers pass a fourth argument, the process id of a
// lock holder to be signalled; these locks have no such holder. They also
// ask for non-blocking locks (the mbox driver's LOCK_EX | LOCK_NB): a lock
// that is refused, or that fails, gives no descriptor, so that no caller
// goes on as if it held the lock.
OS2_EXPORT int lockname(char *lock, char *fname, int op, long *pid) {
    if (pid) *pid = 0;
    if (!lock_path(lock, fname ? fname : "")) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = open_lock_file(lock);
    if (fd >= 0 && op && flock_waiting(fd, op) != 0) {
        int err = errno;
        close(fd);  // whoever holds the lock keeps the file in use
        errno = err;
        return -1;
    }
    return fd;
}

// The prebuilt mbx, mtx and tenex drivers lock an open mailbox by its
// descriptor: its lock file is named after the path it was opened under.
OS2_EXPORT int lockfd(int fd, char *lock, int op) {
    const char *name = os2_fd_name(fd);
    if (!name) {
        lock[0] = '\0';
        errno = EBADF;
        return -1;
    }
    return lockname(lock, const_cast<char *>(name), op, nullptr);
}

OS2_EXPORT void unlockfd(int fd, char *lock) {
    if (!lock || !*lock) {
        close(fd);
        return;
    }
    if (fd >= 0 && remove_if_unused(fd, lock)) {
        close(fd);
        return;
    }
    close(fd);
    // Another descriptor had it open; if that one was leaving too, it may have
    // seen ours and left the file: once ours is closed, look once more.
    int again = open(lock, O_RDWR);
    if (again < 0) return;
    remove_if_unused(again, lock);
    close(again);
}

// The prebuilt mbx driver appends to INBOX only when the system inbox exists:
// the Unix layer it was built for names no format for appends, and c-client
// then creates a missing INBOX before the append. Here appends are in mbx
// format (default_proto), so a missing inbox is created here, in mbx format,
// before the driver's own append; under the inbox's lock, so that two first
// appends do not both create it. An empty inbox may be one whose creator is
// still writing its header: wait for that lock too before appending.
OS2_EXPORT long mbx_append(MAILSTREAM *stream, char *mailbox, append_t af, void *data) {
    using Append = long (*)(MAILSTREAM *, char *, append_t, void *);
    static const auto driver_append = reinterpret_cast<Append>(dlsym(RTLD_NEXT, "mbx_append"));
    const char *inbox = mailbox && is_inbox(mailbox) ? sysinbox() : "";
    struct stat sb;
    auto missing = [inbox, &sb] { return stat(inbox, &sb) != 0 && errno == ENOENT; };
    if (*inbox && (missing() || sb.st_size == 0)) {
        char lock[kBuffer];
        int ld = lockname(lock, const_cast<char *>(inbox), LOCK_EX, nullptr);
        if (missing()) mbx_create(stream ? stream : &mbxproto, const_cast<char *>("INBOX"));
        if (ld >= 0) unlockfd(ld, lock);
    }
    return driver_append(stream, mailbox, af, data);
}
}
