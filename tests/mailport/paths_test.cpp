// Mailbox names to paths, and lock files, in caller buffers of 1024 bytes.
#include "blocked_in.h"
#include "drive.h"
#include "process.h"
#include "recorder.h"

#include <cerrno>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <set>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

void set_home(const char *home) { env_parameters(204, const_cast<char *>(home)); }

// A caller's 1024-byte buffer with guard bytes behind it.
struct Buffer {
    char bytes[MAILTMPLEN + 64];
    Buffer() { memset(bytes, '#', sizeof bytes); }
    char *get() { return bytes; }
    bool guard_intact() const {
        for (size_t i = MAILTMPLEN; i < sizeof bytes; ++i)
            if (bytes[i] != '#') return false;
        return true;
    }
};

const char *result(char *r) { return r ? r : "(null)"; }

struct NameCase {
    const char *name, *path;
};

// What mailboxfile makes of each name with that home.
void expect_mailbox_files(const char *home, std::initializer_list<NameCase> cases) {
    unsetenv("MAILSPOOL");
    set_home(home);
    env_parameters(SET_SYSINBOX, nullptr);  // worked out again from this home
    for (auto c : cases) {
        Buffer b;
        EXPECT_STREQ(result(mailboxfile(b.get(), const_cast<char *>(c.name))), c.path) << c.name;
    }
}

}  // namespace

TEST(MailboxFile, NamesToPaths) {
    expect_mailbox_files("d:\\home\\ann",
                         {
                             {"INBOX", ""},
                             {"inbox", ""},
                             {"InBoX", ""},
                             {"INBOX2", "d:\\home\\ann\\INBOX2"},
                             {"INBOX\\x", "d:\\home\\ann\\INBOX\\x"},
                             {"INBO", "d:\\home\\ann\\INBO"},
                             {"mail\\work", "d:\\home\\ann\\mail\\work"},
                             {"\\mail\\work", "\\mail\\work"},
                             {"e:work", "e:work"},
                             {"e:\\mail\\work", "e:\\mail\\work"},
                             {"/mail/work", "d:\\home\\ann\\/mail/work"},
                             {"..\\x\\\\y", "d:\\home\\ann\\..\\x\\\\y"},
                             {"", "d:\\home\\ann\\"},
                             {"x", "d:\\home\\ann\\x"},
                             // The prebuilt drivers' name of the inbox they keep: the system inbox.
                             {"~/INBOX", "d:\\home\\ann\\inbox"},
                             {"~/inbox", "d:\\home\\ann\\~/inbox"},
                         });
}

// A home that is a host folder is joined with the host's separator.
TEST(MailboxFile, HostFolderAsHome) {
    expect_mailbox_files("/srv/mail/joe", {
                                              {"work", "/srv/mail/joe/work"},
                                              {"mail/old", "/srv/mail/joe/mail/old"},
                                              {"~/INBOX", "/srv/mail/joe/inbox"},
                                              {"c:\\box", "c:\\box"},
                                          });
    Buffer b;
    EXPECT_STREQ(mailboxdir(b.get(), const_cast<char *>("mail/"), const_cast<char *>("x")),
                 "/srv/mail/joe/mail/x");
}

TEST(MailboxFile, NoHomeAtAll) {
    unsetenv("HOME");
    Buffer b;
    EXPECT_STREQ(mailboxfile(b.get(), const_cast<char *>("work")), "\\work");
}

// A path that would not fit is refused with null: never cut, never past
// the 1024 bytes.
TEST(MailboxFile, PathsThatWouldNotFitAreRefused) {
    std::string home = "c:\\" + std::string(1000, 'h');  // 1003 characters
    set_home(home.c_str());
    struct Case {
        std::string name;
        bool fits;
    } cases[] = {
        {std::string(19, 'n'), true},   // 1003 + 1 + 19 = 1023
        {std::string(20, 'n'), false},  // 1024
        {"\\" + std::string(1022, 'a'), true},  {"\\" + std::string(1023, 'a'), false},
        {"e:" + std::string(5000, 'a'), false}, {"INBOX", true},
    };
    for (const auto &c : cases) {
        Buffer b;
        char *r = mailboxfile(b.get(), const_cast<char *>(c.name.c_str()));
        EXPECT_EQ(r != nullptr, c.fits) << c.name.size();
        if (r) {
            EXPECT_LT(strlen(r), size_t(MAILTMPLEN));
        }
        EXPECT_TRUE(b.guard_intact()) << c.name.size();
    }
}

