// A drive tree of its own for one test: OS2_ROOT points at a fresh folder
// with the boot drive's folder in it, removed again at the end.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

// The two environment variables belong to the whole process, so while two of these objects live,
// the one made later decides which tree is in use.
class TempDrive {
public:
    explicit TempDrive(char boot = 'c') {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/os2drive.XXXXXX";
        // mkdtemp writes the unique name over the X's in place, so it needs the writable buffer of
        // tmpl.
        root_ = mkdtemp(tmpl.data());
        std::filesystem::create_directories(root_ / std::string(1, boot));
        setenv("OS2_ROOT", root_.c_str(), 1);
        setenv("OS2_BOOT_DRIVE", std::string(1, boot).c_str(), 1);
    }
    ~TempDrive() {
        std::error_code ec;
        // A test may have taken permissions away; the root must be readable again before the
        // iterator below can open it.
        std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ec);
        // The body runs before the iterator descends, so a locked folder is opened up before its
        // entries are listed. Files need no such step, since removing an entry depends on the
        // permissions of its folder.
        for (auto &e : std::filesystem::recursive_directory_iterator(root_, ec))
            if (e.is_directory(ec))
                std::filesystem::permissions(e.path(), std::filesystem::perms::owner_all,
                                             std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(root_, ec);
    }
    TempDrive(const TempDrive &) = delete;
    TempDrive &operator=(const TempDrive &) = delete;

    const std::filesystem::path &root() const { return root_; }
    // The host path of drive-relative part `rel` ("c/etc/passwd").
    std::filesystem::path host(const std::string &rel) const { return root_ / rel; }

    // Missing parent folders are made, and an existing file is replaced.
    void write(const std::string &rel, const std::string &text) const {
        auto p = host(rel);
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // A file that cannot be opened reads as an empty string; exists() tells a missing file from an
    // empty one.
    std::string read(const std::string &rel) const {
        std::ifstream in(host(rel), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }
    bool exists(const std::string &rel) const { return std::filesystem::exists(host(rel)); }

private:
    std::filesystem::path root_;
};
