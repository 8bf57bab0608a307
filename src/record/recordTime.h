// recordTime: the time stamps of the run record and the events.
#pragma once

#include <chrono>
#include <string>

// A time as ISO 8601 in UTC with milliseconds: "2026-12-18T09:14:03.127Z"
// (truncated to the millisecond; held to the years 0000 to 9999).
std::string recordTime_iso(std::chrono::system_clock::time_point time);
