/*
 * Pins down how apply_custom_words replaces misheard words with entries of a user's list, and
 * checks two text helpers, soundex and split_punctuation, on their own. The replacement cases form
 * one parameterised table in which each row carries text, entries, threshold and the exact
 * expected output. The helpers have plain loops over small tables. Together the rows fix the
 * scoring, the carrying over of capitals and punctuation, the length limit and the treatment of
 * malformed UTF-8.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "audio_toolkit/text/text.hpp"
#include "audio_toolkit/text/unicode.hpp"

namespace sorvi::audio_toolkit {
namespace {

// One row of the table. The name becomes part of the test's name, so it must be unique and consist
// of letters, digits and underscores.
struct CorrectionCase {
    const char* name;
    std::string text;
    std::vector<std::string> custom_words;
    double threshold;
    std::string expected;
};

// GoogleTest prints the parameter through this operator; without it a failure would show the raw
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const CorrectionCase& c) { return out << c.name; }

class CustomWordsTable : public ::testing::TestWithParam<CorrectionCase> {};

// A candidate is replaced only when its score is strictly below the threshold. "cubernetes"
// differs from "Kubernetes" in one of ten letters and scores 0.1, so a threshold of 0.1 keeps it.
// Equal Soundex codes multiply the score by 0.3: "hello" against "hallo" gives 0.2 * 0.3 = 0.06,
// which passes 0.1 and beats "hxllo", whose code differs and which stays at 0.2.
TEST_P(CustomWordsTable, CorrectsTheText) {
    const auto& c = GetParam();
    EXPECT_EQ(apply_custom_words(c.text, c.custom_words, c.threshold), c.expected);
}

// A pair on either side of the candidate length limit: 50 bytes are still compared, 51 are left
// alone. The entries differ from them only in the capital Q, which shows whether a replacement
// took place.
const std::string k50 = "q" + std::string(49, 'a');
const std::string k51 = "q" + std::string(50, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, CustomWordsTable,
    ::testing::Values(
        // Spelling: 1/10 = 0.1; the longer windows fail the length test or score too high.
        CorrectionCase{"spelling", "we run cubernetes daily", {"Kubernetes"}, 0.18, "we run Kubernetes daily"},
        // Equal Soundex codes: 0.1 x 0.3.
        CorrectionCase{"sound_alike", "kubernetis", {"Kubernetes"}, 0.05, "Kubernetes"},
        CorrectionCase{"different_sound_not_reduced", "cubernetes", {"Kubernetes"}, 0.05, "cubernetes"},
        CorrectionCase{"score_equal_to_threshold_is_kept", "cubernetes", {"Kubernetes"}, 0.1, "cubernetes"},
        CorrectionCase{"tie_takes_earlier_entry", "hello", {"hallo", "hullo"}, 0.1, "hallo"},
        CorrectionCase{"tie_takes_earlier_entry_reversed", "hello", {"hullo", "hallo"}, 0.1, "hullo"},
        CorrectionCase{"lower_score_wins_over_order", "hello", {"hxllo", "hallo"}, 0.25, "hallo"},
        // Capitalisation and punctuation of the replaced words.
        CorrectionCase{"capital_first_and_comma", "Hello, world", {"hallo"}, 0.1, "Hallo, world"},
        CorrectionCase{"all_capitals", "HELLO", {"hallo"}, 0.1, "HALLO"},
        CorrectionCase{"lower_case", "hello", {"hallo"}, 0.1, "hallo"},
        CorrectionCase{"capitals_with_punctuation_count_as_first_capital", "HELLO!", {"hallo"}, 0.1, "Hallo!"},
        CorrectionCase{"single_letter_I_gives_all_capitals", "I pad", {"ipad"}, 0.1, "IPAD"},
        CorrectionCase{"typographic_quotes_and_full_stop", "he said \u201Chello\u201D.", {"hallo"}, 0.1,
                       "he said \u201Challo\u201D."},
        CorrectionCase{"prefix_of_first_suffix_of_last", "(new york)", {"New York"}, 0.1, "(New York)"},
        // A stored space: compared without it, written with it.
        CorrectionCase{"spaced_entry_matches_two_words", "i love new york", {"New York"}, 0.18, "i love New York"},
        CorrectionCase{"spaced_entry_matches_one_word", "newyork city", {"New York"}, 0.18, "New York city"},
        // Length limits of the candidate.
        CorrectionCase{"candidate_of_50_bytes", k50, {"Q" + std::string(49, 'a')}, 0.1, "Q" + std::string(49, 'a')},
        CorrectionCase{"candidate_of_51_bytes", k51, {"Q" + std::string(50, 'a')}, 0.1, k51},
        CorrectionCase{"one_letter_candidate", "x marks", {"X"}, 0.1, "X marks"},
        // Unicode: byte lengths, character distance, full case mappings.
        CorrectionCase{"non_ascii_target", "herr muller", {"M\u00FCller"}, 0.18, "herr M\u00FCller"},
        CorrectionCase{"full_upper_case_mapping", "STRASE", {"Stra\u00DFe"}, 0.18, "STRASSE"},
        CorrectionCase{"capital_first_non_ascii", "\u00C9cole", {"\u00E9colo"}, 0.25, "\u00C9colo"},
        CorrectionCase{"first_capital_takes_first_char_of_mapping", "Sxy", {"\u00DFxx"}, 0.6, "Sxx"},
        // Spacing and empty input.
        CorrectionCase{"spacing_collapses", "  a\n\nb \t c  ", {"zzzzzz"}, 0.18, "a b c"},
        CorrectionCase{"empty_text", "", {"hallo"}, 0.18, ""},
        CorrectionCase{"white_space_only", " \n\t ", {"hallo"}, 0.18, ""},
        CorrectionCase{"empty_entry_is_skipped", "we run cubernetes", {"", "  ", "Kubernetes"}, 0.18,
                       "we run Kubernetes"},
        CorrectionCase{"invalid_utf8_reads_as_replacement", "a\xFF b", {"zzzzzz"}, 0.18, "a\uFFFD b"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both fields hold code points, because the code keeps the first letter as it is, even outside
// ASCII.
struct SoundexCase {
    std::u32string text;
    std::u32string code;
};

// Codes have four characters, padded with zeros, except that empty text gives an empty code. In
// "ashcraft" the s and c share digit 2 across the h and count once; in "tymczak" the vowel before
// k lets 2 appear again. The first letter's own digit is not merged with the next one, so "bb"
// gives b100 and "pfister" starts p1.
TEST(Soundex, CodesFollowTheTable) {
    const std::vector<SoundexCase> cases = {
        {U"robert", U"r163"}, {U"tymczak", U"t522"}, {U"ashcraft", U"a261"}, {U"pfister", U"p123"},
        {U"a", U"a000"},      {U"hello", U"h400"},   {U"\u00FCber", U"\u00FC160"}, {U"bb", U"b100"},
        {U"", U""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(soundex(c.text), c.code) << unicode::encode(c.text);
}

struct PunctuationCase {
    std::string word;
    std::string prefix;
    std::string suffix;
};

TEST(SplitPunctuation, LeadingAndTrailingRuns) {
    // A word made only of punctuation is both prefix and suffix in full, so joining the two would
    // double it. The last row splits its literal because a hex escape would otherwise swallow the
    // letters "ab" as further digits.
    const std::vector<PunctuationCase> cases = {
        {"hello", "", ""},
        {"\u201Chello\u201D.", "\u201C", "\u201D."},
        {"...", "...", "..."},
        {"\u00BFqu\u00E9?", "\u00BF", "?"},
        {"_x_", "_", "_"},                 // "_" is not alphanumeric
        {"x\u00B2", "", ""},               // a superscript digit is a number
        {"\u0661\u0662!", "", "!"},        // Arabic-Indic digits
        {"\u0915\u093F,", "", ","},        // a Devanagari vowel sign is part of the letter run
        {"a\xFF\xFF", "", "\xFF\xFF"},       // invalid bytes are punctuation and keep their own length
        {"\xFF" "ab\xFE", "\xFF", "\xFE"},
    };
    for (const auto& c : cases) {
        const auto [prefix, suffix] = split_punctuation(c.word);
        EXPECT_EQ(prefix, c.prefix) << c.word;
        EXPECT_EQ(suffix, c.suffix) << c.word;
    }
}

}  // namespace
}  // namespace sorvi::audio_toolkit
