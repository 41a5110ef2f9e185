// Every command of the program through the dispatcher, on the headless shell with the real
// managers over the doubles: a good call gets its reply (JSON text, keys in order) and its
// effect; a bad call gets the argument error and changes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "actions/dictation_fixture.hpp"
#include "autostart/autostart.hpp"
#include "commands/commands.hpp"
#include "commands/post_process.hpp"
#include "logging/file_log_level.hpp"
#include "platform/opener.hpp"
#include "support/temp_dir.hpp"
#include "utils/portable.hpp"

namespace sorvi::commands {
namespace {

using namespace std::chrono_literals;
using settings::AppSettings;
using ::testing::HasSubstr;

// Launch at login that records each switch and can be told to fail.
class ScriptedLaunchAtLogin final : public autostart::LaunchAtLogin {
public:
    // Both switches go through note(), so an attempt is recorded whether or not it succeeds.
    Status enable() override { return note(true); }
    Status disable() override { return note(false); }
    // Reports the last switch that succeeded: after a failed enable() it still gives the earlier
    // state, false at the start.
    Result<bool> is_enabled() const override { return enabled_; }
    // Empty lets switches succeed. Any other text becomes the error of every later enable() and
    // disable() until a test clears it.
    std::string failure;
    // One entry per attempt in call order, true for enable and false for disable, failed attempts
    // included.
    std::vector<bool> calls;

private:
    // The order matters: the call is recorded first, then the scripted failure returns, and only a
    // success reaches enabled_. A refused switch therefore shows up in calls but leaves
    // is_enabled() as it was.
    Status note(bool on) {
        calls.push_back(on);
        if (!failure.empty()) return err(failure);
        enabled_ = on;
        return {};
    }
    bool enabled_ = false;
};

// Adds to the dictation fixture what a page call needs: a window to call from, an opener and a
// launch-at-login double, and the program's own dispatcher as invoke handler. Tests send commands
// through call() or call_text(), then look at the reply, at stored(), at main_events() or at the
// doubles.
class AppCommandsSweep : public actions::testing::DictationTest {
protected:
    // Both doubles are registered under their interface types, because that is the type they are
    // managed and looked up by; registering the concrete class would be a different entry. The
    // handler captures the fixture and passes every page call to invoke_dispatcher, so command
    // names and arguments are parsed as in the program.
    void SetUp() override {
        start_stack();
        app_->manage<platform::Opener>(opener_);
        app_->manage<autostart::LaunchAtLogin>(launcher_);
        main_window();
        app_->set_invoke_handler([this](shell::Invoke& invoke) { return invoke_dispatcher(*app_, invoke); });
    }

    // The label has to stay "main": call() sends from the window of that name and main_events()
    // reads the events of the same one. This is a void function of its own because ASSERT_TRUE can
    // only be used where a plain return is allowed.
    void main_window() {
        shell::WindowConfig config;
        config.label = "main";
        ASSERT_TRUE(app_->build_window(config).ok());
    }

    // One call as the page makes it; main-thread work the body queued runs meanwhile.
    shell::InvokeReply call(const std::string& command, shell::InvokeBody body = Json::object()) {
        // The body is moved into the call, so the reply comes through the future and may be
        // completed on another thread.
        auto future = app_->invoke_from_page("main", command, std::move(body));
        // Runs the main thread's queue while polling the future with a zero wait. Blocking on the
        // future here instead would deadlock any command that waits for work it posted to the main
        // thread. The limit is 20 seconds.
        const bool ready = app_->run_pending_until(
            [&] { return future.wait_for(0s) == std::future_status::ready; }, 20s);
        // A timeout becomes an ordinary failed reply, so the test reports "no reply" instead of
        // hanging in future.get().
        if (!ready) return {false, Json("no reply")};
        // The reply can be ready before the last work the body queued has run. Draining the queue
        // once more lets callers check events and effects straight after call() returns.
        app_->run_pending();
        return future.get();
    }
    // The arguments must be valid JSON text, since Json::parse throws on anything else, the empty
    // string included. A call without arguments is written "{}".
    shell::InvokeReply call_text(const std::string& command, const std::string& args) {
        return call(command, Json::parse(args));
    }

    // Returns a copy read afresh each time, so a value kept from before a call can be compared
    // with one taken after it.
    AppSettings stored() { return settings::get_settings(*app_); }
    // Gathers every payload of that event since the window was built, not just those of the last
    // call. Tests that count events rely on this.
    std::vector<Json> main_events(const std::string& name) {
        return app_->headless_window("main")->payloads_of(name);
    }

