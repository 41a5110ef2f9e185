// The program's command registry and type registry as the front end's bindings are generated
// from them: every row, every named type, and the generated module's shape.
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "commands/bindings_ts.hpp"
#include "commands/commands.hpp"
#include "commands/type_registry.hpp"
#include "events/events.hpp"

namespace sorvi::commands {
namespace {

// One expected command. It mirrors the fields of a registry entry that decide the generated
// binding; documentation is compared in a test of its own.
struct Row {
    const char* name;
    // Names are in the registry's snake case and types in its own notation, such as
    // optional<string>, not in TypeScript.
    std::vector<ArgumentDescription> arguments;
    ResultKind kind;
    // "null" when the command yields no data, which goes with either N or V.
    const char* result;
    bool async;
};

// The kind decides what the page receives. ModuleShapesEachResultKind shows the three forms: N
// becomes Promise<void>, as for cancel_operation; P becomes the bare value, such as
// Promise<string[]>; V goes through settle() and becomes a Result that carries either the data or
// an error string.
constexpr auto N = ResultKind::None;
constexpr auto P = ResultKind::Plain;
constexpr auto V = ResultKind::ValueOrError;

// The expected registry, in registration order, because the test pairs rows with entries by index.
// A new command needs its row at the same position, and the fixed totals in the test below have to
// grow with it. The table is a function-local static: it is built on the first call and lives
// until the program ends, so handing out a reference is sound.
const std::vector<Row>& expected_rows() {
    static const std::vector<Row> rows{
        {"change_binding", {{"id", "string"}, {"binding", "string"}}, V, "BindingResponse", false},
        {"reset_binding", {{"id", "string"}}, V, "BindingResponse", false},
        {"change_shortcut_type", {{"id", "string"}, {"shortcut_type", "ShortcutType"}}, V, "BindingResponse", false},
        {"add_second_hotkey", {{"action_id", "string"}}, V, "BindingResponse", false},
        {"remove_second_hotkey", {{"action_id", "string"}}, V, "null", false},
        {"change_audio_feedback_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_audio_feedback_volume_setting", {{"volume", "f32"}}, V, "null", false},
        {"change_sound_theme_setting", {{"theme", "string"}}, V, "null", false},
        {"change_start_hidden_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_autostart_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_translate_to_english_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_selected_language_setting", {{"language", "string"}}, V, "null", false},
        {"change_overlay_position_setting", {{"position", "string"}}, V, "null", false},
        {"change_debug_mode_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_word_correction_threshold_setting", {{"threshold", "f64"}}, V, "null", false},
        {"change_paste_method_setting", {{"method", "string"}}, V, "null", false},
        {"get_available_typing_tools", {}, P, "list<string>", false},
        {"change_typing_tool_setting", {{"tool", "string"}}, V, "null", false},
        {"change_external_script_path_setting", {{"path", "optional<string>"}}, V, "null", false},
        {"change_clipboard_handling_setting", {{"handling", "string"}}, V, "null", false},
        {"change_auto_submit_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_auto_submit_key_setting", {{"key", "string"}}, V, "null", false},
        {"change_post_process_enabled_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_experimental_enabled_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_post_process_base_url_setting", {{"provider_id", "string"}, {"base_url", "string"}}, V, "null", false},
        {"change_post_process_api_key_setting", {{"provider_id", "string"}, {"api_key", "string"}}, V, "null", false},
        {"change_post_process_model_setting", {{"provider_id", "string"}, {"model", "string"}}, V, "null", false},
        {"set_post_process_provider", {{"provider_id", "string"}}, V, "null", false},
        {"fetch_post_process_models", {{"provider_id", "string"}}, V, "list<string>", true},
        {"add_post_process_prompt", {{"name", "string"}, {"prompt", "string"}}, V, "LLMPrompt", false},
        {"update_post_process_prompt", {{"id", "string"}, {"name", "string"}, {"prompt", "string"}}, V, "null", false},
        {"delete_post_process_prompt", {{"id", "string"}}, V, "null", false},
        {"set_post_process_selected_prompt", {{"id", "string"}}, V, "null", false},
        {"update_custom_words", {{"words", "list<string>"}}, V, "null", false},
        {"suspend_binding", {{"id", "string"}}, V, "null", false},
        {"resume_binding", {{"id", "string"}}, V, "null", false},
        {"change_mute_while_recording_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_append_trailing_space_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_app_language_setting", {{"language", "string"}}, V, "null", false},
        {"change_update_checks_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"change_keyboard_implementation_setting", {{"implementation", "string"}}, V, "ImplementationChangeResult",
         false},
        {"get_keyboard_implementation", {}, P, "string", false},
        {"change_show_tray_icon_setting", {{"enabled", "boolean"}}, V, "null", false},
        {"start_gruvo_keys_recording", {{"binding_id", "string"}}, V, "null", false},
        {"stop_gruvo_keys_recording", {}, V, "null", false},
        {"trigger_update_check", {}, V, "null", false},
        {"cancel_operation", {}, N, "null", false},
        {"get_app_dir_path", {}, V, "string", false},
        {"get_app_settings", {}, V, "AppSettings", false},
        {"get_default_settings", {}, V, "AppSettings", false},
        {"get_log_dir_path", {}, V, "string", false},
        {"set_log_level", {{"level", "LogLevel"}}, V, "null", false},
        {"open_recordings_folder", {}, V, "null", false},
        {"open_log_dir", {}, V, "null", false},
        {"open_app_data_dir", {}, V, "null", false},
        {"check_apple_intelligence_available", {}, P, "boolean", false},
        {"initialize_input_simulation", {}, V, "null", false},
        {"initialize_shortcuts", {}, V, "null", false},
        {"get_available_models", {}, V, "list<ModelInfo>", true},
        {"get_model_info", {{"model_id", "string"}}, V, "optional<ModelInfo>", true},
        {"download_model", {{"model_id", "string"}}, V, "null", true},
        {"delete_model", {{"model_id", "string"}}, V, "null", true},
        {"cancel_download", {{"model_id", "string"}}, V, "null", true},
        {"set_active_model", {{"model_id", "string"}}, V, "null", true},
        {"get_current_model", {}, V, "string", true},
        {"get_transcription_model_status", {}, V, "optional<string>", true},
        {"is_model_loading", {}, V, "boolean", true},
        {"has_any_models_available", {}, V, "boolean", true},
        {"has_any_models_or_downloads", {}, V, "boolean", true},
        {"update_microphone_mode", {{"always_on", "boolean"}}, V, "null", false},
        {"get_microphone_mode", {}, V, "boolean", false},
        {"get_available_microphones", {}, V, "list<AudioDevice>", false},
        {"set_selected_microphone", {{"device_name", "string"}}, V, "null", false},
        {"get_selected_microphone", {}, V, "string", false},
        {"get_available_output_devices", {}, V, "list<AudioDevice>", false},
        {"set_selected_output_device", {{"device_name", "string"}}, V, "null", false},
        {"get_selected_output_device", {}, V, "string", false},
        {"play_test_sound", {{"sound_type", "string"}}, N, "null", true},
        {"check_custom_sounds", {}, P, "CustomSounds", false},
        {"set_clamshell_microphone", {{"device_name", "string"}}, V, "null", false},
        {"get_clamshell_microphone", {}, V, "string", false},
        {"is_recording", {}, P, "boolean", false},
        {"set_model_unload_timeout", {{"timeout", "ModelUnloadTimeout"}}, N, "null", false},
        {"get_model_load_status", {}, V, "ModelLoadStatus", false},
        {"unload_model_manually", {}, V, "null", false},
        {"transcribe_audio_file", {{"file_path", "string"}}, V, "FileTranscriptionResult", true},
        {"format_transcription_text", {{"text", "string"}}, V, "string", true},
        {"get_history_entries", {}, V, "list<HistoryEntry>", true},
        {"toggle_history_entry_saved", {{"id", "i64"}}, V, "null", true},
        {"get_audio_file_path", {{"file_name", "string"}}, V, "string", true},
        {"delete_history_entry", {{"id", "i64"}}, V, "null", true},
        {"update_history_limit", {{"limit", "usize"}}, V, "null", true},
        {"update_recording_retention_period", {{"period", "string"}}, V, "null", true},
        {"is_laptop", {}, V, "boolean", false},
        {"change_paste_delay_ms_setting", {{"ms", "usize"}}, V, "null", false},
    };
    return rows;
}

// Compares by position, so one command inserted in the middle makes every later row fail; the
// first failing name in the trace is the place to look. The earlier model command test is looser
// and accepts gaps.
TEST(AppRegistry, HoldsEveryCommandInOrderWithItsSignature) {
    const auto registry = build_command_registry();
    const auto& rows = expected_rows();
    // Both sizes are fatal checks, since the loop runs over the rows and indexes the registry with
    // the same i. Pinning the number as well as the match catches a command removed from both
    // sides at once.
    ASSERT_EQ(registry.size(), 95u);
    ASSERT_EQ(rows.size(), 95u);
    int async = 0;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].name);
        // The registry's strings are compared with the table's C strings by content.
        EXPECT_EQ(registry[i].name, rows[i].name);
        EXPECT_EQ(registry[i].arguments, rows[i].arguments);
        EXPECT_EQ(registry[i].result_kind, rows[i].kind);
        EXPECT_EQ(registry[i].result_type, rows[i].result);
        EXPECT_EQ(registry[i].asynchronous, rows[i].async);
        // The flag counts as 0 or 1.
        async += registry[i].asynchronous;
    }
    // Eleven model commands plus ten others: fetching the post-process models, the test sound, two
    // transcription commands and six history commands.
    EXPECT_EQ(async, 21);
}

