// The account-file library: the line parser, the path notations, the lookups
// on a drive of their own, and the hashes against Perl's crypt.
#include "drive.h"
#include "perl_crypt.h"

#include "lyspwd.h"
#include "os2host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <string>

namespace {

struct Rec {
    std::string name, passwd;
    int32_t uid, gid;
    std::string age, comment, gecos, dir, shell;
    bool operator==(const Rec &) const = default;
};

std::ostream &operator<<(std::ostream &os, const Rec &r) {
    return os << r.name << '|' << r.passwd << '|' << r.uid << '|' << r.gid << '|' << r.age << '|'
              << r.comment << '|' << r.gecos << '|' << r.dir << '|' << r.shell;
}

std::optional<Rec> rec(const passwd *pw) {
    if (!pw) return std::nullopt;
    EXPECT_EQ(pw, &_pw_buf);
    return Rec{pw->pw_name,    pw->pw_passwd, pw->pw_uid, pw->pw_gid,  pw->pw_age,
               pw->pw_comment, pw->pw_gecos,  pw->pw_dir, pw->pw_shell};
}

// A stream over `text`. The parser reads a buffered stream through the
// host's view into its buffer, an unbuffered one (`portable`) through getc
// alone, as where the host has no such view.
FILE *stream_of(const std::string &text, bool portable) {
    FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
    if (portable) setvbuf(f, nullptr, _IONBF, 0);
    return f;
}

// The first record of `text` through `read`.
template <typename F>
std::optional<Rec> first(const std::string &text, F read, bool portable = false) {
    FILE *f = stream_of(text, portable);
    auto r = rec(read(f));
    fclose(f);
    return r;
}

TEST(Parser, BothWaysOfReadingTheStream) {
    std::string text = "joe:x:1:2:J:d:s\n";
    for (bool portable : {false, true}) {
        FILE *f = stream_of(text, portable);
        char *begin, *end;
        EXPECT_EQ(getc(f), 'j');
        EXPECT_EQ(os2_stream_window(f, nullptr, &begin, &end), portable ? 0 : 1);
        if (!portable) {
            EXPECT_EQ(std::string(begin, end), text.substr(1));
            EXPECT_EQ(os2_stream_window(f, begin + 3, &begin, &end), 1);  // "oe:" read
            EXPECT_EQ(getc(f), 'x');
        }
        fclose(f);
    }
}

const Rec kJoe{"joe", "x", 101, 100, "", "", "Joe Smith", "c:\\home\\joe", "c:\\os2\\cmd.exe"};

std::string s(size_t n, char c = 'a') { return std::string(n, c); }

TEST(Parser, LineForms) {
    const Rec nine{
        "joe", "x", 101, 100, "0", "none", "Joe Smith", "c:\\home\\joe", "c:\\os2\\cmd.exe"};
    const Rec empty{"", "", 0, 0, "", "", "", "", ""};
    struct Case {
        std::string line;
        std::optional<Rec> want;
    } cases[] = {
        {"joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n", kJoe},
        {"joe:x:101:100:Joe Smith:0:none:/dev/c/home/joe:/dev/c/os2/cmd.exe\n", nine},
        {"joe:x:101:100:Joe Smith:/dev/c/home/joe\n", std::nullopt},
        {"joe:x:101:100:Joe Smith:0:none:/dev/c/home/joe\n", std::nullopt},
        {"joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe:\n", std::nullopt},
        {"joe:x:101:100:Joe Smith:0:none:/dev/c/home/joe:/dev/c/os2/cmd.exe:more:x\n", nine},
        {"::::::\n", empty},
        {"joe:x:007:0100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe",
         Rec{"joe", "x", 7, 100, "", "", "Joe Smith", "c:\\home\\joe", "c:\\os2\\cmd.exe"}},
        {"joe:x:-1:100:J:d:s\n", std::nullopt},
        {"joe:x:+1:100:J:d:s\n", std::nullopt},
        {"joe:x: 1:100:J:d:s\n", std::nullopt},
        {"joe:x:1a:100:J:d:s\n", std::nullopt},
        {"joe:x:4294967297:2147483648:J:d:s\n",
         Rec{"joe", "x", 1, INT32_MIN, "", "", "J", "d", "s"}},
        {"\n\n  \t \r\n\t  joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n", kJoe},
        {"joe :x:1:2:J:d:s\n", Rec{"joe ", "x", 1, 2, "", "", "J", "d", "s"}},
        {"joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\r\n", kJoe},
        {"joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\r", kJoe},
        {"# comment\n", std::nullopt},
        {"#joe:x:1:2:J:d:s\n", Rec{"#joe", "x", 1, 2, "", "", "J", "d", "s"}},
        {"n:" + s(255) + ":1:2:" + s(255, 'g') + ":" + s(255, 'd') + ":x\n",
         Rec{"n", s(255), 1, 2, "", "", s(255, 'g'), s(255, 'd'), "x"}},
        {s(256) + ":x:1:2:J:d:s\n", std::nullopt},
        {"n:" + s(256) + ":1:2:J:d:s\n", std::nullopt},
        {"n:x:1:2:" + s(256) + ":d:s\n", std::nullopt},
        {"n:x:1:2:J:" + s(256) + ":s\n", std::nullopt},
        {"n:x:1:2:J:a:c:" + s(256) + ":s\n", std::nullopt},
        {"n:x:1:2:J:a:c:d:" + s(300, 's') + ":t\n",
         Rec{"n", "x", 1, 2, "a", "c", "J", "d", s(255, 's')}},
        {"n:x:1:2:J:d:" + s(300, 's') + ":t:u:v\n",
         Rec{"n", "x", 1, 2, "", "", "J", "d", s(255, 's')}},
        {"", std::nullopt},
        {" \t\r\n\n", std::nullopt},
        {"caf\xe9:\x80\xff:1:2:J:d:s\n", Rec{"caf\xe9", "\x80\xff", 1, 2, "", "", "J", "d", "s"}},
    };
    for (bool portable : {false, true})
        for (const auto &c : cases)
            EXPECT_EQ(first(c.line, fgetpwent, portable), c.want) << c.line << portable;
}

TEST(Parser, BaseKeepsTheFileNotation) {
    auto r =
        first(kJoe.name + ":x:101:100:Joe Smith:/dev/c/home/joe:$d/os2/cmd.exe\n", fgetpwent_base);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->dir, "/dev/c/home/joe");
    EXPECT_EQ(r->shell, "$d/os2/cmd.exe");
}

