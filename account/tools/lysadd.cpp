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
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kAnswerSize = 256;
constexpr int32_t kFirstId = 100;

int fail(const char *message) {
    fputs(message, stderr);
    return 1;
}

// One line of standard input into buf, without its line end; the rest of an
// over-long line is dropped. End of input gives the empty answer.
void read_answer(char *buf) {
    fflush(stdout);
    buf[0] = '\0';
    if (!fgets(buf, int(kAnswerSize), stdin)) {
        buf[0] = '\0';
        return;
    }
    if (char *nl = strchr(buf, '\n')) {
        *nl = '\0';
        if (nl > buf && nl[-1] == '\r') nl[-1] = '\0';
    } else {
        int c;
        while ((c = getc(stdin)) != EOF && c != '\n') {}
    }
}

bool has_line_break(const char *s) { return strpbrk(s, "\r\n") != nullptr; }

bool fits_field(const char *s) { return !has_line_break(s) && !strchr(s, ':'); }

// A home directory or shell: no colon but a leading drive letter's, and no
// more than a field holds once written as /dev/x/... ("x:" becomes "/dev/x").
bool fits_path(const char *s) {
    bool drive = s[0] && s[0] != ':' && s[1] == ':'; // the letter is written into the field
    return !has_line_break(s) && !strchr(drive ? s + 2 : s, ':') &&
           strlen(s) + (drive ? 4 : 0) < kAnswerSize;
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
    if (!ok) (void)!ftruncate(fileno(f), st.st_size); // leave the file as it was
    return (fclose(f) == 0) && ok;
}

} // namespace

int main(int argc, char **argv) {
    signal(SIGXFSZ, SIG_IGN); // a write beyond the size limit fails and is undone

    char name[kAnswerSize] = {}, password[kAnswerSize] = {}, gecos[kAnswerSize] = {},
         dir[kAnswerSize] = {}, shell[kAnswerSize] = {};

    if (argc > 1) {
        snprintf(name, sizeof name, "%s", argv[1]);
    } else {
        printf("User name: ");
        read_answer(name);
    }
    if (!name[0]) return 0;
    if (!fits_field(name) || is_blank(name[0]))
        return fail("A user name cannot hold ':' or a line break, or begin with white space.\n");

    if (getpwnam(name)) {
        fprintf(stderr, "User %s already exists.\n", name);
        return 1;
    }

    snprintf(password, sizeof password, "%s", getpass("Enter password: "));
    if (!password[0]) {
        printf("You must enter a password.\n");
        return 1;
    }
    if (strcmp(password, getpass("Verify new password: ")) != 0) {
        printf("Password not verified.\n");
        return 1;
    }

    printf("Full name: ");
    read_answer(gecos);
    if (!fits_field(gecos)) return fail("A full name cannot hold ':' or a line break.\n");

    printf("Home directory: ");
    read_answer(dir);
    if (!fits_path(dir))
        return fail("A home directory cannot hold ':' (but a drive letter's) or a line break, "
                    "or be longer than 251 characters (255 without a drive).\n");

    const char *comspec = getenv("COMSPEC");
    printf("Shell [%s]: ", comspec ? comspec : "");
    read_answer(shell);
    if (!shell[0] && comspec) snprintf(shell, sizeof shell, "%s", comspec);
    if (!fits_path(shell))
        return fail("A shell cannot hold ':' (but a drive letter's) or a line break, "
                    "or be longer than 251 characters (255 without a drive).\n");

    char salt[3];
    _pw_mksalt(salt);
    snprintf(password, sizeof password, "%s", DES_crypt(password, salt));

    // From here to the append the account file is held against other writers.
    if (!_pwfname_inited) {
        // No file found yet: settle where it is to be (this may create it).
        FILE *f = pwfopen("a");
        if (!f) return fail("Could not open passwd.\n");
        fclose(f);
    }
    if (!lys_lock_account_file()) return fail("Could not lock passwd: it is in use.\n");
    if (getpwnam(name)) { // added by someone else meanwhile
        fprintf(stderr, "User %s already exists.\n", name);
        return 1;
    }

    passwd pw = {name, password, kFirstId, kFirstId, const_cast<char *>(""),
                 const_cast<char *>(""), gecos, dir, shell};
    setpwent();
    while (const passwd *p = getpwent()) {
        if (p->pw_uid > pw.pw_uid) pw.pw_uid = p->pw_uid;
        if (p->pw_gid > pw.pw_gid) pw.pw_gid = p->pw_gid;
    }
    endpwent();
    if (pw.pw_uid == INT32_MAX || pw.pw_gid == INT32_MAX)
        return fail("No user id or group id is left: the file already holds 2147483647.\n");
    ++pw.pw_uid;
    ++pw.pw_gid;

    FILE *f = pwfopen("a");
    if (!f) return fail("Could not open passwd.\n");
    if (!append(&pw, f)) return fail("Could not write to passwd.\n");
    return 0;
}
