/*
 * Pins down the settings a new installation starts with, and how the interface language is derived
 * from the session. The first tests call get_default_settings() and compare scalars, shortcut
 * bindings, post-processing lists and the prompt text with literal values or with the functions
 * that supply them. The language tests work on two levels: app_language_from_preferred() is fed
 * plain lists, and default_app_language() is run under environment variables set for the purpose.
 * Those variables belong to the whole process, so EnvGuard puts them back after each case.
 */
#include <gtest/gtest.h>

#include "settings/defaults.hpp"
#include "settings/providers.hpp"

namespace sorvi::settings {
namespace {

TEST(DefaultSettings, ScalarFieldsHaveTheirDefaults) {
    const AppSettings s = get_default_settings();
    EXPECT_TRUE(s.push_to_talk);
    EXPECT_TRUE(s.audio_feedback);
    EXPECT_EQ(s.audio_feedback_volume, 0.5f);
    EXPECT_EQ(s.sound_theme, SoundTheme::Marimba);
    EXPECT_FALSE(s.start_hidden);
    EXPECT_FALSE(s.autostart_enabled);
    EXPECT_TRUE(s.update_checks_enabled);
    EXPECT_EQ(s.selected_model, "");
    EXPECT_FALSE(s.always_on_microphone);
    EXPECT_EQ(s.selected_microphone, std::nullopt);
    EXPECT_EQ(s.clamshell_microphone, std::nullopt);
    EXPECT_EQ(s.selected_output_device, std::nullopt);
    EXPECT_FALSE(s.translate_to_english);
    EXPECT_EQ(s.selected_language, "auto");
    EXPECT_EQ(s.overlay_position, OverlayPosition::Bottom);
    EXPECT_FALSE(s.debug_mode);
    EXPECT_EQ(s.log_level, LogLevel::Debug);
    EXPECT_TRUE(s.custom_words.empty());
    EXPECT_EQ(s.model_unload_timeout, ModelUnloadTimeout::Never);
    // Exact comparison works because both sides come from the same decimal literal, which gives
    // the same double.
    EXPECT_EQ(s.word_correction_threshold, 0.18);
    EXPECT_EQ(s.history_limit, 20u);
    EXPECT_EQ(s.recording_retention_period, RecordingRetentionPeriod::Weeks2);
    EXPECT_EQ(s.paste_method, PasteMethod::CtrlV);
    EXPECT_EQ(s.clipboard_handling, ClipboardHandling::DontModify);
    EXPECT_FALSE(s.auto_submit);
    EXPECT_EQ(s.auto_submit_key, AutoSubmitKey::Enter);
    EXPECT_FALSE(s.post_process_enabled);
    EXPECT_EQ(s.post_process_provider_id, "apple_intelligence");
    EXPECT_EQ(s.post_process_selected_prompt_id, std::nullopt);
    EXPECT_FALSE(s.mute_while_recording);
    EXPECT_FALSE(s.append_trailing_space);
    // This default follows the session the test runs in, so it is compared with the function and
    // not with a fixed text.
    EXPECT_EQ(s.app_language, default_app_language());
    EXPECT_FALSE(s.experimental_enabled);
    EXPECT_EQ(s.keyboard_implementation, KeyboardImplementation::GruvoKeys);
    EXPECT_TRUE(s.show_tray_icon);
    EXPECT_EQ(s.paste_delay_ms, 60u);
    EXPECT_EQ(s.typing_tool, TypingTool::Auto);
    EXPECT_EQ(s.external_script_path, std::nullopt);
    EXPECT_EQ(s.custom_filler_words, std::nullopt);
}

TEST(DefaultSettings, ThreeBindingsKeyedByTheirIds) {
    const auto bindings = get_default_settings().bindings;
    ASSERT_EQ(bindings.size(), 3u);
    // The map key and the id inside the binding are stored separately, so nothing but this check
    // ties them together.
    for (const auto& [key, b] : bindings) EXPECT_EQ(key, b.id);

    // The two equal shortcut texts are the default and the current binding, which only differ once
    // a user changes the shortcut.
    const ShortcutBinding transcribe{"transcribe", "Transcribe", "Converts your speech into text.", "command_right",
                                     "command_right", ShortcutType::RightCommand};
    const ShortcutBinding post{"transcribe_with_post_process", "Transcribe with Post-Processing",
                               "Converts your speech into text and applies AI post-processing.",
                               "option+shift+space", "option+shift+space", ShortcutType::Custom};
    const ShortcutBinding cancel{"cancel", "Cancel", "Cancels the current recording.", "escape", "escape",
                                 ShortcutType::Custom};
    EXPECT_EQ(bindings.at("transcribe"), transcribe);
    EXPECT_EQ(bindings.at("transcribe_with_post_process"), post);
    EXPECT_EQ(bindings.at("cancel"), cancel);
}

TEST(DefaultSettings, PostProcessingDefaultsComeFromTheProviderList) {
    const AppSettings s = get_default_settings();
    EXPECT_EQ(s.post_process_providers, default_post_process_providers());
    EXPECT_EQ(s.post_process_api_keys, default_post_process_api_keys());
    EXPECT_EQ(s.post_process_models, default_post_process_models());
    // ASSERT ends the test on a wrong size, because indexing an empty vector below would be
    // undefined.
    ASSERT_EQ(s.post_process_prompts.size(), 1u);
    EXPECT_EQ(s.post_process_prompts[0].id, "default_improve_transcriptions");
    EXPECT_EQ(s.post_process_prompts[0].name, "Improve Transcriptions");
}

TEST(DefaultSettings, PromptIsTheExactThirteenLines) {
    const std::string prompt = default_post_process_prompts().at(0).prompt;
    // size() counts bytes, not characters: the arrow looked for below takes three of the 548.
    EXPECT_EQ(prompt.size(), 548u);
    // Twelve line breaks separate thirteen lines; the last line ends in ${output} with no break
    // after it.
    EXPECT_EQ(std::count(prompt.begin(), prompt.end(), '\n'), 12);
    EXPECT_TRUE(prompt.starts_with("Clean this transcript:\n1. Fix spelling"));
    EXPECT_TRUE(prompt.ends_with("\n\nTranscript:\n${output}"));
    EXPECT_NE(prompt.find("twenty-five \xE2\x86\x92 25"), std::string::npos);
}

TEST(DefaultSettings, EveryCallBuildsFreshValues) {
    // Changes one result and then asks for another: if the calls shared data, the erased binding
    // and the cleared providers would be missing from b as well.
    AppSettings a = get_default_settings();
    a.bindings.erase("cancel");
    a.post_process_providers.clear();
    const AppSettings b = get_default_settings();
    EXPECT_EQ(b.bindings.size(), 3u);
    EXPECT_EQ(b.post_process_providers.size(), 9u);
}

TEST(AppLanguage, FirstPreferredLanguageWithHyphens) {
    struct Case {
        std::vector<std::string> preferred;
        std::string expected;
    };
    // Only the first entry counts, and an underscore becomes a hyphen: {"pt_BR", "en"} gives
    // "pt-BR". An empty list, an empty first entry or a malformed one falls back to "en". The
    // malformed text opens a two-byte sequence with C3, but 28 is not a continuation byte.
    const std::vector<Case> cases = {
        {{}, "en"},
        {{""}, "en"},
        {{"\xC3\x28"}, "en"},  // invalid UTF-8
        {{"pt_BR", "en"}, "pt-BR"},
        {{"en_US"}, "en-US"},
        {{"zh-Hans-CN"}, "zh-Hans-CN"},
        {{"de"}, "de"},
    };
    for (const auto& c : cases) EXPECT_EQ(app_language_from_preferred(c.preferred), c.expected) << c.expected;
}

// Sets environment variables for the length of a scope and restores the earlier state in the
// destructor. Without that, the values of one case would leak into the next one and into later
// tests of the same process.
class EnvGuard {
public:
    // A null value means that the variable must be unset, which is not the same as setting it to
    // an empty text.
    explicit EnvGuard(std::vector<std::pair<const char*, const char*>> vars) {
        for (auto [name, value] : vars) {
            const char* old = std::getenv(name);
            // The old value is copied before setenv runs, since the pointer from getenv may stop
            // being valid once the environment changes. An empty optional records that the
            // variable did not exist.
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) ::setenv(name, value, 1);
            else ::unsetenv(name);
        }
    }
    ~EnvGuard() {
        for (auto& [name, value] : saved_) {
            // A variable that did not exist before is removed again and not left behind as an
            // empty one.
            if (value) ::setenv(name.c_str(), value->c_str(), 1);
            else ::unsetenv(name.c_str());
        }
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(AppLanguage, SessionLocaleGivesThePreferredLanguages) {
    struct Case {
        const char* lc_all;
        const char* lang;
        const char* language;
        std::string expected;
    };
    // LANGUAGE goes before LANG, and its first entry is taken: "es_MX:en" gives "es-MX" although
    // LANG says French. The character set and the modifier are cut off, so "de_DE.UTF-8@euro"
    // becomes "de-DE". With LC_ALL at "C.UTF-8", LANGUAGE is not looked at either and the result
    // is "en".
    const std::vector<Case> cases = {
        {nullptr, "pt_BR.UTF-8", nullptr, "pt-BR"},
        {nullptr, "de_DE.UTF-8@euro", nullptr, "de-DE"},
        {nullptr, "fr_FR.UTF-8", "es_MX:en", "es-MX"},
        {"C.UTF-8", "fr_FR.UTF-8", "es_MX", "en"},  // the C locale turns translations off
        {nullptr, "POSIX", nullptr, "en"},
        {nullptr, nullptr, nullptr, "en"},
    };
    for (const auto& c : cases) {
        // LC_MESSAGES is unset in each case so that a value from the tester's own session cannot
        // change the outcome. The guard lives for one pass of the loop.
        EnvGuard env({{"LC_ALL", c.lc_all}, {"LC_MESSAGES", nullptr}, {"LANG", c.lang}, {"LANGUAGE", c.language}});
        EXPECT_EQ(default_app_language(), c.expected) << (c.lang ? c.lang : "(unset)");
    }
}

}  // namespace
}  // namespace sorvi::settings
