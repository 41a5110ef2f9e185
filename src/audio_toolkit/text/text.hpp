#pragma once
// The two filters that clean an engine's transcript before it leaves the transcription manager,
// in this order: the custom-word correction (only when the custom-word list is not empty), then
// the filler-word filter (always). Pure text functions: the caller passes the settings it read,
// and every call builds its targets and patterns afresh, so a settings change applies to the
// next transcription. Neither fails on any input; invalid UTF-8 reads as U+FFFD.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "audio_toolkit/text/regex.hpp"

namespace sorvi::audio_toolkit {

// Replaces a word, or a run of two or three words, by the closest custom word whose score
// (normalised edit distance, reduced when the Soundex codes agree) is below `threshold`,
// keeping the leading and trailing punctuation and the capitalisation of the replaced words.
// The words of the result are joined with single spaces.
std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold);

// Removes filler words (`custom_filler_words` when present, an empty list disabling removal;
// else the list of the language), collapses a short word repeated three or more times to one,
// and normalises white space.
std::string filter_transcription_output(std::string_view text, std::string_view language,
                                        const std::optional<std::vector<std::string>>& custom_filler_words);

// The built-in filler list of the language's prefix (the part before the first "-" or "_").
std::vector<std::string> get_filler_words(std::string_view language);

// One case-insensitive pattern per word: the word between Unicode word boundaries, with at most
// one following "," or "."; a word whose pattern does not compile is skipped.
std::vector<Regex> build_filler_regexes(const std::vector<std::string>& words);

// The expression "\s{2,}", compiled on first use and shared by every call.
const Regex& multi_space_regex();

// The leading and the trailing run of non-alphanumeric characters of one word. A word made only
// of such characters is both.
std::pair<std::string_view, std::string_view> split_punctuation(std::string_view word);

// The four-character Soundex code of a lower-case text; the first character is kept as it is.
// Empty for an empty text.
std::u32string soundex(std::u32string_view text);

}  // namespace sorvi::audio_toolkit
