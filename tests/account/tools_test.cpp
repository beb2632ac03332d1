// The four account programs, driven through pipes against a drive of their
// own: their prompts, messages, streams and statuses, and the account file
// they leave behind. Hashes are checked with Perl's crypt.
#include "blocked_in.h"
#include "drive.h"
#include "perl_crypt.h"
#include "process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/stat.h>

using namespace std::string_literals;

namespace {

using support::perl_crypt;

std::string tool(const char *name) { return support::program(name); }

// A program left running on pipes; `setup` runs in its child before exec.
std::unique_ptr<support::Process> start(const std::string &program,
                                        const std::vector<std::string> &args,
                                        const std::string &input,
                                        const std::function<void()> &setup = {}) {
    // The program's path doubles as argv[0], and `args` follow it, so a test lists the user
    // arguments alone.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    support::Options options;
    options.setup = setup;
    return std::make_unique<support::Process>(argv, input, options);
}

// The same, run to its end.
support::Result run(const std::string &program, const std::vector<std::string> &args,
                    const std::string &input, const std::function<void()> &setup = {}) {
    // The unique_ptr that start() returns lives to the end of this statement, so wait() still has
    // its Process to work on.
    return start(program, args, input, setup)->wait();
}

// The second field of each line whose first field is `user`.
std::vector<std::string> hashes_of(const std::string &file, const std::string &user) {
    // Splits at '\n' alone and skips leading blanks and tabs. A record that begins behind a lone
    // CR is therefore not reported, although the tools treat it as a line of its own; a test that
    // needs such records has to compare the whole text.
    std::vector<std::string> r;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t end = file.find('\n', pos);
        // Without a final '\n' the count passed to substr is npos, which takes the rest of the
        // file as the last line.
        std::string line = file.substr(pos, end == std::string::npos ? end : end - pos);
        pos = end == std::string::npos ? file.size() : end + 1;
        size_t start = line.find_first_not_of(" \t");
        // The name is compared together with its colon, so "joe" does not match "joey:". On a line
        // shorter than that, compare() looks at what is there and reports a difference.
        if (start == std::string::npos || line.compare(start, user.size() + 1, user + ":") != 0)
            continue;
        size_t h = start + user.size() + 1;
        // When neither a colon nor a CR follows, find_first_of gives npos; npos minus h is still a
        // huge count, which substr cuts to the end of the line. "joe:nohashend" thus yields
        // "nohashend".
        r.push_back(line.substr(h, line.find_first_of(":\r", h) - h));
    }
    return r;
}

// A traditional crypt hash is 13 characters, two of salt and eleven of result. Hashing the
// password again with the first two characters as salt must give the same text. Just the first 8
// characters of the password enter such a hash, so a longer password and its first 8 characters
// both pass here.
bool is_hash_of(const std::string &hash, const std::string &password) {
    return hash.size() == 13 && perl_crypt(password, hash.substr(0, 2)) == hash;
}

// Runs the child as nobody when the tests run as root, who could write anyway.
void as_unprivileged() {
    // The group has to change first: once setuid has given up root, setgid would be refused. If
    // either call fails the child leaves with 126 instead of running the tool as root, which would
    // make a permission test pass or fail for the wrong reason. For a user other than root this
    // does nothing.
    if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(126);
}

// The fixture of the tests below. GoogleTest builds a new object for each test, so each has its
// own drive and account file, and what one test leaves there does not reach the next. A test
// writes an account file, runs a tool on it, then compares streams, status, file and folder.
class Tools : public ::testing::Test {
protected:
    void SetUp() override {
        // The salt is fixed, so joe_ is the same text in each test and can be compared byte for
        // byte.
        secret_ = perl_crypt("secret", "ab");
        joe_ = "joe:" + secret_ + ":101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n";
        // Set in the test process and inherited by the tools: lysadd offers COMSPEC as the default
        // shell, and the expected prompts and records name this value. USER is removed because the
        // tools fall back to it when no argument is given, and a value from the tester's own
        // session would change the results.
        setenv("COMSPEC", "c:\\os2\\cmd.exe", 1);
        unsetenv("USER");
        // Mode 0711 lets another user pass through the drive's root to a path below it without
        // listing it. Without the execute bits a tool run as nobody would fail on the way to the
        // account file, not at the place a test means to check.
        std::filesystem::permissions(drive_.root(), std::filesystem::perms::owner_all |
                                                        std::filesystem::perms::group_exec |
                                                        std::filesystem::perms::others_exec);
    }
    // A copy of a tool in the drive's folder, for runs as another user, who
    // may not reach the build folder (a checkout in a private folder).
    std::string reachable_tool(const char *name) {
        namespace fs = std::filesystem;
        // The copy keeps the tool's name and lies outside the drive letters' folders, so it does
        // not show up in etc_entries().
        const std::string bin = drive_.dir().file("bin"), copy = bin + "/" + name;
        fs::create_directories(bin);
        // A test may ask for the same tool many times, as the loops over modes and cases do, so an
        // existing copy is replaced instead of being an error.
        fs::copy_file(tool(name), copy, fs::copy_options::overwrite_existing);
        // The modes are set outright, since the umask of the tester could otherwise leave the
        // folder or the copy closed to the user who is to run it.
        fs::permissions(bin, fs::perms(0755));
        fs::permissions(copy, fs::perms(0755));
        return copy;
    }
    void write_passwd(const std::string &text, const char *where = "c:\\etc\\passwd") {
        drive_.write(where, text);
    }
    std::string passwd_file(const char *where = "c:\\etc\\passwd") { return drive_.read(where); }
    // The names in c:\etc, which tests compare with "passwd" alone to show that no temporary file
    // stays behind. The folder must exist, because directory_iterator throws if it does not.
    std::vector<std::string> etc_entries() {
        std::vector<std::string> r;
        for (auto &e : std::filesystem::directory_iterator(drive_.host("c:\\etc")))
            r.push_back(e.path().filename());
        // A directory is listed in no particular order, so the names are sorted before they can be
        // compared with a fixed list.
        std::sort(r.begin(), r.end());
        return r;
    }

    // Just drive c exists. Paths such as d:\home\joe in the records are text that the tools
    // convert, and no test needs a drive behind them.
    support::Drive drive_{"c"};
    std::string secret_, joe_;
};

// --- lysfn ---

