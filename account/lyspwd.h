// The account-file library: one colon-separated account per line, found on
// the boot drive. Every lookup returns the one static record _pw_buf, which
// the next read overwrites.
//
// Do not include <pwd.h> beside this header: the record is this system's own.
#pragma once

#include <cstdint>
#include <cstdio>

extern "C" {

// A text field of a line, and a text of the record, holds at most this many
// characters.
enum : int { _pw_text_max = 255 };

struct passwd {
    char *pw_name;
    char *pw_passwd;
    int32_t pw_uid;
    int32_t pw_gid;
    char *pw_age;
    char *pw_comment;
    char *pw_gecos;
    char *pw_dir;
    char *pw_shell;
};

extern struct passwd _pw_buf;
extern FILE *_pw_file;

// lysbase: the parser and the _base readers (paths as stored).
//
// A line that the parser rejects is passed over, to its end, and reading goes
// on with the next line. A null result with errno as it was: the end of the
// data, no such record, or no account file at all. Null with errno changed
// (a caller that sets errno to 0 first can tell): the file could not be
// read, for the reason errno gives; _pwfname_buf names it.
struct passwd *fgetpwent_base(FILE *stream);
struct passwd *getpwent_base(void);
struct passwd *getpwnam_base(const char *name);
struct passwd *getpwuid_base(int32_t uid);
void setpwent(void);
void endpwent(void);

// lysdos: the writer, the path converters and the converting readers.
struct passwd *fgetpwent(FILE *stream);
struct passwd *getpwent(void);
struct passwd *getpwnam(const char *name);
struct passwd *getpwuid(int32_t uid);
const struct passwd *putpwent(const struct passwd *pw, FILE *stream);
const char *_pw_fputdos(const char *path, FILE *stream);
char *_pw_mkdos(char *text);

// lysfopen: finds the account file on the boot drive and remembers its path.
// Null with errno ENOENT when no location holds one; with another errno when
// the file at a location (named in _pwfname_buf) is there but cannot be
// opened: then no later location is tried.
FILE *pwfopen(const char *mode);
extern int _pwfname_inited;     // 1 once a path is remembered
extern char _pwfname_buf[260];  // the remembered path (or the last one tried)

// Password hashing shared by the tools and the mail layer. A hash is the
// traditional DES crypt string: 2 salt characters, then 11 of hash.
enum : size_t { _pw_hash_length = 13 };
void _pw_mksalt(char salt[3]);
int _pw_chkpass(const char *typed, const char *stored);
// The hash to store for a new password: DES crypt with a salt drawn now.
void _pw_mkhash(const char *typed, char hash[_pw_hash_length + 1]);
}
