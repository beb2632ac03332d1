// Helpers shared by the account programs.
//
// The lock is taken on the account file itself, and then checked to be on
// the file that the path names now: lysch replaces the file by renaming a
// new one over it, so a run that waited on the old file locks the new one
// instead. A file needs no more than the access its writers need anyway (a
// lock on the folder would need the right to list it).
#include "lystool.h"

#include "lyspwd.h"
#include "os2host.h"

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr unsigned kLockWaitSeconds = 3;

void on_alarm(int) {}

// For the lock only, nothing is read or written through it: opened for
// reading, or for writing where the file may only be appended to.
int open_for_lock(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == EACCES) fd = open(path, O_WRONLY | O_CLOEXEC);
    return fd;
}

// Locks the file at `path`, waiting until the alarm; returns the descriptor,
// or -1 with errno set (EINTR: the wait ran out).
int lock_file(const char *path, time_t deadline) {
    for (;;) {
        int fd = open_for_lock(path);
        if (fd < 0) return -1;
        struct stat held, now;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0 || stat(path, &now) != 0) {
            int err = errno;
            close(fd);
            errno = err;
            return -1;
        }
        if (held.st_dev == now.st_dev && held.st_ino == now.st_ino) return fd;
        close(fd);  // replaced while we waited: lock the new file
        if (time(nullptr) >= deadline) {
            errno = EINTR;
            return -1;
        }
    }
}

}  // namespace

const char *lys_user_name(int argc, char **argv) {
    if (argc > 1) return argv[1];
    const char *user = getenv("USER");
    return user ? user : "root";
}

int lys_fail(const char *format, ...) {
    va_list ap;
    va_start(ap, format);
    vfprintf(stderr, format, ap);
    va_end(ap);
    return 1;
}

int lys_no_such_user(const char *name) { return lys_fail("User %s does not exist.\n", name); }

int lys_read_failed() {
    return lys_fail("Could not read %s: %s.\n", _pwfname_buf, strerror(errno));
}

passwd *lys_find_user(const char *name) {
    errno = 0;
    passwd *pw = getpwnam(name);
    if (!pw && errno) lys_read_failed();
    else if (!pw) lys_no_such_user(name);
    return pw;
}

const char *lys_getpass(const char *prompt) {
    const char *answer = getpass(prompt);
    if (!answer && errno == EINVAL) fputs("A password cannot hold a NUL byte.\n", stderr);
    else if (!answer && errno == EMSGSIZE)
        fprintf(stderr, "A password cannot be longer than %d characters.\n", OS2_PASS_MAX);
    else if (!answer) fprintf(stderr, "Could not read the password: %s.\n", strerror(errno));
    return answer;
}

bool lys_new_password(const char *prompt, const char *empty, std::string &password) {
    const char *answer = lys_getpass(prompt);
    if (!answer) return false;
    password = answer;
    if (password.empty()) {
        fputs(empty, stdout);
        return false;
    }
    if (!(answer = lys_getpass("Verify new password: "))) return false;
    if (password != answer) {
        fputs("Password not verified.\n", stdout);
        return false;
    }
    return true;
}

void lys_folder_of(const char *path, char *out, size_t size) {
    const char *end = strrchr(path, '\\');
    if (const char *slash = strrchr(path, '/'); slash && (!end || slash > end)) end = slash;
    size_t len;
    if (end) len = size_t(end - path) + (end == path || (end == path + 2 && path[1] == ':'));
    else if (path[0] && path[1] == ':') len = 2;
    else path = ".", len = 1;
    snprintf(out, size, "%.*s", int(len), path);
}

bool lys_lock_account_file() {
    if (!_pwfname_inited) {
        fprintf(stderr, "Could not lock passwd: %s.\n", strerror(ENOENT));
        return false;
    }
    struct sigaction wake = {}, saved;
    wake.sa_handler = on_alarm;  // no SA_RESTART: the alarm ends the wait
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, &saved);
    // An alarm the caller had set is put back afterwards, less the wait.
    time_t start = time(nullptr);
    unsigned pending = alarm(kLockWaitSeconds);
    int fd = lock_file(_pwfname_buf, start + kLockWaitSeconds);
    int err = errno;
    alarm(0);
    sigaction(SIGALRM, &saved, nullptr);
    if (pending) {
        unsigned waited = unsigned(time(nullptr) - start);
        alarm(pending > waited ? pending - waited : 1);
    }
    if (fd >= 0) return true;  // fd stays open: the lock lasts until exit
    if (err == EINTR) fputs("Could not lock passwd: it is in use.\n", stderr);
    else fprintf(stderr, "Could not lock passwd: %s.\n", strerror(err));
    return false;
}
