// What the account programs share beside the library proper.
#pragma once

#include <cstddef>

// The user a program works on: the first argument, else $USER (even when
// empty), else "root".
const char *lys_user_name(int argc, char **argv);

// getpwnam, saying "User %s does not exist." on standard error when it fails.
struct passwd *lys_find_user(const char *name);

// Takes the exclusive lock that the writers of the account file hold around
// their read and rewrite (or id scan and append). The file's path must be
// remembered (any successful lookup or pwfopen does that). Waits a few
// seconds at most; returns false when the lock could not be had. The lock
// lasts until the program ends. Readers take none.
bool lys_lock_account_file();

// The folder part of an OS/2 path ("c:\etc\passwd" -> "c:\etc"; "passwd" -> ".").
void lys_folder_of(const char *path, char *out, size_t size);
