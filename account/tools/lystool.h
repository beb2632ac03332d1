// What the account programs share beside the library proper.
#pragma once

#include <cstddef>
#include <string>

// The user a program works on: the first argument, else $USER (even when
// empty), else "root".
const char *lys_user_name(int argc, char **argv);

// Writes the message (a printf format and its arguments) to standard error;
// returns the failure status 1.
int lys_fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Says "User %s does not exist." on standard error; returns the failure
// status 1.
int lys_no_such_user(const char *name);

// Says "Could not read FILE: REASON." on standard error, with the account
// file's name and errno's reason; returns the failure status 1.
int lys_read_failed();

// getpwnam, saying "User %s does not exist." when there is no such user, or
// why the account file could not be read.
struct passwd *lys_find_user(const char *name);

// getpass, refusing with a message on standard error an answer that it
// cannot give whole (null): "A password cannot hold a NUL byte." for a
// line with a NUL byte, "A password cannot be longer than 1024 characters."
// for a longer one, else why the answer could not be read.
const char *lys_getpass(const char *prompt);

// Asks for a new password with `prompt`, then for it again with "Verify new
// password: ". Both entries are kept whole: the confirmation must repeat the
// whole entry, although only the first 8 characters make the hash. False
// when an answer cannot be read, when the entry is empty (saying `empty` on
// standard output) or when the two differ ("Password not verified.").
bool lys_new_password(const char *prompt, const char *empty, std::string &password);

// Takes the exclusive lock that the writers of the account file hold around
// their read and rewrite (or id scan and append). The file's path must be
// remembered (any successful lookup or pwfopen does that). Waits 3 seconds
// at most; on failure says why on standard error ("Could not lock passwd:
// it is in use." when another run holds it) and returns false. The lock
// lasts until the program ends. Readers take none.
bool lys_lock_account_file();

// The folder part of an OS/2 path ("c:\etc\passwd" -> "c:\etc"; "passwd" -> ".").
void lys_folder_of(const char *path, char *out, size_t size);
