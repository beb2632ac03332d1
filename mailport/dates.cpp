// The current date in the three forms that c-client writes into mailbox
// files and reads back: rfc822_date, rfc822_fixed_date and internal_date.

#include "os2port.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" {

OS2_INTERNAL void format_current_date(char *date, const char *weekday_format,
                                      const char *date_format, int with_zone_name) {
    const time_t now = time(nullptr);
    // gmtime and localtime share one static record: read the universal
    // fields before asking for local time. localtime (not localtime_r)
    // picks up a changed TZ.
    const struct tm *u = gmtime(&now);
    const int utc_minutes = u->tm_hour * 60 + u->tm_min;
    const int utc_yday = u->tm_yday;
    const struct tm t = *localtime(&now);

    int zone = t.tm_hour * 60 + t.tm_min - utc_minutes;
    // Local and universal time may lie on different days; at the turn of
    // the year the days of the year jump between 364 or 365 and 0.
    const int d = t.tm_yday - utc_yday;
    if (d == -1 || d > 1) zone -= 1440;
    else if (d == 1 || d < -1) zone += 1440;

    char *p = date;
    if (weekday_format) p += sprintf(p, weekday_format, days[t.tm_wday]);
    p += sprintf(p, date_format, t.tm_mday, months[t.tm_mon], t.tm_year + 1900, t.tm_hour, t.tm_min,
                 t.tm_sec);
    p += sprintf(p, " %c%02d%02d", zone < 0 ? '-' : '+', abs(zone) / 60, abs(zone) % 60);
    if (with_zone_name) {
        tzset();
        const char *name = (daylight && t.tm_isdst > 0) ? tzname[1] : tzname[0];
        if (name && *name) sprintf(p, " (%.50s)", name);
    }
}

OS2_EXPORT void rfc822_date(char *date) {
    format_current_date(date, "%s, ", "%d %s %d %02d:%02d:%02d", 1);
}

OS2_EXPORT void rfc822_fixed_date(char *date) {
    format_current_date(date, nullptr, "%02d %s %4d %02d:%02d:%02d", 0);
}

OS2_EXPORT void internal_date(char *date) {
    format_current_date(date, nullptr, "%02d-%s-%d %02d:%02d:%02d", 0);
}

}  // extern "C"
