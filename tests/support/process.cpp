/*
 * Runs programs and function bodies in forked children, with pipes for their streams and a
 * deadline for their end. Process and InChild fork in their constructors, gather the output in
 * wait() through finish() and collect(), and kill a child that was not waited for in their
 * destructors. start() hands out a Daemon instead, which stop() ends. A descriptor or pid of -1
 * means closed or reaped, so cleaning up a second time does nothing.
 */
#include "process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace support {
namespace {

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

int decode_status(int status) {
    // An exit code is kept as it is, and a signal becomes 128 plus its number, as in a shell:
    // SIGKILL, 9, gives 137.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for pid up to timeout_ms; kills it with SIGKILL when it does not end.
int reap_within(pid_t pid, int timeout_ms, bool *killed = nullptr) {
    // The child is asked for before the clock is checked, so even with a timeout of 0 a child that
    // has already ended keeps its own status.
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) return decode_status(status);
        if (r < 0 && errno != EINTR) return -1;
        if (now_ms() >= deadline) break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    if (killed) *killed = true;
    return decode_status(status);
}

void close_fd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

void make_pipe(int fds[2]) {
    // Without close-on-exec, a program started by another thread could inherit a write end, and
    // the reader would not see end of file until that program ended too.
    if (pipe2(fds, O_CLOEXEC)) throw std::runtime_error("pipe");
}

// Reads the open descriptors of `fds` into their strings (and feeds `input`
// to *in) until all have ended or the deadline passes; true when all ended.
bool collect(std::vector<std::pair<int *, std::string *>> fds, int *in, const std::string &input,
             size_t *fed, long deadline) {
    for (;;) {
        std::vector<pollfd> p;
        for (auto &f : fds)
            if (*f.first >= 0) p.push_back({*f.first, POLLIN, 0});
        // Outputs fill the first slots and the input, when polled, takes the last one. Unsent
        // input alone does not keep the loop going once the outputs have ended.
        size_t readers = p.size();
        if (in && *in >= 0) p.push_back({*in, POLLOUT, 0});
        if (readers == 0) return true;
        long left = deadline - now_ms();
        if (left <= 0) return false;
        int n = poll(p.data(), p.size(), static_cast<int>(left));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        char buf[65536];
        for (size_t i = 0; i < readers; ++i) {
            // A hangup can come without POLLIN, so whatever the event, the read decides: 0 bytes
            // means the stream has ended.
            if (!p[i].revents) continue;
            for (auto &f : fds) {
                if (*f.first != p[i].fd) continue;
                ssize_t got = read(*f.first, buf, sizeof buf);
                if (got > 0) f.second->append(buf, static_cast<size_t>(got));
                else if (got == 0 || errno != EINTR) close_fd(*f.first);
            }
        }
        if (p.size() > readers && p.back().revents) {
            ssize_t put = write(*in, input.data() + *fed, input.size() - *fed);
            if (put > 0) *fed += static_cast<size_t>(put);
            // Closing after the last byte gives the child its end of file. An error such as EPIPE,
            // from a child that stopped reading, also closes the pipe, while EAGAIN waits for the
            // next round.
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || *fed == input.size())
                close_fd(*in);
        }
    }
}

// Writes what fd takes of data from *fed on (all of it, unless fd does not block).
void feed(int fd, const std::string &data, size_t *fed) {
    while (*fed < data.size()) {
        ssize_t put = write(fd, data.data() + *fed, data.size() - *fed);
        if (put <= 0) break;
        *fed += static_cast<size_t>(put);
    }
}

// Collects the child's streams until they end or the deadline passes,
// closes them and reaps the child, killed at the deadline; its status.
int finish(pid_t &pid, std::vector<std::pair<int *, std::string *>> fds, int *in,
           const std::string &input, size_t *fed, long deadline, bool *killed = nullptr) {
    bool ended = collect(fds, in, input, fed, deadline);
    if (in) close_fd(*in);
    for (auto &f : fds) close_fd(*f.first);
    // When the streams end early, the exit gets what is left: ended after 2 s of 10, the child has
    // 8 s more. Otherwise it gets 0, which kills it unless it has ended already.
    int status =
        reap_within(pid, ended ? static_cast<int>(std::max(0L, deadline - now_ms())) : 0, killed);
    // The system may reuse a reaped pid, so it is forgotten here; the destructor would otherwise
    // signal a stranger.
    pid = -1;
    return status;
}

// A child not waited for: its pipes closed, itself killed and reaped.
void abandon(pid_t pid, std::initializer_list<int *> fds) {
    for (int *fd : fds) close_fd(*fd);
    if (pid > 0) reap_within(pid, 0);
}

