/*
 * Runs real programs for tests and builds the files they need, with monotonic deadlines bounding
 * the polling loops. A start prepares its argument and environment arrays first, then forks; the
 * child only rewires descriptors and calls exec, while the parent keeps the pipe ends. run() pumps
 * the pipes until both outputs close or time is up, then reaps the process; start() returns at
 * once, and the Daemon owns the process and its output pipe until stop() or destruction. The
 * server tree builds on run() for its openssl calls, and the inetd starter builds on start() and
 * read_line().
 */
#include "support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char **environ;

namespace peer {
namespace {

// The monotonic clock keeps deadlines right when the wall clock is set. 2 s and 345678901 ns give
// 2345.
long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

// Inherited entries whose name occurs in env are dropped before env is appended, so "TMP=/x"
// replaces an inherited TMP instead of standing beside it.
std::vector<std::string> merged_environment(const Env &env) {
    std::vector<std::string> out;
    for (char **e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        bool overridden = false;
        for (const auto &o : env)
            if (o.substr(0, o.find('=')) == name) overridden = true;
        if (!overridden) out.push_back(entry);
    }
    for (const auto &o : env)
        if (o.find('=') != std::string::npos) out.push_back(o);  // "NAME" alone removes NAME
    return out;
}

// The pointers lead into the strings of v, which must outlive them and stay unchanged. exec needs
// the null at the end.
std::vector<char *> pointers(std::vector<std::string> &v) {
    std::vector<char *> p;
    for (auto &s : v) p.push_back(s.data());
    p.push_back(nullptr);
    return p;
}

// Exit status 3 gives 3; death by SIGTERM (15) gives 143.
int decode_status(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// Waits for pid up to timeout_ms; kills it with SIGKILL when it does not end.
int reap_within(pid_t pid, int timeout_ms, bool *killed) {
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        // Checked before the deadline, so even a timeout of 0 collects a child that has already
        // ended.
        if (r == pid) return decode_status(status);
        if (r < 0) return -1;
        if (now_ms() >= deadline) break;
        usleep(2000);
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Blocks until the killed child is collected, so no zombie stays behind. Its status is
    // dropped: the caller gets -1.
    waitpid(pid, &status, 0);
    if (killed) *killed = true;
    return -1;
}

// Built before fork: tests start programs from several threads at once, and
// the child must not allocate.
struct Prepared {
    std::vector<std::string> args, envs;
    // These point into args and envs and must be declared after them, because members are
    // initialised in declaration order. A copied Prepared would still point into the strings of
    // its source.
    std::vector<char *> a, e;
    Prepared(const std::vector<std::string> &argv, const Env &env)
        : args(argv), envs(merged_environment(env)), a(pointers(args)), e(pointers(envs)) {}
    // execvpe returns only on failure. _exit then skips the exit handlers and stdio buffers
    // inherited from the test process, and 127 is what a shell reports for a command it cannot
    // find.
    [[noreturn]] void exec() {
        execvpe(a[0], a.data(), e.data());
        static const char msg[] = "cannot run program\n";
        write(2, msg, sizeof msg - 1);
        _exit(127);
    }
};

}  // namespace

TempDir::TempDir() {
    const char *base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/peer.XXXXXX";
    // mkdtemp replaces the X's in place, so tmpl then holds the real name.
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path = tmpl;
}

TempDir::~TempDir() {
    std::error_code ec;
    // The error_code overload reports failures without throwing, which a destructor must not do.
    std::filesystem::remove_all(path, ec);
}

void make_dirs(const std::string &path) { std::filesystem::create_directories(path); }

void write_file(const std::string &path, const std::string &text, int mode) {
    make_dirs(std::filesystem::path(path).parent_path());
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f << text;
    f.close();
    // Sets the mode regardless of the umask, and also on a file that existed before.
    chmod(path.c_str(), mode);
}

// A file that cannot be opened reads as "", the same as an empty one.
std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

std::string bin(const std::string &name) { return std::string(PEER_BIN_DIR) + "/" + name; }

Result run(const std::vector<std::string> &argv, const Env &env, const std::string &input, int timeout_ms) {
    Prepared child(argv, env);
    int in[2], out[2], err[2];
    // Tests fork from several threads. Without O_CLOEXEC another program could inherit a write end
    // and hold back end of input here. dup2 clears the flag on the child's copies 0 to 2.
    if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        dup2(err[1], 2);
        child.exec();
    }
    // The parent must drop the child's ends, or its own copies of the write ends would keep the
    // reads from ever seeing end of input.
    close(in[0]);
    close(out[1]);
    close(err[1]);
    // A child may end without reading its input; the write below must then fail instead of killing
    // the test.
    signal(SIGPIPE, SIG_IGN);
    // Input larger than the room in the pipe is then written in part. A blocking write could
    // deadlock with a child that is itself waiting for its output to be read.
    fcntl(in[1], F_SETFL, O_NONBLOCK);
    Result r;
    size_t fed = 0;
    if (input.empty()) close(in[1]), in[1] = -1;
    long deadline = now_ms() + timeout_ms;
    bool open_out = true, open_err = true;
    // Ends when both outputs are closed, not when the child exits: a grandchild that holds a pipe
    // keeps the loop going until the deadline.
    while ((open_out || open_err) && now_ms() < deadline) {
        pollfd p[3] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}, {in[1], POLLOUT, 0}};
        int n = in[1] >= 0 ? 3 : 2;
        // poll skips negative descriptors, so the slots keep their indices.
        if (!open_out) p[0].fd = -1;
        if (!open_err) p[1].fd = -1;
        if (poll(p, n, static_cast<int>(deadline - now_ms())) <= 0) continue;
        char buf[65536];
        for (int i = 0; i < 2; ++i)
            if (p[i].revents) {
                // A hangup also sets revents; read then delivers what is left before it returns 0.
                ssize_t got = read(p[i].fd, buf, sizeof buf);
                if (got > 0)
                    (i ? r.err : r.out).append(buf, got);
                else
                    (i ? open_err : open_out) = false;
            }
        if (n == 3 && p[2].revents) {
            ssize_t put = write(in[1], input.data() + fed, input.size() - fed);
            // If the first write takes 65536 of 100000 bytes, fed is 65536 and the next write
            // offers the remaining 34464.
            if (put > 0) fed += put;
            if (put < 0 || fed == input.size()) close(in[1]), in[1] = -1;
        }
    }
    if (in[1] >= 0) close(in[1]);
    close(out[0]);
    close(err[0]);
    bool killed = false;
    // An output still open means the time is used up, so the child gets no further grace.
    // Otherwise it has the rest of the time to exit.
    r.status = reap_within(pid, open_out || open_err ? 0 : static_cast<int>(std::max(0L, deadline - now_ms())),
                           &killed);
    if (killed) r.status = -1;
    return r;
}

