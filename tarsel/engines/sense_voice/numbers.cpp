#include "engines/sense_voice/numbers.hpp"

#include <charconv>
#include <cstdlib>
#include <system_error>

namespace tarsel::sense_voice {

sorvi::Result<float, std::string> parse_float(std::string_view text) {
    if (text.empty()) return sorvi::err("cannot parse float from empty string");
    std::string_view body = text;
    // from_chars takes a minus sign but not a plus, and one sign at most is allowed.
    if (body.front() == '+') {
        body.remove_prefix(1);
        if (body.empty() || body.front() == '+' || body.front() == '-') return sorvi::err("invalid float literal");
    }
    // from_chars would also take "nan(...)".
    if (body.find('(') != std::string_view::npos) return sorvi::err("invalid float literal");
    float value = 0.0f;
    auto [end, ec] = std::from_chars(body.data(), body.data() + body.size(), value, std::chars_format::general);
    if (end != body.data() + body.size()) return sorvi::err("invalid float literal");
    if (ec == std::errc::result_out_of_range) {
        // The text is a well-formed number; strtof rounds it to an infinity or to zero.
        const std::string copy(body);
        return std::strtof(copy.c_str(), nullptr);
    }
    if (ec != std::errc()) return sorvi::err("invalid float literal");
    return value;
}

}  // namespace tarsel::sense_voice
