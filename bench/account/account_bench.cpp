// Figures for the account library and lysch (run by hand: bench/account/run.sh).
//
//  1. getpwnam of the last of 100,000 accounts, beside the C library's
//     fgetpwent scanning the same file for the same name.
//  2. lysch on account files of 25,000, 50,000 and 100,000 lines, the user's
//     line first (and, in 100,000, last as well), beside copying the same file
//     with cp and syncing the copy.
#include "lyspwd.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

int glibc_scan_for(FILE *f, const char *name);

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

template <typename F>
double median_ms(int reps, F f) {
    std::vector<double> t;
    for (int i = 0; i < reps; ++i) {
        auto start = Clock::now();
        f();
        t.push_back(ms_since(start));
    }
    std::sort(t.begin(), t.end());
    return t[t.size() / 2];
}

// joe (password "secret", salt ab) first or last, and n-1 other accounts.
void write_accounts(const fs::path &file, int n, bool joe_last = false) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file);
    const char *joe = "joe:abNANd1rDfiNc:101:100:Joe Smith:/dev/c/home/joe:/dev/c/os2/cmd.exe\n";
    if (!joe_last) out << joe;
    for (int i = 1; i < n; ++i)
        out << "user" << i << ":abNANd1rDfiNc:" << 1000 + i << ":100:User number " << i
            << ":/dev/c/home/user" << i << ":/dev/c/os2/cmd.exe\n";
    if (joe_last) out << joe;
}

int sh(const std::string &cmd) { return system(cmd.c_str()); }

}  // namespace

int main() {
    char tmpl[] = "/tmp/account-bench.XXXXXX";
    fs::path root = mkdtemp(tmpl);
    setenv("OS2_ROOT", root.c_str(), 1);
    setenv("OS2_BOOT_DRIVE", "c", 1);
    fs::path file = root / "c/etc/passwd";
    const std::string lysch = std::string(TOOL_DIR) + "/lysch";

    constexpr int kAccounts = 100000;
    write_accounts(file, kAccounts);
    const std::string last = "user" + std::to_string(kAccounts - 1);
    printf("getpwnam of the last of %d accounts (median of 15)\n", kAccounts);
    double ours = median_ms(15, [&] {
        if (!getpwnam(last.c_str())) abort();
    });
    FILE *f = fopen(file.c_str(), "r");
    double libc = median_ms(15, [&] {
        if (!glibc_scan_for(f, last.c_str())) abort();
    });
    fclose(f);
    printf("  account library getpwnam:   %8.2f ms\n", ours);
    printf("  C library fgetpwent scan:   %8.2f ms\n", libc);
    printf("  ratio (ours / C library):   %8.2f\n\n", ours / libc);

    printf("lysch vs cp + sync of the copy (median of 7)\n");
    printf("  %8s %6s %12s %12s %8s %14s\n", "lines", "user", "lysch ms", "cp+sync ms", "ratio",
           "lysch us/line");
    const std::pair<int, bool> runs[] = {
        {25000, false}, {50000, false}, {100000, false}, {100000, true}};
    for (auto [n, joe_last] : runs) {
        write_accounts(file, n, joe_last);
        fs::path copy = root / "copy";
        double t_lysch = median_ms(7, [&] {
            std::string cmd =
                "printf 'secret\\nsecret\\nsecret\\n' | '" + lysch + "' joe >/dev/null 2>&1";
            if (sh(cmd) != 0) abort();
        });
        double t_cp = median_ms(7, [&] {
            std::string cmd = "cp '" + file.string() + "' '" + copy.string() + "' && sync '" +
                              copy.string() + "'";
            if (sh(cmd) != 0) abort();
        });
        printf("  %8d %6s %12.2f %12.2f %8.2f %14.3f\n", n, joe_last ? "last" : "first", t_lysch,
               t_cp, t_lysch / t_cp, 1000.0 * t_lysch / n);
    }
    fs::remove_all(root);
    return 0;
}