    // The fixture keeps its own reference to the object the app manages, so a test can script
    // failures and read the opened paths while the commands use it.
    std::shared_ptr<platform::RecordingOpener> opener_ = std::make_shared<platform::RecordingOpener>();
    // Shared with the app in the same way: setting failure here changes what the autostart command
    // meets.
    std::shared_ptr<ScriptedLaunchAtLogin> launcher_ = std::make_shared<ScriptedLaunchAtLogin>();
};

// ---- good calls: the reply text and the field written

struct Good {
    // One row of a table of calls that must succeed. The rows are plain literals, so a new command
    // is covered by adding a line.
    const char* command;
    const char* args;
    const char* reply;  // the reply's JSON text
    // Checks the settings after the call. Left out, it stays empty and the loop must not call it;
    // the query table has no use for it.
    std::function<bool(const AppSettings&)> effect = nullptr;
};

// The rows share one app and run from top to bottom, so settings pile up and each check looks only
// at the field its own row sets. Repeated commands use this: the volume goes 1, then -0.2 stored
// as 0, then 10 stored as 1, so each clamp has to move the value. Likewise the script path is
// first set to an empty string and then cleared by a call without the key, which shows that empty
// and absent are kept apart.
TEST_F(AppCommandsSweep, SettersStoreTheirFieldAndAnswerNull) {
    const std::vector<Good> cases{
        {"change_audio_feedback_setting", R"({"enabled":true})", "null", [](auto& s) { return s.audio_feedback; }},
        {"change_audio_feedback_volume_setting", R"({"volume":1})", "null",
         [](auto& s) { return s.audio_feedback_volume == 1.0f; }},
        // A volume past either end would play nothing sensible (above 1 the sound clips at full
        // scale): it is stored at the nearer end.
        {"change_audio_feedback_volume_setting", R"({"volume":-0.2})", "null",
         [](auto& s) { return s.audio_feedback_volume == 0.0f; }},
        {"change_audio_feedback_volume_setting", R"({"volume":10})", "null",
         [](auto& s) { return s.audio_feedback_volume == 1.0f; }},
        {"change_sound_theme_setting", R"({"theme":"pop"})", "null",
         [](auto& s) { return s.sound_theme == settings::SoundTheme::Pop; }},
        {"change_start_hidden_setting", R"({"enabled":true})", "null", [](auto& s) { return s.start_hidden; }},
        {"change_translate_to_english_setting", R"({"enabled":true})", "null",
         [](auto& s) { return s.translate_to_english; }},
        {"change_selected_language_setting", R"({"language":"de"})", "null",
         [](auto& s) { return s.selected_language == "de"; }},
        {"change_overlay_position_setting", R"({"position":"none"})", "null",
         [](auto& s) { return s.overlay_position == settings::OverlayPosition::None; }},
        {"change_debug_mode_setting", R"({"enabled":true})", "null", [](auto& s) { return s.debug_mode; }},
        {"change_word_correction_threshold_setting", R"({"threshold":1.5})", "null",
         [](auto& s) { return s.word_correction_threshold == 1.5; }},
        {"change_paste_method_setting", R"({"method":"external_script"})", "null",
         [](auto& s) { return s.paste_method == settings::PasteMethod::ExternalScript; }},
        {"change_typing_tool_setting", R"({"tool":"xdotool"})", "null",
         [](auto& s) { return s.typing_tool == settings::TypingTool::Xdotool; }},
        {"change_external_script_path_setting", R"({"path":""})", "null",
         [](auto& s) { return s.external_script_path == std::optional<std::string>(""); }},
        {"change_external_script_path_setting", R"({})", "null", [](auto& s) { return !s.external_script_path; }},
        {"change_clipboard_handling_setting", R"({"handling":"copy_to_clipboard"})", "null",
         [](auto& s) { return s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard; }},
        {"change_auto_submit_setting", R"({"enabled":true})", "null", [](auto& s) { return s.auto_submit; }},
        {"change_auto_submit_key_setting", R"({"key":"cmd_enter"})", "null",
         [](auto& s) { return s.auto_submit_key == settings::AutoSubmitKey::CmdEnter; }},
        {"change_post_process_enabled_setting", R"({"enabled":true})", "null",
         [](auto& s) { return s.post_process_enabled; }},
        {"change_experimental_enabled_setting", R"({"enabled":true})", "null",
         [](auto& s) { return s.experimental_enabled; }},
        {"update_custom_words", R"({"words":["a","a",""]})", "null",
         [](auto& s) { return s.custom_words == std::vector<std::string>{"a", "a", ""}; }},
        {"change_mute_while_recording_setting", R"({"enabled":true})", "null",
         [](auto& s) { return s.mute_while_recording; }},
        {"change_append_trailing_space_setting", R"({"enabled":true})", "null",
         [](auto& s) { return s.append_trailing_space; }},
        {"change_app_language_setting", R"({"language":"xx"})", "null", [](auto& s) { return s.app_language == "xx"; }},
        {"change_update_checks_setting", R"({"enabled":false})", "null",
         [](auto& s) { return !s.update_checks_enabled; }},
        {"change_show_tray_icon_setting", R"({"enabled":false})", "null", [](auto& s) { return !s.show_tray_icon; }},
        {"change_paste_delay_ms_setting", R"({"ms":200})", "null", [](auto& s) { return s.paste_delay_ms == 200; }},
        {"change_post_process_base_url_setting", R"({"providerId":"custom","baseUrl":""})", "null",
         [](auto& s) {
             // Looks the provider up by id, and falls through to false when there is none, so a
             // missing "custom" entry fails the row instead of passing unnoticed.
             for (auto& p : s.post_process_providers)
                 if (p.id == "custom") return p.base_url.empty();
             return false;
         }},
        {"change_post_process_api_key_setting", R"({"providerId":"openai","apiKey":"sk-1"})", "null",
         [](auto& s) { return s.post_process_api_keys.at("openai") == "sk-1"; }},
        {"change_post_process_model_setting", R"({"providerId":"openai","model":"gpt"})", "null",
         [](auto& s) { return s.post_process_models.at("openai") == "gpt"; }},
        {"set_post_process_provider", R"({"providerId":"custom"})", "null",
         [](auto& s) { return s.post_process_provider_id == "custom"; }},
        {"set_log_level", R"({"level":"WARN"})", "null", [](auto& s) { return s.log_level == settings::LogLevel::Warn; }},
        {"set_log_level", R"({"level":1})", "null", [](auto& s) { return s.log_level == settings::LogLevel::Trace; }},
        {"update_microphone_mode", R"({"alwaysOn":false})", "null", [](auto& s) { return !s.always_on_microphone; }},
        {"set_selected_microphone", R"({"deviceName":"default"})", "null",
         [](auto& s) { return !s.selected_microphone; }},
        {"set_selected_microphone", R"({"deviceName":"Built-in Microphone"})", "null",
         [](auto& s) { return s.selected_microphone == std::optional<std::string>("Built-in Microphone"); }},
        {"set_selected_output_device", R"({"deviceName":"Speakers"})", "null",
         [](auto& s) { return s.selected_output_device == std::optional<std::string>("Speakers"); }},
        {"set_clamshell_microphone", R"({"deviceName":"default"})", "null",
         [](auto& s) { return !s.clamshell_microphone; }},
        {"set_model_unload_timeout", R"({"timeout":"min5"})", "null",
         [](auto& s) { return s.model_unload_timeout == settings::ModelUnloadTimeout::Min5; }},
        {"update_history_limit", R"({"limit":7})", "null", [](auto& s) { return s.history_limit == 7; }},
        {"update_recording_retention_period", R"({"period":"days3"})", "null",
         [](auto& s) { return s.recording_retention_period == settings::RecordingRetentionPeriod::Days3; }},
    };
    for (const auto& c : cases) {
        // The arguments are part of the trace because several commands appear more than once, and
        // the name alone would not tell which row failed.
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        auto reply = call_text(c.command, c.args);
        // EXPECT rather than ASSERT, so one failing row does not hide the result of the rows after
        // it.
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        // Compares the serialized text, which makes the order of keys and the way numbers are
        // written part of the check.
        EXPECT_EQ(reply.value.dump(), c.reply);
        // Calling an empty std::function throws, hence the test before the call.
        if (c.effect) {
            EXPECT_TRUE(c.effect(stored()));
        }
    }
}

// Asks each query for its exact JSON text. Two settings are written first so their queries have a
// known answer, while the output device and the clamshell microphone are left unset and must read
// as "default". In the device lists the "default" entry comes first and the real devices are
// numbered from "0".
TEST_F(AppCommandsSweep, QueriesAnswerInTheirShape) {
    // These values are what get_microphone_mode (true) and get_selected_microphone ("Built-in
    // Microphone") must return below.
    change_settings([](AppSettings& s) {
        s.selected_microphone = "Built-in Microphone";
        s.always_on_microphone = true;
    });
    const std::vector<Good> cases{
        {"get_available_typing_tools", "{}", R"(["auto"])"},
        {"get_keyboard_implementation", "{}", R"("shell")"},
        {"get_microphone_mode", "{}", "true"},
        {"get_selected_microphone", "{}", R"("Built-in Microphone")"},
        {"get_selected_output_device", "{}", R"("default")"},
        {"get_clamshell_microphone", "{}", R"("default")"},
        {"get_available_microphones", "{}",
         R"([{"index":"default","name":"Default","is_default":true},{"index":"0","name":"Built-in Microphone","is_default":false}])"},
        {"get_available_output_devices", "{}",
         R"([{"index":"default","name":"Default","is_default":true},{"index":"0","name":"Speakers","is_default":false}])"},
        {"check_custom_sounds", "{}", R"({"start":false,"stop":false})"},
        {"is_recording", "{}", "false"},
        {"get_model_load_status", "{}", R"({"is_loaded":false,"current_model":null})"},
        {"check_apple_intelligence_available", "{}", "false"},
        {"get_current_model", "{}", R"("parakeet")"},
        {"get_transcription_model_status", "{}", "null"},
        {"has_any_models_available", "{}", "true"},
        {"has_any_models_or_downloads", "{}", "true"},
        {"get_history_entries", "{}", "[]"},
        {"get_model_info", R"({"modelId":"nope"})", "null"},
        {"trigger_update_check", "{}", "null"},
        {"cancel_operation", "{}", "null"},
        {"unload_model_manually", "{}", "null"},
        {"play_test_sound", R"({"soundType":"beep"})", "null"},
        {"open_app_data_dir", "{}", "null"},
        {"open_log_dir", "{}", "null"},
        {"open_recordings_folder", "{}", "null"},
    };
    // The three folder commands also leave their paths in the opener, in the order of their rows,
    // and the check after the loop depends on that order.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        auto reply = call_text(c.command, c.args);
        EXPECT_TRUE(reply.ok) << reply.value.dump();
        EXPECT_EQ(reply.value.dump(), c.reply);
    }
    // Exactly three folders, in row order: data, logs, and recordings inside data. Moving or
    // adding an open row in the table means changing this list too.
    EXPECT_EQ(opener_->opened(), (std::vector<std::filesystem::path>{dir_ / "data", dir_ / "logs",
                                                                    dir_ / "data" / "recordings"}));
}

// Pins the shape of the settings object the page receives: the number of keys, the ends of the
// list, and the whole text against to_frontend_json. A setting added to or removed from the
// frontend object changes the count of 44, and one added after custom_filler_words changes the
// last key.
TEST_F(AppCommandsSweep, SettingsReachThePageWithEveryKeyInDeclarationOrder) {
    auto reply = call("get_app_settings");
    ASSERT_TRUE(reply.ok);
    std::vector<std::string> keys;
    // Iteration gives the keys in the order the reply holds them, which is what the order checks
    // need.
    for (auto it = reply.value.begin(); it != reply.value.end(); ++it) keys.push_back(it.key());
    // ASSERT, because front(), keys[1] and back() on a list that is too short would be undefined
    // behaviour.
    ASSERT_EQ(keys.size(), 44u);
    EXPECT_EQ(keys.front(), "bindings");
    EXPECT_EQ(keys[1], "push_to_talk");
    EXPECT_EQ(keys.back(), "custom_filler_words");
    // Both sides are dumped as the same Json type, so a difference in the text means a difference
    // in keys, order or values.
    EXPECT_EQ(reply.value.dump(), Json(settings::to_frontend_json(stored())).dump());
    // The defaults must match get_default_settings() and not the stored settings, which this test
    // never compares them with.
    auto defaults = call("get_default_settings");
    ASSERT_TRUE(defaults.ok);
    EXPECT_EQ(defaults.value.dump(), Json(settings::to_frontend_json(settings::get_default_settings())).dump());
}

// ---- bad calls: the argument error, and nothing changes

struct Bad {
    // One row of a table of calls that must be refused, with the complete error value the page
    // gets.
    const char* command;
    const char* args;  // empty: a bytes payload
    // Compared in full, so a change of wording in argument parsing shows up here.
    const char* error;
};

// Covers the ways an argument can be wrong: missing key, wrong type, wrong range, unknown variant,
// and a payload that is not JSON. Limits are tried just outside: levels 0 and 6 around 1-5, delays
// 9 and 201 around 10-200. The delay rows differ from the others, as the number parses and the
// range check gives its own message without the "invalid args" prefix.
TEST_F(AppCommandsSweep, BadArgumentsAreRefusedBeforeAnythingChanges) {
    const std::vector<Bad> cases{
        {"set_log_level", "{}",
         "invalid args `level` for command `set_log_level`: command set_log_level missing required key level"},
        {"set_log_level", R"({"level":0})",
         "invalid args `level` for command `set_log_level`: invalid value: integer `0`, expected 1-5"},
        {"set_log_level", R"({"level":6})",
         "invalid args `level` for command `set_log_level`: invalid value: integer `6`, expected 1-5"},
        {"set_log_level", R"({"level":"loud"})",
         "invalid args `level` for command `set_log_level`: unknown variant `loud`, expected one of `trace`, "
         "`debug`, `info`, `warn`, `error`"},
        {"set_log_level", R"({"level":true})",
         "invalid args `level` for command `set_log_level`: invalid type: boolean `true`, expected a string or "
         "integer representing log level"},
        {"set_model_unload_timeout", R"({"timeout":"min3"})",
         "invalid args `timeout` for command `set_model_unload_timeout`: unknown variant `min3`, expected one of "
         "`never`, `immediately`, `min2`, `min5`, `min10`, `min15`, `hour1`, `sec5`"},
        {"change_audio_feedback_volume_setting", R"({"volume":"0.5"})",
         "invalid args `volume` for command `change_audio_feedback_volume_setting`: invalid type: string \"0.5\", "
         "expected f32"},
        {"change_audio_feedback_setting", R"({"enabled":1})",
         "invalid args `enabled` for command `change_audio_feedback_setting`: invalid type: integer `1`, expected a "
         "boolean"},
        {"update_history_limit", R"({"limit":1.5})",
         "invalid args `limit` for command `update_history_limit`: invalid type: floating point `1.5`, expected usize"},
        {"update_history_limit", R"({"limit":-1})",
         "invalid args `limit` for command `update_history_limit`: invalid value: integer `-1`, expected usize"},
        {"update_custom_words", R"({"words":"a"})",
         "invalid args `words` for command `update_custom_words`: invalid type: string \"a\", expected a sequence"},
        {"change_post_process_api_key_setting", R"({"providerId":"openai"})",
         "invalid args `apiKey` for command `change_post_process_api_key_setting`: command "
         "change_post_process_api_key_setting missing required key apiKey"},
        {"change_selected_language_setting", "",
         "invalid args `language` for command `change_selected_language_setting`: command "
         "change_selected_language_setting expected a value for key language but the IPC call used a bytes payload"},
        {"change_paste_delay_ms_setting", R"({"ms":9})", "Paste delay must be between 10 and 200 ms, got 9"},
        {"change_paste_delay_ms_setting", R"({"ms":201})", "Paste delay must be between 10 and 200 ms, got 201"},
    };
    // A known filter level from which any accepted set_log_level row would be visible; the check
    // after the loop expects 3 again.
    logging::set_file_log_level(3);
    // One snapshot serves all the rows, since none of them may change anything.
    const AppSettings before = stored();
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.args);
        // Text that is empty stands for a bytes payload, because Json::parse could not read it
        // anyway. The two bytes only need to be there: the error is about the kind of payload, not
        // its content.
        shell::InvokeBody body = std::string(c.args).empty() ? shell::InvokeBody(std::vector<std::uint8_t>{1, 2})
                                                             : shell::InvokeBody(Json::parse(c.args));
        auto reply = call(c.command, std::move(body));
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, Json(c.error));
    }
    EXPECT_EQ(stored(), before);
    // The file filter lives outside AppSettings, so comparing the settings would not notice a
    // refused set_log_level that had already moved it.
    EXPECT_EQ(logging::file_log_level(), 3);
}