TEST(MailboxDir, DirectoryAndName) {
    set_home("d:\\home\\ann");
    std::string n256(256, 'n'), n257(257, 'n');
    struct Case {
        const char *dir, *name, *path;
    } cases[] = {
        {nullptr, nullptr, "d:\\home\\ann"},
        {"mail\\", "work", "d:\\home\\ann\\mail\\work"},
        {nullptr, "INBOX", ""},
        {"", "INBOX", ""},
        {"e:\\box\\", nullptr, "e:\\box\\"},
        {"mail", "work", "d:\\home\\ann\\mailwork"},
        {nullptr, n257.c_str(), nullptr},
        {n257.c_str(), "x", nullptr},
        {n257.c_str(), nullptr, nullptr},
    };
    for (auto c : cases) {
        Buffer b;
        char *r = mailboxdir(b.get(), const_cast<char *>(c.dir), const_cast<char *>(c.name));
        if (c.path) {
            EXPECT_STREQ(result(r), c.path) << result(const_cast<char *>(c.dir));
        } else {
            EXPECT_EQ(r, nullptr);
        }
    }
    Buffer b;
    EXPECT_STREQ(mailboxdir(b.get(), nullptr, n256.data()), ("d:\\home\\ann\\" + n256).c_str());
}

TEST(MailboxDir, TooLongHomeIsRefused) {
    std::string home = "c:\\" + std::string(1030, 'h');
    set_home(home.c_str());
    for (const char *name : {(const char *)nullptr, "x"}) {
        Buffer b;
        EXPECT_EQ(mailboxdir(b.get(), nullptr, const_cast<char *>(name)), nullptr);
        EXPECT_TRUE(b.guard_intact());
    }
}

namespace {

class Locks : public testing::Test {
protected:
    support::Drive drive{"cde"};
    void SetUp() override {
        drive.make_dirs("d:\\tmp");
        drive.make_dirs("d:\\temp");
        drive.make_dirs("c:\\TMP");
        unsetenv("TMP");
        unsetenv("TEMP");
    }
    // Whether another open of the host file could take the lock now.
    bool other_can_lock(const std::string &host, int op) {
        int fd = ::open(host.c_str(), O_RDWR);
        if (fd < 0) return false;
        bool ok = flock(fd, op | LOCK_NB) == 0;
        close(fd);
        return ok;
    }
};

}  // namespace

TEST_F(Locks, LockDirectoryAndName) {
    struct Case {
        const char *tmp, *temp, *lock;
    } cases[] = {
        {"d:\\tmp", nullptr, "d:\\tmp\\e!!mail!work"},
        {"d:\\tmp\\", nullptr, "d:\\tmp\\e!!mail!work"},
        {"d:\\tmp", "d:\\temp", "d:\\tmp\\e!!mail!work"},
        {nullptr, "d:\\temp", "d:\\temp\\e!!mail!work"},
        {"", "d:\\temp", "d:\\temp\\e!!mail!work"},
        {"", nullptr, "c:\\TMP\\e!!mail!work"},
        {"", "", "c:\\TMP\\e!!mail!work"},
        {nullptr, nullptr, "c:\\TMP\\e!!mail!work"},
    };
    for (auto c : cases) {
        c.tmp ? setenv("TMP", c.tmp, 1) : unsetenv("TMP");
        c.temp ? setenv("TEMP", c.temp, 1) : unsetenv("TEMP");
        char lock[MAILTMPLEN];
        long pid = 4711;
        int fd = lockname(lock, const_cast<char *>("e:\\mail/work"), 0, &pid);
        EXPECT_STREQ(lock, c.lock);
        EXPECT_EQ(pid, 0);
        ASSERT_GE(fd, 0);
        struct stat sb;
        ASSERT_EQ(::stat(drive.host(c.lock).c_str(), &sb), 0) << c.lock;
        EXPECT_EQ(sb.st_mode & 0777, 0666u);  // for every user who may write the mailbox
        unlockfd(fd, lock);
        EXPECT_NE(::access(drive.host(c.lock).c_str(), F_OK), 0) << c.lock;
    }
}

