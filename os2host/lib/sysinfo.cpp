// Control Program: the system values that are asked for, of which only the
// boot drive is answered.
#include "os2host.h"
#include "drivemap.h"

extern "C" {

OS2_INTERNAL APIRET DosQuerySysInfo(ULONG first, ULONG last, void *buffer, ULONG size) {
    if (first != QSV_BOOT_DRIVE || last != QSV_BOOT_DRIVE || !buffer || size < 4)
        return 87;  // ERROR_INVALID_PARAMETER
    ULONG drive = ULONG(os2host::boot_letter() - 'a' + 1);
    if (size >= sizeof(ULONG)) *static_cast<ULONG *>(buffer) = drive;
    else *static_cast<uint32_t *>(buffer) = uint32_t(drive);
    return 0;
}

}  // extern "C"
