/*
 * Feeds random joins of text fragments and broken byte sequences through both text filters in
 * turn, and checks properties of the output instead of exact strings.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "audio_toolkit/text/text.hpp"
#include "format/utf8.hpp"

namespace sorvi::audio_toolkit {
namespace {

// Engine output is not guaranteed to be well-formed: a token may end inside a multi-byte
// character. Whatever arrives, both filters give well-formed text with single spaces.
TEST(TextFilters, ArbitraryBytesGiveWellFormedText) {
    // Some pieces are halves that join: C3 followed by A4 is a valid letter, while either one
    // alone is malformed. Others are characters cut short.
    const std::vector<std::string> pieces = {"uh", "Um,", " ", "  ", "\n", "\xC3", "\xA4", "\xFF", "\xE2\x80",
                                             "h\u00E4h", "\u00C4h", "I", "hello", ".", "\u201C", "\u00DF", "x",
                                             "\u0445\u043C", "\xF0\x9F\x98", "\u3000"};
    const std::vector<std::string> custom = {"hallo", "New York", "\u00DFtra\u00DFe", "Kubernetes"};
    // The fixed seed makes each round repeatable, so the round number in a failure identifies its
    // input.
    std::mt19937 random(20240611);
    for (int round = 0; round < 500; ++round) {
        std::string text;
        // Zero to eleven pieces, so empty text is among the inputs.
        const int count = static_cast<int>(random() % 12);
        for (int k = 0; k < count; ++k) text += pieces[random() % pieces.size()];

        const std::string corrected = apply_custom_words(text, custom, 0.3);
        const std::string filtered = filter_transcription_output(corrected, round % 2 ? "en" : "de", std::nullopt);
        EXPECT_TRUE(format::is_valid_utf8(corrected)) << round;
        EXPECT_TRUE(format::is_valid_utf8(filtered)) << round;
        EXPECT_EQ(filtered.find("  "), std::string::npos) << round;
        // front and back must not be called on an empty string.
        if (!filtered.empty()) {
            EXPECT_NE(filtered.front(), ' ') << round;
            EXPECT_NE(filtered.back(), ' ') << round;
        }
    }
}

}  // namespace
}  // namespace sorvi::audio_toolkit
