// Plaintext login: the try counter, the name limit, CRAM-MD5 and account
// modes, and the one syslog report with its delay on every refusal.
#include "drive.h"
#include "perl_crypt.h"
#include "process.h"
#include "sleep_recorder.h"
#include "sockets.h"
#include "syslog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "os2port.h"

namespace {

// The drive that the test and its children share.
const support::Drive &drive = support::server_drive();

using support::perl_crypt;

// The longest name that logs in, and one character more. The last character differs, so a report
// that shows only the 64 u's proves the name was cut.
const std::string u64(64, 'u');
const std::string u65 = u64 + "v";

// One passwd line of seven fields: account("joe", h, 100) gives
// joe:h:100:100:joe:/dev/c/home/joe:/dev/c/os2/cmd.exe. The hash goes in as it is, so an empty one
// leaves an empty field.
std::string account(const std::string &name, const std::string &hash, int uid) {
    return name + ":" + hash + ":" + std::to_string(uid) + ":100:" + name + ":/dev/c/home/" + name +
           ":/dev/c/os2/cmd.exe\n";
}

// The accounts come in contrasting sets: joe and Joe differ only in case and have different
// passwords, blank has the hash of an empty password while empty has no hash at all, and short has
// a hash of one character. The two letters given to perl_crypt are the salt.
void write_accounts(bool with_nobody = true) {
    std::string file = account("joe", perl_crypt("secret", "ab"), 100) +
                       account("Joe", perl_crypt("other", "cd"), 101) +
                       account("ann", perl_crypt("anna1234", "ef"), 102) +
                       account("blank", perl_crypt("", "gh"), 103) + account("empty", "", 104) +
                       account("short", "x", 105) +
                       account(u64, perl_crypt("sixtyfour", "ij"), 106) +
                       account("zero", perl_crypt("zeropw", "kl"), 0);
    // No password hashes to "*", so a password check cannot match this account. Leaving it out
    // makes anonymous_login fail in the AnonymousWithoutNobody case.
    if (with_nobody) file += account("nobody", "*", 65534);
    drive.write("\\etc\\passwd", file);
}

// account and md5_no_file leave the drive in the same state. What separates them is whether the
// child calls auth_link(&auth_md5) before it logs in.
enum class Mode {
    account,      // the server registered CRAM-MD5, and there is no password file
    md5,          // the password file exists (registered or not)
    md5_no_file,  // never registered: CRAM-MD5 mode stays on without a file
};

// Call this before the child registers CRAM-MD5, because the mode depends on whether the password
// file exists at that moment. The modes without a file remove it, since an earlier test may have
// left one on the shared drive.
void prepare(Mode mode) {
    write_accounts();
    // joe's secret differs from his account password, so a login shows which file decided. ghost
    // has a secret but no account, and the last line has no tab between a name and a secret.
    if (mode == Mode::md5)
        drive.write("\\etc\\cram-md5.pwd",
                    "# CRAM-MD5 secrets\njoe\tmd5secret\nghost\tghostsecret\nbroken line\n");
    else drive.remove("\\etc\\cram-md5.pwd");
}

// One server_login call and its outcome. A null auth means that no separate authentication name is
// given.
struct Call {
    const char *user, *pass, *auth;
    long result;
    // Must be set when result is 0, because refusal() appends it to a string; it stays null for a
    // login that succeeds, where it is not read.
    const char *report;  // the refusal's datagram, without the "<pri>syslog: " head
    // Syslog priority, facility times 8 plus severity: 37 is 4 * 8 + 5, auth at notice. The
    // over-long names are expected at 33, which is 4 * 8 + 1, auth at alert.
    int priority = 37;
};

// The calls of one case run in order in the same child, so the tries used by one call count
// against the next.
struct LoginCase {
    const char *name;
    Mode mode;
    std::vector<Call> calls;
    // Stays "os2user" when no login changed the process, which includes the successful login of
    // the account with uid 0. A later refusal does not undo an earlier login: FourthRefused still
    // ends as joe.
    const char *user_after;  // who the process is afterwards (myusername_full)
};

std::string refusal(const Call &call) {
    return "<" + std::to_string(call.priority) + ">syslog: " + call.report;
}

class ServerLogin : public testing::TestWithParam<LoginCase> {};

// The child returns its results, delays and final user as one string, and the parent builds the
// same string from the table. FourthRefused, for example, must give "0 1 0 0 sleeps: 3 3 3
// user=joe".
TEST_P(ServerLogin, DecidesAndReports) {
    const LoginCase &test = GetParam();
    prepare(test.mode);
    // Opened before the child starts, so that the socket is there when the first refusal is
    // reported.
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    support::ChildResult child = support::in_child([&] {
        // With no password file on the drive, this registration is what makes the account
        // passwords count. Skipping it for md5_no_file leaves CRAM-MD5 mode on, and every login
        // then lacks an entry.
        if (test.mode == Mode::account) auth_link(&auth_md5);
        std::string text;
        // Each call is a statement of its own, which fixes the order in which the tries are used
        // up.
        for (const Call &call : test.calls)
            text += std::to_string(server_login(const_cast<char *>(call.user),
                                                const_cast<char *>(call.pass),
                                                const_cast<char *>(call.auth), 0, nullptr)) +
                    " ";
        text += "sleeps:";
        for (unsigned seconds : support::slept) text += " " + std::to_string(seconds);
        return text + " user=" + myusername_full(nullptr);
    });
    ASSERT_EQ(child.status, 0);

    std::string expected;
    std::vector<std::string> reports;
    std::string sleeps;
    for (const Call &call : test.calls) {
        expected += std::to_string(call.result) + " ";
        // A successful login adds neither a report nor a delay, and its report pointer is null.
        if (call.result) continue;
        reports.push_back(refusal(call));
        sleeps += " 3";
    }
    EXPECT_EQ(child.text, expected + "sleeps:" + sleeps + " user=" + test.user_after);
    // Comparing the whole list also catches a report too many, a missing one or a wrong order.
    EXPECT_EQ(log.received(), reports);
}

// The calls behind this text give no authentication name, or an empty or refused one that is not
// used here; the report then repeats the user name as auth.
const char *const failed_joe = "Login failed user=joe auth=joe host=UNKNOWN";
// Both names come from u65 and are cut to 64 characters, so the final v is missing.
const std::string u64_report =
    "Login SYSTEM BREAK-IN ATTEMPT user=" + u64 + " auth=" + u64 + " host=UNKNOWN";
// Here only the authentication name is too long: the user name is reported whole and auth is cut.
const std::string auth65_report =
    "Login SYSTEM BREAK-IN ATTEMPT user=joe auth=" + u64 + " host=UNKNOWN";

// Three tries are allowed and a success uses one too, so FourthRefused is refused despite the
// right password. An over-long name uses up all tries at once, as the second call of Name65 shows.
// A name is looked up as written before its lower-case form: Joe with joe's password fails, while
// JOE finds joe. One leading space of a password is dropped, but not two. Account hashes look at
// eight characters, so anna1234extra passes for anna1234, whereas CRAM-MD5 secrets are compared
// whole.
INSTANTIATE_TEST_SUITE_P(
    Table, ServerLogin,
    testing::Values(
        LoginCase{"Right", Mode::account, {{"joe", "secret", nullptr, 1, nullptr}}, "joe"},
        LoginCase{"Wrong", Mode::account, {{"joe", "wrong", nullptr, 0, failed_joe}}, "os2user"},
        LoginCase{
            "NoSuchUser",
            Mode::account,
            {{"ghost", "secret", nullptr, 0, "Login failed user=ghost auth=ghost host=UNKNOWN"}},
            "os2user"},
        LoginCase{"Capitals", Mode::account, {{"JOE", "secret", nullptr, 1, nullptr}}, "joe"},
        LoginCase{"NameAsWrittenFirst",
                  Mode::account,
                  {{"Joe", "secret", nullptr, 0, "Login failed user=Joe auth=Joe host=UNKNOWN"},
                   {"Joe", "other", nullptr, 1, nullptr}},
                  "Joe"},
        LoginCase{"LeadingSpace", Mode::account, {{"joe", " secret", nullptr, 1, nullptr}}, "joe"},
        LoginCase{
            "SingleSpaceIsEmpty", Mode::account, {{"blank", " ", nullptr, 1, nullptr}}, "blank"},
        LoginCase{"TwoSpacesRefused",
                  Mode::account,
                  {{"joe", "  secret", nullptr, 0, failed_joe}},
                  "os2user"},
        LoginCase{"EightCharacters",
                  Mode::account,
                  {{"ann", "anna1234extra", nullptr, 1, nullptr}},
                  "ann"},
        LoginCase{"EmptyAndShortHash",
                  Mode::account,
                  {{"empty", "", nullptr, 0, "Login failed user=empty auth=empty host=UNKNOWN"},
                   {"short", "x", nullptr, 0, "Login failed user=short auth=short host=UNKNOWN"},
                   {"joe", "secret", nullptr, 1, nullptr}},
                  "joe"},
        LoginCase{"Name64",
                  Mode::account,
                  {{u64.c_str(), "sixtyfour", nullptr, 1, nullptr}},
                  u64.c_str()},
        LoginCase{"Name65",
                  Mode::account,
                  {{u65.c_str(), "sixtyfour", nullptr, 0, u64_report.c_str(), 33},
                   {"joe", "secret", nullptr, 0,
                    "Login excessive login failures user=joe auth=joe host=UNKNOWN"}},
                  "os2user"},
        LoginCase{"AuthName65",
                  Mode::account,
                  {{"joe", "secret", u65.c_str(), 0, auth65_report.c_str(), 33}},
                  "os2user"},
        LoginCase{"FourthRefused",
                  Mode::account,
                  {{"joe", "wrong", nullptr, 0, failed_joe},
                   {"joe", "secret", nullptr, 1, nullptr},
                   {"joe", "wrong", nullptr, 0, failed_joe},
                   {"joe", "secret", nullptr, 0,
                    "Login excessive login failures user=joe auth=joe host=UNKNOWN"}},
                  "joe"},
        LoginCase{"AuthSameAccount",
                  Mode::account,
                  {{"joe", "secret", "joe", 1, nullptr}, {"joe", "secret", "JOE", 1, nullptr}},
                  "joe"},
        LoginCase{"EmptyAuthIsNone",
                  Mode::account,
                  {{"joe", "wrong", "", 0, failed_joe}, {"joe", "secret", "", 1, nullptr}},
                  "joe"},
        LoginCase{"ProxyRefused",
                  Mode::account,
                  {{"joe", "anna1234", "ann", 0, "Login failed user=joe auth=ann host=UNKNOWN"},
                   {"joe", "secret", "ann", 0, "Login failed user=joe auth=ann host=UNKNOWN"}},
                  "os2user"},
        LoginCase{"UidZero", Mode::account, {{"zero", "zeropw", nullptr, 1, nullptr}}, "os2user"},
        LoginCase{"Md5Right", Mode::md5, {{"joe", "md5secret", nullptr, 1, nullptr}}, "joe"},
        LoginCase{
            "Md5LeadingSpace", Mode::md5, {{"joe", " md5secret", nullptr, 1, nullptr}}, "joe"},
        LoginCase{"Md5AccountPasswordRefused",
                  Mode::md5,
                  {{"joe", "secret", nullptr, 0, failed_joe}},
                  "os2user"},
        LoginCase{"Md5WholeText",
                  Mode::md5,
                  {{"joe", "md5secretXYZ", nullptr, 0, failed_joe}},
                  "os2user"},
        LoginCase{"Md5NoEntry",
                  Mode::md5,
                  {{"ann", "anna1234", nullptr, 0,
                    "Login failed: no CRAM-MD5 entry user=ann auth=ann host=UNKNOWN"}},
                  "os2user"},
        LoginCase{"Md5NoAccount",
                  Mode::md5,
                  {{"ghost", "ghostsecret", nullptr, 0,
                    "Login failed user=ghost auth=ghost host=UNKNOWN"}},
                  "os2user"},
        LoginCase{"Md5AuthSame", Mode::md5, {{"joe", "md5secret", "joe", 1, nullptr}}, "joe"},
        LoginCase{"Md5ProxyRefused",
                  Mode::md5,
                  {{"ann", "md5secret", "joe", 0, "Login failed user=ann auth=joe host=UNKNOWN"}},
                  "os2user"},
        LoginCase{"Md5NeverRegisteredNoFile",
                  Mode::md5_no_file,
                  {{"joe", "secret", nullptr, 0,
                    "Login failed: no CRAM-MD5 entry user=joe auth=joe host=UNKNOWN"}},
                  "os2user"}),
    [](const testing::TestParamInfo<LoginCase> &info) { return std::string(info.param.name); });

// Registering CRAM-MD5 with the password file present keeps CRAM-MD5 mode.
TEST(ServerLoginModes, RegisteredWithFileStaysMd5) {
    prepare(Mode::md5);
    support::ChildResult child = support::in_child([] {
        auth_link(&auth_md5);
        // This secret stands only in the CRAM-MD5 file, so a result of 1 shows that the file
        // decided and not the account password.
        long result = server_login(const_cast<char *>("joe"), const_cast<char *>("md5secret"),
                                   nullptr, 0, nullptr);
        // The second digit tells whether auth_md5 still has its server side after registration;
        // "11" needs both.
        return std::to_string(result) + std::to_string(auth_md5.server != nullptr);
    });
    EXPECT_EQ(child.text, "11");
}

// The client's address in the report, from the connection on descriptor 0.
TEST(ServerLoginReport, NamesTheClientAddress) {
    prepare(Mode::account);
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    // A TCP pair, because the report needs a peer with an IP address.
    auto [server, client] = support::tcp_pair();
    support::ChildResult child = support::in_child(
        [&, server = server, client = client] {
            close(client);
            // The login finds the client through descriptor 0, so the connection has to be there
            // before the call.
            dup2(server, 0);
            auth_link(&auth_md5);
            // With reverse lookups off, the host is reported as the bracketed address and not as a
            // name that depends on the machine's resolver.
            mail_parameters(nullptr, SET_ALLOWREVERSEDNS, nullptr);
            return std::to_string(server_login(const_cast<char *>("joe"),
                                               const_cast<char *>("wrong"), nullptr, 0, nullptr));
        },
        [&, server = server](int) { close(server); });
    close(client);
    EXPECT_EQ(child.text, "0");
    EXPECT_EQ(log.received(), std::vector<std::string>{
                                  "<37>syslog: Login failed user=joe auth=joe host=[127.0.0.1]"});
}

struct OtherLogin {
    const char *name;
    bool nobody_account;
    // Runs inside the child, so the change of user does not reach the test process.
    std::function<long()> login;
    std::string expected;  // result and who the process is afterwards
    size_t reports = 0;    // datagrams of server_login calls made first
};

class PreVerifiedLogin : public testing::TestWithParam<OtherLogin> {};

// authserver_login and anonymous_login: no counter, no report, no delay.
TEST_P(PreVerifiedLogin, LogsInWithoutReport) {
    const OtherLogin &test = GetParam();
    write_accounts(test.nobody_account);
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    support::ChildResult child = support::in_child([&] {
        // The login has to finish before the user and the delays are read; within one expression
        // of + operands that order would not be fixed.
        long result = test.login();
        return std::to_string(result) + " " + myusername_full(nullptr) +
               " sleeps=" + std::to_string(support::slept.size());
    });
    EXPECT_EQ(child.text, test.expected + " sleeps=0");
    EXPECT_EQ(log.received().size(), test.reports);
}

// The library takes char * where the tables hold constant strings. Nothing is copied, so the
// result lives only as long as its argument.
char *text(const char *s) { return const_cast<char *>(s); }

// No password is passed in these calls. The name rules match those of server_login: JOE finds joe,
// the same name as auth is accepted, and another account as auth is refused.
INSTANTIATE_TEST_SUITE_P(
    Table, PreVerifiedLogin,
    testing::Values(
        OtherLogin{"AuthServer", true,
                   [] { return authserver_login(text("JOE"), nullptr, 0, nullptr); }, "1 joe"},
        OtherLogin{"AuthServerSameAuth", true,
                   [] { return authserver_login(text("joe"), text("joe"), 0, nullptr); }, "1 joe"},
        OtherLogin{"AuthServerProxy", true,
                   [] { return authserver_login(text("joe"), text("ann"), 0, nullptr); },
                   "0 os2user"},
        OtherLogin{"AuthServerNoAccount", true,
                   [] { return authserver_login(text("ghost"), nullptr, 0, nullptr); },
                   "0 os2user"},
        OtherLogin{"AuthServerAfterTriesUsedUp", true,
                   [] {
                       // The 65-character name uses up all tries in one call and sends the single
                       // report this case expects.
                       server_login(text(u65.c_str()), text("x"), nullptr, 0, nullptr);
                       // Drops the delay of the refusal above, so that sleeps=0 speaks for
                       // authserver_login alone.
                       support::slept.clear();
                       return authserver_login(text("joe"), nullptr, 0, nullptr);
                   },
                   "1 joe", 1},
        OtherLogin{"Anonymous", true, [] { return anonymous_login(0, nullptr); }, "1 nobody"},
        OtherLogin{"AnonymousWithoutNobody", false, [] { return anonymous_login(0, nullptr); },
                   "0 os2user"}),
    [](const testing::TestParamInfo<OtherLogin> &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// The prebuilt authenticators' server sides reach this login.
std::vector<std::string> answers;

// The client's part in mail_auth: each challenge is ignored and gets the next prepared answer.
// When none is left it returns null, as a client that gives up.
char *answer(void *, unsigned long, unsigned long *length) {
    if (answers.empty()) return nullptr;
    std::string next = answers.front();
    answers.erase(answers.begin());
    // Allocated with fs_get because the caller takes ownership and frees it with fs_give. The
    // extra byte holds the terminating NUL.
    char *copy = static_cast<char *>(fs_get(next.size() + 1));
    std::memcpy(copy, next.data(), next.size() + 1);
    // The length is passed separately because an answer may contain NULs: the PLAIN one is 1 + 3 +
    // 1 + 6 = 11 bytes and starts with one.
    if (length) *length = next.size();
    return copy;
}

struct MechanismCase {
    const char *name;
    const char *mechanism;
    std::vector<std::string> answers;
    // The text "null" stands for a null return, which is a failed authentication.
    const char *user;  // what mail_auth returns
    size_t reports;
};

class PrebuiltAuthenticator : public testing::TestWithParam<MechanismCase> {};

TEST_P(PrebuiltAuthenticator, ChecksThroughServerLogin) {
    const MechanismCase &test = GetParam();
    prepare(Mode::account);
    support::SyslogReceiver log(drive.host("\\socket\\syslog"));
    support::ChildResult child = support::in_child([&] {
        // Registered while no password file exists, so LOGIN is checked against the account
        // passwords.
        auth_link(&auth_md5);
        auth_link(&auth_pla);
        auth_link(&auth_log);
        // Filled in the child, where answer() takes its entries out one by one; the test process
        // keeps its own list.
        answers = test.answers;
        char *user = mail_auth(const_cast<char *>(test.mechanism), answer, 0, nullptr);
        return std::string(user ? user : "null");
    });
    EXPECT_EQ(child.text, test.user);
    EXPECT_EQ(log.received().size(), test.reports);
}

// The report count shows how far each case got: a wrong LOGIN password reaches server_login and
// gives one report, while PLAIN without TLS fails with none.
INSTANTIATE_TEST_SUITE_P(
    Table, PrebuiltAuthenticator,
    testing::Values(
        MechanismCase{"Login", "LOGIN", {"JOE", "secret"}, "joe", 0},
        MechanismCase{"LoginWrong", "LOGIN", {"joe", "wrong"}, "null", 1},
        MechanismCase{"PlainNotBeforeTls", "PLAIN", {std::string("\0joe\0secret", 11)}, "null", 0}),
    [](const testing::TestParamInfo<MechanismCase> &info) { return std::string(info.param.name); });

}  // namespace
