// lysadd: adds a user to the account file.
//
// Answers that a line of the account file cannot carry are refused, since
// they would break the written line or read back as something else.
#include "lyspwd.h"
#include "lystool.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kFieldMax = 255;  // what a field holds, and the record's texts
constexpr int32_t kFirstId = 100;

// One line of standard input without its line end (LF, or CR LF), however
// long it is and whatever bytes it holds, so that the next answer is the next
// line. End of input gives the empty answer.
std::string read_answer() {
    fflush(stdout);
    std::string line;
    int c;
    while ((c = getc(stdin)) != EOF && c != '\n') line += char(c);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

// A line end or a NUL byte (the record's texts end at one) in a field breaks
// the line, or reads back as less.
bool has_breaking_byte(std::string_view s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// A name or full name: no ':', written as it is.
bool fits_field(std::string_view s) {
    return !has_breaking_byte(s) && s.find(':') == std::string_view::npos && s.size() <= kFieldMax;
}

// A home directory or shell: no colon but a leading drive letter's, and no
// more than a field holds once written as /dev/x/... ("x:" becomes "/dev/x").
bool fits_path(std::string_view s) {
    bool drive =
        s.size() >= 2 && s[0] != ':' && s[1] == ':';  // the letter is written into the field
    return !has_breaking_byte(s) && s.find(':', drive ? 2 : 0) == std::string_view::npos &&
           s.size() + (drive ? 4 : 0) <= kFieldMax;
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

// Appends the record; on a failed write the file is cut back to its old size.
bool append(const passwd *pw, FILE *f) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0) {
        fclose(f);
        return false;
    }
    if (st.st_size > 0) {
        // A last line without its line end gets one first.
        char last = '\n';
        if (FILE *r = fopen(_pwfname_buf, "r")) {
            if (fseek(r, -1, SEEK_END) == 0) last = char(getc(r));
            fclose(r);
        }
        if (last != '\n' && last != '\r') putc('\n', f);
    }
    putpwent(pw, f);
    bool ok = fflush(f) == 0 && !ferror(f) && fsync(fileno(f)) == 0;
    if (!ok) (void)!ftruncate(fileno(f), st.st_size);  // leave the file as it was
    return (fclose(f) == 0) && ok;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGXFSZ, SIG_IGN);  // a write beyond the size limit fails and is undone

    std::string name;
    if (argc > 1) {
        name = argv[1];
    } else {
        printf("User name: ");
        name = read_answer();
    }
    if (name.empty()) return 0;
    if (!fits_field(name) || is_blank(name[0]))
        return lys_fail("A user name cannot hold ':', a NUL byte or a line break, begin with white "
                        "space, or be longer than 255 characters.\n");

    if (getpwnam(name.c_str())) {
        fprintf(stderr, "User %s already exists.\n", name.c_str());
        return 1;
    }

    // Kept whole, so that the confirmation must repeat the whole entry,
    // although only the first 8 characters make the hash.
    const char *answer = lys_getpass("Enter password: ");
    if (!answer) return 1;
    std::string password = answer;
    if (password.empty()) {
        printf("You must enter a password.\n");
        return 1;
    }
    if (!(answer = lys_getpass("Verify new password: "))) return 1;
    if (password != answer) {
        printf("Password not verified.\n");
        return 1;
    }

    printf("Full name: ");
    std::string gecos = read_answer();
    if (!fits_field(gecos))
        return lys_fail(
            "A full name cannot hold ':', a NUL byte or a line break, or be longer than "
            "255 characters.\n");

    printf("Home directory: ");
    std::string dir = read_answer();
    if (!fits_path(dir))
        return lys_fail("A home directory cannot hold ':' (but a drive letter's), a NUL byte or a "
                        "line break, or be longer than 251 characters (255 without a drive).\n");

    const char *comspec = getenv("COMSPEC");
    printf("Shell [%s]: ", comspec ? comspec : "");
    std::string shell = read_answer();
    if (shell.empty() && comspec) shell = comspec;
    if (!fits_path(shell))
        return lys_fail("A shell cannot hold ':' (but a drive letter's), a NUL byte or a line "
                        "break, or be longer than 251 characters (255 without a drive).\n");

    char salt[3];
    _pw_mksalt(salt);
    std::string hash = DES_crypt(password.c_str(), salt);

    // From here to the append the account file is held against other writers.
    if (!_pwfname_inited) {
        // No file found yet: settle where it is to be (this may create it).
        FILE *f = pwfopen("a");
        if (!f) return lys_fail("Could not open passwd.\n");
        fclose(f);
    }
    if (!lys_lock_account_file()) return 1;
    if (getpwnam(name.c_str())) {  // added by someone else meanwhile
        fprintf(stderr, "User %s already exists.\n", name.c_str());
        return 1;
    }

    passwd pw = {name.data(),
                 hash.data(),
                 kFirstId,
                 kFirstId,
                 const_cast<char *>(""),
                 const_cast<char *>(""),
                 gecos.data(),
                 dir.data(),
                 shell.data()};
    setpwent();
    while (const passwd *p = getpwent()) {
        if (p->pw_uid > pw.pw_uid) pw.pw_uid = p->pw_uid;
        if (p->pw_gid > pw.pw_gid) pw.pw_gid = p->pw_gid;
    }
    endpwent();
    if (pw.pw_uid == INT32_MAX || pw.pw_gid == INT32_MAX)
        return lys_fail("No user id or group id is left: the file already holds 2147483647.\n");
    ++pw.pw_uid;
    ++pw.pw_gid;

    FILE *f = pwfopen("a");
    if (!f) return lys_fail("Could not open passwd.\n");
    if (!append(&pw, f)) return lys_fail("Could not write to passwd.\n");
    return 0;
}
