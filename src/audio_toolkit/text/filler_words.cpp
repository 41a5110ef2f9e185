/*
 * Cleans a transcript in four steps: filler words go first, then stuttered repeats shrink to one
 * word, then runs of white space become one space, and the ends are trimmed. The fillers come from
 * the caller's list or from a built-in one picked by language prefix, and each becomes its own
 * pattern, applied to the text the previous pattern left. Removal has to precede the repeat step,
 * because taking out a filler can bring repeated words together.
 */
#include <cstddef>
#include <string>

#include "audio_toolkit/text/text.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "format/utf8.hpp"

namespace sorvi::audio_toolkit {

namespace {

// A word of at most this many bytes (lower-cased) repeated three or more times is a stutter.
constexpr std::size_t kMaxStutterBytes = 2;
constexpr std::size_t kMinStutterRun = 3;

// Prefix slots a list doesn't fill stay empty views, and get_filler_words skips them so that an
// empty language falls back instead of matching one.
struct FillerList {
    std::string_view prefixes[3];
    std::vector<std::string_view> words;
};

const std::vector<FillerList>& filler_lists() {
    static const std::vector<FillerList> lists = {
        {{"en"}, {"uh", "um", "uhm", "umm", "uhh", "uhhh", "ah", "hmm", "hm", "mmm", "mm", "mh", "eh", "ehh", "ha"}},
        {{"es"}, {"ehm", "mmm", "hmm", "hm"}},
        {{"pt"}, {"ahm", "hmm", "mmm", "hm"}},
        {{"fr"}, {"euh", "hmm", "hm", "mmm"}},
        {{"de"}, {"äh", "ähm", "hmm", "hm", "mmm"}},
        {{"it", "cs"}, {"ehm", "hmm", "mmm", "hm"}},
        {{"pl", "tr", "vi"}, {"hmm", "mmm", "hm"}},
        {{"ru", "uk"}, {"хм", "ммм", "hmm", "mmm"}},
        {{"ar", "ja", "ko"}, {"hmm", "mmm"}},
        {{"zh"}, {"hmm", "mmm"}},
    };
    return lists;
}

// Every other prefix, "auto" included: the English list without "um", "eh" and "ha".
const std::vector<std::string_view> kFallbackFillers = {"uh",  "uhm", "umm", "uhh", "uhhh", "ah",
                                                        "hmm", "hm",  "mmm", "mm",  "mh",   "ehh"};

// Without a separator the search gives npos and the whole tag is the prefix: "pt-BR" gives "pt",
// "pt" stays "pt". Case is kept, so "EN" matches no list.
std::string_view language_prefix(std::string_view language) {
    return language.substr(0, language.find_first_of("-_"));
}

// The boundaries keep "um" from matching inside "umm" or "album". In "Well, um, yes" the match is
// "um,", which leaves two spaces for the later steps to close up.
std::optional<Regex> filler_regex(const std::string& word) {
    auto compiled = Regex::compile("(?i)\\b" + Regex::escape(word) + "\\b[,.]?");
    if (!compiled) return std::nullopt;
    return std::move(compiled.value());
}

// The limit counts UTF-8 bytes, not letters: "no" and "ä" take two bytes and qualify, "хм" takes
// four and doesn't. The letter test keeps repeated numbers such as "5 5 5" intact.
bool is_stutter_word(const std::string& lower) {
    if (lower.empty() || lower.size() > kMaxStutterBytes) return false;
    for (char32_t c : unicode::decode(lower))
        if (!unicode::is_alphabetic(c)) return false;
    return true;
}

// A short word said three or more times in a row keeps only its first occurrence.
std::string collapse_repeats(const std::string& text) {
    const std::vector<std::string_view> words = unicode::split_whitespace(text);
    if (words.empty()) return text;
    std::vector<std::string> lower;
    lower.reserve(words.size());
    for (auto word : words) lower.push_back(unicode::to_lower(word));

    std::string out;
    auto append = [&out](std::string_view word) {
        if (!out.empty()) out += ' ';
        out += word;
    };
    std::size_t i = 0;
    while (i < words.size()) {
        if (!is_stutter_word(lower[i])) {
            append(words[i++]);
            continue;
        }
        std::size_t run = 1;
        while (i + run < words.size() && lower[i + run] == lower[i]) ++run;
        if (run >= kMinStutterRun) {
            append(words[i]);
        } else {
            // A run of two may be intended, as in "no no", so all its words are kept.
            for (std::size_t k = 0; k < run; ++k) append(words[i + k]);
        }
        i += run;
    }
    return out;
}

}  // namespace

std::vector<std::string> get_filler_words(std::string_view language) {
    const std::string_view prefix = language_prefix(language);
    const std::vector<std::string_view>* chosen = &kFallbackFillers;
    for (const auto& list : filler_lists()) {
        for (auto p : list.prefixes) {
            if (!p.empty() && p == prefix) chosen = &list.words;
        }
    }
    return {chosen->begin(), chosen->end()};
}

std::vector<Regex> build_filler_regexes(const std::vector<std::string>& words) {
    std::vector<Regex> regexes;
    regexes.reserve(words.size());
    for (const auto& word : words) {
        if (auto regex = filler_regex(format::utf8_lossy(word))) regexes.push_back(std::move(*regex));
    }
    return regexes;
}

const Regex& multi_space_regex() {
    static const Regex regex = Regex::compile("\\s{2,}").value();
    return regex;
}

std::string filter_transcription_output(std::string_view text, std::string_view language,
                                        const std::optional<std::vector<std::string>>& custom_filler_words) {
    // An empty custom list yields no patterns, yet the repeat and white-space steps still run.
    const std::vector<std::string> fillers = custom_filler_words ? *custom_filler_words : get_filler_words(language);
    std::string filtered = format::utf8_lossy(text);
    for (const auto& regex : build_filler_regexes(fillers)) filtered = regex.replace_all(filtered, "");
    filtered = collapse_repeats(filtered);
    filtered = multi_space_regex().replace_all(filtered, " ");
    return std::string(unicode::trim_whitespace(filtered));
}

}  // namespace sorvi::audio_toolkit