// Lookup neither folds case nor trims: a capital letter or a trailing space makes a different
// name, and an empty name is simply not found.
TEST_F(AppCommandsSweep, NamesMatchExactly) {
    for (const char* name : {"Cancel_operation", "", "cancel_operation "}) {
        auto reply = call(name);
        EXPECT_FALSE(reply.ok);
        // The name is echoed unchanged, so the trailing-space case expects two spaces before "not
        // found".
        EXPECT_EQ(reply.value, Json(fmt::format("Command {} not found", name)));
    }
}

// ---- edge cases that matter

TEST_F(AppCommandsSweep, LogLevelFormsSetTheFileFilterAndTheSetting) {
    // Each form of the argument with both results it must have, the live file filter and the saved
    // setting.
    struct Case {
        const char* args;
        // Counts the opposite way from the integer argument: trace is 1 as an argument but 5 here,
        // and error is 5 as an argument but 1 here. The two add up to 6, so only level 3, info, is
        // the same in both.
        std::uint8_t file_level;
        settings::LogLevel saved;
    };
    // Names are accepted in any mix of cases, as "Debug" and "wArN" show, and integers from 1
    // (trace) to 5 (error) select the same levels.
    for (const Case& c : std::initializer_list<Case>{{R"({"level":"trace"})", 5, settings::LogLevel::Trace},
                                                     {R"({"level":"Debug"})", 4, settings::LogLevel::Debug},
                                                     {R"({"level":3})", 3, settings::LogLevel::Info},
                                                     {R"({"level":"wArN"})", 2, settings::LogLevel::Warn},
                                                     {R"({"level":5})", 1, settings::LogLevel::Error}}) {
        SCOPED_TRACE(c.args);
        EXPECT_TRUE(call_text("set_log_level", c.args).ok);
        // Checked together with the stored level, since updating only one of them would make the
        // running filter and the saved choice disagree.
        EXPECT_EQ(logging::file_log_level(), c.file_level);
        EXPECT_EQ(stored().log_level, c.saved);
    }
    // The filter is a global of the logging code and outlives this test's app, so it is put back
    // for the tests that run later in the process.
    logging::set_file_log_level(logging::kInitialFileLogLevel);
}

