// The sanitizer build sends every process's UBSan reports where
// UBSAN_OPTIONS' log_path says, one file per process: a finding late in a
// child that no test waits for, and whose standard error goes nowhere,
// still fails `make check-sanitize`.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "files.h"
#include "process.h"

using namespace support;

namespace {

TEST(SanitizerReports, AFindingInAChildIsFiledUnderItsProcess) {
    TempDir reports("reports");
    Result r = run({program("sanitizer_probe")}, {},
                   {.env = {"UBSAN_OPTIONS=log_path=" + reports.file("ubsan") +
                            ":halt_on_error=1:abort_on_error=1"}});
    ASSERT_EQ(r.status, 0) << r.out << r.err;  // the child was ended by its finding
    std::vector<std::string> files;
    for (const auto &entry : std::filesystem::directory_iterator(reports.path()))
        files.push_back(entry.path().filename());
    std::string child = r.out.substr(0, r.out.find('\n'));
    ASSERT_EQ(files, std::vector<std::string>{"ubsan." + child});
    std::string report = reports.read(files.front());
    EXPECT_NE(report.find("sanitizer_probe.cpp"), std::string::npos) << report;
    EXPECT_NE(report.find("runtime error: signed integer overflow"), std::string::npos) << report;
}

}  // namespace
