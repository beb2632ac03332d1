// One message through a real rsyslogd: the daemon runs in the foreground
// with its own configuration, its local socket where "\socket\syslog" lands
// on the host, and writes what it receives, raw, to a file.

#include <gtest/gtest.h>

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

}  // namespace
