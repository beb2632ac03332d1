/*
 * Maps drive-letter names onto folders below a temporary root. Each file operation first passes
 * its name through host(), so the rules for letters and separators live there alone. The
 * constructor also exports the root and boot letter to the environment, so the Drive made last
 * decides what this process sees.
 */
#include "drive.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>

namespace support {

Drive::Drive(const std::string &letters)
    : dir_("os2drive"), boot_(letters.empty() ? 'c' : letters[0]) {
    for (char d : letters) support::make_dirs(root() + "/" + std::string(1, d));
    // Needed when letters is empty: the loop made nothing, and the boot drive is then c.
    support::make_dirs(root() + "/" + std::string(1, boot_));
    setenv("OS2_ROOT", root().c_str(), 1);
    setenv("OS2_BOOT_DRIVE", std::string(1, boot_).c_str(), 1);
}

std::string Drive::host(const std::string &name) const {
    std::string rest = name;
    char drive = boot_;
    if (rest.size() >= 2 && rest[1] == ':') {
        // Lower case picks the folder: "C:\\etc\\passwd" becomes root()/c/etc/passwd.
        drive = static_cast<char>(tolower(static_cast<unsigned char>(rest[0])));
        rest = rest.substr(2);
    }
    for (char &c : rest)
        if (c == '\\') c = '/';
    // A name without a leading separator counts from the drive's top: "c:x" gives /x on c.
    if (rest.empty() || rest[0] != '/') rest = "/" + rest;
    return root() + "/" + std::string(1, drive) + rest;
}

void Drive::make_dirs(const std::string &name) const { support::make_dirs(host(name)); }

void Drive::write(const std::string &name, const std::string &text, int mode) const {
    write_file(host(name), text, mode);
}

std::string Drive::read(const std::string &name) const { return read_file(host(name)); }

bool Drive::exists(const std::string &name) const {
    std::error_code ec;
    // Passing ec makes a failed lookup answer false instead of throwing.
    return std::filesystem::exists(host(name), ec);
}

void Drive::remove(const std::string &name) const { unlink(host(name).c_str()); }

Env Drive::env() const { return {"OS2_ROOT=" + root(), "OS2_BOOT_DRIVE=" + std::string(1, boot_)}; }

namespace {

Drive *shared = nullptr;

void remove_shared() {
    delete shared;
    shared = nullptr;
}

}  // namespace

Drive &server_drive() {
    if (!shared) {
        shared = new Drive("c");
        for (const char *folder : {"\\etc", "\\socket", "\\home", "\\usr\\local\\ssl\\certs"})
            shared->make_dirs(folder);
        setenv("HOME", shared->host("\\home").c_str(), 1);
        signal(SIGPIPE, SIG_IGN);  // a peer gone first is a result here, not a crash
        std::atexit(remove_shared);
    }
    return *shared;
}

}  // namespace support
