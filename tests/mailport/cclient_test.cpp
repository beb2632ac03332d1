// c-client itself running on the layer: a program that links the library,
// binds its callbacks and uses only c-client's own calls.
#include "drive.h"
#include "process.h"
#include "recorder.h"
#include "lyspwd.h"

#include <algorithm>
#include <dirent.h>
#include <filesystem>
#include <grp.h>
#include <functional>
#include <poll.h>
#include <set>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
extern DRIVER mbxdriver, tenexdriver, mtxdriver, unixdriver, dummydriver;
}

using support::calls;
using support::calls_starting;

namespace {

constexpr const char *kMessage = "From: Ann <ann@example.org>\r\n"
                                 "To: Joe <joe@example.org>\r\n"
                                 "Subject: hello\r\n"
                                 "\r\n"
                                 "First line.\r\n"
                                 "Second line.\r\n";

// The lock files standing in TMP whenever a callback was made.
std::set<std::string> &locks_seen() {
    static std::set<std::string> seen;
    return seen;
}

const support::Drive *the_drive = nullptr;

void note_locks() {
    if (DIR *d = opendir(the_drive->host("c:\\tmp").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') locks_seen().insert(e->d_name);
        closedir(d);
    }
}

mm_callback_table watching_table() {
    static mm_callback_table recorder = support::recording_table();
    mm_callback_table t = recorder;
    t.exists = [](MAILSTREAM *s, unsigned long n) {
        note_locks();
        recorder.exists(s, n);
    };
    t.critical = [](MAILSTREAM *s) {
        note_locks();
        recorder.critical(s);
    };
    t.nocritical = [](MAILSTREAM *s) {
        note_locks();
        recorder.nocritical(s);
    };
    t.log = [](char *s, long type) {
        note_locks();
        recorder.log(s, type);
    };
    return t;
}

class CClient : public testing::Test {
protected:
    support::Drive drive{"c"};
    void SetUp() override {
        the_drive = &drive;
        drive.make_dirs("c:\\home\\joe");
        drive.make_dirs("c:\\tmp");
        setenv("TMP", "c:\\tmp", 1);
        unsetenv("TEMP");
        unsetenv("HOME");
        unsetenv("MAILSPOOL");
        mm_callback_table t = watching_table();
        os2_cclient_link(&t);
        for (DRIVER *d : {&mbxdriver, &tenexdriver, &mtxdriver, &unixdriver, &dummydriver})
            mail_link(d);
    }
};

}  // namespace

// Who the user is: set by the program with env_init, or recorded at a login
// and then read from the account file.
enum class User { FromEnvInit, FromLogin };

class Mailboxes : public CClient, public testing::WithParamInterface<User> {
protected:
    void SetUp() override {
        CClient::SetUp();
        if (GetParam() == User::FromEnvInit) {
            env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
        } else {
            drive.write("c:\\etc\\passwd",
                        "joe:aaXXXXXXXXXXX:100:100:Joe:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
            passwd pw{};
            pw.pw_uid = 100;
            loginpw(&pw, 0, nullptr);
        }
    }
};

TEST_P(Mailboxes, CreateAppendFetchListStatus) {
    char work[] = "work", archive[] = "c:\\home\\joe\\archive", nested[] = "mail/old";
    ASSERT_TRUE(mail_create(nullptr, work));
    ASSERT_TRUE(mail_create(nullptr, archive));
    ASSERT_TRUE(mail_create(nullptr, nested));
    char by_path[] = "c:\\home\\joe\\bypath";
    ASSERT_TRUE(path_create(nullptr, by_path));
    EXPECT_FALSE(path_create(nullptr, by_path));  // exists already
    EXPECT_STREQ(myusername_full(nullptr), "joe");
    // New local mailboxes are made in mbx format, under the home on drive C.
    EXPECT_EQ(drive.read("c:\\home\\joe\\work").substr(0, 5), "*mbx*");
    EXPECT_EQ(drive.read("c:\\home\\joe\\archive").substr(0, 5), "*mbx*");
    EXPECT_EQ(drive.read("c:\\home\\joe\\mail\\old").substr(0, 5), "*mbx*");
    EXPECT_EQ(drive.read("c:\\home\\joe\\bypath").substr(0, 5), "*mbx*");

    STRING msg;
    INIT(&msg, mail_string, const_cast<char *>(kMessage), strlen(kMessage));
    locks_seen().clear();
    ASSERT_TRUE(mail_append(nullptr, work, &msg));  // no date: now
    // While the mailbox was locked its lock file stood in TMP under its
    // full path's name; it is gone afterwards.
    EXPECT_EQ(locks_seen(), std::set<std::string>{"c!!home!joe!work"});
    EXPECT_FALSE(drive.exists("c:\\tmp\\c!!home!joe!work"));

    calls().clear();
    mail_status(nullptr, work, SA_MESSAGES | SA_RECENT | SA_UNSEEN);
    EXPECT_EQ(calls_starting("status"), std::vector<std::string>{"status work 1 1 1"});

    calls().clear();
    MAILSTREAM *s = mail_open(nullptr, work, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->nmsgs, 1u);
    EXPECT_FALSE(calls_starting("exists 1").empty());
    unsigned long len = 0;
    std::string text = mail_fetchheader_full(s, 1, nullptr, &len, FT_PEEK);
    text += mail_fetchtext_full(s, 1, &len, FT_PEEK);
    EXPECT_EQ(text, kMessage);
    ENVELOPE *env = mail_fetchstructure_full(s, 1, nullptr, 0);
    ASSERT_NE(env, nullptr);
    EXPECT_STREQ(env->subject, "hello");
    MESSAGECACHE *elt = mail_elt(s, 1);
    time_t now = time(nullptr);
    EXPECT_EQ(elt->year + BASEYEAR, localtime(&now)->tm_year + 1900);
    mail_close(s);
    EXPECT_FALSE(drive.exists("c:\\tmp\\c!!home!joe!work"));

    struct Listing {
        const char *pattern;
        std::vector<std::string> expected;
    } listings[] = {
        {"%",
         {"list / archive 9", "list / bypath 9", "list / mail 34", "list / work 9",
          "list 0 INBOX 1"}},
        {"*",
         {"list / archive 9", "list / bypath 9", "list / mail 34", "list / mail/old 9",
          "list / work 9", "list 0 INBOX 1"}},
    };
    for (const auto &l : listings) {
        calls().clear();
        mail_list(nullptr, const_cast<char *>(""), const_cast<char *>(l.pattern));
        auto got = calls_starting("list");
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, l.expected) << l.pattern;
    }