// Collects only commands that have a text and compares the whole map, so it fails in both
// directions: when a listed text changes or vanishes, and when a command outside the list gains
// one.
TEST(AppRegistry, DocumentationTextsAreTheRegistrysOwn) {
    std::map<std::string, std::string> docs;
    for (const auto& d : build_command_registry())
        if (!d.documentation.empty()) docs[d.name] = d.documentation;
    // The leading space of each line belongs to the text. The generator puts the line directly
    // after the asterisk of a doc comment, so " Checks if the Mac..." comes out as "* Checks if
    // the Mac...", and the empty line in the is_laptop text becomes a lone asterisk.
    const std::map<std::string, std::string> expected{
        {"change_shortcut_type",
         " Change the shortcut type for a binding (predefined dropdown or custom).\n"
         " When switching to a predefined type, the current_binding is updated to match.\n"
         " When switching to None, the shortcut is unregistered."},
        {"add_second_hotkey", " Add a secondary hotkey for a transcribe action."},
        {"remove_second_hotkey", " Remove a secondary hotkey for a transcribe action."},
        {"suspend_binding",
         " Temporarily unregister a binding while the user is editing it in the UI.\n"
         " This avoids firing the action while keys are being recorded."},
        {"resume_binding", " Re-register the binding after the user has finished editing."},
        {"change_keyboard_implementation_setting",
         " Change the keyboard implementation with runtime switching.\n"
         " This will unregister all shortcuts from the old implementation,\n"
         " validate shortcuts for the new implementation (resetting invalid ones to defaults),\n"
         " and register them with the new implementation."},
        {"get_keyboard_implementation", " Get the current keyboard implementation"},
        {"start_gruvo_keys_recording", " Start key recording mode"},
        {"stop_gruvo_keys_recording", " Stop key recording mode"},
        {"check_apple_intelligence_available",
         " Check if Apple Intelligence is available on this device.\n"
         " Called by the frontend when the user selects Apple Intelligence provider."},
        {"initialize_input_simulation",
         " Tries to initialize keyboard and mouse simulation.\n"
         " Returns an error when the system refuses it (on macOS: without the accessibility permission)."},
        {"initialize_shortcuts",
         " Initialize keyboard shortcuts.\n"
         " On macOS, this should be called after accessibility permissions are granted.\n"
         " This is idempotent - calling it multiple times is safe."},
        {"is_laptop",
         " Checks if the Mac is a laptop by detecting battery presence\n"
         "\n"
         " This uses pmset to check for battery information.\n"
         " Returns true if a battery is detected (laptop), false otherwise (desktop)"},
    };
    EXPECT_EQ(docs, expected);
}

