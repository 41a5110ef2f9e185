#pragma once
// The standard reason phrases of HTTP status codes, for error texts that show a status the way
// people know it ("429 Too Many Requests").
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sorvi::http {

// The registered phrase of `code`, or nothing for a code without one.
std::optional<std::string_view> canonical_reason(std::uint16_t code);

// "<code> <phrase>", with "<unknown status code>" as the phrase of a code without one.
std::string status_text(std::uint16_t code);

}  // namespace sorvi::http