// These setters take a plain string and answer success even for an unknown one: they store the
// fallback and log a warning. That differs from set_model_unload_timeout, whose unknown variant is
// refused as a bad argument.
TEST_F(AppCommandsSweep, EnumeratedSettersFallBackWithAWarning) {
    struct Case {
        const char* command;
        const char* args;
        // Must name the rejected text and the fallback; it is searched for in the log of its own
        // row only.
        const char* warning;
        std::function<bool(const AppSettings&)> fallback;
    };
    // Matching is exact here as well: "Pop" is unknown although "pop" is a valid theme, and an
    // empty position counts as unknown too.
    const std::vector<Case> cases{
        {"change_sound_theme_setting", R"({"theme":"Pop"})", "Invalid sound theme 'Pop', defaulting to marimba",
         [](auto& s) { return s.sound_theme == settings::SoundTheme::Marimba; }},
        {"change_overlay_position_setting", R"({"position":""})", "Invalid overlay position '', defaulting to bottom",
         [](auto& s) { return s.overlay_position == settings::OverlayPosition::Bottom; }},
        {"change_paste_method_setting", R"({"method":"paste"})", "Invalid paste method 'paste', defaulting to ctrl_v",
         [](auto& s) { return s.paste_method == settings::PasteMethod::CtrlV; }},
        {"change_typing_tool_setting", R"({"tool":"wtype2"})", "Invalid typing tool 'wtype2', defaulting to auto",
         [](auto& s) { return s.typing_tool == settings::TypingTool::Auto; }},
        {"change_clipboard_handling_setting", R"({"handling":"keep"})",
         "Invalid clipboard handling 'keep', defaulting to dont_modify",
         [](auto& s) { return s.clipboard_handling == settings::ClipboardHandling::DontModify; }},
        {"change_auto_submit_key_setting", R"({"key":"tab"})", "Invalid auto submit key 'tab', defaulting to enter",
         [](auto& s) { return s.auto_submit_key == settings::AutoSubmitKey::Enter; }},
    };
    // Every field starts at something other than its fallback, so a setter that ignored the bad
    // value and kept the old one would fail. For example the theme is Pop and has to become
    // Marimba.
    change_settings([](AppSettings& s) {
        s.sound_theme = settings::SoundTheme::Pop;
        s.overlay_position = settings::OverlayPosition::Top;
        s.paste_method = settings::PasteMethod::Direct;
        s.typing_tool = settings::TypingTool::Xdotool;
        s.clipboard_handling = settings::ClipboardHandling::CopyToClipboard;
        s.auto_submit_key = settings::AutoSubmitKey::CtrlEnter;
    });
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        // A fresh capture for each row, so the count below covers this call alone.
        sorvi::testing::LogCapture logs;
        auto reply = call_text(c.command, c.args);
        EXPECT_TRUE(reply.ok);
        EXPECT_TRUE(c.fallback(stored()));
        auto found = logs.find(c.warning);
        // ASSERT guards found[0], and the exact count catches a warning logged twice.
        ASSERT_EQ(found.size(), 1u);
        // The log target is part of what is checked, so the warning has to keep coming from this
        // name.
        EXPECT_EQ(found[0].target, "sorvi_app_lib::shortcut");
    }
}

