// os2inetd: the inetd-style starter.
//
//   os2inetd [-n MAX] PORT PROGRAM [ARGUMENTS...]
//
// Listens on 127.0.0.1:PORT (0 picks a free port) and prints the port it
// listens on as one line on standard output once it accepts connections.
// For each connection it starts PROGRAM with the connected socket's descriptor
// number in INETDSOCKETHANDLE, the way the OS/2 starter hands over a socket
// handle; the child's standard input and output are /dev/null, its standard
// error is the starter's, and the starter reports there every server that
// exits with a nonzero status or is ended by a signal. At most MAX children
// (default 256) run at once; further connections wait in the listen queue
// until one ends. Out of descriptors, memory or processes, it says so (once
// a second at most) and tries again ten times a second; a connection it
// accepted waits until a server can be started for it.
//
// SIGTERM, SIGINT or SIGHUP stop it: it closes the listening socket, sends
// SIGTERM to every child still running, gives them 5 seconds, kills the rest
// with SIGKILL and reports them, reaps them all and exits with status 0.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <set>
#include <string>
#include <unistd.h>

namespace {

constexpr long default_max_children = 256;
constexpr int stop_grace_seconds = 5;

volatile sig_atomic_t stop_requested = 0;

void on_stop(int) { stop_requested = 1; }
void on_child(int) {}  // only interrupts ppoll; reaping happens in the loop

void complain(const char *what) {
    std::fprintf(stderr, "os2inetd: %s: %s\n", what, std::strerror(errno));
}

long long monotonic_ms() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// A shortage of descriptors, memory or processes lasts while the starter
// tries again ten times a second: one line a second says so.
struct Shortage {
    const char *what;
    long long last_ms = -1;  // when it was last said; -1: not yet
};

void complain(Shortage &shortage) {
    long long now = monotonic_ms();
    if (shortage.last_ms >= 0 && now - shortage.last_ms < 1000) return;
    shortage.last_ms = now;
    complain(shortage.what);
}

// Children must not find the connection on 0, 1 or 2 by accident, so those
// stay open whatever the starter itself was started with.
void hold_standard_descriptors() {
    for (int fd = 0; fd <= 2; ++fd)
        if (fcntl(fd, F_GETFD) < 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0 && null != fd) {
                dup2(null, fd);
                close(null);
            }
        }
}

bool parse_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (errno || end == text || *end || value < low || value > high) return false;
    *out = value;
    return true;
}

int listen_on_loopback(long port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(static_cast<uint16_t>(port));
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0 || listen(fd, SOMAXCONN) < 0) {
        int saved = errno;
        close(fd);
        errno = saved;
        return -1;
    }
    return fd;
}

unsigned bound_port(int fd) {
    sockaddr_in sin{};
    socklen_t len = sizeof sin;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&sin), &len) < 0) return 0;
    return ntohs(sin.sin_port);
}

// In the child: the connection stays on its own descriptor (without
// close-on-exec), standard input and output become /dev/null.
[[noreturn]] void run_server(int conn, char **program, const sigset_t &old_mask) {
    signal(SIGTERM, SIG_DFL);
    signal(SIGINT, SIG_DFL);
    signal(SIGHUP, SIG_DFL);
    signal(SIGCHLD, SIG_DFL);
    signal(SIGPIPE, SIG_DFL);
    sigprocmask(SIG_SETMASK, &old_mask, nullptr);

    int null = open("/dev/null", O_RDWR);
    if (null < 0 || dup2(null, 0) < 0 || dup2(null, 1) < 0) {
        complain("/dev/null");
        _exit(127);
    }
    if (null > 2 && null != conn) close(null);
    fcntl(conn, F_SETFD, 0);

    std::string handle = std::to_string(conn);
    setenv("INETDSOCKETHANDLE", handle.c_str(), 1);
    execvp(program[0], program);
    std::fprintf(stderr, "os2inetd: cannot start %s: %s\n", program[0], std::strerror(errno));
    _exit(127);
}

// A server that fails or is killed is worth a line: nobody else sees it.
void report_end(pid_t pid, int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
        std::fprintf(stderr, "os2inetd: server %d exited with status %d\n", static_cast<int>(pid),
                     WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        std::fprintf(stderr, "os2inetd: server %d ended by signal %d\n", static_cast<int>(pid),
                     WTERMSIG(status));
}

void reap(std::set<pid_t> &children, bool report = true) {
    for (;;) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, WNOHANG);
        if (pid <= 0) return;
        if (report) report_end(pid, status);
        children.erase(pid);
    }
}

