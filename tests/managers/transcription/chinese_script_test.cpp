// Chinese script conversion of a finished transcript with OpenCC's system dictionaries.
#include <gtest/gtest.h>

#include "managers/transcription/chinese_script.hpp"
#include "support/log_capture.hpp"

namespace sorvi::managers {
namespace {

using sorvi::testing::LogCapture;

// Checks which language codes select an OpenCC configuration, what a conversion returns and logs,
// and how a configuration that cannot be opened is reported. The same pair of strings is converted
// in both directions, so each serves once as input and once as expected output. A language without
// a configuration has to hand its text back untouched, and the captured log tells such a skip from
// a conversion that ran and changed nothing.
constexpr std::string_view kTarget = "sorvi_app_lib::actions";
// "Software development, mouse" in each script; the Taiwan phrase forms differ from the
// character-by-character ones (軟體 / 软件, 滑鼠 / 鼠标), so they show the phrase dictionaries at work.
constexpr const char* kTraditional = "軟體開發，滑鼠";
constexpr const char* kSimplified = "软件开发，鼠标";

TEST(ChineseScript, OnlyTheTwoScriptSettingsConvert) {
    EXPECT_EQ(chinese_conversion_config("zh-Hans"), "tw2sp.json");
    EXPECT_EQ(chinese_conversion_config("zh-Hant"), "s2twp.json");
    // The match is exact: another letter case, an underscore or a region suffix, as in zh-Hans-CN,
    // gives no configuration.
    for (const char* other : {"zh", "yue", "auto", "zh-hans", "zh_Hans", "zh-Hans-CN", ""}) {
        SCOPED_TRACE(other);
        EXPECT_EQ(chinese_conversion_config(other), std::nullopt);
    }
}

TEST(ChineseScript, ConvertsBetweenTaiwanTraditionalAndSimplifiedWithPhrases) {
    struct Case {
        const char* language;
        const char* input;
        const char* output;
    };
    const Case cases[] = {
        {"zh-Hans", kTraditional, kSimplified},
        {"zh-Hant", kSimplified, kTraditional},
        {"zh-Hans", "hello 123", "hello 123"},
        {"zh-Hant", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.language);
        LogCapture logs;
        EXPECT_EQ(convert_chinese_script(c.input, c.language, kTarget), c.output);
        EXPECT_TRUE(logs.contains(std::string("Starting Chinese translation using OpenCC for language: ") + c.language));
        // The logged lengths are UTF-8 bytes, not characters: the seven characters of kTraditional
        // take three bytes each, so the first two cases log 21 and 21.
        EXPECT_TRUE(logs.contains(fmt::format("OpenCC translation completed. Input length: {}, Output length: {}",
                                              std::string_view(c.input).size(), std::string_view(c.output).size())));
    }
}

TEST(ChineseScript, OtherLanguagesKeepTheirText) {
    LogCapture logs;
    EXPECT_EQ(convert_chinese_script(kTraditional, "zh", kTarget), kTraditional);
    EXPECT_TRUE(logs.contains("selected_language is not Simplified or Traditional Chinese; skipping translation"));
    EXPECT_FALSE(logs.contains("Starting Chinese translation"));
}

TEST(ChineseScript, AConfigurationThatCannotBeLoadedIsAnError) {
    auto converter = ChineseScriptConverter::create("no-such-config.json");
    ASSERT_FALSE(converter.ok());
    // The message has to name the configuration asked for, or the log would not show which one
    // failed.
    EXPECT_NE(converter.error().find("no-such-config.json"), std::string::npos) << converter.error();
}

}  // namespace
}  // namespace sorvi::managers
