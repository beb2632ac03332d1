// Who the user is, and the paths worked out from that: resolved late, from
// the login's user id and the account file, once per process.
#include "drive.h"
#include "process.h"
#include "recorder.h"
#include "lyspwd.h"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr const char *kAccounts =
    "root:x:0:0:Root:/dev/c/root:/dev/c/os2/cmd.exe\n"
    "joe:aaXXXXXXXXXXX:100:100:Joe:/dev/c/home/joe:/dev/c/os2/cmd.exe\n"
    "os2user:aaXXXXXXXXXXX:101:100:Other:/dev/d/users/x:/dev/c/os2/cmd.exe\n";

void login_as(int32_t uid) {
    passwd pw{};
    pw.pw_uid = uid;
    EXPECT_EQ(loginpw(&pw, 0, nullptr), 1);
}

std::string user(unsigned long *state) {
    *state = 99;
    return myusername_full(state);
}

class Identity : public testing::Test {
protected:
    support::Drive drive{"cd"};
    void SetUp() override {
        drive.write("c:\\etc\\passwd", kAccounts);
        unsetenv("HOME");
        unsetenv("MAILSPOOL");
    }
};

}  // namespace

TEST_F(Identity, NobodyLoggedIn) {
    unsigned long state;
    EXPECT_EQ(user(&state), "os2user");
    EXPECT_EQ(state, 1u);
    EXPECT_STREQ(myusername_full(nullptr), "os2user");
    EXPECT_STREQ(myhomedir(), "");
    EXPECT_EQ(env_parameters(203, nullptr), nullptr);  // the empty text is not stored
}

TEST_F(Identity, EnvInitSetsNameAndHomeOnce) {
    unsigned long state;
    EXPECT_EQ(env_init(nullptr, const_cast<char *>("")), 1);  // no user: not a first call
    EXPECT_STREQ(static_cast<char *>(env_parameters(203, nullptr)), "");
    EXPECT_EQ(env_init(const_cast<char *>("ann"), const_cast<char *>("d:\\home\\ann")), 1);
    EXPECT_EQ(user(&state), "ann");
    EXPECT_EQ(state, 0u);
    EXPECT_STREQ(myhomedir(), "");  // a home already set does not change
}

TEST_F(Identity, EnvInitAsOs2userReportsState2) {
    env_init(const_cast<char *>("os2user"), const_cast<char *>("c:\\home\\anon"));
    unsigned long state;
    EXPECT_EQ(user(&state), "os2user");
    EXPECT_EQ(state, 2u);
    EXPECT_STREQ(myhomedir(), "c:\\home\\anon");
}

// After a login the account is read for the recorded id: the name and
// home come from it. Id 0 means that nobody logged in.
TEST_F(Identity, LoginResolvesFromTheAccountFile) {
    struct Case {
        int32_t uid;
        const char *name;
        unsigned long state;
        const char *home;
    } cases[] = {
        {100, "joe", 0, "c:\\home\\joe"},
        {101, "os2user", 2, "d:\\users\\x"},
        {0, "os2user", 1, ""},
    };
    for (auto c : cases) {
        auto child = support::in_child([&] {  // each login in a process of its own
            login_as(c.uid);
            unsigned long state;
            bool ok = user(&state) == c.name && state == c.state && !strcmp(myhomedir(), c.home);
            if (!ok) _exit(1);
            return std::string();
        });
        EXPECT_EQ(child.status, 0) << c.uid;
    }
}

// The account file is read once: later calls answer from the cache.
TEST_F(Identity, AccountIsReadOnce) {
    login_as(100);
    unsigned long state;
    EXPECT_EQ(user(&state), "joe");
    drive.write("c:\\etc\\passwd", "");
    EXPECT_EQ(user(&state), "joe");
    EXPECT_STREQ(myhomedir(), "c:\\home\\joe");
    // Only the library sees the recorded id: the process keeps its own.
    EXPECT_EQ(getuid(), static_cast<uid_t>(syscall(SYS_getuid)));
}

TEST_F(Identity, UnknownIdIsLookedUpAgainLater) {
    login_as(555);
    unsigned long state;
    EXPECT_EQ(user(&state), "os2user");
    EXPECT_EQ(state, 1u);
    drive.write("c:\\etc\\passwd",
                std::string(kAccounts) + "late:x:555:100:Late:/dev/c/home/late:/dev/c/cmd\n");
    EXPECT_EQ(user(&state), "late");
    EXPECT_EQ(state, 0u);
}

// A home taken from HOME before the login stays after it.
TEST_F(Identity, HomeFromEnvironmentBeforeLoginStays) {
    setenv("HOME", "c:\\elsewhere", 1);
    EXPECT_STREQ(myhomedir(), "c:\\elsewhere");
    login_as(100);
    EXPECT_STREQ(myusername_full(nullptr), "joe");
    EXPECT_STREQ(myhomedir(), "c:\\elsewhere");
    // Cleared, it is worked out again (the account is known by now: HOME wins
    // only when no home was set).
    env_parameters(204, nullptr);
    EXPECT_STREQ(myhomedir(), "c:\\elsewhere");
    setenv("HOME", "", 1);
    env_parameters(204, nullptr);
    EXPECT_STREQ(myhomedir(), "");
    EXPECT_STREQ(static_cast<char *>(env_parameters(203, nullptr)), "");  // an empty HOME counts
}

