// Test helpers: a temporary OS/2 drive tree and a callback table that
// records every call. Each test process gets its own tree, so tests can
// run in parallel.
#pragma once

// Before c-client's headers: they define T and NIL as macros.
#include <gtest/gtest.h>

#include "os2port.h"
#include "tempdrive.h"

#include <string>
#include <vector>

namespace os2test {

// The drive tree of tempdrive.h (boot drive c) with a folder for each
// drive letter given, addressed by drive-letter names.
class TempDrive : public ::TempDrive {
public:
    explicit TempDrive(const std::string &drives = "c");

    // Host path of a drive-letter name such as "c:\\home\\joe".
    std::string host(const std::string &os2_name) const;
    // Makes the folders of a drive-letter name (like mkdir -p).
    void mkdirs(const std::string &os2_name) const;
    // Writes a whole file under a drive-letter name, making its folders.
    void write(const std::string &os2_name, const std::string &content) const;
    // The whole content of a file, or "<missing>".
    std::string read(const std::string &os2_name) const;
};

// One line per callback made, e.g. "log 2 Can't open mailbox",
// "exists 3", "list / c:\home\joe\work 64", "status work 2 0 2".
std::vector<std::string> &calls();
// A table whose 15 slots append to calls(). mm_diskerror answers
// diskerror_answer(); mm_login writes login_user()/login_password().
mm_callback_table recording_table();
long &diskerror_answer();
std::string &login_user();
std::string &login_password();
// Lines of calls() that start with the given prefix.
std::vector<std::string> calls_starting(const std::string &prefix);

}  // namespace os2test