    calls().clear();
    EXPECT_EQ(mail_open(nullptr, const_cast<char *>("nosuch"), 0), nullptr);
    EXPECT_EQ(calls_starting("log"),
              std::vector<std::string>{"log 2 Can't open mailbox nosuch: no such mailbox"});
}

INSTANTIATE_TEST_SUITE_P(Users, Mailboxes, testing::Values(User::FromEnvInit, User::FromLogin),
                         [](const auto &info) {
                             return info.param == User::FromEnvInit ? "EnvInit" : "Login";
                         });

namespace {

// A process of its own that runs body and exits 0 when it returns true. It
// ends with _exit, so the test's drive stays to the parent.
std::unique_ptr<support::InChild> start_process(const std::function<bool()> &body) {
    support::ChildOptions options;
    options.alarm_seconds = 60;
    return std::make_unique<support::InChild>(
        [body] {
            if (!body()) _exit(1);
            return std::string();
        },
        options);
}

bool finished_well(support::InChild &process) { return process.wait().status == 0; }

std::string subject(const char *tag, int n) { return tag + std::string(" ") + std::to_string(n); }

std::string numbered_message(const std::string &subject) {
    return "From: Ann <ann@example.org>\r\nSubject: " + subject + "\r\n\r\nBody of " + subject +
           ".\r\n";
}

bool append(const char *box, const std::string &text, const char *flags = nullptr) {
    STRING msg;
    INIT(&msg, mail_string, const_cast<char *>(text.data()), text.size());
    return mail_append_full(nullptr, const_cast<char *>(box), const_cast<char *>(flags), nullptr,
                            &msg);
}

// The subjects of the messages in a mailbox, each as often as it is there;
// "<unreadable>" for a mailbox that does not open.
std::multiset<std::string> subjects(const char *box) {
    MAILSTREAM *s = mail_open(nullptr, const_cast<char *>(box), OP_READONLY);
    if (!s) return {"<unreadable>"};
    std::multiset<std::string> found;
    for (unsigned long i = 1; i <= s->nmsgs; ++i) {
        ENVELOPE *env = mail_fetchstructure_full(s, i, nullptr, 0);
        found.insert(env && env->subject ? env->subject : "<no subject>");
    }
    mail_close(s);
    return found;
}

}  // namespace

// Two processes append to one mbx mailbox at once, by the same name or by two
// spellings of it, with or without a third that opens, checks and expunges
// it meanwhile. Each append takes the mailbox's lock: every message arrives,
// once, and the mailbox stays readable.
TEST_F(CClient, ConcurrentAppendsLoseNothing) {
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    struct Case {
        const char *first, *second;
        int each;
        bool checker;
    } cases[] = {
        {"work", "work", 200, false},
        {"work", "C:\\home\\joe\\work", 100, false},
        {"c:\\home\\joe\\work", "work", 200, true},
    };
    for (const auto &c : cases) {
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE(std::string(c.second) + (c.checker ? ", checked" : "") + ", round " +
                         std::to_string(round));
            unlink(drive.host("c:\\home\\joe\\work").c_str());
            ASSERT_TRUE(mail_create(nullptr, const_cast<char *>("work")));
            // Deleted messages, so that the checker's expunges rewrite the file.
            for (int i = 0; i < 20; ++i)
                ASSERT_TRUE(append("work", numbered_message("seed"), "\\Deleted"));
            int running[2];
            ASSERT_EQ(pipe(running), 0);
            std::unique_ptr<support::InChild> checker;
            if (c.checker) {
                checker = start_process([&] {
                    close(running[1]);
                    pollfd done{running[0], POLLIN, 0};
                    for (int i = 0; i < 5000 && poll(&done, 1, 0) == 0; ++i) {
                        MAILSTREAM *s = mail_open(nullptr, const_cast<char *>("work"), 0);
                        if (!s) return false;
                        mail_check(s);
                        mail_expunge(s);
                        mail_close(s);
                    }
                    return true;
                });
            }
            close(running[0]);
            std::multiset<std::string> expected;
            std::vector<std::unique_ptr<support::InChild>> appenders;
            for (auto [box, tag] : {std::pair{c.first, "one"}, std::pair{c.second, "two"}}) {
                for (int i = 0; i < c.each; ++i) expected.insert(subject(tag, i));
                appenders.push_back(start_process([&, box, tag] {
                    close(running[1]);
                    for (int i = 0; i < c.each; ++i)
                        if (!append(box, numbered_message(subject(tag, i)))) return false;
                    return true;
                }));
            }
            for (auto &p : appenders) {
                EXPECT_TRUE(finished_well(*p)) << "an append failed";
            }
            close(running[1]);
            if (checker) {
                EXPECT_TRUE(finished_well(*checker)) << "an open failed";
            }
            std::multiset<std::string> found = subjects("work");
            found.erase("seed");
            EXPECT_EQ(found.size(), expected.size());
            EXPECT_TRUE(found == expected);
        }
    }
    // The last one out removed the lock file.
    EXPECT_FALSE(drive.exists("c:\\tmp\\c!!home!joe!work"));
}