std::vector<std::string> merged_environment(const Env &env) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        // An entry NAME=value replaces the inherited one and a bare NAME just removes it: HOME=/x
        // and LANG give a child with HOME=/x and no LANG.
        for (const auto &o : env)
            if (o.substr(0, o.find('=')) == name) overridden = true;
        if (!overridden) out.push_back(entry);
    }
    for (const auto &o : env)
        if (o.find('=') != std::string::npos) out.push_back(o);
    return out;
}

// The pointers lead into the strings of v, which must outlive them unchanged. The null at the end
// is what exec needs to find the end of the list.
std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Built before fork: tests start programs from several threads at once, and
// a child of a threaded process must not allocate.
struct Prepared {
    // Members are initialised in this order, and a and e point into args and envs, so the strings
    // must stay declared first.
    std::vector<std::string> args, envs;
    std::vector<char *> a, e;
    Prepared(const std::vector<std::string> &argv, const Env &env)
        : args(argv), envs(merged_environment(env)), a(pointers(args)), e(pointers(envs)) {
        if (args.empty()) throw std::invalid_argument("no program to run");
    }
    pid_t parent = getpid();
    // ends_with_parent: SIGTERM when the thread that forked ends, however it
    // ends; set after the setup, whose change of ids would clear it.
    [[noreturn]] void exec(const std::function<void()> &setup, bool ends_with_parent = false) {
        // An ignored signal stays ignored across exec, and the test process ignores SIGPIPE; the
        // program is to start with the default.
        signal(SIGPIPE, SIG_DFL);
        if (setup) {
            // The setup may change the environment too: the child's own goes.
            environ = e.data();
            setup();
        }
        // A parent that ended before prctl took effect would send no signal, but then getppid() no
        // longer gives the pid noted before the fork.
        if (ends_with_parent && (prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || getppid() != parent))
            _exit(127);  // the test is gone already
        // After a setup, execvp passes on environ with the setup's changes. Without one, environ
        // is still the test's own, so the prepared list is given explicitly.
        if (setup) execvp(a[0], a.data());
        else execvpe(a[0], a.data(), e.data());
        static const char msg[] = "cannot run program\n";
        (void)!write(2, msg, sizeof msg - 1);
        // _exit leaves out the exit handlers and the stdio buffers copied from the test process,
        // which would otherwise run or be written twice.
        _exit(127);
    }
};

}  // namespace

std::string program(const std::string &name) { return std::string(SUPPORT_BIN_DIR) + "/" + name; }

Process::Process(const std::vector<std::string> &argv, const std::string &input,
                 const Options &options)
    : input_(input), deadline_ms_(now_ms() + options.timeout_ms) {
    Prepared child(argv, options.env);
    int in[2], out[2], err[2];
    make_pipe(in);
    make_pipe(out);
    make_pipe(err);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        // The copies made by dup2 lack close-on-exec, so of these pipes the program keeps just 0,
        // 1 and 2.
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        child.exec(options.setup);
    }
    // As long as this process held out[1] or err[1] itself, reading the other end would not reach
    // end of file.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    signal(SIGPIPE, SIG_IGN);  // a child that stops reading is a result, not the test's end
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // A blocking write of more than the pipe holds could hang here while the child waits for its
    // output to be read. What does not fit is sent later by collect().
    fcntl(in_, F_SETFL, O_NONBLOCK);
    // What fits in the pipe goes now: the child may be waited on much later.
    feed(in_, input_, &fed_);
    // This also holds for empty input, so such a child sees end of file at once.
    if (fed_ == input_.size()) close_fd(in_);
}

Process::~Process() { abandon(pid_, {&in_, &out_, &err_}); }

Result Process::wait() {
    Result r;
    bool killed = false;
    r.status = finish(pid_, {{&out_, &r.out}, {&err_, &r.err}}, &in_, input_, &fed_, deadline_ms_,
                      &killed);
    // A timeout is reported as -1, not 137, to tell it from a SIGKILL that came from elsewhere.
    if (killed) r.status = -1;
    return r;
}

Result run(const std::vector<std::string> &argv, const std::string &input, const Options &options) {
    return Process(argv, input, options).wait();
}

