// Bounds on calls that could block for ever: a watchdog that acts when a
// call has not returned in time, and an expectation built on it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace support {

// Runs `action` when `seconds` pass before stop(): it cuts a connection so
// that a call which would block for ever returns, and the test fails on
// fired() and the time taken instead of hanging.
class Watchdog {
public:
    Watchdog(int seconds, std::function<void()> action);
    ~Watchdog();
    Watchdog(const Watchdog &) = delete;
    Watchdog &operator=(const Watchdog &) = delete;
    void stop();
    bool fired() const { return fired_; }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool stopped_ = false;
    std::atomic<bool> fired_{false};
    std::thread thread_;
};

// Runs `call`, which must return within `limit` seconds. A watchdog runs
// `cut` some seconds later, to end a call that would block for ever; the
// test fails when it had to, or when the call took longer than the limit.
template <class Call>
auto returns_within(double limit, std::function<void()> cut, Call call) {
    auto start = std::chrono::steady_clock::now();
    Watchdog dog(static_cast<int>(limit) + 8, std::move(cut));
    auto result = call();
    dog.stop();
    EXPECT_FALSE(dog.fired()) << "blocked until its connection was cut";
    EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              limit);
    return result;
}

// A watchdog's cut: shuts our end of a connection down.
std::function<void()> cut_socket(int fd);

}  // namespace support
