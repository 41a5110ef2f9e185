/*
 * Tests small helpers that the engines build on: checked tensor views, text formatting and
 * clean-up, error wrapping, and the opening and choosing of model files. Each test stands alone,
 * and those that need files write them to a temporary directory of their own. Bad indexes are
 * expected to throw, while a model that cannot be opened comes back as a failed result.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "tarsel/engine_error.hpp"
#include "tarsel/engines/parakeet/error.hpp"
#include "tarsel/invariant.hpp"
#include "tarsel/session.hpp"
#include "tarsel/tensor.hpp"
#include "tarsel/text.hpp"

namespace tarsel {
namespace {

using sorvi::testing::TempDir;
using sorvi::testing::write_file;

TEST(TensorView, EveryAccessIsBoundsChecked) {
    const std::vector<float> data{0, 1, 2, 3, 4, 5};
    TensorView<float> view(data.data(), data.size(), {1, 2, 3});
    // The last dimension varies fastest: {0, 1, 2} is offset 1 * 3 + 2 = 5, and the data holds its
    // own offsets as values.
    EXPECT_EQ(view.at({0, 1, 2}), 5.0f);
    EXPECT_EQ(view.run({0, 1, 0}, 3).size(), 3u);
    EXPECT_THROW(view.at({0, 2, 0}), InvariantViolation);
    EXPECT_THROW(view.at({0, -1, 0}), InvariantViolation);
    EXPECT_THROW(view.at({0, 1}), InvariantViolation);  // wrong rank
    EXPECT_THROW(view[6], InvariantViolation);
    // The run would start at offset 4 and need elements 4 to 6, one past the end; the run from
    // offset 3 above just fits.
    EXPECT_THROW(view.run({0, 1, 1}, 3), InvariantViolation);
    EXPECT_THROW(view.dim(3), InvariantViolation);
    // The shape must account for the whole buffer: 2 * 2 = 4 is not 6. The next case has the right
    // magnitude but a negative dimension.
    EXPECT_THROW(TensorView<float>(data.data(), data.size(), {2, 2}), InvariantViolation);
    EXPECT_THROW(TensorView<float>(data.data(), data.size(), {-6}), InvariantViolation);
}

TEST(Text, PlainDecimalIsShortestAndNeverExponential) {
    struct Case {
        float value;
        const char* text;
    };
    // 1/16000 is 6.25e-5, small enough that common shortest formatting would switch to an
    // exponent.
    const Case cases[] = {{0.05f, "0.05"}, {70.4f, "70.4"}, {100.0f, "100"}, {0.0f, "0"},
                          {1.0f / 16000.0f, "0.0000625"}, {1599.0f / 16000.0f, "0.0999375"}};
    for (const auto& c : cases) EXPECT_EQ(plain_decimal(c.value), c.text);
}

TEST(Text, LossyUtf8ReplacesEachBadSequence) {
    EXPECT_EQ(utf8_lossy("caf\xC3\xA9"), "caf\xC3\xA9");
    // The literal is split because a hex escape would otherwise take in the "b" as another digit.
    // FF and FE can't begin a sequence, so each gets its own replacement.
    EXPECT_EQ(utf8_lossy("a\xFF\xFE" "b"), "a\xEF\xBF\xBD\xEF\xBF\xBD" "b");
    EXPECT_EQ(utf8_lossy("\xE2\x82"), "\xEF\xBF\xBD");  // a truncated sequence is one replacement
}

TEST(Text, TrimUsesUnicodeWhiteSpace) {
    EXPECT_EQ(trim_whitespace("\xC2\xA0 x y\t\xE3\x80\x80"), "x y");
    EXPECT_EQ(trim_whitespace("\xE2\x96\x81"), "\xE2\x96\x81");  // the word marker is not white space
    EXPECT_EQ(trim_whitespace("   "), "");
}

TEST(EngineError, FamilyOrPlainText) {
    auto family = EngineError<ParakeetError>(ParakeetError::ort("detail"));
    ASSERT_NE(family.family(), nullptr);
    // The detail passed to ort() is not part of the message.
    EXPECT_EQ(family.message(), "ORT error");
    auto text = EngineError<ParakeetError>::text("Model not loaded. Call load_model() first.");
    EXPECT_EQ(text.family(), nullptr);
    EXPECT_EQ(text.message(), "Model not loaded. Call load_model() first.");
}

TEST(Session, OpeningSomethingThatIsNoModelFails) {
    TempDir tmp;
    write_file(tmp / "x.onnx", "not a model");
    auto session = Session::open(tmp / "x.onnx");
    ASSERT_FALSE(session.ok());
    EXPECT_FALSE(session.error().message.empty());
    EXPECT_FALSE(Session::open(tmp / "absent.onnx").ok());
}

TEST(Session, PrefersTheEightBitFile) {
    TempDir tmp;
    // With neither file present the plain name is still returned, so a missing model shows up only
    // when it is opened.
    EXPECT_EQ(prefer_quantized(tmp.path(), "m").path, tmp / "m.onnx");
    EXPECT_FALSE(prefer_quantized(tmp.path(), "m").quantized);
    // An empty file is enough to be preferred; the choice does not depend on its content.
    write_file(tmp / "m.int8.onnx", "");
    EXPECT_EQ(prefer_quantized(tmp.path(), "m").path, tmp / "m.int8.onnx");
    EXPECT_TRUE(prefer_quantized(tmp.path(), "m").quantized);
}

}  // namespace
}  // namespace tarsel