// The traditional-format driver keeps a mailbox's lock for as long as it has
// the mailbox open for writing, and asks for it without waiting: a second
// process gets the mailbox read-only, until the first has closed it.
TEST_F(CClient, ATraditionalMailboxIsWrittenByOneProcessAtATime) {
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    drive.write("c:\\home\\joe\\incoming",
                "From ann@example.org Mon Dec 21 10:00:01 2026\nSubject: m1\n\nbody\n\n");
    auto opened_read_only = [] {
        MAILSTREAM *s = mail_open(nullptr, const_cast<char *>("incoming"), 0);
        bool ro = s && s->rdonly;
        if (s) mail_close(s);
        return ro;
    };
    MAILSTREAM *s = mail_open(nullptr, const_cast<char *>("incoming"), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(s->rdonly);
    EXPECT_TRUE(finished_well(*start_process(opened_read_only)));
    mail_close(s);
    EXPECT_FALSE(finished_well(*start_process(opened_read_only)));
}

// INBOX is the system inbox, in mbx format when it is new: the first append
// creates it (c-client itself refuses to create INBOX by that name), and it
// opens, fetches, expunges, lists and reports its status like any mailbox.
TEST_F(CClient, InboxInTheDefaultFormatOnAFreshDrive) {
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    char inbox[] = "INBOX";
    struct Case {
        const char *mailspool, *path;
    } cases[] = {{nullptr, "c:\\home\\joe\\inbox"}, {"c:\\spool", "c:\\spool\\joe"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        c.mailspool ? setenv("MAILSPOOL", c.mailspool, 1) : unsetenv("MAILSPOOL");
        if (c.mailspool) drive.make_dirs(c.mailspool);
        env_parameters(SET_SYSINBOX, nullptr);  // worked out again from MAILSPOOL
        calls().clear();
        EXPECT_FALSE(mail_create(nullptr, inbox));
        EXPECT_EQ(calls_starting("log"), std::vector<std::string>{"log 2 Can't create INBOX"});
        EXPECT_FALSE(drive.exists(c.path));

        ASSERT_TRUE(append(inbox, numbered_message("first")));
        ASSERT_TRUE(append(inbox, numbered_message("second")));
        EXPECT_EQ(drive.read(c.path).substr(0, 5), "*mbx*");
        calls().clear();
        mail_status(nullptr, inbox, SA_MESSAGES | SA_RECENT | SA_UNSEEN);
        EXPECT_EQ(calls_starting("status"), std::vector<std::string>{"status INBOX 2 2 2"});
        calls().clear();
        mail_list(nullptr, const_cast<char *>(""), inbox);
        EXPECT_EQ(calls_starting("list").size(), 1u);

        MAILSTREAM *s = mail_open(nullptr, inbox, 0);
        ASSERT_NE(s, nullptr);
        EXPECT_STREQ(s->dtb->name, "mbx");
        ASSERT_EQ(s->nmsgs, 2u);
        unsigned long len = 0;
        EXPECT_STREQ(mail_fetchtext_full(s, 2, &len, FT_PEEK), "Body of second.\r\n");
        mail_setflag(s, const_cast<char *>("1"), const_cast<char *>("\\Deleted"));
        mail_expunge(s);
        EXPECT_EQ(s->nmsgs, 1u);
        mail_close(s);
        EXPECT_EQ(subjects(inbox), std::multiset<std::string>{"second"});
        EXPECT_FALSE(
            drive.exists("c:\\tmp\\" + std::string(1, c.path[0]) + "!!" + std::string(c.path + 3)));
    }
    // Made explicitly through the mbx driver, it is an empty mbx mailbox.
    unlink(drive.host("c:\\spool\\joe").c_str());
    EXPECT_TRUE(mail_create(nullptr, const_cast<char *>("#driver.mbx/INBOX")));
    EXPECT_EQ(drive.read("c:\\spool\\joe").substr(0, 5), "*mbx*");
    EXPECT_EQ(subjects(inbox), std::multiset<std::string>{});
}

// Two processes whose first appends meet a missing INBOX: one creates it, the
// other waits until its header is written, and no message is lost.
TEST_F(CClient, FirstAppendsToAMissingInboxAtOnce) {
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        unlink(drive.host("c:\\home\\joe\\inbox").c_str());
        std::multiset<std::string> expected;
        std::vector<std::unique_ptr<support::InChild>> appenders;
        for (const char *tag : {"one", "two"}) {
            for (int i = 0; i < 5; ++i) expected.insert(subject(tag, i));
            appenders.push_back(start_process([tag] {
                for (int i = 0; i < 5; ++i)
                    if (!append("INBOX", numbered_message(subject(tag, i)))) return false;
                return true;
            }));
        }
        for (auto &p : appenders) {
            EXPECT_TRUE(finished_well(*p)) << "an append failed";
        }
        EXPECT_TRUE(subjects("INBOX") == expected);
    }
}

// A system inbox that already exists in the traditional format stays in it.
TEST_F(CClient, ATraditionalSystemInboxKeepsItsFormat) {
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    drive.write("c:\\home\\joe\\inbox",
                "From ann@example.org Mon Dec 21 10:00:01 2026\nSubject: first\n\nbody\n\n");
    char inbox[] = "INBOX";
    ASSERT_TRUE(append(inbox, numbered_message("second")));
    EXPECT_EQ(drive.read("c:\\home\\joe\\inbox").substr(0, 5), "From ");
    MAILSTREAM *s = mail_open(nullptr, inbox, 0);
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s->dtb->name, "unix");
    EXPECT_EQ(s->nmsgs, 2u);
    mail_setflag(s, const_cast<char *>("1"), const_cast<char *>("\\Deleted"));
    mail_expunge(s);
    mail_close(s);
    EXPECT_EQ(subjects(inbox), std::multiset<std::string>{"second"});
}

