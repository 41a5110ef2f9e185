/*
 * Turns vocabulary text into a token table indexed by id, and turns decoded tokens with their
 * start times into cleaned text and timed segments. sentence_segments drives the timed path:
 * tokens get an end time, are grouped into words at a leading space or word marker, then into
 * sentences at punctuation, and each sentence becomes a segment. parse_vocabulary rewrites the
 * word marker as a space, and both the grouping and clean_text depend on those spaces. The one
 * piece of shared state is the compiled spacing pattern, built on first use.
 */
#include "tarsel/engines/parakeet/decoding.hpp"

// Must come before the include: PCRE2 uses it to map the unsuffixed names to its 8-bit functions,
// which take the bytes of a std::string.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <limits>
#include <memory>
#include <new>
#include <stdexcept>

#include <fmt/format.h>

#include "tarsel/invariant.hpp"
#include "tarsel/text.hpp"

namespace tarsel::parakeet {
namespace {

// Takes one optional '+' and then decimal digits only. Empty text, a lone '+', a minus sign or a
// stray character gives nullopt instead of a partly read number.
std::optional<std::size_t> parse_id(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::size_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        std::size_t digit = static_cast<std::size_t>(c - '0');
        // Checked before the multiplication so the value cannot wrap. If the maximum were 255, a
        // value of 25 with digit 5 passes (250 / 10 = 25), but with digit 6 it is refused (249 /
        // 10 = 24).
        if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

struct CodeDeleter {
    void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};
struct MatchDataDeleter {
    void operator()(pcre2_match_data* data) const { pcre2_match_data_free(data); }
};

// White space at the very start; white space not followed by a word character; white space
// before a word character (captured, so it can become a single space).
const pcre2_code* spacing_pattern() {
    // A function-local static is compiled once, even with several threads calling, and lives until
    // the program ends. Callers borrow the pointer and must not free it.
    static const std::unique_ptr<pcre2_code, CodeDeleter> code = [] {
        // Alternatives are tried left to right, and only the last one captures. In "hi , you" the
        // space before the comma matches the second and is dropped, while the one before "you"
        // matches the third and is kept.
        static constexpr char kPattern[] = R"(\A\s|\s\B|(\s)\b)";
        int error = 0;
        PCRE2_SIZE offset = 0;
        // PCRE2_UCP makes \s, \b and \B follow Unicode properties. Without it an accented or
        // non-Latin letter would not count as a word character, and the space before it would be
        // deleted.
        pcre2_code* compiled = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kPattern), PCRE2_ZERO_TERMINATED,
                                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
        ensure(compiled != nullptr, "spacing pattern does not compile (PCRE2 error {})", error);
        return std::unique_ptr<pcre2_code, CodeDeleter>(compiled);
    }();
    return code.get();
}

bool starts_with_marker(std::string_view text) {
    return text.starts_with(' ') || text.starts_with(kWordMarker);
}

std::string_view without_marker(std::string_view text) {
    if (text.starts_with(' ')) return text.substr(1);
    if (text.starts_with(kWordMarker)) return text.substr(kWordMarker.size());
    return text;
}

}  // namespace

// The entries hold views into the input text and are copied into the table only once the largest
// id is known and accepted.
sorvi::Result<Vocabulary, std::string> parse_vocabulary(std::string_view text) {
    struct Entry {
        std::string_view token;
        std::size_t id;
    };
    std::vector<Entry> entries;
    std::optional<std::size_t> blank;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t newline = text.find('\n', pos);
        std::string_view line = text.substr(pos, newline == std::string_view::npos ? std::string_view::npos
                                                                                   : newline - pos);
        pos = newline == std::string_view::npos ? text.size() : newline + 1;
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = trim_whitespace_end(line);

        // Fields are split at single spaces: "ing 42 x" gives token "ing" and id 42, and the rest
        // is ignored. A line without a space or with an unreadable id is skipped, not reported.
        std::size_t space = line.find(' ');
        if (space == std::string_view::npos) continue;
        std::string_view token = line.substr(0, space);
        std::string_view rest = line.substr(space + 1);
        std::string_view id_text = rest.substr(0, rest.find(' '));
        auto id = parse_id(id_text);
        if (!id) continue;
        // If the blank token appears more than once, the last line wins. If it never appears,
        // blank_idx stays empty and load_vocabulary rejects the table.
        if (token == "<blk>") blank = *id;
        entries.push_back({token, *id});
    }

    Vocabulary vocab;
    vocab.blank_idx = blank;
    // max_element on an empty range returns end(), which must not be dereferenced.
    if (entries.empty()) return vocab;
    std::size_t largest = std::max_element(entries.begin(), entries.end(), [](auto& a, auto& b) {
                              return a.id < b.id;
                          })->id;
    // The table is sized by the largest id, so one corrupt line could cost gigabytes; no real
    // sub-word vocabulary comes near this many ids.
    if (largest >= kMaxVocabularySize) return sorvi::err(fmt::format("Vocabulary id {} is too large", largest));
    // Ids may have gaps: 0 and 3 alone give four slots, with 1 and 2 left as empty strings. For a
    // repeated id the later line overwrites the earlier one.
    vocab.tokens.resize(largest + 1);
    for (auto& e : entries) vocab.tokens[e.id] = replace_all(e.token, kWordMarker, " ");
    return vocab;
}

