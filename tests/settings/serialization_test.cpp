/*
 * Fixes the exact forms in which the settings record is written and read: the JSON of the store
 * file, the JSON for the front end and the text for the log. Most reading tests start from
 * minimal(), the smallest record that can be read, and use with() to change a single member, so
 * that a result or an error has one cause. The writing tests use changed_record(), which moves the
 * fields away from their defaults so that a forgotten field shows up. The error texts are compared
 * word for word, which makes them part of the format.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "settings/debug_text.hpp"
#include "settings/defaults.hpp"
#include "settings/serialization.hpp"

namespace sorvi::settings {
namespace {

// These two members are the ones that must be present; every other field has a value to fall back
// on when it is absent.
Json minimal() { return Json::parse(R"({"bindings": {}, "audio_feedback": true})"); }

// The minimal record with one member added or replaced.
Json with(const std::string& key, Json value) {
    Json v = minimal();
    // Indexing with a key that exists replaces its value, so with("audio_feedback", ...)
    // overwrites the member from minimal().
    v[key] = std::move(value);
    return v;
}

// Gives the error text of a failed read. A read that succeeds gives "<ok>", so a case that
// expected an error fails with a readable comparison, and error() is not asked of a result that
// holds a value.
std::string read_error(const Json& value) {
    auto r = AppSettings::deserialize(value);
    return r ? std::string("<ok>") : r.error();
}

// Sets all 44 fields to something other than the default, app_language aside, whose default
// depends on the session. A field left out of the reader or the writer would come back with its
// default and break the round trip. A new settings field therefore needs a line here as well.
AppSettings changed_record() {
    AppSettings s = get_default_settings();
    // The default and the current shortcut differ on purpose, so that mixing up the two fields is
    // noticed.
    s.bindings["transcribe_2"] = {"transcribe_2", "Second", "d", "ctrl+a", "ctrl+b", ShortcutType::Fn};
    s.push_to_talk = false;
    s.audio_feedback = false;
    // 0.3 has no exact binary form, which makes the widening from float to double visible in the
    // written text.
    s.audio_feedback_volume = 0.3f;
    s.sound_theme = SoundTheme::Custom;
    s.start_hidden = true;
    s.autostart_enabled = true;
    s.update_checks_enabled = false;
    s.selected_model = "parakeet-tdt";
    s.always_on_microphone = true;
    // The quotes inside the name have to be escaped in the JSON and in the log text.
    s.selected_microphone = "USB Mic \"Pro\"";
    s.clamshell_microphone = "Built-in";
    s.selected_output_device = "Speakers";
    s.translate_to_english = true;
    s.selected_language = "zh-Hans";
    s.overlay_position = OverlayPosition::Top;
    s.debug_mode = true;
    s.log_level = LogLevel::Warn;
    s.custom_words = {"Sorvi", "ONNX"};
    s.model_unload_timeout = ModelUnloadTimeout::Sec5;
    s.word_correction_threshold = 0.1;
    // This is above 4294967295, so it would not survive a detour through a 32-bit integer.
    s.history_limit = 1234567890123ull;
    s.recording_retention_period = RecordingRetentionPeriod::PreserveLimit;
    s.paste_method = PasteMethod::ExternalScript;
    s.clipboard_handling = ClipboardHandling::CopyToClipboard;
    s.auto_submit = true;
    s.auto_submit_key = AutoSubmitKey::CmdEnter;
    s.post_process_enabled = true;
    s.post_process_provider_id = "custom";
    s.post_process_providers.push_back({"mine", "Mine", "http://10.0.0.1/v1", true, std::nullopt, false});
    // The masking test looks for this text in the log form and must not find it.
    s.post_process_api_keys["openai"] = "sk-secret";
    s.post_process_models["openai"] = "gpt-4o-mini";
    s.post_process_prompts.push_back({"p2", "Short", "Shorten: ${output}"});
    s.post_process_selected_prompt_id = "p2";
    s.mute_while_recording = true;
    s.append_trailing_space = true;
    s.app_language = "pt-BR";
    s.experimental_enabled = true;
    s.keyboard_implementation = KeyboardImplementation::Shell;
    s.show_tray_icon = false;
    s.paste_delay_ms = 250;
    s.typing_tool = TypingTool::Ydotool;
    s.external_script_path = "/home/u/paste.sh";
    // An empty list is not the same as no list: it is written as [] and the default as null, and
    // the two must stay apart when read back.
    s.custom_filler_words = std::vector<std::string>{};
    return s;
}

TEST(SettingsJson, RoundTripGivesAnEqualRecord) {
    // Both records are needed: the defaults cover the absent optional values and the changed
    // record covers the filled ones.
    for (const AppSettings& record : {get_default_settings(), changed_record()}) {
        auto back = AppSettings::deserialize(record.serialize());
        // The message after << is only evaluated when the assertion fails, so error() is not
        // called on a successful read.
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, record);
        // And through the text a store file holds.
        auto reparsed = AppSettings::deserialize(Json::parse(record.serialize().dump(2)));
        ASSERT_TRUE(reparsed) << reparsed.error();
        EXPECT_EQ(*reparsed, record);
    }
}

TEST(SettingsJson, WrittenFormHasSortedKeysAndWidenedFloats) {
    const Json v = changed_record().serialize();
    // One member for each field of the record, with absent optional values written as null and not
    // left out.
    ASSERT_EQ(v.size(), 44u);
    // Keys are sorted by name and not by declaration, so the first and last keys here are not the
    // first and last fields of the record.
    EXPECT_EQ(v.begin().key(), "always_on_microphone");
    EXPECT_EQ((--v.end()).key(), "word_correction_threshold");
    const std::string text = v.dump();
    // The float is widened to double before it is written: the float nearest to 0.3 is
    // 0.30000001192092896 as a double. The threshold is a double from the start and stays 0.1.
    EXPECT_NE(text.find(R"("audio_feedback_volume":0.30000001192092896)"), std::string::npos);
    EXPECT_NE(text.find(R"("word_correction_threshold":0.1)"), std::string::npos);
    // Nested objects are sorted too.
    EXPECT_NE(text.find(R"({"allow_base_url_edit":true,"base_url":"http://10.0.0.1/v1","id":"mine","label":"Mine",)"
                        R"("models_endpoint":null,"supports_structured_output":false})"),
              std::string::npos);
    EXPECT_NE(text.find(R"("cancel":{"current_binding":"escape","default_binding":"escape",)"
                        R"("description":"Cancels the current recording.","id":"cancel","name":"Cancel",)"
                        R"("shortcut_type":"custom"})"),
              std::string::npos);

    const std::string defaults = get_default_settings().serialize().dump();
    // 0.5 is exact in binary, so widening leaves no extra digits.
    EXPECT_NE(defaults.find(R"("audio_feedback_volume":0.5,)"), std::string::npos);
    // The closing brace can follow directly because this key sorts last.
    EXPECT_NE(defaults.find(R"("word_correction_threshold":0.18})"), std::string::npos);
    EXPECT_NE(defaults.find(R"("selected_microphone":null,)"), std::string::npos);
    EXPECT_NE(defaults.find(R"("custom_filler_words":null,)"), std::string::npos);
    EXPECT_NE(defaults.find(R"("history_limit":20,)"), std::string::npos);
}

// JSON has no notation for NaN or infinity, so such values are written as null and the output
// remains valid JSON.
TEST(SettingsJson, NonFiniteFloatsAreWrittenAsNull) {
    AppSettings s = get_default_settings();
    s.audio_feedback_volume = std::numeric_limits<float>::quiet_NaN();
    s.word_correction_threshold = std::numeric_limits<double>::infinity();
    const Json v = s.serialize();
    EXPECT_TRUE(v["audio_feedback_volume"].is_null());
    EXPECT_TRUE(v["word_correction_threshold"].is_null());
}

TEST(SettingsJson, EnumerationsAreWrittenAsTheirTexts) {
    const Json v = changed_record().serialize();
    // Each pair names a field and the text expected for its value in changed_record().
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"sound_theme", "custom"},
        {"overlay_position", "top"},
        {"log_level", "warn"},
        {"model_unload_timeout", "sec5"},
        {"recording_retention_period", "preserve_limit"},
        {"paste_method", "external_script"},
        {"clipboard_handling", "copy_to_clipboard"},
        {"auto_submit_key", "cmd_enter"},
        {"keyboard_implementation", "shell"},
        {"typing_tool", "ydotool"},
    };
    for (const auto& [key, text] : expected) EXPECT_EQ(v[key], text) << key;
    EXPECT_EQ(v["bindings"]["transcribe_2"]["shortcut_type"], "fn");
    // The changed record uses the other value of this enumeration, so the default is checked
    // separately.
    EXPECT_EQ(get_default_settings().serialize()["keyboard_implementation"], "gruvo_keys");
}

// Every value of every enumeration reads back from its text, in declaration order.
template <typename E>
void expect_texts_round_trip(std::vector<std::string> texts) {
    // The table lists each value with its text. Comparing the sizes first keeps texts[i] within
    // range.
    const auto& entries = EnumTable<E>::entries;
    ASSERT_EQ(entries.size(), texts.size()) << EnumTable<E>::name;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].text, texts[i]) << EnumTable<E>::name;
        // The number of each value must equal its place in the table, so the enumeration starts at
        // 0, has no gaps and is listed in order.
        EXPECT_EQ(static_cast<std::size_t>(entries[i].value), i) << EnumTable<E>::name;
        // Reads the text back through the general reader, which closes the circle from value to
        // text to value.
        auto r = deserialize_enum<E>(Json(texts[i]));
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(*r, entries[i].value);
    }
}

// The lists are written out by hand and not taken from the table, since a text changed by accident
// would make stored files unreadable. A new value needs its text here at the same position.
TEST(SettingsJson, EnumerationTextsInDeclarationOrder) {
    expect_texts_round_trip<ShortcutType>({"none", "right_option", "left_option", "left_control", "right_control",
                                           "fn", "right_command", "right_shift", "custom"});
    expect_texts_round_trip<SoundTheme>({"marimba", "pop", "custom"});
    expect_texts_round_trip<OverlayPosition>({"none", "top", "bottom"});
    expect_texts_round_trip<LogLevel>({"trace", "debug", "info", "warn", "error"});
    expect_texts_round_trip<ModelUnloadTimeout>(
        {"never", "immediately", "min2", "min5", "min10", "min15", "hour1", "sec5"});
    expect_texts_round_trip<RecordingRetentionPeriod>({"never", "preserve_limit", "days3", "weeks2", "months3"});
    expect_texts_round_trip<PasteMethod>(
        {"ctrl_v", "direct", "none", "shift_insert", "ctrl_shift_v", "external_script"});
    expect_texts_round_trip<ClipboardHandling>({"dont_modify", "copy_to_clipboard"});
    expect_texts_round_trip<AutoSubmitKey>({"enter", "ctrl_enter", "cmd_enter"});
    expect_texts_round_trip<KeyboardImplementation>({"shell", "gruvo_keys"});
    expect_texts_round_trip<TypingTool>({"auto", "wtype", "kwtype", "dotool", "ydotool", "xdotool"});
}

TEST(SettingsJson, MinimalRecordReadsAsDefaultsWithPushToTalkOff) {
    auto r = AppSettings::deserialize(with("audio_feedback", false));
    ASSERT_TRUE(r) << r.error();
    AppSettings expected = get_default_settings();
    // The bindings are taken as they stand in the input, so an empty map stays empty: reading does
    // not add the default bindings.
    expected.bindings.clear();
    expected.audio_feedback = false;
    // An absent push_to_talk reads as false, although a new default record has it on. It is the
    // one field whose fallback differs from its default.
    expected.push_to_talk = false;
    EXPECT_EQ(*r, expected);
}

TEST(SettingsJson, UnknownKeysAreSkippedAndDroppedOnWrite) {
    // The value of an unknown key may have any depth; it is skipped without being checked.
    Json v = with("from_a_newer_version", Json::parse(R"({"deep": [1, 2, {"x": null}]})"));
    // This differs from a known key only in letter case. Were it matched, the text would be
    // refused, since the field expects a boolean.
    v["Audio_Feedback"] = "not a field: keys match with their letter case";
    auto r = AppSettings::deserialize(v);
    ASSERT_TRUE(r) << r.error();
    const Json back = r->serialize();
    EXPECT_FALSE(back.contains("from_a_newer_version"));
    EXPECT_FALSE(back.contains("Audio_Feedback"));
    // Only the 44 known fields are written, so members from elsewhere are lost once the record is
    // saved.
    EXPECT_EQ(back.size(), 44u);
}

TEST(SettingsJson, ValuesThatRead) {
    struct Case {
        std::string key;
        Json value;
        std::function<bool(const AppSettings&)> check;
    };
    // A log level may be a text in any of these letter cases or a number, with 1 for Trace and 5
    // for Error. The volume is limited to 0 to 1, so 10 reads as 1.0 and -3.5 as 0.0, while the
    // threshold has no such limit and 2 stays 2.0. An enumeration may also be a map with a single
    // key, as in {"pop": null}.
    const std::vector<Case> cases = {
        {"log_level", "INFO", [](const AppSettings& s) { return s.log_level == LogLevel::Info; }},
        {"log_level", "Debug", [](const AppSettings& s) { return s.log_level == LogLevel::Debug; }},
        {"log_level", 5, [](const AppSettings& s) { return s.log_level == LogLevel::Error; }},
        {"log_level", 1, [](const AppSettings& s) { return s.log_level == LogLevel::Trace; }},
        {"audio_feedback_volume", 1, [](const AppSettings& s) { return s.audio_feedback_volume == 1.0f; }},
        {"audio_feedback_volume", 10, [](const AppSettings& s) { return s.audio_feedback_volume == 1.0f; }},
        {"audio_feedback_volume", -3.5, [](const AppSettings& s) { return s.audio_feedback_volume == 0.0f; }},
        {"word_correction_threshold", 2, [](const AppSettings& s) { return s.word_correction_threshold == 2.0; }},
        {"selected_microphone", nullptr, [](const AppSettings& s) { return !s.selected_microphone; }},
        {"custom_filler_words", nullptr, [](const AppSettings& s) { return !s.custom_filler_words; }},
        {"custom_filler_words", Json::array(),
         [](const AppSettings& s) { return s.custom_filler_words && s.custom_filler_words->empty(); }},
        {"history_limit", 0, [](const AppSettings& s) { return s.history_limit == 0; }},
        {"sound_theme", Json::parse(R"({"pop": null})"), [](const AppSettings& s) { return s.sound_theme == SoundTheme::Pop; }},
        {"bindings", Json::parse(R"({"x": {"id": "y", "name": "", "description": "", "default_binding": "",
                                           "current_binding": ""}})"),
         [](const AppSettings& s) {
             // Map keys are not compared with ids, and a missing type reads as custom.
             return s.bindings.at("x").id == "y" && s.bindings.at("x").shortcut_type == ShortcutType::Custom;
         }},
        {"post_process_providers", Json::parse(R"([{"id": "p", "label": "P", "base_url": "u"}])"),
         [](const AppSettings& s) {
             // The three members left out of the input read as false, no value and false.
             return s.post_process_providers == std::vector<PostProcessProvider>{{"p", "P", "u", false, std::nullopt, false}};
         }},
    };
    for (const auto& c : cases) {
        auto r = AppSettings::deserialize(with(c.key, c.value));
        // The read has to succeed before *r is used below; on failure the message names the key
        // and the value that were refused.
        ASSERT_TRUE(r) << c.key << " = " << c.value.dump() << ": " << r.error();
        EXPECT_TRUE(c.check(*r)) << c.key << " = " << c.value.dump();
    }
}

TEST(SettingsJson, ErrorTexts) {
    struct Case {
        Json value;
        std::string error;
    };
    // Builds a record whose single binding is complete except for one field, so the error can only
    // be about that field.
    const auto binding_without = [](const std::string& field) {
        Json b = Json::parse(R"({"id": "t", "name": "n", "description": "d", "default_binding": "a",
                                 "current_binding": "a", "shortcut_type": "custom"})");
        b.erase(field);
        // The binding sits under the key "t", yet the error texts do not mention it: an error
        // names the field or the type and not the path to it.
        return with("bindings", Json{{"t", b}});
    };
    // "Invalid type" means the wrong kind of value, "invalid value" the right kind out of range.
    // For log_level, 0 and 7 are out of range, but -1 and 2.0 count as the wrong type; for
    // history_limit, -1 is an invalid value. An enumeration with two texts is worded "expected `a`
    // or `b`", a longer one "expected one of". Texts are matched with their letter case, so "Pop"
    // is unknown, and log_level differs only in that it ignores case.
    const std::vector<Case> cases = {
        {Json::parse("[]"), "invalid type: sequence, expected struct AppSettings"},
        {Json("x"), "invalid type: string \"x\", expected struct AppSettings"},
        {Json::parse("{}"), "missing field `bindings`"},
        {Json::parse(R"({"audio_feedback": true})"), "missing field `bindings`"},
        {Json::parse(R"({"bindings": {}, "push_to_talk": true})"), "missing field `audio_feedback`"},
        {with("audio_feedback", "yes"), "invalid type: string \"yes\", expected a boolean"},
        {with("audio_feedback", 1), "invalid type: integer `1`, expected a boolean"},
        {with("sound_theme", "Pop"), "unknown variant `Pop`, expected one of `marimba`, `pop`, `custom`"},
        {with("clipboard_handling", "keep"), "unknown variant `keep`, expected `dont_modify` or `copy_to_clipboard`"},
        {with("keyboard_implementation", "native"), "unknown variant `native`, expected `shell` or `gruvo_keys`"},
        {with("sound_theme", 1), "invalid type: integer `1`, expected string or map"},
        {with("sound_theme", nullptr), "invalid type: null, expected string or map"},
        {with("overlay_position", true), "invalid type: boolean `true`, expected string or map"},
        {with("typing_tool", Json::array()), "invalid type: sequence, expected string or map"},
        {with("sound_theme", Json::parse(R"({"pop": null, "marimba": null})")),
         "invalid value: map, expected map with a single key"},
        {with("log_level", "Pop"), "unknown variant `Pop`, expected one of `trace`, `debug`, `info`, `warn`, `error`"},
        {with("log_level", 0), "invalid value: integer `0`, expected 1-5"},
        {with("log_level", 7), "invalid value: integer `7`, expected 1-5"},
        {with("log_level", 2.0), "invalid type: floating point `2.0`, expected a string or integer representing log level"},
        {with("log_level", -1), "invalid type: integer `-1`, expected a string or integer representing log level"},
        {with("log_level", nullptr), "invalid type: null, expected a string or integer representing log level"},
        {with("log_level", Json::object()), "invalid type: map, expected a string or integer representing log level"},
        {with("history_limit", -1), "invalid value: integer `-1`, expected u64"},
        {with("history_limit", 20.5), "invalid type: floating point `20.5`, expected u64"},
        {with("history_limit", "20"), "invalid type: string \"20\", expected u64"},
        {with("audio_feedback_volume", "loud"), "invalid type: string \"loud\", expected f32"},
        {with("word_correction_threshold", nullptr), "invalid type: null, expected f64"},
        {with("selected_language", nullptr), "invalid type: null, expected a string"},
        {with("selected_microphone", 3), "invalid type: integer `3`, expected a string"},
        {with("custom_words", "a"), "invalid type: string \"a\", expected a sequence"},
        {with("custom_words", Json::parse(R"(["a", 1])")), "invalid type: integer `1`, expected a string"},
        {with("custom_filler_words", Json::object()), "invalid type: map, expected a sequence"},
        {with("post_process_models", Json::array()), "invalid type: sequence, expected a map"},
        {with("post_process_api_keys", Json::parse(R"({"openai": null})")), "invalid type: null, expected a string"},
        {with("bindings", Json::array()), "invalid type: sequence, expected a map"},
        {with("bindings", Json::parse(R"({"t": "x"})")), "invalid type: string \"x\", expected struct ShortcutBinding"},
        {binding_without("id"), "missing field `id`"},
        {binding_without("current_binding"), "missing field `current_binding`"},
        {with("bindings", Json::parse(R"({"t": {}})")), "missing field `id`"},
        {with("bindings", Json::parse(R"({"t": {"id": "t", "name": "n", "description": "d", "default_binding": "a",
                                                "current_binding": "a", "shortcut_type": "Custom"}})")),
         "unknown variant `Custom`, expected one of `none`, `right_option`, `left_option`, `left_control`, "
         "`right_control`, `fn`, `right_command`, `right_shift`, `custom`"},
        {with("post_process_providers", Json::parse(R"([7])")), "invalid type: integer `7`, expected struct PostProcessProvider"},
        {with("post_process_providers", Json::parse(R"([{"id": "p", "base_url": "u"}])")), "missing field `label`"},
        {with("post_process_providers", Json::parse(R"([{"id": "p", "label": "P"}])")), "missing field `base_url`"},
        {with("post_process_providers", Json::parse(R"([{"id": "p", "label": "P", "base_url": "u", "models_endpoint": 1}])")),
         "invalid type: integer `1`, expected a string"},
        {with("post_process_prompts", Json::parse(R"([{"id": "p", "name": "n"}])")), "missing field `prompt`"},
        {with("post_process_prompts", Json::parse(R"([null])")), "invalid type: null, expected struct LLMPrompt"},
    };
    // EXPECT lets the loop go on after a mismatch, so one run shows every differing text, each
    // with the input that caused it.
    for (const auto& c : cases) EXPECT_EQ(read_error(c.value), c.error) << c.value.dump();
}

TEST(SettingsJson, FirstFaultInKeyOrderWins) {
    // "audio_feedback" sorts before "sound_theme"; a missing field is only reported when every
    // present member read.
    Json v = Json::parse(R"({"audio_feedback": 3, "sound_theme": "Pop"})");
    // The input has three faults, as bindings is missing too. Members are read in sorted key
    // order, so the number in "audio_feedback" is reported first.
    EXPECT_EQ(read_error(v), "invalid type: integer `3`, expected a boolean");
}

// These readers take one value without a record around it and must follow the same rules as the
// fields they belong to.
TEST(SettingsJson, SingleValueReadersOfCommandHandlers) {
    EXPECT_EQ(*deserialize_log_level(Json("WARN")), LogLevel::Warn);
    EXPECT_EQ(*deserialize_model_unload_timeout(Json("min15")), ModelUnloadTimeout::Min15);
    // Letter case counts here, unlike for the log level above, so "Min15" is refused.
    EXPECT_EQ(deserialize_model_unload_timeout(Json("Min15")).error(),
              "unknown variant `Min15`, expected one of `never`, `immediately`, `min2`, `min5`, `min10`, `min15`, "
              "`hour1`, `sec5`");
    EXPECT_EQ(*deserialize_shortcut_type(Json("right_shift")), ShortcutType::RightShift);
}

TEST(SettingsFrontendForm, FieldsInDeclarationOrder) {
    // This form keeps the order in which members were added, whereas serialize() sorts them.
    const auto v = to_frontend_json(changed_record());
    ASSERT_EQ(v.size(), 44u);
    std::vector<std::string> keys;
    // Collects the keys in the order in which they are stored, so that positions can be compared.
    for (const auto& [key, value] : v.items()) keys.push_back(key);
    EXPECT_EQ(keys.front(), "bindings");
    EXPECT_EQ(keys[1], "push_to_talk");
    // Index 20 is the 21st field. A field inserted before it moves this position, and the number
    // has to follow.
    EXPECT_EQ(keys[20], "word_correction_threshold");
    EXPECT_EQ(keys.back(), "custom_filler_words");
    const std::string text = v.dump();
    // The order holds for nested objects as well: "id" comes first here, while the sorted form
    // begins with "allow_base_url_edit".
    EXPECT_NE(text.find(R"({"id":"mine","label":"Mine","base_url":"http://10.0.0.1/v1","allow_base_url_edit":true,)"
                        R"("models_endpoint":null,"supports_structured_output":false})"),
              std::string::npos);
    // The front end shows the keys, so they are there.
    EXPECT_EQ(v["post_process_api_keys"]["openai"], "sk-secret");
    EXPECT_EQ(v["external_script_path"], "/home/u/paste.sh");
    // An absent optional value is sent as null, so the front end finds the key in either case.
    EXPECT_TRUE(to_frontend_json(get_default_settings())["selected_microphone"].is_null());
}

TEST(SettingsDebugText, FormAndMaskedKeys) {
    const std::string text = to_debug_string(changed_record());
    // Fields follow the declaration order, but the entries of a map are sorted by key, so "cancel"
    // comes first among the bindings.
    EXPECT_TRUE(text.starts_with("AppSettings { bindings: {\"cancel\": ShortcutBinding { id: \"cancel\", "))
        << text.substr(0, 80);
    // An empty list prints as Some([]), which keeps it apart from None for no list.
    EXPECT_TRUE(text.ends_with("external_script_path: Some(\"/home/u/paste.sh\"), custom_filler_words: Some([]) }"));
    // This text goes into the log, so the stored key must not appear in it.
    EXPECT_EQ(text.find("sk-secret"), std::string::npos);
    // This provider has an empty key and is masked all the same, so the text does not reveal which
    // keys are set.
    EXPECT_NE(text.find("post_process_api_keys: {\"anthropic\": \"***\","), std::string::npos);
    EXPECT_NE(text.find("\"openai\": \"***\""), std::string::npos);
    // Each part is searched for by itself, so a failure names the piece that differs. The volume
    // prints as 0.3 here, because the log form writes the float with its own short digits and does
    // not widen it as the JSON does. Quotes inside a text are escaped.
    for (const char* part : {
             "shortcut_type: Fn }",
             "push_to_talk: false, audio_feedback: false, audio_feedback_volume: 0.3, sound_theme: Custom,",
             "selected_microphone: Some(\"USB Mic \\\"Pro\\\"\")",
             "log_level: Warn, custom_words: [\"Sorvi\", \"ONNX\"], model_unload_timeout: Sec5, "
             "word_correction_threshold: 0.1, history_limit: 1234567890123, recording_retention_period: PreserveLimit, "
             "paste_method: ExternalScript, clipboard_handling: CopyToClipboard, auto_submit: true, "
             "auto_submit_key: CmdEnter,",
             "PostProcessProvider { id: \"mine\", label: \"Mine\", base_url: \"http://10.0.0.1/v1\", "
             "allow_base_url_edit: true, models_endpoint: None, supports_structured_output: false }",
             "LLMPrompt { id: \"p2\", name: \"Short\", prompt: \"Shorten: ${output}\" }",
             "keyboard_implementation: Shell, show_tray_icon: false, paste_delay_ms: 250, typing_tool: Ydotool,",
         })
        EXPECT_NE(text.find(part), std::string::npos) << part;

    // The default record covers what the changed one cannot show, such as None for an absent
    // value.
    const std::string defaults = to_debug_string(get_default_settings());
    EXPECT_NE(defaults.find("audio_feedback_volume: 0.5,"), std::string::npos);
    EXPECT_NE(defaults.find("word_correction_threshold: 0.18,"), std::string::npos);
    EXPECT_NE(defaults.find("selected_microphone: None,"), std::string::npos);
    EXPECT_NE(defaults.find("keyboard_implementation: GruvoKeys,"), std::string::npos);
    // Line breaks in the prompt are written as a backslash and an n, so the whole record stays on
    // one log line.
    EXPECT_NE(defaults.find("prompt: \"Clean this transcript:\\n1. Fix"), std::string::npos);
}

}  // namespace
}  // namespace sorvi::settings
