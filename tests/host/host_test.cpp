// The drive map, the file calls behind it, sockets and getpass.
#include "drive.h"
#include "process.h"

#include "os2host.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utime.h>

namespace {

// Checks that names such as c:\etc\passwd reach the right host files through the ordinary C
// library calls, and that descriptors, sockets, streams and getpass behave as the tests expect.
// Most tests set up a support::Drive, act on it through drive names, then look at the result by
// its host name or through the Drive's own helpers. The environment, the working folder and errno
// belong to the whole process, so tests that change folder go back, and errno is cleared before
// most checks of it. host_path turns a null result into "<null>" so that a failed mapping can be
// compared and printed as a string.
std::string host_path(const char *name) {
    char buf[4096];
    const char *r = os2_host_path(name, buf, sizeof buf);
    return r ? r : "<null>";
}

// A null member means the variable is unset, while "" sets it to an empty value. The table has
// rows for both: with OS2_ROOT null or empty, the drives are expected under /h/.os2.
struct Env {
    const char *root, *home, *boot;
};

// Sets or clears all three variables on every call, so nothing from the previous row stays in
// force. The values remain after the test ends.
void apply(const Env &e) {
    // setenv needs a real string, so a null value goes to unsetenv instead. The 1 makes it replace
    // a value that is already there.
    auto set = [](const char *k, const char *v) { v ? setenv(k, v, 1) : unsetenv(k); };
    set("OS2_ROOT", e.root);
    set("HOME", e.home);
    set("OS2_BOOT_DRIVE", e.boot);
}

// This compares strings and creates no files. The drive letter is lowered but the rest keeps its
// case, so C:\Etc\Passwd becomes /r/c/Etc/Passwd. In c:\a\..\..\..\b the first ".." leaves a and
// the other two stay at the root, giving /r/c/b. A name that begins with "/" passes unchanged,
// backslashes included, and "1:" is no drive, so there only the separator changes.
TEST(DriveMap, Names) {
    struct Case {
        Env env;
        const char *name, *host;
    } cases[] = {
        {{"/r", "/h", "d"}, "c:\\etc\\passwd", "/r/c/etc/passwd"},
        {{"/r", "/h", "d"}, "C:\\Etc\\Passwd", "/r/c/Etc/Passwd"},
        {{"/r", "/h", "d"}, "c:/etc/passwd", "/r/c/etc/passwd"},
        {{"/r", "/h", "d"}, "c:\\etc/mixed\\x", "/r/c/etc/mixed/x"},
        {{"/r", "/h", "d"}, "z:", "/r/z"},
        {{"/r", "/h", "d"}, "c:rel\\x", "/r/c/rel/x"},
        {{"/r", "/h", "d"}, "\\etc\\passwd", "/r/d/etc/passwd"},
        {{"/r", "/h", "D"}, "\\tmp", "/r/d/tmp"},
        {{"/r", "/h", "d"}, "\\", "/r/d/"},
        {{"/r", "/h", "d"}, "work\\inbox", "work/inbox"},
        {{"/r", "/h", "d"}, "work", "work"},
        {{"/r", "/h", "d"}, "", ""},
        {{"/r", "/h", "d"}, "/etc/passwd", "/etc/passwd"},
        {{"/r", "/h", "d"}, "/odd\\name", "/odd\\name"},
        {{"/r", "/h", "d"}, "1:\\x", "1:/x"},
        {{nullptr, "/h", nullptr}, "c:\\x", "/h/.os2/c/x"},
        {{"", "/h", nullptr}, "\\x", "/h/.os2/c/x"},
        {{"/r", "/h", "5"}, "\\x", "/r/c/x"},
        // "." and ".." as OS/2 reads them: ".." at a drive's root is the root.
        {{"/r", "/h", "d"}, "c:\\..\\..\\outside\\x", "/r/c/outside/x"},
        {{"/r", "/h", "d"}, "c:\\a\\..\\..\\..\\b", "/r/c/b"},
        {{"/r", "/h", "d"}, "c:..\\x", "/r/c/x"},
        {{"/r", "/h", "d"}, "C:/../etc/passwd", "/r/c/etc/passwd"},
        {{"/r", "/h", "d"}, "\\..\\etc", "/r/d/etc"},
        {{"/r", "/h", "d"}, "c:\\..", "/r/c/"},
        {{"/r", "/h", "d"}, "c:\\a\\b\\..", "/r/c/a/"},
        {{"/r", "/h", "d"}, "c:\\a\\.\\b\\\\c\\", "/r/c/a/b/c/"},
        {{"/r", "/h", "d"}, "c:\\a\\.", "/r/c/a/"},
        {{"/r", "/h", "d"}, "..\\x\\.\\y", "../x/./y"},  // relative: the host's to read
        {{"/r", "/h", "d"}, "/r/c/../x", "/r/c/../x"},   // a host name: as given
    };
    for (const auto &c : cases) {
        apply(c.env);
        EXPECT_EQ(host_path(c.name), c.host) << c.name;
    }
}

TEST(DriveMap, TooLongForTheBuffer) {
    apply({"/r", nullptr, "c"});
    // The size includes the final NUL. "/r/c/" and ten letters are 15 characters, which just fill
    // the 16 bytes; the eleventh letter in the second call makes it one too long, and the result
    // is null, not a shortened name.
    char buf[16];
    EXPECT_STREQ(os2_host_path("c:\\abcdefghij", buf, sizeof buf), "/r/c/abcdefghij");
    errno = 0;
    EXPECT_EQ(os2_host_path("c:\\abcdefghijk", buf, sizeof buf), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);

    // The file calls must refuse a name that is too long as well, with the same errno, instead of
    // opening a shortened one.
    std::string huge = "c:\\" + std::string(5000, 'x');
    errno = 0;
    EXPECT_EQ(open(huge.c_str(), O_RDONLY), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(fopen(huge.c_str(), "r"), nullptr);
}

TEST(BootDrive, FromTheEnvironment) {
    // Drives are numbered from a = 1, so "E" gives 5, and "d:" gives 4 from its first letter. An
    // unset, empty or non-letter value falls back to 3, drive c.
    struct Case {
        const char *boot;
        ULONG number;
    } cases[] = {{nullptr, 3}, {"c", 3}, {"a", 1}, {"E", 5}, {"d:", 4}, {"", 3}, {"7", 3}};
    for (const auto &c : cases) {
        apply({"/r", nullptr, c.boot});
        ULONG wide = 0;
        EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &wide, sizeof wide), 0u);
        EXPECT_EQ(wide, c.number) << (c.boot ? c.boot : "(unset)");
        // The caller's size decides how much is written. With a length of 4 the answer must fit
        // the first element, and 0xdeadbeef in the second shows that nothing was written past it.
        uint32_t narrow[2] = {0, 0xdeadbeef};
        EXPECT_EQ(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, narrow, 4), 0u);
        EXPECT_EQ(narrow[0], c.number);
        EXPECT_EQ(narrow[1], 0xdeadbeefu);
    }
    ULONG v;
    // An index of 1 and a buffer of two bytes must both be refused. The test accepts any nonzero
    // code and does not look at v.
    EXPECT_NE(DosQuerySysInfo(1, 1, &v, sizeof v), 0u);
    EXPECT_NE(DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &v, 2), 0u);
}

