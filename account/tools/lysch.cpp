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
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Finds the second field of a line whose first field names `user`: [from, to)
// within the line. The first field is taken as the lookup takes it: behind
// the white space that the record parser skips, and as the C string that the
// parser stores (up to a NUL byte in it), so that the lines rewritten are
// the lines in which the lookup finds the user.
bool second_field_of_user(const char *line, size_t len, std::string_view user, size_t &from,
                          size_t &to) {
    size_t i = 0;
    while (i < len && (line[i] == ' ' || line[i] == '\t' || line[i] == '\v' || line[i] == '\f'))
        ++i;
    const char *colon = static_cast<const char *>(memchr(line + i, ':', len - i));
    if (!colon || strnlen(line + i, size_t(colon - line) - i) != user.size() ||
        memcmp(line + i, user.data(), user.size()) != 0)
        return false;
    from = to = size_t(colon - line) + 1;
    while (to < len && line[to] != ':' && line[to] != '\r' && line[to] != '\n') ++to;
    return true;
}

bool put(const char *p, size_t n, FILE *out) { return fwrite(p, 1, n, out) == n; }

// Reads the whole stream (`size` bytes expected) straight into `text`;
// false on a read error.
bool slurp(FILE *in, size_t size, std::string &text) {
    text.resize(size + 1);
    size_t n = fread(text.data(), 1, text.size(), in);
    text.resize(n);
    if (n == size + 1) {  // it grew meanwhile: take the rest too
        char chunk[1 << 16];
        while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
    }
    return !ferror(in);
}

// Copies the account file to `out`, with `hash` as the second field of each
// of the user's lines, and counts those lines. Lines are taken whole, however
// long, and end at CR as well as LF, as the record parser reads them;
// unchanged runs of lines are written in one piece.
bool copy_with_hash(const std::string &text, std::string_view user, const char *hash, FILE *out,
                    size_t &lines) {
    const char *t = text.data();
    size_t len = text.size(), pos = 0, written = 0;
    lines = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(t + pos, '\n', len - pos));
        size_t end = nl ? size_t(nl - t) + 1 : len, from, to;
        if (const char *cr = static_cast<const char *>(memchr(t + pos, '\r', end - pos)))
            end = size_t(cr - t) + 1;
        if (second_field_of_user(t + pos, end - pos, user, from, to)) {
            if (!put(t + written, pos + from - written, out) || !put(hash, _pw_hash_length, out))
                return false;
            written = pos + to;
            ++lines;
        }
        pos = end;
    }
    return put(t + written, len - written, out);
}

// Copies `in` to a new file beside the account file and renames it over the
// account file, unless the file holds no line of the user (`lines` is 0):
// then the new file is removed and the account file stays as it is. Returns
// 0, or the message of the failure.
const char *rewrite(FILE *in, const char *user, const char *hash, size_t &lines) {
    struct stat st;
    std::string text;
    if (fstat(fileno(in), &st) != 0) return "Could not open passwd.\n";
    if (!slurp(in, size_t(st.st_size), text)) return "Could not open passwd.\n";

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
    bool ok = copy_with_hash(text, user, hash, out, lines);
    if (ok && !lines) {
        fclose(out);
        remove(tmp);
        return nullptr;
    }
    ok = ok && fflush(out) == 0 && fchmod(fd, st.st_mode & 07777) == 0 && fsync(fd) == 0;
    ok = (fclose(out) == 0) && ok;
    if (ok && rename(tmp, _pwfname_buf) == 0) {
        char folder[sizeof _pwfname_buf];
        lys_folder_of(_pwfname_buf, folder, sizeof folder);
        if (FILE *dir = fopen(folder, "r")) {  // make the rename itself last
            fsync(fileno(dir));
            fclose(dir);
        }
        return nullptr;
    }
    remove(tmp);
    return "Could not write to passwd.\n";
}

}  // namespace

int main(int argc, char **argv) {
    // A write beyond the file size limit must fail, not kill the program
    // before it has cleaned up.
    signal(SIGXFSZ, SIG_IGN);

    const char *user = lys_user_name(argc, argv);
    const passwd *pw = lys_find_user(user);
    if (!pw) return 1;
    printf("Changing password for %s.\n", user);
    fflush(stdout);

    const char *old = lys_getpass("Old password: ");
    if (!old) return 1;
    if (!_pw_chkpass(old, pw->pw_passwd)) {
        printf("Invalid password.");
        return 1;
    }
    // Both entries are kept whole: they must be the same entry, although
    // only the first 8 characters make the hash.
    const char *answer = lys_getpass("New password: ");
    if (!answer) return 1;
    std::string fresh = answer;
    if (fresh.empty()) {
        printf("Password not changed.\n");
        return 1;
    }
    if (!(answer = lys_getpass("Verify new password: "))) return 1;
    if (fresh != answer) {
        printf("Password not verified.\n");
        return 1;
    }

    char salt[3];
    _pw_mksalt(salt);
    char hash[_pw_hash_length + 1];
    snprintf(hash, sizeof hash, "%s", DES_crypt(fresh.c_str(), salt));

    if (!lys_lock_account_file()) return 1;
    FILE *in = pwfopen("r");
    if (!in) return lys_fail("Could not open passwd.\n");
    size_t lines = 0;
    const char *error = rewrite(in, user, hash, lines);
    fclose(in);
    if (error) return lys_fail(error);
    // The file read under the lock may not be the one looked up (another
    // program replaced it meanwhile): without the user's line nothing changed.
    if (!lines) return lys_no_such_user(user);
    printf("Password changed.\n");
    return 0;
}
