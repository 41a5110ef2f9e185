/*
 * Replaces words of a text that look or sound like a custom word by that custom word. The custom
 * words are first brought into a comparable form; then the text is walked from left to right, and
 * at each position a window of up to three words is joined into one candidate and scored against
 * all of them. A hit writes the stored spelling with the window's outer punctuation and the case
 * of its first word, and the walk goes on behind the window. Without a hit the word is copied
 * unchanged.
 */
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>

#include "audio_toolkit/text/text.hpp"
#include "audio_toolkit/text/unicode.hpp"
#include "format/utf8.hpp"

namespace sorvi::audio_toolkit {

namespace {

// Candidates longer than this (in bytes) are never replaced: no custom word is that long.
constexpr std::size_t kMaxCandidateBytes = 50;
// In words: a custom word is still found when the text has it split into up to three pieces.
constexpr std::size_t kMaxWindow = 3;
// A phonetic match makes a candidate this much closer.
constexpr double kSoundexFactor = 0.3;

struct Target {
    // Points into the caller's list, which must outlive the targets and stay unchanged.
    const std::string* stored;  // written into the text as it is
    std::string form;           // lower case, spaces removed: what candidates are compared with
    std::u32string chars;
    std::u32string code;
};

// Edit distance in characters (insertion, deletion, substitution each cost 1), one row at a time.
std::size_t levenshtein(std::u32string_view a, std::u32string_view b) {
    // Before step i, row[j] is the distance between the first i - 1 characters of a and the first
    // j of b; the step overwrites it from left to right.
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // The old row[j] is the cell above now and the diagonal one for the next j, so it is
            // saved before being overwritten.
            const std::size_t above = row[j];
            const std::size_t substitution = diagonal + (a[i - 1] == b[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitution});
            diagonal = above;
        }
    }
    return row[b.size()];
}

// Knows lower-case letters only, so callers pass lower-cased text. The character '0' for vowels
// and everything else is not the value 0: it stays in the list for a while as a separator, whereas
// h and w vanish at once.
char32_t soundex_digit(char32_t c) {
    switch (c) {
        case U'b': case U'f': case U'p': case U'v':
            return U'1';
        case U'c': case U'g': case U'j': case U'k': case U'q': case U's': case U'x': case U'z':
            return U'2';
        case U'd': case U't':
            return U'3';
        case U'l':
            return U'4';
        case U'm': case U'n':
            return U'5';
        case U'r':
            return U'6';
        case U'h': case U'w':
            return 0;  // dropped
        default:
            return U'0';
    }
}

std::vector<Target> prepare_targets(const std::vector<std::string>& custom_words) {
    std::vector<Target> targets;
    targets.reserve(custom_words.size());
    for (const auto& word : custom_words) {
        std::string form = unicode::to_lower(format::utf8_lossy(word));
        // Candidates are joined without spaces, so an entry of several words must lose its own to
        // be comparable.
        std::erase(form, ' ');
        // An empty entry (only possible by editing the settings file) has nothing to compare.
        if (form.empty()) continue;
        Target target{&word, form, unicode::decode(form), {}};
        target.code = soundex(target.chars);
        targets.push_back(std::move(target));
    }
    return targets;
}

// The window's comparison text: each word without its surrounding punctuation, lower-cased,
// concatenated (word by word, so a final sigma stays final).
std::string candidate_of(const std::vector<std::string_view>& words, std::size_t first, std::size_t count) {
    std::string candidate;
    for (std::size_t k = first; k < first + count; ++k) {
        const std::string_view word = words[k];
        const auto [prefix, suffix] = split_punctuation(word);
        if (prefix.size() == word.size()) continue;  // only punctuation: nothing remains
        candidate += unicode::to_lower(word.substr(prefix.size(), word.size() - prefix.size() - suffix.size()));
    }
    return candidate;
}

// The lowest-scoring target below the threshold; the earlier one on a tie.
const Target* best_target(const std::string& candidate, const std::vector<Target>& targets, double threshold) {
    const std::u32string chars = unicode::decode(candidate);
    const std::u32string code = soundex(chars);
    const Target* best = nullptr;
    double best_score = 0.0;
    for (const auto& target : targets) {
        // Lengths in bytes, distance in characters: non-ASCII letters lower a score.
        const auto a = static_cast<double>(candidate.size());
        const auto b = static_cast<double>(target.form.size());
        const double m = std::max(a, b);
        // Skips pairs whose lengths differ too much: 5 and 8 bytes differ by 3, more than the 2
        // allowed, while 9 and 12 are still compared because a quarter of 12 is 3.
        if (std::fabs(a - b) > std::max(0.25 * m, 2.0)) continue;
        // "colour" against "color" has distance 1 over 6 bytes, 0.167; both have the code c460,
        // which lowers the score to 0.05. The divisor is never 0, since empty candidates and empty
        // targets are left out beforehand.
        double score = static_cast<double>(levenshtein(chars, target.chars)) / m;
        if (code == target.code) score *= kSoundexFactor;
        // The comparison is strict, so a threshold of 0 replaces nothing, not even an exact match.
        if (score < threshold && (best == nullptr || score < best_score)) {
            best = &target;
            best_score = score;
        }
    }
    return best;
}

