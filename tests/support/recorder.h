// Recorders for the mail library's callbacks: a callback table that records
// every call, the block-notify reasons and a timeout hook; and two reads of
// a stream as tests check them. Part of the mail-library half of the support
// library (target testsupport_mail).
#pragma once

// Test and standard headers before c-client's, which define T and NIL as macros.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "os2port.h"

namespace support {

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
// The texts of calls() logged (mm_log) with the given type, in order.
std::vector<std::string> logged(long type);

// The block-notify reasons in order, as the recording hook saw them.
std::vector<int> &reasons();
// Binds a table whose only slot is the recording mm_log, and the recording
// block-notify hook; clears calls() and reasons().
void link_log_recorder();

// A timeout hook that records its (total, this wait) arguments and asks
// for another wait while hook_answers is above 0.
extern std::vector<std::pair<long, long>> hook_calls;
extern long hook_answers;
long extend(long total, long last);

// The next line of a stream as a string, "<null>" when there is none.
template <class Stream>
std::string take_line(Stream *stream, char *(*getline)(Stream *)) {
    char *line = getline(stream);
    if (!line) return "<null>";
    std::string out(line);
    fs_give(reinterpret_cast<void **>(&line));
    return out;
}

// A counted read of a size that no buffer holds (-5, as c-client passes a
// negative literal size on) fails and stores nothing, even with bytes waiting.
template <class Stream>
void expect_size_refused(Stream *stream, long (*getbuffer)(Stream *, unsigned long, char *)) {
    mail_parameters(nullptr, SET_READTIMEOUT, reinterpret_cast<void *>(1));  // were it read
    char buf[16];
    memset(buf, '#', sizeof buf);
    EXPECT_EQ(getbuffer(stream, static_cast<unsigned long>(-5L), buf), 0);
    EXPECT_EQ(buf[0], '#');
}

}  // namespace support
