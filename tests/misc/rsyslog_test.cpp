// One message through a real rsyslogd: the daemon runs in the foreground
// with its own configuration, its local socket where "\socket\syslog" lands
// on the host, and writes what it receives, raw, to a file.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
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

TEST(Rsyslog, ReceivesAMessage) {
    TempDrive drive;
    Daemon daemon(drive);
    ASSERT_TRUE(wait_for([&] { return drive.exists("c/socket/syslog"); }, 10)) << "rsyslogd did not start";

    openlog("lysmail", 0x01, 0x10);
    syslog(6, "delivered %d", 42);
    const std::string line = "<22>lysmail[" + std::to_string(getpid()) + "]: delivered 42\n";
    EXPECT_TRUE(wait_for([&] { return drive.read("messages").find(line) != std::string::npos; }, 10))
        << "messages: " << drive.read("messages");
}

}  // namespace