namespace {

// Who a process runs as: the test's own user, and, when the test runs as
// root, ordinary users with ids of their own.
struct HostUser {
    uid_t uid;
    gid_t gid;
    const char *name;
};
constexpr HostUser kNobody{65534, 65534, "nobody"}, kOther{65533, 65533, "other"};

std::vector<HostUser> users_to_test() {
    std::vector<HostUser> users{{geteuid(), getegid(), "this user"}};
    if (geteuid() == 0) users.push_back(kNobody);
    return users;
}

bool become(const HostUser &user) {
    if (user.uid == geteuid()) return true;
    return setgroups(0, nullptr) == 0 && setgid(user.gid) == 0 && setuid(user.uid) == 0;
}

std::unique_ptr<support::InChild> start_as(const HostUser &user,
                                           const std::function<bool()> &body) {
    return start_process([user, body] { return become(user) && body(); });
}

bool finished_as(const HostUser &user, const std::function<bool()> &body) {
    return finished_well(*start_as(user, body));
}

// Gives a folder of the drive, and all it holds, to a user.
void give(const support::Drive &drive, const std::string &folder, const HostUser &user) {
    std::string host = drive.host(folder);
    lchown(host.c_str(), user.uid, user.gid);
    for (auto &e : std::filesystem::recursive_directory_iterator(host))
        lchown(e.path().c_str(), user.uid, user.gid);
}

// Appends `each` numbered messages tagged `tag` from two processes of a user
// at once, one by each name; the subjects that should then be there.
std::multiset<std::string> append_from_two(const HostUser &user, const char *first,
                                           const char *second, int each) {
    std::multiset<std::string> expected;
    std::vector<std::unique_ptr<support::InChild>> appenders;
    for (auto [box, tag] : {std::pair{first, "one"}, std::pair{second, "two"}}) {
        for (int i = 0; i < each; ++i) expected.insert(subject(tag, i));
        appenders.push_back(start_as(user, [box, tag, each] {
            for (int i = 0; i < each; ++i)
                if (!append(box, numbered_message(subject(tag, i)))) return false;
            return true;
        }));
    }
    for (auto &p : appenders) EXPECT_TRUE(finished_well(*p)) << "an append failed";
    return expected;
}

class SharedDrive : public CClient {
protected:
    void SetUp() override {
        CClient::SetUp();
        chmod(drive.root().c_str(), 0755);
        chmod(drive.host("c:\\tmp").c_str(), 01777);  // like /tmp: every user's locks
        unsigned long state;
        myusername_full(&state);
        if (state == 1) env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    }
};

}  // namespace