// Returns without waiting for exec to succeed; a program that cannot be run shows up later as
// status 127 from stop().
Daemon start(const std::vector<std::string> &argv, const Env &env, const std::string &err_path) {
    Prepared child(argv, env);
    int out[2];
    if (pipe2(out, O_CLOEXEC)) throw std::runtime_error("pipe");
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(out[1], 1);
        if (!err_path.empty()) {
            // Appending lets several starts share one log. If the open fails, standard error stays
            // the test's own.
            int e = open(err_path.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (e >= 0) dup2(e, 2);
        }
        child.exec();
    }
    close(out[1]);
    Daemon d;
    d.pid = pid;
    d.out = out[0];
    d.err_path = err_path;
    return d;
}

Daemon::Daemon(Daemon &&o) noexcept : pid(o.pid), out(o.out), err_path(std::move(o.err_path)) {
    // The source gives up the process, or its destructor would stop it.
    o.pid = -1;
    o.out = -1;
}

Daemon &Daemon::operator=(Daemon &&o) noexcept {
    if (this != &o) {
        // Ends the process held so far before taking over the other one.
        stop();
        pid = o.pid;
        out = o.out;
        err_path = std::move(o.err_path);
        o.pid = -1;
        o.out = -1;
    }
    return *this;
}

int Daemon::stop(int timeout_ms) {
    int status = -1;
    if (pid > 0) {
        kill(pid, SIGTERM);
        status = reap_within(pid, timeout_ms, nullptr);
        // Makes a second stop(), such as the destructor's, harmless: it sends no signal to a
        // number that may be in use again, and returns -1.
        pid = -1;
    }
    if (out >= 0) close(out), out = -1;
    return status;
}

Daemon::~Daemon() { stop(); }

std::string read_line(int fd, int timeout_ms) {
    std::string line;
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0) continue;
        char c;
        // Reads single bytes so that nothing behind the LF is taken from fd; the next read_line or
        // read_all finds it. End of input or the deadline returns the part read so far, and a CR
        // stays in the line.
        if (read(fd, &c, 1) != 1) break;
        if (c == '\n') return line;
        line += c;
    }
    return line;
}

std::string read_all(int fd, int timeout_ms) {
    std::string data;
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0) continue;
        char buf[65536];
        ssize_t got = read(fd, buf, sizeof buf);
        if (got <= 0) break;
        data.append(buf, got);
    }
    return data;
}

bool write_all(int fd, const std::string &data) {
    size_t done = 0;
    while (done < data.size()) {
        // MSG_NOSIGNAL turns a closed peer into a false result instead of SIGPIPE. send requires
        // fd to be a socket.
        ssize_t put = send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        done += put;
    }
    return true;
}

static sockaddr_in loopback(unsigned port) {
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return sin;
}

int connect_loopback(unsigned port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin = loopback(port);
    if (connect(fd, reinterpret_cast<sockaddr *>(&sin), sizeof sin) < 0) {
        close(fd);
        return -1;
    }
    return fd;
}

