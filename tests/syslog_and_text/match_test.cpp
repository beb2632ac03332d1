// pmatch_full and dmatch: the case tables, and agreement with a reference
// model (the plain backtracking recursion) on random small inputs.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "match_reference.h"
#include "os2port.h"

namespace {

// The strings come by value because the matcher takes pointers to writable bytes; whatever it does
// to them, the caller's strings stay as they were.
long pm(std::string s, std::string p, char delim) {
    return pmatch_full(reinterpret_cast<unsigned char *>(s.data()),
                       reinterpret_cast<unsigned char *>(p.data()), delim);
}
long dm(std::string s, std::string p, char delim) {
    return dmatch(reinterpret_cast<unsigned char *>(s.data()),
                  reinterpret_cast<unsigned char *>(p.data()), delim);
}

struct Case {
    const char *name, *pattern;
    char delim;
    long result;
};

// The rows separate the two wildcards: in "mail.a.b", the % of "mail.%" can take "a" but not the
// next delimiter, giving 0, while * crosses it, giving 1. With '\0' as delimiter no byte stops %,
// so "x.y" matches "%". Both wildcards also match nothing at all, as in "mail." with "mail.%".
TEST(Match, PmatchTable) {
    const Case cases[] = {
        {"mail.a", "mail.%", '.', 1},
        {"mail.a.b", "mail.%", '.', 0},
        {"mail.a.b", "mail.*", '.', 1},
        {"mail.", "mail.%", '.', 1},
        {"mail", "mail.%", '.', 0},
        {"mail", "mail.*", '.', 0},
        {"abc", "a%c", '.', 1},
        {"a.c", "a%c", '.', 0},
        {"a.c", "a*c", '.', 1},
        {"a.b", "%.%", '.', 1},
        {"", "%", '.', 1},
        {"", "*", '.', 1},
        {"", "", '.', 1},
        {"a", "", '.', 0},
        {"Foo", "f*", '.', 1},
        {"x.y", "%", '.', 0},
        {"x.y", "%", '\0', 1},
        {"INBOX", "inbox", '\0', 1},
        {"work\\old", "WORK\\%", '\\', 1},
        {"work\\old\\x", "work\\%", '\\', 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(pm(c.name, c.pattern, c.delim), c.result)
            << '"' << c.name << "\" \"" << c.pattern << "\" " << int(c.delim);
}

// Here a name counts when the pattern can go on below it, and matching the name itself is not
// enough: "mail" gives 0 with "%", but 1 with "*", which can run past a delimiter. Likewise
// "mail.a" gives 1 with "mail.%.x", which has a level left, and 0 with "mail.%", which has none.
TEST(Match, DmatchTable) {
    const Case cases[] = {
        {"mail", "mail.%", '.', 1},     {"mail", "mail.*", '.', 1},   {"mail", "mail%", '.', 1},
        {"mail", "*", '.', 1},          {"mail", "MAIL.x", '.', 1},   {"mail", "m%", '.', 0},
        {"mail", "%", '.', 0},          {"mail", "other.%", '.', 0},  {"mail", "", '.', 0},
        {"mail.a", "mail.%.x", '.', 1}, {"mail.a", "mail.%", '.', 0}, {"x", "%.z", '.', 1},
        {"x.y", "%.z", '.', 0},         {"x.", "%z", '.', 1},         {"ab", "%x", '.', 0},
    };
    for (const Case &c : cases)
        EXPECT_EQ(dm(c.name, c.pattern, c.delim), c.result)
            << '"' << c.name << "\" \"" << c.pattern << '"';
}

// Patterns with many stars against long names: the answers (speed is
// measured in the benchmark, not here).
TEST(Match, ManyWildcardsOnLongNames) {
    const std::string a64(64, 'a');
    // The name holds no b, so every way of sharing the a's among the stars must fail; plain
    // backtracking would try a huge number of them.
    EXPECT_EQ(pm(a64, "*a*a*a*a*a*a*b", '\0'), 0);
    EXPECT_EQ(pm(a64, "*a*a*a*a*a*a*a", '\0'), 1);
    EXPECT_EQ(pm(a64 + "b", "%a%a%a%a%a%a%b", '.'), 1);
    EXPECT_EQ(dm(a64, "*a*a*a*a*a*a*b", '.'), 1);
    EXPECT_EQ(dm(a64, "%a%a%a%a%a%a%b", '.'), 1);
    // No % can cross the delimiter before the "c" and the pattern has none of its own, so the
    // answer turns to 0. In the next line the pattern does have one, after the last %, and the
    // name can be its parent.
    EXPECT_EQ(dm(a64 + ".c", "%a%a%a%a%a%a%b", '.'), 0);
    EXPECT_EQ(dm(a64, "%a%a%a%a%a%a%.b", '.'), 1);
    const std::string a1000(1000, 'a');  // beyond the matcher's stack sets
    EXPECT_EQ(pm(a1000, "*a*a*a*a*a*a*b", '.'), 0);
    // The last % matches nothing here, and ".B" meets ".b" without regard to case.
    EXPECT_EQ(pm(a1000 + ".b", "*a%.B", '.'), 1);
    EXPECT_EQ(dm(a1000 + ".", "%z", '.'), 1);
}

TEST(Match, AgreesWithReferenceOnRandomInputs) {
    // The fixed seed, with plain remainders instead of a library distribution, gives the same
    // inputs on each run, so a failure can be repeated.
    std::mt19937 rng(20021);
    // The last byte is above 127, and so negative where char is signed; it shows a matcher that
    // compares or folds such bytes differently from the model.
    const std::string name_bytes = "aAb.\\x\xc4";
    // Listing the wildcards twice makes them four of the nine choices, so many patterns hold
    // several.
    const std::string pattern_bytes = "aAb.\\%*%*";
    const char delims[] = {'.', '\\', '\0'};
    auto draw = [&](const std::string &alphabet, size_t max) {
        // Lengths run from 0 to max, so empty names and patterns are drawn too.
        std::string out(rng() % (max + 1), ' ');
        for (char &c : out) c = alphabet[rng() % alphabet.size()];
        return out;
    };
    for (int i = 0; i < 200000; ++i) {
        std::string s = draw(name_bytes, 7), p = draw(pattern_bytes, 7);
        const char d = delims[rng() % 3];
        // These point into s and p, which stay unchanged because pm and dm work on copies.
        auto us = reinterpret_cast<const unsigned char *>(s.c_str());
        auto up = reinterpret_cast<const unsigned char *>(p.c_str());
        ASSERT_EQ(pm(s, p, d), reference::pattern_match(us, up, d))
            << "pmatch \"" << s << "\" \"" << p << "\" " << int(d);
        ASSERT_EQ(dm(s, p, d), reference::directory_match(us, up, d))
            << "dmatch \"" << s << "\" \"" << p << "\" " << int(d);
    }
}

}  // namespace
