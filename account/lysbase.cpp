// The account-line parser, the static record, and the enumeration and
// lookups with paths as they stand in the file.
#include "lyspwd.h"

#include "os2host.h"

#include <cerrno>
#include <cstring>
#include <initializer_list>
#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

constexpr int kTooLong = _pw_text_max + 1;  // a field's ending: its 256th character

char _pw_buf_name[_pw_text_max + 1];
char _pw_buf_passwd[_pw_text_max + 1];
char _pw_buf_age[_pw_text_max + 1];
char _pw_buf_comment[_pw_text_max + 1];
char _pw_buf_gecos[_pw_text_max + 1];
char _pw_buf_dir[_pw_text_max + 1];
char _pw_buf_shell[_pw_text_max + 1];

constexpr bool is_space(int c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
constexpr bool is_line_end(int c) { return c == '\r' || c == '\n' || c == EOF; }

// Reads a locked stream one character at a time. Where the host gives a view
// into the stream's buffer, the cursor works on that buffer itself, so that
// the hot loop keeps its place in registers instead of updating the stream
// at every character (a lookup reads the whole file that way); elsewhere it
// reads with getc.
class Cursor {
public:
    explicit Cursor(FILE *f) : f_(f) { window_ = view(nullptr); }
    ~Cursor() { store(); }
    Cursor(const Cursor &) = delete;
    Cursor &operator=(const Cursor &) = delete;

    int get() {
        if (p_ < e_) return static_cast<unsigned char>(*p_++);
        return refill();
    }

    // The errno of a failed read, or 0. A read error ends the data: nothing
    // more is read from the stream.
    int error() const { return error_; }

    // Copies what is buffered up to the next ':', CR or LF into dst, at
    // most `room` bytes; returns how many were copied.
    int copy_plain(char *dst, int room) {
        const char *p = p_, *lim = e_ - p > room ? p + room : e_;
#ifdef __SSE2__
        // Sixteen bytes at a time while a whole block is buffered.
        const __m128i colon = _mm_set1_epi8(':'), lf = _mm_set1_epi8('\n'),
                      cr = _mm_set1_epi8('\r');
        while (lim - p >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
            __m128i hit =
                _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, colon), _mm_cmpeq_epi8(v, lf)),
                             _mm_cmpeq_epi8(v, cr));
            unsigned mask = unsigned(_mm_movemask_epi8(hit));
            int plain = mask ? __builtin_ctz(mask) : 16;
            memcpy(dst, p, size_t(plain));
            dst += plain;
            p += plain;
            if (mask) break;
        }
#endif
        while (p < lim && *p != ':' && *p != '\n' && *p != '\r') *dst++ = *p++;
        int n = int(p - p_);
        p_ = const_cast<char *>(p);
        return n;
    }

private:
    // Out of line, so that get() stays small enough to be inlined in the
    // loops that read a field.
    [[gnu::noinline]] int refill() {
        if (error_) return EOF;
        int c;
        if (window_) {
            store();
            c = getc_unlocked(f_);  // refills the buffer
            view(nullptr);
        } else {
            c = getc_unlocked(f_);
        }
        if (c == EOF && ferror_unlocked(f_)) error_ = errno ? errno : EIO;
        return c;
    }

    // Through locals, so that the cursor's own place never escapes and can
    // stay in registers.
    bool view(char *consumed) {
        char *begin, *end;
        bool ok = os2_stream_window(f_, consumed, &begin, &end) != 0;
        p_ = begin, e_ = end;
        return ok;
    }
    void store() {
        if (window_) view(p_);
    }

    FILE *f_;
    char *p_, *e_;  // the part of the buffer not yet read (empty without a view)
    bool window_;
    int error_ = 0;
};

// Reads a text field into buf; returns what ended it (':', CR, LF, EOF or
// kTooLong). The ending is consumed and not stored. `c` is the field's first
// character when the caller has read it already.
int read_text(Cursor &in, char *buf, int c = -2) {
    int n = 0;
    if (c == -2) c = in.get();
    for (; c != ':' && !is_line_end(c); c = in.get()) {
        if (n == _pw_text_max) {
            c = kTooLong;
            break;
        }
        buf[n++] = char(c);
        n += in.copy_plain(buf + n, _pw_text_max - n);
    }
    buf[n] = '\0';
    return c;
}

// Reads a decimal id, wrapping modulo 2^32; returns the first non-digit.
int read_id(Cursor &in, int32_t *id) {
    uint32_t v = 0;
    int c;
    while ((c = in.get()) >= '0' && c <= '9') v = v * 10 + uint32_t(c - '0');
    *id = int32_t(v);
    return c;
}

enum class Line { kRecord, kRejected, kEnd };

