// Newline conversion of mail text: strcrlfcpy, strcrlflen, unix_crlfcpy and
// unix_crlflen. Mail travels with CR LF line ends; text from Unix-format
// mailbox files may hold bare LFs, which become CR LF.

#include "os2port.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {

// Makes *dst hold at least `needed` bytes plus the NUL. A buffer that is
// large enough is reused and keeps its capacity.
void reserve(unsigned char **dst, unsigned long *dstl, unsigned long needed) {
    if (*dst && *dstl < needed) fs_give(reinterpret_cast<void **>(dst));
    if (!*dst) {
        *dstl = needed;
        *dst = static_cast<unsigned char *>(fs_get(static_cast<size_t>(needed) + 1));
    }
}

constexpr uint64_t kOnes = 0x0101010101010101u;
constexpr uint64_t kLfs = kOnes * '\n';
constexpr uint64_t kLow7 = kOnes * 0x7F;
constexpr uint64_t kLowBytes = 0x00FF00FF00FF00FFu;

// One flag bit (the top bit) per LF byte of the 8-byte word w, exact.
inline uint64_t lf_flags(uint64_t w) {
    const uint64_t x = w ^ kLfs;
    return ~(((x & kLow7) + kLow7) | x | kLow7);
}

// Counts in per-byte sums of the flags, added up every 255 words.
unsigned long count_lf(const unsigned char *p, unsigned long n) {
    unsigned long lfs = 0;
    const unsigned char *const end = p + n;
    while (end - p >= 8) {
        uint64_t sums = 0;
        for (int i = 0; i < 255 && end - p >= 8; ++i, p += 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            sums += lf_flags(w) >> 7;
        }
        const uint64_t pairs = (sums & kLowBytes) + ((sums >> 8) & kLowBytes);  // 16-bit sums
        lfs += (pairs * 0x0001000100010001u) >> 48;
    }
    for (; p < end; ++p) lfs += *p == '\n';
    return lfs;
}

}  // namespace

extern "C" {

OS2_EXPORT unsigned long strcrlfcpy(unsigned char **dst, unsigned long *dstl, unsigned char *src,
                                    unsigned long srcl) {
    reserve(dst, dstl, srcl);
    if (srcl) memcpy(*dst, src, srcl);
    (*dst)[srcl] = '\0';
    return srcl;
}

OS2_EXPORT unsigned long strcrlflen(STRING *s) { return SIZE(s); }

// Every LF becomes CR LF unless a CR stands right before it in the source;
// a lone CR stays as it is. Eight bytes are looked at in one step: a word
// without an LF is copied whole.
OS2_INTERNAL unsigned long unix_crlfcpy(unsigned char **dst, unsigned long *dstl,
                                        unsigned char *src, unsigned long srcl) {
    reserve(dst, dstl, srcl + count_lf(src, srcl));
    unsigned char *out = *dst;
    const unsigned char *p = src;
    const unsigned char *const end = src + srcl;
    auto line_end = [&] {
        if (p == src || p[-1] != '\r') *out++ = '\r';
        *out++ = '\n';
        ++p;
    };
    if constexpr (std::endian::native == std::endian::little) {
        // Each source byte yields at least one output byte, so a whole word
        // always fits where the next output goes.
        while (end - p >= 8) {
            uint64_t w;
            memcpy(&w, p, 8);
            const uint64_t hit = lf_flags(w);  // lowest flag: first LF
            memcpy(out, &w, 8);
            if (!hit) {
                out += 8;
                p += 8;
                continue;
            }
            const int before = std::countr_zero(hit) / 8;
            out += before;
            p += before;
            line_end();
        }
    }
    while (p < end) {
        if (*p == '\n') line_end();
        else *out++ = *p++;
    }
    *out = '\0';
    return static_cast<unsigned long>(out - *dst);
}

OS2_INTERNAL unsigned long unix_crlflen(STRING *s) {
    const unsigned long pos = GETPOS(s);
    unsigned long left = SIZE(s);
    unsigned long len = left;
    while (left) {
        --left;
        switch (SNX(s)) {
        case '\n': ++len; break;
        case '\r':
            // The LF of a CR LF pair is already counted.
            if (left && CHR(s) == '\n') {
                (void)SNX(s);
                --left;
            }
            break;
        default: break;
        }
    }
    SETPOS(s, pos);
    return len;
}

}  // extern "C"
