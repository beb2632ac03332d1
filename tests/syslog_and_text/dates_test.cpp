// rfc822_date, rfc822_fixed_date and internal_date against `date`, in
// several zones, at chosen instants (turns of the day and the year) and at
// the current second.

#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "process.h"

#include "os2port.h"

// The test's clock. The library asks `time` for the current second; this
// definition in the test program takes precedence over the C library's, so
// a test can set the instant. Unset, it is the real clock.
namespace {
time_t test_now = -1;
}
extern "C" time_t time(time_t *out) noexcept {
    time_t now = test_now;
    if (now == -1) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        now = ts.tv_sec;
    }
    if (out) *out = now;
    return now;
}

namespace {

// `date` for the instant t ("now" when t is -1) in zone tz, in format fmt.
std::string date_of(const std::string &tz, time_t t, const std::string &fmt) {
    std::vector<std::string> argv{"date"};
    if (t != -1) argv.insert(argv.end(), {"-d", "@" + std::to_string(t)});
    argv.push_back("+" + fmt);
    support::Options options;
    options.env = {"LC_ALL=C", "TZ=" + tz};
    std::string out = support::run(argv, {}, options).out;
    if (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

struct Forms {
    std::string rfc822, fixed, internal;
};

Forms expected(const std::string &tz, time_t t) {
    Forms f;
    f.rfc822 = date_of(tz, t, "%a, %-d %b %Y %H:%M:%S %z");
    const std::string name = date_of(tz, t, "%Z");
    if (!name.empty()) f.rfc822 += " (" + name.substr(0, 50) + ")";
    f.fixed = date_of(tz, t, "%d %b %Y %H:%M:%S %z");
    f.internal = date_of(tz, t, "%d-%b-%Y %H:%M:%S %z");
    return f;
}

Forms ours(const std::string &tz) {
    setenv("TZ", tz.c_str(), 1);
    tzset();
    char buf[3][128];
    rfc822_date(buf[0]);
    rfc822_fixed_date(buf[1]);
    internal_date(buf[2]);
    return {buf[0], buf[1], buf[2]};
}

time_t utc(int y, int mon, int d, int h, int min, int s) {
    struct tm t = {};
    t.tm_year = y - 1900;
    t.tm_mon = mon - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = min;
    t.tm_sec = s;
    return timegm(&t);
}

const std::string kBerlin = "CET-1CEST,M3.5.0,M10.5.0/3";
const std::string kNewYork = "EST5EDT,M3.2.0,M11.1.0";
const std::string kStJohns = "NST3:30NDT,M3.2.0,M11.1.0";

TEST(Dates, ChosenInstantsMatchDate) {
    const std::string long_name(60, 'Z');
    struct Case {
        std::string tz;
        time_t t;
        const char *rfc822;  // the text, where the case has one to show
    } cases[] = {
        {"UTC0", utc(2002, 3, 5, 14, 7, 3), "Tue, 5 Mar 2002 14:07:03 +0000 (UTC)"},
        {kNewYork, utc(2002, 3, 5, 14, 7, 3), "Tue, 5 Mar 2002 09:07:03 -0500 (EST)"},
        // Local time a day ahead of universal time, within a year and at its turn.
        {kBerlin, utc(2002, 3, 5, 23, 30, 0), "Wed, 6 Mar 2002 00:30:00 +0100 (CET)"},
        {kBerlin, utc(2001, 12, 31, 23, 30, 0), "Tue, 1 Jan 2002 00:30:00 +0100 (CET)"},
        // A day behind, at the turn of the year.
        {kNewYork, utc(2002, 1, 1, 4, 30, 0), "Mon, 31 Dec 2001 23:30:00 -0500 (EST)"},
        {"XXX-14", utc(2004, 12, 31, 10, 0, 0), nullptr},  // after a leap year's day 365
        {"YYY12", utc(2003, 1, 1, 11, 59, 59), nullptr},
        // Half-hour zones, and daylight-saving names.
        {"XXX0:30", utc(2002, 3, 5, 0, 10, 0), "Mon, 4 Mar 2002 23:40:00 -0030 (XXX)"},
        {"IST-5:30", utc(2002, 3, 5, 20, 0, 0), "Wed, 6 Mar 2002 01:30:00 +0530 (IST)"},
        {kStJohns, utc(2002, 7, 1, 1, 0, 0), "Sun, 30 Jun 2002 22:30:00 -0230 (NDT)"},
        {kBerlin, utc(2002, 7, 1, 12, 0, 0), "Mon, 1 Jul 2002 14:00:00 +0200 (CEST)"},
        // A zone name beyond 50 characters is cut; an empty one adds nothing.
        {"<" + long_name + ">-2", utc(2002, 3, 5, 9, 0, 0), nullptr},
        {"<>0", utc(2002, 3, 5, 9, 7, 3), "Tue, 5 Mar 2002 09:07:03 +0000"},
    };
    for (const Case &c : cases) {
        test_now = c.t;
        const Forms got = ours(c.tz);
        test_now = -1;
        const Forms want = expected(c.tz, c.t);
        EXPECT_EQ(got.rfc822, want.rfc822) << c.tz;
        EXPECT_EQ(got.fixed, want.fixed) << c.tz;
        EXPECT_EQ(got.internal, want.internal) << c.tz;
        if (c.rfc822) {
            EXPECT_EQ(got.rfc822, c.rfc822);
        }
    }
    test_now = utc(2002, 3, 5, 9, 7, 3);
    const Forms f = ours(kNewYork);
    EXPECT_EQ(f.fixed, "05 Mar 2002 04:07:03 -0500");
    EXPECT_EQ(f.internal, "05-Mar-2002 04:07:03 -0500");
    EXPECT_EQ(ours("<" + long_name + ">-2").rfc822,
              "Tue, 5 Mar 2002 11:07:03 +0200 (" + long_name.substr(0, 50) + ")");
    test_now = -1;
}

// c-client's own date parser reads all three forms back to the instant.
TEST(Dates, ReadBackByTheMailLibrary) {
    for (const std::string &tz : {kStJohns, std::string("IST-5:30"), std::string("UTC0")}) {
        test_now = utc(2002, 3, 5, 9, 7, 3);
        Forms f = ours(tz);
        test_now = -1;
        for (std::string *text : {&f.rfc822, &f.fixed, &f.internal}) {
            MESSAGECACHE elt{};
            ASSERT_TRUE(mail_parse_date(&elt, reinterpret_cast<unsigned char *>(text->data())))
                << *text;
            const int zone = (elt.zoccident ? -1 : 1) * int(elt.zhours * 60 + elt.zminutes);
            const time_t local =
                utc(BASEYEAR + elt.year, elt.month, elt.day, elt.hours, elt.minutes, elt.seconds);
            EXPECT_EQ(local - zone * 60, utc(2002, 3, 5, 9, 7, 3)) << *text;
        }
    }
}

// On the real clock: `date` is asked within the same second, else again.
TEST(Dates, CurrentSecondMatchesDate) {
    for (const std::string &tz :
         {std::string("UTC0"), kBerlin, kNewYork, kStJohns, std::string("IST-5:30")}) {
        Forms got, want;
        for (int attempt = 0; attempt < 5; ++attempt) {
            const time_t before = time(nullptr);
            got = ours(tz);
            want = expected(tz, -1);
            if (time(nullptr) == before) break;
        }
        EXPECT_EQ(got.rfc822, want.rfc822) << tz;
        EXPECT_EQ(got.fixed, want.fixed) << tz;
        EXPECT_EQ(got.internal, want.internal) << tz;
    }
}

}  // namespace
