// lysch: changes a user's password.
//
// The new account file is written beside the old one and renamed over it, so
// that a failed write or a crash leaves the old file whole; a lock keeps
// overlapping runs of lysch and lysadd from losing each other's change.
#include "lyspwd.h"
#include "lystool.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/des.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kHashLength = 13;

int fail(const char *message) {
    fputs(message, stderr);
    return 1;
}

// Writes one line of the account file, with `hash` in place of the second
// field when its first field is `user`. The name is compared after the
// white space that the record parser skips, so the line the lookup found is
// the line rewritten.
bool copy_line(const char *line, size_t len, const char *user, const char *hash, FILE *out) {
    const char *end = line + len;
    const char *name = line;
    while (name < end && (*name == ' ' || *name == '\t' || *name == '\v' || *name == '\f'))
        ++name;
    const char *colon = static_cast<const char *>(memchr(name, ':', size_t(end - name)));
    if (!colon || size_t(colon - name) != strlen(user) ||
        memcmp(name, user, size_t(colon - name)) != 0)
        return fwrite(line, 1, len, out) == len;
    const char *rest = colon + 1;
    while (rest < end && *rest != ':' && *rest != '\r' && *rest != '\n') ++rest;
    size_t head = size_t(colon + 1 - line), tail = size_t(end - rest);
    return fwrite(line, 1, head, out) == head && fwrite(hash, 1, kHashLength, out) == kHashLength &&
           fwrite(rest, 1, tail, out) == tail;
}

// Copies `in` to a new file beside the account file and renames it over the
// account file. Returns 0, or the message of the failure.
const char *rewrite(FILE *in, const char *user, const char *hash) {
    struct stat st;
    if (fstat(fileno(in), &st) != 0) return "Could not open passwd.\n";

    char tmp[sizeof _pwfname_buf + 8];
    snprintf(tmp, sizeof tmp, "%s.XXXXXX", _pwfname_buf);
    int fd = mkstemp(tmp);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0) {
            close(fd);
            remove(tmp);
        }
        return "Could not open temporary file.\n";
    }

    bool ok = true;
    char *line = nullptr;
    size_t cap = 0;
    ssize_t len;
    while (ok && (len = getline(&line, &cap, in)) > 0) ok = copy_line(line, size_t(len), user, hash, out);
    free(line);
    ok = ok && !ferror(in) && fflush(out) == 0 && fchmod(fd, st.st_mode & 07777) == 0 &&
         fsync(fd) == 0;
    ok = (fclose(out) == 0) && ok;
    if (ok && rename(tmp, _pwfname_buf) == 0) {
        char folder[sizeof _pwfname_buf];
        lys_folder_of(_pwfname_buf, folder, sizeof folder);
        if (FILE *dir = fopen(folder, "r")) { // make the rename itself last
            fsync(fileno(dir));
            fclose(dir);
        }
        return nullptr;
    }
    remove(tmp);
    return "Could not write to passwd.\n";
}

} // namespace

int main(int argc, char **argv) {
    // A write beyond the file size limit must fail, not kill the program
    // before it has cleaned up.
    signal(SIGXFSZ, SIG_IGN);

    const char *user = lys_user_name(argc, argv);
    const passwd *pw = lys_find_user(user);
    if (!pw) return 1;
    printf("Changing password for %s.\n", user);
    fflush(stdout);

    if (!_pw_chkpass(getpass("Old password: "), pw->pw_passwd)) {
        printf("Invalid password.");
        return 1;
    }
    std::string fresh = getpass("New password: ");
    if (fresh.empty()) {
        printf("Password not changed.\n");
        return 1;
    }
    if (fresh != getpass("Verify new password: ")) {
        printf("Password not verified.\n");
        return 1;
    }

    char salt[3];
    _pw_mksalt(salt);
    char hash[kHashLength + 1];
    snprintf(hash, sizeof hash, "%s", DES_crypt(fresh.c_str(), salt));

    if (!lys_lock_account_file()) return fail("Could not lock passwd: it is in use.\n");
    FILE *in = pwfopen("r");
    if (!in) return fail("Could not open passwd.\n");
    const char *error = rewrite(in, user, hash);
    fclose(in);
    if (error) return fail(error);
    printf("Password changed.\n");
    return 0;
}
