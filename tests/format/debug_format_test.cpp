/*
 * Pins the exact text produced for durations, strings, paths, optionals and floating-point
 * numbers, in a notation like that of Rust's Debug output, together with the UTF-8 checks and
 * repairs. Mostly a table of inputs and expected strings is run through one function, and the
 * tests share no state. The renderings build on each other: option() wraps strings, paths,
 * durations and floats in the forms tested separately, so changing one of those changes the
 * wrapped form too.
 */
#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

#include "format/debug_format.hpp"
#include "format/utf8.hpp"

namespace fmt_ = sorvi::format;
using namespace std::chrono_literals;

TEST(DebugFormat, DurationPicksUnitByMagnitudeAndTrimsZeros) {
    // The unit is the largest one that the magnitude reaches, up to seconds; 90s does not become
    // minutes. Digits are kept exactly, so 999'999'999ns stays "999.999999ms" and is not rounded
    // up to 1s. The last case has no positive counterpart in 64 bits, so plain negation would
    // overflow.
    const std::pair<std::chrono::nanoseconds, const char*> cases[] = {
        {0ns, "0ns"},
        {120ns, "120ns"},
        {999ns, "999ns"},
        {1us, "1µs"},
        {3us, "3µs"},
        {1500ns, "1.5µs"},
        {1001ns, "1.001µs"},
        {1ms, "1ms"},
        {212'700'000ns, "212.7ms"},
        {999'999'999ns, "999.999999ms"},
        {1s, "1s"},
        {1500ms, "1.5s"},
        {2s, "2s"},
        {1'000'000'001ns, "1.000000001s"},
        {90s, "90s"},
        {3'600'250ms, "3600.25s"},
        {-1500ms, "-1.5s"},
        {std::chrono::nanoseconds(std::numeric_limits<std::int64_t>::min()), "-9223372036.854775808s"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(fmt_::duration(value), text) << value.count();
}

TEST(DebugFormat, QuotedEscapesLikeADebugString) {
    // The string with a NUL needs its explicit length of 5, or construction would stop at the NUL.
    // Control characters, including the two-byte U+0085, become escapes while printable non-ASCII
    // text stays as it is. Bytes that are not valid UTF-8 appear as hexadecimal escapes.
    const std::pair<std::string, std::string> cases[] = {
        {"plain text", R"("plain text")"},
        {"", R"("")"},
        {R"(say "hi")", R"("say \"hi\"")"},
        {"it's", R"("it's")"},
        {R"(C:\dir)", R"("C:\\dir")"},
        {"a\nb\tc\rd", R"("a\nb\tc\rd")"},
        {std::string("nul\0!", 5), R"("nul\0!")"},
        {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
        {"\xC2\x85", R"("\u{85}")"},
        {"µs é 日本", "\"µs é 日本\""},
        {"bad\xFF\xC3", R"("bad\xFF\xC3")"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(fmt_::quoted(value), text);
}

TEST(DebugFormat, PathsAreQuotedAndEscaped) {
    EXPECT_EQ(fmt_::path("/home/a b/models/ggml-small.bin"), R"("/home/a b/models/ggml-small.bin")");
    EXPECT_EQ(fmt_::path("/tmp/\"odd\"\n\\name"), R"("/tmp/\"odd\"\n\\name")");
    EXPECT_EQ(fmt_::path(std::filesystem::path()), R"("")");
}

TEST(DebugFormat, OptionRendersSomeOrNone) {
    EXPECT_EQ(fmt_::option(std::optional<int>(1)), "Some(1)");
    EXPECT_EQ(fmt_::option(std::optional<int>()), "None");
    EXPECT_EQ(fmt_::option(std::optional<std::int64_t>(-42)), "Some(-42)");
    EXPECT_EQ(fmt_::option(std::optional<std::string>("x")), R"(Some("x"))");
    EXPECT_EQ(fmt_::option(std::optional<std::string>("a\"b\n")), R"(Some("a\"b\n"))");
    EXPECT_EQ(fmt_::option(std::optional<std::string_view>("v")), R"(Some("v"))");
    EXPECT_EQ(fmt_::option(std::optional<std::filesystem::path>("/a b/c")), R"(Some("/a b/c"))");
    EXPECT_EQ(fmt_::option(std::optional<bool>(true)), "Some(true)");
    // A char is set in single quotes, so here the single quote is escaped, whereas quoted() leaves
    // it alone.
    EXPECT_EQ(fmt_::option(std::optional<char>('\'')), R"(Some('\''))");
    EXPECT_EQ(fmt_::option(std::optional<double>(1.0)), "Some(1.0)");
    // The digits must be chosen for float. Widened to double first, the value would print as
    // 0.05000000074505806.
    EXPECT_EQ(fmt_::option(std::optional<float>(0.05f)), "Some(0.05)");
    EXPECT_EQ(fmt_::option(std::optional<std::chrono::nanoseconds>(1500ms)), "Some(1.5s)");
    // The outer optional holds a value, which is itself an empty optional; hence "Some(None)" and
    // not "None".
    EXPECT_EQ(fmt_::option(std::optional<std::optional<int>>(std::optional<int>())), "Some(None)");
    EXPECT_EQ(fmt_::option(std::optional<std::optional<int>>(2)), "Some(Some(2))");
}

TEST(DebugFormat, FloatsUseShortestDigitsWithAFraction) {
    EXPECT_EQ(fmt_::floating(1.0), "1.0");
    EXPECT_EQ(fmt_::floating(-3.0), "-3.0");
    EXPECT_EQ(fmt_::floating(-0.0), "-0.0");
    EXPECT_EQ(fmt_::floating(0.1 + 0.2), "0.30000000000000004");
    EXPECT_EQ(fmt_::floating(70.4f), "70.4");
    EXPECT_EQ(fmt_::floating(0.0001), "0.0001");
    EXPECT_EQ(fmt_::floating(1.5e-7), "1.5e-7");
    // From this size an exponent is used and no ".0" is added, while the 16-digit number below is
    // still written out in full.
    EXPECT_EQ(fmt_::floating(1e16), "1e16");
    EXPECT_EQ(fmt_::floating(1234567890123456.0), "1234567890123456.0");
    EXPECT_EQ(fmt_::floating(std::nan("")), "NaN");
    EXPECT_EQ(fmt_::floating(-std::numeric_limits<double>::infinity()), "-inf");
}

TEST(Utf8, AcceptsWellFormedTextOnly) {
    for (const char* good : {"", "ascii", "µ", "日本", "\xF0\x9F\x8E\x99"}) EXPECT_TRUE(fmt_::is_valid_utf8(good)) << good;
    // In order: a byte that cannot occur, a lead byte alone, an overlong form, a surrogate, a
    // value past U+10FFFF and a three-byte sequence cut short.
    for (const char* bad : {"\xFF", "\xC3", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE6\x97"})
        EXPECT_FALSE(fmt_::is_valid_utf8(bad));
}

TEST(Utf8, LossyReplacesEachMaximalIllFormedSubpart) {
    const std::string R = "\xEF\xBF\xBD";
    // A truncated but so far valid prefix such as E6 97 gives one replacement. In the surrogate,
    // A0 may not follow ED, so the three bytes are replaced one by one. The literal before "b" is
    // split because the hexadecimal escape would otherwise swallow that letter.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xA4", "caf\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xA4"},
        {"a\xFF" "b", "a" + R + "b"},
        {"\x80\x80", R + R},                      // lone continuation bytes
        {"\xE6\x97", R},                          // truncated at the end: one subpart
        {"\xE6\x97x", R + "x"},                   // truncated before an ASCII byte
        {"\xC0\xAF", R + R},                      // overlong form
        {"\xED\xA0\x80", R + R + R},              // surrogate
        {"\xF4\x90\x80\x80", R + R + R + R},      // beyond U+10FFFF
        {"\xF0\x9F\x8E", R},                      // truncated four-byte sequence
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(fmt_::utf8_lossy(in), out) << fmt_::quoted(out);
}
