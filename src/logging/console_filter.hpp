#pragma once
// The console's filter: directives read once at start from the log-directive environment
// variable ("warn,sorvi_app_lib=debug"), matched by target prefix, fixed for the process.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "log/log.hpp"

namespace sorvi::logging {

enum class LevelFilter : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

struct Directive {
    std::optional<std::string> target;  // a prefix of record targets; none matches every target
    LevelFilter level;
    bool operator==(const Directive&) const = default;
};

class ConsoleFilter {
public:
    // Orders the directives by the length of their target, shortest first (no target counts as
    // 0); equal lengths keep their given order.
    explicit ConsoleFilter(std::vector<Directive> directives);

    // Info and above for every target.
    static ConsoleFilter info_for_all();

    // The last directive whose target is a prefix of `target` (or that has none) decides; a
    // record no directive matches is not shown.
    bool enabled(log::Level level, std::string_view target) const;

    const std::vector<Directive>& directives() const { return directives_; }

private:
    std::vector<Directive> directives_;
};

// Parses "level", "target", "target=level" entries separated by commas, optionally followed by
// "/" and a regular expression (validated, not used). A value that yields no directive means
// error for every target.
Result<ConsoleFilter> parse_log_directives(std::string_view value);

struct ConsoleFilterChoice {
    ConsoleFilter filter;
    std::optional<std::string> warning;  // to be logged once logging is installed
};

// The filter for the variable's value (`value` is nullptr when the variable is unset). Unset,
// not UTF-8, empty or blank: info for all, silently. Invalid: info for all and a warning.
ConsoleFilterChoice console_filter_from_env(std::string_view variable_name, const char* value);

}  // namespace sorvi::logging
