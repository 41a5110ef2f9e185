#pragma once
// The program's logging: console filter from the environment, the file log level, the line
// layout and the logger that writes both targets.
#include "logging/app_logger.hpp"
#include "logging/console_filter.hpp"
#include "logging/file_log_level.hpp"
#include "logging/line_format.hpp"