// Building the commands fills the type registry as a side effect. It has to include types that no
// signature mentions: SoundTheme and EngineType, for instance, appear in no row of the table above
// but are still needed to describe the types that do.
TEST(AppRegistry, ReachesExactlyTheTwentyFourTypesOnce) {
    TypeRegistry types;
    build_command_registry(types);
    std::vector<std::string> names;
    for (const auto& t : types.types()) names.push_back(t.name);
    // Matches each name exactly once, so a type registered twice fails just like a missing or an
    // extra one. The order of registration is left open.
    EXPECT_THAT(names, ::testing::UnorderedElementsAre(
                           "AppSettings", "ShortcutBinding", "ShortcutType", "LLMPrompt", "PostProcessProvider",
                           "SoundTheme", "OverlayPosition", "LogLevel", "ModelUnloadTimeout",
                           "RecordingRetentionPeriod", "PasteMethod", "ClipboardHandling", "AutoSubmitKey",
                           "KeyboardImplementation", "TypingTool", "BindingResponse", "ImplementationChangeResult",
                           "ModelInfo", "EngineType", "AudioDevice", "CustomSounds", "ModelLoadStatus",
                           "FileTranscriptionResult", "HistoryEntry"));
    for (const auto& t : types.types()) {
        // Checks for completeness: a type needs a module, and it needs content of its kind, fields
        // for a record and a list of values for everything else.
        EXPECT_FALSE(t.module.empty()) << t.name;
        if (t.kind == TypeKind::Record)
            EXPECT_FALSE(t.fields.empty()) << t.name;
        else
            EXPECT_FALSE(t.values.empty()) << t.name;
    }
}