TEST_F(AppCommandsSweep, SettingsChangedEventsCarryTheSettingAndValue) {
    // Set before the calls, so the autostart command meets a launcher that refuses.
    launcher_->failure = "read-only file system";
    sorvi::testing::LogCapture logs;
    // The hidden-start command is sent twice on purpose: the second call changes nothing in the
    // settings but must still send its event.
    for (const char* command : {"change_start_hidden_setting", "change_start_hidden_setting",
                                "change_autostart_setting", "change_debug_mode_setting",
                                "change_update_checks_setting"})
        EXPECT_EQ(call_text(command, R"({"enabled":true})").value, Json());
    std::vector<std::string> payloads;
    for (const auto& p : main_events("settings-changed")) payloads.push_back(p.dump());
    // The events are expected in call order, five for five calls. The name in the payload is that
    // of the settings field, so change_autostart_setting reports autostart_enabled.
    EXPECT_EQ(payloads, (std::vector<std::string>{
                            R"({"setting":"start_hidden","value":true})", R"({"setting":"start_hidden","value":true})",
                            R"({"setting":"autostart_enabled","value":true})", R"({"setting":"debug_mode","value":true})",
                            R"({"setting":"update_checks_enabled","value":true})"}));
    // A launch-at-login failure still answers null and sends the event; the cause is logged.
    EXPECT_EQ(launcher_->calls, std::vector<bool>{true});
    EXPECT_TRUE(logs.contains("read-only file system"));
    // The choice stays saved although the launcher refused it, so here the setting records what
    // the user asked for and not what the system did.
    EXPECT_TRUE(stored().autostart_enabled);
}

