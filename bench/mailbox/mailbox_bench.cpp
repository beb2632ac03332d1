// Appends per second to one mbx mailbox through c-client's mail_append: one
// process alone, then two and four processes appending to the same mailbox
// at once.
// Each append takes and drops the mailbox's lock, so the figures show what
// the lock files cost. The messages found afterwards are printed beside the
// messages appended: a lock that does not exclude loses some.
//
// Usage: mailbox_bench [appends per process]   (default 2000)
// To measure another build of the library, run it with LD_LIBRARY_PATH set
// to that build's lib folder (bench/mailbox/run.sh does).
#include "drive.h"  // before c-client's headers and their T and NIL macros

#include "cclient.h"
#include "os2port.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
extern DRIVER mbxdriver, dummydriver;
}

namespace {

using Clock = std::chrono::steady_clock;

unsigned long found_messages = 0;

void quiet_log(char *s, long type) {
    if (type == ERROR) fprintf(stderr, "mailbox_bench: %s\n", s);
}

void on_status(MAILSTREAM *, char *, MAILSTATUS *st) { found_messages = st->messages; }

void link_library() {
    mm_callback_table t{};
    t.log = quiet_log;
    t.status = on_status;
    os2_cclient_link(&t);
    mail_link(&mbxdriver);
    mail_link(&dummydriver);
    env_init(const_cast<char *>("joe"), const_cast<char *>("c:\\home\\joe"));
}

// A message of about 1 KiB, numbered so that each one differs.
std::string message(int n) {
    std::string m = "From: Ann <ann@example.org>\r\nTo: Joe <joe@example.org>\r\nSubject: bench " +
                    std::to_string(n) + "\r\n\r\n";
    while (m.size() < 1024) m += "The quick brown fox jumps over the lazy dog, again.\r\n";
    return m;
}

// Appends n messages; false at the first append that fails.
bool append_many(int n) {
    char box[] = "work";
    for (int i = 0; i < n; ++i) {
        std::string m = message(i);
        STRING s;
        INIT(&s, mail_string, m.data(), m.size());
        if (!mail_append(nullptr, box, &s)) return false;
    }
    return true;
}

unsigned long messages_in_work() {
    found_messages = 0;
    char box[] = "work";
    mail_status(nullptr, box, SA_MESSAGES);
    return found_messages;
}

// One run: `procs` processes append `n` messages each to a new mailbox
// (host file `file`). Returns the seconds taken by the slowest.
double run(int procs, int n, const std::filesystem::path &file, unsigned long &found) {
    char box[] = "work";
    std::filesystem::remove(file);
    if (!mail_create(nullptr, box)) return -1;
    auto t0 = Clock::now();
    for (int p = 0; p < procs; ++p) {
        pid_t pid = fork();
        if (pid == 0) _exit(append_many(n) ? 0 : 1);
    }
    bool ok = true;
    for (int p = 0; p < procs; ++p) {
        int status;
        if (wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ok = false;
    }
    double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    found = messages_in_work();
    return ok ? secs : -1;
}

}  // namespace

int main(int argc, char **argv) {
    int n = argc > 1 ? atoi(argv[1]) : 2000;
    if (n <= 0) {
        fprintf(stderr, "usage: mailbox_bench [appends per process]\n");
        return 2;
    }
    support::Drive drive("c");
    drive.make_dirs("c:\\home\\joe");
    drive.make_dirs("c:\\tmp");
    setenv("TMP", "c:\\tmp", 1);
    unsetenv("TEMP");
    unsetenv("MAILSPOOL");
    link_library();

    constexpr int kRuns = 5;
    for (int procs : {1, 2, 4}) {
        double best = 1e30;
        unsigned long found = 0, worst_found = ~0ul;
        for (int r = 0; r < kRuns; ++r) {
            double s = run(procs, n, drive.host("c:\\home\\joe\\work"), found);
            if (s < 0) {
                fprintf(stderr, "mailbox_bench: an append failed (%d processes)\n", procs);
                return 1;
            }
            if (s < best) best = s;
            if (found < worst_found) worst_found = found;
        }
        unsigned long total = static_cast<unsigned long>(procs) * n;
        printf("%d process%s x %d appends: %8.0f appends/s, %6.1f us/append, "
               "fewest found %lu of %lu (best of %d)\n",
               procs, procs == 1 ? "  " : "es", n, total / best, best / total * 1e6, worst_found,
               total, kRuns);
    }
    return 0;
}