// Finds a field by type name and key without failing itself. When either is unknown it returns an
// empty description, and the caller's comparison of the key reports the miss. The result refers
// into the given registry, so it is valid only as long as that registry is.
const FieldDescription& field_of(const TypeRegistry& types, std::string_view type, std::string_view key) {
    const auto* t = types.find(type);
    // Static because a reference to it is returned; a local object would be gone by then.
    static const FieldDescription none{};
    if (!t) return none;
    for (const auto& f : t->fields)
        if (f.key == key) return f;
    return none;
}

// Samples fields for the combinations of the two flags, which are independent of each other, and
// for the numeric and container types. It then pins field counts and value lists, so that a field
// added to a large record is noticed even when no sampled row covers it.
TEST(AppRegistry, FieldFlagsAndKindsAreThoseTheFrontEndReads) {
    TypeRegistry types;
    build_command_registry(types);
    struct Case {
        const char* type;
        const char* key;
        const char* value_type;
        // The key itself may be missing, written as a question mark after the name.
        // custom_filler_words has both flags and becomes "custom_filler_words?: string[] | null".
        bool optional;
        // The key may hold null. external_script_path has this flag alone and becomes
        // "external_script_path: string | null", so the front end can count on the key being
        // there.
        bool nullable;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"AppSettings", "external_script_path", "string", false, true},
             {"AppSettings", "custom_filler_words", "list<string>", true, true},
             {"AppSettings", "audio_feedback_volume", "f32", true, false},
             {"AppSettings", "selected_microphone", "string", true, true},
             {"AppSettings", "audio_feedback", "boolean", false, false},
             {"AppSettings", "history_limit", "usize", true, false},
             {"AppSettings", "bindings", "map<ShortcutBinding>", false, false},
             {"AudioDevice", "index", "string", false, false},
             {"HistoryEntry", "id", "i64", false, false},
             {"HistoryEntry", "timestamp", "i64", false, false},
             {"BindingResponse", "binding", "ShortcutBinding", false, true},
             {"PostProcessProvider", "models_endpoint", "string", true, true},
         }) {
        SCOPED_TRACE(std::string(c.type) + "." + c.key);
        const auto& f = field_of(types, c.type, c.key);
        // Tells a missing field from a wrong one: for an unknown type or key, field_of() returns
        // an empty description, whose key does not match.
        EXPECT_EQ(f.key, c.key);
        EXPECT_EQ(f.type, c.value_type);
        EXPECT_EQ(f.optional, c.optional);
        EXPECT_EQ(f.nullable, c.nullable);
    }
    // find() returns a pointer that is used here without a check; the sampled rows above and the
    // previous test cover the presence of these types.
    EXPECT_EQ(types.find("AppSettings")->fields.size(), 44u);
    EXPECT_EQ(types.find("ModelInfo")->fields.size(), 17u);
    EXPECT_EQ(types.find("ImplementationChangeResult")->doc, " Result of changing keyboard implementation");
    // Vectors compare element by element, so the order of the values is pinned along with their
    // spelling.
    EXPECT_EQ(types.find("ShortcutType")->values,
              (std::vector<std::string>{"none", "right_option", "left_option", "left_control", "right_control", "fn",
                                        "right_command", "right_shift", "custom"}));
    EXPECT_EQ(types.find("EngineType")->values,
              (std::vector<std::string>{"Whisper", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice",
                                        "GigaAM"}));
}

