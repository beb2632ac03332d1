// Whether a thread or process sits blocked, in a given system call as the
// kernel shows it in /proc/ID/syscall, or on a file lock as /proc/locks
// shows it: a test that must interrupt or release a waiting call acts only
// once the call is known to wait.
#pragma once

#include <chrono>
#include <fstream>
#include <initializer_list>
#include <string>
#include <sys/types.h>
#include <thread>

namespace support {

// True as soon as `id` (a process, or a thread of this process) is blocked
// in one of `calls` (numbers from <sys/syscall.h>); false after `limit`.
inline bool blocked_in(pid_t id, std::initializer_list<long> calls,
                       std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const std::string path = "/proc/" + std::to_string(id) + "/syscall";
    const auto end = std::chrono::steady_clock::now() + limit;
    do {
        std::ifstream in(path);
        long number;  // a running task reads "running", which is no number
        if (in >> number)
            for (long call : calls)
                if (number == call) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// True as soon as process `pid` waits for a file lock (a "->" line of
// /proc/locks); false after 10 seconds.
inline bool waits_for_a_lock(pid_t pid) {
    const std::string mark = " " + std::to_string(pid) + " ";
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("->") != std::string::npos && line.find(mark) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

}  // namespace support