TEST(FileCalls, ReachTheMappedDrive) {
    // The steps below build on one another: the folder and file made here are used, linked and
    // counted further down. Names without a letter, such as \etc\passwd, must land on c as well,
    // so c has to be the boot drive here.
    support::Drive drive("c");
    ASSERT_EQ(mkdir("c:\\etc", 0755), 0);
    FILE *f = fopen("c:\\etc\\passwd", "w");
    ASSERT_NE(f, nullptr);
    fputs("joe\n", f);
    ASSERT_EQ(fclose(f), 0);
    EXPECT_EQ(drive.read("c:\\etc\\passwd"), "joe\n");

    struct stat st;
    EXPECT_EQ(stat("\\etc\\passwd", &st), 0);
    EXPECT_EQ(st.st_size, 4);
    EXPECT_EQ(lstat("C:/etc/passwd", &st), 0);
    EXPECT_EQ(access("c:\\etc\\passwd", R_OK), 0);
    EXPECT_EQ(chmod("c:\\etc\\passwd", 0600), 0);
    // Looks at the mode by the file's host name, so that the check does not rest on the drive name
    // that chmod was given.
    EXPECT_EQ(stat(drive.host("c:\\etc\\passwd").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(truncate("c:\\etc\\passwd", 2), 0);
    EXPECT_EQ(drive.read("c:\\etc\\passwd"), "jo");
    utimbuf times{1000000000, 1000000000};
    EXPECT_EQ(utime("c:\\etc\\passwd", &times), 0);
    EXPECT_EQ(stat("c:\\etc\\passwd", &st), 0);
    EXPECT_EQ(st.st_mtime, 1000000000);
    // The link and the rename each have two names to translate, and the rename mixes a name with a
    // drive letter and one without. Afterwards passwd and renamed are both in the folder, which
    // the entry count below relies on.
    EXPECT_EQ(link("c:\\etc\\passwd", "c:\\etc\\linked"), 0);
    EXPECT_EQ(rename("c:\\etc\\linked", "\\etc\\renamed"), 0);
    EXPECT_TRUE(drive.exists("c:\\etc\\renamed"));

    // the large-file and directory-relative forms
    struct stat64 st64;
    EXPECT_EQ(stat64("c:\\etc\\passwd", &st64), 0);
    EXPECT_EQ(lstat64("c:\\etc\\passwd", &st64), 0);
    for (int fd :
         {open64("c:\\etc\\passwd", O_RDONLY), openat(AT_FDCWD, "c:\\etc\\passwd", O_RDONLY),
          openat64(AT_FDCWD, "\\etc\\passwd", O_RDONLY)}) {
        // EXPECT and not ASSERT, because the three descriptors are already open when the loop
        // starts, and leaving early would keep the later ones open.
        EXPECT_GE(fd, 0);
        close(fd);
    }
    f = fopen64("c:\\etc\\passwd", "r");
    ASSERT_NE(f, nullptr);
    fclose(f);

    int fd = open("c:\\etc\\new", O_WRONLY | O_CREAT | O_EXCL, 0640);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(close(fd), 0);
    fd = creat("c:\\etc\\made", 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    // mkstemp writes the chosen letters over the X's, so this must be a writable array and not a
    // string literal. The caller's template has to keep its OS/2 form, with only the X's replaced.
    char tmpl[] = "c:\\etc\\tmpXXXXXX";
    fd = mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(os2_fd_name(fd), tmpl);
    close(fd);
    EXPECT_EQ(std::string(tmpl).find("XXXXXX"), std::string::npos);
    // The first seven characters of tmpl are c:\etc\, so tmpl + 7 is the bare file name.
    EXPECT_TRUE(drive.exists("c:\\etc\\" + std::string(tmpl + 7)));
    EXPECT_EQ(unlink(tmpl), 0);

    DIR *d = opendir("c:\\etc");
    ASSERT_NE(d, nullptr);
    int entries = 0;
    while (dirent *e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
    EXPECT_EQ(entries, 4);  // passwd, renamed, new, made
    dirent **list;
    // With no filter, scandir returns "." and ".." too, so the four entries counted above become
    // 6. It allocates the entries and the array separately, and both have to be freed.
    int n = scandir("c:/etc", &list, nullptr, alphasort);
    ASSERT_EQ(n, 6);
    for (int i = 0; i < n; ++i) free(list[i]);
    free(list);

    EXPECT_EQ(unlink("c:\\etc\\new"), 0);
    EXPECT_EQ(remove("c:\\etc\\made"), 0);
    ASSERT_EQ(mkdir("c:\\etc\\sub", 0755), 0);
    // The working folder is saved because the next open uses a relative name, and it is restored
    // before the checks go on. Tests that run later in this process would otherwise start in
    // c:\etc.
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir("c:\\etc"), 0);
    f = fopen("sub\\rel", "w");  // relative, with a backslash
    ASSERT_NE(f, nullptr);
    fclose(f);
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_TRUE(drive.exists("c:\\etc\\sub\\rel"));
    // rmdir removes only an empty folder, so the file has to go first.
    EXPECT_EQ(unlink("c:\\etc\\sub\\rel"), 0);
    EXPECT_EQ(rmdir("c:\\etc\\sub"), 0);
    EXPECT_FALSE(drive.exists("c:\\etc\\sub"));
}

// Links, owners, times, statx and the *at forms, with the folder descriptor
// AT_FDCWD or a real one. Each name exists only on the drive, so a call that
// missed the translation fails.
TEST(FileCalls, LinksOwnersTimesAndTheAtForms) {
    support::Drive drive("c");
    drive.write("c:\\d\\f", "text");
    const std::string f = drive.host("c:\\d\\f");
    int dir = open("c:\\d", O_RDONLY | O_DIRECTORY);
    ASSERT_GE(dir, 0);
    uid_t uid = getuid();
    gid_t gid = getgid();
    char buf[4096];
    // readlink does not end its text with a NUL, so the string is built from the returned length.
    // The call that fills buf is the argument, so it has finished before the lambda reads buf.
    auto link_text = [&](ssize_t n) {
        return n < 0 ? std::string("<error>") : std::string(buf, size_t(n));
    };
    struct stat st;
    struct stat64 st64;
    struct statx sx;
    // The two times differ on purpose: the utimes step expects 1100000000 and so cannot pass on
    // the 1000000000 that the utimensat step left behind.
    timespec ts[2] = {{1000000000, 0}, {1000000000, 0}};
    timeval tv[2] = {{1100000000, 0}, {1100000000, 0}};

    // The steps run in table order and depend on it. The readlink steps read links made by the
    // symlink steps, linkat makes the name that renameat moves, and unlinkat clears up what the
    // renames and mkdirat left. A step put elsewhere may fail for lack of its file.
    struct Step {
        const char *what;
        std::function<bool()> ok;
    } steps[] = {
        {"symlink", [&] { return symlink("c:\\d\\f", "c:\\d\\l") == 0; }},
        {"symlink target",
         [&] { return std::filesystem::read_symlink(drive.host("c:\\d\\l")) == f; }},
        {"symlink relative", [&] { return symlink("f", "c:\\d\\rel") == 0; }},
        {"symlinkat", [&] { return symlinkat("c:\\d\\f", AT_FDCWD, "c:\\d\\l2") == 0; }},
        {"symlinkat dir", [&] { return symlinkat("f", dir, "rel2") == 0; }},
        {"readlink", [&] { return link_text(readlink("c:\\d\\l", buf, sizeof buf)) == f; }},
        {"readlinkat",
         [&] { return link_text(readlinkat(AT_FDCWD, "c:\\d\\rel", buf, sizeof buf)) == "f"; }},
        {"readlinkat dir",
         [&] { return link_text(readlinkat(dir, "rel2", buf, sizeof buf)) == "f"; }},
        {"realpath",
         [&] {
             // With a null buffer realpath allocates the result, so it is compared before it is
             // freed. The comparison is with canonical(f) and not f, because the path down to the
             // drive folder may itself contain links.
             char *r = realpath("c:\\d\\l", nullptr);
             bool same = r && r == std::filesystem::canonical(f).string();
             free(r);
             return same;
         }},
        {"realpath buffer",
         [&] { return realpath("c:\\d\\rel", buf) && std::filesystem::canonical(f) == buf; }},
        {"canonicalize_file_name",
         [&] {
             char *r = canonicalize_file_name("c:\\d\\l2");
             bool same = r && r == std::filesystem::canonical(f).string();
             free(r);
             return same;
         }},
        {"chown", [&] { return chown("c:\\d\\f", uid, gid) == 0; }},
        {"lchown", [&] { return lchown("c:\\d\\l", uid, gid) == 0; }},
        {"fchownat", [&] { return fchownat(AT_FDCWD, "c:\\d\\f", uid, gid, 0) == 0; }},
        {"utimensat",
         [&] {
             return utimensat(AT_FDCWD, "c:\\d\\f", ts, 0) == 0 && ::stat(f.c_str(), &st) == 0 &&
                    st.st_mtime == 1000000000;
         }},
        {"utimes",
         [&] {
             return utimes("c:\\d\\f", tv) == 0 && ::stat(f.c_str(), &st) == 0 &&
                    st.st_mtime == 1100000000;
         }},
        {"statx",
         [&] { return statx(AT_FDCWD, "c:\\d\\f", 0, STATX_SIZE, &sx) == 0 && sx.stx_size == 4; }},
        {"statx dir", [&] { return statx(dir, "f", 0, STATX_SIZE, &sx) == 0 && sx.stx_size == 4; }},
        {"fstatat",
         [&] {
             // Without AT_SYMLINK_NOFOLLOW the call would describe the file that the link points
             // to, and S_ISLNK would be false.
             return fstatat(AT_FDCWD, "c:\\d\\l", &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                    S_ISLNK(st.st_mode);
         }},
        {"fstatat dir, drive name",
         [&] { return fstatat(dir, "c:\\d\\f", &st, 0) == 0 && st.st_size == 4; }},
        {"fstatat64",
         [&] { return fstatat64(AT_FDCWD, "\\d\\f", &st64, 0) == 0 && st64.st_size == 4; }},
        {"faccessat", [&] { return faccessat(AT_FDCWD, "c:\\d\\f", R_OK, 0) == 0; }},
        {"mkdirat", [&] { return mkdirat(AT_FDCWD, "c:\\d\\sub", 0755) == 0; }},
        {"mkdirat dir", [&] { return mkdirat(dir, "sub\\deeper", 0755) == 0; }},
        {"fchmodat",
         [&] {
             return fchmodat(AT_FDCWD, "c:\\d\\sub", 0700, 0) == 0 &&
                    ::stat(drive.host("c:\\d\\sub").c_str(), &st) == 0 &&
                    (st.st_mode & 0777) == 0700;
         }},
        {"linkat", [&] { return linkat(AT_FDCWD, "c:\\d\\f", AT_FDCWD, "c:\\d\\hard", 0) == 0; }},
        {"renameat",
         [&] { return renameat(AT_FDCWD, "c:\\d\\hard", AT_FDCWD, "c:\\d\\moved") == 0; }},
        {"renameat2",
         [&] {
             // c:\d\f exists, so RENAME_NOREPLACE must fail with EEXIST and leave both files
             // alone. errno is read before the next call can change it. The second rename then
             // finds moved still in place and takes it to "again", relative to dir.
             return renameat2(AT_FDCWD, "c:\\d\\moved", AT_FDCWD, "c:\\d\\f", RENAME_NOREPLACE) ==
                        -1 &&
                    errno == EEXIST && renameat2(AT_FDCWD, "c:\\d\\moved", dir, "again", 0) == 0;
         }},
        {"unlinkat",
         [&] {
             // A folder must be empty to be removed, so sub\deeper goes before sub.
             return unlinkat(AT_FDCWD, "c:\\d\\again", 0) == 0 &&
                    unlinkat(dir, "sub\\deeper", AT_REMOVEDIR) == 0 &&
                    unlinkat(AT_FDCWD, "c:\\d\\sub", AT_REMOVEDIR) == 0;
         }},
    };
    // The message is built only after a step has failed, so errno is from that step if one of its
    // calls failed. When only a comparison was wrong, errno may be left over from earlier.
    for (const auto &step : steps) EXPECT_TRUE(step.ok()) << step.what << ": " << strerror(errno);
    close(dir);
    for (const char *gone : {"c:\\d\\hard", "c:\\d\\moved", "c:\\d\\again", "c:\\d\\sub"})
        EXPECT_FALSE(drive.exists(gone)) << gone;
    // "again" was a hard link to this file, so removing it must leave the contents here.
    EXPECT_EQ(drive.read("c:\\d\\f"), "text");
}

// A program built for the C library alone, with the mail library preloaded,
// finds the drives through these calls (not one that takes a name apart
// itself, as coreutils' realpath does).
TEST(FileCalls, ReachedFromPreloadedPrograms) {
    support::Drive drive("c");
    drive.write("c:\\d\\f", "text");
    const std::string f = drive.host("c:\\d\\f");
    // The process's own user and group, so that chown has nothing to change and needs no special
    // rights.
    const std::string owner = std::to_string(getuid()) + ":" + std::to_string(getgid());
    // The commands run in this order on one drive: ln makes the link that readlink and cat follow,
    // touch sets the time that stat prints, and the last ls shows that moved is gone while f and l
    // remain.
    struct Case {
        std::vector<std::string> argv;
        std::string out;
    } cases[] = {
        {{"ls", "c:\\d"}, "f\n"},
        {{"ln", "-s", "c:\\d\\f", "c:\\d\\l"}, ""},
        {{"readlink", "c:\\d\\l"}, f + "\n"},
        {{"cat", "c:\\d\\l"}, "text"},
        {{"touch", "-d", "@1000000000", "c:\\d\\f"}, ""},
        {{"stat", "-c", "%Y %s", "c:\\d\\f"}, "1000000000 4\n"},
        {{"chown", owner, "c:\\d\\f"}, ""},
        {{"mkdir", "c:\\d\\sub"}, ""},
        {{"mv", "c:\\d\\sub", "c:\\d\\moved"}, ""},
        {{"rm", "-r", "c:\\d\\moved"}, ""},
        {{"ls", "c:\\d"}, "f\nl\n"},
    };
    for (const auto &c : cases) {
        std::vector<std::string> argv = c.argv;
        argv[0] = "/usr/bin/" + argv[0];
        // OS2_PRELOAD_LIBRARY is joined to the text before it by the compiler, so it must be a
        // macro that expands to a string literal.
        support::Result r = support::run(argv, {}, {.env = {"LD_PRELOAD=" OS2_PRELOAD_LIBRARY}});
        EXPECT_EQ(r.status, 0) << c.argv[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.argv[0];
    }
    // The link was made inside the ln process. Its target must be the host name, since the kernel
    // follows links without knowing about drives.
    EXPECT_EQ(std::filesystem::read_symlink(drive.host("c:\\d\\l")), f);
    EXPECT_FALSE(drive.exists("c:\\d\\moved"));
}

TEST(FileCalls, DriveWithoutFolder) {
    // Only c has a folder here. Writing to q:\x or making a folder on it must fail with ENOENT and
    // not create the drive on the way.
    support::Drive drive("c");
    errno = 0;
    EXPECT_EQ(fopen("q:\\x", "w"), nullptr);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(mkdir("q:\\x", 0755), -1);
    EXPECT_EQ(errno, ENOENT);
    EXPECT_EQ(open("q:", O_RDONLY), -1);
    EXPECT_EQ(opendir("q:\\"), nullptr);
}

// No translated call reaches past a drive's root: "c:\\..\\secret" is
// c:\\secret, never the host file beside the drive folders.
TEST(FileCalls, DotDotStaysOnTheDrive) {
    support::Drive drive("c");
    // The two files differ in length as well as in text: "host file" has 9 bytes and "drive file"
    // 10. The size of 10 in the stat step therefore shows which of them was reached.
    drive.dir().write("secret", "host file");
    drive.write("c:\\secret", "drive file");
    const std::string beside = drive.dir().file("made");
    char buf[4096];
    struct stat st;
    struct Step {
        const char *what;
        std::function<bool()> ok;
    } steps[] = {
        {"stat", [&] { return stat("c:\\..\\secret", &st) == 0 && st.st_size == 10; }},
        {"open",
         [&] {
             int fd = open("c:\\..\\..\\secret", O_RDONLY);
             ssize_t n = fd >= 0 ? read(fd, buf, sizeof buf) : -1;
             if (fd >= 0) close(fd);
             // After a failed open or read n is -1, which becomes an empty string and fails the
             // comparison instead of giving a huge length.
             return std::string(buf, size_t(std::max<ssize_t>(n, 0))) == "drive file";
         }},
        {"fopen", [&] { return fclose(fopen("c:\\..\\made", "w")) == 0; }},
        {"mkdir", [&] { return mkdir("\\..\\dir", 0755) == 0; }},
        {"opendir",
         [&] {
             // Two ".." must still list the drive's root, recognised by the dir folder that the
             // mkdir step has just made there.
             DIR *d = opendir("c:\\..\\..");
             bool found = false;
             while (dirent *e = d ? readdir(d) : nullptr) found |= strcmp(e->d_name, "dir") == 0;
             if (d) closedir(d);
             return found;
         }},
        {"rename", [&] { return rename("c:\\..\\made", "c:\\..\\renamed") == 0; }},
        {"symlink target",
         [&] {
             // The target is resolved when the link is made, so what is stored is the host name of
             // c:\secret with no ".." left in it for the kernel to follow.
             return symlink("c:\\..\\secret", "c:\\link") == 0 &&
                    std::filesystem::read_symlink(drive.host("c:\\link")) ==
                        drive.host("c:\\secret");
         }},
        {"realpath", [&] { return realpath("c:\\..\\dir", buf) && drive.host("c:\\dir") == buf; }},
        {"unlink", [&] { return unlink("c:\\..\\renamed") == 0; }},
        {"chdir",
         [&] {
             char cwd[4096];
             bool ok = getcwd(cwd, sizeof cwd) && chdir("c:\\..\\..") == 0 &&
                       std::filesystem::equivalent(".", drive.host("c:"));
             // The folder is changed back before ok is looked at, so a failed check does not leave
             // later steps on the drive.
             return chdir(cwd) == 0 && ok;
         }},
    };
    for (const auto &step : steps) EXPECT_TRUE(step.ok()) << step.what << ": " << strerror(errno);
    // These look in the folder that holds the drive folders, where an escaped ".." would have
    // landed: the host's secret is unchanged, and neither made nor dir has appeared there.
    EXPECT_EQ(drive.dir().read("secret"), "host file");
    EXPECT_FALSE(drive.dir().exists("made"));
    EXPECT_FALSE(drive.dir().exists("dir"));
    EXPECT_TRUE(drive.exists("c:\\dir"));
}

// Every name of one file gives its one full name; names of other files give
// others. A file that does not exist yet has the name it will have.
TEST(FullNames, OneForEveryNameOfAFile) {
    support::Drive drive("ce");
    drive.write("c:\\home\\joe\\work", "");
    drive.write("c:\\home\\joe\\Work", "");
    drive.write("c:\\home\\joe\\a!b", "");
    drive.dir().write("outside/box", "");
    drive.dir().write("c/home/joe/back\\slash", "");
    // lnk points at its own folder, so lnk/lnk/work is one more way to reach work. Drive d, made
    // next, is a link to the folder of c, which gives files on c a second drive letter.
    ASSERT_EQ(::symlink(".", drive.host("c:\\home\\joe\\lnk").c_str()), 0);
    ASSERT_EQ(::symlink(drive.host("c:").c_str(), (drive.root() + "/d").c_str()), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // The relative rows joe\work and ./joe/work are read from here, so this must come before the
    // loop.
    ASSERT_EQ(chdir(drive.host("c:\\home").c_str()), 0);
    const std::string outside = std::filesystem::canonical(drive.dir().file("outside")).string();
    struct Case {
        std::string name, full;
    } cases[] = {
        {"c:\\home\\joe\\work", "c:\\home\\joe\\work"},
        {"C:/home/joe/work", "c:\\home\\joe\\work"},
        {"\\home\\joe\\work", "c:\\home\\joe\\work"},
        {"c:home\\joe\\work", "c:\\home\\joe\\work"},
        {"c:\\home\\\\joe\\work", "c:\\home\\joe\\work"},
        {"c:\\home\\joe\\.\\work", "c:\\home\\joe\\work"},
        {"c:\\home\\ann\\..\\joe\\work", "c:\\home\\joe\\work"},
        {"c:\\home\\joe\\lnk\\work", "c:\\home\\joe\\work"},
        {"c:\\home\\joe\\lnk/lnk/work", "c:\\home\\joe\\work"},
        {"d:\\home\\joe\\work", "c:\\home\\joe\\work"},  // drive d is a link to c
        {"joe\\work", "c:\\home\\joe\\work"},            // relative to the working folder
        {"./joe/work", "c:\\home\\joe\\work"},
        {drive.host("c:\\home\\joe\\work"), "c:\\home\\joe\\work"},
        {"c:\\home\\joe\\Work", "c:\\home\\joe\\Work"},
        {"c:\\home\\joe\\a!b", "c:\\home\\joe\\a!b"},
        {"c:\\home\\joe\\new", "c:\\home\\joe\\new"},  // not there yet
        {"d:\\home\\nosuch\\..\\joe\\new\\", "c:\\home\\joe\\new"},
        {"E:", "e:\\"},
        {"q:\\x", "q:\\x"},  // a drive without a folder
        {drive.dir().file("outside/box"), outside + "/box"},
        {drive.dir().file("c/home/joe/back\\slash"),  // OS/2 could not tell it from a folder
         std::filesystem::canonical(drive.host("c:\\home\\joe")).string() + "/back\\slash"},
    };
    for (const auto &c : cases) {
        char full[PATH_MAX];
        const char *r = os2_full_name(c.name.c_str(), full, sizeof full);
        EXPECT_EQ(r ? r : "<null>", c.full) << c.name;
    }
    ASSERT_EQ(chdir(cwd), 0);

    // An open descriptor's file, by whichever name it was opened.
    int fd = open("d:\\home\\joe\\lnk\\work", O_RDONLY);
    ASSERT_GE(fd, 0);
    char full[PATH_MAX];
    EXPECT_STREQ(os2_fd_full_name(fd, full, sizeof full), "c:\\home\\joe\\work");
    close(fd);
    // A pipe is open but has no file name to give, and the call reports that as EBADF.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    errno = 0;
    EXPECT_EQ(os2_fd_full_name(p[0], full, sizeof full), nullptr);
    EXPECT_EQ(errno, EBADF);
    close(p[0]);
    close(p[1]);

    // A drive linked elsewhere is followed at once; a name too long is refused.
    ASSERT_EQ(::unlink((drive.root() + "/d").c_str()), 0);
    ASSERT_EQ(::symlink(drive.host("e:").c_str(), (drive.root() + "/d").c_str()), 0);
    // Nothing exists under this name on e, yet it still gets a full name, and the c that d led to
    // before must not come back.
    EXPECT_STREQ(os2_full_name("d:\\home\\joe\\work", full, sizeof full), "e:\\home\\joe\\work");
    errno = 0;
    // c:\home\joe\work needs 17 bytes with its NUL, so a size of 10 must give null and not part of
    // the name.
    EXPECT_EQ(os2_full_name("c:\\home\\joe\\work", full, 10), nullptr);
    EXPECT_EQ(errno, ENAMETOOLONG);
    // By its host name: the drive map reads a "\\" in a relative name as a
    // separator, so the folder's removal would not find it.
    ::unlink(drive.dir().file("c/home/joe/back\\slash").c_str());
}

// The prebuilt OpenSSL library opens files through the same calls.
TEST(FileCalls, ReachedFromOpenSsl) {
    support::Drive drive("c");
    BIO *b = BIO_new_file("c:\\from-openssl", "w");
    ASSERT_NE(b, nullptr);
    BIO_puts(b, "pem");
    // Freeing the BIO closes its file, which writes out the buffered text, so it has to come
    // before the read.
    BIO_free(b);
    EXPECT_EQ(drive.read("c:\\from-openssl"), "pem");
}

TEST(FdNames, RememberedWhileOpen) {
    support::Drive drive("c");
    int fd = open("c:\\box", O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(os2_fd_name(fd), "c:\\box");
    close(fd);
    // fd still holds the old number, and asking for it after the close must no longer give a name.
    EXPECT_EQ(os2_fd_name(fd), nullptr);

    FILE *f = fopen("\\box", "r");
    ASSERT_NE(f, nullptr);
    // The name comes back as it was passed to fopen, with no drive letter added.
    EXPECT_STREQ(os2_fd_name(fileno(f)), "\\box");
    // The number is taken while the stream is still open, because fileno may not be used on it
    // after fclose.
    fd = fileno(f);
    fclose(f);
    EXPECT_EQ(os2_fd_name(fd), nullptr);

    // A descriptor replaced behind the file calls' back is not given the old name.
    fd = open("c:\\box", O_RDONLY);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // dup2 puts the socket on the number that c:\box was opened under, without the test calling
    // close on it first. The name must not be reported for the socket.
    dup2(sv[0], fd);
    EXPECT_EQ(os2_fd_name(fd), nullptr);
    close(fd);
    close(sv[0]);
    close(sv[1]);
    // Numbers that no open call here returned, one negative and one large, must give null.
    EXPECT_EQ(os2_fd_name(-1), nullptr);
    EXPECT_EQ(os2_fd_name(100000), nullptr);
}

// The lock helper names a mailbox's lock after the name its descriptor was
// opened under, however it was opened.
TEST(FdNames, RelativeToAFolderAndFromMkstemp) {
    support::Drive drive("c");
    drive.write("c:\\dir\\box", "x");
    drive.write("c:\\dir\\sub\\box", "y");
    const std::string host = drive.host("c:\\dir");
    int named = open("c:\\dir", O_RDONLY | O_DIRECTORY);
    int slashed = open("c:\\dir\\", O_RDONLY | O_DIRECTORY);
    // Opened behind the file calls' back: only its host name is known.
    int unnamed = int(syscall(SYS_openat, AT_FDCWD, host.c_str(), O_RDONLY | O_DIRECTORY));
    ASSERT_TRUE(named >= 0 && slashed >= 0 && unnamed >= 0);
    struct Case {
        int dir;
        const char *name;
        std::string remembered;
    } cases[] = {
        {named, "box", "c:\\dir\\box"},           {slashed, "box", "c:\\dir\\box"},
        {named, "sub\\box", "c:\\dir\\sub\\box"}, {named, "c:\\dir\\box", "c:\\dir\\box"},
        {named, "\\dir\\box", "\\dir\\box"},      {unnamed, "box", host + "/box"},
        {unnamed, "sub\\box", host + "/sub/box"}, {AT_FDCWD, "c:\\dir\\box", "c:\\dir\\box"},
    };
    for (const auto &c : cases) {
        int fd = openat(c.dir, c.name, O_RDONLY);
        ASSERT_GE(fd, 0) << c.name;
        EXPECT_EQ(os2_fd_name(fd) ? os2_fd_name(fd) : "<none>", c.remembered) << c.name;
        close(fd);
        EXPECT_EQ(os2_fd_name(fd), nullptr);
    }
    for (int fd : {named, slashed, unnamed}) close(fd);

    std::string tmpl = host + "/tmpXXXXXX";
    // mkstemp changes tmpl in place, so the comparison below is with the finished name and not the
    // pattern.
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0);
    EXPECT_STREQ(os2_fd_name(fd), tmpl.c_str());
    close(fd);
}

TEST(Sockets, ImportHandle) {
    support::Drive drive("c");
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // A socket keeps its number as its handle. A plain file gives -1, and so does the socket's
    // number once it has been closed.
    EXPECT_EQ(_impsockhandle(sv[0], 0), sv[0]);
    int fd = open("c:\\plain", O_RDWR | O_CREAT, 0600);
    EXPECT_EQ(_impsockhandle(fd, 0), -1);
    close(fd);
    close(sv[0]);
    close(sv[1]);
    EXPECT_EQ(_impsockhandle(sv[0], 0), -1);
}

TEST(Sockets, LocalNamesOnTheBootDrive) {
    support::Drive drive("d");
    // bind creates the socket's file but not the folder it goes in, so the folder must be there
    // first.
    drive.make_dirs("d:\\socket");
    // The structure starts out zeroed and the path is copied with strcpy, so the path has to fit
    // in sun_path together with its NUL.
    auto addr = [](const char *path) {
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        strcpy(a.sun_path, path);
        return a;
    };
    int server = socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un a = addr("\\socket\\syslog");
    // The name has no drive letter, so it must appear as d:\socket\syslog on the boot drive. The
    // stat by host name below confirms the place and that it is a socket.
    ASSERT_EQ(bind(server, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    struct stat st;
    ASSERT_EQ(::stat(drive.host("d:\\socket\\syslog").c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));

    int client = socket(AF_UNIX, SOCK_DGRAM, 0);
    ASSERT_EQ(connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(send(client, "one", 3, 0), 3);
    // connect and sendto each take an address that has to be translated, so both are tried. These
    // are datagrams, so "one" and "two" arrive as separate messages of 3 bytes, and the zeroed
    // buffer keeps each one terminated.
    ASSERT_EQ(sendto(client, "two", 3, 0, reinterpret_cast<sockaddr *>(&a), sizeof a), 3);
    char buf[8] = {};
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "one");
    ASSERT_EQ(recv(server, buf, sizeof buf, 0), 3);
    EXPECT_STREQ(buf, "two");
    close(client);
    close(server);

    // Other local names are the host's own.
    sockaddr_un other = addr("\\elsewhere\\x");
    int s = socket(AF_UNIX, SOCK_DGRAM, 0);
    EXPECT_EQ(connect(s, reinterpret_cast<sockaddr *>(&other), sizeof other), -1);
    close(s);
}

// What a stream has read ahead of its reader, put-back bytes included.
TEST(Streams, UnreadCountsTheBufferedInput) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ASSERT_EQ(write(fds[1], "abc\ndef\n", 8), 8);
    // With the write end closed, a read past the 8 bytes meets the end of the input instead of
    // waiting.
    close(fds[1]);
    FILE *in = fdopen(fds[0], "r");
    ASSERT_NE(in, nullptr);
    EXPECT_EQ(os2_stream_unread(in), 0u);  // nothing read yet
    char line[16];
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    // The first fgets makes the stream read all 8 bytes from the pipe. It hands out the four of
    // "abc\n" and leaves four in the buffer.
    EXPECT_EQ(os2_stream_unread(in), 4u);  // "def\n"
    EXPECT_EQ(getc(in), 'd');
    ungetc('d', in);
    ungetc('Y', in);  // a second put-back goes to the put-back area
    // Putting back the 'd' just read restores the count to 4, and the extra 'Y' makes it 5.
    // Reading goes through the 'Y' first and then the line as it was.
    EXPECT_EQ(os2_stream_unread(in), 5u);
    EXPECT_EQ(getc(in), 'Y');
    EXPECT_EQ(os2_stream_unread(in), 4u);
    ASSERT_NE(fgets(line, sizeof line, in), nullptr);
    EXPECT_STREQ(line, "def\n");
    EXPECT_EQ(os2_stream_unread(in), 0u);
    fclose(in);
}

// One answer is one line, whole; a line that a string cannot carry (a NUL
// byte) gives null, and the next answer is the next line.
TEST(Getpass, WithoutTerminalReadsStandardInput) {
    support::ChildOptions options;
    // The last piece contains NUL bytes, so its length of 19 is given explicitly; without it the
    // string would end at the first NUL. The line of 300 x's checks that a long answer is not cut.
    options.input =
        "first\nsecond\r\n" + std::string(300, 'x') + std::string("\nn\0l\nplain\n\0\nafter\n", 19);
    options.capture = true;
    options.alarm_seconds = 5;
    auto child = support::in_child(
        [] {
            // Each answer is printed before the next getpass call, which may reuse the storage
            // that the last result points to.
            auto show = [](const char *answer) { printf("[%s]", answer ? answer : "null"); };
            for (const char *prompt : {"One: ", "Two: ", "Long: ", "Nul: "}) show(getpass(prompt));
            char line[64];
            // The same stream's buffer: the next line is still there for fgets.
            printf("[%s]", fgets(line, sizeof line, stdin));
            for (const char *prompt : {"Nul: ", "After: ", "End: "}) show(getpass(prompt));
            fflush(stdout);
            return std::string();
        },
        {}, options);
    EXPECT_EQ(child.status, 0);
    const std::string &out = child.out, &err = child.err;
    // "second" has lost its carriage return as well as its newline, while fgets keeps the newline
    // of "plain". The two lines with a NUL byte give null, but the end of the input gives an empty
    // string.
    EXPECT_EQ(out, "[first][second][" + std::string(300, 'x') + "][null][plain\n][null][after][]");
    // The prompts go to standard error, apart from the answers, and the line read by fgets has
    // none.
    EXPECT_EQ(err, "One: Two: Long: Nul: Nul: After: End: ");
}

// Reads from a terminal's master side until `until` has come (or 5 s pass).
std::string read_until(int master, std::string &seen, const std::string &until) {
    char buf[256];
    pollfd p{master, POLLIN, 0};
    // seen is kept between calls and searched from its start, so text that has already arrived
    // ends the wait at once. The 5 seconds apply to each poll, so they start again whenever
    // something is read.
    while (seen.find(until) == std::string::npos && poll(&p, 1, 5000) == 1) {
        ssize_t n = read(master, buf, sizeof buf);
        // A terminal's master side can report an error instead of an end of file once the child
        // has gone, and either one ends the loop.
        if (n <= 0) break;
        seen.append(buf, size_t(n));
    }
    return seen;
}

TEST(Getpass, OnATerminalWithoutEcho) {
    int master;
    pid_t pid = forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0) GTEST_SKIP() << "no terminals here: " << strerror(errno);
    if (pid == 0) {
        // If an answer never comes, the alarm ends the child, and the parent's waitpid does not
        // wait for ever.
        alarm(5);
        printf("[%s]", getpass("Password: "));
        printf("[%s]\n", getpass("Again: "));
        fflush(stdout);
        char go;
        (void)!read(0, &go, 1);  // stay until the parent has read everything
        // _exit leaves at once, so the child does not go on into the rest of the test program that
        // it was forked from.
        _exit(0);
    }
    std::string seen;
    read_until(master, seen, "Password: ");
    // The answer is sent only after the prompt has been seen. Sent earlier, it could arrive while
    // the terminal still echoes and would then show up in seen.
    ASSERT_EQ(write(master, "secret\n", 7), 7);
    read_until(master, seen, "Again: ");
    ASSERT_EQ(write(master, "other\n", 6), 6);
    // The terminal turns "\n" into "\r\n" on output. Only the child's last printf puts a "]"
    // before a newline, so this text marks the end of what it prints.
    read_until(master, seen, "]\r\n");
    // Releases the child from its final read. seen is not added to after this, so an echo of this
    // newline cannot disturb the comparison.
    ASSERT_EQ(write(master, "\n", 1), 1);
    int status;
    waitpid(pid, &status, 0);
    close(master);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    // The answers were not echoed: each shows once, as the child printed it.
    EXPECT_EQ(seen, "Password: \r\n[secret]Again: \r\n[other]\r\n");
}

}  // namespace
