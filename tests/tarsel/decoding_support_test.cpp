// The greedy choices shared by the CTC decoders, and Base64.
#include <gtest/gtest.h>

#include <limits>

#include "tarsel/base64.hpp"
#include "tarsel/greedy.hpp"

namespace tarsel {
namespace {

TEST(FirstBestIndex, LowestAmongTiesAndNaNNeverWins) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct Case {
        std::vector<float> values;
        std::size_t index;
    };
    const Case cases[] = {
        {{1, 3, 3, 2}, 1}, {{nan, 1, nan, 2, nan}, 3}, {{nan, nan}, 0}, {{-inf, -inf}, 0},
        {{-inf, -1e30f}, 1}, {{inf, inf}, 0}, {{}, 0},
    };
    for (const auto& c : cases) EXPECT_EQ(first_best_index(c.values), c.index);
}

TEST(CtcGreedy, CollapsesRepeatsAndDropsTheBlank) {
    // Best ids per frame: 2 2 0 2 1 1 0 0 3 (blank 0).
    const std::vector<std::size_t> best = {2, 2, 0, 2, 1, 1, 0, 0, 3};
    std::vector<float> scores(best.size() * 4, 0.0f);
    for (std::size_t t = 0; t < best.size(); ++t) scores[t * 4 + best[t]] = 1.0f;
    auto kept = ctc_greedy(scores, best.size(), 4, 0);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (auto& e : kept) got.emplace_back(e.id, e.frame);
    EXPECT_EQ(got, (std::vector<std::pair<std::size_t, std::size_t>>{{2, 0}, {2, 3}, {1, 4}, {3, 8}}));
    // Without a blank every change counts, the first frame included.
    EXPECT_EQ(ctc_greedy(scores, best.size(), 4, std::nullopt).size(), 6u);
    EXPECT_TRUE(ctc_greedy({}, 0, 4, 0).empty());
}

TEST(Base64, StandardPaddedOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> bytes;
    };
    const Case cases[] = {
        {"", std::string()},
        {"QQ==", std::string("A")},
        {"QUI=", std::string("AB")},
        {"QUJD", std::string("ABC")},
        {"5L2g5aW9", std::string("\xE4\xBD\xA0\xE5\xA5\xBD")},
        {"//79", std::string("\xFF\xFE\xFD")},
        {"AA==", std::string(1, '\0')},
        {"QQ", std::nullopt},        // padding missing
        {"QQ=", std::nullopt},       // length not a multiple of four
        {"Q===", std::nullopt},
        {"QQ=A", std::nullopt},      // padding inside
        {"QR==", std::nullopt},      // bits set past the last byte
        {" QQ==", std::nullopt},
        {"QQ==\n", std::nullopt},
        {"Q-_A", std::nullopt},      // the URL-safe alphabet
        {"<unk>", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_base64(c.text), c.bytes) << c.text;
}

}  // namespace
}  // namespace tarsel
