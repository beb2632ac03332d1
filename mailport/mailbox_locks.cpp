// The lock files of mailbox files, in the lock folder: TMP, else TEMP, else
// the boot drive's \TMP.
//
// Which lock file a mailbox file has
//
// One file has many names here: links, a linked drive, ".", "..", doubled
// separators, relative names, the drive letter in either case. A lock taken
// by one name must hold against every other, so a lock file is named after
// the file's one full name (os2_full_name: "c:\home\joe\work", or the host
// path of a file on no drive), with "!" for each "/", ":" and "\". That
// name is kept where it names one file alone and fits in one host file name
// (255 bytes). Where it would not (a longer path, or a file or folder name
// that holds "!", ":" or, in a host path, "\", so that "a!b" and "a\b"
// would meet), the lock file is named by its first 189 bytes, "!!" and the
// 64 hex digits of the SHA-256 of the full name. Such a name cannot be a
// plain one: there "!!" comes only right after the drive letter.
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
#include "mailbox_paths.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <openssl/evp.h>
#include <string>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kHostNameMax = 255;  // bytes in one host file name
constexpr size_t kDigestHex = 64;     // a SHA-256 in hex
constexpr size_t kHashedPrefix = kHostNameMax - 2 - kDigestHex;

constexpr bool is_separator(char c) { return c == '\\' || c == '/'; }

bool is_drive_name(std::string_view name) {
    return name.size() >= 2 && isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
}

// A relative TMP or TEMP would be another folder in each working folder,
// and processes would not see each other's locks: such a value is passed over.
std::string_view lock_directory(std::string &fallback) {
    for (const char *var : {"TMP", "TEMP"}) {
        std::string_view dir = getenv(var) ? getenv(var) : "";
        if (!dir.empty() && (is_separator(dir[0]) || is_drive_name(dir))) return dir;
    }
    fallback = std::string(1, boot_drive_letter()) + ":\\TMP\\";
    return fallback;
}

std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    std::string hex;
    if (EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr) != 1) return hex;
    for (unsigned int i = 0; i < size; ++i) {
        static constexpr char digits[] = "0123456789abcdef";
        hex += digits[digest[i] >> 4];
        hex += digits[digest[i] & 15];
    }
    return hex;
}

// The lock file's name for a file's full name; see the top.
std::string lock_file_name(std::string_view full) {
    const bool on_drive = is_drive_name(full);
    bool plain = full.size() <= kHostNameMax;
    std::string name(full);
    for (size_t i = 0; i < name.size(); ++i) {
        char &c = name[i];
        if (c == '!' || (c == ':' && !(on_drive && i == 1)) || (c == '\\' && !on_drive))
            plain = false;
        if (c == '/' || c == ':' || c == '\\') c = '!';
    }
    if (plain) return name;
    name.resize(std::min(name.size(), kHashedPrefix));
    return name + "!!" + sha256_hex(full);
}

// Writes the lock file's path for the file of that full name into lock.
// False (lock empty) when the path would not fit; the would-be path is then
// left in `wanted` for the report.
bool lock_path(char *lock, std::string_view full, std::string &wanted) {
    std::string fallback;
    std::string_view dir = lock_directory(fallback);
    // A host folder (one starting with "/") is joined with the host's separator.
    std::string_view separator = is_separator(dir.back()) ? "" : dir.starts_with('/') ? "/" : "\\";
    std::string name = lock_file_name(full);
    if (paths::assemble(lock, {dir, separator, name})) return true;
    wanted = std::string(dir) + std::string(separator) + name;
    return false;
}

// One line beside the driver's own words, which may blame the mailbox.
void log_lock_failure(std::string_view what, std::string_view lock, int err) {
    std::string line =
        "Can't " + std::string(what) + " " + std::string(lock) + ": " + strerror(err);
    mm_log(line.data(), WARN);
    errno = err;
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

// Opens the lock file, made with the lock protection when it is missing.
// The mode is set as the file is made (the drivers clear the umask around
// their creates too): a lock file that others could not open for a moment
// would fail their locks. One that another user left with a narrower mode
// is opened for reading, which takes the same flock.
int open_or_make(const char *lock) {
    mode_t umask_before = umask(0);
    int fd = open(lock, O_RDWR | O_CREAT, static_cast<mode_t>(env_lock_protection));
    umask(umask_before);
    if (fd < 0 && errno == EACCES) fd = open(lock, O_RDONLY);
    return fd;
}

// Opens (creating it when missing) the lock file that keeps its name while
// the descriptor is open; negative when it cannot be opened.
int open_lock_file(const char *lock) {
    for (;;) {
        int fd = open_or_make(lock);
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

// Opens the lock file of the file with that full name and takes op on it.
int lock_full_name(char *lock, std::string_view full, int op) {
    std::string wanted;
    if (!lock_path(lock, full, wanted)) {
        log_lock_failure("make lock file", wanted, ENAMETOOLONG);
        return -1;
    }
    int fd = open_lock_file(lock);
    if (fd < 0) {
        log_lock_failure("open lock file", lock, errno);
        return -1;
    }
    if (op && flock_waiting(fd, op) != 0) {
        int err = errno;
        close(fd);  // whoever holds the lock keeps the file in use
        // Refused because another process holds it: that is the answer asked for.
        if (err == EWOULDBLOCK) errno = err;
        else log_lock_failure("lock", lock, err);
        return -1;
    }
    return fd;
}

}  // namespace

extern "C" {

// c-client's prebuilt drivers pass a fourth argument, the process id of a
// lock holder to be signalled; these locks have no such holder. They also
// ask for non-blocking locks (the mbox driver's LOCK_EX | LOCK_NB): a lock
// that is refused, or that fails, gives no descriptor, so that no caller
// goes on as if it held the lock.
OS2_EXPORT int lockname(char *lock, char *fname, int op, long *pid) {
    if (pid) *pid = 0;
    lock[0] = '\0';
    char full[PATH_MAX];
    if (!os2_full_name(fname ? fname : "", full, sizeof full)) {
        log_lock_failure("lock", fname ? fname : "", errno);
        return -1;
    }
    return lock_full_name(lock, full, op);
}

// The prebuilt mbx, mtx and tenex drivers lock an open mailbox by its
// descriptor: the lock of the file it has open, by whatever name.
OS2_EXPORT int lockfd(int fd, char *lock, int op) {
    lock[0] = '\0';
    char full[PATH_MAX];
    return os2_fd_full_name(fd, full, sizeof full) ? lock_full_name(lock, full, op) : -1;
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
}