// Each spelling of one mailbox, appended to at once with its plain name, by
// an ordinary user in folders of its own too: every message arrives once.
TEST_F(SharedDrive, EveryNameOfAMailboxTakesOneLock) {
    ASSERT_EQ(symlink(".", drive.host("c:\\home\\joe\\lnk").c_str()), 0);
    ASSERT_EQ(symlink(drive.host("c:").c_str(), (drive.root() + "/d").c_str()), 0);
    for (const HostUser &user : users_to_test()) {
        give(drive, "c:\\home\\joe", user);
        for (const char *spelling : {"work", "./work", "lnk/work", "d:\\home\\joe\\work",
                                     "c:\\home\\\\joe\\work", "c:\\home\\joe\\.\\work"}) {
            SCOPED_TRACE(std::string(user.name) + ", " + spelling);
            unlink(drive.host("c:\\home\\joe\\work").c_str());
            ASSERT_TRUE(
                finished_as(user, [] { return mail_create(nullptr, const_cast<char *>("work")); }));
            std::multiset<std::string> expected = append_from_two(user, "work", spelling, 100);
            EXPECT_TRUE(subjects("work") == expected);
        }
    }
    EXPECT_FALSE(drive.exists("c:\\tmp\\c!!home!joe!work"));
}

// Two users who may both write one mailbox (mode 666, made so by
// mail_parameters) append to it at once, each with its own lock files.
TEST_F(SharedDrive, TwoUsersShareAMailbox) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to be two users";
    drive.make_dirs("c:\\shared");
    give(drive, "c:\\shared", kNobody);
    char box[] = "c:\\shared\\box";
    ASSERT_TRUE(finished_as(kNobody, [&] {
        mail_parameters(nullptr, SET_MBXPROTECTION, reinterpret_cast<void *>(0666L));
        return mail_create(nullptr, box) != 0;
    }));
    struct stat sb;
    ASSERT_EQ(::stat(drive.host(box).c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0666u);
    for (int round = 0; round < 3; ++round) {
        std::multiset<std::string> expected;
        std::vector<std::unique_ptr<support::InChild>> appenders;
        for (auto [user, tag] : {std::pair{kNobody, "one"}, std::pair{kOther, "two"}}) {
            for (int i = 0; i < 100; ++i) expected.insert(subject(tag, i + 100 * round));
            appenders.push_back(start_as(user, [&, tag = tag] {
                for (int i = 0; i < 100; ++i)
                    if (!append(box, numbered_message(subject(tag, i + 100 * round)))) return false;
                return true;
            }));
        }
        for (auto &p : appenders) EXPECT_TRUE(finished_well(*p)) << "an append failed";
        std::multiset<std::string> found = subjects(box);
        for (const auto &s : expected) EXPECT_EQ(found.count(s), 1u) << s;
    }
}

