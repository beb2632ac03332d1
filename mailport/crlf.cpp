// Newline conversion of mail text: strcrlfcpy, strcrlflen, unix_crlfcpy and
// unix_crlflen. Mail travels with CR LF line ends; text from Unix-format
// mailbox files may hold bare LFs, which become CR LF.

#include "os2port.h"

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

unsigned long count_lf(const unsigned char *p, unsigned long n) {
    unsigned long lfs = 0;
    if (!n) return 0;
    const unsigned char *end = p + n;
    while ((p = static_cast<const unsigned char *>(memchr(p, '\n', end - p)))) {
        ++lfs;
        ++p;
    }
    return lfs;
}

}  // namespace

extern "C" {

OS2_EXPORT unsigned long strcrlfcpy(unsigned char **dst, unsigned long *dstl,
                                    unsigned char *src, unsigned long srcl) {
    reserve(dst, dstl, srcl);
    if (srcl) memcpy(*dst, src, srcl);
    (*dst)[srcl] = '\0';
    return srcl;
}

OS2_EXPORT unsigned long strcrlflen(STRING *s) { return SIZE(s); }

// Every LF becomes CR LF unless a CR stands right before it in the source;
// a lone CR stays as it is. Runs without an LF are copied whole.
OS2_EXPORT unsigned long unix_crlfcpy(unsigned char **dst, unsigned long *dstl,
                                      unsigned char *src, unsigned long srcl) {
    reserve(dst, dstl, srcl + count_lf(src, srcl));
    unsigned char *out = *dst;
    const unsigned char *p = src;
    const unsigned char *end = src + srcl;
    while (p < end) {
        const unsigned char *lf = static_cast<const unsigned char *>(memchr(p, '\n', end - p));
        const unsigned char *stop = lf ? lf : end;
        memcpy(out, p, stop - p);
        out += stop - p;
        if (!lf) break;
        if (lf == src || lf[-1] != '\r') *out++ = '\r';
        *out++ = '\n';
        p = lf + 1;
    }
    *out = '\0';
    return static_cast<unsigned long>(out - *dst);
}

OS2_EXPORT unsigned long unix_crlflen(STRING *s) {
    const unsigned long pos = GETPOS(s);
    unsigned long left = SIZE(s);
    unsigned long len = left;
    while (left) {
        --left;
        switch (SNX(s)) {
            case '\n':
                ++len;
                break;
            case '\r':
                // The LF of a CR LF pair is already counted.
                if (left && CHR(s) == '\n') {
                    (void)SNX(s);
                    --left;
                }
                break;
            default:
                break;
        }
    }
    SETPOS(s, pos);
    return len;
}

}  // extern "C"
