/*
 * Converts settings records to and from JSON. Reading goes through read_record, which matches
 * object members against a table of fields and calls the read_into overload for each field's type;
 * the first failure travels up as an error text. Writing goes through the to_value templates,
 * instantiated once for the sorted stored form and once for the ordered front-end form. The tables
 * and the to_value functions name the same keys separately, so a new field has to be added to
 * both.
 */
#include "settings/serialization.hpp"

#include <algorithm>
#include <bitset>
#include <cctype>
#include <cmath>
#include <functional>
#include <optional>

#include <fmt/format.h>

#include "format/debug_format.hpp"
#include "settings/defaults.hpp"

namespace sorvi::settings {

namespace {

// ---- texts of the reader's errors

std::string describe_impl(const Json& v) {
    // Scalars are described with their value and containers by kind only, so 5 reads "integer `5`"
    // and an object of any size reads "map".
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
        case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
        case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case Json::value_t::number_float: return fmt::format("floating point `{}`", format::floating(v.get<double>()));
        case Json::value_t::string: return "string " + format::quoted(v.get_ref<const std::string&>());
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        case Json::value_t::binary: return "byte array";
        case Json::value_t::discarded: break;
    }
    return "unknown value";
}

std::string describe(const Json& v) { return describe_impl(v); }

Err<std::string> invalid_type(const Json& v, std::string_view expected) {
    return err(fmt::format("invalid type: {}, expected {}", describe(v), expected));
}

Err<std::string> missing_field(std::string_view name) { return err(fmt::format("missing field `{}`", name)); }

// Two variants read "`a` or `b`", while any other number reads "one of `a`, `b`, `c`". The texts
// come from EnumTable, so a new variant shows up in the message by itself.
template <typename E>
std::string expected_variants() {
    const auto& entries = EnumTable<E>::entries;
    if (entries.size() == 2) return fmt::format("`{}` or `{}`", entries[0].text, entries[1].text);
    std::string out = "one of ";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += ", ";
        out += fmt::format("`{}`", entries[i].text);
    }
    return out;
}

template <typename E>
Err<std::string> unknown_variant(std::string_view text) {
    return err(fmt::format("unknown variant `{}`, expected {}", text, expected_variants<E>()));
}

// A JSON integer as a signed value when it fits one; Json(5) built in code is a signed
// integer while a parsed 5 is an unsigned one, and both mean the same.
std::optional<std::int64_t> as_nonnegative_or_signed(const Json& v, bool& is_negative) {
    is_negative = false;
    if (v.is_number_unsigned()) {
        auto u = v.get<std::uint64_t>();
        // Above INT64_MAX the result is empty while is_negative stays false, so the caller can
        // report a number out of range instead of a wrong type.
        return u > static_cast<std::uint64_t>(INT64_MAX) ? std::optional<std::int64_t>{} : static_cast<std::int64_t>(u);
    }
    auto i = v.get<std::int64_t>();
    is_negative = i < 0;
    return i;
}

// ---- readers, one per field type