namespace {

// One byte through a pipe, to take turns with a child process.
bool await_byte(int fd) {
    pollfd p{fd, POLLIN, 0};
    char c;
    return poll(&p, 1, 20000) == 1 && read(fd, &c, 1) == 1;
}

// The append callback of a process that is killed while it holds the
// mailbox's lock: it tells the test so, and waits for its end.
struct Stalled {
    int ready;
};
long stall_in_append(MAILSTREAM *, void *data, char **, char **, STRING **) {
    (void)!write(static_cast<Stalled *>(data)->ready, "x", 1);
    pause();
    return NIL;
}

}  // namespace

// A process killed (kill -9) while it holds a mailbox's lock leaves its lock
// file behind. It blocks no later writer, of either user, in the mbx format
// (killed inside an append) and in the traditional one (killed while it has
// the mailbox open for writing, which a later open must get read-write again).
TEST_F(SharedDrive, ALockLeftByAKilledProcessBlocksNoOne) {
    std::vector<HostUser> users = users_to_test();
    if (geteuid() == 0) users = {kNobody, kOther};
    drive.make_dirs("c:\\shared");
    chmod(drive.host("c:\\shared").c_str(), 01777);  // as a mail spool: every user's
    for (bool traditional : {false, true}) {
        for (const HostUser &killed : users) {
            SCOPED_TRACE(std::string(traditional ? "traditional" : "mbx") + ", killed " +
                         killed.name);
            char box[] = "c:\\shared\\box";
            unlink(drive.host(box).c_str());
            if (traditional) {
                drive.write(box,
                            "From ann@example.org Mon Dec 21 10:00:01 2026\n"
                            "Subject: first\n\nbody\n\n",
                            0666);
            } else {
                ASSERT_TRUE(finished_as(killed, [&] {
                    mail_parameters(nullptr, SET_MBXPROTECTION, reinterpret_cast<void *>(0666L));
                    return mail_create(nullptr, box) != 0;
                }));
            }
            int ready[2];
            ASSERT_EQ(pipe(ready), 0);
            auto holder = start_as(killed, [&] {
                close(ready[0]);
                if (!traditional) {
                    Stalled stalled{ready[1]};
                    return mail_append_multiple(nullptr, box, stall_in_append, &stalled) != 0;
                }
                MAILSTREAM *s = mail_open(nullptr, box, 0);
                if (!s || s->rdonly) return false;
                (void)!write(ready[1], "x", 1);
                pause();
                return true;
            });
            close(ready[1]);
            ASSERT_TRUE(await_byte(ready[0]));
            close(ready[0]);
            ASSERT_TRUE(support::eventually([&] { return kill(holder->pid(), SIGKILL) == 0; }));
            EXPECT_EQ(holder->wait().status, 128 + SIGKILL);
            ASSERT_TRUE(drive.exists("c:\\tmp\\c!!shared!box"));  // left behind
            for (const HostUser &next : users) {
                SCOPED_TRACE(std::string("then ") + next.name);
                EXPECT_TRUE(finished_as(next, [&] {
                    MAILSTREAM *s = mail_open(nullptr, box, 0);
                    bool writable = s && !s->rdonly;
                    if (s) mail_close(s);
                    return writable && append(box, numbered_message(next.name));
                }));
            }
            std::multiset<std::string> found = subjects(box);
            for (const HostUser &next : users) EXPECT_EQ(found.count(next.name), 1u) << next.name;
        }
    }
}

