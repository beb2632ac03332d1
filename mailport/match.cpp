// Mailbox-name wildcard matching: pmatch_full and dmatch.
//
// "*" matches any run of bytes, "%" any run without the hierarchy delimiter,
// every other pattern byte one name byte without regard to case. Both
// matchers give the results of the classic backtracking recursion, but they
// walk the pattern once and keep the set of name positions still alive, so a
// pattern with many wildcards costs (name length x pattern length) steps and
// never a power of the name's length.

#include "os2port.h"

#include <cctype>
#include <cstring>

namespace {

inline unsigned char fold(unsigned char c) { return isupper(c) ? tolower(c) : c; }

// The walk over the pattern: the set of name positions 0..n at which the
// rest of the pattern may still start, as flags, with the first and last
// live position (lo > hi: none). Each step builds the next set from the
// current one. Small names keep their sets on the stack.
class Walk {
public:
    Walk(const unsigned char *s, unsigned char delim)
        : s_(s), n_(strlen(reinterpret_cast<const char *>(s))), delim_(delim) {
        const size_t size = n_ + 1;
        if (size <= kInline) {
            cur_ = inline_;
        } else {
            heap_ = static_cast<unsigned char *>(fs_get(2 * size));
            cur_ = heap_;
        }
        next_ = cur_ + size;
        memset(cur_, 0, 2 * size);
        cur_[0] = 1;
    }
    ~Walk() {
        if (heap_) fs_give(reinterpret_cast<void **>(&heap_));
    }
    Walk(const Walk &) = delete;
    Walk &operator=(const Walk &) = delete;

    bool alive() const { return lo_ <= hi_; }
    bool at_end() const { return alive() && hi_ == n_; }  // the name's end is live

    // "%": from each live position, every position up to and including the
    // first delimiter or the name's end. Sets *final_delim when a scan stops
    // at a delimiter that is the name's last byte.
    void percent(bool *final_delim) {
        begin();
        bool open = false;
        for (size_t k = lo_; k <= n_ && (k <= hi_ || open); ++k) {
            if (k <= hi_ && cur_[k]) open = true;
            if (!open) continue;
            mark(k);
            if (k == n_) break;
            if (s_[k] == delim_) {
                if (final_delim && k + 1 == n_) *final_delim = true;
                open = false;
            }
        }
        end();
    }

    // "*" with more pattern behind it: every position from the first live one.
    void star() {
        begin();
        memset(next_ + lo_, 1, n_ + 1 - lo_);
        nlo_ = lo_;
        nhi_ = n_;
        end();
    }

    // Any other byte: one name byte equal to it without regard to case.
    void literal(unsigned char c) {
        begin();
        const unsigned char fc = fold(c);
        for (size_t i = lo_; i <= hi_ && i < n_; ++i)
            if (cur_[i] && fold(s_[i]) == fc) mark(i + 1);
        end();
    }

private:
    void begin() {
        nlo_ = n_ + 1;
        nhi_ = 0;
    }
    void mark(size_t k) {
        next_[k] = 1;
        if (nlo_ > k) nlo_ = k;
        nhi_ = k;
    }
    void end() {
        if (alive()) memset(cur_ + lo_, 0, hi_ - lo_ + 1);
        unsigned char *t = cur_;
        cur_ = next_;
        next_ = t;
        lo_ = nlo_;
        hi_ = nhi_;
    }

    static constexpr size_t kInline = 256;
    const unsigned char *s_;
    size_t n_;
    unsigned char delim_;
    unsigned char *cur_;
    unsigned char *next_;
    unsigned char *heap_ = nullptr;
    size_t lo_ = 0, hi_ = 0, nlo_ = 0, nhi_ = 0;
    unsigned char inline_[2 * kInline];
};

}  // namespace

extern "C" {

OS2_EXPORT long pmatch_full(unsigned char *s, unsigned char *pat, unsigned char delim) {
    Walk w(s, delim);
    for (const unsigned char *p = pat; *p; ++p) {
        if (*p == '*') {
            if (!p[1]) return 1;
            w.star();
        } else if (*p == '%') {
            w.percent(nullptr);
        } else {
            w.literal(*p);
        }
        if (!w.alive()) return 0;
    }
    return w.at_end() ? 1 : 0;
}

OS2_EXPORT long dmatch(unsigned char *s, unsigned char *pat, unsigned char delim) {
    Walk w(s, delim);
    for (const unsigned char *p = pat; *p; ++p) {
        if (*p == '*') return 1;
        if (*p == '%') {
            // At the directory's end a "%" can still match inside it.
            if (w.at_end()) return 1;
            if (!p[1]) return 0;
            // Reaching a delimiter that ends the directory name is a match.
            bool final_delim = false;
            w.percent(&final_delim);
            if (final_delim) return 1;
        } else {
            // A pattern that goes on inside this very directory.
            if (w.at_end() && *p == delim) return 1;
            w.literal(*p);
        }
        if (!w.alive()) return 0;
    }
    return 0;
}

}  // extern "C"
