// Local time stamps as the command log writes them.
#pragma once

#include <chrono>
#include <string>

using TimePoint = std::chrono::system_clock::time_point;

// The 17-character local time stamp "YYYYMMDD HH:MM:SS", e.g. "20240305 09:05:02".
std::string FormatTimestamp(TimePoint when);