TEST_F(Locks, OperationsTakeTheRequestedLock) {
    setenv("TMP", "d:\\tmp", 1);
    std::string host = drive.host("d:\\tmp\\e!!mail!work");
    struct Case {
        int op;
        bool other_shared, other_exclusive;
    } cases[] = {
        {0, true, true},
        {LOCK_SH, true, false},
        {LOCK_EX, false, false},
    };
    for (auto c : cases) {
        char lock[MAILTMPLEN];
        int fd = lockname(lock, const_cast<char *>("e:\\mail\\work"), c.op, nullptr);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(other_can_lock(host, LOCK_SH), c.other_shared) << c.op;
        EXPECT_EQ(other_can_lock(host, LOCK_EX), c.other_exclusive) << c.op;
        unlockfd(fd, lock);
        EXPECT_TRUE(other_can_lock(host, LOCK_EX) == false);  // the file is gone
    }
}

TEST_F(Locks, FailuresGiveANegativeDescriptor) {
    char lock[MAILTMPLEN + 64];
    memset(lock, '#', sizeof lock);
    // A lock directory that does not exist is not created.
    setenv("TMP", "d:\\missing", 1);
    EXPECT_LT(lockname(lock, const_cast<char *>("e:\\box"), 2, nullptr), 0);
    EXPECT_NE(::access(drive.host("d:\\missing").c_str(), F_OK), 0);
    // A lock path that would not fit is refused, within the buffer.
    setenv("TMP", ("d:\\" + std::string(1000, 't')).c_str(), 1);
    std::string file = "e:\\" + std::string(40, 'f');
    errno = 0;
    memset(lock, '#', sizeof lock);
    EXPECT_LT(lockname(lock, file.data(), 0, nullptr), 0);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(lock[0], '\0');
    for (size_t i = MAILTMPLEN; i < sizeof lock; ++i) ASSERT_EQ(lock[i], '#');
    // A lock directory that is a file (refused even to root).
    drive.write("d:\\plain", "x");
    setenv("TMP", "d:\\plain", 1);
    EXPECT_LT(lockname(lock, const_cast<char *>("e:\\box"), 0, nullptr), 0);
}

TEST_F(Locks, UnlockWhenTheFileIsAlreadyGone) {
    setenv("TMP", "d:\\tmp", 1);
    char lock[MAILTMPLEN];
    int fd = lockname(lock, const_cast<char *>("e:\\box"), 2, nullptr);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::unlink(drive.host("d:\\tmp\\e!!box").c_str()), 0);
    unlockfd(fd, lock);
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);  // closed all the same
    EXPECT_EQ(errno, EBADF);
}