// The command answers success either way; the setting only decides whether the page is told to
// look for updates.
TEST_F(AppCommandsSweep, UpdateCheckEventFollowsTheSetting) {
    change_settings([](AppSettings& s) { s.update_checks_enabled = false; });
    EXPECT_TRUE(call("trigger_update_check").ok);
    EXPECT_TRUE(main_events("check-for-updates").empty());
    change_settings([](AppSettings& s) { s.update_checks_enabled = true; });
    EXPECT_TRUE(call("trigger_update_check").ok);
    // Events add up over the whole test, so exactly one here means the call made with checks
    // turned off sent none, even late.
    ASSERT_EQ(main_events("check-for-updates").size(), 1u);
    EXPECT_EQ(main_events("check-for-updates")[0], Json());
}

// Follows one prompt from creation to deletion, then tries refused calls, each of which must leave
// the settings untouched, and ends at the rule that one prompt has to remain.
TEST_F(AppCommandsSweep, PromptsAreAddedEditedSelectedAndDeleted) {
    // An empty name and an empty text are both accepted.
    auto added = call_text("add_post_process_prompt", R"({"name":"","prompt":""})");
    ASSERT_TRUE(added.ok);
    std::vector<std::string> keys;
    for (auto it = added.value.begin(); it != added.value.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "prompt"}));
    const std::string first = added.value["id"];
    // The number has no leading zero and is not empty, in line with ids made from a millisecond
    // count.
    EXPECT_THAT(first, ::testing::MatchesRegex("prompt_[1-9][0-9]*"));
    auto second = call_text("add_post_process_prompt", R"({"name":"b","prompt":"p"})");
    ASSERT_TRUE(second.ok);
    // Two prompts added in quick succession may fall in the same millisecond, and their ids must
    // differ all the same.
    EXPECT_NE(second.value["id"], Json(first));

    EXPECT_EQ(call("set_post_process_selected_prompt", Json{{"id", first}}).value, Json());
    EXPECT_EQ(stored().post_process_selected_prompt_id, first);
    EXPECT_EQ(call("update_post_process_prompt", Json{{"id", first}, {"name", "n"}, {"prompt", "t"}}).value, Json());
    // Deletes the prompt that is selected at this point, which is the case that forces the
    // selection to move.
    EXPECT_EQ(call("delete_post_process_prompt", Json{{"id", first}}).value, Json());
    const auto after = stored();
    // Needed before front() is read on the next line.
    ASSERT_FALSE(after.post_process_prompts.empty());
    // The selection falls to the first remaining prompt and is not left pointing at the deleted
    // id.
    EXPECT_EQ(after.post_process_selected_prompt_id, after.post_process_prompts.front().id);

    // The arguments are held as Json values rather than text, as they are built from key and value
    // pairs.
    struct Refusal {
        const char* command;
        Json args;
        const char* error;
    };
    // Providers are looked up by id with exact case, so "OpenAI" is not found. The base URL row
    // does find "openai", and its error then shows the display name 'OpenAI', so the same word
    // appears in two different refusals.
    for (const auto& r : std::vector<Refusal>{
             {"set_post_process_selected_prompt", Json{{"id", "nope"}}, "Prompt with id 'nope' not found"},
             {"update_post_process_prompt", Json{{"id", "nope"}, {"name", ""}, {"prompt", ""}},
              "Prompt with id 'nope' not found"},
             {"delete_post_process_prompt", Json{{"id", "nope"}}, "Prompt with id 'nope' not found"},
             {"set_post_process_provider", Json{{"providerId", "OpenAI"}}, "Provider 'OpenAI' not found"},
             {"change_post_process_base_url_setting", Json{{"providerId", "openai"}, {"baseUrl", "x"}},
              "Provider 'OpenAI' does not allow editing the base URL"},
             {"change_post_process_model_setting", Json{{"providerId", "nope"}, {"model", "m"}},
              "Provider 'nope' not found"},
         }) {
        SCOPED_TRACE(r.command);
        // Taken anew for each row, so a failure points to the row that caused the change.
        const auto before = stored();
        auto reply = call(r.command, r.args);
        EXPECT_FALSE(reply.ok);
        EXPECT_EQ(reply.value, Json(r.error));
        EXPECT_EQ(stored(), before);
    }
    // Down to one prompt, deleting is refused whatever the id.
    while (stored().post_process_prompts.size() > 1)
        ASSERT_TRUE(call("delete_post_process_prompt", Json{{"id", stored().post_process_prompts.back().id}}).ok);
    // With several prompts the same id gave "not found", so this answer shows that the number of
    // prompts is checked before the id.
    EXPECT_EQ(call("delete_post_process_prompt", Json{{"id", "nope"}}).value, Json("Cannot delete the last prompt"));
}

