// lysch: changes a user's password.
//
// The new account file is written beside the old one and renamed over it, so
// that a failed write or a crash leaves the old file whole; a lock keeps
// overlapping runs of lysch and lysadd from losing each other's change.
#include "lyspwd.h"
#include "lystool.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <new>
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
// false, with errno set, when it cannot.
bool slurp(FILE *in, size_t size, std::string &text) {
    try {
        text.resize(size + 1);
        size_t n = fread(text.data(), 1, text.size(), in);
        text.resize(n);
        if (n == size + 1) {  // it grew meanwhile: take the rest too
            char chunk[1 << 16];
            while ((n = fread(chunk, 1, sizeof chunk, in)) > 0) text.append(chunk, n);
        }
    } catch (const std::bad_alloc &) {
        errno = ENOMEM;
        return false;
    }
    if (ferror(in) && !errno) errno = EIO;
    return !ferror(in);
}

// Splits `text` into lines as the record parser reads them (a line ends at
// CR or at LF) and calls `each(line, end, from, to)` for every line
// [line, end) that begins with the user's name, its second field at
// [from, to), until it returns false.
template <typename F>
void for_each_line_of_user(const std::string &text, std::string_view user, F each) {
    const char *t = text.data();
    size_t len = text.size(), pos = 0;
    while (pos < len) {
        const char *nl = static_cast<const char *>(memchr(t + pos, '\n', len - pos));
        size_t end = nl ? size_t(nl - t) + 1 : len, from, to;
        if (const char *cr = static_cast<const char *>(memchr(t + pos, '\r', end - pos)))
            end = size_t(cr - t) + 1;
        if (second_field_of_user(t + pos, end - pos, user, from, to) &&
            !each(pos, end, pos + from, pos + to))
            return;
        pos = end;
    }
}

// What came of a rewrite.
enum class Outcome { kChanged, kFailed, kNoUser, kChangedMeanwhile };

// Whether the old password checks against the record in [line, line +
// length): the first of the user's lines that the record parser takes
// (every line is read on its own, a rejected one passed over), as the lookup
// finds it. Sets `found` when the line is that record.
bool old_password_holds(char *line, size_t length, std::string_view user, const std::string &old,
                        bool &found) {
    FILE *one = fmemopen(line, length, "r");
    if (!one) throw std::bad_alloc();
    const passwd *pw = fgetpwent_base(one);
    found = pw && user == pw->pw_name;
    bool holds = !found || _pw_chkpass(old.c_str(), pw->pw_passwd);
    fclose(one);
    return holds;
}

// Copies the account file to `out`, with `hash` as the second field of each
// of the user's lines, unless the old password no longer holds against the
// user's record (kChangedMeanwhile) or there is none (kNoUser). Lines are
// taken whole, however long, and end at CR as well as LF, as the record
// parser reads them; unchanged runs of lines are written in one piece.
Outcome copy_with_hash(std::string &text, std::string_view user, const std::string &old,
                       const char *hash, FILE *out) {
    char *t = text.data();
    size_t written = 0;
    bool ok = true, found = false, holds = true;
    for_each_line_of_user(text, user, [&](size_t line, size_t end, size_t from, size_t to) {
        if (!found && !(holds = old_password_holds(t + line, end - line, user, old, found)))
            return false;
        ok = put(t + written, from - written, out) && put(hash, _pw_hash_length, out);
        written = to;
        return ok;
    });
    if (!holds) return Outcome::kChangedMeanwhile;
    if (!ok || !put(t + written, text.size() - written, out)) return Outcome::kFailed;
    return found ? Outcome::kChanged : Outcome::kNoUser;
}