// A file that exists but is empty (a system inbox as a mail spool leaves it,
// in the home or in MAILSPOOL, or any mailbox) takes the first append in the
// default format, the header exactly as a create makes it; the file keeps
// its owner and mode.
TEST_F(SharedDrive, AnEmptyFileTakesTheFirstAppend) {
    drive.make_dirs("c:\\spool");
    ASSERT_TRUE(mail_create(nullptr, const_cast<char *>("made")));
    const std::string made = drive.read("c:\\home\\joe\\made");
    struct Case {
        const char *mailspool, *name, *file;
    } cases[] = {
        {nullptr, "INBOX", "c:\\home\\joe\\inbox"},
        {"c:\\spool", "INBOX", "c:\\spool\\joe"},
        {nullptr, "work", "c:\\home\\joe\\work"},
        {nullptr, "c:\\home\\joe\\work", "c:\\home\\joe\\work"},
    };
    for (const HostUser &user : users_to_test()) {
        for (const auto &c : cases) {
            SCOPED_TRACE(std::string(user.name) + ", " + c.file);
            c.mailspool ? setenv("MAILSPOOL", c.mailspool, 1) : unsetenv("MAILSPOOL");
            env_parameters(SET_SYSINBOX, nullptr);
            drive.write(c.file, "", 0620);
            std::string host = drive.host(c.file);
            ASSERT_EQ(lchown(host.c_str(), user.uid, static_cast<gid_t>(-1)),
                      0);  // its group as it is
            EXPECT_TRUE(finished_as(user, [&] {
                return append(c.name, numbered_message("first")) &&
                       append(c.name, numbered_message("second"));
            }));
            EXPECT_EQ(subjects(c.name), (std::multiset<std::string>{"first", "second"}));
            std::string text = drive.read(c.file);
            ASSERT_GE(text.size(), made.size());
            // All but the UID validity (8 hex digits from the clock) as a create writes it.
            EXPECT_EQ(text.substr(0, 7), made.substr(0, 7));
            EXPECT_EQ(text.substr(15, made.size() - 15), made.substr(15));
            struct stat sb;
            ASSERT_EQ(::stat(host.c_str(), &sb), 0);
            EXPECT_EQ(sb.st_mode & 0777, 0620u);
            EXPECT_EQ(sb.st_uid, user.uid);
            unlink(host.c_str());
        }
    }
}

