// Name lookups against a hosts table of the test's own: the test runs
// itself again in a private mount namespace with that table bound over
// /etc/hosts (needs root; skipped otherwise).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/wait.h>
#include <unistd.h>

// Before c-client's headers, which define T and NIL as macros.
#include "files.h"
#include "process.h"
#include "scripted_peer.h"
#include "recorder.h"

using namespace support;

namespace {

const char hosts[] = "127.0.0.1 localhost\n"
                     "127.0.0.2 twoaddr.test\n"
                     "127.0.0.1 twoaddr.test\n"
                     "127.0.0.1 official.test alias.test\n"
                     "127.0.0.3 bad_name.test\n";

void checks() {
    // The second pass opens with NET_SILENT: the same two attempts are made, but the refusal is
    // not logged.
    for (unsigned long flags : {0UL, NET_SILENT}) {
        link_log_recorder();
        ScriptedPeer peer({say("x"), drain()});
        char host[] = "twoaddr.test";
        tcp_stream *stream = tcp_open(
            host, nullptr, static_cast<unsigned long>(peer.port()) | NET_NOOPENTIMEOUT | flags);
        ASSERT_TRUE(stream);
        EXPECT_STREQ(tcp_host(stream), "twoaddr.test");
        std::vector<std::string> want{"0 Trying IP address [127.0.0.2]",
                                      "1 Can't connect to twoaddr.test," +
                                          std::to_string(peer.port()) + ": Connection refused",
                                      "0 Trying IP address [127.0.0.1]"};
        // Drops the entry at index 1, the refusal; both "Trying" entries are still expected in
        // silent mode.
        if (flags) want.erase(want.begin() + 1);
        std::vector<std::string> got;
        for (auto &c : calls_starting("log ")) got.push_back(c.substr(4));  // "<type> <text>"
        EXPECT_EQ(got, want);
        // One lookup gives 10, 1, 2, 0 and each address tried gives 11, 0, so two addresses end
        // the list with two such pairs.
        EXPECT_EQ(reasons(), (std::vector<int>{10, 1, 2, 0, 11, 0, 11, 0}));
        tcp_close(stream);
    }

    char alias[] = "ALIAS.test";
    EXPECT_STREQ(tcp_canonical(alias), "official.test");
    EXPECT_STREQ(alias, "ALIAS.test");  // looked up in lower case, argument untouched

    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.3", &sin.sin_addr);
    char *name = tcp_name(&sin, 1);
    EXPECT_STREQ(name, "[127.0.0.3]");  // an underscore is not shown
    fs_give(reinterpret_cast<void **>(&name));
}

TEST(TcpHosts, TwoAddressesAliasesAndInvalidNames) {
    // Set for the inner run; without this branch the copy would start yet another copy of itself.
    if (getenv("NET_HOSTS_INNER")) {
        checks();
        return;
    }
    if (geteuid() != 0 || run({"unshare", "-m", "true"}).status != 0)
        GTEST_SKIP() << "needs root and a private mount namespace for its own /etc/hosts";
    TempDir dir;
    dir.write("hosts", hosts);
    char self[4096];
    // readlink writes no terminating NUL, so one byte is kept back for it.
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    Options options;
    options.env = {"NET_HOSTS_INNER=1"};
    options.timeout_ms = 60000;
    // The second sh becomes $0, which makes the table $1 and the test binary $2. exec replaces the
    // shell, so the status is the binary's own unless the mount failed, which gives 77.
    Result r =
        run({"unshare", "-m", "sh", "-c",
             "mount --bind \"$1\" /etc/hosts || exit 77; exec \"$2\" --gtest_filter=TcpHosts.*",
             "sh", dir.file("hosts"), self},
            {}, options);
    ASSERT_TRUE(r.status >= 0 && r.status < 128) << r.out << r.err;
    if (r.status == 77) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(r.status, 0) << "the checks inside the namespace failed:\n" << r.out << r.err;
}

}  // namespace
