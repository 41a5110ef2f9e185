/*
 * Turns the text of an environment variable into the rules that decide which log records the
 * console shows. The raw value is checked for null, bad UTF-8 and blankness first, then cut at '/'
 * and ',' and '=' into directives, which the filter sorts once when it is built. Each later query
 * walks that sorted list from its end and stops at the first match. Parse errors travel back as
 * results and end as a warning text beside a usable info-level filter, so a bad value does not
 * stop the caller.
 */
#include "logging/console_filter.hpp"

#include <algorithm>
#include <array>
#include <regex>

#include <fmt/format.h>

#include "format/utf8.hpp"

namespace sorvi::logging {
namespace {

// Unicode White_Space, so a value copied with a no-break space still counts as blank.
bool is_whitespace(char32_t cp) {
    return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
           (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
           cp == 0x205F || cp == 0x3000;
}

// Returns a view into the caller's buffer, so the result lives no longer than `text` does. Bytes
// that do not decode count as content and end the trimming.
std::string_view trim(std::string_view text) {
    while (!text.empty()) {
        auto cp = format::decode_utf8(text, 0);
        if (!cp || !is_whitespace(cp->value)) break;
        text.remove_prefix(cp->length);
    }
    while (!text.empty()) {
        // Step back to the first byte of the last code point.
        std::size_t start = text.size() - 1;
        // Continuation bytes look like 10xxxxxx; the step back stops after four bytes, the longest
        // UTF-8 sequence.
        while (start > 0 && text.size() - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
            --start;
        auto cp = format::decode_utf8(text, start);
        // The decoded code point must reach exactly to the end, otherwise stray bytes follow it
        // and nothing may be cut.
        if (!cp || start + cp->length != text.size() || !is_whitespace(cp->value)) break;
        text.remove_suffix(cp->length);
    }
    return text;
}

// Keeps empty parts and returns at least one, even for empty text: "a,,b" gives "a", "" and "b".
// Callers rely on this when they read element 0 unchecked.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        const auto end = text.find(separator, start);
        if (end == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
}

// The size check has to come first, because this form of std::equal reads as many characters from
// `b` as `a` has.
bool equals_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; };
               return lower(x) == lower(y);
           });
}

// Only whole names match, in either case: "WARN" is a level, "warning" is not.
std::optional<LevelFilter> parse_level(std::string_view text) {
    static constexpr std::array<std::pair<std::string_view, LevelFilter>, 6> kNames{{
        {"off", LevelFilter::Off},
        {"error", LevelFilter::Error},
        {"warn", LevelFilter::Warn},
        {"info", LevelFilter::Info},
        {"debug", LevelFilter::Debug},
        {"trace", LevelFilter::Trace},
    }};
    for (const auto& [name, level] : kNames)
        if (equals_ignoring_ascii_case(text, name)) return level;
    return std::nullopt;
}

std::size_t target_length(const Directive& d) { return d.target ? d.target->size() : 0; }

}  // namespace

// The order is what lets `enabled` take the most specific rule first; the stable sort makes the
// later of two equal targets win.
ConsoleFilter::ConsoleFilter(std::vector<Directive> directives) : directives_(std::move(directives)) {
    std::stable_sort(directives_.begin(), directives_.end(),
                     [](const Directive& a, const Directive& b) { return target_length(a) < target_length(b); });
}

ConsoleFilter ConsoleFilter::info_for_all() { return ConsoleFilter({{std::nullopt, LevelFilter::Info}}); }

bool ConsoleFilter::enabled(log::Level level, std::string_view target) const {
    for (auto it = directives_.rbegin(); it != directives_.rend(); ++it) {
        // The prefix is plain text, so "sorvi" also covers "sorvi_app_lib". With
        // "warn,sorvi_app_lib=debug", info (3) passes for "sorvi_app_lib::settings" (3 <= 4) but
        // not for other targets (3 <= 2 fails).
        if (!it->target || target.substr(0, it->target->size()) == *it->target)
            return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(it->level);
    }
    return false;
}

Result<ConsoleFilter> parse_log_directives(std::string_view value) {
    const auto sections = split(value, '/');
    if (sections.size() > 2) return err(fmt::format("invalid logging spec '{}' (too many '/'s)", value));

    std::vector<Directive> directives;
    for (const auto raw_entry : split(sections[0], ',')) {
        const auto entry = trim(raw_entry);
        // Tolerates doubled or trailing commas, as in "warn,,".
        if (entry.empty()) continue;
        const auto parts = split(entry, '=');
        if (parts.size() == 1) {
            // A level name alone applies to every target; any other word is a target at trace.
            if (auto level = parse_level(parts[0]))
                directives.push_back({std::nullopt, *level});
            else
                directives.push_back({std::string(parts[0]), LevelFilter::Trace});
        } else if (parts.size() == 2) {
            const auto level_text = trim(parts[1]);
            if (level_text.empty()) {
                directives.push_back({std::string(parts[0]), LevelFilter::Trace});
            } else if (auto level = parse_level(level_text)) {
                directives.push_back({std::string(parts[0]), *level});
            } else {
                return err(fmt::format("invalid logging spec '{}'", level_text));
            }
        } else {
            return err(fmt::format("invalid logging spec '{}'", entry));
        }
    }

    if (sections.size() == 2) {
        // The expression filters nothing on the console; it is only checked so a mistyped
        // value is reported instead of silently half-applied.
        try {
            std::regex check{std::string(sections[1])};
        } catch (const std::regex_error& e) {
            return err(fmt::format("invalid regex filter - {}", e.what()));
        }
    }

    // Reached with values such as "," or "/abc", which are not blank yet name no directive.
    if (directives.empty()) directives.push_back({std::nullopt, LevelFilter::Error});
    return ConsoleFilter(std::move(directives));
}

ConsoleFilterChoice console_filter_from_env(std::string_view variable_name, const char* value) {
    if (value == nullptr) return {ConsoleFilter::info_for_all(), std::nullopt};
    const std::string_view text(value);
    // Checking the encoding here also means the warning below quotes only valid UTF-8.
    if (!format::is_valid_utf8(text) || trim(text).empty()) return {ConsoleFilter::info_for_all(), std::nullopt};

    auto parsed = parse_log_directives(text);
    if (!parsed) {
        return {ConsoleFilter::info_for_all(),
                fmt::format("Invalid {} value '{}': {}. Falling back to info-level console logging", variable_name,
                            text, parsed.error())};
    }
    return {std::move(parsed.value()), std::nullopt};
}

}  // namespace sorvi::logging
