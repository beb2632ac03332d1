// lysadd: adds a user to the account file.
//
// Answers that a line of the account file cannot carry are refused, since
// they would break the written line or read back as something else.
#include "lyspwd.h"
#include "lystool.h"
#include "os2host.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kDriveWritten = 4;  // "x:" is written as "/dev/x"
constexpr int32_t kFirstId = 100;

// One answer: a line of standard input (os2_read_line), of which an answer
// longer than a field keeps one character more than a field holds, to tell
// that it is too long. A read error says why and gives false.
bool read_answer(std::string &line) {
    fflush(stdout);
    char text[_pw_text_max + 2];
    long length = os2_read_line(stdin, text, _pw_text_max);
    if (length < 0) {
        fprintf(stderr, "Could not read standard input: %s.\n", strerror(errno));
        return false;
    }
    line.assign(text, size_t(length));
    return true;
}

// A line end or a NUL byte (the record's texts end at one) in a field breaks
// the line, or reads back as less.
bool has_breaking_byte(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A name or full name: no ':', written as it is.
bool fits_field(std::string_view s) {
    return !has_breaking_byte(s) && s.find(':') == std::string_view::npos &&
           s.size() <= _pw_text_max;
}

// A home directory or shell: no colon but a leading drive letter's, and no
// more than a field holds once written as /dev/x/... ("x:" becomes "/dev/x").
bool fits_path(std::string_view s) {
    bool drive =
        s.size() >= 2 && s[0] != ':' && s[1] == ':';  // the letter is written into the field
    return !has_breaking_byte(s) && s.find(':', drive ? 2 : 0) == std::string_view::npos &&
           s.size() + (drive ? kDriveWritten : 0) <= _pw_text_max;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// A home directory or shell as the library reads it back once written: some
// read back as another path (/dev/null as n:ull, $HOME as H:OME). A '/'
// reads back as a backslash, which is the same path. The path fits a field
// once written (fits_path), and the stream keeps room for its NUL.
std::string read_back(const std::string &path) {
    char written[_pw_text_max + 1] = {};
    FILE *f = fmemopen(written, sizeof written, "w");
    if (!f) throw std::bad_alloc();
    _pw_fputdos(path.c_str(), f);
    fclose(f);
    return _pw_mkdos(written);
}

bool same_path(const std::string &a, const std::string &b) {
    auto sep = [](char c) { return c == '/' ? '\\' : c; };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return sep(x) == sep(y); });
}

// Refuses, with a message, a home directory or shell (`what`) that a line
// cannot carry or that would not read back as typed.
bool path_answer_fits(const char *what, const std::string &path) {
    if (!fits_path(path)) {
        lys_fail("%s cannot hold ':' (but a drive letter's), a NUL byte or a line break, or be "
                 "longer than %d characters (%d without a drive).\n",
                 what, _pw_text_max - int(kDriveWritten), _pw_text_max);
        return false;
    }
    std::string back = read_back(path);
    if (same_path(path, back)) return true;
    lys_fail("%s \"%s\" would read back as \"%s\".\n", what, path.c_str(), back.c_str());
    return false;
}

// The largest user id and group id of the account file, at least `uid` and
// `gid`: of every line that holds them as ids (digits only, ended by ':'), a
// line that the library passes over included, so that a new id is larger
// than every id in the file. False, with errno set, when it cannot be read.
bool largest_ids(int32_t &uid, int32_t &gid) {
    FILE *f = pwfopen("r");
    if (!f) return false;
    int field = 1;
    uint32_t value = 0;  // wraps as the record parser's does
    bool digits = true;
    int c;
    while ((c = getc_unlocked(f)) != EOF) {
        if (c == '\n' || c == '\r' || c == ':') {
            if (c == ':' && digits && (field == 3 || field == 4)) {
                int32_t &largest = field == 3 ? uid : gid;
                if (int32_t(value) > largest) largest = int32_t(value);
            }
            field = c == ':' ? field + 1 : 1;
            value = 0;
            digits = true;
        } else if (field == 3 || field == 4) {
            if (c >= '0' && c <= '9') value = value * 10 + uint32_t(c - '0');
            else digits = false;
        }
    }
    int err = ferror(f) ? (errno ? errno : EIO) : 0;
    fclose(f);
    errno = err;
    return !err;
}

// How the file's lines end: as its first line ends (CR LF, LF or CR); LF when
// no line has ended yet. A CR at the very end may be half of a CR LF and
// tells nothing. `last` is the file's last byte ('\0' in an empty file).
// False, with errno set, when the file cannot be read.
bool line_ends(const char *&eol, char &last) {
    FILE *r = pwfopen("r");
    if (!r) return false;
    eol = "\n";
    last = '\0';
    int c;
    while ((c = getc(r)) != EOF && c != '\n' && c != '\r') {}
    if (c == '\r') {
        c = getc(r);
        if (c == '\n') eol = "\r\n";
        else if (c != EOF) eol = "\r";
    }
    if (!ferror(r) && fseek(r, -1, SEEK_END) == 0 && (c = getc(r)) != EOF) last = char(c);
    int err = ferror(r) ? (errno ? errno : EIO) : 0;
    fclose(r);
    errno = err;
    return !err;
}

