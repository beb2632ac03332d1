/*
 * Reads and writes whole host files, and keeps a temporary folder for as long as a TempDir lives.
 * Writes go through make_dirs first, so a nested name needs no setup.
 */
#include "files.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace fs = std::filesystem;

namespace support {

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

void write_file(const std::string &path, const std::string &text, int mode) {
    make_dirs(fs::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Closing flushes the buffer, so the check below also sees an error that shows up only then.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    chmod(path.c_str(), static_cast<mode_t>(mode));
}

void make_dirs(const std::string &path) {
    if (!path.empty()) fs::create_directories(path);
}

TempDir::TempDir(const std::string &prefix) {
    const char *base = std::getenv("TMPDIR");
    // mkdtemp fills in the X's in place: prefix "test" gives /tmp/test. and six characters. An
    // empty TMPDIR counts as unset.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + ".XXXXXX";
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // Folders a test made unwritable or unreadable must still be emptied.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    // The walk enters a folder only on its next step, after the body has restored the owner's
    // bits.
    for (auto &entry : fs::recursive_directory_iterator(path_, ec))
        if (entry.is_directory(ec) && !entry.is_symlink(ec))
            fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

bool TempDir::exists(const std::string &name) const {
    std::error_code ec;
    return fs::exists(file(name), ec);
}

}  // namespace support
