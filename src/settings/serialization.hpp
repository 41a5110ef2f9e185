#pragma once
// The JSON forms of the settings record. The stored value (AppSettings::serialize /
// AppSettings::deserialize, defined in serialization.cpp) keys every object in ascending order;
// the front-end form lists fields in declaration order. Error texts name the first fault, e.g.
// "missing field `audio_feedback`" or "unknown variant `Pop`, expected one of `marimba`, `pop`, `custom`".
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "settings/types.hpp"

namespace sorvi::settings {

// Readers of a single enumeration value, as command handlers receive one. Every enumeration
// accepts its exact text (or an object with that text as its only key and null as value);
// the log level also accepts any letter case and the numbers 1 (trace) to 5 (error).
template <typename E>
Result<E> deserialize_enum(const Json& value);
template <>
Result<LogLevel> deserialize_enum<LogLevel>(const Json& value);

Result<LogLevel> deserialize_log_level(const Json& value);
Result<ModelUnloadTimeout> deserialize_model_unload_timeout(const Json& value);
Result<ShortcutType> deserialize_shortcut_type(const Json& value);

// How a refusal names the JSON value it got ("integer `5`", "floating point `1.5`", "string \"a\"",
// "sequence", ...); the command layer's argument errors use the same words.
std::string describe_json_value(const Json& value);

// The form the front end receives: the 44 fields in declaration order, nested records with
// their fields in declaration order, absent optional values as null. API keys included.
nlohmann::ordered_json to_frontend_json(const AppSettings& settings);
nlohmann::ordered_json to_frontend_json(const ShortcutBinding& binding);

}  // namespace sorvi::settings
