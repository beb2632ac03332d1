// Memory, the fatal stop and whole writes: the base services c-client asks
// of its platform. Allocation never fails back to the caller.
#include "os2port.h"

#include <cerrno>
#include <unistd.h>

extern "C" {

OS2_EXPORT extern const int maxposint = 2147483647;

OS2_EXPORT void fatal(char *string) {
    mm_fatal(string);
    abort();
}

OS2_EXPORT void *fs_get(size_t size) {
    void *block = malloc(size ? size : 1);
    if (!block) fatal(const_cast<char *>("Out of memory"));
    return block;
}

OS2_EXPORT void fs_resize(void **block, size_t size) {
    *block = realloc(*block, size ? size : 1);
    if (!*block) fatal(const_cast<char *>("Can't resize memory"));
}

OS2_EXPORT void fs_give(void **block) {
    free(*block);
    *block = nullptr;
}

OS2_EXPORT long safe_write(int fd, char *buf, long nbytes) {
    if (nbytes <= 0) return nbytes;
    for (long remaining = nbytes; remaining;) {
        size_t n = remaining < maxposint ? remaining : maxposint;
        ssize_t written;
        while ((written = write(fd, buf, n)) < 0 && errno == EINTR) {}
        if (written < 0) return written;
        if (written == 0) {  // no progress: report it rather than spin forever
            errno = EIO;
            return -1;
        }
        remaining -= written;
        buf += written;
    }
    return nbytes;
}
}
