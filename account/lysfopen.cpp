// Finds the account file on the boot drive. The first path that opens is
// remembered, so every later open, in any mode, reaches the same file.
#include "lyspwd.h"

#include "os2host.h"

#include <cstdint>

namespace {

constexpr const char *kLocations[] = {
    "%c:\\etc\\passwd",
    "%c:\\mptn\\etc\\passwd",
    "%c:\\tcpip\\etc\\passwd",
};

} // namespace

extern "C" {

int _pwfname_inited = 0;
char _pwfname_buf[260];

FILE *pwfopen(const char *mode) {
    if (_pwfname_inited) return fopen(_pwfname_buf, mode);
    uint32_t drive = 3; // c: should the query fail
    DosQuerySysInfo(QSV_BOOT_DRIVE, QSV_BOOT_DRIVE, &drive, sizeof drive);
    char letter = char(drive + 0x60);
    for (const char *fmt : kLocations) {
        snprintf(_pwfname_buf, sizeof _pwfname_buf, fmt, letter);
        if (FILE *f = fopen(_pwfname_buf, mode)) {
            _pwfname_inited = 1;
            return f;
        }
    }
    return nullptr;
}

} // extern "C"