Starter start_inetd(const std::vector<std::string> &program, const Env &env, const std::string &err_path,
                    const std::vector<std::string> &options) {
    std::vector<std::string> argv = {bin("os2inetd")};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back("0");
    argv.insert(argv.end(), program.begin(), program.end());
    Starter s;
    s.daemon = start(argv, env, err_path);
    std::string line = read_line(s.daemon.out);
    // No line, or one that does not start with a number, gives port 0, which the caller can test
    // for.
    s.port = static_cast<unsigned>(std::strtoul(line.c_str(), nullptr, 10));
    return s;
}

int open_descriptors(pid_t pid) {
    int n = 0;
    std::error_code ec;
    // If the folder cannot be read, as when the process is gone, the loop does not start and the
    // count is 0.
    for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        ++n;
    return n;
}

// The kernel lists children by the thread that forked them; this reads the main thread's list. A
// process that is gone gives an empty list.
std::vector<pid_t> children_of(pid_t pid) {
    std::vector<pid_t> out;
    std::istringstream in(read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t c; in >> c;) out.push_back(c);
    return out;
}

bool eventually_impl(bool (*cond)(void *), void *ctx, int timeout_ms) {
    long deadline = now_ms() + timeout_ms;
    for (;;) {
        // Tested before the deadline, so cond runs at least once even with a timeout of 0.
        if (cond(ctx)) return true;
        if (now_ms() >= deadline) return false;
        usleep(10000);
    }
}

static void must_run(const std::vector<std::string> &argv) {
    Result r = run(argv, {}, {}, 30000);
    if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.err);
}

ServerTree::ServerTree() : root(dir.path + "/root"), certs(root + "/c/usr/local/ssl/certs"), ca(dir.path + "/ca.pem") {
    // print adds no line end, so the hash fits straight into the account line.
    std::string hash = run({"perl", "-e", "print crypt('secret', 'jo')"}).out;
    write_file(root + "/c/etc/passwd", "root:xx:0:0:Root:/dev/c/home/root:/dev/c/os2/cmd.exe\n"
                                       "joe:" + hash + ":100:100:Joe Bloggs:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
    write_file(root + "/c/home/joe/work", "");
    write_file(root + "/c/home/joe/lists/daily", "");
    make_dirs(certs);
    make_dirs(root + "/c/socket");
    make_dirs(root + "/c/tmp");
    must_run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", dir.path + "/ca.key", "-out", ca,
              "-days", "2", "-subj", "/CN=Test CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
              "keyUsage=critical,keyCertSign,cRLSign"});
}

Env ServerTree::env() const { return {"OS2_ROOT=" + root, "OS2_BOOT_DRIVE=c", "TMP=" + root + "/c/tmp"}; }

void ServerTree::install_cert(const std::string &file_name, const std::string &cn, bool with_key) {
    // Working files are named after cn and stay outside root, so a second call with the same cn
    // overwrites them.
    std::string base = dir.path + "/" + cn;
    must_run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", base + ".key", "-out", base + ".csr",
              "-subj", "/CN=" + cn});
    // Clients that connect by address match it against this extension, not the CN.
    write_file(base + ".ext", "subjectAltName=IP:127.0.0.1,DNS:localhost\n");
    must_run({"openssl", "x509", "-req", "-in", base + ".csr", "-CA", ca, "-CAkey", dir.path + "/ca.key",
              "-CAcreateserial", "-days", "2", "-extfile", base + ".ext", "-out", base + ".crt"});
    write_file(certs + "/" + file_name, read_file(base + ".crt") + (with_key ? read_file(base + ".key") : ""), 0600);
}

void ServerTree::write_md5(const std::string &lines) { write_file(root + "/c/etc/cram-md5.pwd", lines, 0600); }

SyslogReceiver::SyslogReceiver(const std::string &path) {
    fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // The path needs room for its final NUL, so a length equal to the array's size is already
    // refused.
    if (path.size() >= sizeof sun.sun_path) throw std::runtime_error("socket path too long: " + path);
    std::strcpy(sun.sun_path, path.c_str());
    // bind fails if the name exists, even as a socket left by an earlier receiver.
    unlink(path.c_str());
    if (bind(fd, reinterpret_cast<sockaddr *>(&sun), sizeof sun) < 0) throw std::runtime_error("bind " + path);
}

SyslogReceiver::~SyslogReceiver() { close(fd); }

bool SyslogReceiver::wait_for(const std::string &needle, int timeout_ms) {
    // Messages taken while waiting for something else are kept. After a wait for B has collected A
    // and B, a wait for A returns at once.
    for (const auto &m : messages)
        if (m.find(needle) != std::string::npos) return true;
    long deadline = now_ms() + timeout_ms;
    while (now_ms() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(deadline - now_ms())) <= 0) continue;
        char buf[4096];
        ssize_t got = recv(fd, buf, sizeof buf, 0);
        if (got < 0) continue;
        // One datagram is one message; beyond 4096 bytes it is cut off.
        messages.emplace_back(buf, got);
        if (messages.back().find(needle) != std::string::npos) return true;
    }
    return false;
}

}  // namespace peer
