#pragma once
// Standard Base64 (RFC 4648 alphabet, padded).
#include <optional>
#include <string>
#include <string_view>

namespace tarsel {

// The decoded bytes, or nothing when `text` is not canonical padded Base64: a length that is not
// a multiple of four, a character outside the alphabet, misplaced padding, stray white space, or
// set bits after the last full byte.
std::optional<std::string> decode_base64(std::string_view text);

}  // namespace tarsel
