// Messages through a real rsyslogd: the daemon runs in the foreground with
// its own configuration, its local socket where "\socket\syslog" lands on
// the host, and writes what it receives, raw, to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "tempdrive.h"  // before c-client's headers and their T and NIL macros

#include "os2port.h"

namespace {

// Polls cond every 10 ms for at most `seconds`.
template <typename F> bool wait_for(F cond, int seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class Daemon {
  public:
    explicit Daemon(const TempDrive &drive) {
        const std::string root = drive.root();
        std::filesystem::create_directories(root + "/work");
        drive.write("rsyslog.conf",
                    "global(workDirectory=\"" + root + "/work\")\n"
                    "module(load=\"imuxsock\" SysSock.Use=\"off\")\n"
                    "input(type=\"imuxsock\" Socket=\"" + root + "/c/socket/syslog\" CreatePath=\"on\")\n"
                    "template(name=\"raw\" type=\"string\" string=\"%rawmsg%\\n\")\n"
                    "*.* action(type=\"omfile\" file=\"" + root + "/messages\" template=\"raw\")\n");
        const std::string conf = root + "/rsyslog.conf", pidfile = root + "/rsyslogd.pid";
        // So that the socket, once there, is this daemon's.
        std::filesystem::remove(drive.host("c/socket/syslog"));
        pid_ = fork();
        if (pid_ == 0) {
            const char *argv[] = {"rsyslogd", "-n", "-f", conf.c_str(), "-i", pidfile.c_str(), nullptr};
            execv("/usr/sbin/rsyslogd", const_cast<char **>(argv));
            execvp("rsyslogd", const_cast<char **>(argv));
            _exit(127);
        }
    }
    ~Daemon() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        if (!wait_for([&] { return waitpid(pid_, &status, WNOHANG) != 0; }, 5)) {
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
    }
    Daemon(const Daemon &) = delete;
    Daemon &operator=(const Daemon &) = delete;

  private:
    pid_t pid_ = -1;
};

bool logged(const TempDrive &drive, const std::string &line) {
    return wait_for([&] { return drive.read("messages").find(line) != std::string::npos; }, 10);
}

TEST(Rsyslog, ReceivesAMessage) {
    TempDrive drive;
    Daemon daemon(drive);
    ASSERT_TRUE(wait_for([&] { return drive.exists("c/socket/syslog"); }, 10)) << "rsyslogd did not start";

    openlog("lysmail", 0x01, 0x10);
    syslog(6, "delivered %d", 42);
    const std::string line = "<22>lysmail[" + std::to_string(getpid()) + "]: delivered 42\n";
    EXPECT_TRUE(logged(drive, line)) << "messages: " << drive.read("messages");
}

// The daemon stopped and started again between two messages of a process:
// the second and those after it reach the new daemon.
TEST(Rsyslog, ReachesTheDaemonAgainAfterARestart) {
    TempDrive drive;
    auto daemon = std::make_unique<Daemon>(drive);
    ASSERT_TRUE(wait_for([&] { return drive.exists("c/socket/syslog"); }, 10)) << "rsyslogd did not start";
    openlog("imapd", 0, 0x20);
    syslog(6, "before the restart");
    EXPECT_TRUE(logged(drive, "<38>imapd: before the restart\n")) << drive.read("messages");

    daemon.reset();
    daemon = std::make_unique<Daemon>(drive);
    ASSERT_TRUE(wait_for([&] { return drive.exists("c/socket/syslog"); }, 10)) << "rsyslogd did not start again";
    for (int i = 1; i <= 3; ++i) syslog(6, "after the restart %d", i);
    EXPECT_TRUE(logged(drive, "<38>imapd: after the restart 3\n")) << drive.read("messages");
    for (int i = 1; i <= 2; ++i)
        EXPECT_NE(drive.read("messages").find("<38>imapd: after the restart " + std::to_string(i) + "\n"),
                  std::string::npos);
}

}  // namespace