// A rejected line is passed over to its end, and the read goes on with the
// next line; nothing of the rejected line starts a record.
TEST(Parser, StreamAfterARejectedLine) {
    struct Case {
        std::string text;
        std::vector<std::optional<std::string>> names;  // successive reads
    } cases[] = {
        {"# comment\njoe:x:1:2:J:d:s\n", {"joe", std::nullopt}},
        {"a:x:1:2:J:d:s:more:x\nb:x:1:2:J:d:s\n", {"a", "b"}},
        {"a:x:1:2:J:d:s:9:s:junk\nb:x:1:2:J:d:s\n", {"a", "b"}},
        // the rest of an over-long field is no record of its own
        {s(256) + "bob:x:1:2:J:d:s\n", {std::nullopt}},
        {"n:x:1:2:" + s(256) + "bob:x:1:2:J:d:s\nann:x:1:2:J:d:s\n", {"ann", std::nullopt}},
        {"x:y:-5:2:J:d:s\n", {std::nullopt, std::nullopt}},
        {"x:y:-5:2:J:d:s\ra:x:1:2:J:d:s\r\n# c\r\n\r\nb:x:1:2:J:d:s:e:f\rbad\r",
         {"a", "b", std::nullopt}},
        {"a:x:1:2:J:d:s\r\nb:x:1:2:J:d:s\r\n", {"a", "b", std::nullopt}},
        // a line rejected at its line end (6 or 8 fields): the next line is read
        {"a:x:1:2:J:d\nb:x:1:2:J:d:s\n", {"b", std::nullopt}},
        {"a:x:1:2:J:d:s:h\rb:x:1:2:J:d:s", {"b", std::nullopt}},
    };
    for (bool portable : {false, true})
        for (const auto &c : cases) {
            FILE *f = stream_of(c.text, portable);
            for (const auto &want : c.names) {
                auto r = rec(fgetpwent(f));
                EXPECT_EQ(r ? std::optional(r->name) : std::nullopt, want) << c.text << portable;
            }
            fclose(f);
        }
}