// A mailbox whose path is longer than one host file name: its lock file has
// a name that fits, and two processes append to it at once.
TEST_F(SharedDrive, AMailboxWithA260CharacterPath) {
    std::string folder = "c:\\home\\joe\\" + std::string(120, 'f') + "\\" + std::string(100, 'g');
    std::string box = folder + "\\" + std::string(260 - folder.size() - 1, 'b');
    ASSERT_EQ(box.size(), 260u);
    drive.make_dirs(folder);
    for (const HostUser &user : users_to_test()) {
        SCOPED_TRACE(user.name);
        give(drive, "c:\\home\\joe", user);
        unlink(drive.host(box).c_str());
        ASSERT_TRUE(finished_as(user, [&] { return mail_create(nullptr, box.data()) != 0; }));
        std::multiset<std::string> expected = append_from_two(user, box.c_str(), box.c_str(), 50);
        EXPECT_TRUE(subjects(box.c_str()) == expected);
        EXPECT_TRUE(std::filesystem::is_empty(drive.host("c:\\tmp")));
    }
}

// A program may give env_init a host folder as the home: mailboxes lie in it.
TEST_F(CClient, AHostFolderAsHome) {
    drive.make_dirs("c:\\home\\joe\\mail");
    const std::string home = drive.host("c:\\home\\joe");
    env_init(const_cast<char *>("joe"), const_cast<char *>(home.c_str()));
    ASSERT_TRUE(mail_create(nullptr, const_cast<char *>("work")));
    ASSERT_TRUE(append("work", numbered_message("first")));
    ASSERT_TRUE(mail_create(nullptr, const_cast<char *>("mail/old")));
    EXPECT_EQ(drive.read("c:\\home\\joe\\work").substr(0, 5), "*mbx*");
    EXPECT_EQ(subjects("work"), std::multiset<std::string>{"first"});
    EXPECT_TRUE(drive.exists("c:\\home\\joe\\mail\\old"));
    EXPECT_FALSE(std::filesystem::exists(drive.host("c:\\home") + "/joe\\work"));
}

// A lock the layer cannot take (here its folder is missing) is said in one
// line that names the lock file, beside the driver's own words.
TEST_F(CClient, ARefusedLockIsLoggedWithItsCause) {
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
    ASSERT_TRUE(mail_create(nullptr, const_cast<char *>("work")));
    setenv("TMP", "c:\\nosuch", 1);
    calls().clear();
    EXPECT_FALSE(append("work", numbered_message("lost")));
    std::vector<std::string> logs = calls_starting("log");
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs[0],
              "log 1 Can't open lock file c:\\nosuch\\c!!home!joe!work: No such file or directory");
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const std::string &l) { return l.find("c!!home") != l.npos; }),
              1);
}

// New mailboxes and their folders take the modes that mail_parameters sets,
// readable and writable by their owner by default, as an ordinary user too.
TEST_F(SharedDrive, NewMailboxesTakeTheProtections) {
    struct Case {
        long mbx, dir;
        const char *box;
        mode_t box_mode, dir_mode;
    } cases[] = {
        {0, 0, "sub/box", 0600, 0700},
        {0640, 0750, "other/box", 0640, 0750},
    };
    for (const HostUser &user : users_to_test()) {
        give(drive, "c:\\home\\joe", user);
        for (auto c : cases) {
            SCOPED_TRACE(std::string(user.name) + ", " + c.box);
            EXPECT_TRUE(finished_as(user, [&] {
                umask(022);
                if (c.mbx)
                    mail_parameters(nullptr, SET_MBXPROTECTION, reinterpret_cast<void *>(c.mbx));
                if (c.dir)
                    mail_parameters(nullptr, SET_DIRPROTECTION, reinterpret_cast<void *>(c.dir));
                return mail_create(nullptr, const_cast<char *>(c.box)) &&
                       append(c.box, numbered_message("kept"));
            }));
            std::string box = drive.host("c:\\home\\joe\\" + std::string(c.box));
            struct stat sb;
            ASSERT_EQ(::stat(box.c_str(), &sb), 0);
            EXPECT_EQ(sb.st_mode & 0777, c.box_mode);
            EXPECT_EQ(sb.st_uid, user.uid);
            ASSERT_EQ(::stat(std::filesystem::path(box).parent_path().c_str(), &sb), 0);
            EXPECT_EQ(sb.st_mode & 0777, c.dir_mode);
            EXPECT_EQ(subjects(c.box), std::multiset<std::string>{"kept"});
            std::filesystem::remove_all(std::filesystem::path(box).parent_path());
        }
    }
}