// Appends the record, its line ended as the file's lines end; on a failed
// write the file is cut back to its old size. False, having said why, on
// failure.
bool append(const passwd *pw, FILE *f) {
    struct stat st;
    const char *eol = "\n";
    char last = '\0';
    if (fstat(fileno(f), &st) != 0 || !line_ends(eol, last)) {
        lys_read_failed();
        fclose(f);
        return false;
    }
    char *line = nullptr;
    size_t length = 0;
    FILE *text = open_memstream(&line, &length);
    if (!text) throw std::bad_alloc();
    putpwent(pw, text);
    fclose(text);
    if (!line) throw std::bad_alloc();
    // A last line without its line end gets one first; one that ends in a
    // CR that is not the file's line end gets the LF that makes it one.
    if (st.st_size > 0 && last != '\n' && last != '\r') fputs(eol, f);
    else if (st.st_size > 0 && last == '\r' && strcmp(eol, "\r") != 0) putc('\n', f);
    fwrite(line, 1, length - 1, f);  // putpwent ends it with LF
    fputs(eol, f);
    free(line);
    bool ok = fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0;
    if (!ok) (void)!ftruncate(fileno(f), st.st_size);  // leave the file as it was
    // All was flushed before: once fsync has put the line on disk, a failed
    // close does not undo that.
    fclose(f);
    if (!ok) lys_fail("Could not write to passwd.\n");
    return ok;
}

// getpwnam for the existence check: true when the name is free; else says
// that the user exists, or why the file could not be read.
bool name_is_free(const std::string &name) {
    errno = 0;
    if (getpwnam(name.c_str())) {
        fprintf(stderr, "User %s already exists.\n", name.c_str());
        return false;
    }
    if (errno) {
        lys_read_failed();
        return false;
    }
    return true;
}

int add_user(int argc, char **argv) {
    std::string name;
    if (argc > 1) {
        name = argv[1];
    } else {
        printf("User name: ");
        if (!read_answer(name)) return 1;
    }
    if (name.empty()) return 0;
    if (!fits_field(name) || is_blank(name[0]))
        return lys_fail("A user name cannot hold ':', a NUL byte or a line break, begin with white "
                        "space, or be longer than %d characters.\n",
                        _pw_text_max);

    if (!name_is_free(name)) return 1;

    std::string password;
    if (!lys_new_password("Enter password: ", "You must enter a password.\n", password)) return 1;

    printf("Full name: ");
    std::string gecos;
    if (!read_answer(gecos)) return 1;
    if (!fits_field(gecos))
        return lys_fail("A full name cannot hold ':', a NUL byte or a line break, or be longer "
                        "than %d characters.\n",
                        _pw_text_max);

    printf("Home directory: ");
    std::string dir;
    if (!read_answer(dir)) return 1;
    if (!path_answer_fits("A home directory", dir)) return 1;

    const char *comspec = getenv("COMSPEC");
    printf("Shell [%s]: ", comspec ? comspec : "");
    std::string shell;
    if (!read_answer(shell)) return 1;
    if (shell.empty() && comspec) shell = comspec;
    if (!path_answer_fits("A shell", shell)) return 1;

    char hash[_pw_hash_length + 1];
    _pw_mkhash(password.c_str(), hash);

    // From here to the append the account file is held against other writers.
    if (!_pwfname_inited) {
        // No file found yet: settle where it is to be (this may create it).
        FILE *f = pwfopen("a");
        if (!f) return lys_fail("Could not open passwd.\n");
        fclose(f);
    }
    if (!lys_lock_account_file()) return 1;
    if (!name_is_free(name)) return 1;  // added by someone else meanwhile

    passwd pw = {name.data(),
                 hash,
                 kFirstId,
                 kFirstId,
                 const_cast<char *>(""),
                 const_cast<char *>(""),
                 gecos.data(),
                 dir.data(),
                 shell.data()};
    if (!largest_ids(pw.pw_uid, pw.pw_gid)) return lys_read_failed();
    if (pw.pw_uid == INT32_MAX || pw.pw_gid == INT32_MAX)
        return lys_fail("No user id or group id is left: the file already holds %d.\n", INT32_MAX);
    ++pw.pw_uid;
    ++pw.pw_gid;

    FILE *f = pwfopen("a");
    if (!f) return lys_fail("Could not open passwd.\n");
    return append(&pw, f) ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the size limit fails and is undone
    try {
        return add_user(argc, argv);
    } catch (const std::bad_alloc &) {
        return lys_fail("Out of memory.\n");
    }
}