// Parses one line into _pw_buf. A rejected line is read to its end, so that
// the next parse starts at the next line, never inside this one.
Line parse_line(Cursor &in) {
    passwd &pw = _pw_buf;
    for (char *t :
         {pw.pw_name, pw.pw_passwd, pw.pw_age, pw.pw_comment, pw.pw_gecos, pw.pw_dir, pw.pw_shell})
        t[0] = '\0';
    pw.pw_uid = pw.pw_gid = 0;

    int c;
    while (is_space(c = in.get())) {}
    if (c == EOF) return Line::kEnd;

    auto reject = [&in](int ending) {
        while (!is_line_end(ending)) ending = in.get();
        return Line::kRejected;
    };
    if ((c = read_text(in, pw.pw_name, c)) != ':' || (c = read_text(in, pw.pw_passwd)) != ':' ||
        (c = read_id(in, &pw.pw_uid)) != ':' || (c = read_id(in, &pw.pw_gid)) != ':' ||
        (c = read_text(in, pw.pw_gecos)) != ':')
        return reject(c);
    // Fields 6 and 7 are home and shell in the usual 7-field form; a ':'
    // behind field 7 makes them age and comment of a 9-field line instead.
    if ((c = read_text(in, pw.pw_dir)) != ':') {
        strcpy(pw.pw_age, pw.pw_dir);
        return reject(c);
    }
    int end = read_text(in, pw.pw_shell);
    if (end == ':') {
        strcpy(pw.pw_age, pw.pw_dir);
        strcpy(pw.pw_comment, pw.pw_shell);
        pw.pw_shell[0] = '\0';
        if ((c = read_text(in, pw.pw_dir)) != ':') return reject(c);
        end = read_text(in, pw.pw_shell);
    }
    while (!is_line_end(end)) end = in.get();
    return Line::kRecord;
}

// The next record of `f`, passing over rejected lines as the C library's
// reader does; null at the end of the data, or on a read error (its errno in
// `error`, else 0). A record that a read error cut short is no record.
passwd *next_record(FILE *f, int &error) {
    flockfile(f);
    struct Unlock {
        FILE *f;
        ~Unlock() { funlockfile(f); }
    } unlock{f};
    Cursor in(f);
    Line line;
    while ((line = parse_line(in)) == Line::kRejected) {}
    error = in.error();
    return line == Line::kRecord && !error ? &_pw_buf : nullptr;
}

// Opens or rewinds the enumeration stream; false, with the cause in `error`
// (0 when there is no account file), when none is open.
bool open_enumeration(int &error) {
    setpwent();
    error = _pw_file || errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    return _pw_file != nullptr;
}

bool lookup_by_name(const passwd *pw, const void *name) {
    return strcmp(pw->pw_name, static_cast<const char *>(name)) == 0;
}
bool lookup_by_uid(const passwd *pw, const void *uid) {
    return pw->pw_uid == *static_cast<const int32_t *>(uid);
}

// A reader's null result: errno `entry`, as it was on entry, when nothing
// was found; else the cause `error` of the failure.
passwd *failed(int error, int entry) {
    errno = error ? error : entry;
    return nullptr;
}

passwd *scan(bool (*match)(const passwd *, const void *), const void *key) {
    int entry = errno, error = 0;
    passwd *pw = nullptr;
    if (open_enumeration(error))
        while ((pw = next_record(_pw_file, error)) && !match(pw, key)) {}
    endpwent();
    return pw ? pw : failed(error, entry);
}

}  // namespace

extern "C" {

passwd _pw_buf = {_pw_buf_name, _pw_buf_passwd, 0, 0, _pw_buf_age, _pw_buf_comment, _pw_buf_gecos,
                  _pw_buf_dir,  _pw_buf_shell};
FILE *_pw_file = nullptr;

passwd *fgetpwent_base(FILE *f) {
    int entry = errno, error;
    passwd *pw = next_record(f, error);
    return pw ? pw : failed(error, entry);
}

void setpwent(void) {
    if (_pw_file) rewind(_pw_file);
    else _pw_file = pwfopen("r");
}

void endpwent(void) {
    if (_pw_file) {
        fclose(_pw_file);
        _pw_file = nullptr;
    }
}

passwd *getpwent_base(void) {
    int entry = errno, error = 0;
    passwd *pw = _pw_file || open_enumeration(error) ? next_record(_pw_file, error) : nullptr;
    return pw ? pw : failed(error, entry);
}

passwd *getpwnam_base(const char *name) { return scan(lookup_by_name, name); }
passwd *getpwuid_base(int32_t uid) { return scan(lookup_by_uid, &uid); }

}  // extern "C"