bool all_uppercase(std::string_view word) {
    const std::u32string chars = unicode::decode(word);
    return !chars.empty() && std::all_of(chars.begin(), chars.end(), unicode::is_uppercase);
}

bool starts_uppercase(std::string_view word) {
    const std::u32string chars = unicode::decode(word);
    return !chars.empty() && unicode::is_uppercase(chars.front());
}

// Only the outer punctuation survives, that between the window's words is dropped. An outer word
// of punctuation alone counts wholly as prefix or suffix: "( colour )" becomes "(color)".
std::string replacement(std::string_view first_word, std::string_view last_word, const std::string& target) {
    const auto prefix = split_punctuation(first_word).first;
    const auto suffix = split_punctuation(last_word).second;
    std::string cased;
    if (all_uppercase(first_word)) cased = unicode::to_upper(target);
    else if (starts_uppercase(first_word)) cased = unicode::capitalize_first_single(target);
    else cased = target;
    return std::string(prefix) + cased + std::string(suffix);
}

}  // namespace

// Gives the first character as it is, then three digits: "banana" becomes b05050, then b55, then
// b550. Empty text gives an empty code.
std::u32string soundex(std::u32string_view text) {
    if (text.empty()) return {};
    std::u32string entries(1, text.front());
    for (char32_t c : text.substr(1))
        if (const char32_t digit = soundex_digit(c)) entries.push_back(digit);
    // Equal neighbours merge while the zeros are still there, so a vowel keeps two equal digits
    // apart; erasing the zeros first would turn "banana" into b500.
    entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
    std::erase(entries, U'0');
    // Cuts longer codes as well as padding shorter ones.
    entries.resize(4, U'0');
    return entries;
}

// Both results are views into the word, which must outlive them. Punctuation inside stays
// untouched: "(re-use)," gives "(" and "),".
std::pair<std::string_view, std::string_view> split_punctuation(std::string_view word) {
    const auto chars = unicode::char_spans(word);
    std::size_t lead = 0;
    while (lead < chars.size() && !unicode::is_alphanumeric(chars[lead].c)) ++lead;
    // Without a letter or digit both parts are the whole word; candidate_of recognises this by the
    // prefix being as long as the word.
    if (lead == chars.size()) return {word, word};
    std::size_t trail = chars.size();
    while (trail > lead && !unicode::is_alphanumeric(chars[trail - 1].c)) --trail;
    const std::size_t prefix_end = chars[lead].offset;
    const std::size_t suffix_start = chars[trail - 1].offset + chars[trail - 1].length;
    return {word.substr(0, prefix_end), word.substr(suffix_start)};
}

std::string apply_custom_words(std::string_view text, const std::vector<std::string>& custom_words,
                               double threshold) {
    const std::vector<Target> targets = prepare_targets(custom_words);
    const std::string valid = format::utf8_lossy(text);
    // The words are views into valid, which therefore has to live until the output has been copied
    // from them.
    const std::vector<std::string_view> words = unicode::split_whitespace(valid);

    std::vector<std::string> output;
    output.reserve(words.size());
    std::size_t i = 0;
    while (i < words.size()) {
        bool replaced = false;
        // The widest window goes first, so that a custom word split in the text is taken whole
        // before one of its pieces can match alone.
        for (std::size_t n = kMaxWindow; n >= 1 && !replaced; --n) {
            if (i + n > words.size()) continue;
            const std::string candidate = candidate_of(words, i, n);
            if (candidate.empty() || candidate.size() > kMaxCandidateBytes) continue;
            if (const Target* target = best_target(candidate, targets, threshold)) {
                output.push_back(replacement(words[i], words[i + n - 1], *target->stored));
                i += n;
                replaced = true;
            }
        }
        if (!replaced) output.emplace_back(words[i++]);
    }

    // Joining with single spaces means that runs of whitespace and line breaks collapse even where
    // nothing was replaced.
    std::string result;
    for (std::size_t k = 0; k < output.size(); ++k) {
        if (k > 0) result += ' ';
        result += output[k];
    }
    return result;
}

}  // namespace sorvi::audio_toolkit
