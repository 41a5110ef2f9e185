/*
 * Fixes the clean-up of transcribed text by filter_transcription_output: filler words are removed,
 * runs of a repeated short word shrink to one, and white space is normalised. The fillers come
 * from a built-in list chosen by language prefix, unless the caller passes a custom list. A
 * parameterised table covers the whole filter, and separate tests cover its parts: the lists, the
 * expressions built from them, and the shared white space expression under concurrent use.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_toolkit/text/text.hpp"

namespace sorvi::audio_toolkit {
namespace {

using Fillers = std::optional<std::vector<std::string>>;

// One row of the table. For the custom list, nullopt selects the language's list, while an empty
// list means that no filler is removed; repeats and spacing are still handled then.
struct FilterCase {
    const char* name;
    std::string text;
    std::string language;
    Fillers custom;
    std::string expected;
};

// Gives GoogleTest a readable form of the parameter for its failure output.
std::ostream& operator<<(std::ostream& out, const FilterCase& c) { return out << c.name; }

class FillerTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(FillerTable, FiltersTheText) {
    const auto& c = GetParam();
    EXPECT_EQ(filter_transcription_output(c.text, c.language, c.custom), c.expected);
}

// A filler takes at most one following punctuation mark with it, so "uh,, yes" leaves ", yes".
// Custom entries are literal text and need a word boundary at both ends: "(" after a space has
// none and stays, while the backslash between two letters is removed. Repeats collapse from three
// on, ignoring case, and only for words of at most two bytes, so a two-letter Cyrillic word of
// four bytes stays.
INSTANTIATE_TEST_SUITE_P(
    Cases, FillerTable,
    ::testing::Values(
        // The list of the language prefix.
        FilterCase{"english", "Um, I think, uh, yes", "en", std::nullopt, "I think, yes"},
        FilterCase{"region_after_dash", "Um, I think", "en-US", std::nullopt, "I think"},
        FilterCase{"german_list", "\u00C4h, ich meine \u00E4hm ja", "de-DE", std::nullopt, "ich meine ja"},
        FilterCase{"english_list_lacks_german_fillers", "\u00E4hm ja", "en", std::nullopt, "\u00E4hm ja"},
        FilterCase{"portuguese_after_underscore", "ahm, eu acho", "pt_BR", std::nullopt, "eu acho"},
        FilterCase{"russian_cyrillic", "\u0425\u043C, \u043D\u0443 \u0434\u0430", "ru", std::nullopt,
                   "\u043D\u0443 \u0434\u0430"},
        FilterCase{"fallback_for_auto_keeps_um", "um, uh yes", "auto", std::nullopt, "um, yes"},
        FilterCase{"fallback_for_long_prefix", "um, uh yes", "yue", std::nullopt, "um, yes"},
        FilterCase{"prefix_compared_exactly", "um, uh yes", "EN", std::nullopt, "um, yes"},
        FilterCase{"full_stop_taken_with_filler", "Hmm. Okay.", "en", std::nullopt, "Okay."},
        FilterCase{"only_one_punctuation_mark", "uh,, yes", "en", std::nullopt, ", yes"},
        FilterCase{"whole_words_only", "umbrella hum ahead", "en", std::nullopt, "umbrella hum ahead"},
        FilterCase{"only_fillers", "Uh um hmm.", "en", std::nullopt, ""},
        // A custom list replaces the language's list.
        FilterCase{"custom_list", "I like, like it uh", "en", Fillers(std::vector<std::string>{"like"}), "I it uh"},
        FilterCase{"custom_empty_list_still_collapses", "uh uh uh  hello \n world", "en", Fillers(std::vector<std::string>{}),
                   "uh hello world"},
        FilterCase{"custom_metacharacters_are_literal", "a.b axb (x) done", "en", Fillers(std::vector<std::string>{"a.b", "(", "x)"}),
                   "axb (x) done"},
        FilterCase{"custom_backslash", "a\\b stays", "en", Fillers(std::vector<std::string>{"\\", "[", "*"}), "ab stays"},
        // Repeated short words.
        FilterCase{"triple_collapses", "I I I think", "en", std::nullopt, "I think"},
        FilterCase{"double_stays", "I I think", "en", std::nullopt, "I I think"},
        FilterCase{"three_bytes_stay", "the the the", "en", std::nullopt, "the the the"},
        FilterCase{"case_insensitive_first_kept", "no No NO way", "en", std::nullopt, "no way"},
        FilterCase{"long_run", "ok ok ok ok ok", "en", std::nullopt, "ok"},
        FilterCase{"punctuated_words_are_not_alphabetic", "a, a, a,", "en", std::nullopt, "a, a, a,"},
        FilterCase{"two_byte_letter_collapses", "\u00FC \u00FC \u00FC", "en", std::nullopt, "\u00FC"},
        FilterCase{"four_byte_word_stays", "\u0434\u0430 \u0434\u0430 \u0434\u0430", "ru", std::nullopt,
                   "\u0434\u0430 \u0434\u0430 \u0434\u0430"},
        // White space.
        FilterCase{"spacing_normalised", "  hello \t\n world  ", "en", std::nullopt, "hello world"},
        FilterCase{"unicode_spaces", "hello\u00A0\u2003world\u3000", "en", std::nullopt, "hello world"},
        FilterCase{"empty", "", "en", std::nullopt, ""},
        FilterCase{"invalid_utf8", "ab\xC3 uh cd", "en", std::nullopt, "ab\uFFFD cd"}),
    [](const auto& info) { return std::string(info.param.name); });

// The lists are compared as vectors, so the order of the words counts as well as their presence.
TEST(FillerWords, BuiltInListsByPrefix) {
    using List = std::vector<std::string>;
    // Used when the language is not recognised. It lacks "um", "eh" and "ha" from the English
    // list; "um" is an ordinary word in Portuguese and German, for example.
    const List fallback = {"uh", "uhm", "umm", "uhh", "uhhh", "ah", "hmm", "hm", "mmm", "mm", "mh", "ehh"};
    EXPECT_EQ(get_filler_words("en"),
              (List{"uh", "um", "uhm", "umm", "uhh", "uhhh", "ah", "hmm", "hm", "mmm", "mm", "mh", "eh", "ehh", "ha"}));
    EXPECT_EQ(get_filler_words("es-MX"), (List{"ehm", "mmm", "hmm", "hm"}));
    EXPECT_EQ(get_filler_words("pt"), (List{"ahm", "hmm", "mmm", "hm"}));
    EXPECT_EQ(get_filler_words("fr"), (List{"euh", "hmm", "hm", "mmm"}));
    EXPECT_EQ(get_filler_words("de"), (List{"\u00E4h", "\u00E4hm", "hmm", "hm", "mmm"}));
    for (const char* language : {"it", "cs"}) EXPECT_EQ(get_filler_words(language), (List{"ehm", "hmm", "mmm", "hm"}));
    for (const char* language : {"pl", "tr", "vi"}) EXPECT_EQ(get_filler_words(language), (List{"hmm", "mmm", "hm"}));
    for (const char* language : {"ru", "uk"})
        EXPECT_EQ(get_filler_words(language), (List{"\u0445\u043C", "\u043C\u043C\u043C", "hmm", "mmm"}));
    // The prefix ends at the first dash or underscore, so script and region suffixes make no
    // difference.
    for (const char* language : {"ar", "ja", "ko", "zh", "zh-Hans", "zh_Hant"})
        EXPECT_EQ(get_filler_words(language), (List{"hmm", "mmm"}));
    // The prefix must match exactly and in lower case. "yue" is not cut down to two letters, and
    // "-en" has an empty prefix because the dash comes first.
    for (const char* language : {"auto", "yue", "", "e", "nl", "EN", "-en"})
        EXPECT_EQ(get_filler_words(language), fallback) << language;
}

TEST(FillerWords, EveryBuiltInWordCompiles) {
    for (const char* language : {"en", "es", "pt", "fr", "de", "it", "pl", "ru", "zh", "auto"}) {
        const auto words = get_filler_words(language);
        // One expression is expected for each word, so a word that yields none shows up as a
        // smaller count.
        EXPECT_EQ(build_filler_regexes(words).size(), words.size()) << language;
    }
}

// All eight threads use the expression returned by multi_space_regex at the same time, and each
// must get the same text as a single caller would.
TEST(FillerWords, SharedMultiSpaceExpressionServesThreads) {
    std::vector<std::thread> threads;
    // The vector has its final size before any thread starts. Each thread writes only its own
    // element, so the results need no lock and no element moves.
    std::vector<std::string> results(8);
    for (std::size_t i = 0; i < results.size(); ++i)
        threads.emplace_back([&results, i] {
            // Each run of two or more white space characters becomes one space, whether it is made
            // of spaces, tabs or a line break between spaces.
            for (int k = 0; k < 200; ++k) results[i] = multi_space_regex().replace_all("a  b\t\tc \n d", " ");
        });
    // Joining comes before reading, so every write to the results is complete.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "a b c d");
}

}  // namespace
}  // namespace sorvi::audio_toolkit