Status read_into(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

// Integers are accepted as well, so a stored 1 reads as 1.0.
Status read_into(const Json& v, float& out) {
    if (!v.is_number()) return invalid_type(v, "f32");
    out = static_cast<float>(v.get<double>());
    return {};
}

Status read_into(const Json& v, double& out) {
    if (!v.is_number()) return invalid_type(v, "f64");
    out = v.get<double>();
    return {};
}

// Both integer kinds are handled because a value built in code may be signed. -1 fails as "invalid
// value: integer `-1`, expected u64", and 5.0 fails as a wrong type because it is a floating-point
// value.
Status read_into(const Json& v, std::uint64_t& out) {
    if (v.is_number_unsigned()) {
        out = v.get<std::uint64_t>();
        return {};
    }
    if (v.is_number_integer()) {
        auto i = v.get<std::int64_t>();
        if (i < 0) return err(fmt::format("invalid value: integer `{}`, expected u64", i));
        out = static_cast<std::uint64_t>(i);
        return {};
    }
    return invalid_type(v, "u64");
}

Status read_into(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get_ref<const std::string&>();
    return {};
}

template <typename E>
    requires std::is_enum_v<E>
Status read_into(const Json& v, E& out) {
    // This covers the enum fields of the records; for LogLevel the specialization further down
    // leads to deserialize_log_level.
    auto r = deserialize_enum<E>(v);
    if (!r) return err(std::move(r.error()));
    out = *r;
    return {};
}

// Declared ahead of the container templates, which call read_into on their element type. The
// definitions must wait until the field tables exist.
Status read_into(const Json& v, ShortcutBinding& out);
Status read_into(const Json& v, LLMPrompt& out);
Status read_into(const Json& v, PostProcessProvider& out);
template <typename T>
Status read_into(const Json& v, std::optional<T>& out);
template <typename T>
Status read_into(const Json& v, std::vector<T>& out);
template <typename T>
Status read_into(const Json& v, std::map<std::string, T>& out);

template <typename T>
Status read_into(const Json& v, std::optional<T>& out) {
    // Null means "no value" here, whereas the non-optional readers reject it. A member that is
    // absent altogether never gets this far; read_record fills it from the defaults.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // Read into a local first, so a failure leaves `out` as it was.
    T value{};
    if (auto st = read_into(v, value); !st) return st;
    out = std::move(value);
    return {};
}

template <typename T>
Status read_into(const Json& v, std::vector<T>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // Built aside and moved in at the end: one bad element fails the whole list, and `out` keeps
    // its earlier content. An empty array replaces it with an empty list.
    std::vector<T> list;
    list.reserve(v.size());
    for (const auto& element : v) {
        T value{};
        if (auto st = read_into(element, value); !st) return st;
        list.push_back(std::move(value));
    }
    out = std::move(list);
    return {};
}

template <typename T>
Status read_into(const Json& v, std::map<std::string, T>& out) {
    if (!v.is_object()) return invalid_type(v, "a map");
    std::map<std::string, T> map;
    // The error names the type mismatch but not the key under which it occurred.
    for (const auto& [key, element] : v.items()) {
        T value{};
        if (auto st = read_into(element, value); !st) return st;
        map.emplace(key, std::move(value));
    }
    out = std::move(map);
    return {};
}

// ---- records: a table of fields, matched by exact key; unknown keys are skipped

template <typename R>
struct Field {
    std::string_view name;
    // Decides what absence means: an error for a required field, the default value for the others.
    bool required;
    // Plain function pointers are enough because the lambdas of SORVI_FIELD capture nothing.
    Status (*read)(const Json&, R&);
    // Fills the field of a record whose member was absent from the object.
    void (*fill_default)(const R& defaults, R& out);
};

// The member name doubles as the JSON key through #member. Renaming a struct member therefore
// changes the key that is looked up, and stored values under the old key would be skipped as
// unknown.
#define SORVI_FIELD(R, member, required)                                                   \
    Field<R> {                                                                             \
        #member, required, [](const Json& v, R& r) { return read_into(v, r.member); },     \
            [](const R& d, R& r) { r.member = d.member; }                                  \
    }

// Works in three steps: read the members that are present and mark them in `seen`, reject absent
// required fields, then fill the rest from defaults. `out` is returned only when all of them
// succeed, so callers never get a half-read record.
template <typename R, std::size_t N>
Result<R> read_record(const Json& v, std::string_view type_name, const std::array<Field<R>, N>& fields,
                      const std::function<R()>& make_defaults) {
    if (!v.is_object()) return invalid_type(v, fmt::format("struct {}", type_name));
    R out{};
    std::bitset<N> seen;
    for (const auto& item : v.items()) {
        const std::string& key = item.key();
        const Json& element = item.value();
        auto it = std::find_if(fields.begin(), fields.end(), [&](const Field<R>& f) { return f.name == key; });
        if (it == fields.end()) continue;
        // Runs before the check for required fields, so a wrong type in a present member is
        // reported ahead of a missing one.
        if (auto st = it->read(element, out); !st) return err(std::move(st.error()));
        seen.set(static_cast<std::size_t>(it - fields.begin()));
    }
    // Walks the table, not the object, so with several required fields absent the first in table
    // order is the one named.
    for (std::size_t i = 0; i < N; ++i)
        if (fields[i].required && !seen[i]) return missing_field(fields[i].name);
    // The defaults are built only when something is absent. For AppSettings that saves assembling
    // a full default record, which includes reading the locale variables.
    if (!seen.all()) {
        const R defaults = make_defaults();
        // Required fields have all been seen by now, so just optional ones are filled.
        for (std::size_t i = 0; i < N; ++i)
            if (!seen[i]) fields[i].fill_default(defaults, out);
    }
    return out;
}

// The array size must equal the number of rows. Too many rows fail to compile, but a size that is
// too large leaves trailing entries with null function pointers, and read_record would call their
// fill_default.
const std::array<Field<ShortcutBinding>, 6> kBindingFields{{
    SORVI_FIELD(ShortcutBinding, id, true),
    SORVI_FIELD(ShortcutBinding, name, true),
    SORVI_FIELD(ShortcutBinding, description, true),
    SORVI_FIELD(ShortcutBinding, default_binding, true),
    SORVI_FIELD(ShortcutBinding, current_binding, true),
    SORVI_FIELD(ShortcutBinding, shortcut_type, false),
}};

const std::array<Field<LLMPrompt>, 3> kPromptFields{{
    SORVI_FIELD(LLMPrompt, id, true),
    SORVI_FIELD(LLMPrompt, name, true),
    SORVI_FIELD(LLMPrompt, prompt, true),
}};

// The three optional fields fall back to the initial values of a plain PostProcessProvider, not to
// the built-in provider with the same id. ensure_post_process_providers later corrects
// supports_structured_output for built-in ids.
const std::array<Field<PostProcessProvider>, 6> kProviderFields{{
    SORVI_FIELD(PostProcessProvider, id, true),
    SORVI_FIELD(PostProcessProvider, label, true),
    SORVI_FIELD(PostProcessProvider, base_url, true),
    SORVI_FIELD(PostProcessProvider, allow_base_url_edit, false),
    SORVI_FIELD(PostProcessProvider, models_endpoint, false),
    SORVI_FIELD(PostProcessProvider, supports_structured_output, false),
}};

// Declaration order; `bindings` is tested for presence before `audio_feedback`.
const std::array<Field<AppSettings>, 44> kSettingsFields{{
    SORVI_FIELD(AppSettings, bindings, true),
    SORVI_FIELD(AppSettings, push_to_talk, false),
    SORVI_FIELD(AppSettings, audio_feedback, true),
    SORVI_FIELD(AppSettings, audio_feedback_volume, false),
    SORVI_FIELD(AppSettings, sound_theme, false),
    SORVI_FIELD(AppSettings, start_hidden, false),
    SORVI_FIELD(AppSettings, autostart_enabled, false),
    SORVI_FIELD(AppSettings, update_checks_enabled, false),
    SORVI_FIELD(AppSettings, selected_model, false),
    SORVI_FIELD(AppSettings, always_on_microphone, false),
    SORVI_FIELD(AppSettings, selected_microphone, false),
    SORVI_FIELD(AppSettings, clamshell_microphone, false),
    SORVI_FIELD(AppSettings, selected_output_device, false),
    SORVI_FIELD(AppSettings, translate_to_english, false),
    SORVI_FIELD(AppSettings, selected_language, false),
    SORVI_FIELD(AppSettings, overlay_position, false),
    SORVI_FIELD(AppSettings, debug_mode, false),
    SORVI_FIELD(AppSettings, log_level, false),
    SORVI_FIELD(AppSettings, custom_words, false),
    SORVI_FIELD(AppSettings, model_unload_timeout, false),
    SORVI_FIELD(AppSettings, word_correction_threshold, false),
    SORVI_FIELD(AppSettings, history_limit, false),
    SORVI_FIELD(AppSettings, recording_retention_period, false),
    SORVI_FIELD(AppSettings, paste_method, false),
    SORVI_FIELD(AppSettings, clipboard_handling, false),
    SORVI_FIELD(AppSettings, auto_submit, false),
    SORVI_FIELD(AppSettings, auto_submit_key, false),
    SORVI_FIELD(AppSettings, post_process_enabled, false),
    SORVI_FIELD(AppSettings, post_process_provider_id, false),
    SORVI_FIELD(AppSettings, post_process_providers, false),
    SORVI_FIELD(AppSettings, post_process_api_keys, false),
    SORVI_FIELD(AppSettings, post_process_models, false),
    SORVI_FIELD(AppSettings, post_process_prompts, false),
    SORVI_FIELD(AppSettings, post_process_selected_prompt_id, false),
    SORVI_FIELD(AppSettings, mute_while_recording, false),
    SORVI_FIELD(AppSettings, append_trailing_space, false),
    SORVI_FIELD(AppSettings, app_language, false),
    SORVI_FIELD(AppSettings, experimental_enabled, false),
    SORVI_FIELD(AppSettings, keyboard_implementation, false),
    SORVI_FIELD(AppSettings, show_tray_icon, false),
    SORVI_FIELD(AppSettings, paste_delay_ms, false),
    SORVI_FIELD(AppSettings, typing_tool, false),
    SORVI_FIELD(AppSettings, external_script_path, false),
    SORVI_FIELD(AppSettings, custom_filler_words, false),
}};

#undef SORVI_FIELD

// Adapts read_record to the read_into form, which is what lets maps, lists and optionals of
// records reuse the container readers. `out` is assigned only on success.
Status read_into(const Json& v, ShortcutBinding& out) {
    auto r = read_record<ShortcutBinding>(v, "ShortcutBinding", kBindingFields, [] { return ShortcutBinding{}; });
    if (!r) return err(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Status read_into(const Json& v, LLMPrompt& out) {
    auto r = read_record<LLMPrompt>(v, "LLMPrompt", kPromptFields, [] { return LLMPrompt{}; });
    if (!r) return err(std::move(r.error()));
    out = std::move(*r);
    return {};
}

Status read_into(const Json& v, PostProcessProvider& out) {
    auto r = read_record<PostProcessProvider>(v, "PostProcessProvider", kProviderFields,
                                              [] { return PostProcessProvider{}; });
    if (!r) return err(std::move(r.error()));
    out = std::move(*r);
    return {};
}

// ---- writing; the same code serves the sorted stored form and the ordered front-end form

template <typename J>
J number(float f) {
    // JSON has no notation for NaN or infinity, so they become null. Widening to double is exact
    // but shows the float's rounding: 0.5f stays 0.5, while 0.1f becomes about 0.100000001.
    return std::isfinite(f) ? J(static_cast<double>(f)) : J(nullptr);
}
template <typename J>
J number(double d) {
    return std::isfinite(d) ? J(d) : J(nullptr);
}
template <typename J>
J optional_text(const std::optional<std::string>& o) {
    // An empty optional is written as an explicit null, so the key is present in the output and
    // reads back as empty.
    return o ? J(*o) : J(nullptr);
}
template <typename J>
J text_map(const TextMap& map) {
    // Starting from object() makes an empty map come out as {} instead of null, which the map
    // reader would refuse.
    J out = J::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// The assignment order is the key order of the front-end form; the stored form sorts its keys, so
// there it has no effect.
template <typename J>
J to_value(const ShortcutBinding& b) {
    J out = J::object();
    out["id"] = b.id;
    out["name"] = b.name;
    out["description"] = b.description;
    out["default_binding"] = b.default_binding;
    out["current_binding"] = b.current_binding;
    out["shortcut_type"] = std::string(enum_text(b.shortcut_type));
    return out;
}

template <typename J>
J to_value(const LLMPrompt& p) {
    J out = J::object();
    out["id"] = p.id;
    out["name"] = p.name;
    out["prompt"] = p.prompt;
    return out;
}

template <typename J>
J to_value(const PostProcessProvider& p) {
    J out = J::object();
    out["id"] = p.id;
    out["label"] = p.label;
    out["base_url"] = p.base_url;
    out["allow_base_url_edit"] = p.allow_base_url_edit;
    out["models_endpoint"] = optional_text<J>(p.models_endpoint);
    out["supports_structured_output"] = p.supports_structured_output;
    return out;
}

// Writes the same text that enum_from_text looks up when reading, including for LogLevel, whose
// numeric form is accepted on input but never written.
template <typename J, typename E>
J enum_value(E e) {
    return J(std::string(enum_text(e)));
}

// Covers the same 44 fields as kSettingsFields, in the same order. A field left out here would
// silently return to its default at the next load or, if required, make the load fail. Values go
// out as stored, API keys included; for log lines the masked to_debug_string is the one to use.
template <typename J>
J to_value(const AppSettings& s) {
    J out = J::object();
    J bindings = J::object();
    // The map key is written as the member name and the binding's own id inside it; nothing here
    // checks that the two agree.
    for (const auto& [k, b] : s.bindings) bindings[k] = to_value<J>(b);
    out["bindings"] = std::move(bindings);
    out["push_to_talk"] = s.push_to_talk;
    out["audio_feedback"] = s.audio_feedback;
    out["audio_feedback_volume"] = number<J>(s.audio_feedback_volume);
    out["sound_theme"] = enum_value<J>(s.sound_theme);
    out["start_hidden"] = s.start_hidden;
    out["autostart_enabled"] = s.autostart_enabled;
    out["update_checks_enabled"] = s.update_checks_enabled;
    out["selected_model"] = s.selected_model;
    out["always_on_microphone"] = s.always_on_microphone;
    out["selected_microphone"] = optional_text<J>(s.selected_microphone);
    out["clamshell_microphone"] = optional_text<J>(s.clamshell_microphone);
    out["selected_output_device"] = optional_text<J>(s.selected_output_device);
    out["translate_to_english"] = s.translate_to_english;
    out["selected_language"] = s.selected_language;
    out["overlay_position"] = enum_value<J>(s.overlay_position);
    out["debug_mode"] = s.debug_mode;
    out["log_level"] = enum_value<J>(s.log_level);
    out["custom_words"] = J(s.custom_words);
    out["model_unload_timeout"] = enum_value<J>(s.model_unload_timeout);
    out["word_correction_threshold"] = number<J>(s.word_correction_threshold);
    out["history_limit"] = s.history_limit;
    out["recording_retention_period"] = enum_value<J>(s.recording_retention_period);
    out["paste_method"] = enum_value<J>(s.paste_method);
    out["clipboard_handling"] = enum_value<J>(s.clipboard_handling);
    out["auto_submit"] = s.auto_submit;
    out["auto_submit_key"] = enum_value<J>(s.auto_submit_key);
    out["post_process_enabled"] = s.post_process_enabled;
    out["post_process_provider_id"] = s.post_process_provider_id;
    // Start as arrays for the same reason maps start as objects: with no elements the output must
    // be [] and not null.
    J providers = J::array();
    for (const auto& p : s.post_process_providers) providers.push_back(to_value<J>(p));
    out["post_process_providers"] = std::move(providers);
    out["post_process_api_keys"] = text_map<J>(s.post_process_api_keys);
    out["post_process_models"] = text_map<J>(s.post_process_models);
    J prompts = J::array();
    for (const auto& p : s.post_process_prompts) prompts.push_back(to_value<J>(p));
    out["post_process_prompts"] = std::move(prompts);
    out["post_process_selected_prompt_id"] = optional_text<J>(s.post_process_selected_prompt_id);
    out["mute_while_recording"] = s.mute_while_recording;
    out["append_trailing_space"] = s.append_trailing_space;
    out["app_language"] = s.app_language;
    out["experimental_enabled"] = s.experimental_enabled;
    out["keyboard_implementation"] = enum_value<J>(s.keyboard_implementation);
    out["show_tray_icon"] = s.show_tray_icon;
    out["paste_delay_ms"] = s.paste_delay_ms;
    out["typing_tool"] = enum_value<J>(s.typing_tool);
    out["external_script_path"] = optional_text<J>(s.external_script_path);
    // Null and [] are different settings: null reads back as no list at all, [] as a list that is
    // present but empty.
    out["custom_filler_words"] = s.custom_filler_words ? J(*s.custom_filler_words) : J(nullptr);
    return out;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    // The cast to unsigned char is required, since tolower is undefined for negative values other
    // than EOF, which bytes above 0x7F would be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

}  // namespace

// Accepts a variant either as its text or as an object with that text as its single key and null
// as the value, so "x" and {"x": null} mean the same. Matching is left to enum_from_text.
template <typename E>
Result<E> deserialize_enum(const Json& v) {
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (auto e = enum_from_text<E>(text)) return *e;
        return unknown_variant<E>(text);
    }
    if (v.is_object()) {
        // Checked first because begin() is dereferenced next, which an empty object wouldn't
        // allow.
        if (v.size() != 1) return err("invalid value: map, expected map with a single key");
        auto it = v.begin();
        auto e = enum_from_text<E>(it.key());
        if (!e) return unknown_variant<E>(it.key());
        // The variants carry no data, so anything but null under the key is an error, even when
        // the key itself is known.
        if (!it.value().is_null()) return invalid_type(it.value(), "unit variant");
        return *e;
    }
    return invalid_type(v, "string or map");
}

// Takes a name in any letter case or a number from 1 to 5. Unlike the other enums it refuses the
// single-key object form.
Result<LogLevel> deserialize_log_level(const Json& v) {
    if (v.is_string()) {
        const auto& text = v.get_ref<const std::string&>();
        if (auto e = enum_from_text<LogLevel>(ascii_lower(text))) return *e;
        // Reports the text as it was given, not the lowercased copy used for the lookup.
        return unknown_variant<LogLevel>(text);
    }
    if (v.is_number_integer()) {
        bool negative = false;
        auto n = as_nonnegative_or_signed(v, negative);
        if (!negative) {
            static constexpr LogLevel kByNumber[] = {LogLevel::Trace, LogLevel::Debug, LogLevel::Info, LogLevel::Warn,
                                                     LogLevel::Error};
            // Numbers start at 1 and the array at 0, so 2 picks kByNumber[1], Debug. 0, 6 and
            // values too large for a signed integer fail with "expected 1-5"; a negative number or
            // a fraction falls through to the type error at the end.
            if (n && *n >= 1 && *n <= 5) return kByNumber[*n - 1];
            return err(fmt::format("invalid value: {}, expected 1-5", describe(v)));
        }
    }
    return invalid_type(v, "a string or integer representing log level");
}

template <>
Result<LogLevel> deserialize_enum<LogLevel>(const Json& v) {
    return deserialize_log_level(v);
}

// The template body lives in this source file, so other source files can link only against the
// enums instantiated here. A new enum used elsewhere needs its own line; LogLevel has none because
// its specialization is already a full definition.
template Result<ShortcutType> deserialize_enum<ShortcutType>(const Json&);
template Result<SoundTheme> deserialize_enum<SoundTheme>(const Json&);
template Result<OverlayPosition> deserialize_enum<OverlayPosition>(const Json&);
template Result<ModelUnloadTimeout> deserialize_enum<ModelUnloadTimeout>(const Json&);
template Result<RecordingRetentionPeriod> deserialize_enum<RecordingRetentionPeriod>(const Json&);
template Result<PasteMethod> deserialize_enum<PasteMethod>(const Json&);
template Result<ClipboardHandling> deserialize_enum<ClipboardHandling>(const Json&);
template Result<AutoSubmitKey> deserialize_enum<AutoSubmitKey>(const Json&);
template Result<KeyboardImplementation> deserialize_enum<KeyboardImplementation>(const Json&);
template Result<TypingTool> deserialize_enum<TypingTool>(const Json&);

Result<ModelUnloadTimeout> deserialize_model_unload_timeout(const Json& v) {
    return deserialize_enum<ModelUnloadTimeout>(v);
}

Result<ShortcutType> deserialize_shortcut_type(const Json& v) { return deserialize_enum<ShortcutType>(v); }

Json AppSettings::serialize() const { return to_value<Json>(*this); }

// NaN needs its own case, since std::clamp would hand it back unchanged. Otherwise 1.7 becomes 1
// and -0.2 becomes 0.
float clamp_feedback_volume(float volume) { return std::isnan(volume) ? 0.0f : std::clamp(volume, 0.0f, 1.0f); }

Result<AppSettings> AppSettings::deserialize(const Json& value) {
    // Nested records use the same mechanism, so one malformed binding, prompt or provider fails
    // the whole settings record, not just its own entry.
    auto r = read_record<AppSettings>(value, "AppSettings", kSettingsFields, [] {
        AppSettings defaults = get_default_settings();
        // An older record without the field predates the hold/tap distinction.
        defaults.push_to_talk = false;
        return defaults;
    });
    // Applied after reading, so an out-of-range volume is corrected and not rejected. It is the
    // one field whose range is adjusted here.
    if (r) r->audio_feedback_volume = clamp_feedback_volume(r->audio_feedback_volume);
    return r;
}

std::string describe_json_value(const Json& value) { return describe_impl(value); }

// The ordered JSON type keeps insertion order, so the front end receives the keys in the order
// to_value assigns them.
nlohmann::ordered_json to_frontend_json(const AppSettings& settings) {
    return to_value<nlohmann::ordered_json>(settings);
}

nlohmann::ordered_json to_frontend_json(const ShortcutBinding& binding) {
    return to_value<nlohmann::ordered_json>(binding);
}

}  // namespace sorvi::settings
