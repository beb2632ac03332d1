// An independent DES crypt: Perl's crypt, run as a separate program.
#pragma once

#include <cstdio>
#include <string>

inline std::string perl_crypt(const std::string &password, const std::string &salt) {
    // Inside single quotes the shell treats only the quote itself specially, so it is written as
    // '\'': a'b is sent as 'a'\''b'.
    auto quote = [](const std::string &s) {
        std::string q = "'";
        for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
        return q + "'";
    };
    std::string cmd = "perl -e 'print crypt($ARGV[0],$ARGV[1])' -- " + quote(password) + " " +
                      quote(salt);
    FILE *p = popen(cmd.c_str(), "r");
    // A failed popen gives an empty hash, not an exception.
    if (!p) return {};
    char buf[64];
    size_t n = fread(buf, 1, sizeof buf, p);
    pclose(p);
    return std::string(buf, n);
}