// A read error ends the data, and is no end of file: null with its errno,
// and never a record that the error cut short.
TEST(Parser, AReadErrorIsNoEndOfData) {
    struct Source {
        std::string text;
        size_t pos = 0, fail_at;
    };
    cookie_io_functions_t io{};
    io.read = [](void *cookie, char *buf, size_t size) -> ssize_t {
        auto *src = static_cast<Source *>(cookie);
        if (src->pos >= src->fail_at) {
            errno = EIO;
            return -1;
        }
        size_t n = std::min({size, src->fail_at - src->pos, src->text.size() - src->pos});
        memcpy(buf, src->text.data() + src->pos, n);
        src->pos += n;
        return ssize_t(n);
    };
    const std::string text = "joe:x:1:2:J:/home:/bin/sh\nann:x:3:4:A:/home:/bin/sh\n";
    for (size_t fail_at : {size_t(30), size_t(48), text.size() - 1}) {
        Source src{text, 0, fail_at};
        FILE *f = fopencookie(&src, "r", io);
        ASSERT_NE(f, nullptr);
        ASSERT_NE(fgetpwent(f), nullptr);
        EXPECT_STREQ(_pw_buf.pw_name, "joe");
        errno = 0;
        EXPECT_EQ(fgetpwent(f), nullptr) << "cut at " << fail_at << ": " << _pw_buf.pw_shell;
        EXPECT_EQ(errno, EIO);
        fclose(f);
    }
    // at the end of the data errno stays as it was
    Source whole{text, 0, text.size() + 1};
    FILE *f = fopencookie(&whole, "r", io);
    fgetpwent(f);
    fgetpwent(f);
    errno = 0;
    EXPECT_EQ(fgetpwent(f), nullptr);
    EXPECT_EQ(errno, 0);
    fclose(f);
}

TEST(Paths, ToDriveLetterForm) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"/dev/c/home/joe", "c:\\home\\joe"},
        {"/dev/c", "c:"},
        {"/dev/", ""},
        {"/dev/cd/x", "c:d\\x"},
        {"/dev/null", "n:ull"},
        {"$c/usr/joe", "c:\\usr\\joe"},
        {"$c", "c:"},
        {"$", ""},
        {"c;\\usr\\joe", "c:\\usr\\joe"},
        {"/usr/joe", "\\usr\\joe"},
        {"c:/x/y", "c:\\x\\y"},
        {"", ""},
        {"/dev/D/X", "D:\\X"},
    };
    for (const auto &c : cases) {
        char buf[256];
        strcpy(buf, c.in);
        EXPECT_EQ(_pw_mkdos(buf), buf);
        EXPECT_STREQ(buf, c.out) << c.in;
    }
}

TEST(Paths, ToFileForm) {
    struct Case {
        const char *in, *out;
    } cases[] = {
        {"c:\\home\\joe", "/dev/c/home/joe"},
        {"c:", "/dev/c"},
        {"c:foo", "/dev/cfoo"},
        {"D:\\X", "/dev/D/X"},
        {"\\os2\\cmd.exe", "/os2/cmd.exe"},
        {"", ""},
    };
    for (const auto &c : cases) {
        char *text = nullptr;
        size_t len = 0;
        FILE *f = open_memstream(&text, &len);
        EXPECT_EQ(_pw_fputdos(c.in, f), c.in);
        fclose(f);
        EXPECT_EQ(std::string(text, len), c.out) << c.in;
        free(text);

        // what is written reads back as the same path
        std::string back = c.out;
        EXPECT_STREQ(_pw_mkdos(back.data()), c.in);
    }
}