std::string clean_text(std::string_view raw) {
    std::unique_ptr<pcre2_match_data, MatchDataDeleter> match(
        pcre2_match_data_create_from_pattern(spacing_pattern(), nullptr));
    // PCRE2 extended syntax: a space if group 1 took part in the match, otherwise nothing.
    static constexpr char kReplacement[] = "${1:+ :}";
    // The extra byte is for the terminating zero that pcre2_substitute writes. A match replaces
    // one character with at most one space, so the result normally fits on the first attempt.
    std::string out(raw.size() + 1, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int rc = pcre2_substitute(spacing_pattern(), reinterpret_cast<PCRE2_SPTR>(raw.data()), raw.size(), 0,
                                  PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_EXTENDED |
                                      PCRE2_SUBSTITUTE_OVERFLOW_LENGTH,
                                  match.get(), nullptr, reinterpret_cast<PCRE2_SPTR>(kReplacement),
                                  PCRE2_ZERO_TERMINATED, reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) break;
        // With the overflow-length option, a full buffer makes PCRE2 report the size it needs,
        // terminator included, so the second attempt uses exactly that.
        out.assign(length, '\0');
    }
    // Only text that is not UTF-8 gets here; the vocabulary was checked when it was read.
    return std::string(raw);
}

// Joins the pieces with one leading marker removed from each, so " hel" and "lo" become "hello".
// Returns nullopt when no visible text is left. The times come from the first and last token and
// are read before the vector is moved.
std::optional<TimedWord> TimedWord::from_tokens(std::vector<TimedToken> tokens) {
    if (tokens.empty()) return std::nullopt;
    std::string joined;
    for (auto& t : tokens) joined += without_marker(t.text);
    TimedWord word;
    word.text = std::string(trim_whitespace(joined));
    if (word.text.empty()) return std::nullopt;
    word.start = tokens.front().start;
    word.end = tokens.back().end;
    word.tokens = std::move(tokens);
    return word;
}

std::optional<TimedSentence> TimedSentence::from_words(std::vector<TimedWord> words) {
    if (words.empty()) return std::nullopt;
    TimedSentence sentence;
    for (auto& w : words) {
        // Empty words add no text or extra space, but they stay in the word list and can still set
        // the start or end time.
        if (w.text.empty()) continue;
        if (!sentence.text.empty()) sentence.text += ' ';
        sentence.text += w.text;
    }
    if (sentence.text.empty()) return std::nullopt;
    sentence.start = words.front().start;
    sentence.end = words.back().end;
    sentence.words = std::move(words);
    return sentence;
}

std::vector<TimedToken> timed_tokens(std::span<const float> timestamps, std::span<const std::string> tokens) {
    std::vector<TimedToken> out;
    std::size_t count = std::min(timestamps.size(), tokens.size());
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        TimedToken t;
        t.index = i;
        t.text = tokens[i];
        t.start = timestamps[i];
        // A token lasts until the next timestamp, and the final one gets 0.05 seconds: times 0.8
        // and 1.2 give ends of 1.2 and 1.25. The test uses the timestamp count, not the token
        // count, so a surplus timestamp still ends the last token.
        t.end = i + 1 < timestamps.size() ? timestamps[i + 1] : timestamps[i] + 0.05f;
        t.is_blank = trim_whitespace(t.text).empty();
        out.push_back(std::move(t));
    }
    return out;
}

// A token with a leading space or marker opens a new word and others extend the current one: "
// good", " day", "s" become "good" and "days". Blank tokens are skipped, yet their start time has
// already ended the token before them.
std::vector<TimedWord> group_words(std::span<const TimedToken> tokens) {
    std::vector<TimedWord> words;
    std::vector<TimedToken> group;
    auto close = [&] {
        if (auto word = TimedWord::from_tokens(std::move(group))) words.push_back(std::move(*word));
        // Puts the moved-from vector back into a known empty state before it is filled again.
        group.clear();
    };
    for (auto& token : tokens) {
        if (token.is_blank) continue;
        if (starts_with_marker(token.text) && !group.empty()) close();
        group.push_back(token);
    }
    if (!group.empty()) close();
    return words;
}

std::vector<TimedSentence> group_sentences(std::vector<TimedWord> words) {
    std::vector<TimedSentence> sentences;
    std::vector<TimedWord> current;
    for (std::size_t i = 0; i < words.size(); ++i) {
        // Decided before the word is moved out on the next line. A mark anywhere in the word
        // closes the sentence, and the last word closes it too, so trailing words without
        // punctuation are not lost.
        bool ends = words[i].text.find_first_of(".!?") != std::string::npos || i + 1 == words.size();
        current.push_back(std::move(words[i]));
        if (ends) {
            if (auto s = TimedSentence::from_words(std::move(current))) sentences.push_back(std::move(*s));
            current.clear();
        }
    }
    return sentences;
}

std::vector<TranscriptionSegment> sentence_segments(const DecodedUtterance& utterance) {
    std::vector<TimedSentence> sentences;
    // Without timing data the whole text becomes one segment from 0 to 0. Otherwise the segments
    // are rebuilt from the tokens and utterance.text is not used.
    if (utterance.timestamps.empty() || utterance.tokens.empty()) {
        if (!trim_whitespace(utterance.text).empty())
            sentences.push_back(TimedSentence{utterance.text, {}, 0.0f, 0.0f});
    } else {
        auto tokens = timed_tokens(utterance.timestamps, utterance.tokens);
        sentences = group_sentences(group_words(tokens));
    }
    std::vector<TranscriptionSegment> segments;
    for (auto& s : sentences)
        if (!trim_whitespace(s.text).empty()) segments.push_back({s.start, s.end, std::move(s.text)});
    return segments;
}

}  // namespace tarsel::parakeet