TEST_F(Tools, ShowUser) {
    // The record of ann has nine fields against joe's seven: "0" and "none" stand before her home
    // directory, and neither appears in the expected output. Her paths also cover two stored
    // spellings of a drive, /dev/d/... shown as d:\... and $c/... shown as c:\..., while root has
    // its last three fields empty.
    write_passwd(joe_ + "ann:x:7:8:Ann:0:none:/dev/d/home/ann:$c/os2/cmd.exe\n"
                        "root:x:0:0:::\n"
                        "# rejected\n"
                        "bob:x:1:1:Bob:/:/\n");
    const std::string joe_shown = "          User: joe\n"
                                  "       User Id: 101\n"
                                  "      Group Id: 100\n"
                                  "     Full name: Joe Smith\n"
                                  "Home directory: c:\\home\\joe\n"
                                  "         Shell: c:\\os2\\cmd.exe\n";
    // The user comes from the first argument, then from USER, then falls back to root. An unset
    // USER and an empty one differ: null gives root's record, while "" looks up a user with an
    // empty name and fails. Arguments after the first change nothing, and names are compared with
    // their case, so "Joe" is not joe.
    struct Case {
        std::vector<std::string> args;
        const char *user;  // $USER, or null for unset
        std::string out, err;
        int status;
    } cases[] = {
        {{"joe"}, nullptr, joe_shown, "", 0},
        {{"joe", "more", "args"}, "ann", joe_shown, "", 0},
        {{}, "joe", joe_shown, "", 0},
        {{"ann"},
         nullptr,
         "          User: ann\n       User Id: 7\n      Group Id: 8\n     Full name: Ann\n"
         "Home directory: d:\\home\\ann\n         Shell: c:\\os2\\cmd.exe\n",
         "",
         0},
        {{},
         nullptr,
         "          User: root\n       User Id: 0\n      Group Id: 0\n     Full name: \n"
         "Home directory: \n         Shell: \n",
         "",
         0},
        {{}, "", "", "User  does not exist.\n", 1},
        {{"Joe"}, nullptr, "", "User Joe does not exist.\n", 1},
        {{"bob"},  // behind a rejected line, which is passed over
         nullptr,
         "          User: bob\n       User Id: 1\n      Group Id: 1\n     Full name: Bob\n"
         "Home directory: \\\n         Shell: \\\n",
         "",
         0},
    };
    for (const auto &c : cases) {
        // The lambda runs in the child, so the test's own environment keeps USER unset and no case
        // affects the next.
        auto r = run(tool("lysfn"), c.args, "",
                     [&] { c.user ? setenv("USER", c.user, 1) : unsetenv("USER"); });
        EXPECT_EQ(r.out, c.out) << (c.args.empty() ? "(no argument)" : c.args[0]);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
    // With no account file at all, the message is the one for an unknown user, and the name is
    // root since neither an argument nor USER is given.
    std::filesystem::remove(drive_.host("c:\\etc\\passwd"));
    auto r = run(tool("lysfn"), {}, "");
    EXPECT_EQ(r.err, "User root does not exist.\n");
    EXPECT_EQ(r.status, 1);
}

// --- lystest ---

TEST_F(Tools, TestPassword) {
    // Two records bear the name joe, and the first one decides: "other", the password of the
    // second, is refused below. An empty hash and "*" are there to show that neither an empty
    // answer nor the literal text of the field opens an account.
    write_passwd(joe_ + "joe:" + perl_crypt("other", "cd") +
                 ":1:1:Second:/:/\n"
                 "nopw::1:1:No password:/:/\n"
                 "star:*:1:1:Locked:/:/\n"
                 "long:" +
                 perl_crypt("password", "Xy") +
                 ":1:1:Long:/:/\n"
                 "root:" +
                 perl_crypt("toor", "rt") + ":0:0:Root:/:/\n");
    // The record "long" holds the hash of "password", exactly 8 characters, so "password-and-more"
    // passes and "passwor" does not. An answer may end at the end of input instead of at a
    // newline. Note that "Password okay." ends its line and "Invalid password." does not; for an
    // unknown user no prompt is printed.
    struct Case {
        std::vector<std::string> args;
        const char *user;
        std::string input, out, err;
        int status;
    } cases[] = {
        {{"joe"}, nullptr, "secret\n", "Enter password for joe: Password okay.\n", "", 0},
        {{"joe", "x"}, nullptr, "secret", "Enter password for joe: Password okay.\n", "", 0},
        {{}, "joe", "secret\n", "Enter password for joe: Password okay.\n", "", 0},
        {{"joe"}, nullptr, "other\n", "Enter password for joe: Invalid password.", "", 1},
        {{"joe"}, nullptr, "", "Enter password for joe: Invalid password.", "", 1},
        {{"long"},
         nullptr,
         "password-and-more\n",
         "Enter password for long: Password okay.\n",
         "",
         0},
        {{"long"}, nullptr, "passwor\n", "Enter password for long: Invalid password.", "", 1},
        {{"nopw"}, nullptr, "\n", "Enter password for nopw: Invalid password.", "", 1},
        {{"star"}, nullptr, "*\n", "Enter password for star: Invalid password.", "", 1},
        {{}, nullptr, "toor\n", "Enter password for root: Password okay.\n", "", 0},
        {{}, "", "x\n", "", "User  does not exist.\n", 1},
        {{"bob"}, nullptr, "secret\n", "", "User bob does not exist.\n", 1},
    };
    for (const auto &c : cases) {
        auto r = run(tool("lystest"), c.args, c.input,
                     [&] { c.user ? setenv("USER", c.user, 1) : unsetenv("USER"); });
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;  // getpass was given an empty prompt
        EXPECT_EQ(r.status, c.status) << c.input;
    }
}

// --- lysch ---

TEST_F(Tools, ChangePasswordMessages) {
    // The messages go to standard output and the prompts to standard error, so the two are
    // expected separately. How many prompts show in `err` tells how far the run got before it
    // stopped.
    const std::string file = joe_ + "ann:" + perl_crypt("pw", "zz") + ":1:1:Ann:/:/\n";
    const std::string changing = "Changing password for joe.\n";
    // Each case stops at a different step with status 1. End of input counts as an empty answer,
    // which gives "Invalid password.", "Password not changed." or "Password not verified."
    // depending on the step. "longpassword" and "longpass" would have the same hash, as they share
    // their first 8 characters, yet they are refused: the two entries are compared as typed.
    struct Case {
        std::vector<std::string> args;
        std::string input, out, err;
        int status;
    } cases[] = {
        {{"bob"}, "secret\nnew\nnew\n", "", "User bob does not exist.\n", 1},
        {{"joe"}, "wrong\nnew\nnew\n", changing + "Invalid password.", "Old password: ", 1},
        {{"joe"}, "", changing + "Invalid password.", "Old password: ", 1},
        {{"joe"},
         "secret\n\n",
         changing + "Password not changed.\n",
         "Old password: New password: ",
         1},
        {{"joe"},
         "secret\n",
         changing + "Password not changed.\n",
         "Old password: New password: ",
         1},
        {{"joe"},
         "secret\nnew\nnew2\n",
         changing + "Password not verified.\n",
         "Old password: New password: Verify new password: ",
         1},
        {{"joe"},
         "secret\nlongpassword\nlongpass\n",
         changing + "Password not verified.\n",
         "Old password: New password: Verify new password: ",
         1},
        {{"joe"},
         "secret\nnew\n",
         changing + "Password not verified.\n",
         "Old password: New password: Verify new password: ",
         1},
    };
    for (const auto &c : cases) {
        write_passwd(file);
        auto r = run(tool("lysch"), c.args, c.input);
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
        EXPECT_EQ(r.status, c.status) << c.input;
        // A refused change must leave the file byte for byte as it was, and the next check shows
        // that no new file was left beside it.
        EXPECT_EQ(passwd_file(), file);
        EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
    }
    // The file from the last case is still in place and holds joe and ann, so root is a name that
    // it lacks.
    auto r = run(tool("lysch"), {}, "toor\n");  // no argument, no USER: root
    EXPECT_EQ(r.err, "User root does not exist.\n");
}

TEST_F(Tools, ChangePasswordRewritesTheUsersLines) {
    // A single line of more than 300 characters whose name is "x". A reader that took lines in
    // pieces could see "joe:piece" at the start of a piece and replace text in the middle of
    // another user's record.
    const std::string long_line = "x:" + std::string(300, 'y') + "joe:piece:1:1:a:b:c\n";
    // The lines for joe come in many shapes: an empty hash, one of 40 characters, one without a
    // closing colon, a bad user id, an indented name, names behind a lone CR or a blank CR line,
    // and a last line without an end. Around them stand lines that must not change, among them
    // "Joe", which differs in case.
    const std::string before = joe_ + "ann:" + perl_crypt("pw", "zz") +
                               ":1:1:Ann:/:/\n"
                               "\n"
                               "no colons here\n" +
                               long_line +
                               "joe::102:100:Empty:/:/\n"
                               "joe:" +
                               std::string(40, 'h') +
                               ":103:100:Long hash:/:/\n"
                               "joe:nohashend\n"
                               "joe:y:-1:bad:rejected:/:/\r\n"
                               "Joe:keep:1:1:Other case:/:/\n"
                               "  \tjoe:indented:104:100:Indented:/:/\n"
                               "ann:x:1:1:CR alone ends a line:/:/\rjoe:cr:106:100:After CR:/:/\r"
                               "\rjoe:crfirst:107:100:Behind a CR:/:/\n"
                               "joe:last:105:100:No line end:/:/";
    write_passwd(before);
    // A mode that a newly made file is unlikely to have by itself, so that the check further down
    // shows it was carried over from the old file.
    chmod(drive_.host("c:\\etc\\passwd").c_str(), 0640);

    auto r = run(tool("lysch"), {"joe"}, "secret\nnew password\nnew password\n");
    EXPECT_EQ(r.out, "Changing password for joe.\nPassword changed.\n");
    EXPECT_EQ(r.err, "Old password: New password: Verify new password: ");
    EXPECT_EQ(r.status, 0);

    std::string after = passwd_file();
    auto hashes = hashes_of(after, "joe");
    // Nine lines are rewritten, but hashes_of() splits at '\n' alone and so misses the two that
    // follow a CR. Those two are checked by the comparison with `want`.
    ASSERT_EQ(hashes.size(), 7u);
    const std::string h = hashes[0];
    EXPECT_TRUE(is_hash_of(h, "new password"));
    EXPECT_TRUE(is_hash_of(h, "new pass"));  // only 8 characters count
    // The same hash `h` is expected in each rewritten line: the password is hashed once, and the
    // result goes into every line of joe's, also those the lookup rejects or would not reach. All
    // else, including line ends and indentation, has to be copied as it stands.
    std::string want = "joe:" + h +
                       ":101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n"
                       "ann:" +
                       perl_crypt("pw", "zz") +
                       ":1:1:Ann:/:/\n"
                       "\n"
                       "no colons here\n" +
                       long_line + "joe:" + h +
                       ":102:100:Empty:/:/\n"
                       "joe:" +
                       h +
                       ":103:100:Long hash:/:/\n"
                       "joe:" +
                       h +
                       "\n"
                       "joe:" +
                       h +
                       ":-1:bad:rejected:/:/\r\n"
                       "Joe:keep:1:1:Other case:/:/\n"
                       "  \tjoe:" +
                       h +
                       ":104:100:Indented:/:/\n"
                       "ann:x:1:1:CR alone ends a line:/:/\rjoe:" +
                       h +
                       ":106:100:After CR:/:/\r"
                       "\rjoe:" +
                       h +
                       ":107:100:Behind a CR:/:/\n"
                       "joe:" +
                       h + ":105:100:No line end:/:/";
    EXPECT_EQ(after, want);
    struct stat st;
    ASSERT_EQ(stat(drive_.host("c:\\etc\\passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});

    // Reading the result back with lystest shows that the rewritten file still works for the
    // lookup, beyond having the expected text.
    r = run(tool("lystest"), {"joe"}, "new password\n");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Tools, ChangePasswordAtTheThirdLocation) {
    // The folder c:\etc exists but has no account file, so the search has to go on to a later
    // location. The rewrite must then happen where the file was found, and no c:\etc\passwd may
    // appear, as it would hide the real file from later runs.
    std::filesystem::create_directories(drive_.host("c:\\etc"));
    write_passwd(joe_, "c:\\tcpip\\etc\\passwd");
    auto r = run(tool("lysch"), {}, "secret\nfresh\nfresh\n", [] { setenv("USER", "joe", 1); });
    EXPECT_EQ(r.status, 0) << r.err;
    auto hashes = hashes_of(passwd_file("c:\\tcpip\\etc\\passwd"), "joe");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_TRUE(is_hash_of(hashes[0], "fresh"));
    EXPECT_FALSE(drive_.exists("c:\\etc\\passwd"));
}

// Faults: the account file stays byte for byte as it was, and nothing is left behind.
TEST_F(Tools, ChangePasswordWriteFailsPartWay) {
    // About 2000 records make the rewrite large enough to be stopped in the middle: half the size
    // of the file is written before the limit is met.
    std::string big = joe_;
    for (int i = 0; i < 2000; ++i) big += "user" + std::to_string(i) + ":x:1:1:User:/:/\n";
    write_passwd(big);
    rlim_t limit = big.size() / 2;
    // The limit is set in the child and survives exec, so just the tool is bound by it. A write
    // past RLIMIT_FSIZE also raises SIGXFSZ, which ends a process by default; the expected status
    // 1 and the message therefore show that the run got past the signal and reported a failed
    // write.
    auto r = run(tool("lysch"), {"joe"}, "secret\nnew\nnew\n", [limit] {
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
    });
    EXPECT_EQ(r.out, "Changing password for joe.\n");
    EXPECT_EQ(r.err,
              "Old password: New password: Verify new password: Could not write to passwd.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(passwd_file(), big);
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
}

TEST_F(Tools, ChangePasswordInAFolderWithoutRoom) {
    write_passwd(joe_);
    namespace fs = std::filesystem;
    // The account file can be reached and read, but its folder is closed to writing, so no new
    // file can be made beside it. The lookup and all three prompts therefore succeed, and the
    // failure comes when the rewrite starts.
    chmod(drive_.host("c:").c_str(), 0755);
    chmod(drive_.host("c:\\etc\\passwd").c_str(), 0644);
    chmod(drive_.host("c:\\etc").c_str(), 0555);
    auto r = run(reachable_tool("lysch"), {"joe"}, "secret\nnew\nnew\n", as_unprivileged);
    EXPECT_EQ(r.err,
              "Old password: New password: Verify new password: Could not open temporary file.\n");
    EXPECT_EQ(r.status, 1);
    // Write permission comes back before the checks, because without it a user other than root
    // could not remove the file from this folder later.
    chmod(drive_.host("c:\\etc").c_str(), 0755);
    EXPECT_EQ(passwd_file(), joe_);
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
}

TEST_F(Tools, ChangePasswordKilledWhileItRewrites) {
    // Some 250,000 records of about 85 bytes make roughly 21 MB, within the 24 MiB reserved. The
    // size gives the test time to see the new file grow and to kill the tool before the rewrite is
    // over.
    std::string big = joe_;
    big.reserve(24u << 20);
    const std::string filler =
        ":x:1:1:A user with a longish full name:/dev/c/home/someone:/dev/c/os2/cmd.exe\n";
    for (int i = 0; i < 250000; ++i) big += "u" + std::to_string(i) + filler;
    write_passwd(big);

    // The watch has to be in place before the tool starts, or a file created in between would go
    // unnoticed and the poll below would run into its 10 seconds.
    int in = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(in, 0);
    ASSERT_GE(inotify_add_watch(in, drive_.host("c:\\etc").c_str(), IN_CREATE), 0);
    auto lysch = start(tool("lysch"), {"joe"}, "secret\nnew\nnew\n");
    // Wait for the new file to appear and grow, then kill at that point.
    char ev[4096];
    pollfd p{in, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10000), 1) << "no new file was made";
    ASSERT_GT(read(in, ev, sizeof ev), 0);
    auto *e = reinterpret_cast<inotify_event *>(ev);
    // The name of the temporary file is not fixed in this test; the event tells it.
    std::string tmp = drive_.host("c:\\etc\\" + std::string(e->name));
    struct stat st {};
    // Watches without sleeping until 1 MiB is written, which is well inside the 21 MB. The count
    // of tries ends the loop when the name is gone, for instance after a rename, where stat would
    // fail for good.
    for (int i = 0; i < 200000 && (stat(tmp.c_str(), &st) != 0 || st.st_size < (1 << 20)); ++i) {}
    kill(lysch->pid(), SIGKILL);
    auto r = lysch->wait();
    close(in);
    // A death by signal is reported as 128 plus the signal's number, here 137 for SIGKILL.
    EXPECT_EQ(r.status, 128 + SIGKILL);
    // The account file is whole: the old one, or (had lysch won the race) the new one.
    std::string after = passwd_file();
    if (after != big) {
        auto h = hashes_of(after, "joe");
        ASSERT_EQ(h.size(), 1u);
        // In joe_ the hash starts at index 4, behind "joe:", so find(':', 4) gives the colon that
        // closes it. What follows from there must equal the old text, with the hash alone
        // replaced.
        EXPECT_EQ(after, "joe:" + h[0] + big.substr(big.find(':', 4)));
    }
    EXPECT_LE(etc_entries().size(), 2u);  // a half-written new file may be left beside it
}

// The writers lock the account file itself; a lock another run holds ends
// the run after 3 seconds, the account file as it was.
TEST_F(Tools, WritersWaitForTheLock) {
    // The expected prompts show that the lock is asked for after the answers are in: a person slow
    // at the keyboard does not hold up other runs.
    struct Case {
        const char *tool;
        std::string input, prompts;
    } cases[] = {
        {"lysch", "secret\nnew\nnew\n", "Old password: New password: Verify new password: "},
        {"lysadd", "pw\npw\nAnn\n\n\n", "Enter password: Verify new password: "},
    };
    for (const auto &c : cases) {
        write_passwd(joe_);
        // A flock lock belongs to the open file, not to the user or the path, so this descriptor
        // conflicts with the one the tool opens for itself.
        int fd = open(drive_.host("c:\\etc\\passwd").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        auto start = std::chrono::steady_clock::now();
        // Each tool needs a name that passes its lookup: lysch a user who exists, lysadd one who
        // does not. Otherwise the run would end before it came to the lock.
        auto r = run(tool(c.tool), {c.tool == std::string("lysch") ? "joe" : "ann"}, c.input);
        auto waited = std::chrono::steady_clock::now() - start;
        close(fd);
        EXPECT_EQ(r.err, c.prompts + "Could not lock passwd: it is in use.\n") << c.tool;
        EXPECT_EQ(r.status, 1);
        // Half a second less than the 3 seconds, to leave room for coarse timing while still
        // proving that the tool waited and did not give up at once.
        EXPECT_GE(waited, std::chrono::milliseconds(2500)) << c.tool;
        EXPECT_EQ(passwd_file(), joe_);
        EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
    }
}

// The account file changes while lysch waits for the lock, after its lookup:
// what it rewrites is the file as it is under the lock, and a file without
// the user's line is left byte for byte as it is.
TEST_F(Tools, ChangePasswordAfterTheFileChanged) {
    const std::string ann = "ann:" + perl_crypt("pw", "zz") + ":1:1:Ann:/:/\n";
    const std::string prompts = "Old password: New password: Verify new password: ";
    // How the file changes while lysch waits. Renaming puts another file under the same path, so
    // the lock being waited for is on a file that the path no longer names. A rewrite in place
    // keeps the file and changes its content. The last two differ in whether the new file is free
    // or locked in its turn.
    enum Change {
        kRenamedOver,
        kRewrittenInPlace,
        kRemoved,
        kRenamedOverWithJoe,
        kRenamedOverAndLocked
    };
    struct Case {
        Change change;
        std::string err;
        int status;
    } cases[] = {
        {kRenamedOver, prompts + "User joe does not exist.\n", 1},
        {kRewrittenInPlace, prompts + "User joe does not exist.\n", 1},
        {kRemoved, prompts + "Could not lock passwd: No such file or directory.\n", 1},
        {kRenamedOverWithJoe, prompts, 0},
        // the lock waited for was on the old file: the new one is locked anew
        {kRenamedOverAndLocked, prompts + "Could not lock passwd: it is in use.\n", 1},
    };
    for (const auto &c : cases) {
        write_passwd(joe_);
        // Close-on-exec matters here: an inherited copy of this descriptor in lysch would keep the
        // lock alive after the close below, and lysch would wait for itself until its time ran
        // out.
        int fd = open(drive_.host("c:\\etc\\passwd").c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);
        auto lysch = start(tool("lysch"), {"joe"}, "secret\nnew\nnew\n");
        // Makes sure that the lookup and the prompts are over and lysch stands at the lock. A
        // change made earlier would be seen by the lookup and test something else.
        ASSERT_TRUE(support::waits_for_a_lock(lysch->pid()));
        std::string now =
            c.change == kRenamedOverWithJoe || c.change == kRenamedOverAndLocked ? ann + joe_ : ann;
        int held = -1;
        if (c.change == kRewrittenInPlace) {
            write_passwd(now);
        } else if (c.change == kRemoved) {
            std::filesystem::remove(drive_.host("c:\\etc\\passwd"));
        } else {
            // Written under another name first and then renamed, so the path switches from the old
            // file to the complete new one in one step.
            write_passwd(now, "c:\\etc\\passwd.new");
            std::filesystem::rename(drive_.host("c:\\etc\\passwd.new"),
                                    drive_.host("c:\\etc\\passwd"));
        }
        // The new file is locked before the old lock is let go. In the other order lysch could
        // take the new file in between and finish.
        if (c.change == kRenamedOverAndLocked) {
            held = open(drive_.host("c:\\etc\\passwd").c_str(), O_RDONLY | O_CLOEXEC);
            ASSERT_EQ(flock(held, LOCK_EX), 0);
        }
        // Releases the old lock, and lysch goes on with whatever the path names by now.
        close(fd);
        auto r = lysch->wait();
        if (held >= 0) close(held);
        EXPECT_EQ(r.out, c.status ? "Changing password for joe.\n"
                                  : "Changing password for joe.\nPassword changed.\n");
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
        // A removed account file is not made again from what lysch had read before; the folder
        // stays empty.
        if (c.change == kRemoved) {
            EXPECT_FALSE(drive_.exists("c:\\etc\\passwd"));
            EXPECT_TRUE(etc_entries().empty());
            continue;
        }
        std::string after = passwd_file();
        if (c.change == kRenamedOverWithJoe) {
            auto h = hashes_of(after, "joe");
            ASSERT_EQ(h.size(), 1u);
            EXPECT_TRUE(is_hash_of(h[0], "new"));
            // The record of ann was not in the file when lysch looked joe up. Finding it here
            // shows that the new content comes from the file as read under the lock.
            EXPECT_EQ(after, ann + "joe:" + h[0] + joe_.substr(joe_.find(':', 4)));
        } else {
            EXPECT_EQ(after, now);
        }
        EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
    }
}

// The user's lines are those the lookup finds: a name field with a NUL byte
// reads as the name before it, in the lookup and in the rewrite alike.
TEST_F(Tools, ChangePasswordOfANameWithANulByte) {
    const std::string rest = ":101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n";
    const std::string ann = "ann:" + perl_crypt("pw", "zz") + ":1:1:Ann:/:/\n";
    // The s suffix makes a std::string that keeps the NUL; a plain literal would end there. The
    // name field is the five bytes j, o, e, NUL, x.
    write_passwd(ann + "joe\0x:"s + secret_ + rest);
    auto r = run(tool("lysch"), {"joe"}, "secret\nnew\nnew\n");
    EXPECT_EQ(r.out, "Changing password for joe.\nPassword changed.\n");
    EXPECT_EQ(r.err, "Old password: New password: Verify new password: ");
    EXPECT_EQ(r.status, 0);
    std::string after = passwd_file();
    // "joe", the NUL, "x" and the colon are 6 bytes, so the hash starts 6 behind ann's record.
    // hashes_of() does not help here, as it looks for "joe" followed directly by a colon.
    size_t h = ann.size() + 6;
    ASSERT_GE(after.size(), h + 13);
    EXPECT_TRUE(is_hash_of(after.substr(h, 13), "new"));
    // Just the hash changes; the bytes behind the NUL in the name field stay in the file.
    EXPECT_EQ(after, ann + "joe\0x:"s + after.substr(h, 13) + rest);
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
    EXPECT_EQ(run(tool("lystest"), {"joe"}, "new\n").status, 0);
    // The old password must fail now. If the rewrite had passed over this line while the lookup
    // finds it, lysch would have reported a change that did not happen.
    EXPECT_EQ(run(tool("lystest"), {"joe"}, "secret\n").status, 1);
}

// An answer is one line whatever it holds: one that a string cannot carry
// (a NUL byte) is refused, and one over a field's size too, never cut.
TEST_F(Tools, ChangePasswordRefusesAndComparesWholeAnswers) {
    const std::string changing = "Changing password for joe.\n";
    const std::string nul_msg = "A password cannot hold a NUL byte.\n";
    // More than the 255 characters of a field. In the last two cases below the entries differ at
    // their 281st character or by one extra character, so a comparison of cut copies would call
    // them equal.
    const std::string long_pw = std::string(280, 'p');
    // Each case ends at the prompt whose answer is refused, and the later prompts do not appear.
    // The NUL is refused at the end of an answer too: "new" followed by a NUL is not read as
    // "new".
    struct Case {
        std::string input, out, err;
    } cases[] = {
        {"sec\0ret\nnew\nnew\n"s, changing, "Old password: " + nul_msg},
        {"secret\nn\0w\nnew\n"s, changing, "Old password: New password: " + nul_msg},
        {"secret\nnew\nn\0w\n"s, changing,
         "Old password: New password: Verify new password: " + nul_msg},
        {"secret\nnew\0\nnew\n"s, changing, "Old password: New password: " + nul_msg},
        {"secret\n" + long_pw + "\n" + long_pw + "q\n", changing + "Password not verified.\n",
         "Old password: New password: Verify new password: "},
        {"secret\n" + long_pw + "a\n" + long_pw + "b\n", changing + "Password not verified.\n",
         "Old password: New password: Verify new password: "},
    };
    for (const auto &c : cases) {
        write_passwd(joe_);
        auto r = run(tool("lysch"), {"joe"}, c.input);
        // The size labels a failed case, as the inputs hold NUL bytes or hundreds of equal
        // characters.
        EXPECT_EQ(r.out, c.out) << c.input.size();
        EXPECT_EQ(r.err, c.err) << c.input.size();
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(passwd_file(), joe_);
        EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
    }
    // the same long entry twice is taken
    auto r = run(tool("lysch"), {"joe"}, "secret\n" + long_pw + "\n" + long_pw + "\n");
    EXPECT_EQ(r.out, changing + "Password changed.\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run(tool("lystest"), {"joe"}, long_pw + "\n").status, 0);

    // The password is now 280 times 'p', and the hash counts the first eight. If the NUL were
    // dropped, the answer would read as eight 'p' and pass, so a refusal shows that it was
    // noticed.
    r = run(tool("lystest"), {"joe"}, "pppp\0pppp\n"s);
    EXPECT_EQ(r.out, "Enter password for joe: ");
    EXPECT_EQ(r.err, nul_msg);
    EXPECT_EQ(r.status, 1);
}

// A folder at an earlier location is not the account file: the search goes
// on, for every program.
TEST_F(Tools, AFolderIsNotTheAccountFile) {
    // A folder stands where the first account file would be, and the real one lies at a later
    // location. All four tools run against this layout in turn, each on what the one before has
    // left.
    std::filesystem::create_directories(drive_.host("c:\\etc\\passwd"));
    write_passwd(joe_, "c:\\mptn\\etc\\passwd");
    auto r = run(tool("lysfn"), {"joe"}, "");
    // "          User: joe\n" is exactly 20 characters; the rest of the output is covered
    // elsewhere.
    EXPECT_EQ(r.out.substr(0, 20), "          User: joe\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(tool("lystest"), {"joe"}, "secret\n");
    EXPECT_EQ(r.out, "Enter password for joe: Password okay.\n");
    r = run(tool("lysch"), {"joe"}, "secret\nnew\nnew\n");
    EXPECT_EQ(r.out, "Changing password for joe.\nPassword changed.\n");
    EXPECT_EQ(r.status, 0) << r.err;
    // The home directory is typed without a drive and is stored as /home/ann. The empty last
    // answer takes the shell from COMSPEC, c:\os2\cmd.exe, stored as /dev/c/os2/cmd.exe.
    r = run(tool("lysadd"), {"ann"}, "pw\npw\nAnn\n\\home\\ann\n\n");
    EXPECT_EQ(r.err, "Enter password: Verify new password: ");
    EXPECT_EQ(r.status, 0);
    std::string after = passwd_file("c:\\mptn\\etc\\passwd");
    auto joe = hashes_of(after, "joe"), ann = hashes_of(after, "ann");
    ASSERT_EQ(joe.size(), 1u);
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_TRUE(is_hash_of(joe[0], "new"));
    // The ids of ann follow from joe's 101 and 100: each is one more than the largest in its
    // column, giving 102 and 101.
    EXPECT_EQ(after, "joe:" + joe[0] + joe_.substr(joe_.find(':', 4)) + "ann:" + ann[0] +
                         ":102:101:Ann:/home/ann:/dev/c/os2/cmd.exe\n");
    // Neither writer put a temporary file into the folder that bears the account file's name.
    EXPECT_TRUE(std::filesystem::is_empty(drive_.host("c:\\etc\\passwd")));
}

// A folder that others may pass but not list, an account file that all may
// write: the lock needs no more than that, so lysadd appends; lysch cannot
// make its new file beside the old one and says so.
TEST_F(Tools, WritersInAFolderTheyCannotList) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to run the tools as another user";
    write_passwd(joe_);
    chmod(drive_.host("c:").c_str(), 0755);
    // Mode 0711 gives nobody the right to pass and neither to list nor to create. The file itself
    // is open for writing to all, which is enough for appending in place but not for replacing it
    // by a new file.
    chmod(drive_.host("c:\\etc").c_str(), 0711);
    chmod(drive_.host("c:\\etc\\passwd").c_str(), 0666);
    auto r = run(reachable_tool("lysch"), {"joe"}, "secret\nnew\nnew\n", as_unprivileged);
    EXPECT_EQ(r.err,
              "Old password: New password: Verify new password: Could not open temporary file.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(passwd_file(), joe_);

    r = run(reachable_tool("lysadd"), {"ann"}, "pw\npw\nAnn\n\n\n", as_unprivileged);
    EXPECT_EQ(r.err, "Enter password: Verify new password: ");
    EXPECT_EQ(r.status, 0);
    std::string after = passwd_file();
    auto ann = hashes_of(after, "ann");
    ASSERT_EQ(ann.size(), 1u);
    // The empty home directory stays empty, hence the two colons in a row, while the empty shell
    // answer was replaced by the default.
    EXPECT_EQ(after, joe_ + "ann:" + ann[0] + ":102:101:Ann::/dev/c/os2/cmd.exe\n");
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
}

// --- lysadd ---

TEST_F(Tools, AddUser) {
    // The folder is there but no account file, so lysadd has to make one. With nothing to count
    // from, the first user gets 101 as user id and group id.
    std::filesystem::create_directories(drive_.host("c:\\etc"));
    auto r = run(tool("lysadd"), {"joe"}, "secret\nsecret\nJoe Smith\nd:\\home\\joe\n\n");
    // The questions for names and paths go to standard output and the password prompts to standard
    // error, so neither stream shows the order in which they were asked.
    EXPECT_EQ(r.out, "Full name: Home directory: Shell [c:\\os2\\cmd.exe]: ");
    EXPECT_EQ(r.err, "Enter password: Verify new password: ");
    EXPECT_EQ(r.status, 0);
    std::string file = passwd_file();
    auto hashes = hashes_of(file, "joe");
    ASSERT_EQ(hashes.size(), 1u);
    EXPECT_TRUE(is_hash_of(hashes[0], "secret"));
    EXPECT_EQ(file, "joe:" + hashes[0] + ":101:101:Joe Smith:/dev/d/home/joe:/dev/c/os2/cmd.exe\n");

    // the name from the prompt, blanks kept; end of input leaves the rest empty
    r = run(tool("lysadd"), {}, "ann lee \npw\npw\n");
    EXPECT_EQ(r.out, "User name: Full name: Home directory: Shell [c:\\os2\\cmd.exe]: ");
    EXPECT_EQ(r.status, 0);
    file = passwd_file();
    auto ann = hashes_of(file, "ann lee ");
    ASSERT_EQ(ann.size(), 1u);
    // The leading newline in the text searched for makes sure that the record begins a line of its
    // own behind joe's.
    EXPECT_NE(file.find("\nann lee :" + ann[0] + ":102:102:::/dev/c/os2/cmd.exe\n"),
              std::string::npos);
    r = run(tool("lysfn"), {"ann lee "}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("     Shell: c:\\os2\\cmd.exe\n"), std::string::npos);

    // the longest name and full name that a field holds are taken whole
    std::string name(255, 'n');
    r = run(tool("lysadd"), {name}, "pw\npw\n" + std::string(255, 'g') + "\n\nc:\\sh\n");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(hashes_of(passwd_file(), name).size(), 1u);
    r = run(tool("lysfn"), {name}, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("     Full name: " + std::string(255, 'g') + "\n"), std::string::npos);
}

TEST_F(Tools, AddUserMessages) {
    const std::string file = joe_;
    // An empty name, whether given as an argument, typed, or caused by the end of input, ends the
    // run quietly with status 0. A name that is taken is refused before any password prompt, which
    // is why `err` has the message alone in those cases.
    struct Case {
        std::vector<std::string> args;
        std::string input, out, err;
        int status;
    } cases[] = {
        {{""}, "pw\npw\n", "", "", 0},
        {{}, "\npw\npw\n", "User name: ", "", 0},
        {{}, "", "User name: ", "", 0},
        {{"joe"}, "pw\npw\n", "", "User joe already exists.\n", 1},
        {{}, "joe\npw\npw\n", "User name: ", "User joe already exists.\n", 1},
        {{"ann"}, "\npw\n", "You must enter a password.\n", "Enter password: ", 1},
        {{"ann"}, "", "You must enter a password.\n", "Enter password: ", 1},
        {{"ann"},
         "pw\npx\n",
         "Password not verified.\n",
         "Enter password: Verify new password: ",
         1},
        {{"ann"}, "pw\n", "Password not verified.\n", "Enter password: Verify new password: ", 1},
    };
    for (const auto &c : cases) {
        write_passwd(file);
        auto r = run(tool("lysadd"), c.args, c.input);
        EXPECT_EQ(r.out, c.out) << c.input;
        EXPECT_EQ(r.err, c.err) << c.input;
        EXPECT_EQ(r.status, c.status) << c.input;
        // Holds for the quiet endings too: status 0 with an empty name does not mean that
        // something was added.
        EXPECT_EQ(passwd_file(), file);
    }
}

// Each answer is one line, whatever bytes it holds; one that the line cannot
// carry (a ':', CR, LF or NUL byte) or its field cannot hold whole is refused,
// and nothing is written.
TEST_F(Tools, AddUserRefusesWhatALineCannotCarry) {
    const std::string file = joe_;
    const std::string prompts = "Enter password: Verify new password: ";
    // The two limits come from the stored form. "c:\" takes 3 characters as typed and becomes
    // "/dev/c/" with 7, so a path with a drive grows by 4, and 251 typed characters fill the field
    // of 255. A path without a drive keeps its length.
    const char *home_msg = "A home directory cannot hold ':' (but a drive letter's), a NUL byte "
                           "or a line break, or be longer than 251 characters (255 without a "
                           "drive).\n";
    const char *shell_msg = "A shell cannot hold ':' (but a drive letter's), a NUL byte or a "
                            "line break, or be longer than 251 characters (255 without a "
                            "drive).\n";
    const char *name_msg = "A user name cannot hold ':', a NUL byte or a line break, begin with "
                           "white space, or be longer than 255 characters.\n";
    const char *gecos_msg = "A full name cannot hold ':', a NUL byte or a line break, or be "
                            "longer than 255 characters.\n";
    const std::string nul_msg = "A password cannot hold a NUL byte.\n";
    // 256 is the first length that no longer fits a field; 300 is clearly past it.
    const std::string s256(256, 's'), s300(300, 's');
    // A bad user name is refused before the password prompts, so those cases expect the message
    // alone. A bad password is refused at its own prompt, and a bad path or full name after both.
    // Near the limit, "c:\" with 249 'h' is 252 characters, one too many, and "\" with 255 is 256,
    // one too many without a drive.
    struct Case {
        std::vector<std::string> args;
        std::string input, err;
    } cases[] = {
        {{"a:b"}, "", name_msg},
        {{" ann"}, "", name_msg},
        {{"\tann"}, "", name_msg},
        {{"ann\nroot"}, "", name_msg},
        {{"ann\rx"}, "", name_msg},
        {{}, "a:b\n", name_msg},
        {{}, "an\0n\npw\npw\n"s, name_msg},
        {{s256}, "pw\npw\n", name_msg},
        {{}, s300 + "\npw\npw\n", name_msg},
        {{"ann"}, "pw\npw\nAnn: Lee\n", prompts + gecos_msg},
        {{"ann"}, "pw\npw\nAnn\rLee\n", prompts + gecos_msg},
        {{"ann"}, "pw\npw\nFu\0ll\nc:\\home\\bob\nc:\\sh\n"s, prompts + gecos_msg},
        {{"ann"}, "pw\npw\n" + s256 + "\n\n\n", prompts + gecos_msg},
        {{"ann"}, "pw\npw\nAnn\nc:\\a:b\n", prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\n:\\x\n", prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\n::x\n", prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\nc:\\" + std::string(249, 'h') + "\n", prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\n\\" + std::string(255, 'h') + "\n\n", prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\n\\" + s300 + "\n\n", prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\nc:\\ho\0me\n\n"s, prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\n\0:\\home\n\n"s, prompts + home_msg},
        {{"ann"}, "pw\npw\nAnn\nc:\\h\nc::\n", prompts + shell_msg},
        {{"ann"}, "pw\npw\nAnn\nc:\\h\n" + s300 + "\n", prompts + shell_msg},
        {{"ann"}, "pw\npw\nAnn\nc:\\h\nc:\\s\0h\n"s, prompts + shell_msg},
        {{"ann"}, "p\0w\npw\nAnn\n\n\n"s, "Enter password: " + nul_msg},
        {{"ann"}, "pw\np\0w\nAnn\n\n\n"s, prompts + nul_msg},
        {{"ann"}, "pw\0\npw\nAnn\n\n\n"s, "Enter password: " + nul_msg},
    };
    for (const auto &c : cases) {
        write_passwd(file);
        auto r = run(tool("lysadd"), c.args, c.input);
        EXPECT_EQ(r.err, c.err) << c.input;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(passwd_file(), file);
    }
    // a COMSPEC the line cannot carry or the field hold is refused too
    for (const std::string &comspec : {std::string("a:b:c"), "c:\\" + std::string(252, 'x')}) {
        // The first value has a colon besides the drive letter's. The second is 255 characters as
        // typed and would be 259 when stored. Both are shown in the prompt as they are and refused
        // once they are taken as the answer.
        auto r = run(tool("lysadd"), {"ann"}, "pw\npw\n\n\n\n",
                     [&] { setenv("COMSPEC", comspec.c_str(), 1); });
        EXPECT_EQ(r.out, "Full name: Home directory: Shell [" + comspec + "]: ");
        EXPECT_EQ(r.err, prompts + shell_msg);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(passwd_file(), file);
    }
    // passwords differing after their 255th character are not the same entry
    auto r = run(tool("lysadd"), {"ann"}, s300 + "a\n" + s300 + "b\n\n\n\n");
    EXPECT_EQ(r.out, "Password not verified.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(passwd_file(), file);
    // the longest home directories that fit are taken, and read back
    r = run(tool("lysadd"), {"ann"}, "pw\npw\nAnn\nc:\\" + std::string(248, 'h') + "\n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(tool("lysfn"), {"ann"}, "");
    EXPECT_NE(r.out.find("Home directory: c:\\" + std::string(248, 'h') + "\n"), std::string::npos)
        << r.err;
    // Without a drive the stored path is as long as the typed one, so 1 plus 254 characters fill
    // the field.
    r = run(tool("lysadd"), {"bob"}, "pw\npw\nBob\n\\" + std::string(254, 'h') + "\n\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(tool("lysfn"), {"bob"}, "");
    EXPECT_NE(r.out.find("Home directory: \\" + std::string(254, 'h') + "\n"), std::string::npos)
        << r.err;
}

TEST_F(Tools, AddUserIds) {
    // The next user id and group id are found separately, each one above the largest in its column
    // and not below 101. In the first case the user ids 0, 100 and 250 give 251 and the group ids
    // 100, 100 and 20 give 101. A number above 2147483647 does not count as an id, so 2147483648
    // beside 200 gives 201. When the largest is 2147483647 itself, nothing is left and the user is
    // refused.
    struct Case {
        std::string file;
        std::optional<std::pair<int, int>> ids;  // none: refused
    } cases[] = {
        {"a:x:0:100:A:/:/\nb:x:100:100:B:/:/\nc:x:250:20:C:/:/\n", std::pair{251, 101}},
        {"a:x:7:99:A:/:/\nb:x:100:100:B:/:/\n", std::pair{101, 101}},
        {"", std::pair{101, 101}},
        {"a:x:300:400:A:/:/\n# rejected\nb:x:900:900:B:/:/\n", std::pair{901, 901}},
        {"a:x:2147483648:5:A:/:/\nb:x:200:4294967295:B:/:/\n", std::pair{201, 101}},
        {"a:x:2147483646:2147483646:A:/:/\n", std::pair{2147483647, 2147483647}},
        {"a:x:2147483647:5:A:/:/\n", std::nullopt},
        {"a:x:5:2147483647:A:/:/\n", std::nullopt},
    };
    for (const auto &c : cases) {
        write_passwd(c.file);
        auto r = run(tool("lysadd"), {"new"}, "pw\npw\nNew\n\\home\\new\n\n");
        if (!c.ids) {
            EXPECT_EQ(r.err,
                      "Enter password: Verify new password: "
                      "No user id or group id is left: the file already holds 2147483647.\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(passwd_file(), c.file);
            continue;
        }
        EXPECT_EQ(r.status, 0) << r.err;
        std::string file = passwd_file();
        // The old content must be an untouched prefix. It is asserted because the substr below
        // needs a file at least that long.
        ASSERT_EQ(file.compare(0, c.file.size(), c.file), 0);
        auto h = hashes_of(file, "new");
        ASSERT_FALSE(h.empty());
        EXPECT_EQ(file.substr(c.file.size()),
                  "new:" + h.back() + ":" + std::to_string(c.ids->first) + ":" +
                      std::to_string(c.ids->second) + ":New:/home/new:/dev/c/os2/cmd.exe\n")
            << c.file;
    }
}

TEST_F(Tools, AddUserAfterALastLineWithoutLineEnd) {
    // Without a line end, the new record would be glued to the last field of ann's and be lost as
    // a user of its own.
    write_passwd("ann:x:1:1:Ann:/:/");
    auto r = run(tool("lysadd"), {"bob"}, "pw\npw\nBob\n\n\n");
    EXPECT_EQ(r.status, 0);
    std::string file = passwd_file();
    // Ann's line is 17 characters; the added newline makes 18, and the 19th is the first letter of
    // "bob".
    EXPECT_EQ(file.substr(0, 19), "ann:x:1:1:Ann:/:/\nb");
    r = run(tool("lysfn"), {"bob"}, "");
    EXPECT_EQ(r.status, 0);
}

TEST_F(Tools, AddUserWithoutAPlaceForTheFile) {
    // The new drive has no folder at any location where the file could go, and lysadd does not
    // make one. The failure shows up after the last answer.
    auto r = run(tool("lysadd"), {"ann"}, "pw\npw\n\n\n\n");
    EXPECT_EQ(r.err, "Enter password: Verify new password: Could not open passwd.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(drive_.exists("c:\\etc\\passwd"));
}

TEST_F(Tools, AddUserWriteFails) {
    write_passwd(joe_);
    // Ten bytes of the new record fit before the limit stops the write. As lysadd adds to the file
    // in place, the file compares equal to joe_ below just if those bytes were taken out again; a
    // half record left there would also spoil the next one added.
    rlim_t limit = joe_.size() + 10;
    auto r = run(tool("lysadd"), {"ann"}, "pw\npw\nAnn\nc:\\home\\ann\n\n", [limit] {
        rlimit rl{limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
    });
    EXPECT_EQ(r.err, "Enter password: Verify new password: Could not write to passwd.\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(passwd_file(), joe_);
}

// Many writers at once: every record added, none lost, the ids all different.
TEST_F(Tools, ConcurrentWritersLoseNothing) {
    // The 3000 old records make each read and rewrite take longer, so that the runs really
    // overlap.
    std::string file = joe_;
    for (int i = 0; i < 3000; ++i) file += "old" + std::to_string(i) + ":x:50:50:Old:/:/\n";
    write_passwd(file);
    std::vector<std::unique_ptr<support::Process>> children;
    constexpr int kAdders = 24;
    for (int i = 0; i < kAdders; ++i) {
        children.push_back(start(tool("lysadd"), {"new" + std::to_string(i)}, "pw\npw\nNew\n\n\n"));
        // For i = 0, 6, 12 and 18 a lysch runs among the adders, which gives four. It replaces the
        // file while others wait to append to it, so an adder that kept writing to the old file
        // would lose its record. The password is set to the same value, so the old password holds
        // for each of them in any order.
        if (i % 6 == 0)
            children.push_back(start(tool("lysch"), {"joe"}, "secret\nsecret\nsecret\n"));
    }
    for (auto &c : children) {
        auto r = c->wait();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
    }
    std::string after = passwd_file();
    // One line for joe, 3000 old ones and 24 new ones: 3025. A lost or doubled record would change
    // the count.
    EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), 1 + 3000 + kAdders);
    std::set<std::string> uids;
    for (int i = 0; i < kAdders; ++i) {
        std::string name = "new" + std::to_string(i);
        size_t at = after.find("\n" + name + ":");
        ASSERT_NE(at, std::string::npos) << name;
        EXPECT_EQ(hashes_of(after, name).size(), 1u);
        // From the start of the name, the inner find gives the colon behind the name and the outer
        // one the colon behind the hash. The user id starts one further on and runs to the next
        // colon.
        size_t uid = after.find(':', after.find(':', at + 1) + 1) + 1;
        uids.insert(after.substr(uid, after.find(':', uid) - uid));
    }
    // A set drops duplicates, so 24 entries mean that no two runs took the same id. That holds if
    // the largest id is read under the same lock as the append.
    EXPECT_EQ(uids.size(), size_t(kAdders));
    auto joe = hashes_of(after, "joe");
    ASSERT_EQ(joe.size(), 1u);
    EXPECT_TRUE(is_hash_of(joe[0], "secret"));
    // Steps of 997 pick records 0, 997, 1994 and 2991, a sample from the start to the end of the
    // old part.
    for (int i = 0; i < 3000; i += 997)
        EXPECT_NE(after.find("\nold" + std::to_string(i) + ":x:50:50:Old:/:/\n"),
                  std::string::npos);
}

// --- every line seen ---

// Lines the library rejects (an over-long field, a comment, a bad id, a
// line of 6 fields) are passed over: every program sees the lines behind
// them, and a new id is larger than every id in the file, those in rejected
// lines included.
TEST_F(Tools, RejectedLinesArePassedOver) {
    const std::string after = "after:x:150:160:After:/:/\n";
    // Ids in a rejected line still count: the record with the 300-character full name has 900 and
    // 901, so the next are 901 and 902. Where the rejected line has no larger id, "after" with 150
    // and 160 decides and gives 151 and 161. Values such as 4294967295 or -1 are no ids and do not
    // count.
    struct Case {
        std::string rejected;
        int uid, gid;  // the next ids
    } cases[] = {
        {"long:x:900:901:" + std::string(300, 'g') + ":/:/\n", 901, 902},
        {"# a comment\n", 151, 161},
        {"neg:x:-1:5:Negative:/:/\n", 151, 161},
        {std::string(300, 'n') + ":x:950:20:Long name:/:/\n", 951, 161},
        {"six:x:700:800:Six:/\n# two\n", 701, 801},
        {"wrap:x:4294967295:2147483648:" + std::string(256, 'w') + ":/:/\n", 151, 161},
    };
    for (const auto &c : cases) {
        // The rejected line stands before joe and again before "after", so a tool that stopped at
        // either place would miss a user.
        const std::string file = c.rejected + joe_ + c.rejected + after;
        write_passwd(file);
        auto r = run(tool("lysfn"), {"after"}, "");
        EXPECT_EQ(r.out.substr(0, 22), "          User: after\n") << c.rejected;
        EXPECT_EQ(r.status, 0) << c.rejected;
        r = run(tool("lystest"), {"joe"}, "secret\n");
        EXPECT_EQ(r.out, "Enter password for joe: Password okay.\n") << c.rejected;

        // A duplicate has to be found behind rejected lines as well; otherwise a second record
        // with the same name would be added.
        r = run(tool("lysadd"), {"after"}, "pw\npw\nA\n\n\n");
        EXPECT_EQ(r.err, "User after already exists.\n") << c.rejected;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(passwd_file(), file);
        r = run(tool("lysadd"), {"new"}, "pw\npw\nNew\n\n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string added = passwd_file();
        ASSERT_EQ(added.compare(0, file.size(), file), 0);
        auto h = hashes_of(added, "new");
        ASSERT_EQ(h.size(), 1u);
        EXPECT_EQ(added.substr(file.size()), "new:" + h[0] + ":" + std::to_string(c.uid) + ":" +
                                                 std::to_string(c.gid) +
                                                 ":New::/dev/c/os2/cmd.exe\n")
            << c.rejected;

        // The file is put together anew with joe last, so that both the lookup and the rewrite
        // have to get past the rejected line to reach him.
        write_passwd(c.rejected + after + joe_);
        r = run(tool("lysch"), {"joe"}, "secret\nnew\nnew\n");
        EXPECT_EQ(r.out, "Changing password for joe.\nPassword changed.\n") << c.rejected;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(run(tool("lystest"), {"joe"}, "new\n").status, 0) << c.rejected;
    }
}

// --- no lost change ---

// Another lysch changes the password while this one waits at its first
// prompt: the old password is checked again under the lock, against the
// record as it is then, and the other change stands.
TEST_F(Tools, ChangePasswordWhileAnotherChangesIt) {
    // The first run answers "mine" after the other run has finished. If the password has become
    // "other", the old one it was given no longer fits, and it must give up. If "secret" was set
    // again, the check still succeeds, although the stored hash may look different.
    struct Case {
        std::string other;  // the password the other run sets
        int status;
        std::string err, works;  // the password that works afterwards
    } cases[] = {
        {"other", 1,
         "Old password: New password: Verify new password: Password not changed: the "
         "password of joe was changed meanwhile.\n",
         "other"},
        // set again to the same password: the old password still holds
        {"secret", 0, "Old password: New password: Verify new password: ", "mine"},
    };
    for (const auto &c : cases) {
        write_passwd(joe_);
        support::Options options;
        // The input stays open as a pipe, so that the test decides when the answers arrive.
        options.input_pipe = true;
        options.err_path = drive_.dir().file("first.err");
        // The second case uses the same path, and messages of the first must not be mixed into its
        // comparison.
        std::filesystem::remove(options.err_path);
        auto first = support::start({tool("lysch"), "joe"}, options);
        // Blocked in read means that the tool waits at its first prompt, past its lookup. Starting
        // the other run earlier could let this one see the changed record from the start.
        ASSERT_TRUE(support::blocked_in(first.pid, {SYS_read})) << "no prompt";
        // This run goes through from start to end while the first one waits, which also shows that
        // no lock is held during the prompts.
        auto r = run(tool("lysch"), {"joe"}, "secret\n" + c.other + "\n" + c.other + "\n");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string answers = "secret\nmine\nmine\n";
        ASSERT_EQ(write(first.in, answers.data(), answers.size()), ssize_t(answers.size()));
        // Closes the tool's input after the last answer. The field is set to -1 so that the
        // descriptor's number, which may soon belong to another file, is not closed through it
        // again.
        close(first.in);
        first.in = -1;
        std::string out;
        char buf[256];
        // Reads to the end of the output, which comes when the tool has closed it, before the
        // status is collected.
        for (ssize_t n; (n = read(first.out, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
        int status = first.stop();
        EXPECT_EQ(status, c.status);
        EXPECT_EQ(out, c.status ? "Changing password for joe.\n"
                                : "Changing password for joe.\nPassword changed.\n");
        EXPECT_EQ(drive_.dir().read("first.err"), c.err);
        EXPECT_EQ(run(tool("lystest"), {"joe"}, c.works + "\n").status, 0) << c.works;
        EXPECT_EQ(hashes_of(passwd_file(), "joe").size(), 1u);
        EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
    }
}

// --- no wrong file ---

// An account file that is there but cannot be read is an error that names
// it: never an empty file, never a reason to take a later location.
TEST_F(Tools, AnAccountFileThatCannotBeRead) {
    // Write-only and closed to others (as root, the tools run as nobody), or
    // to the owner too.
    const bool root = geteuid() == 0;
    // As root the file belongs to root and the tools run as nobody, so the bits for others count:
    // 0622 leaves them writing alone, 0600 nothing. Run by a plain user, the tools are the owner,
    // and 0222 and 0 do the same through the owner's bits.
    const int modes[] = {root ? 0622 : 0222, root ? 0600 : 0};
    // A readable account file at a later location, with joe in it. A tool that moved on after the
    // refusal would find him there and succeed.
    const std::string copy = "old:x:1:1:Old copy:/:/\n" + joe_;
    const std::string err = "Could not read c:\\etc\\passwd: Permission denied.\n";
    chmod(drive_.host("c:").c_str(), 0755);
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        std::string input;
    } cases[] = {
        {"lysfn", {"joe"}, ""},
        {"lystest", {"joe"}, "secret\n"},
        {"lysch", {"joe"}, "secret\nnew\nnew\n"},
        {"lysadd", {"ann"}, "pw\npw\nAnn\n\n\n"},
    };
    for (int mode : modes)
        for (const auto &c : cases) {
            write_passwd(joe_);
            write_passwd(copy, "c:\\mptn\\etc\\passwd");
            chmod(drive_.host("c:\\etc").c_str(), 0755);
            chmod(drive_.host("c:\\etc\\passwd").c_str(), mode);
            auto r = run(reachable_tool(c.tool), c.args, c.input, as_unprivileged);
            // Readable again before the checks, as a tester other than root could not read the
            // file otherwise, nor write it for the next case.
            chmod(drive_.host("c:\\etc\\passwd").c_str(), 0644);
            // Empty output and an error without any prompt show that each tool stops at its first
            // lookup, before it asks for anything.
            EXPECT_EQ(r.out, "") << c.tool << " " << mode;
            EXPECT_EQ(r.err, err) << c.tool << " " << mode;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(passwd_file(), joe_);
            EXPECT_EQ(passwd_file("c:\\mptn\\etc\\passwd"), copy);
            EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
        }
    // a folder on the way that may not be searched: whether a file is there
    // cannot be told, and no later location is taken either
    chmod(drive_.host("c:\\etc\\passwd").c_str(), 0644);
    chmod(drive_.host("c:\\etc").c_str(), root ? 0700 : 0600);
    auto r = run(reachable_tool("lysfn"), {"joe"}, "", as_unprivileged);
    chmod(drive_.host("c:\\etc").c_str(), 0755);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.status, 1);
}

// --- owner kept ---

// The rewritten file keeps the account file's owner, group and mode; a user
// who may not give a file away still keeps its group, if a member of it.
TEST_F(Tools, ChangePasswordKeepsOwnerAndGroup) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root, to own files as others";
    const std::string path = drive_.host("c:\\etc\\passwd");
    // In the first three cases root runs lysch and can restore any owner and group. In the last
    // one nobody replaces a file of root's: the new file belongs to nobody, 65534, as giving it
    // away is not allowed, but group 100 is kept through the membership.
    struct Case {
        uid_t uid;
        gid_t gid;
        int mode;
        bool as_nobody;  // run by nobody, a member of group `gid` besides its own
        uid_t want_uid;
    } cases[] = {
        {0, 65534, 0640, false, 0},
        {65534, 65534, 0600, false, 65534},
        {1234, 4321, 0664, false, 1234},
        {0, 100, 0660, true, 65534},
    };
    for (const auto &c : cases) {
        write_passwd(joe_);
        chmod(drive_.host("c:").c_str(), 0755);
        // Nobody has to be able to make the new file in the folder and to rename it over the old
        // one; the other cases run as root and need no more than 0755.
        chmod(drive_.host("c:\\etc").c_str(), c.as_nobody ? 0777 : 0755);
        ASSERT_EQ(chown(path.c_str(), c.uid, c.gid), 0);
        ASSERT_EQ(chmod(path.c_str(), mode_t(c.mode)), 0);
        const gid_t group = c.gid;
        auto r = run(c.as_nobody ? reachable_tool("lysch") : tool("lysch"), {"joe"},
                     "secret\nnew\nnew\n", [&] {
                         // The order matters: setgroups and setgid need root's rights, which
                         // setuid gives up. The group list is set to the file's group alone, so
                         // membership in it is the one thing that allows the group to be kept.
                         if (c.as_nobody && (setgroups(1, &group) != 0 || setgid(65534) != 0 ||
                                             setuid(65534) != 0))
                             _exit(126);
                     });
        EXPECT_EQ(r.out, "Changing password for joe.\nPassword changed.\n") << r.err;
        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, c.want_uid) << c.uid << ":" << c.gid;
        EXPECT_EQ(st.st_gid, c.gid) << c.uid << ":" << c.gid;
        EXPECT_EQ(st.st_mode & 07777, mode_t(c.mode));
        // at(0) throws when joe's line is missing, which fails the test, where plain indexing
        // would read past the end.
        EXPECT_TRUE(is_hash_of(hashes_of(passwd_file(), "joe").at(0), "new"));
    }
}

// --- terminal restored ---

// A signal that ends a program at a password prompt on a terminal leaves
// echo on, and still ends the program as that signal does.
TEST_F(Tools, EchoComesBackWhenASignalEndsThePrompt) {
    write_passwd(joe_);
    // Worked out before the fork, so that the child has little to do between fork and exec.
    const std::string lystest = tool("lystest");
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        int master, slave;
        ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0) << strerror(errno);
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // A process can take a controlling terminal when it leads a session that has none, so
            // setsid comes before TIOCSCTTY. Without a controlling terminal the ^C typed below
            // would not become a SIGINT.
            setsid();
            ioctl(slave, TIOCSCTTY, 0);
            for (int fd = 0; fd < 3; ++fd) dup2(slave, fd);
            close(slave);
            close(master);
            // SIGQUIT writes a core dump by default; a limit of 0 keeps one from being left in the
            // working folder.
            rlimit none{0, 0};
            setrlimit(RLIMIT_CORE, &none);
            // An ignored signal stays ignored across exec. If the tests themselves were started
            // with one of these ignored, as nohup does with SIGHUP, the tool would not end by it.
            signal(sig, SIG_DFL);
            execl(lystest.c_str(), lystest.c_str(), "joe", static_cast<char *>(nullptr));
            _exit(127);
        }
        std::string seen;
        char buf[256];
        pollfd p{master, POLLIN, 0};
        // The prompt may arrive in pieces, so they are collected until it is complete, or until 5
        // seconds pass without output.
        while (seen.find("Enter password for joe: ") == std::string::npos &&
               poll(&p, 1, 5000) == 1) {
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) break;
            seen.append(buf, size_t(n));
        }
        // The prompt alone does not prove that echo is off yet. Once the tool is blocked in read
        // it has finished its preparations, and the settings can be looked at.
        ASSERT_TRUE(support::blocked_in(pid, {SYS_read})) << seen;
        termios t;
        // The settings belong to the terminal and not to a descriptor, so the parent can read them
        // through its own slave. Keeping that open also lets them be read after the tool has
        // ended.
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_FALSE(t.c_lflag & ECHO) << "echo is on at the prompt";
        // The byte 3 written to the master is what a keyboard sends for ^C, and the terminal turns
        // it into SIGINT for the processes in front. The other signals are sent directly.
        if (sig == SIGINT) ASSERT_EQ(write(master, "\x03", 1), 1);  // as typed: ^C
        else kill(pid, sig);
        int status = 0;
        // Polls without blocking, so a tool that survives the signal fails the test instead of
        // hanging it. It is then killed and collected, and the loop can go on.
        bool ended = support::eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; });
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
        EXPECT_TRUE(ended) << strsignal(sig);
        // The tool has to die by the signal itself; leaving with an ordinary status after
        // restoring the terminal would not do, since a shell tells the two apart.
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << strsignal(sig) << status;
        ASSERT_EQ(tcgetattr(slave, &t), 0);
        EXPECT_TRUE(t.c_lflag & ECHO) << "echo stays off after " << strsignal(sig);
        close(master);
        close(slave);
    }
}

// --- faults injected with strace ---

// Whether strace can trace here (ptrace may be refused in a container).
bool strace_works() {
    // A static is set once, so strace is tried a single time however many tests ask.
    static const bool works = support::run({"strace", "-o", "/dev/null", "true"}).status == 0;
    return works;
}

// Options for a program run under strace: LeakSanitizer cannot run under a tracer.
support::Options traced(const std::function<void()> &setup = {}) {
    support::Options options;
    const char *asan = getenv("ASAN_OPTIONS");
    // Options already set are kept and the new one is added behind them, as a later value
    // overrides an earlier one in this list.
    options.env = {"ASAN_OPTIONS=" + std::string(asan ? asan : "") + ":detect_leaks=0"};
    options.setup = setup;
    return options;
}

// A tool run under strace with one fault injected, such as
// "read:error=EIO:when=3", into the calls that touch the host file `path`
// only, when one is given.
support::Result run_injected(const std::string &program, const std::vector<std::string> &args,
                             const std::string &input, const std::string &inject,
                             const std::string &path = {},
                             const std::function<void()> &setup = {}) {
    // strace's own report goes to /dev/null, because it would otherwise be mixed into the standard
    // error that the tests compare.
    std::vector<std::string> argv{"strace", "-o", "/dev/null", "-e", "inject=" + inject};
    if (!path.empty()) argv.insert(argv.end(), {"-P", path});
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    return support::run(argv, input, traced(setup));
}

// An I/O error at any read of the account file is an error that says so:
// never the end of the file, so never a user missing, a taken id or a
// record cut short. The account file stays as it was.
TEST_F(Tools, AReadErrorIsNoEndOfFile) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    std::string file;
    // About 8 KB of records, so that the file takes more than one read. joe and the largest ids
    // stand at the end, where a reader that took the error for the end of the file would not see
    // them.
    for (int i = 0; i < 300; ++i)
        file += "user" + std::to_string(i) + ":x:" + std::to_string(200 + i) + ":100:User:/:/\n";
    file += "big:x:5000:6000:Biggest ids:/:/\n" + joe_;  // beyond the first block
    const std::string err = "Could not read c:\\etc\\passwd: Input/output error.\n";
    struct Case {
        const char *tool;
        std::vector<std::string> args;
        std::string input;
        int reads;  // at least: the file takes more than one block, the writers read it again
    } cases[] = {
        {"lysfn", {"joe"}, "", 2},
        {"lystest", {"joe"}, "secret\n", 2},
        {"lysch", {"joe"}, "secret\nnew\nnew\n", 4},
        {"lysadd", {"ann"}, "pw\npw\nAnn\n\n\n", 8},
    };
    for (const auto &c : cases) {
        int failed = 0;
        // Lets the first read fail, then in a new run the second, and so on until a run succeeds
        // because it makes fewer than n reads. Each read that a tool makes of the file is thus
        // tried once; 100 is a bound against a tool that never succeeds.
        for (int n = 1; n < 100; ++n) {
            write_passwd(file);
            auto r = run_injected(tool(c.tool), c.args, c.input,
                                  "read:error=EIO:when=" + std::to_string(n),
                                  drive_.host("c:\\etc\\passwd"));
            if (r.status == 0) break;  // no read of the file was left to fail
            ++failed;
            EXPECT_EQ(r.status, 1) << c.tool << " " << n;
            ASSERT_GE(r.err.size(), err.size()) << c.tool << " " << n << r.out;
            // Just the end of the text is compared, as the prompts in front of it depend on
            // whether the lookup or a later read under the lock failed.
            EXPECT_EQ(r.err.substr(r.err.size() - err.size()), err) << c.tool << " " << n;
            EXPECT_EQ(passwd_file(), file);
            EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
        }
        EXPECT_GE(failed, c.reads) << c.tool;
    }
    // lysadd is the last case, and its last run is the one that succeeded, so its record is in the
    // file. The ids 5001 and 6001 come from "big" near the end, which shows that the file was read
    // to its end.
    std::string after = passwd_file();
    auto ann = hashes_of(after, "ann");
    ASSERT_EQ(ann.size(), 1u);
    EXPECT_EQ(after, file + "ann:" + ann[0] + ":5001:6001:Ann::/dev/c/os2/cmd.exe\n");
}

// A failed close after the new file was written and synced is no failed
// write: the change is in the file, and the tools say so.
TEST_F(Tools, ACloseErrorAfterSyncIsNoFailedWrite) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    write_passwd(joe_);
    // No count is given, so each close of the account file fails, whichever descriptor it is made
    // through.
    auto r = run_injected(tool("lysadd"), {"ann"}, "pw\npw\nAnn\n\n\n", "close:error=EIO",
                          drive_.host("c:\\etc\\passwd"));
    EXPECT_EQ(r.err, "Enter password: Verify new password: ");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(hashes_of(passwd_file(), "ann").size(), 1u);

    // lysch's new file: which close is its own, a first run tells
    write_passwd(joe_);
    const std::string log = drive_.dir().file("strace.log");
    // A run without a fault, traced to a log. It is needed because a fault is placed by the number
    // of the call, and the name of the new file is not known beforehand, so it cannot be picked by
    // path.
    r = support::run({"strace", "-o", log, "-e", "trace=openat,close", tool("lysch"), "joe"},
                     "secret\nnew\nnew\n", traced());
    ASSERT_EQ(r.status, 0) << r.err;
    int closes = 0, nth = 0;
    std::string fd;
    std::ifstream calls(log);
    // The new file is the one opened with O_EXCL under a name with "passwd."; the text behind "= "
    // on that line is its descriptor. Closes are counted from the start, as the injection counts
    // them too. If the descriptor is 5 and "close(5)" is the ninth close in the log, nth becomes 9
    // and the loop ends.
    for (std::string line; !nth && std::getline(calls, line);) {
        if (line.find("passwd.") != std::string::npos && line.find("O_EXCL") != std::string::npos)
            fd = line.substr(line.rfind("= ") + 2);
        else if (line.rfind("close(", 0) == 0 && ++closes && !fd.empty() &&
                 line.rfind("close(" + fd + ")", 0) == 0)
            nth = closes;
    }
    ASSERT_GT(nth, 0) << "no close of the new file";
    // The first run has changed the password, so joe's old record is restored before "secret" is
    // used again. The second run then makes the same calls as the first, which the count relies
    // on.
    write_passwd(joe_);
    r = run_injected(tool("lysch"), {"joe"}, "secret\nnew\nnew\n",
                     "close:error=EIO:when=" + std::to_string(nth));
    EXPECT_EQ(r.out, "Changing password for joe.\nPassword changed.\n");
    EXPECT_EQ(r.err, "Old password: New password: Verify new password: ");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(run(tool("lystest"), {"joe"}, "new\n").status, 0);
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
}

// A read error on standard input is no end of input, for passwords and
// answers alike.
TEST_F(Tools, AReadErrorOnStandardInput) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    // The answers come from a named file instead of a pipe, since the fault is limited to calls on
    // a path.
    const std::string input = drive_.dir().file("answers");
    struct Case {
        std::vector<std::string> args;
        std::string answers;
        int when;
        std::string err;
    } cases[] = {
        {{"ann"},
         "pw\npw\nAnn\n",
         1,
         "Enter password: Could not read the password: Input/output error.\n"},
        {{}, "ann\npw\npw\nAnn\n", 1, "Could not read standard input: Input/output error.\n"},
        // the first read takes all; the next, at the home directory, fails
        {{"ann"},
         "pw\npw\nAnn\n",
         2,
         "Enter password: Verify new password: Could not read standard input: Input/output "
         "error.\n"},
    };
    for (const auto &c : cases) {
        write_passwd(joe_);
        support::write_file(input, c.answers);
        // The input given here is empty and is not used: the setup puts the answers file in the
        // place of descriptor 0 before strace starts, and the tool inherits it from there.
        auto r = run_injected(tool("lysadd"), c.args, "",
                              "read:error=EIO:when=" + std::to_string(c.when), input, [&] {
                                  int fd = open(input.c_str(), O_RDONLY);
                                  if (fd < 0 || dup2(fd, 0) < 0) _exit(126);
                              });
        EXPECT_EQ(r.err, c.err) << c.when;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(passwd_file(), joe_);
    }
}

// --- bounded answers ---

// An answer is read up to the longest one the tools take (plus one, to tell
// a longer one), and the rest of its line is dropped: a huge answer costs no
// memory, and is refused. Memory that runs out is a failure that says so.
TEST_F(Tools, HugeInputUnderAnAddressSpaceLimit) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "AddressSanitizer cannot run under an address-space limit";
#endif
    write_passwd(joe_);
    // One answer of 60 MiB under a limit of 80 MiB: the address space has no room for two of them,
    // and little for one beside the program itself.
    const std::string huge(60u << 20, 'p');
    auto limited = [] {
        rlimit as{80u << 20, 80u << 20};
        setrlimit(RLIMIT_AS, &as);
    };
    const std::string too_long = "A password cannot be longer than 1024 characters.\n";
    auto r = run(tool("lysch"), {"joe"}, "secret\n" + huge + "\n" + huge + "\n", limited);
    EXPECT_EQ(r.out, "Changing password for joe.\n");
    // The refusal comes at the first long answer, so the prompt to verify it does not appear.
    EXPECT_EQ(r.err, "Old password: New password: " + too_long);
    EXPECT_EQ(r.status, 1);
    r = run(tool("lysadd"), {"ann"}, "pw\npw\n" + huge + "\n\n\n", limited);
    EXPECT_EQ(r.err, "Enter password: Verify new password: A full name cannot hold ':', a NUL "
                     "byte or a line break, or be longer than 255 characters.\n");
    EXPECT_EQ(r.status, 1);
    r = run(tool("lysadd"), {}, huge + "\npw\npw\n", limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("A user name cannot"), std::string::npos) << r.err;
    EXPECT_EQ(passwd_file(), joe_);

    // the longest password is taken whole, a CR LF line end besides
    const std::string longest(1024, 'q');
    // The first entry ends with CR LF and the second with LF alone. They are taken as equal, so
    // the CR belongs to the line end; it does not count towards the 1024 characters either.
    r = run(tool("lysch"), {"joe"}, "secret\n" + longest + "\r\n" + longest + "\n", limited);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run(tool("lystest"), {"joe"}, longest + "\n").out,
              "Enter password for joe: Password okay.\n");
    // 1025 characters are refused with a message of their own, and not compared as a wrong
    // password.
    r = run(tool("lystest"), {"joe"}, longest + "q\n");
    EXPECT_EQ(r.err, too_long);
    EXPECT_EQ(r.status, 1);

    // an account file that lysch has no room to read
    std::string big = joe_;
    while (big.size() < (40u << 20)) big += "u:x:1:1:" + std::string(200, 'f') + ":/:/\n";
    write_passwd(big);
    // The file is over 40 MiB and the limit 45 MiB. The lookup and the prompts still work under
    // it, so the lookup does not hold the whole file; the failure comes when lysch reads all of it
    // for the rewrite.
    r = run(tool("lysch"), {"joe"}, "secret\nnew\nnew\n", [] {
        rlimit as{45u << 20, 45u << 20};
        setrlimit(RLIMIT_AS, &as);
    });
    EXPECT_EQ(r.err, "Old password: New password: Verify new password: Could not read "
                     "c:\\etc\\passwd: Cannot allocate memory.\n");
    EXPECT_EQ(r.status, 1);
    // Compared as a plain truth value, so that a failure does not print two texts of 40 MiB.
    EXPECT_TRUE(passwd_file() == big);
    EXPECT_EQ(etc_entries(), std::vector<std::string>{"passwd"});
}

// --- paths that read back as typed ---

TEST_F(Tools, AddUserRefusesPathsThatReadBackAsOthers) {
    // On reading, the letter behind "/dev/" or "$" is taken as a drive. "/dev/null" would thus
    // come back as drive n and the rest "ull", which is "n:ull", and "$HOME" as "H:OME". Such a
    // path is refused with both forms in the message. The last two cases use a good home
    // directory, so that the shell is what fails.
    struct Case {
        std::string home, shell, err;
    } cases[] = {
        {"/dev/null", "", "A home directory \"/dev/null\" would read back as \"n:ull\".\n"},
        {"\\dev\\null", "", "A home directory \"\\dev\\null\" would read back as \"n:ull\".\n"},
        {"/dev/", "", "A home directory \"/dev/\" would read back as \"\".\n"},
        {"$HOME", "", "A home directory \"$HOME\" would read back as \"H:OME\".\n"},
        {"$", "", "A home directory \"$\" would read back as \"\".\n"},
        {"c;\\home", "", "A home directory \"c;\\home\" would read back as \"c:\\home\".\n"},
        {"c:\\home\\ann", "$HOME", "A shell \"$HOME\" would read back as \"H:OME\".\n"},
        {"c:\\home\\ann", "/dev/cmd", "A shell \"/dev/cmd\" would read back as \"c:md\".\n"},
    };
    const std::string prompts = "Enter password: Verify new password: ";
    for (const auto &c : cases) {
        write_passwd(joe_);
        auto r = run(tool("lysadd"), {"ann"}, "pw\npw\nAnn\n" + c.home + "\n" + c.shell + "\n");
        EXPECT_EQ(r.err, prompts + c.err) << c.home << " " << c.shell;
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(passwd_file(), joe_);
    }
    // a '/' reads back as '\', the same path
    write_passwd(joe_);
    auto r = run(tool("lysadd"), {"ann"}, "pw\npw\nAnn\n/home/ann\nc:/os2/cmd.exe\n");
    EXPECT_EQ(r.status, 0) << r.err;
    r = run(tool("lysfn"), {"ann"}, "");
    EXPECT_NE(r.out.find("Home directory: \\home\\ann\n         Shell: c:\\os2\\cmd.exe\n"),
              std::string::npos);
    // so does a COMSPEC taken as the shell
    r = run(tool("lysadd"), {"bob"}, "pw\npw\nBob\n\n\n", [] { setenv("COMSPEC", "$C", 1); });
    EXPECT_EQ(r.err, prompts + "A shell \"$C\" would read back as \"C:\".\n");
    EXPECT_EQ(r.status, 1);
}

// --- line ends ---

// The new line ends as the file's lines end, and a last line without its
// line end, or with half of one, is ended first.
TEST_F(Tools, AddUserEndsItsLineAsTheFileDoes) {
    // `between` is what must appear between the old content and the new record, `eol` what must
    // end that record. A CR at the end of a CR LF file is half a line end and gets its LF. A lone
    // CR as the sole line end is completed in the same way, while a file with CR ends on earlier
    // lines keeps to CR.
    struct Case {
        std::string file, between, eol;
    } cases[] = {
        {"ann:x:1:1:Ann:/:/\r\nbob:x:2:2:Bob:/:/\r\n", "", "\r\n"},
        {"ann:x:1:1:Ann:/:/\r\nbob:x:2:2:Bob:/:/", "\r\n", "\r\n"},
        {"ann:x:1:1:Ann:/:/\r\nbob:x:2:2:Bob:/:/\r", "\n", "\r\n"},
        {"ann:x:1:1:Ann:/:/\n", "", "\n"},
        {"ann:x:1:1:Ann:/:/\nbob:x:2:2:Bob:/:/\r", "\n", "\n"},
        {"ann:x:1:1:Ann:/:/\r", "\n", "\n"},
        {"ann:x:1:1:Ann:/:/", "\n", "\n"},
        {"ann:x:1:1:Ann:/:/\rbob:x:2:2:Bob:/:/\r", "", "\r"},
        {"ann:x:1:1:Ann:/:/\rbob:x:2:2:Bob:/:/", "\r", "\r"},
    };
    for (const auto &c : cases) {
        write_passwd(c.file);
        auto r = run(tool("lysadd"), {"new"}, "pw\npw\nNew\n\n\n");
        EXPECT_EQ(r.status, 0) << r.err;
        std::string after = passwd_file();
        size_t at = after.find("new:");
        ASSERT_NE(at, std::string::npos);
        // The hash is taken from the file as it is, 13 characters behind "new:", since the salt is
        // not known. The ids are 101 as the existing 1 and 2 lie below the smallest that is given
        // out.
        std::string line = "new:" + after.substr(at + 4, 13) + ":101:101:New::/dev/c/os2/cmd.exe";
        EXPECT_EQ(after, c.file + c.between + line + c.eol) << c.file;
        // Both the added user and the first one have to be found afterwards, so the line end
        // chosen must separate the records for the reader too.
        EXPECT_EQ(run(tool("lysfn"), {"new"}, "").status, 0);
        EXPECT_EQ(run(tool("lysfn"), {"ann"}, "").status, 0);
    }
}

}  // namespace
