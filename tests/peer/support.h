// Helpers for the tests that drive real programs: temporary drive trees,
// child processes with bounded waits, loopback connections.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace peer {

// A fresh folder, removed with everything in it at the end of the test.
struct TempDir {
    std::string path;
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
};

void write_file(const std::string &path, const std::string &text, int mode = 0644);
std::string read_file(const std::string &path);
void make_dirs(const std::string &path);  // like mkdir -p

// "NAME=VALUE" entries that override or extend this process's environment.
using Env = std::vector<std::string>;

struct Result {
    int status = -1;          // exit status, 128 + signal, or -1 when it had to be killed
    std::string out, err;
};

// Runs a program to its end, feeding input on its standard input; after
// timeout_ms it is killed. The path of a program in build/bin is bin(name).
Result run(const std::vector<std::string> &argv, const Env &env = {}, const std::string &input = {},
           int timeout_ms = 10000);
std::string bin(const std::string &name);

// A program left running: standard input /dev/null, standard output a pipe
// (out), standard error into a file (err_path, empty for the test's own).
struct Daemon {
    pid_t pid = -1;
    int out = -1;
    std::string err_path;
    ~Daemon();
    Daemon() = default;
    Daemon(Daemon &&other) noexcept;
    Daemon &operator=(Daemon &&other) noexcept;
    // SIGTERM, then SIGKILL after timeout_ms; the exit status as in Result.
    int stop(int timeout_ms = 5000);
};
Daemon start(const std::vector<std::string> &argv, const Env &env = {}, const std::string &err_path = {});

// The first line of fd without its LF, or "" when none came in timeout_ms.
std::string read_line(int fd, int timeout_ms = 5000);
// Everything until end of input or timeout_ms.
std::string read_all(int fd, int timeout_ms = 5000);
bool write_all(int fd, const std::string &data);

int connect_loopback(unsigned port);  // -1 on failure
unsigned free_port();                 // a loopback port nobody listens on now

// os2inetd running PROGRAM: the port it listens on, its log in err_path.
struct Starter {
    Daemon daemon;
    unsigned port = 0;
};
Starter start_inetd(const std::vector<std::string> &program, const Env &env, const std::string &err_path,
                    const std::vector<std::string> &options = {});

// Descriptors a process holds and the children it has, read from /proc.
int open_descriptors(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);

// Waits up to timeout_ms for cond() to hold, polling; returns its last value.
template <class Cond> bool eventually(Cond cond, int timeout_ms = 5000);
bool eventually_impl(bool (*cond)(void *), void *ctx, int timeout_ms);
template <class Cond> bool eventually(Cond cond, int timeout_ms) {
    return eventually_impl([](void *c) { return (*static_cast<Cond *>(c))(); }, &cond, timeout_ms);
}

}  // namespace peer
