// A drive tree of a test's own: OS2_ROOT in a TempDir, one folder per drive
// letter. Every name a Drive takes is a drive-letter name, "c:\\etc\\passwd"
// ("/" also separates), or "\\etc\\passwd" on the boot drive; host() gives
// the host path of one. Host files beside the drives go through dir().
#pragma once

#include "files.h"
#include "process.h"

#include <string>

namespace support {

class Drive {
public:
    // A folder for each letter; the first is the boot drive. OS2_ROOT and
    // OS2_BOOT_DRIVE are set in this process's environment.
    explicit Drive(const std::string &letters = "c");
    Drive(const Drive &) = delete;
    Drive &operator=(const Drive &) = delete;

    // The host folder that holds the drives (OS2_ROOT).
    const std::string &root() const { return dir_.path(); }
    const TempDir &dir() const { return dir_; }
    char boot() const { return boot_; }

    // The host path of a drive-letter name.
    std::string host(const std::string &name) const;
    void make_dirs(const std::string &name) const;
    // Writes a whole file, making its folders.
    void write(const std::string &name, const std::string &text, int mode = 0644) const;
    // The whole content of a file; "" when it cannot be read.
    std::string read(const std::string &name) const;
    bool exists(const std::string &name) const;
    void remove(const std::string &name) const;

    // OS2_ROOT and OS2_BOOT_DRIVE for a child's environment.
    Env env() const;

private:
    TempDir dir_;
    char boot_;
};

// The drive of a test program whose forked children play servers: one for
// the process, made on first use with the boot drive's folders a server
// looks in (\etc, \socket, \home, which is also HOME, \usr\local\ssl\certs),
// and removed at exit. SIGPIPE is ignored from then on, as servers do.
Drive &server_drive();

}  // namespace support