Daemon start(const std::vector<std::string> &argv, const Options &options) {
    Prepared child(argv, options.env);
    int in[2] = {-1, -1}, out[2];
    if (options.input_pipe) make_pipe(in);
    make_pipe(out);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (pid == 0) {
        int input = options.input_pipe ? in[0] : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        dup2(out[1], 1);
        if (!options.err_path.empty()) {
            int e = open(options.err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (e >= 0) dup2(e, 2);
        }
        // The signal is tied to the calling thread, so start() belongs in a thread that lives as
        // long as the daemon is needed.
        child.exec(options.setup, true);
    }
    close(out[1]);
    Daemon d;
    d.pid = pid;
    d.out = out[0];
    if (options.input_pipe) {
        close(in[0]);
        d.in = in[1];
    }
    return d;
}

Daemon::Daemon(Daemon &&o) noexcept : pid(o.pid), in(o.in), out(o.out) {
    o.pid = -1;
    o.in = o.out = -1;
}

Daemon &Daemon::operator=(Daemon &&o) noexcept {
    if (this != &o) {
        // The daemon held so far is ended first; overwriting its pid would leave it running with
        // nobody to reap it.
        stop();
        pid = o.pid;
        in = o.in;
        out = o.out;
        o.pid = -1;
        o.in = o.out = -1;
    }
    return *this;
}

int Daemon::stop(int timeout_ms) {
    int status = -1;
    close_fd(in);
    if (pid > 0) {
        kill(pid, SIGTERM);
        status = reap_within(pid, timeout_ms);
        pid = -1;
    }
    // The output is closed after the reap, so that a daemon writing while it shuts down does not
    // meet a broken pipe.
    close_fd(out);
    return status;
}

InChild::InChild(const std::function<std::string()> &body, const ChildOptions &options)
    : deadline_ms_(now_ms() + (options.alarm_seconds + 5) * 1000L) {
    int text[2], in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    make_pipe(text);
    if (options.input) make_pipe(in);
    if (options.capture) {
        make_pipe(out);
        make_pipe(err);
    }
    fflush(nullptr);  // nothing buffered twice
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
        int input = options.input ? in[0] : open("/dev/null", O_RDONLY);
        dup2(input, 0);
        if (options.capture) {
            dup2(out[1], 1);
            dup2(err[1], 2);
        }
        // The body sees no descriptor of this plumbing but its result pipe.
        for (int fd : {input, text[0], in[0], in[1], out[0], out[1], err[0], err[1]})
            if (fd > 2) close(fd);
        // The deadline lies 5 s after the alarm: with 10 s, a stuck body normally ends at 10 with
        // status 142, 128 plus SIGALRM, before the kill at 15.
        alarm(options.alarm_seconds);
        std::string result;
        try {
            result = body();
        } catch (const std::exception &error) {
            result = std::string("exception: ") + error.what();
        }
        size_t fed = 0;
        feed(text[1], result, &fed);
        // No stdio buffer is flushed here, so a body whose printf output is to be captured must
        // flush it itself.
        _exit(0);
    }
    close(text[1]);
    text_ = text[0];
    if (options.input) {
        close(in[0]);
        signal(SIGPIPE, SIG_IGN);
        size_t fed = 0;
        feed(in[1], *options.input, &fed);
        close(in[1]);
    }
    if (options.capture) {
        close(out[1]);
        close(err[1]);
        out_ = out[0];
        err_ = err[0];
    }
}

InChild::~InChild() { abandon(pid_, {&text_, &out_, &err_}); }

ChildResult InChild::wait() {
    ChildResult r;
    // No killed flag is asked for, so a kill at the deadline shows as 137 here, where
    // Process::wait gives -1.
    r.status = finish(pid_, {{&text_, &r.text}, {&out_, &r.out}, {&err_, &r.err}}, nullptr, {},
                      nullptr, deadline_ms_);
    return r;
}

ChildResult in_child(const std::function<std::string()> &body,
                     const std::function<void(pid_t)> &client, const ChildOptions &options) {
    InChild child(body, options);
    // The client runs in this process while the child is alive. If it throws, the destructor of
    // child kills and reaps the child.
    if (client) client(child.pid());
    return child.wait();
}

bool eventually(const std::function<bool()> &cond, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        // The condition is tried before the clock, so a timeout of 0 still gives one try.
        if (cond()) return true;
        if (now_ms() >= deadline) return false;
        usleep(10000);
    }
}

int open_descriptors(pid_t pid) {
    int n = 0;
    std::error_code ec;
    // Asked about the calling process, the count includes the descriptor that this listing itself
    // holds open. A folder that cannot be opened gives 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    // This lists the children forked by the main thread only; those of other threads stand under
    // their own task folders.
    std::ifstream file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) +
                       "/children");
    for (pid_t c; file >> c;) out.push_back(c);
    return out;
}

}  // namespace support
