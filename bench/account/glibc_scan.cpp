// The C library's own fgetpwent, for comparison. A file of its own: it needs
// the C library's record, not the account library's.
#include <dlfcn.h>
#include <pwd.h>
#include <stdio.h>
#include <string.h>

// Scans `f` from its start with the C library's fgetpwent; 1 when `name` is found.
int glibc_scan_for(FILE *f, const char *name) {
    // The account library defines fgetpwent in this program too: reach past it.
    static const auto libc_fgetpwent =
        reinterpret_cast<struct passwd *(*)(FILE *)>(dlsym(RTLD_NEXT, "fgetpwent"));
    rewind(f);
    while (struct passwd *pw = libc_fgetpwent(f))
        if (strcmp(pw->pw_name, name) == 0) return 1;
    return 0;
}