// The prebuilt drivers lock by descriptor: the lock file is named after the
// name the mailbox was opened under.
TEST_F(Locks, LockByDescriptorUsesTheOpenedName) {
    setenv("TMP", "d:\\tmp", 1);
    drive.write("e:\\mail\\work", "");
    int mbx = open("e:\\mail\\work", O_RDWR);
    ASSERT_GE(mbx, 0);
    char lock[MAILTMPLEN];
    int ld = lockfd(mbx, lock, LOCK_EX);
    ASSERT_GE(ld, 0);
    EXPECT_STREQ(lock, "d:\\tmp\\e!!mail!work");
    std::string host = drive.host(lock);
    EXPECT_FALSE(other_can_lock(host, LOCK_SH));

    // A non-blocking request that someone else holds is refused.
    char lock2[MAILTMPLEN];
    EXPECT_LT(lockfd(mbx, lock2, LOCK_SH | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    unlockfd(ld, lock);
    EXPECT_NE(::access(host.c_str(), F_OK), 0);

    // A descriptor that was not opened by name has no lock.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    EXPECT_LT(lockfd(p[0], lock, LOCK_EX), 0);
    close(p[0]);
    close(p[1]);
    close(mbx);
}

// Every spelling of one mailbox file gives one lock file; a lock directory
// that is a host folder holds the lock file inside it.
TEST_F(Locks, LockNameFoldsTheDriveAsTheDriveMapDoes) {
    std::string host_tmp = drive.dir().file("hosttmp");
    mkdir(host_tmp.c_str(), 0700);
    struct Case {
        std::string tmp;
        const char *file;
        std::string lock;
    } cases[] = {
        {"d:\\tmp", "c:\\home\\joe\\work", "d:\\tmp\\c!!home!joe!work"},
        {"d:\\tmp", "C:\\home\\joe\\work", "d:\\tmp\\c!!home!joe!work"},
        {"d:\\tmp", "C:/home/joe/work", "d:\\tmp\\c!!home!joe!work"},
        {"d:\\tmp", "c:home\\joe\\work", "d:\\tmp\\c!!home!joe!work"},
        {"d:\\tmp", "\\home\\joe\\work", "d:\\tmp\\c!!home!joe!work"},  // boot drive c
        {"d:\\tmp", "E:\\mail\\work", "d:\\tmp\\e!!mail!work"},
        {"d:\\tmp", "E:", "d:\\tmp\\e!!"},
        {"d:\\tmp", "mail\\work", "d:\\tmp\\c!!home!mail!work"},  // in the working folder c:\\home
        {"d:/tmp/", "c:\\work", "d:/tmp/c!!work"},
        {host_tmp, "C:\\home\\joe\\work", host_tmp + "/c!!home!joe!work"},
        {host_tmp + "/", "c:\\home\\joe\\work", host_tmp + "/c!!home!joe!work"},
    };
    drive.make_dirs("c:\\home");
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("c:\\home"), 0);
    for (const auto &c : cases) {
        setenv("TMP", c.tmp.c_str(), 1);
        char lock[MAILTMPLEN];
        int fd = lockname(lock, const_cast<char *>(c.file), LOCK_EX, nullptr);
        EXPECT_EQ(lock, c.lock) << c.file;
        ASSERT_GE(fd, 0) << c.file;
        std::string host = c.lock[0] == '/' ? c.lock : drive.host(c.lock);
        EXPECT_EQ(::access(host.c_str(), F_OK), 0) << host;
        unlockfd(fd, lock);
        EXPECT_NE(::access(host.c_str(), F_OK), 0) << host;
    }
    ASSERT_EQ(chdir(cwd), 0);
    // With TEMP too, and with no backslash left in the host folder.
    unsetenv("TMP");
    setenv("TEMP", host_tmp.c_str(), 1);
    char lock[MAILTMPLEN];
    int fd = lockname(lock, const_cast<char *>("c:\\box"), 0, nullptr);
    EXPECT_STREQ(lock, (host_tmp + "/c!!box").c_str());
    unlockfd(fd, lock);
}

// A lock that is refused without waiting gives no descriptor, in place of
// one that looks as if it held the lock (the mbox driver asks so).
TEST_F(Locks, ARefusedLockGivesNoDescriptor) {
    setenv("TMP", "d:\\tmp", 1);
    char held[MAILTMPLEN], lock[MAILTMPLEN];
    int fd = lockname(held, const_cast<char *>("e:\\box"), LOCK_EX, nullptr);
    ASSERT_GE(fd, 0);
    for (int op : {LOCK_EX | LOCK_NB, LOCK_SH | LOCK_NB}) {
        errno = 0;
        EXPECT_LT(lockname(lock, const_cast<char *>("e:\\box"), op, nullptr), 0) << op;
        EXPECT_EQ(errno, EWOULDBLOCK);
    }
    unlockfd(fd, held);
    fd = lockname(lock, const_cast<char *>("E:/box"), LOCK_EX | LOCK_NB, nullptr);
    EXPECT_GE(fd, 0);
    unlockfd(fd, lock);
}

// Shared holders: the lock file stays while any of them has it, and the last
// one to leave removes it.
TEST_F(Locks, TheLastHolderRemovesTheLockFile) {
    setenv("TMP", "d:\\tmp", 1);
    std::string host = drive.host("d:\\tmp\\e!!box");
    char a[MAILTMPLEN], b[MAILTMPLEN];
    int fa = lockname(a, const_cast<char *>("e:\\box"), LOCK_SH, nullptr);
    int fb = lockname(b, const_cast<char *>("e:\\box"), LOCK_SH, nullptr);
    ASSERT_GE(fa, 0);
    ASSERT_GE(fb, 0);
    unlockfd(fa, a);
    EXPECT_EQ(::access(host.c_str(), F_OK), 0);
    EXPECT_FALSE(other_can_lock(host, LOCK_EX));  // b's lock is on the named file
    unlockfd(fb, b);
    EXPECT_NE(::access(host.c_str(), F_OK), 0);
}

namespace {

// One byte through a pipe, to take turns with a child process.
void signal_pipe(int fd) { (void)!write(fd, "x", 1); }
bool await_pipe(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 10000) == 1 && read(fd, &c, 1) == 1;
}

}  // namespace

