/*
 * Holds a fixed catalogue of the named types commands use and copies into a TypeRegistry the ones
 * that signatures reach. A type text is first stripped of its wrappers down to a name; the name is
 * looked up in the catalogue, its description is appended to the registry, and the texts of its
 * fields then go through the same steps. The registry therefore lists types depth first, in the
 * order they were first reached. The catalogue is built once and shared, while each registry keeps
 * its own copies.
 */
#include "commands/type_registry.hpp"

#include <map>

#include "settings/types.hpp"

namespace sorvi::commands {

namespace {

constexpr const char* kSettingsModule = "sorvi_app_lib::settings";
constexpr const char* kShortcutModule = "sorvi_app_lib::shortcut";
constexpr const char* kModelModule = "sorvi_app_lib::managers::model";
constexpr const char* kAudioCommandsModule = "sorvi_app_lib::commands::audio";
constexpr const char* kTranscriptionCommandsModule = "sorvi_app_lib::commands::transcription";
constexpr const char* kHistoryModule = "sorvi_app_lib::managers::history";

// Field shorthands: required, optional (has a default), nullable, both.
FieldDescription req(std::string key, std::string type) { return {std::move(key), std::move(type), false, false, {}}; }
// The helpers fill FieldDescription by position, optional before nullable. Both are bool, so
// swapping those members in the struct would still compile and silently exchange their meaning
// here.
FieldDescription opt(std::string key, std::string type) { return {std::move(key), std::move(type), true, false, {}}; }
// The key must be present even though its value may be null. The type stays the inner one,
// "string" and not "optional<string>", because the flag carries the nullability.
FieldDescription null(std::string key, std::string type) { return {std::move(key), std::move(type), false, true, {}}; }
FieldDescription opt_null(std::string key, std::string type) { return {std::move(key), std::move(type), true, true, {}}; }

// Leaves the values list empty, as only enumerations use it.
TypeDescription record(std::string name, std::string module, std::vector<FieldDescription> fields, std::string doc = {}) {
    return {std::move(name), std::move(module), TypeKind::Record, std::move(doc), std::move(fields), {}};
}

// An enumeration of the settings module, its values taken from the settings' own table.
template <typename E>
TypeDescription settings_enum() {
    // The name comes from the settings' table, so a field text such as "SoundTheme" has to match
    // it exactly. Otherwise the lookup misses and the field's type ends up as an empty record.
    TypeDescription out{std::string(settings::EnumTable<E>::name), kSettingsModule, TypeKind::Enumeration, {}, {}, {}};
    // Keeps the table's order, and a value added to that table appears here without a change in
    // this function.
    for (const auto& entry : settings::EnumTable<E>::entries) out.values.emplace_back(entry.text);
    return out;
}

// Collects the descriptions in a list, then keys them by name. The order of the pushes does not
// affect the registry's output, which follows the order of reaching; the order of the fields
// within a record does. The transparent std::less<> lets find take a string_view without building
// a string.
std::map<std::string, TypeDescription, std::less<>> build_catalogue() {
    std::vector<TypeDescription> all;

    // Made ahead of the list because the shorthands leave a field's doc empty.
    auto push_to_talk = opt("push_to_talk", "boolean");
    push_to_talk.doc =
        " Legacy field \xE2\x80\x94 kept for deserialization compatibility, ignored at runtime.\n"
        " Tap/hold detection is now automatic.";
    // Fields are walked in this order, so moving one can move its type in the output. Reaching
    // "AppSettings" gives AppSettings, ShortcutBinding, ShortcutType, SoundTheme, OverlayPosition
    // and so on: ShortcutType comes before SoundTheme because bindings is followed to its end
    // first.
    all.push_back(record("AppSettings", kSettingsModule,
                         {
                             req("bindings", "map<ShortcutBinding>"),
                             push_to_talk,
                             req("audio_feedback", "boolean"),
                             opt("audio_feedback_volume", "f32"),
                             opt("sound_theme", "SoundTheme"),
                             opt("start_hidden", "boolean"),
                             opt("autostart_enabled", "boolean"),
                             opt("update_checks_enabled", "boolean"),
                             opt("selected_model", "string"),
                             opt("always_on_microphone", "boolean"),
                             opt_null("selected_microphone", "string"),
                             opt_null("clamshell_microphone", "string"),
                             opt_null("selected_output_device", "string"),
                             opt("translate_to_english", "boolean"),
                             opt("selected_language", "string"),
                             opt("overlay_position", "OverlayPosition"),
                             opt("debug_mode", "boolean"),
                             opt("log_level", "LogLevel"),
                             opt("custom_words", "list<string>"),
                             opt("model_unload_timeout", "ModelUnloadTimeout"),
                             opt("word_correction_threshold", "f64"),
                             opt("history_limit", "usize"),
                             opt("recording_retention_period", "RecordingRetentionPeriod"),
                             opt("paste_method", "PasteMethod"),
                             opt("clipboard_handling", "ClipboardHandling"),
                             opt("auto_submit", "boolean"),
                             opt("auto_submit_key", "AutoSubmitKey"),
                             opt("post_process_enabled", "boolean"),
                             opt("post_process_provider_id", "string"),
                             opt("post_process_providers", "list<PostProcessProvider>"),
                             opt("post_process_api_keys", "map<string>"),
                             opt("post_process_models", "map<string>"),
                             opt("post_process_prompts", "list<LLMPrompt>"),
                             opt_null("post_process_selected_prompt_id", "string"),
                             opt("mute_while_recording", "boolean"),
                             opt("append_trailing_space", "boolean"),
                             opt("app_language", "string"),
                             opt("experimental_enabled", "boolean"),
                             opt("keyboard_implementation", "KeyboardImplementation"),
                             opt("show_tray_icon", "boolean"),
                             opt("paste_delay_ms", "u64"),
                             opt("typing_tool", "TypingTool"),
                             null("external_script_path", "string"),
                             opt_null("custom_filler_words", "list<string>"),
                         }));
    all.push_back(record("ShortcutBinding", kSettingsModule,
                         {req("id", "string"), req("name", "string"), req("description", "string"),
                          req("default_binding", "string"), req("current_binding", "string"),
                          opt("shortcut_type", "ShortcutType")}));
    // The settings enumerations carry no value texts here; each instantiation reads them from the
    // EnumTable of its type.
    all.push_back(settings_enum<settings::ShortcutType>());
    all.push_back(record("LLMPrompt", kSettingsModule, {req("id", "string"), req("name", "string"), req("prompt", "string")}));
    all.push_back(record("PostProcessProvider", kSettingsModule,
                         {req("id", "string"), req("label", "string"), req("base_url", "string"),
                          opt("allow_base_url_edit", "boolean"), opt_null("models_endpoint", "string"),
                          opt("supports_structured_output", "boolean")}));
    all.push_back(settings_enum<settings::SoundTheme>());
    all.push_back(settings_enum<settings::OverlayPosition>());
    all.push_back(settings_enum<settings::LogLevel>());
    all.push_back(settings_enum<settings::ModelUnloadTimeout>());
    all.push_back(settings_enum<settings::RecordingRetentionPeriod>());
    all.push_back(settings_enum<settings::PasteMethod>());
    all.push_back(settings_enum<settings::ClipboardHandling>());
    all.push_back(settings_enum<settings::AutoSubmitKey>());
    all.push_back(settings_enum<settings::KeyboardImplementation>());
    all.push_back(settings_enum<settings::TypingTool>());

    // Both binding and error are nullable but required, so a response has both keys whether or not
    // it succeeded.
    all.push_back(record("BindingResponse", kShortcutModule,
                         {req("success", "boolean"), null("binding", "ShortcutBinding"), null("error", "string")}));
    auto reset_bindings = req("reset_bindings", "list<string>");
    reset_bindings.doc = " List of binding IDs that were reset to defaults due to incompatibility";
    all.push_back(record("ImplementationChangeResult", kShortcutModule, {req("success", "boolean"), reset_bindings},
                         " Result of changing keyboard implementation"));

    all.push_back(record("ModelInfo", kModelModule,
                         {req("id", "string"), req("name", "string"), req("description", "string"),
                          req("filename", "string"), null("url", "string"), req("size_mb", "u64"),
                          req("is_downloaded", "boolean"), req("is_downloading", "boolean"),
                          req("partial_size", "u64"), req("is_directory", "boolean"),
                          req("engine_type", "EngineType"), req("accuracy_score", "f32"),
                          req("speed_score", "f32"), req("supports_translation", "boolean"),
                          req("is_recommended", "boolean"), req("supported_languages", "list<string>"),
                          req("is_custom", "boolean")}));
    // Written out by hand, unlike the settings enumerations, so a change to the engine names has
    // to be repeated in this list. The two empty braces before the values are the doc and the
    // fields.
    all.push_back({"EngineType", kModelModule, TypeKind::Enumeration, {}, {},
                   {"Whisper", "Parakeet", "Moonshine", "MoonshineStreaming", "SenseVoice", "GigaAM"}});

    all.push_back(record("AudioDevice", kAudioCommandsModule,
                         {req("index", "string"), req("name", "string"), req("is_default", "boolean")}));
    all.push_back(record("CustomSounds", kAudioCommandsModule, {req("start", "boolean"), req("stop", "boolean")}));
    all.push_back(record("ModelLoadStatus", kTranscriptionCommandsModule,
                         {req("is_loaded", "boolean"), null("current_model", "string")}));
    all.push_back(record("FileTranscriptionResult", kTranscriptionCommandsModule,
                         {req("text", "string"), req("file_name", "string")}));
    all.push_back(record("HistoryEntry", kHistoryModule,
                         {req("id", "i64"), req("file_name", "string"), req("timestamp", "i64"), req("saved", "boolean"),
                          req("title", "string"), req("transcription_text", "string"),
                          null("post_processed_text", "string"), null("post_process_prompt", "string")}));

    std::map<std::string, TypeDescription, std::less<>> out;
    for (auto& type : all) {
        // The key is a copy, since the description moved into the map keeps its own name as well.
        std::string name = type.name;
        // emplace does not overwrite: if two descriptions shared a name, the first would stay and
        // the later one would be dropped without notice.
        out.emplace(std::move(name), std::move(type));
    }
    return out;
}

// Texts that need no description and end the search. The match is exact and case-sensitive, so
// "String" would count as a named type.
bool is_primitive(std::string_view text) {
    return text == "string" || text == "boolean" || text == "f32" || text == "f64" || text == "i64" ||
           text == "u64" || text == "usize" || text == "null";
}

// Peels one wrapper per call until a bare text is left. Only the value type of a map is written in
// its text, so there is no key type to collect.
void collect_named(std::string_view text, std::vector<std::string>& out) {
    for (std::string_view wrapper : {"list<", "optional<", "map<"}) {
        if (text.starts_with(wrapper) && text.ends_with('>')) {
            // Cuts the prefix and the closing bracket. "map<ShortcutBinding>" has 20 characters
            // and its prefix 4, so the inner text starts at 4 and is 20 - 4 - 1 = 15 long. The
            // wrappers take one argument; a comma inside would become part of the name.
            collect_named(text.substr(wrapper.size(), text.size() - wrapper.size() - 1), out);
            // Without this return the whole wrapped text would also be added as a name below.
            return;
        }
    }
    // An empty text, as left by "list<>", adds nothing.
    if (!text.empty() && !is_primitive(text)) out.emplace_back(text);
}

}  // namespace

// The pointer stays valid for as long as the catalogue lives, since the map is const and never
// changes after it is built.
const TypeDescription* known_type(std::string_view name) {
    // Built on the first call; the language makes this initialization happen once even when
    // threads race to it.
    static const auto catalogue = build_catalogue();
    auto it = catalogue.find(name);
    return it == catalogue.end() ? nullptr : &it->second;
}

// As each wrapper holds a single argument, the result has one name or, for a primitive or empty
// text, none.
std::vector<std::string> named_types_in(std::string_view type_text) {
    std::vector<std::string> out;
    collect_named(type_text, out);
    return out;
}

// The names are strings owned by the returned vector, not views into types_, so they survive the
// registry growing during the loop.
void TypeRegistry::reach(std::string_view type_text) {
    for (const auto& name : named_types_in(type_text)) reach_named(name);
}

void TypeRegistry::reach_named(const std::string& name) {
    // Keeps each name to one entry at its first position. It also ends the recursion for types
    // that refer to themselves or to each other, which works because a type is added before its
    // fields are walked.
    if (find(name)) return;
    const TypeDescription* known = known_type(name);
    // A signature naming a type the catalogue lacks is a programming error that the registry
    // test catches; describe it as an empty record so the gap is visible in the output.
    types_.push_back(known ? *known : TypeDescription{name, {}, TypeKind::Record, {}, {}, {}});
    // A copy, not a reference: the calls below append to types_, which may reallocate and leave a
    // reference to the last element dangling.
    const TypeDescription described = types_.back();
    // An unknown name has no fields, so the walk stops there.
    for (const auto& field : described.fields) reach(field.type);
}

// Searches linearly by exact name. The pointer refers into types_, so a later reach that appends a
// type can invalidate it; use it before reaching further types.
const TypeDescription* TypeRegistry::find(std::string_view name) const {
    for (const auto& type : types_)
        if (type.name == name) return &type;
    return nullptr;
}

}  // namespace sorvi::commands
