#pragma once
// The one layout of a log line, shared by the console and the file:
// "[2026-12-16][21:53:11][INFO][sorvi_app_lib::settings] message" (UTC, no line end).
#include <chrono>
#include <string>
#include <string_view>

#include "log/log.hpp"

namespace sorvi::logging {

std::string format_line(std::chrono::system_clock::time_point time, log::Level level, std::string_view target,
                        std::string_view message);

}  // namespace sorvi::logging