// Covers plain names, the wrappers and their nesting. Both integer types turn into number, the one
// numeric type the bindings use for them. In list<optional<string>> the inner union needs
// parentheses, because [] binds tighter than | in TypeScript: without them, "string | null[]"
// would mean a string or an array of nulls.
TEST(Bindings, TypeScriptFormsOfTypeTexts) {
    for (auto [text, ts] : std::initializer_list<std::pair<const char*, const char*>>{
             {"string", "string"},
             {"usize", "number"},
             {"i64", "number"},
             {"null", "null"},
             {"optional<ModelInfo>", "ModelInfo | null"},
             {"list<optional<string>>", "(string | null)[]"},
             {"map<string>", "{ [key: string]: string }"},
         })
        EXPECT_EQ(typescript_type(text), ts) << text;
}

// Looks for characteristic fragments of the generated text, so it does not depend on where they
// stand in the module. Whitespace and line breaks inside a fragment do count. The methods also
// show the renaming: the page calls changeBinding, while the command goes out under its registry
// name change_binding.
TEST(Bindings, ModuleShapesEachResultKind) {
    const std::string module = generate_app_bindings();
    for (const char* expected : {
             "export type Result<T, E> = { status: \"ok\"; data: T } | { status: \"error\"; error: E };",
             "  external_script_path: string | null;",
             "  custom_filler_words?: string[] | null;",
             "export type LogLevel = \"trace\" | \"debug\" | \"info\" | \"warn\" | \"error\";",
             "  async changeBinding(id: string, binding: string): Promise<Result<BindingResponse, string>> {\n"
             "    return await settle(invoke<BindingResponse>(\"change_binding\", { id, binding }));\n  },",
             "  async cancelOperation(): Promise<void> {\n    await invoke<null>(\"cancel_operation\", {});\n  },",
             "  async getAvailableTypingTools(): Promise<string[]> {\n"
             "    return await invoke<string[]>(\"get_available_typing_tools\", {});\n  },",
             "  /**\n   * Checks if the Mac is a laptop by detecting battery presence\n   *\n",
             "  \"gruvo-keys-event\": KeyCaptureEvent;",
         })
        EXPECT_NE(module.find(expected), std::string::npos) << expected;
    // Generating twice has to give the same text, so that running the generator again without a
    // change in the registry leaves no difference in its output.
    EXPECT_EQ(module, generate_app_bindings());
}

// Besides the uniqueness of the names, this pins payloads as text and not as JSON values, because
// the comparison has to see the order of the keys. Sorted keys would put "reset_bindings" ahead of
// "setting" in the first payload; the expected text keeps it last.
TEST(EventCatalogue, NamesEveryEventOnceWithKeysInOrder) {
    std::set<std::string_view> names;
    // insert() reports false for a name already in the set, so a duplicate is named on the spot
    // instead of showing up only as a wrong total.
    for (const auto& e : events::event_catalogue()) EXPECT_TRUE(names.insert(e.name).second) << e.name;
    EXPECT_EQ(names.size(), 19u);
    EXPECT_EQ(events::settings_changed_payload("keyboard_implementation", "shell",
                                               std::vector<std::string>{"transcribe"})
                  .dump(),
              R"({"setting":"keyboard_implementation","value":"shell","reset_bindings":["transcribe"]})");
    // Without the list of reset bindings the key is left out altogether; it is not written as null
    // or as an empty list.
    EXPECT_EQ(events::settings_changed_payload("debug_mode", true).dump(), R"({"setting":"debug_mode","value":true})");
    // Here the rule is the opposite: absent values are written as null, so a listener finds all
    // four keys in every such payload. The "unloaded" event is one that carries no model at all.
    EXPECT_EQ(events::model_state_payload("unloaded", std::nullopt, std::nullopt, std::nullopt).dump(),
              R"({"event_type":"unloaded","model_id":null,"model_name":null,"error":null})");
    // The percentage is passed in, not worked out from 5 of 10, and as a floating-point number it
    // keeps its decimal: 50.0 and not 50.
    EXPECT_EQ(events::download_progress_payload("tiny", 5, 10, 50.0).dump(),
              R"({"model_id":"tiny","downloaded":5,"total":10,"percentage":50.0})");
    EXPECT_EQ(events::extraction_failed_payload("tiny", "bad archive").dump(),
              R"({"model_id":"tiny","error":"bad archive"})");
    // A modifier held down alone: it is listed among the modifiers, the key is null, and the
    // hotkey text consists of the modifier's name.
    EXPECT_EQ(events::key_capture_payload({"ctrl"}, std::nullopt, true, "ctrl").dump(),
              R"({"modifiers":["ctrl"],"key":null,"is_key_down":true,"hotkey_string":"ctrl"})");
}

}  // namespace
}  // namespace sorvi::commands
