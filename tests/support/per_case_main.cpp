// The main of the test programs whose cases exercise what the mail library
// keeps once per process (the callbacks linked once, the environment read
// once, the names of standard input kept): each selected case runs in a
// forked child of its own, as ctest runs them one process each, so that the
// program also passes when run whole. The children print their cases' lines
// as gtest does; this process prints the count and the summary, and exits
// with 1 when any case failed, ended by a signal or left a nonzero status.
//
// With one case selected (ctest, a filter), with --gtest_list_tests, and in
// a death test's own run of the program, the program runs as gtest's main.
// A case child forks before any case has run, with what the program's
// static constructors and gtest's flags made, and ends through exit(), so
// that LeakSanitizer checks each case as it checks each ctest run.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

std::string count(size_t n, const char *what) {
    return std::to_string(n) + " " + what + (n == 1 ? "" : "s");
}

long now_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

pid_t reap(pid_t pid, int *status) {
    pid_t r;
    while ((r = waitpid(pid, status, 0)) < 0 && errno == EINTR) {}
    return r;
}

// The full names of the cases that the command line selects, in their
// order, or false when they cannot be had. gtest's own listing, in a
// child, applies the filter, the disabled cases and the shards, and marks
// what it would run.
bool selected_cases(std::vector<std::string> *names) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) return false;
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        close(fds[0]);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 1);
        GTEST_FLAG_SET(list_tests, true);
        GTEST_FLAG_SET(output, "");  // a listing writes no report file
        if (RUN_ALL_TESTS() != 0) _exit(1);
        std::string text;
        const testing::UnitTest *unit = testing::UnitTest::GetInstance();
        for (int i = 0; i < unit->total_test_suite_count(); ++i) {
            const testing::TestSuite *suite = unit->GetTestSuite(i);
            for (int j = 0; j < suite->total_test_count(); ++j) {
                const testing::TestInfo *test = suite->GetTestInfo(j);
                if (test->should_run())
                    text += std::string(suite->name()) + "." + test->name() + "\n";
            }
        }
        for (size_t put = 0; put < text.size();) {
            ssize_t n = write(fds[1], text.data() + put, text.size() - put);
            if (n <= 0 && errno != EINTR) _exit(1);
            if (n > 0) put += static_cast<size_t>(n);
        }
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) != 0;) {
        if (n > 0) text.append(buf, static_cast<size_t>(n));
        else if (errno != EINTR) break;
    }
    close(fds[0]);
    int status = 0;
    if (reap(pid, &status) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return false;
    for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
        names->push_back(text.substr(at, end - at));
    return true;
}

// A case child's lines: those of gtest's own printer for the case (its
// start, failures, end), without the counts and summary of a whole run.
class CaseLines : public testing::EmptyTestEventListener {
public:
    explicit CaseLines(testing::TestEventListener *printer) : printer_(printer) {}
    void OnTestStart(const testing::TestInfo &test) override { printer_->OnTestStart(test); }
    void OnTestPartResult(const testing::TestPartResult &result) override {
        printer_->OnTestPartResult(result);
    }
    void OnTestEnd(const testing::TestInfo &test) override { printer_->OnTestEnd(test); }

private:
    std::unique_ptr<testing::TestEventListener> printer_;
};

enum class Outcome { passed, skipped, failed };

