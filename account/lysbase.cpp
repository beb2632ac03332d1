// The account-line parser, the static record, and the enumeration and
// lookups with paths as they stand in the file.
#include "lyspwd.h"

#include <cstring>
#include <initializer_list>

namespace {

constexpr int kTextMax = 255;
constexpr int kTooLong = 256; // a field's ending: its 256th character

char _pw_buf_name[kTextMax + 1];
char _pw_buf_passwd[kTextMax + 1];
char _pw_buf_age[kTextMax + 1];
char _pw_buf_comment[kTextMax + 1];
char _pw_buf_gecos[kTextMax + 1];
char _pw_buf_dir[kTextMax + 1];
char _pw_buf_shell[kTextMax + 1];

constexpr bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_line_end(int c) { return c == '\r' || c == '\n' || c == EOF; }

// Reads a text field into buf; returns what ended it (':', CR, LF, EOF or
// kTooLong). The ending is consumed and not stored.
int read_text(FILE *f, char *buf) {
    int n = 0, c;
    while ((c = getc_unlocked(f)) != ':' && !is_line_end(c)) {
        if (n == kTextMax) {
            c = kTooLong;
            break;
        }
        buf[n++] = char(c);
    }
    buf[n] = '\0';
    return c;
}

// Reads a decimal id, wrapping modulo 2^32; returns the first non-digit.
int read_id(FILE *f, int32_t *id) {
    uint32_t v = 0;
    int c;
    while ((c = getc_unlocked(f)) >= '0' && c <= '9') v = v * 10 + uint32_t(c - '0');
    *id = int32_t(v);
    return c;
}

bool lookup_by_name(const passwd *pw, const void *name) {
    return strcmp(pw->pw_name, static_cast<const char *>(name)) == 0;
}
bool lookup_by_uid(const passwd *pw, const void *uid) {
    return pw->pw_uid == *static_cast<const int32_t *>(uid);
}

passwd *scan(bool (*match)(const passwd *, const void *), const void *key) {
    setpwent();
    passwd *pw;
    while ((pw = getpwent_base()) && !match(pw, key)) {}
    endpwent();
    return pw;
}

} // namespace

extern "C" {

passwd _pw_buf = {_pw_buf_name,    _pw_buf_passwd, 0,          0,           _pw_buf_age,
                  _pw_buf_comment, _pw_buf_gecos,  _pw_buf_dir, _pw_buf_shell};
FILE *_pw_file = nullptr;

passwd *fgetpwent_base(FILE *f) {
    passwd &pw = _pw_buf;
    for (char *t : {pw.pw_name, pw.pw_passwd, pw.pw_age, pw.pw_comment, pw.pw_gecos,
                    pw.pw_dir, pw.pw_shell})
        t[0] = '\0';
    pw.pw_uid = pw.pw_gid = 0;

    flockfile(f);
    struct Unlock {
        FILE *f;
        ~Unlock() { funlockfile(f); }
    } unlock{f};

    int c;
    while (is_space(c = getc_unlocked(f))) {}
    if (c == EOF) return nullptr;
    ungetc(c, f);

    if (read_text(f, pw.pw_name) != ':' || read_text(f, pw.pw_passwd) != ':' ||
        read_id(f, &pw.pw_uid) != ':' || read_id(f, &pw.pw_gid) != ':' ||
        read_text(f, pw.pw_gecos) != ':' || read_text(f, pw.pw_age) != ':')
        return nullptr;

    int end = read_text(f, pw.pw_comment);
    if (end == ':') {
        if (read_text(f, pw.pw_dir) != ':') return nullptr;
        end = read_text(f, pw.pw_shell);
    } else {
        strcpy(pw.pw_dir, pw.pw_age);
        strcpy(pw.pw_shell, pw.pw_comment);
        pw.pw_age[0] = pw.pw_comment[0] = '\0';
    }
    while (!is_line_end(end)) end = getc_unlocked(f);
    return &pw;
}

void setpwent(void) {
    if (_pw_file) rewind(_pw_file);
    else _pw_file = pwfopen("r");
}

void endpwent(void) {
    if (_pw_file) {
        fclose(_pw_file);
        _pw_file = nullptr;
    }
}

passwd *getpwent_base(void) {
    if (!_pw_file) setpwent();
    return _pw_file ? fgetpwent_base(_pw_file) : nullptr;
}

passwd *getpwnam_base(const char *name) { return scan(lookup_by_name, name); }
passwd *getpwuid_base(int32_t uid) { return scan(lookup_by_uid, &uid); }

} // extern "C"
