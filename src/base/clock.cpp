/*
 * Formats a time point in the local time zone, dropping any part below a second.
 */
#include "base/clock.h"

#include <ctime>

#include <fmt/format.h>

std::string FormatTimestamp(TimePoint when) {
    std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    ::localtime_r(&seconds, &local);
    // tm_year counts from 1900 and tm_mon from zero, hence the offsets.
    return fmt::format("{:04}{:02}{:02} {:02}:{:02}:{:02}", local.tm_year + 1900, local.tm_mon + 1,
                       local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
}
