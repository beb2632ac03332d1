// Newline conversion over 64 MiB of mail text beside memcpy of the same
// bytes, and the wildcard matchers beside the plain backtracking recursion
// on "*a*a*a*a*a*a*b" against a run of a's.

#include <chrono>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "match_reference.h"
#include "os2port.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Best of `runs` timings of f.
template <typename F>
double best(int runs, F f) {
    double b = 1e30;
    for (int i = 0; i < runs; ++i) {
        const auto t0 = Clock::now();
        f();
        const double s = seconds_since(t0);
        if (s < b) b = s;
    }
    return b;
}

// Mail-like text: header and body lines of 0 to 78 characters of words.
std::string mail_text(size_t size, const char *eol) {
    // A fixed seed repeats the same text in each run of the program. The line ending does not
    // affect the draws, so the LF and CR LF texts follow one sequence of words.
    std::mt19937 rng(822);
    static const char *words[] = {
        "the",  "message", "Received:", "from",     "mail", "by",
        "with", "SMTP",    "id",        "Subject:", "Re:",  "quoted",
        ">",    "text",    "and",       "of",       "2002", "imap.example.org"};
    std::string out;
    // A line is started only below size and then overshoots by at most 95 bytes, so the 128 spare
    // bytes keep the string from being reallocated.
    out.reserve(size + 128);
    while (out.size() < size) {
        // A target, not a limit, since whole words are added: with len 78 and 77 characters
        // written, a further "imap.example.org " gives 94. With len 0 the line is empty.
        const size_t len = rng() % 79;
        size_t line = 0;
        while (line < len) {
            const char *w = words[rng() % (sizeof words / sizeof *words)];
            out += w;
            out += ' ';
            line += strlen(w) + 1;
        }
        out += eol;
    }
    out.resize(size);
    return out;
}

void bench_newlines() {
    constexpr size_t kSize = 64u << 20;
    constexpr int kRuns = 7;
    const std::string lf = mail_text(kSize, "\n");
    const std::string crlf = mail_text(kSize, "\r\n");
    auto *lf_src = reinterpret_cast<unsigned char *>(const_cast<char *>(lf.data()));
    auto *crlf_src = reinterpret_cast<unsigned char *>(const_cast<char *>(crlf.data()));

    // Sized for the worst case of LF conversion, each byte becoming two, plus one; memcpy fills
    // only the first kSize bytes.
    std::vector<unsigned char> plain(2 * kSize + 1);
    // Null with capacity 0 at first, then handed to each conversion in turn, so they share one
    // buffer until fs_give releases it.
    unsigned char *buf = nullptr;
    unsigned long cap = 0;
    // Both destinations are touched once before timing.
    memset(plain.data(), 0, plain.size());
    unix_crlfcpy(&buf, &cap, lf_src, kSize);

    // Reading a byte of the result into a volatile gives the copy a visible use, so the compiler
    // cannot drop the memcpy as dead.
    volatile unsigned char sink = 0;
    const double t_memcpy_crlf = best(kRuns, [&] {
        memcpy(plain.data(), crlf_src, kSize);
        sink = sink + plain[kSize / 2];
    });
    const double t_str = best(kRuns, [&] {
        strcrlfcpy(&buf, &cap, crlf_src, kSize);
        sink = sink + buf[kSize / 2];
    });
    const double t_memcpy_lf = best(kRuns, [&] {
        memcpy(plain.data(), lf_src, kSize);
        sink = sink + plain[kSize / 2];
    });
    unsigned long out = 0;
    const double t_unix = best(kRuns, [&] { out = unix_crlfcpy(&buf, &cap, lf_src, kSize); });
    const double t_unix_crlf = best(kRuns, [&] { unix_crlfcpy(&buf, &cap, crlf_src, kSize); });
    fs_give(reinterpret_cast<void **>(&buf));

    // The rates count source bytes even where the output is longer. Each ratio is against memcpy
    // of the same source: 20 ms beside 10 ms gives 2.00.
    const double mib = kSize / double(1 << 20);
    printf("Newline conversion, 64 MiB of mail text, best of %d runs\n", kRuns);
    printf("  memcpy (CR LF text)         %8.2f ms  %8.0f MiB/s\n", t_memcpy_crlf * 1e3,
           mib / t_memcpy_crlf);
    printf("  strcrlfcpy (CR LF text)     %8.2f ms  %8.0f MiB/s  ratio %.2f x memcpy\n",
           t_str * 1e3, mib / t_str, t_str / t_memcpy_crlf);
    printf("  memcpy (LF text)            %8.2f ms  %8.0f MiB/s\n", t_memcpy_lf * 1e3,
           mib / t_memcpy_lf);
    printf("  unix_crlfcpy (LF text)      %8.2f ms  %8.0f MiB/s  ratio %.2f x memcpy (%lu bytes "
           "out)\n",
           t_unix * 1e3, mib / t_unix, t_unix / t_memcpy_lf, out);
    printf("  unix_crlfcpy (CR LF text)   %8.2f ms  %8.0f MiB/s  ratio %.2f x memcpy\n",
           t_unix_crlf * 1e3, mib / t_unix_crlf, t_unix_crlf / t_memcpy_crlf);
}

