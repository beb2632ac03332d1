// strcrlfcpy, strcrlflen, unix_crlfcpy, unix_crlflen: the conversion table,
// buffer reuse, and the lengths over c-client's own string drivers.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <vector>

#include "os2port.h"

extern "C" {
#include <c-client/fdstring.h>
}

namespace {

using Copy = unsigned long (*)(unsigned char **, unsigned long *, unsigned char *, unsigned long);

struct Buffer {
    unsigned char *p = nullptr;
    unsigned long size = 0;
    ~Buffer() {
        if (p) fs_give(reinterpret_cast<void **>(&p));
    }
    unsigned long copy(Copy f, const std::string &src) {
        return f(&p, &size, reinterpret_cast<unsigned char *>(const_cast<char *>(src.data())),
                 src.size());
    }
    std::string text(unsigned long n) const { return std::string(reinterpret_cast<char *>(p), n); }
};

// unix_crlflen from byte `from`, over a memory string (chunk 0) or over a
// file string read in chunks of `chunk` bytes.
unsigned long unix_len(const std::string &text, unsigned long from, unsigned long chunk) {
    STRING s;
    if (!chunk) {
        INIT(&s, mail_string, const_cast<char *>(text.data()), text.size());
        SETPOS(&s, from);
        const unsigned long n = unix_crlflen(&s);
        EXPECT_EQ(GETPOS(&s), from);
        return n;
    }
    FILE *f = tmpfile();
    fwrite(text.data(), 1, text.size(), f);
    fflush(f);
    std::vector<char> buffer(chunk);
    FDDATA d{fileno(f), 0, buffer.data(), chunk};
    INIT(&s, fd_string, &d, text.size());
    SETPOS(&s, from);
    const unsigned long n = unix_crlflen(&s);
    EXPECT_EQ(GETPOS(&s), from);
    fclose(f);
    return n;
}

// The length over a memory string, and over file strings in chunks of every
// size from 1 to the whole text, so that a chunk ends at every position.
void expect_unix_len(const std::string &text, unsigned long from, unsigned long want) {
    EXPECT_EQ(unix_len(text, from, 0), want) << "from " << from << " in memory";
    for (unsigned long chunk = 1; chunk <= std::max<unsigned long>(text.size(), 1); ++chunk)
        EXPECT_EQ(unix_len(text, from, chunk), want)
            << "from " << from << " in chunks of " << chunk;
}

TEST(Crlf, UnixConversionTable) {
    struct Case {
        std::string in, out;
        unsigned long sized;  // capacity the fresh buffer gets
    } cases[] = {
        {"", "", 0},
        {"a\nb", "a\r\nb", 4},
        {"a\r\nb", "a\r\nb", 5},
        {"a\rb", "a\rb", 3},
        {"a\r", "a\r", 2},
        {"\r", "\r", 1},
        {"\n", "\r\n", 2},
        {"\n\n", "\r\n\r\n", 4},
        {"\r\r\n", "\r\r\n", 4},
        {"x\n\r\n\ry\n", "x\r\n\r\n\ry\r\n", 10},
    };
    for (const Case &c : cases) {
        Buffer b;
        const unsigned long n = b.copy(unix_crlfcpy, c.in);
        EXPECT_EQ(b.text(n), c.out);
        EXPECT_EQ(b.p[n], '\0');
        EXPECT_EQ(b.size, c.sized);
        expect_unix_len(c.in, 0, c.out.size());
    }
}

// Long texts, dense and sparse in LFs: sized for length plus LFs exactly.
TEST(Crlf, LongTextsSizedByTheirLineEnds) {
    std::string dense(1 << 20, '\n'), mixed;
    for (int i = 0; i < 100000; ++i) mixed += std::string(i % 23, 'x') + (i % 5 ? "\n" : "\r\n");
    for (const std::string *text : {&dense, &mixed}) {
        const std::string in = *text + "tail\r";
        std::string want;
        unsigned long lfs = 0;
        for (size_t i = 0; i < in.size(); ++i) {
            if (in[i] == '\n') {
                ++lfs;
                if (i == 0 || in[i - 1] != '\r') want += '\r';
            }
            want += in[i];
        }
        Buffer b;
        const unsigned long n = b.copy(unix_crlfcpy, in);
        EXPECT_EQ(b.size, in.size() + lfs);
        EXPECT_EQ(b.text(n), want);
        EXPECT_EQ(unix_len(in, 0, 0), want.size());
    }
}

TEST(Crlf, StrcrlfcpyCopiesUnchanged) {
    for (const std::string &in :
         {std::string(""), std::string("a\nb\r\nc\r"), std::string("x\0y", 3)}) {
        Buffer b;
        EXPECT_EQ(b.copy(strcrlfcpy, in), in.size());
        EXPECT_EQ(b.text(in.size()), in);
        EXPECT_EQ(b.p[in.size()], '\0');
        EXPECT_EQ(b.size, in.size());
    }
}

TEST(Crlf, BufferIsReusedWhileLargeEnough) {
    for (Copy f : {strcrlfcpy, unix_crlfcpy}) {
        Buffer b;
        b.copy(f, std::string(100, 'x'));
        unsigned char *first = b.p;
        EXPECT_EQ(b.copy(f, std::string(40, 'y')), 40u);
        EXPECT_EQ(b.p, first);
        EXPECT_EQ(b.size, 100u);
        EXPECT_EQ(b.p[40], '\0');
        // 100 source bytes whose CR LF pair still asks for 101: a new buffer.
        const std::string grown =
            f == strcrlfcpy ? std::string(101, 'z') : std::string(98, 'z') + "\r\n";
        const unsigned long n = b.copy(f, grown);
        EXPECT_EQ(b.size, 101u);
        EXPECT_EQ(n, grown.size());
        EXPECT_EQ(b.text(n), grown);
    }
}

TEST(Crlf, LengthsFromTheCurrentPosition) {
    const std::string ten = "0123456789";
    STRING s;
    INIT(&s, mail_string, const_cast<char *>(ten.data()), ten.size());
    SETPOS(&s, 3);
    EXPECT_EQ(strcrlflen(&s), 7u);
    EXPECT_EQ(GETPOS(&s), 3u);
    // From inside a CR LF pair and across chunk ends.
    const std::string text = "ab\r\ncd\nef\r";
    expect_unix_len(text, 0, 11);
    expect_unix_len(text, 3, 9);  // "\ncd\nef\r": two LFs added
    expect_unix_len(text, 9, 1);
    expect_unix_len(text, 10, 0);
}

}  // namespace
