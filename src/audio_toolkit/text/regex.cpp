// Wraps PCRE2 behind a small value type: compile builds a shared, immutable pattern, replace_all
// runs it over a subject, and escape prepares plain text for use inside a pattern. The code unit
// width has to be defined before the PCRE2 header is included, since it selects the 8-bit
// functions used here.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "audio_toolkit/text/regex.hpp"

#include <pcre2.h>

#include <fmt/format.h>

namespace sorvi::audio_toolkit {

// Copies of a Regex share one Code through the shared pointer, and the last one to go frees the
// PCRE2 pattern.
struct Regex::Code {
    pcre2_code* code = nullptr;
    ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_message(int code) {
    PCRE2_UCHAR buffer[256];
    const int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // A negative length means PCRE2 has no text for the code or the buffer is too small, so the
    // bare number is reported.
    if (length < 0) return fmt::format("PCRE2 error {}", code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

Result<Regex> Regex::compile(std::string_view pattern) {
    int error_code = 0;
    PCRE2_SIZE error_offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP, &error_code, &error_offset, nullptr);
    if (code == nullptr)
        return err(fmt::format("{} at offset {}", pcre2_message(error_code), error_offset));
    auto owned = std::make_shared<Code>();
    owned->code = code;
    return Regex(std::move(owned));
}

std::string Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    // A first pass into a buffer of the subject's size usually suffices; otherwise PCRE2 reports
    // the length it needs and the second pass gets exactly that.
    const auto subject_ptr = reinterpret_cast<PCRE2_SPTR>(subject.data());
    const auto replacement_ptr = reinterpret_cast<PCRE2_SPTR>(replacement.data());
    // The literal flag keeps "$" in the replacement from being read as a group reference; the
    // overflow flag makes PCRE2 report the needed size when the buffer is too short.
    const std::uint32_t options =
        PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_LITERAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
    // The extra unit holds the terminating zero PCRE2 writes. Replacing "a" by "xyz" in "aa"
    // starts with 3 units, learns that 7 are needed, and the second pass succeeds with a length of
    // 6, the zero not counted.
    std::string out(subject.size() + 1, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        const int rc = pcre2_substitute(code_->code, subject_ptr, subject.size(), 0, options, nullptr, nullptr,
                                        replacement_ptr, replacement.size(),
                                        reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        out.assign(length, '\0');
    }
    return std::string(subject);
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Bytes from 0x80 up are parts of multi-byte characters and must stay unbroken. Letters
        // and digits stay bare because a backslash would give them a special meaning, as in "\b";
        // "e.g." becomes "e\.g\.".
        const bool plain = byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
                           (byte >= 'A' && byte <= 'Z') || byte == '_';
        if (!plain) out += '\\';
        out += c;
    }
    return out;
}

}  // namespace sorvi::audio_toolkit