// Starting at 100, both 100 and 101 are taken, so the id becomes prompt_102. Starting at 99, which
// is free, the number is used as it is, and later ids do not matter.
TEST(PromptIds, TakeTheNextFreeMillisecond) {
    std::vector<settings::LLMPrompt> prompts{{"prompt_100", "", ""}, {"prompt_101", "", ""}};
    EXPECT_EQ(free_prompt_id(prompts, 100), "prompt_102");
    EXPECT_EQ(free_prompt_id(prompts, 99), "prompt_99");
    // With no prompts the start is always free. The number is larger than 32 bits can hold, so a
    // narrower type would change the id.
    EXPECT_EQ(free_prompt_id({}, 1700000000000), "prompt_1700000000000");
}

// The page's word "default" is stored as no device at all and turned back into "default" when
// read. Any other name is stored and returned as given.
TEST_F(AppCommandsSweep, DeviceChoicesSpeakDefaultBothWays) {
    EXPECT_TRUE(call_text("set_selected_output_device", R"({"deviceName":"default"})").ok);
    EXPECT_FALSE(stored().selected_output_device);
    EXPECT_EQ(call("get_selected_output_device").value, Json("default"));
    // The name is not checked against the connected devices: the fixture's microphone list has no
    // "USB" entry, yet the choice is kept.
    EXPECT_TRUE(call_text("set_clamshell_microphone", R"({"deviceName":"USB"})").ok);
    EXPECT_EQ(call("get_clamshell_microphone").value, Json("USB"));
}

