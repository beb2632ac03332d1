// Finds the account file on the boot drive. The first path that opens is
// remembered, so every later open, in any mode, reaches the same file.
//
// Only a location where nothing is sends the search on to the next one: a
// file that is there but cannot be opened (no right to read it, a read
// error) ends the search with that error, so that an old copy at a later
// location never stands in for it.
#include "lyspwd.h"

#include "os2host.h"

#include <cerrno>
#include <cstdint>
#include <sys/stat.h>

namespace {

constexpr const char *kLocations[] = {
    "%c:\\etc\\passwd",
    "%c:\\mptn\\etc\\passwd",
    "%c:\\tcpip\\etc\\passwd",
};

// A folder is not an account file. OS/2 refuses to open one as a file, so
// the search goes on past it to the next location; this host opens a folder
// for reading, so the check is made here, in the search, rather than in the
// drive map's fopen, which every other caller shares.
FILE *open_file(const char *path, const char *mode) {
    FILE *f = fopen(path, mode);
    struct stat st;
    if (f && fstat(fileno(f), &st) == 0 && S_ISDIR(st.st_mode)) {
        fclose(f);
        errno = EISDIR;
        return nullptr;
    }
    return f;
}

bool nothing_there(int err) { return err == ENOENT || err == ENOTDIR; }

// Whether the search goes on past `path`, which did not open with errno `err`.
// An open for appending or writing also fails where the file is missing and
// its folder may not be written: nothing is there then either.
bool passed_over(const char *path, int err) {
    struct stat st;
    return nothing_there(err) || err == EISDIR || (stat(path, &st) != 0 && nothing_there(errno));
}

}  // namespace

extern "C" {

int _pwfname_inited = 0;
char _pwfname_buf[260];

FILE *pwfopen(const char *mode) {
    if (_pwfname_inited) return open_file(_pwfname_buf, mode);
    uint32_t drive = 3;  // c: should the query fail
    DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &drive, sizeof drive);
    char letter = char(drive + 0x60);
    for (const char *fmt : kLocations) {
        snprintf(_pwfname_buf, sizeof _pwfname_buf, fmt, letter);
        if (FILE *f = open_file(_pwfname_buf, mode)) {
            _pwfname_inited = 1;
            return f;
        }
        int err = errno;
        if (!passed_over(_pwfname_buf, err)) {
            errno = err;  // _pwfname_buf names the file
            return nullptr;
        }
    }
    errno = ENOENT;
    return nullptr;
}

}  // extern "C"