using Matcher = long (*)(const unsigned char *, const unsigned char *, unsigned char);

// These adapters drop const to give the library's matchers the Matcher signature, so a Row can
// hold them beside the reference ones.
long lib_pmatch(const unsigned char *s, const unsigned char *p, unsigned char d) {
    return pmatch_full(const_cast<unsigned char *>(s), const_cast<unsigned char *>(p), d);
}
long lib_dmatch(const unsigned char *s, const unsigned char *p, unsigned char d) {
    return dmatch(const_cast<unsigned char *>(s), const_cast<unsigned char *>(p), d);
}

// Seconds per call: repeated until at least 0.2 s have passed.
double per_call(Matcher m, const std::string &name, const std::string &pat, char delim,
                long *result) {
    auto *s = reinterpret_cast<const unsigned char *>(name.c_str());
    auto *p = reinterpret_cast<const unsigned char *>(pat.c_str());
    long calls = 0;
    const auto t0 = Clock::now();
    double t;
    // Runs at least once, so a call slower than 0.2 s is timed alone, while one of 1 us is
    // averaged over up to 200,000 calls. The clock read after each call is part of the figure.
    do {
        *result = m(s, p, delim);
        ++calls;
    } while ((t = seconds_since(t0)) < 0.2);
    return t / calls;
}

void bench_matching() {
    // The pmatch_full row cannot match: its names hold no b and the pattern ends in one, so plain
    // backtracking tries many ways of sharing out the a's before it gives up.
    struct Row {
        const char *what;
        Matcher ours, plain;
        const char *pattern;
        const char *suffix;  // after the run of a's
        char delim;
    } rows[] = {
        {"pmatch_full", lib_pmatch, reference::pattern_match, "*a*a*a*a*a*a*b", "", '\0'},
        {"dmatch", lib_dmatch, reference::directory_match, "%a%a%a%a%a%a%b", ".c", '.'},
    };
    constexpr double kCap = 5.0;  // stop the backtracking sizes after a run this long
    for (const Row &r : rows) {
        printf("\n%s \"%s\" against n a's%s (result, time per call)\n", r.what, r.pattern,
               *r.suffix ? " and \".c\"" : "");
        printf("  %4s  %-24s  %-24s  %s\n", "n", "layer", "plain backtracking",
               "backtracking growth");
        // Time of the previous size; 0 means none yet, so n = 8 prints no growth.
        double prev = 0;
        bool capped = false;
        for (int n = 8; n <= 64; n += 8) {
            const std::string name = std::string(n, 'a') + r.suffix;
            long ours_result = 0, plain_result = -1;
            const double t_ours = per_call(r.ours, name, r.pattern, r.delim, &ours_result);
            printf("  %4d  %ld %12.3f us        ", n, ours_result, t_ours * 1e6);
            if (capped) {
                printf("  (not run: over %.0f s at a smaller n)\n", kCap);
                continue;
            }
            // Timed once, not averaged through per_call, so small sizes give rougher figures.
            const auto t0 = Clock::now();
            plain_result = r.plain(reinterpret_cast<const unsigned char *>(name.c_str()),
                                   reinterpret_cast<const unsigned char *>(r.pattern), r.delim);
            const double t_plain = seconds_since(t0);
            printf("  %ld %14.3f ms      ", plain_result, t_plain * 1e3);
            if (prev > 0) printf("  x%.1f from n-8", t_plain / prev);
            // A disagreement shows only in the table; the exit status stays 0.
            printf("%s\n", plain_result == ours_result ? "" : "  RESULTS DIFFER");
            prev = t_plain;
            // The cap does not interrupt a run: one of 6 s at n = 40 is still printed, then 48, 56
            // and 64 are skipped.
            if (t_plain > kCap) capped = true;
        }
    }
}

}  // namespace

int main() {
    bench_newlines();
    bench_matching();
    return 0;
}
