// Stand-ins for the OS/2 platform interfaces that this host lacks, in lib/:
// the drive map (drivemap.cpp), the runtime's file calls that translate
// names through it (filecalls.cpp) and the names their descriptors were
// opened under (fdnames.cpp), the system values (sysinfo.cpp), sockets
// (sockets.cpp), stream buffers (streams.cpp) and getpass (getpass.cpp).
//
// Drive-letter names are mapped onto host folders the way Wine maps drives:
// OS2_ROOT (default $HOME/.os2) holds one entry per drive letter ("c", "d",
// ...), and OS2_BOOT_DRIVE names the boot drive (default c).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#ifdef __cplusplus
extern "C" {
#endif

// Symbols that the shared mail library must export so that the prebuilt
// c-client and the rest of the process reach them.
#define OS2_EXPORT __attribute__((visibility("default")))

// Internals that only the tests call: exported by the testing build of the
// library (OS2_TESTING), hidden in the one that programs load.
#ifdef OS2_TESTING
#define OS2_INTERNAL __attribute__((visibility("default")))
#else
#define OS2_INTERNAL
#endif

typedef unsigned long ULONG;
typedef unsigned long APIRET;

#define QSV_BOOT_DRIVE 5

// Control Program: only QSV_BOOT_DRIVE is answered (1 = a:, 3 = c:, ...).
APIRET DosQuerySysInfo(ULONG first, ULONG last, void *buffer, ULONG size);

// EMX: makes an OS/2 socket handle a runtime descriptor. Here the handle is a
// descriptor inherited from the starter: returned when it is an open socket.
int _impsockhandle(int handle, int flags);

// The host name for an OS/2 file name, written into out (size bytes).
// Returns out, or nullptr when it would not fit (errno ENAMETOOLONG).
char *os2_host_path(const char *name, char *out, size_t size);

// The OS/2 name that a descriptor was opened under by open() or fopen(), or
// nullptr when it was not opened through the file calls.
const char *os2_fd_name(int fd);

// The one name of a file, whichever of its names is given: links (a linked
// drive too), ".", ".." and doubled separators resolved, as "x:\\a\\b" when it
// lies in drive x's folder under OS2_ROOT (a drive linked to another drive's
// folder has that drive's letter), else as its host path. Of a file that does
// not exist yet, the name it would have. Written into out (size bytes);
// nullptr when it would not fit (errno ENAMETOOLONG).
OS2_INTERNAL char *os2_full_name(const char *name, char *out, size_t size);
// The same for the file a descriptor has open.
OS2_INTERNAL char *os2_fd_full_name(int fd, char *out, size_t size);

// The bytes that the runtime has read ahead into a stream's buffer and not
// yet handed out: input that a select on the descriptor cannot see.
size_t os2_stream_unread(FILE *stream);

// The unread part of a read stream's buffer, for a reader that takes bytes
// straight from it: sets [*begin, *end) and returns 1. A non-null `consumed`
// (a point in the part last given) first marks the bytes before it as read.
// Returns 0, both null, where the C library has no such view: read with getc
// then. The caller holds the stream's lock (flockfile).
int os2_stream_window(FILE *stream, char *consumed, char **begin, char **end);

// One line of `stream` without its line end (LF, or CR LF), whatever bytes
// it holds, so that the next read starts at the next line. `line` has room
// for max + 2 bytes: it gets the line and a NUL, or of a line longer than
// `max` its first max + 1 bytes, which tell that it is too long; the rest is
// read and dropped, so a long line costs no memory. Returns the length kept.
// End of input gives the empty line; a read error is no end of input: -1,
// errno set.
long os2_read_line(FILE *stream, char *line, size_t max);

// getpass (the runtime's name, declared in <unistd.h>) takes answers of at
// most this many characters; a longer line gives null, errno EMSGSIZE.
#define OS2_PASS_MAX 1024

#ifdef __cplusplus
}
#endif
