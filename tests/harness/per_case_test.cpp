// The main that runs each selected case in a forked child of its own: what
// it runs, what it prints and the status it exits with, on the sample
// program's cases.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "process.h"

using namespace support;

namespace {

// Runs the sample program once for each row of a table, with that row's gtest flags, and compares
// its exit status and output with what the row expects. A row is one Invocation: each string in
// shown must begin a line of the output, and no string in not_shown may. The rows go from plain
// passes through disabled, skipped and failing cases to a fail-fast run, single-case runs and a
// listing.
struct Invocation {
    std::vector<std::string> args;
    int status;
    std::vector<std::string> shown, not_shown;  // lines (or their starts) of its output
};

// A match must begin the output or follow a newline, so text in the middle of a line does not
// count. The string may stop early, as "Fresh.First (" does before the time, or hold newlines
// itself, which also fixes the order of the lines within it.
bool shows(const std::string &out, const std::string &line) {
    return out.rfind(line, 0) == 0 || out.find("\n" + line) != std::string::npos;
}

TEST(PerCaseMain, RunsEachCaseInAProcessOfItsOwn) {
    // Fresh.First and Fresh.Second both expect ++runs to give 1, so the first row can exit with 0
    // only if neither sees the other's increment.
    const std::vector<Invocation> runs = {
        {{"--gtest_filter=Fresh.*"},
         0,
         {"[==========] Running 2 tests from 1 test suite, each in a process of its own.",
          "[ RUN      ] Fresh.First", "[       OK ] Fresh.First (", "[       OK ] Fresh.Second (",
          "[==========] 2 tests from 1 test suite ran. (", "[  PASSED  ] 2 tests."},
         {"[ RUN      ] Fresh.DISABLED_Off", "[  FAILED  ]"}},
        {{"--gtest_filter=Fresh.*", "--gtest_also_run_disabled_tests"},
         0,
         {"[       OK ] Fresh.DISABLED_Off (", "[  PASSED  ] 3 tests."},
         {}},
        {{"--gtest_filter=Fresh.*:Skipped.*"},
         0,
         {"[  SKIPPED ] Skipped.Always (", "[  PASSED  ] 2 tests.",
          "[  SKIPPED ] 1 test, listed below:", "[  SKIPPED ] Skipped.Always"},
         {"[  FAILED  ]"}},
        {{"--gtest_filter=Failing.*:Fresh.First"},
         1,
         {"[  FAILED  ] Failing.Expectation (", "[  FAILED  ] Failing.Abort: ended by signal 6",
          "[       OK ] Failing.ExitAfterTheCase (",
          "[  FAILED  ] Failing.ExitAfterTheCase: its process exited with status 3 after the case",
          "[  FAILED  ] Failing.ExitInTheCase: its process exited with status 0 before the case "
          "ended",
          "[  PASSED  ] 1 test.", "[  FAILED  ] 4 tests, listed below:",
          "[  FAILED  ] Failing.Expectation\n[  FAILED  ] Failing.Abort\n"
          "[  FAILED  ] Failing.ExitAfterTheCase\n[  FAILED  ] Failing.ExitInTheCase\n",
          " 4 FAILED TESTS"},
         {}},
        {{"--gtest_filter=Failing.Expectation:Failing.Abort", "--gtest_fail_fast"},
         1,
         {"[  FAILED  ] 1 test, listed below:"},
         {"[ RUN      ] Failing.Abort"}},
        // One case: gtest's own run, in this process.
        {{"--gtest_filter=Fresh.First"},
         0,
         {"[==========] Running 1 test from 1 test suite.", "[  PASSED  ] 1 test."},
         {"[==========] Running 1 test from 1 test suite, each"}},
        {{"--gtest_filter=Failing.Expectation"}, 1, {"[  FAILED  ] 1 test, listed below:"}, {}},
        {{"--gtest_list_tests"},
         0,
         {"Fresh.\n  First\n  Second\n  DISABLED_Off\nSkipped.\n  Always\nFailing.\n"},
         {"[ RUN"}},
    };
    for (const Invocation &run_case : runs) {
        std::vector<std::string> argv = {program("per_case_sample")};
        argv.insert(argv.end(), run_case.args.begin(), run_case.args.end());
        Result r = run(argv);
        // The trace uses args.front(), so every row needs at least one argument.
        SCOPED_TRACE(run_case.args.front() + "\n" + r.out);
        EXPECT_EQ(r.status, run_case.status);
        for (const std::string &line : run_case.shown) EXPECT_TRUE(shows(r.out, line)) << line;
        for (const std::string &line : run_case.not_shown) EXPECT_FALSE(shows(r.out, line)) << line;
    }
}

}  // namespace
