#include "recordTime.h"

#include <cstdio>

// The calendar arithmetic of <chrono> rather than gmtime: it is the same on
// every platform, needs no thread-safe variant, and handles any time point.
std::string recordTime_iso(std::chrono::system_clock::time_point time)
{
    using namespace std::chrono;
    // Four-digit years only, as ISO 8601 writes them without an agreement.
    const sys_days first = year{0} / January / 1;
    const sys_days past = year{10000} / January / 1;
    auto ms = floor<milliseconds>(time);
    if (ms < first)
        ms = first;
    else if (ms >= past)
        ms = past - milliseconds{1};
    const sys_days day = floor<days>(ms);
    const year_month_day date{day};
    const hh_mm_ss<milliseconds> clock{ms - day};
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ",
                  static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                  static_cast<unsigned>(date.day()), static_cast<int>(clock.hours().count()),
                  static_cast<int>(clock.minutes().count()),
                  static_cast<int>(clock.seconds().count()),
                  static_cast<int>(clock.subseconds().count()));
    return text;
}
