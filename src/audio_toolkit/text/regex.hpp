#pragma once
// A compiled PCRE2 expression for UTF-8 text with Unicode semantics: "\b" and "\w" by Unicode
// word characters, "\s" by Unicode white space, "(?i)" by Unicode case folding. Compiled code is
// read-only, so one expression may be used from several threads at once.
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvi::audio_toolkit {

class Regex {
public:
    // The compiled pattern, or PCRE2's message with the offset of the fault.
    static Result<Regex> compile(std::string_view pattern);

    // The text with every match replaced by `replacement`, taken literally. The subject must be
    // well-formed UTF-8 (format::utf8_lossy); a subject PCRE2 refuses comes back unchanged.
    std::string replace_all(std::string_view subject, std::string_view replacement) const;

    // The pattern that matches `text` literally: every ASCII character other than a letter, a
    // digit or "_" is escaped.
    static std::string escape(std::string_view text);

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

}  // namespace sorvi::audio_toolkit