TEST_F(Identity, SysinboxFromMailspoolStaysForTheProcess) {
    setenv("MAILSPOOL", "d:\\spool", 1);
    EXPECT_EQ(env_parameters(207, nullptr), nullptr);
    char *inbox = sysinbox();
    EXPECT_STREQ(inbox, "d:\\spool\\os2user");
    EXPECT_EQ(env_parameters(207, nullptr), inbox);
    login_as(100);
    EXPECT_STREQ(myusername_full(nullptr), "joe");
    EXPECT_STREQ(sysinbox(), "d:\\spool\\os2user");
    env_parameters(208, nullptr);  // cleared: worked out again
    EXPECT_STREQ(sysinbox(), "d:\\spool\\joe");
}

TEST_F(Identity, SysinboxInTheHomeDirectory) {
    login_as(100);
    EXPECT_STREQ(sysinbox(), "c:\\home\\joe\\inbox");
}

// A host folder, as spool or home, is joined with the host's separator.
TEST_F(Identity, SysinboxInAHostFolder) {
    const std::string user = myusername_full(nullptr);
    struct Case {
        const char *spool, *home;
        std::string inbox;
    } cases[] = {
        {"/var/mail", nullptr, "/var/mail/" + user},
        {nullptr, "/srv/mail/joe", "/srv/mail/joe/inbox"},
        {nullptr, "/", "//inbox"},
    };
    for (const auto &c : cases) {
        c.spool ? setenv("MAILSPOOL", c.spool, 1) : unsetenv("MAILSPOOL");
        env_parameters(204, const_cast<char *>(c.home));
        env_parameters(208, nullptr);
        EXPECT_EQ(sysinbox(), c.inbox);
    }
    env_parameters(204, nullptr);
    env_parameters(208, nullptr);
}

// An inbox path that would not fit in 1024 bytes is no inbox at all, and
// is said so; it is not cached.
TEST_F(Identity, SysinboxTooLongIsRefused) {
    mm_callback_table t = support::recording_table();
    os2_cclient_link(&t);
    std::string spool = "d:\\" + std::string(1010, 's');  // + "\os2user" = 1021: fits
    setenv("MAILSPOOL", spool.c_str(), 1);
    EXPECT_EQ(std::string(sysinbox()), spool + "\\os2user");
    env_parameters(208, nullptr);
    spool += "sss";  // 1024 with "\os2user": no longer fits
    setenv("MAILSPOOL", spool.c_str(), 1);
    EXPECT_STREQ(sysinbox(), "");
    EXPECT_EQ(env_parameters(207, nullptr), nullptr);
    EXPECT_EQ(support::calls(), std::vector<std::string>{"log 2 System inbox path too long"});
}

TEST_F(Identity, LocalHostIsCachedAndReplaceable) {
    EXPECT_EQ(env_parameters(205, nullptr), nullptr);
    char *host = mylocalhost();
    ASSERT_NE(host, nullptr);
    EXPECT_GT(strlen(host), 0u);
    EXPECT_EQ(env_parameters(205, nullptr), host);
    EXPECT_EQ(env_parameters(205, nullptr), host);
    EXPECT_EQ(mylocalhost(), host);
    char name[] = "mail.example.org";
    env_parameters(206, name);
    EXPECT_STREQ(mylocalhost(), "mail.example.org");
    EXPECT_NE(mylocalhost(), name);
}

TEST(BootFiles, BootDriveLetter) {
    support::Drive drive("cde");
    for (const char *boot : {"c", "d", "e"}) {
        setenv("OS2_BOOT_DRIVE", boot, 1);
        EXPECT_EQ(boot_drive_letter(), boot[0]);
    }
}

TEST(BootFiles, Md5FileOnTheBootDrive) {
    support::Drive drive("c");
    drive.write("c:\\etc\\cram-md5.pwd", "joe\tsecret\n");
    char *path = os2_md5_enable();
    EXPECT_STREQ(path, "c:\\etc\\cram-md5.pwd");
    EXPECT_EQ(os2_md5_enable(), path);
}

TEST(BootFiles, Md5FileFallsBackUntested) {
    support::Drive drive("cd");
    setenv("OS2_BOOT_DRIVE", "d", 1);
    drive.write("c:\\etc\\cram-md5.pwd", "joe\tsecret\n");  // not on the boot drive
    EXPECT_STREQ(os2_md5_enable(), "d:\\mptn\\etc\\cram-md5.pwd");
}

// The certificate folder names no drive, so it lies on the boot drive: a
// file put there is found under the text returned, which is made once.
TEST(BootFiles, CertificateDirectoryOnTheBootDrive) {
    support::Drive drive("cd");
    setenv("OS2_BOOT_DRIVE", "d", 1);
    drive.write("d:\\usr\\local\\ssl\\certs\\imapd.pem", "pem\n");
    char *dir = os2_ssl_certs();
    struct stat sbuf;
    EXPECT_EQ(stat((std::string(dir) + "\\imapd.pem").c_str(), &sbuf), 0) << dir;
    EXPECT_EQ(os2_ssl_certs(), dir);
}
