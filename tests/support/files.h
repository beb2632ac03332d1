// Files and folders of a test: whole-file reads and writes by host path, and
// a temporary folder that goes away with everything in it.
#pragma once

#include <string>

namespace support {

// The whole content of a file; "" when it cannot be read.
std::string read_file(const std::string &path);
// Writes a whole file, making its folders first, and gives it `mode`.
void write_file(const std::string &path, const std::string &text, int mode = 0644);
// Makes a folder and the folders above it (mkdir -p).
void make_dirs(const std::string &path);

// A fresh folder under $TMPDIR (else /tmp), removed with all it holds at the
// end, also where a test took the owner's permissions away.
class TempDir {
public:
    explicit TempDir(const std::string &prefix = "test");
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;

    const std::string &path() const { return path_; }
    // The host path of `name`, a name relative to the folder.
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    void write(const std::string &name, const std::string &text, int mode = 0644) const {
        write_file(file(name), text, mode);
    }
    std::string read(const std::string &name) const { return read_file(file(name)); }
    bool exists(const std::string &name) const;

private:
    std::string path_;
};

}  // namespace support