// The holder unlocks while another process waits for the lock (in lockname,
// or in its own flock after an open-only lockname). The waiter then holds
// the one lock: a third process is refused, and the file stays until the
// waiter leaves.
TEST_F(Locks, AWaiterGetsTheLockThatWasReleased) {
    setenv("TMP", "d:\\tmp", 1);
    char box[] = "c:\\home\\joe\\work";
    std::string host = drive.host("d:\\tmp\\c!!home!joe!work");
    for (int op : {LOCK_EX, LOCK_SH, 0}) {
        SCOPED_TRACE(op);
        char lock[MAILTMPLEN];
        int holder = lockname(lock, box, LOCK_EX, nullptr);
        ASSERT_GE(holder, 0);
        int to_child[2], from_child[2];
        ASSERT_EQ(pipe(to_child), 0);
        ASSERT_EQ(pipe(from_child), 0);
        support::InChild waiter(
            [&] {
                close(holder);  // the parent's: its lock goes with the parent's close
                char mine[MAILTMPLEN];
                int fd = lockname(mine, box, op, nullptr);
                if (op == 0) {  // open only: the caller locks, after the holder has gone
                    signal_pipe(from_child[1]);
                    await_pipe(to_child[0]);
                    if (fd < 0 || flock(fd, LOCK_EX) != 0) _exit(1);
                }
                signal_pipe(from_child[1]);
                await_pipe(to_child[0]);
                unlockfd(fd, mine);
                if (fd < 0) _exit(1);
                return std::string();
            },
            {.alarm_seconds = 30});
        if (op == 0) {
            ASSERT_TRUE(await_pipe(from_child[0]));
        } else {
            ASSERT_TRUE(support::waits_for_a_lock(waiter.pid()));
        }
        unlockfd(holder, lock);
        if (op == 0) signal_pipe(to_child[1]);
        ASSERT_TRUE(await_pipe(from_child[0]));  // the waiter holds its lock now

        char other[MAILTMPLEN];
        int probe = lockname(other, box, 0, nullptr);
        ASSERT_GE(probe, 0);
        EXPECT_NE(flock(probe, LOCK_EX | LOCK_NB), 0) << "two holders of one lock";
        unlockfd(probe, other);
        EXPECT_EQ(::access(host.c_str(), F_OK), 0);

        signal_pipe(to_child[1]);
        EXPECT_EQ(waiter.wait().status, 0);
        EXPECT_NE(::access(host.c_str(), F_OK), 0);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) close(fd);
    }
}

namespace {

// The lock file that lockname names for a mailbox file, "" when it gives none.
std::string lock_of(const std::string &file) {
    char lock[MAILTMPLEN];
    int fd = lockname(lock, const_cast<char *>(file.c_str()), 0, nullptr);
    std::string name = fd >= 0 ? lock : "";
    if (fd >= 0) unlockfd(fd, lock);
    return name;
}

}  // namespace

