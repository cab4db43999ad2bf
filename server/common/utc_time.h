// Moments in UTC as the log, the files and the operator's tables write them. Safe on any thread:
// the shutdown's backstop and the NATS and history workers log too.
#pragma once

#include <chrono>
#include <ctime>
#include <string>

namespace velmora {

// The calendar fields of `time` in UTC.
std::tm UtcFields(std::chrono::system_clock::time_point time);

// "2026-12-11T14:02:03Z", or with milliseconds "2026-12-11T14:02:03.123Z".
std::string UtcText(std::chrono::system_clock::time_point time, bool milliseconds = false);

}  // namespace velmora