// When saving fails, the page must get an error, the settings in use must stay as they were, and
// no event may announce a change.
TEST_F(AppCommandsSweep, SettersTheSettingsFileCannotTakeFailAndKeepNothing) {
    // Taken while the data folder still exists, before storing is made impossible.
    const AppSettings before = stored();
    // The data folder gives way to a plain file, so no store file can be written there any more,
    // as on a full disk.
    const auto data = utils::resolve_app_data_dir(*app_);
    ASSERT_TRUE(data.ok());
    // The folder has to be removed first, because a file cannot be created at a path where a
    // directory stands.
    std::filesystem::remove_all(*data);
    sorvi::testing::write_file(*data, "");
    // A mix of setters from different groups, so the rule is tested for more than one way of
    // saving.
    const struct {
        const char* command;
        const char* args;
    } cases[] = {
        {"change_audio_feedback_setting", R"({"enabled":false})"},
        {"change_overlay_position_setting", R"({"position":"top"})"},
        {"change_debug_mode_setting", R"({"enabled":true})"},
        {"set_selected_microphone", R"({"deviceName":"USB"})"},
        {"update_history_limit", R"({"limit":3})"},
        {"set_log_level", R"({"level":"trace"})"},
    };
    for (const auto& c : cases) {
        auto reply = call_text(c.command, c.args);
        EXPECT_FALSE(reply.ok) << c.command;
        // Only the start of the message is fixed, since the rest depends on the cause. The
        // is_string() check comes first because get<std::string>() throws on another type.
        EXPECT_TRUE(reply.value.is_string() && reply.value.get<std::string>().starts_with("Failed to save settings: "))
            << c.command << " " << reply.value.dump();
    }
    // Reading goes through the same get_settings as the commands use, so a value changed for the
    // running app but not saved would show here.
    EXPECT_EQ(stored(), before);
    // The debug mode setter normally sends this event, so its absence shows that the event waits
    // for a successful save.
    EXPECT_TRUE(main_events("settings-changed").empty());
}

// The opener returns the same text for every folder, and each command adds its own prefix, so the
// message tells the user which folder could not be opened.
TEST_F(AppCommandsSweep, OpenerFailureNamesTheFolder) {
    opener_->fail_with("No such file or directory (os error 2)");
    EXPECT_EQ(call("open_log_dir").value, Json("Failed to open log directory: No such file or directory (os error 2)"));
    EXPECT_EQ(call("open_app_data_dir").value,
              Json("Failed to open app data directory: No such file or directory (os error 2)"));
    EXPECT_EQ(call("open_recordings_folder").value,
              Json("Failed to open recordings folder: No such file or directory (os error 2)"));
}

TEST_F(AppCommandsSweep, IsLaptopFollowsTheSystemFacts) {
    facts_->set_has_battery(true);
    EXPECT_EQ(call("is_laptop").value, Json(true));
    facts_->set_has_battery(false);
    EXPECT_EQ(call("is_laptop").value, Json(false));
    // The error takes precedence over the battery value set just before, and it reaches the page
    // as it is, without a prefix.
    facts_->set_battery_error("Permission denied (os error 13)");
    auto reply = call("is_laptop");
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, Json("Permission denied (os error 13)"));
}

// Fields without a value are sent as null instead of being left out, so the page finds the same
// four keys in the same order.
TEST_F(AppCommandsSweep, UnloadSendsTheModelStateWithKeysInOrder) {
    EXPECT_TRUE(call("unload_model_manually").ok);
    auto payloads = main_events("model-state-changed");
    ASSERT_FALSE(payloads.empty());
    // Looks at the last event only, as other model events may have been sent before it.
    EXPECT_EQ(payloads.back().dump(), R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})");
}

}  // namespace
}  // namespace sorvi::commands