TEST(Writer, SevenFieldLine) {
    std::string line = "joe:x:101:100:Joe Smith:0:none:/dev/c/home/joe:/dev/c/os2/cmd.exe\n";
    FILE *in = fmemopen(line.data(), line.size(), "r");
    const passwd *pw = fgetpwent(in);
    ASSERT_NE(pw, nullptr);
    char *text = nullptr;
    size_t len = 0;
    FILE *out = open_memstream(&text, &len);
    EXPECT_EQ(putpwent(pw, out), pw);
    fclose(out);
    fclose(in);
    EXPECT_EQ(std::string(text, len),
              "joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
    free(text);

    passwd neg = _pw_buf;
    neg.pw_uid = -5;
    neg.pw_gid = INT32_MIN;
    out = open_memstream(&text, &len);
    putpwent(&neg, out);
    fclose(out);
    EXPECT_NE(std::string(text, len).find(":-5:-2147483648:"), std::string::npos);
    free(text);
}

// The lookups, on a drive of their own; the library's process-wide state is
// reset for each test.
class Lookups : public ::testing::Test {
protected:
    void SetUp() override {
        endpwent();
        _pwfname_inited = 0;
    }
    void TearDown() override { endpwent(); }
    support::Drive drive{"c"};
};

TEST_F(Lookups, ByNameAndId) {
    drive.write("c:\\etc\\passwd",
                ":e:5:5:empty name:/dev/c:/dev/c\n"
                "joe:first:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n"
                "ann::0:0:Ann:/dev/d/home/ann:$c/os2/cmd.exe\n"
                "joe:second:102:100:Joe Again:/dev/c/home/joe2:/dev/c/os2/cmd.exe\n"
                "zed:z::7:Zed:/u:/s\n");
    Rec joe = kJoe;
    joe.passwd = "first";
    EXPECT_EQ(rec(getpwnam("joe")), joe);  // the first of two lines
    EXPECT_EQ(getpwnam("Joe"), nullptr);
    EXPECT_EQ(getpwnam("jo"), nullptr);
    ASSERT_NE(getpwnam(""), nullptr);
    EXPECT_STREQ(_pw_buf.pw_gecos, "empty name");
    ASSERT_NE(getpwuid(0), nullptr);
    EXPECT_STREQ(_pw_buf.pw_name, "ann");
    EXPECT_STREQ(_pw_buf.pw_shell, "c:\\os2\\cmd.exe");
    ASSERT_NE(getpwuid(102), nullptr);
    EXPECT_STREQ(_pw_buf.pw_passwd, "second");
    EXPECT_EQ(getpwuid(999), nullptr);
    ASSERT_NE(getpwnam_base("ann"), nullptr);
    EXPECT_STREQ(_pw_buf.pw_dir, "/dev/d/home/ann");
    ASSERT_NE(getpwuid_base(101), nullptr);
    EXPECT_STREQ(_pw_buf.pw_dir, "/dev/c/home/joe");
    EXPECT_EQ(_pw_file, nullptr);  // lookups always close
}

TEST_F(Lookups, EnumerationAndARejectedLine) {
    drive.write("c:\\etc\\passwd", "ann:a:1:1:Ann:/dev/c/home/ann:/dev/c/sh\n"
                                   "# comment\n"
                                   "joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
    EXPECT_EQ(rec(getpwnam("joe")), kJoe);  // behind the rejected line
    EXPECT_EQ(rec(getpwuid(101)), kJoe);
    ASSERT_NE(getpwnam("ann"), nullptr);

    ASSERT_NE(getpwent(), nullptr);
    EXPECT_STREQ(_pw_buf.pw_name, "ann");
    EXPECT_STREQ(_pw_buf.pw_dir, "c:\\home\\ann");
    ASSERT_NE(getpwent(), nullptr);  // the comment is passed over
    EXPECT_EQ(rec(&_pw_buf), kJoe);
    EXPECT_EQ(getpwent(), nullptr);
    EXPECT_EQ(getpwent(), nullptr);  // stays at the end
    setpwent();
    ASSERT_NE(getpwent(), nullptr);
    EXPECT_STREQ(_pw_buf.pw_name, "ann");

    // a lookup in the middle ends the enumeration
    getpwuid(1);
    ASSERT_NE(getpwent_base(), nullptr);
    EXPECT_STREQ(_pw_buf.pw_name, "ann");
    EXPECT_STREQ(_pw_buf.pw_dir, "/dev/c/home/ann");
    endpwent();
    EXPECT_EQ(_pw_file, nullptr);
}

TEST_F(Lookups, SeesChangesBetweenLookups) {
    drive.write("c:\\etc\\passwd", "ann:a:1:1:Ann:/:/\n");
    EXPECT_EQ(getpwnam("bob"), nullptr);
    drive.write("c:\\etc\\passwd", "ann:a:1:1:Ann:/:/\nbob:b:2:2:Bob:/:/\n");
    EXPECT_NE(getpwnam("bob"), nullptr);
}

TEST_F(Lookups, RemembersTheThirdLocation) {
    drive.write("c:\\tcpip\\etc\\passwd",
                "joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
    std::filesystem::create_directories(drive.host("c:\\etc"));  // "w" could create a file here
    ASSERT_NE(getpwnam("joe"), nullptr);
    EXPECT_EQ(_pwfname_inited, 1);
    EXPECT_STREQ(_pwfname_buf, "c:\\tcpip\\etc\\passwd");

    FILE *f = pwfopen("w");
    ASSERT_NE(f, nullptr);
    fputs("ann:a:1:1:Ann:/:/\n", f);
    fclose(f);
    f = pwfopen("a");
    ASSERT_NE(f, nullptr);
    fputs("bob:b:2:2:Bob:/:/\n", f);
    fclose(f);
    EXPECT_EQ(drive.read("c:\\tcpip\\etc\\passwd"), "ann:a:1:1:Ann:/:/\nbob:b:2:2:Bob:/:/\n");
    EXPECT_FALSE(drive.exists("c:\\etc\\passwd"));

    // a remembered path that no longer opens gives null, with no new search
    std::filesystem::remove(drive.host("c:\\tcpip\\etc\\passwd"));
    drive.write("c:\\etc\\passwd", "bob:b:2:2:Bob:/:/\n");
    EXPECT_EQ(pwfopen("r"), nullptr);
    EXPECT_EQ(getpwnam("bob"), nullptr);
}

// A folder is not the account file: the search goes on past it.
TEST_F(Lookups, AFolderAtAnEarlierLocation) {
    std::filesystem::create_directories(drive.host("c:\\etc\\passwd"));
    drive.write("c:\\mptn\\etc\\passwd",
                "joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n");
    EXPECT_EQ(rec(getpwnam("joe")), kJoe);
    EXPECT_STREQ(_pwfname_buf, "c:\\mptn\\etc\\passwd");
    _pwfname_inited = 0;
    FILE *f = pwfopen("a");  // the folder cannot be appended to either
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_STREQ(_pwfname_buf, "c:\\mptn\\etc\\passwd");

    // a remembered path that has become a folder opens no more
    std::filesystem::remove(drive.host("c:\\mptn\\etc\\passwd"));
    std::filesystem::create_directories(drive.host("c:\\mptn\\etc\\passwd"));
    EXPECT_EQ(pwfopen("r"), nullptr);
    EXPECT_EQ(getpwnam("joe"), nullptr);
}

// A file that is there but does not open is an error that names it: the
// search stops there, and no later location is taken, for any mode. Where
// nothing is, lookups say nothing: errno stays as it was.
TEST_F(Lookups, AFileThatDoesNotOpenEndsTheSearch) {
    const std::string joe = "joe:x:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n";
    drive.write("c:\\mptn\\etc\\passwd", joe);
    ASSERT_NE(getpwnam("joe"), nullptr);
    errno = 0;
    EXPECT_EQ(getpwnam("ann"), nullptr);
    EXPECT_EQ(getpwuid(7), nullptr);
    EXPECT_EQ(errno, 0);
    setpwent();
    EXPECT_NE(getpwent(), nullptr);
    errno = 0;
    EXPECT_EQ(getpwent(), nullptr);
    EXPECT_EQ(errno, 0);
    endpwent();
    _pwfname_inited = 0;  // a new search, past the missing first location
    errno = 0;
    EXPECT_EQ(getpwnam("ann"), nullptr);
    EXPECT_EQ(errno, 0);

    _pwfname_inited = 0;
    drive.make_dirs("c:\\etc");
    std::filesystem::create_symlink(drive.host("c:\\etc\\passwd"), drive.host("c:\\etc\\passwd"));
    errno = 0;
    EXPECT_EQ(getpwnam("joe"), nullptr);
    EXPECT_EQ(errno, ELOOP);
    EXPECT_STREQ(_pwfname_buf, "c:\\etc\\passwd");
    errno = 0;
    EXPECT_EQ(getpwent(), nullptr);
    EXPECT_EQ(errno, ELOOP);
    for (const char *mode : {"r", "a", "w"}) {
        errno = 0;
        EXPECT_EQ(pwfopen(mode), nullptr) << mode;
        EXPECT_EQ(errno, ELOOP) << mode;
    }
    EXPECT_EQ(_pwfname_inited, 0);
    EXPECT_EQ(drive.read("c:\\mptn\\etc\\passwd"), joe);
}

TEST_F(Lookups, NoFileAnywhere) {
    setenv("OS2_BOOT_DRIVE", "d", 1);
    std::filesystem::create_directories(drive.host("d:\\etc"));
    EXPECT_EQ(getpwnam("joe"), nullptr);
    EXPECT_EQ(getpwent(), nullptr);
    EXPECT_EQ(_pwfname_inited, 0);
    EXPECT_STREQ(_pwfname_buf, "d:\\tcpip\\etc\\passwd");
    FILE *f = pwfopen("a");
    ASSERT_NE(f, nullptr);
    fclose(f);
    EXPECT_EQ(_pwfname_inited, 1);
    EXPECT_STREQ(_pwfname_buf, "d:\\etc\\passwd");
    EXPECT_TRUE(drive.exists("d:\\etc\\passwd"));
}

TEST(Hash, MatchesPerlCrypt) {
    struct Case {
        const char *pw, *salt;
    } cases[] = {{"secret", "ab"},
                 {"", "./"},
                 {"password", "Zz"},
                 {"a long passphrase", "9."},
                 {"p w", "q/"}};
    for (const auto &c : cases) {
        std::string ref = support::perl_crypt(c.pw, c.salt);
        ASSERT_EQ(ref.size(), 13u);
        EXPECT_TRUE(_pw_chkpass(c.pw, ref.c_str())) << c.pw;
        if (strlen(c.pw) < 8) {
            EXPECT_FALSE(_pw_chkpass((std::string(c.pw) + "!").c_str(), ref.c_str()));
        }
    }
    std::string ref = support::perl_crypt("password", "ab");
    EXPECT_TRUE(_pw_chkpass("password1", ref.c_str()));  // only 8 characters count
    EXPECT_FALSE(_pw_chkpass("Password", ref.c_str()));
    const std::string shorter = ref.substr(0, 12), longer = ref + "x";
    for (const char *stored : {"", "*", "x", "ab", shorter.c_str(), longer.c_str()})
        EXPECT_FALSE(_pw_chkpass("password", stored)) << stored;
}

// A drawn salt is one that crypt takes (Perl's crypt refuses any other with
// "*0"), and the hash made with it passes the check. Draws within one second
// give the same salt: the generator is seeded from the clock.
TEST(Hash, SaltMakesAHashThatCryptAccepts) {
    char salt[3] = {'?', '?', '?'}, again[3];
    time_t before, after;
    do {
        before = time(nullptr);
        _pw_mksalt(salt);
        _pw_mksalt(again);
        after = time(nullptr);
    } while (before != after);
    EXPECT_STREQ(again, salt);
    ASSERT_EQ(salt[2], '\0');
    const std::string hash = support::perl_crypt("secret", salt);
    ASSERT_EQ(hash.size(), 13u) << hash;
    EXPECT_EQ(hash.substr(0, 2), salt);
    EXPECT_TRUE(_pw_chkpass("secret", hash.c_str()));
}

}  // namespace
