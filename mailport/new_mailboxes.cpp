// What a new mailbox gets from this layer: the modes that mail_parameters
// sets, and the mbx format for the first append to a missing system inbox or
// to an empty file.
#include "os2port.h"
#include "mailbox_paths.h"

#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
long mbx_create(MAILSTREAM *stream, char *mailbox);  // the mbx driver's create
}

using paths::is_inbox;

namespace {

// A driver's append, which ours of that name stands in front of.
using Append = long (*)(MAILSTREAM *, char *, append_t, void *);
Append next_append(const char *name) { return reinterpret_cast<Append>(dlsym(RTLD_NEXT, name)); }

// Makes an empty file an mbx mailbox: the header that the mbx driver's
// create writes, the format's line, the UID validity and the last UID as 8
// hex digits each, one line per keyword slot, and NULs to 2048 bytes. The
// file keeps its owner and mode (a mail spool's inbox has its own).
void write_mbx_header(const char *file) {
    constexpr size_t kHeaderSize = 2048;
    char header[kHeaderSize] = {};
    int n = snprintf(header, sizeof header, "*mbx*\r\n%08lx%08lx\r\n",
                     static_cast<unsigned long>(time(nullptr)), 0ul);
    for (int slot = 0; slot < NUSERFLAGS; ++slot, n += 2) memcpy(header + n, "\r\n", 2);
    int fd = open(file, O_RDWR);
    struct stat sb;
    if (fd < 0) return;  // the driver's append says why
    if (fstat(fd, &sb) == 0 && sb.st_size == 0) (void)!pwrite(fd, header, sizeof header, 0);
    close(fd);
}

// Readies a mailbox file for its first append, under its lock: the system
// inbox is created in mbx format when it is missing (with the driver's
// stream, when there is one), and an empty file gets the mbx header. True
// when there was work to do: the file is an mbx mailbox now.
bool make_mailbox(const char *file, bool inbox, MAILSTREAM *stream = nullptr) {
    struct stat sb;
    auto missing = [file, &sb] {
        sb = {};
        return stat(file, &sb) != 0 && errno == ENOENT;
    };
    auto empty = [&sb] { return S_ISREG(sb.st_mode) && sb.st_size == 0; };
    if (!*file || !(missing() ? inbox : empty())) return false;
    char lock[MAILTMPLEN];
    int ld = lockname(lock, const_cast<char *>(file), LOCK_EX, nullptr);
    if (missing()) {
        if (inbox) mbx_create(stream ? stream : &mbxproto, const_cast<char *>("INBOX"));
    } else if (empty()) {
        write_mbx_header(file);
    }
    if (ld >= 0) unlockfd(ld, lock);
    return true;
}

}  // namespace

extern "C" {

// The modes of new mailboxes and their folders, which mail_parameters sets.
// (There are no public, shared or anonymous namespaces with modes of their own.)
OS2_EXPORT long get_dir_protection(char *) { return env_dir_protection; }

OS2_EXPORT long set_mbx_protections(char *, char *path) {
    struct stat sb;
    if (stat(path, &sb) != 0) return NIL;
    long mode = S_ISDIR(sb.st_mode) ? env_dir_protection : env_mbx_protection;
    return chmod(path, static_cast<mode_t>(mode)) == 0 ? T : NIL;
}

// The prebuilt mbx driver appends to INBOX only when the system inbox exists:
// the Unix layer it was built for names no format for appends, and c-client
// then creates a missing INBOX before the append. Here appends are in mbx
// format (default_proto), so a missing inbox is created here, in mbx format,
// before the driver's own append; under the inbox's lock, so that two first
// appends do not both create it. An empty inbox may be one whose creator is
// still writing its header: that lock waits for it.
OS2_EXPORT long mbx_append(MAILSTREAM *stream, char *mailbox, append_t af, void *data) {
    static const Append driver_append = next_append("mbx_append");
    if (mailbox && is_inbox(mailbox)) make_mailbox(sysinbox(), true, stream);
    return driver_append(stream, mailbox, af, data);
}

// c-client hands an append to a file in no format it knows (an empty one
// too) to the dummy driver, which appends only to a missing INBOX and to an
// empty file, in the default format. Here that is mbx: an empty file (a
// system inbox as a mail spool leaves it, any mailbox made empty) is made an
// mbx mailbox first, and the append is the mbx driver's.
OS2_EXPORT long dummy_append(MAILSTREAM *stream, char *mailbox, append_t af, void *data) {
    static const Append driver_append = next_append("dummy_append");
    char path[MAILTMPLEN];
    const char *file = !mailbox                     ? ""
                       : is_inbox(mailbox)          ? sysinbox()
                       : mailboxfile(path, mailbox) ? path
                                                    : "";
    if (make_mailbox(file, false)) return mbx_append(stream, mailbox, af, data);
    return driver_append(stream, mailbox, af, data);
}
}
