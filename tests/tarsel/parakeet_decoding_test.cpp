/*
 * Checks the Parakeet steps that need no model: reading the vocabulary text, picking the best
 * logit, tidying the joined text and turning token times into sentences. The segment cases follow
 * the data through timed_tokens, which gives each token a start and an end, then group_words, then
 * sentence_segments, which takes a whole decoded utterance. Inputs are small literals, so an
 * expected time can be worked out by hand from the timestamps in the same test.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "tarsel/engines/parakeet/decoding.hpp"
#include "tarsel/greedy.hpp"

namespace tarsel::parakeet {
namespace {

TEST(ParakeetVocabulary, StoresTokensAtTheirIdsWithWordMarkersAsSpaces) {
    auto vocab = parse_vocabulary("\xE2\x96\x81the 5\n<blk> 1024\n");
    ASSERT_TRUE(vocab.ok());
    // The table is as long as the largest id plus one, here 1024 + 1, however few lines the text
    // has.
    EXPECT_EQ(vocab->tokens.size(), 1025u);
    EXPECT_EQ(vocab->blank_idx, 1024u);
    EXPECT_EQ(vocab->tokens[5], " the");
    EXPECT_EQ(vocab->tokens[1024], "<blk>");
    EXPECT_EQ(vocab->tokens[0], "");  // never named: stays empty
}

// A line that does not fit is skipped without an error, and the table is sized by the accepted
// lines alone. "a  2" splits at each single space into "a", an empty piece and "2"; the empty
// piece is taken as the id and fails to parse, so only "b 0" counts and the size is 1.
TEST(ParakeetVocabulary, LineRules) {
    struct Case {
        const char* name;
        const char* text;
        std::size_t size;
        std::size_t id;
        const char* token;  // nullptr: the slot stays empty or absent
    };
    const Case cases[] = {
        {"single piece skipped", "lonely\na 1\n", 2, 0, ""},
        {"non-numeric id skipped", "a 1\nb x\n", 2, 1, "a"},
        {"negative id skipped", "a 1\nb -3\n", 2, 1, "a"},
        {"plus sign accepted", "a +3\n", 4, 3, "a"},
        {"pieces after the id ignored", "a 2 extra words\n", 3, 2, "a"},
        {"double space leaves an empty id", "a  2\nb 0\n", 1, 0, "b"},
        {"crlf endings", "a 0\r\nb 1\r\n", 2, 1, "b"},
        {"trailing white space trimmed", "a 1   \t\n", 2, 1, "a"},
        {"repeated id keeps the last line", "a 1\nb 1\n", 2, 1, "b"},
        {"no final newline", "a 0\nb 1", 2, 1, "b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto vocab = parse_vocabulary(c.text);
        ASSERT_TRUE(vocab.ok());
        // This must stop the test on a mismatch, since the next line indexes the table with an id
        // that has to be in range.
        ASSERT_EQ(vocab->tokens.size(), c.size);
        EXPECT_EQ(vocab->tokens[c.id], c.token);
    }
}

TEST(ParakeetVocabulary, BlankIsTheLastBlkLineAndOptional) {
    auto two = parse_vocabulary("<blk> 3\n<blk> 7\n");
    ASSERT_TRUE(two.ok());
    EXPECT_EQ(two->blank_idx, 7u);
    // A vocabulary without a blank is accepted at this level; it is the engine's load that refuses
    // it, with "Missing <blk> token in vocabulary".
    auto none = parse_vocabulary("a 0\n");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->blank_idx.has_value());
}

TEST(ParakeetVocabulary, RefusesAnIdNoTableCanHold) {
    // The table is sized by the largest id: one line must not cost gigabytes.
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
    };
    // The limit lies between the last two rows: id 1048575 needs a table of 1048576 entries,
    // exactly kMaxVocabularySize, and the next id is refused. The first row is the largest 64-bit
    // value, for which id plus one would wrap round to 0 if the size were computed before the
    // check.
    const Case cases[] = {
        {"a 18446744073709551615\n<blk> 0\n", "Vocabulary id 18446744073709551615 is too large"},
        {"a 0\n<blk> 100000000\n", "Vocabulary id 100000000 is too large"},
        {"a 0\n<blk> 1048576\n", "Vocabulary id 1048576 is too large"},
        {"a 0\n<blk> 1048575\n", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto vocab = parse_vocabulary(c.text);
        if (c.error) {
            ASSERT_FALSE(vocab.ok());
            EXPECT_EQ(vocab.error(), c.error);
        } else {
            ASSERT_TRUE(vocab.ok()) << vocab.error();
            EXPECT_EQ(vocab->tokens.size(), kMaxVocabularySize);
        }
    }
    // One past the largest 64-bit value does not parse as an id at all.
    auto overflow = parse_vocabulary("a 18446744073709551616\n<blk> 0\n");
    // The oversized line is skipped like any other non-numeric id instead of failing the parse,
    // which leaves just the "<blk> 0" entry.
    ASSERT_TRUE(overflow.ok());
    EXPECT_EQ(overflow->tokens.size(), 1u);
}

// The scan keeps its current best only while that is strictly greater than the next value. In {9,
// NaN, 1} the comparison 9 > NaN is false, so the best moves to index 1; NaN > 1 is false as well,
// so it moves on to index 2.
TEST(BestIndex, TiesAndNaNMoveToTheLaterIndex) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        const char* name;
        std::vector<float> values;
        std::size_t best;
    };
    const Case cases[] = {
        {"single maximum", {0.1f, 3.0f, 2.0f}, 1},
        {"equal maxima", {5.0f, 1.0f, 5.0f, 0.0f}, 2},
        {"NaN replaces the maximum", {9.0f, nan, 1.0f}, 2},
        {"NaN at the end", {9.0f, 1.0f, nan}, 2},
        {"all equal", {1.0f, 1.0f, 1.0f}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(best_index(c.values), c.best);
    }
    EXPECT_FALSE(best_index({}).has_value());
}

// The cases fit one rule: a space at the very start goes, and any other space stays only if a word
// character follows it directly. In "  two leading" the first space goes and the second stays
// because "t" follows. If only ASCII letters counted as word characters, the space before the
// accented "t" word would be lost.
TEST(ParakeetCleanText, SpacingRules) {
    struct Case {
        const char* raw;
        const char* clean;
    };
    const Case cases[] = {
        {" hello , world", "hello, world"},
        {" don 't", "don't"},
        {" a  b", "a b"},
        {"  two leading", " two leading"},
        {"end ", "end"},
        {" wait ...", "wait..."},
        {" caf\xC3\xA9 \xC3\xA9t\xC3\xA9", "caf\xC3\xA9 \xC3\xA9t\xC3\xA9"},  // Unicode word characters
        {"", ""},
        {" ", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(clean_text(c.raw), c.clean);
    }
}

// The initialiser follows the member order of DecodedUtterance: text, timestamps, tokens.
DecodedUtterance utterance(std::string text, std::vector<float> timestamps, std::vector<std::string> tokens) {
    return {std::move(text), std::move(timestamps), std::move(tokens)};
}

TEST(ParakeetSegments, WordsAndSentencesFromTokenTimes) {
    auto segments = sentence_segments(utterance("Hi. yes", {0.0f, 0.08f, 0.4f}, {" Hi", ".", " yes"}));
    ASSERT_EQ(segments.size(), 2u);
    EXPECT_EQ(segments[0].text, "Hi.");
    EXPECT_FLOAT_EQ(segments[0].start, 0.0f);
    // A token ends where the next one starts, so "." lasts from 0.08 to 0.4 and closes the
    // sentence there.
    EXPECT_FLOAT_EQ(segments[0].end, 0.4f);
    EXPECT_EQ(segments[1].text, "yes");
    EXPECT_FLOAT_EQ(segments[1].start, 0.4f);
    // The last token has no successor, so it gets a fixed length of 0.05 s.
    EXPECT_FLOAT_EQ(segments[1].end, 0.4f + 0.05f);
}

TEST(ParakeetSegments, LoneWhitespaceTokenDoesNotSplitAWord) {
    auto tokens = timed_tokens(std::vector<float>{0.0f, 0.1f, 0.2f, 0.3f},
                               std::vector<std::string>{" to", " ", "day", " now"});
    auto words = group_words(tokens);
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "today");
    EXPECT_FLOAT_EQ(words[0].start, 0.0f);
    EXPECT_FLOAT_EQ(words[0].end, 0.3f);  // "day" ends where " now" starts
    // The lone space is dropped from the word, leaving " to" and "day", and it does not make "day"
    // start a new word.
    EXPECT_EQ(words[0].tokens.size(), 2u);
    EXPECT_EQ(words[1].text, "now");
}

TEST(ParakeetSegments, SentenceEndsAtPunctuationOrTheLastWord) {
    auto segments = sentence_segments(utterance("One! Two? Three four", {0.0f, 0.1f, 0.2f, 0.3f, 0.4f, 0.5f, 0.6f},
                                                {" One", "!", " Two", "?", " Three", " four", ""}));
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].text, "One!");
    EXPECT_EQ(segments[1].text, "Two?");
    EXPECT_EQ(segments[2].text, "Three four");
    EXPECT_FLOAT_EQ(segments[2].start, 0.4f);
    // The empty last token adds no text but still bounds the one before it: " four" starts at 0.5
    // and ends at 0.6. Without it the end would be 0.5 + 0.05.
    EXPECT_FLOAT_EQ(segments[2].end, 0.6f);
}

TEST(ParakeetSegments, WordMarkerCountsAsAWordStart) {
    // The literals are split after \x81 because "a" and "b" are hex digits and would otherwise be
    // read as part of the escape.
    auto words = group_words(timed_tokens(std::vector<float>{0.0f, 0.1f},
                                          std::vector<std::string>{"\xE2\x96\x81" "a", "\xE2\x96\x81" "b"}));
    ASSERT_EQ(words.size(), 2u);
    EXPECT_EQ(words[0].text, "a");
    EXPECT_EQ(words[1].text, "b");
}

TEST(ParakeetSegments, WhitespaceOnlyTokensGiveNoSegments) {
    // The text is not empty, yet it is not used as a fallback, because timestamps are present.
    auto result = utterance("x", {0.0f, 0.1f}, {" ", "  "});
    EXPECT_TRUE(sentence_segments(result).empty());
}

// Without timestamps the text is passed on untrimmed with both times at 0, unless it is only white
// space, which gives no segment.
TEST(ParakeetSegments, WithoutTimingTheWholeTextIsOneUntimedSentence) {
    auto segments = sentence_segments(utterance(" text ", {}, {" text"}));
    ASSERT_EQ(segments.size(), 1u);
    EXPECT_EQ(segments[0].text, " text ");
    EXPECT_FLOAT_EQ(segments[0].start, 0.0f);
    EXPECT_FLOAT_EQ(segments[0].end, 0.0f);
    EXPECT_TRUE(sentence_segments(utterance("  ", {}, {})).empty());
}

// The surplus " b" is ignored, so " a" counts as the last token and ends at 0.5 + 0.05.
TEST(ParakeetSegments, MoreTokensThanTimestampsUsesTheShorterList) {
    auto tokens = timed_tokens(std::vector<float>{0.5f}, std::vector<std::string>{" a", " b"});
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_FLOAT_EQ(tokens[0].end, 0.55f);
}

}  // namespace
}  // namespace tarsel::parakeet
