// The writer, the two path notations and the converting readers.
//
// In the file a drive path is written /dev/c/home/joe, which holds no colon;
// in memory it is c:\home\joe.
#include "lyspwd.h"

#include <cstring>

namespace {

// Converts the shared record in place. The parser refills it on each read, so a path is converted
// once; null passes through with errno untouched.
passwd *to_dos(passwd *pw) {
    if (pw) {
        _pw_mkdos(pw->pw_dir);
        _pw_mkdos(pw->pw_shell);
    }
    return pw;
}

void slashes_to_backslashes(char *s) {
    for (; *s; ++s)
        if (*s == '/') *s = '\\';
}

}  // namespace

extern "C" {

char *_pw_mkdos(char *t) {
    if (strncmp(t, "/dev/", 5) == 0) {
        if (t[5] == '\0') {
            t[0] = '\0';
        } else {
            t[0] = t[5];
            t[1] = ':';
            // The text shrinks by four characters, so it fits in place: for /dev/c/home/joe,
            // /home/joe and its NUL move from offset 6 to 2. The ranges overlap, hence memmove.
            memmove(t + 2, t + 6, strlen(t + 6) + 1);
            slashes_to_backslashes(t + 2);
        }
        return t;
    }
    if (t[0] == '$') {
        if (t[1] == '\0') {
            t[0] = '\0';
        } else {
            // The length stays the same: $c/os2 becomes c:/os2, and the call below turns the
            // slash.
            t[0] = t[1];
            t[1] = ':';
        }
    } else if (t[0] && t[1] == ';') {
        t[1] = ':';
    }
    slashes_to_backslashes(t);
    return t;
}

const char *_pw_fputdos(const char *path, FILE *f) {
    const char *p = path;
    // A drive's colon must not reach the file, where it would end the field.
    if (p[0] && p[1] == ':') {
        fprintf(f, "/dev/%c", p[0]);
        p += 2;
    }
    for (; *p; ++p) putc(*p == '\\' ? '/' : *p, f);
    return path;
}

const passwd *putpwent(const passwd *pw, FILE *f) {
    fprintf(f, "%s:%s:%d:%d:%s:", pw->pw_name, pw->pw_passwd, int(pw->pw_uid), int(pw->pw_gid),
            pw->pw_gecos);
    _pw_fputdos(pw->pw_dir, f);
    putc(':', f);
    _pw_fputdos(pw->pw_shell, f);
    // The append in lysadd drops exactly this one byte to put the file's own line end there.
    putc('\n', f);
    return pw;
}

passwd *fgetpwent(FILE *f) { return to_dos(fgetpwent_base(f)); }
passwd *getpwent(void) { return to_dos(getpwent_base()); }
passwd *getpwnam(const char *name) { return to_dos(getpwnam_base(name)); }
passwd *getpwuid(int32_t uid) { return to_dos(getpwuid_base(uid)); }

}  // extern "C"