// Every name of one mailbox file meets at one lock, by name or by an open
// descriptor; names of other files have locks of their own.
TEST_F(Locks, EveryNameOfAFileMeetsAtOneLock) {
    setenv("TMP", "d:\\tmp", 1);
    drive.write("c:\\home\\joe\\work", "");
    drive.write("c:\\home\\joe\\Work", "");
    drive.write("c:\\home\\joe\\a!b", "");
    drive.write("c:\\home\\joe\\a\\b", "");
    ASSERT_EQ(::symlink(".", drive.host("c:\\home\\joe\\lnk").c_str()), 0);
    const std::string linked = drive.root() + "/l";  // drive l: a link to drive c
    ASSERT_EQ(::symlink(drive.host("c:").c_str(), linked.c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("c:\\home\\joe"), 0);
    const std::string one = "d:\\tmp\\c!!home!joe!work";
    for (const char *name :
         {"c:\\home\\joe\\work", "C:/home/joe/work", "\\home\\joe\\work", "work", "./work",
          "lnk\\work", "c:\\home\\joe\\lnk\\work", "l:\\home\\joe\\work", "c:\\home\\\\joe\\work",
          "c:\\home\\joe\\.\\work", "c:\\home\\ann\\..\\joe\\work"}) {
        EXPECT_EQ(lock_of(name), one) << name;
    }
    // Held by one name, refused to every other.
    char held[MAILTMPLEN], lock[MAILTMPLEN];
    int fd = lockname(held, const_cast<char *>("l:\\home\\joe\\lnk\\work"), LOCK_EX, nullptr);
    ASSERT_GE(fd, 0);
    int box = open("c:\\home\\\\joe\\.\\work", O_RDWR);
    ASSERT_GE(box, 0);
    EXPECT_LT(lockfd(box, lock, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_EQ(lock, one);
    unlockfd(fd, held);
    fd = lockfd(box, lock, LOCK_EX | LOCK_NB);
    EXPECT_GE(fd, 0);
    unlockfd(fd, lock);
    close(box);

    std::set<std::string> others;
    for (const char *name : {"work", "Work", "a!b", "a\\b", "a"}) others.insert(lock_of(name));
    EXPECT_EQ(others.size(), 5u);
    EXPECT_EQ(others.count(""), 0u);
    ASSERT_EQ(chdir(cwd), 0);
}

// A lock file's name is at most one host file name long: a longer one, or
// one whose path could be read two ways, keeps its start and gets the
// SHA-256 of the full name behind "!!".
TEST_F(Locks, LongAndAmbiguousNamesAreHashed) {
    setenv("TMP", "d:\\tmp", 1);
    auto sha256 = [](const std::string &text) {
        support::Result r = support::run({"sha256sum"}, text);
        return r.out.substr(0, 64);
    };
    // 260 characters: "c:\" and folders of 50 and a file of the rest.
    std::string folders = "c:\\" + std::string(50, 'f') + "\\" + std::string(50, 'g') + "\\";
    std::string long_path = folders + std::string(260 - folders.size(), 'm');
    std::string plain = long_path;
    for (char &c : plain)
        if (c == '\\' || c == ':') c = '!';
    std::string at_limit = "c:\\" + std::string(252, 'x');  // a plain name of 255 bytes
    struct Case {
        std::string file, name;
    } cases[] = {
        {long_path, plain.substr(0, 189) + "!!" + sha256(long_path)},
        {at_limit, "c!!" + std::string(252, 'x')},
        {at_limit + "y", "c!!" + std::string(186, 'x') + "!!" + sha256(at_limit + "y")},
        {"c:\\a!b", "c!!a!b!!" + sha256("c:\\a!b")},
        {"c:\\a\\b", "c!!a!b"},
        {"c:\\x:y", "c!!x!y!!" + sha256("c:\\x:y")},
    };
    for (const auto &c : cases) {
        drive.make_dirs(c.file.substr(0, c.file.rfind('\\')));
        char lock[MAILTMPLEN];
        int fd = lockname(lock, const_cast<char *>(c.file.c_str()), LOCK_EX, nullptr);
        ASSERT_GE(fd, 0) << c.file << ": " << strerror(errno);
        EXPECT_EQ(lock, "d:\\tmp\\" + c.name) << c.file;
        EXPECT_LE(c.name.size(), 255u);
        EXPECT_TRUE(drive.exists(lock));
        unlockfd(fd, lock);
        EXPECT_FALSE(drive.exists(lock));
    }
}

// A relative TMP or TEMP would be another folder in each working folder: it
// is passed over, and every process finds the same lock.
TEST_F(Locks, RelativeLockFoldersArePassedOver) {
    drive.make_dirs("c:\\a\\tmp");
    drive.make_dirs("c:\\b\\tmp");
    struct Case {
        const char *tmp, *temp, *lock;
    } cases[] = {
        {"tmp", nullptr, "c:\\TMP\\e!!box"},
        {"tmp", "d:\\temp", "d:\\temp\\e!!box"},
        {"..\\tmp", "tmp", "c:\\TMP\\e!!box"},
        {"d:tmp", nullptr, "d:tmp\\e!!box"},  // on drive d: not relative
    };
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    for (auto c : cases) {
        c.tmp ? setenv("TMP", c.tmp, 1) : unsetenv("TMP");
        c.temp ? setenv("TEMP", c.temp, 1) : unsetenv("TEMP");
        for (const char *folder : {"c:\\a", "c:\\b"}) {
            ASSERT_EQ(chdir(folder), 0);
            EXPECT_EQ(lock_of("e:\\box"), c.lock) << c.tmp << " in " << folder;
        }
    }
    ASSERT_EQ(chdir(cwd), 0);
}

// A lock that cannot be taken is reported in one line that names the lock
// file and the cause; one that another process holds is an answer, not a fault.
TEST_F(Locks, FailuresAreLoggedOnce) {
    drive.write("d:\\plain", "x");
    std::string long_tmp = "d:\\" + std::string(1020, 't');
    struct Case {
        std::string tmp;
        std::vector<std::string> logged;
    } cases[] = {
        {"d:\\missing", {"Can't open lock file d:\\missing\\e!!box: No such file or directory"}},
        {"d:\\plain", {"Can't open lock file d:\\plain\\e!!box: Not a directory"}},
        {long_tmp, {"Can't make lock file " + long_tmp + "\\e!!box: File name too long"}},
    };
    for (const auto &c : cases) {
        setenv("TMP", c.tmp.c_str(), 1);
        support::link_log_recorder();
        char lock[MAILTMPLEN];
        EXPECT_LT(lockname(lock, const_cast<char *>("e:\\box"), LOCK_EX, nullptr), 0);
        EXPECT_EQ(support::logged(WARN), c.logged);
        EXPECT_EQ(support::calls().size(), 1u);
    }
    setenv("TMP", "d:\\tmp", 1);
    char held[MAILTMPLEN], lock[MAILTMPLEN];
    int fd = lockname(held, const_cast<char *>("e:\\box"), LOCK_EX, nullptr);
    ASSERT_GE(fd, 0);
    support::link_log_recorder();
    EXPECT_LT(lockname(lock, const_cast<char *>("e:\\box"), LOCK_EX | LOCK_NB, nullptr), 0);
    EXPECT_EQ(errno, EWOULDBLOCK);
    EXPECT_TRUE(support::calls().empty());
    unlockfd(fd, held);
}

// Lock files are made for every user who may write the mailbox, whatever the
// umask, with the mode that mail_parameters sets; one that another user left
// with a narrower mode still gives the one lock.
TEST_F(Locks, LockFilesForEveryUser) {
    setenv("TMP", "d:\\tmp", 1);
    chmod(drive.host("d:\\tmp").c_str(), 01777);
    chmod(drive.root().c_str(), 0755);
    chmod(drive.host("d:").c_str(), 0755);
    mode_t umask_before = umask(077);
    struct Case {
        long protection;
        mode_t mode;
    } cases[] = {{0, 0666}, {0660, 0660}, {0666, 0666}};
    for (auto c : cases) {
        if (c.protection)
            mail_parameters(nullptr, SET_LOCKPROTECTION, reinterpret_cast<void *>(c.protection));
        char lock[MAILTMPLEN];
        int fd = lockname(lock, const_cast<char *>("e:\\box"), LOCK_EX, nullptr);
        ASSERT_GE(fd, 0);
        struct stat sb;
        ASSERT_EQ(::stat(drive.host(lock).c_str(), &sb), 0);
        EXPECT_EQ(sb.st_mode & 0777, c.mode) << std::oct << c.protection;
        unlockfd(fd, lock);
    }
    umask(umask_before);
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be another user";
    // Left by root at 0644: nobody opens it to read, and the lock holds both ways.
    drive.write("d:\\tmp\\e!!box", "", 0644);
    char lock[MAILTMPLEN];
    int mine = lockname(lock, const_cast<char *>("e:\\box"), 0, nullptr);
    ASSERT_GE(mine, 0);
    auto other = support::in_child(
        [] {
            if (setgid(65534) != 0 || setuid(65534) != 0) return std::string("no setuid");
            char theirs[MAILTMPLEN];
            int fd = lockname(theirs, const_cast<char *>("E:/box"), LOCK_EX, nullptr);
            if (fd < 0) return std::string("refused: ") + strerror(errno);
            sleep(1);  // held while the parent tries
            unlockfd(fd, theirs);
            return std::string("locked");
        },
        [&](pid_t) {
            EXPECT_TRUE(support::eventually([&] {
                if (flock(mine, LOCK_EX | LOCK_NB) != 0) return true;
                flock(mine, LOCK_UN);
                return false;
            }));
        });
    EXPECT_EQ(other.text, "locked");
    EXPECT_EQ(flock(mine, LOCK_EX | LOCK_NB), 0);
    unlockfd(mine, lock);
}
