/*
 * Builds a throwaway directory tree, points the environment at it, and lets one test play both
 * sides of a server: the code under test runs in a forked child while the parent acts as its peer.
 * The file helpers and the syslog socket find their paths through root(), so the first use of one
 * creates the tree. The child's text returns over a pipe and its end through waitpid. Memory is
 * not shared after the fork, so waits recorded in slept by a child reach the test only if body
 * returns them as text.
 */
#include "harness.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <ftw.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace harness {

std::vector<unsigned> slept;

namespace {

std::string make_root() {
    char dir[] = "/tmp/srvtest.XXXXXX";
    if (!mkdtemp(dir)) throw std::runtime_error("mkdtemp");
    std::string base = dir;
    // mkdir makes one level at a time, so parents must stand before their children here.
    for (const char *sub : {"/c", "/c/etc", "/c/socket", "/c/home", "/c/usr", "/c/usr/local",
                            "/c/usr/local/ssl", "/c/usr/local/ssl/certs"})
        mkdir((base + sub).c_str(), 0755);
    signal(SIGPIPE, SIG_IGN);  // a peer gone first is a result here, not a crash
    setenv("OS2_ROOT", base.c_str(), 1);
    setenv("OS2_BOOT_DRIVE", "c", 1);
    setenv("HOME", (base + "/c/home").c_str(), 1);
    return base;
}

std::string drive_path(const std::string &name) { return root() + "/c/" + name; }

void remove_tree() {
    // FTW_DEPTH visits contents before their directory, since remove() deletes only empty ones;
    // FTW_PHYS keeps the walk from following links out of the tree.
    nftw(root().c_str(), [](const char *path, const struct stat *, int, struct FTW *) {
        return remove(path);
    }, 16, FTW_DEPTH | FTW_PHYS);
}

}  // namespace

const std::string &root() {
    // Never destroyed: the clean-up at exit still needs the name.
    static const std::string *base = [] {
        auto *made = new std::string(make_root());
        std::atexit(remove_tree);
        return made;
    }();
    return *base;
}

void write_file(const std::string &name, const std::string &text) {
    FILE *file = fopen(drive_path(name).c_str(), "w");
    if (!file) throw std::runtime_error("cannot write " + name);
    fwrite(text.data(), 1, text.size(), file);
    fclose(file);
}

void remove_file(const std::string &name) { unlink(drive_path(name).c_str()); }

std::string crypt_hash(const std::string &password, const std::string &salt) {
    // Passed by environment, so that no character of the password or salt needs shell quoting.
    setenv("CRYPT_PASSWORD", password.c_str(), 1);
    setenv("CRYPT_SALT", salt.c_str(), 1);
    FILE *perl = popen("perl -e 'print crypt($ENV{CRYPT_PASSWORD}, $ENV{CRYPT_SALT})'", "r");
    char hash[64] = "";
    if (!perl || !fgets(hash, sizeof hash, perl)) throw std::runtime_error("perl crypt");
    pclose(perl);
    return hash;
}

SyslogReceiver::SyslogReceiver() : fd_(socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = drive_path("socket/syslog");
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    // A socket file left under this name would make bind fail.
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address))
        throw std::runtime_error("bind syslog socket");
}

SyslogReceiver::~SyslogReceiver() {
    close(fd_);
    unlink(drive_path("socket/syslog").c_str());
}

std::vector<std::string> SyslogReceiver::take() {
    std::vector<std::string> got;
    char buffer[4096];
    // Each recv takes one datagram; an empty one gives 0 and is kept, and an empty queue gives -1
    // and ends the loop.
    ssize_t size;
    while ((size = recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT)) >= 0) got.emplace_back(buffer, size);
    return got;
}

Child in_child(const std::function<std::string()> &body, const std::function<void(int pid)> &client) {
    // Made before the fork, or the child would build a tree of its own.
    root();
    int pipe_fds[2];
    if (pipe(pipe_fds)) throw std::runtime_error("pipe");
    // Text still buffered would be copied into the child and could be printed twice.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork");
    if (!pid) {
        close(pipe_fds[0]);
        int null_fd = open("/dev/null", O_RDONLY);
        dup2(null_fd, 0);
        close(null_fd);
        alarm(10);  // a hung child ends the test, not the suite
        std::string text;
        try {
            text = body();
        } catch (const std::exception &error) {
            text = std::string("exception: ") + error.what();
        }
        for (size_t done = 0; done < text.size();) {
            ssize_t put = ::write(pipe_fds[1], text.data() + done, text.size() - done);
            if (put <= 0) break;
            done += put;
        }
        // _exit skips the atexit handlers; remove_tree would delete the tree the parent still
        // uses.
        _exit(0);
    }
    // While the parent holds this end open, the read loop below would never see end of input.
    close(pipe_fds[1]);
    if (client) client(pid);
    Child result{};
    char buffer[4096];
    ssize_t got;
    while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0 || (got < 0 && errno == EINTR))
        if (got > 0) result.text.append(buffer, got);
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A child that exits with 2 gives 2; one ended by the alarm, signal 14 on Linux, gives 142.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

std::pair<int, int> tcp_pair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // Port 0 lets the kernel choose a free one; getsockname stores it in address for the connect
    // below.
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), length) || listen(listener, 1) ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length))
        throw std::runtime_error("listen on loopback");
    int client = socket(AF_INET, SOCK_STREAM, 0);
    // The listen backlog completes the connection, so one thread can connect first and accept
    // afterwards.
    if (connect(client, reinterpret_cast<sockaddr *>(&address), length))
        throw std::runtime_error("connect on loopback");
    int server = accept(listener, nullptr, nullptr);
    close(listener);
    timeval limit{5, 0};  // a client never waits long for a dead server
    setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    return {server, client};
}

}  // namespace harness

// Refused logins wait 3 seconds: record the wait instead of waiting.
extern "C" unsigned int sleep(unsigned int seconds) {
    harness::slept.push_back(seconds);
    return 0;
}