// Copies `in` to a new file beside the account file, with the new hash in
// the user's lines, and renames it over the account file, unless the old
// password no longer checks against the user's record as it is now (another
// program changed the password since the check): then nothing is written.
// The new file gets the account file's owner and group where this user may
// give them, and its mode. A failure says why on standard error.
Outcome rewrite(FILE *in, const char *user, const std::string &old, const char *hash) {
    struct stat st;
    std::string text;
    if (fstat(fileno(in), &st) != 0 || !slurp(in, size_t(st.st_size), text)) {
        lys_read_failed();
        return Outcome::kFailed;
    }
    char tmp[sizeof _pwfname_buf + 8];
    snprintf(tmp, sizeof tmp, "%s.XXXXXX", _pwfname_buf);
    int fd = mkstemp(tmp);
    FILE *out = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!out) {
        if (fd >= 0) {
            close(fd);
            remove(tmp);
        }
        lys_fail("Could not open temporary file.\n");
        return Outcome::kFailed;
    }
    // The owner first: a change of owner clears the set-id bits of the mode.
    // Where this user may not give the file away, the group alone may still
    // be kept; failing both, the file is this user's, as any file it writes.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) (void)!fchown(fd, uid_t(-1), st.st_gid);
    Outcome copied;
    try {
        copied = copy_with_hash(text, user, old, hash, out);
    } catch (const std::bad_alloc &) {
        fclose(out);
        remove(tmp);
        throw;
    }
    if (copied == Outcome::kNoUser || copied == Outcome::kChangedMeanwhile) {
        fclose(out);
        remove(tmp);
        return copied;
    }
    bool ok = copied == Outcome::kChanged && fflush(out) == 0 &&
              fchmod(fd, st.st_mode & 07777) == 0 && fsync(fd) == 0;
    // All was flushed before: close has nothing left to write, and once
    // fsync has put the file on disk, a failed close does not undo that.
    fclose(out);
    if (ok && rename(tmp, _pwfname_buf) == 0) {
        char folder[sizeof _pwfname_buf];
        lys_folder_of(_pwfname_buf, folder, sizeof folder);
        if (FILE *dir = fopen(folder, "r")) {  // make the rename itself last
            fsync(fileno(dir));
            fclose(dir);
        }
        return Outcome::kChanged;
    }
    remove(tmp);
    lys_fail("Could not write to passwd.\n");
    return Outcome::kFailed;
}

int change_password(int argc, char **argv) {
    const char *user = lys_user_name(argc, argv);
    const passwd *pw = lys_find_user(user);
    if (!pw) return 1;
    printf("Changing password for %s.\n", user);
    fflush(stdout);

    const char *answer = lys_getpass("Old password: ");
    if (!answer) return 1;
    // Checked again under the lock, against the record as it is then.
    const std::string old = answer;
    if (!_pw_chkpass(old.c_str(), pw->pw_passwd)) {
        printf("Invalid password.");
        return 1;
    }
    std::string fresh;
    if (!lys_new_password("New password: ", "Password not changed.\n", fresh)) return 1;

    char hash[_pw_hash_length + 1];
    _pw_mkhash(fresh.c_str(), hash);

    if (!lys_lock_account_file()) return 1;
    FILE *in = pwfopen("r");
    if (!in) return lys_read_failed();
    Outcome outcome = rewrite(in, user, old, hash);
    fclose(in);
    switch (outcome) {
    case Outcome::kChanged: printf("Password changed.\n"); return 0;
    case Outcome::kFailed: return 1;
    case Outcome::kNoUser:
        // The file read under the lock is not the one looked up: another
        // program replaced it meanwhile.
        return lys_no_such_user(user);
    case Outcome::kChangedMeanwhile:
        fprintf(stderr, "Password not changed: the password of %s was changed meanwhile.\n", user);
        return 1;
    }
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    // A write beyond the file size limit must fail, not kill the program
    // before it has cleaned up.
    signal(SIGXFSZ, SIG_IGN);
    try {
        return change_password(argc, argv);
    } catch (const std::bad_alloc &) {
        return lys_fail("Out of memory.\n");
    }
}
