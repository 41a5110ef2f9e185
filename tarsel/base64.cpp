#include "tarsel/base64.hpp"

#include <climits>
#include <string>

#include <openssl/evp.h>

namespace tarsel {

std::optional<std::string> decode_base64(std::string_view text) {
    if (text.size() % 4 != 0 || text.size() > static_cast<std::size_t>(INT_MAX)) return std::nullopt;
    if (text.empty()) return std::string();
    const int length = static_cast<int>(text.size());
    std::string bytes(text.size() / 4 * 3, '\0');
    const int decoded = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                                        reinterpret_cast<const unsigned char*>(text.data()), length);
    if (decoded < 0) return std::nullopt;
    // EVP_DecodeBlock writes the padding as zero bytes.
    std::size_t padding = 0;
    if (text.ends_with("==")) padding = 2;
    else if (text.ends_with("=")) padding = 1;
    if (static_cast<std::size_t>(decoded) < padding) return std::nullopt;
    bytes.resize(static_cast<std::size_t>(decoded) - padding);

    // OpenSSL is lenient (white space, padding inside, non-zero trailing bits); only a text that
    // encodes back to itself is the canonical form.
    std::string encoded(text.size() + 1, '\0');
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                        reinterpret_cast<const unsigned char*>(bytes.data()),
                                        static_cast<int>(bytes.size()));
    if (written < 0 || std::string_view(encoded.data(), static_cast<std::size_t>(written)) != text) return std::nullopt;
    return bytes;
}

}  // namespace tarsel
