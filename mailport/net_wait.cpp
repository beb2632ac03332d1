// The waits of the streams and the server's input: the block-notify hook
// that frames them, the bounded waits of one operation, and the server's
// wait for input.
#include "net.h"

#include <cerrno>
#include <climits>
#include <poll.h>
#include <sys/select.h>

namespace {

// Monotonic milliseconds: deadlines that a change of the clock cannot move.
long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

namespace net {

void *no_block_notify(int, void *data) { return data; }

bool Wait::ready(bool for_write) {
    for (;;) {
        short events = for_write ? POLLOUT : POLLIN;
        if (!open) {
            open = true;
            wait_start = time(nullptr);
            deadline = timeout ? monotonic_ms() + timeout * 1000LL : 0;
            if (text) telemetry(text);
            // Only a new wait looks for exception conditions: one that
            // the I/O cannot clear (urgent data) must not make the rest
            // of the wait spin.
            events |= POLLPRI;
        }
        int r;
        for (;;) {
            int ms = -1;
            if (deadline) {
                long long left = deadline - monotonic_ms();
                ms = left <= 0 ? 0 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
            }
            pollfd p{fd, events, 0};
            r = poll(&p, 1, ms);
            if (r >= 0 || errno != EINTR) break;
            if (deadline && monotonic_ms() >= deadline) {
                r = 0;
                break;
            }
        }
        if (r > 0) return true;
        if (r < 0) return false;
        if (deadline && monotonic_ms() < deadline) continue;  // poll rounds; wait out the rest
        open = false;
        time_t now = time(nullptr);
        if (!hook || !hook(static_cast<long>(now - started), static_cast<long>(now - wait_start))) {
            errno = ETIMEDOUT;
            return false;
        }
    }
}

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

long input_wait(int fd, long seconds) {
    fd_set read_set, except_set;
    FD_ZERO(&read_set);
    FD_ZERO(&except_set);
    FD_SET(fd, &read_set);
    FD_SET(fd, &except_set);
    timeval limit{seconds, 0};
    return select(fd + 1, &read_set, nullptr, &except_set, &limit) ? 1 : 0;
}

}  // namespace net
