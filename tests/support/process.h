// Child processes with bounded waits: a program run to its end through pipes,
// a program left running (a daemon), and a function run in a forked child.
// Every wait has a limit; what outlives it is killed.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace support {

// "NAME=VALUE" entries over this process's environment; "NAME" alone removes NAME.
using Env = std::vector<std::string>;

// The path of one of the project's programs in the build's bin folder.
std::string program(const std::string &name);

struct Result {
    int status = -1;  // exit status, 128 + signal, or -1 when it was killed at its limit
    std::string out, err;
};

struct Options {
    Env env{};
    // Runs in the child just before exec (limits, ids, environment); it may
    // allocate, so only a single-threaded test may give one.
    std::function<void()> setup{};
    int timeout_ms = 20000;   // run and Process: killed after this
    std::string err_path{};   // start: standard error into this file, else the test's own
    bool input_pipe = false;  // start: standard input from a pipe (Daemon::in), else /dev/null
};

// A program (found on PATH unless the name holds a "/") on pipes: its
// standard input is fed `input` and closed, standard output and error are
// collected apart. SIGPIPE is the default in the child, as at a console.
class Process {
public:
    Process(const std::vector<std::string> &argv, const std::string &input = {},
            const Options &options = {});
    ~Process();  // kills and reaps a child not waited for
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;

    pid_t pid() const { return pid_; }
    // Collects the output until both streams end, then the exit status;
    // past the time limit the child is killed.
    Result wait();

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1, err_ = -1;
    std::string input_;
    size_t fed_ = 0;
    long deadline_ms_;
};

Result run(const std::vector<std::string> &argv, const std::string &input = {},
           const Options &options = {});

// A program left running: standard input /dev/null or the pipe `in`,
// standard output the pipe `out`, standard error as Options::err_path says.
// It is stopped when the Daemon goes, and gets SIGTERM when the test ends
// without unwinding (an abort, a signal, a time limit's kill): no daemon
// outlives its test. That signal comes when the thread that started it ends,
// so a daemon is started from the thread of the test.
struct Daemon {
    pid_t pid = -1;
    int in = -1, out = -1;
    Daemon() = default;
    Daemon(Daemon &&other) noexcept;
    Daemon &operator=(Daemon &&other) noexcept;
    ~Daemon() { stop(); }
    // SIGTERM, then SIGKILL after timeout_ms; the exit status as in Result.
    int stop(int timeout_ms = 5000);
};
Daemon start(const std::vector<std::string> &argv, const Options &options = {});

// A function run in a forked child, for state that is per process.
struct ChildOptions {
    std::optional<std::string> input{};  // standard input: this text, else /dev/null
    bool capture = false;         // standard output and error into out and err, else the test's own
    unsigned alarm_seconds = 10;  // a hung child ends the test, not the suite
};

struct ChildResult {
    int status = -1;       // exit status, or 128 + signal
    std::string text;      // what the function returned ("exception: ..." for one it threw)
    std::string out, err;  // with ChildOptions::capture
};

// The child ends with _exit(0) after the function: it flushes no stdio
// buffers, so a function whose printf output counts flushes it itself.
class InChild {
public:
    explicit InChild(const std::function<std::string()> &body, const ChildOptions &options = {});
    ~InChild();
    InChild(const InChild &) = delete;
    InChild &operator=(const InChild &) = delete;

    pid_t pid() const { return pid_; }
    ChildResult wait();

private:
    pid_t pid_ = -1;
    int text_ = -1, out_ = -1, err_ = -1;
    long deadline_ms_;
};

// Runs body in a child while client runs here with the child's pid.
ChildResult in_child(const std::function<std::string()> &body,
                     const std::function<void(pid_t)> &client = {},
                     const ChildOptions &options = {});

// Waits up to timeout_ms for cond() to hold, polling every 10 ms.
bool eventually(const std::function<bool()> &cond, int timeout_ms = 5000);

// Descriptors a process holds and the children it has, from /proc.
int open_descriptors(pid_t pid);
std::vector<pid_t> children_of(pid_t pid);

}  // namespace support
