/*
 * Breaks a system_clock moment into UTC fields with each platform's reentrant gmtime, then formats
 * them as ISO 8601 text ending in Z.
 */
#include "utc_time.h"

#include <cstdio>

namespace velmora {

std::tm UtcFields(std::chrono::system_clock::time_point time)
{
    const std::time_t seconds = std::chrono::system_clock::to_time_t(time);
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &seconds);
#else
    gmtime_r(&seconds, &utc);
#endif
    return utc;
}

std::string UtcText(std::chrono::system_clock::time_point time, bool milliseconds)
{
    const std::tm utc = UtcFields(time);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &utc);
    std::string out = text;
    if (milliseconds) {
        // Milliseconds since the epoch modulo 1000 give the fraction: 1234567 ms yields 567,
        // written as .567.
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count() % 1000;
        std::snprintf(text, sizeof text, ".%03d", static_cast<int>(ms));
        out += text;
    }
    return out + "Z";
}

}  // namespace velmora
