#pragma once
// The pieces of Parakeet decoding that need no model: the vocabulary file, the spacing clean-up of the raw text and the timing of words and sentences.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "tarsel/transcription.hpp"

namespace tarsel::parakeet {

// Seconds covered by one encoder frame.
inline constexpr float kFrameSeconds = 0.08f;
// Symbols the joint may emit on one frame before the decoder moves on.
inline constexpr std::size_t kMaxSymbolsPerFrame = 10;

struct Vocabulary {
    std::vector<std::string> tokens;  // index = token id; "▁" already turned into " "
    std::optional<std::size_t> blank_idx;
};

// Ids a vocabulary may hold: every id is below this.
inline constexpr std::size_t kMaxVocabularySize = std::size_t{1} << 20;

// Reads the text of "vocab.txt": "<token> <id>" per line. Malformed lines are skipped; an id of
// kMaxVocabularySize or more is an error (its text).
sorvi::Result<Vocabulary, std::string> parse_vocabulary(std::string_view text);

// The spacing clean-up: white space at the very start and before anything that is not a word
// character goes; white space before a word character becomes one space.
std::string clean_text(std::string_view raw);

// One decoded batch item.
struct DecodedUtterance {
    std::string text;               // after clean_text
    std::vector<float> timestamps;  // seconds, one per emitted token
    std::vector<std::string> tokens;
};

struct TimedToken {
    std::size_t index = 0;
    std::string text;
    float start = 0.0f;
    float end = 0.0f;
    bool is_blank = false;
};

struct TimedWord {
    std::string text;
    std::vector<TimedToken> tokens;
    float start = 0.0f;
    float end = 0.0f;
    // Nothing when the joined text is empty.
    static std::optional<TimedWord> from_tokens(std::vector<TimedToken> tokens);
};

struct TimedSentence {
    std::string text;
    std::vector<TimedWord> words;
    float start = 0.0f;
    float end = 0.0f;
    // Nothing when the joined text is empty.
    static std::optional<TimedSentence> from_words(std::vector<TimedWord> words);
};

std::vector<TimedToken> timed_tokens(std::span<const float> timestamps, std::span<const std::string> tokens);
std::vector<TimedWord> group_words(std::span<const TimedToken> tokens);
std::vector<TimedSentence> group_sentences(std::vector<TimedWord> words);

// The sentences of an utterance as result segments (texts untrimmed, empty ones dropped).
std::vector<TranscriptionSegment> sentence_segments(const DecodedUtterance& utterance);

}  // namespace tarsel::parakeet