// Ends the children still running: SIGTERM, a grace period, then SIGKILL.
void stop_children(std::set<pid_t> &children, const sigset_t &wait_mask) {
    for (pid_t pid : children) kill(pid, SIGTERM);
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += stop_grace_seconds;
    for (;;) {
        reap(children, false);  // the ends we caused are not news
        if (children.empty()) return;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec > deadline.tv_sec ||
            (now.tv_sec == deadline.tv_sec && now.tv_nsec >= deadline.tv_nsec))
            break;
        timespec tick{0, 50 * 1000 * 1000};  // SIGCHLD usually ends the wait first
        ppoll(nullptr, 0, &tick, &wait_mask);
    }
    // A server that outlives the grace period is news: it is killed.
    for (pid_t pid : children) kill(pid, SIGKILL);
    while (!children.empty()) {
        int status = 0;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0 && errno != EINTR) break;
        if (pid > 0 && children.erase(pid)) report_end(pid, status);
    }
}

int usage() {
    std::fprintf(stderr, "usage: os2inetd [-n MAX] PORT PROGRAM [ARGUMENTS...]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    long max_children = default_max_children;
    int arg = 1;
    if (arg < argc && std::strcmp(argv[arg], "-n") == 0) {
        if (arg + 1 >= argc || !parse_number(argv[arg + 1], 1, 1 << 20, &max_children))
            return usage();
        arg += 2;
    }
    long port = 0;
    if (argc - arg < 2 || !parse_number(argv[arg], 0, 65535, &port)) return usage();
    char **program = argv + arg + 1;

    hold_standard_descriptors();

    // The signals are delivered only inside ppoll, so the loop never misses one.
    sigset_t blocked, old_mask;
    sigemptyset(&blocked);
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigaddset(&blocked, sig);
    sigprocmask(SIG_BLOCK, &blocked, &old_mask);
    sigset_t wait_mask = old_mask;
    for (int sig : {SIGCHLD, SIGTERM, SIGINT, SIGHUP}) sigdelset(&wait_mask, sig);

    struct sigaction sa {};
    sigemptyset(&sa.sa_mask);
    sa.sa_handler = on_stop;
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) sigaction(sig, &sa, nullptr);
    sa.sa_handler = on_child;
    sa.sa_flags = SA_NOCLDSTOP;
    sigaction(SIGCHLD, &sa, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = listen_on_loopback(port);
    if (listener < 0) {
        complain("cannot listen on 127.0.0.1");
        return 1;
    }
    std::printf("%u\n", bound_port(listener));
    std::fflush(stdout);

    std::set<pid_t> children;
    Shortage accept_shortage{"accept"}, fork_shortage{"fork"};
    bool backing_off = false;  // out of descriptors, memory or processes: wait a little
    // A connection accepted but not yet handed to a server: when no process
    // can be started, it waits here, and the next waits in the listen queue.
    int conn = -1;
    while (!stop_requested) {
        reap(children);
        bool accepting =
            !backing_off && conn < 0 && static_cast<long>(children.size()) < max_children;
        pollfd pfd{listener, POLLIN, 0};
        timespec backoff{0, 100 * 1000 * 1000};
        int ready = ppoll(accepting ? &pfd : nullptr, accepting ? 1 : 0,
                          backing_off ? &backoff : nullptr, &wait_mask);
        backing_off = false;
        if (stop_requested) break;
        if (conn < 0) {
            if (ready <= 0 || !accepting || !(pfd.revents & POLLIN)) continue;
            conn = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (conn < 0) {
                if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                    complain(accept_shortage);
                    backing_off = true;
                }
                continue;
            }
        }
        pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            run_server(conn, program, old_mask);
        }
        if (pid < 0) {
            complain(fork_shortage);
            backing_off = true;  // and the connection waits for the next try
            continue;
        }
        children.insert(pid);
        close(conn);
        conn = -1;
    }

    close(listener);
    if (conn >= 0) close(conn);
    stop_children(children, wait_mask);
    return 0;
}
