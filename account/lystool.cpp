// Helpers shared by the account programs.
//
// The lock is taken on the account file's folder rather than on the file:
// lysch replaces the file by renaming a new one over it, and a lock on the
// old file would not hold off a program that opens the new one.
#include "lystool.h"

#include "lyspwd.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr unsigned kLockWaitSeconds = 3;

void on_alarm(int) {}

} // namespace

const char *lys_user_name(int argc, char **argv) {
    if (argc > 1) return argv[1];
    const char *user = getenv("USER");
    return user ? user : "root";
}

passwd *lys_find_user(const char *name) {
    passwd *pw = getpwnam(name);
    if (!pw) fprintf(stderr, "User %s does not exist.\n", name);
    return pw;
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
    if (!_pwfname_inited) return false;
    char folder[sizeof _pwfname_buf];
    lys_folder_of(_pwfname_buf, folder, sizeof folder);
    int fd = open(folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;

    struct sigaction wake = {}, saved;
    wake.sa_handler = on_alarm; // no SA_RESTART: the alarm ends the wait
    sigemptyset(&wake.sa_mask);
    sigaction(SIGALRM, &wake, &saved);
    // An alarm the caller had set is put back afterwards, less the wait.
    time_t start = time(nullptr);
    unsigned pending = alarm(kLockWaitSeconds);
    int r = flock(fd, LOCK_EX);
    int err = errno;
    alarm(0);
    sigaction(SIGALRM, &saved, nullptr);
    if (pending) {
        unsigned waited = unsigned(time(nullptr) - start);
        alarm(pending > waited ? pending - waited : 1);
    }
    if (r != 0) {
        close(fd);
        errno = err;
        return false;
    }
    return true; // fd stays open: the lock lasts until exit
}
