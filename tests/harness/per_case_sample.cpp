// Cases for the test of the per-case main, which runs this program with
// filters; ctest never runs it. Every case sees the process as it started.
#include <gtest/gtest.h>

#include <cstdlib>

namespace {

int runs = 0;

TEST(Fresh, First) { EXPECT_EQ(++runs, 1); }
TEST(Fresh, Second) { EXPECT_EQ(++runs, 1); }
TEST(Fresh, DISABLED_Off) { EXPECT_EQ(++runs, 1); }
TEST(Skipped, Always) { GTEST_SKIP() << "skipped on purpose"; }
TEST(Failing, Expectation) { EXPECT_EQ(++runs, 2); }
TEST(Failing, Abort) { std::abort(); }
TEST(Failing, ExitAfterTheCase) {
    std::atexit([] { std::_Exit(3); });
}
TEST(Failing, ExitInTheCase) { std::exit(0); }

}  // namespace
