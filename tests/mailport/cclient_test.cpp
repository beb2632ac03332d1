// c-client itself running on the layer: a program that links the library,
// binds its callbacks and uses only c-client's own calls.
#include "drive.h"
#include "recorder.h"
#include "lyspwd.h"

#include <algorithm>
#include <dirent.h>
#include <set>

extern "C" {
extern DRIVER mbxdriver, tenexdriver, mtxdriver, unixdriver, dummydriver;
}

using support::calls;
using support::calls_starting;

namespace {

constexpr const char *kMessage =
    "From: Ann <ann@example.org>\r\n"
    "To: Joe <joe@example.org>\r\n"
    "Subject: hello\r\n"
    "\r\n"
    "First line.\r\n"
    "Second line.\r\n";

// The lock files standing in TMP whenever a callback was made.
std::set<std::string> &locks_seen()
{
    static std::set<std::string> seen;
    return seen;
}

const support::Drive *the_drive = nullptr;

void note_locks()
{
    if (DIR *d = opendir(the_drive->host("c:\\tmp").c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') locks_seen().insert(e->d_name);
        closedir(d);
    }
}

mm_callback_table watching_table()
{
    static mm_callback_table recorder = support::recording_table();
    mm_callback_table t = recorder;
    t.exists = [](MAILSTREAM *s, unsigned long n) { note_locks(); recorder.exists(s, n); };
    t.critical = [](MAILSTREAM *s) { note_locks(); recorder.critical(s); };
    t.nocritical = [](MAILSTREAM *s) { note_locks(); recorder.nocritical(s); };
    t.log = [](char *s, long type) { note_locks(); recorder.log(s, type); };
    return t;
}

class CClient : public testing::Test {
protected:
    support::Drive drive{"c"};
    void SetUp() override
    {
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
    void SetUp() override
    {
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

TEST_P(Mailboxes, CreateAppendFetchListStatus)
{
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
        {"%", {"list / archive 9", "list / bypath 9", "list / mail 34", "list / work 9",
               "list 0 INBOX 1"}},
        {"*", {"list / archive 9", "list / bypath 9", "list / mail 34", "list / mail/old 9",
               "list / work 9",
               "list 0 INBOX 1"}},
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
