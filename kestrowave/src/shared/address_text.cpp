/*
 * Prepares text for logs and messages: numbers that keep a visible decimal part, and addresses
 * with their passwords masked. Both functions depend on their argument alone.
 */
#include "kestrowave/shared/address_text.hpp"

#include <charconv>
#include <cmath>

namespace kestrowave {

std::string format_rate(double rate) {
    char buf[64];
    const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, rate);
    std::string text(buf, ec == std::errc() ? end : buf);
    // to_chars gives the shortest text that reads back as the same value, so 16000.0 comes out as
    // "16000" and gains ".0", while 0.5 and 1e+30 stay as they are. Infinity and NaN are left
    // alone.
    if (std::isfinite(rate) && text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

std::string redact_credentials(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto scheme = text.find("://", pos);
        if (scheme == std::string_view::npos) break;
        const auto authority_start = scheme + 3;
        auto authority_end = text.find_first_of("/?# \t\r\n", authority_start);
        if (authority_end == std::string_view::npos) authority_end = text.size();
        const auto authority = text.substr(authority_start, authority_end - authority_start);
        out.append(text.substr(pos, authority_start - pos));
        const auto at = authority.rfind('@');
        const auto colon = at == std::string_view::npos ? std::string_view::npos : authority.substr(0, at).find(':');
        if (colon != std::string_view::npos) {
            out.append(authority.substr(0, colon));
            out.append(":***");
            out.append(authority.substr(at));
        } else {
            out.append(authority);
        }
        pos = authority_end;
    }
    out.append(text.substr(pos));
    return out;
}

}  // namespace kestrowave
