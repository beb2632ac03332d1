// Reference model of the mailbox-name matchers: the classic backtracking
// recursion, one level per pattern byte and a loop of tries per wildcard.
// Its time grows with a power of the name's length; the library's matchers
// must give the same results.
#pragma once

#include <cctype>
#include <cstring>

namespace reference {

inline unsigned char fold(unsigned char c) { return isupper(c) ? tolower(c) : c; }

inline long pattern_match(const unsigned char *s, const unsigned char *pat, unsigned char delim) {
    switch (*pat) {
    case '\0': return !*s;
    case '%':
        if (!pat[1]) return !delim || !strchr(reinterpret_cast<const char *>(s), delim);
        for (;; ++s) {
            if (pattern_match(s, pat + 1, delim)) return 1;
            if (!*s || *s == delim) return 0;
        }
    case '*':
        if (!pat[1]) return 1;
        for (;; ++s) {
            if (pattern_match(s, pat + 1, delim)) return 1;
            if (!*s) return 0;
        }
    default:
        if (fold(*pat) != fold(*s)) return 0;
        return pattern_match(s + 1, pat + 1, delim);
    }
}

inline long directory_match(const unsigned char *s, const unsigned char *pat, unsigned char delim) {
    switch (*pat) {
    case '\0': return 0;
    case '*': return 1;
    case '%':
        if (!*s) return 1;
        if (!pat[1]) return 0;
        for (;; ++s) {
            if (directory_match(s, pat + 1, delim)) return 1;
            if (!*s) return 0;
            if (delim && *s == delim) return !s[1];
        }
    default:
        if (!*s) return *pat == delim;
        if (fold(*pat) != fold(*s)) return 0;
        return directory_match(s + 1, pat + 1, delim);
    }
}

}  // namespace reference
