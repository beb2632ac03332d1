// Messages through a real rsyslogd: the daemon runs in the foreground with
// its own configuration, its local socket where "\socket\syslog" lands on
// the host, and writes what it receives, raw, to a file.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <unistd.h>

// Before c-client's headers, which define T and NIL as macros.
#include "drive.h"
#include "files.h"
#include "syslog.h"

#include "os2port.h"

namespace {

TEST(Rsyslog, ReceivesAMessage) {
    support::Drive drive;
    support::Rsyslogd daemon(drive.root(), drive.host("c:\\socket\\syslog"));
    ASSERT_TRUE(daemon.started) << "rsyslogd did not start";

    openlog("lysmail", 0x01, 0x10);
    syslog(6, "delivered %d", 42);
    const std::string line = "<22>lysmail[" + std::to_string(getpid()) + "]: delivered 42";
    EXPECT_TRUE(daemon.has_line(line)) << "messages: " << support::read_file(daemon.log);
}

// The daemon stopped and started again between two messages of a process:
// the second and those after it reach the new daemon.
TEST(Rsyslog, ReachesTheDaemonAgainAfterARestart) {
    support::Drive drive;
    const std::string socket = drive.host("c:\\socket\\syslog");
    auto daemon = std::make_unique<support::Rsyslogd>(drive.root(), socket);
    ASSERT_TRUE(daemon->started) << "rsyslogd did not start";
    openlog("imapd", 0, 0x20);
    syslog(6, "before the restart");
    EXPECT_TRUE(daemon->has_line("<38>imapd: before the restart"))
        << support::read_file(daemon->log);

    daemon.reset();
    daemon = std::make_unique<support::Rsyslogd>(drive.root(), socket);
    ASSERT_TRUE(daemon->started) << "rsyslogd did not start again";
    for (int i = 1; i <= 3; ++i) syslog(6, "after the restart %d", i);
    EXPECT_TRUE(daemon->has_line("<38>imapd: after the restart 3"))
        << support::read_file(daemon->log);
    for (int i = 1; i <= 2; ++i)
        EXPECT_NE(support::read_file(daemon->log)
                      .find("<38>imapd: after the restart " + std::to_string(i) + "\n"),
                  std::string::npos);
}

}  // namespace
