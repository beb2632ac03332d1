// c-client itself running on the layer: a program that links the library,
// binds its callbacks and uses only c-client's own calls.
#include "drive.h"
#include "process.h"
#include "recorder.h"
#include "lyspwd.h"

#include <algorithm>
#include <dirent.h>
#include <functional>
#include <poll.h>
#include <set>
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