// Runs one case in a forked child; its outcome from what it reports and
// how it ended.
Outcome run_in_child(const std::string &name) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC)) {
        std::printf("[  FAILED  ] %s: no pipe: %s\n", name.c_str(), std::strerror(errno));
        return Outcome::failed;
    }
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        std::printf("[  FAILED  ] %s: cannot fork: %s\n", name.c_str(), std::strerror(errno));
        close(fds[0]);
        close(fds[1]);
        return Outcome::failed;
    }
    if (pid == 0) {
        close(fds[0]);
        // The one case, not a shard of it.
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        GTEST_FLAG_SET(filter, name);
        testing::TestEventListeners &listeners = testing::UnitTest::GetInstance()->listeners();
        listeners.Append(new CaseLines(listeners.Release(listeners.default_result_printer())));
        int status = RUN_ALL_TESTS();
        const testing::UnitTest *unit = testing::UnitTest::GetInstance();
        char verdict = status != 0 ? 'F' : unit->skipped_test_count() > 0 ? 'S' : 'P';
        (void)!write(fds[1], &verdict, 1);
        close(fds[1]);
        std::exit(status);
    }
    close(fds[1]);
    // The child's verdict is read once it has ended: a process that it
    // forked may hold the pipe open for longer.
    int status = 0;
    bool reaped = reap(pid, &status) == pid;
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char verdict = 0;
    if (read(fds[0], &verdict, 1) != 1) verdict = 0;
    close(fds[0]);
    if (!reaped) {
        std::printf("[  FAILED  ] %s: lost its process\n", name.c_str());
        return Outcome::failed;
    }
    if (WIFSIGNALED(status)) {
        std::printf("[  FAILED  ] %s: ended by signal %d (%s)\n", name.c_str(), WTERMSIG(status),
                    strsignal(WTERMSIG(status)));
        return Outcome::failed;
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (verdict == 'F') return Outcome::failed;
    if (verdict == 0 || code != 0) {
        std::printf("[  FAILED  ] %s: its process exited with status %d%s\n", name.c_str(), code,
                    verdict ? " after the case" : " before the case ended");
        return Outcome::failed;
    }
    return verdict == 'S' ? Outcome::skipped : Outcome::passed;
}

int run_each_in_a_child(const std::vector<std::string> &cases) {
    std::set<std::string> suites;
    for (const std::string &name : cases) suites.insert(name.substr(0, name.find('.')));
    if (GTEST_FLAG_GET(filter) != "*")
        std::printf("Note: Google Test filter = %s\n", GTEST_FLAG_GET(filter).c_str());
    std::printf("[==========] Running %s from %s, each in a process of its own.\n",
                count(cases.size(), "test").c_str(), count(suites.size(), "test suite").c_str());
    long begin = now_ms();
    std::vector<std::string> skipped, failed;
    size_t ran = 0, passed = 0;
    for (const std::string &name : cases) {
        ++ran;
        switch (run_in_child(name)) {
        case Outcome::passed: ++passed; break;
        case Outcome::skipped: skipped.push_back(name); break;
        case Outcome::failed: failed.push_back(name); break;
        }
        if (!failed.empty() && GTEST_FLAG_GET(fail_fast)) break;
    }
    std::printf("[==========] %s from %s ran. (%ld ms total)\n", count(ran, "test").c_str(),
                count(suites.size(), "test suite").c_str(), now_ms() - begin);
    std::printf("[  PASSED  ] %s.\n", count(passed, "test").c_str());
    if (!skipped.empty()) {
        std::printf("[  SKIPPED ] %s, listed below:\n", count(skipped.size(), "test").c_str());
        for (const std::string &name : skipped) std::printf("[  SKIPPED ] %s\n", name.c_str());
    }
    if (!failed.empty()) {
        std::printf("[  FAILED  ] %s, listed below:\n", count(failed.size(), "test").c_str());
        for (const std::string &name : failed) std::printf("[  FAILED  ] %s\n", name.c_str());
        std::printf("\n%2zu FAILED %s\n", failed.size(), failed.size() == 1 ? "TEST" : "TESTS");
    }
    std::fflush(stdout);
    return failed.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    if (GTEST_FLAG_GET(list_tests) || !GTEST_FLAG_GET(internal_run_death_test).empty())
        return RUN_ALL_TESTS();
    std::vector<std::string> cases;
    if (!selected_cases(&cases)) {
        std::fprintf(stderr, "cannot list the selected cases\n");
        return 1;
    }
    if (cases.size() <= 1) return RUN_ALL_TESTS();
    return run_each_in_a_child(cases);
}
