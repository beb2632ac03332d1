/*
 * Runs an action on a second thread unless stop() sets the flag in time; stop() then joins that
 * thread, so after it returns the action has either finished or will never run.
 */
#include "watchdog.h"

#include <sys/socket.h>

namespace support {

Watchdog::Watchdog(int seconds, std::function<void()> action) {
    thread_ = std::thread([this, seconds, action = std::move(action)] {
        std::unique_lock<std::mutex> lock(mutex_);
        // The predicate also catches a stop() that came before this wait began.
        if (cv_.wait_for(lock, std::chrono::seconds(seconds), [this] { return stopped_; })) return;
        fired_ = true;
        action();
    });
}

Watchdog::~Watchdog() { stop(); }

void Watchdog::stop() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

std::function<void()> cut_socket(int fd) {
    return [fd] { shutdown(fd, SHUT_RDWR); };
}

}  // namespace support
