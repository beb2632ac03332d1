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

// A boot drive c: for the mail server under a temporary OS2_ROOT: the account
// file with joe (password "secret", home c:\home\joe holding the mailboxes
// "work" and "lists/daily"), an empty certificate folder and a test CA.
struct ServerTree {
    TempDir dir;
    std::string root;   // OS2_ROOT
    std::string certs;  // the host folder of \usr\local\ssl\certs
    std::string ca;     // the CA certificate that signs the server certificates
    ServerTree();
    Env env() const;
    // A PEM file in the certificate folder: a certificate for subject CN=cn
    // (address 127.0.0.1), followed by its private key unless with_key is false.
    void install_cert(const std::string &file_name, const std::string &cn, bool with_key = true);
    // The CRAM-MD5 password file on the boot drive.
    void write_md5(const std::string &lines);
    std::string syslog_path() const { return root + "/c/socket/syslog"; }
};

// A small syslog daemon: datagrams on a local socket, kept in arrival order.
struct SyslogReceiver {
    int fd = -1;
    std::vector<std::string> messages;
    explicit SyslogReceiver(const std::string &path);
    ~SyslogReceiver();
    // Collects messages until one contains needle, or timeout_ms passes.
    bool wait_for(const std::string &needle, int timeout_ms = 5000);
};

}  // namespace peer
