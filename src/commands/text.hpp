#pragma once
// Text conversions at the command boundary.
#include <filesystem>
#include <string>
#include <string_view>

namespace sorvi::commands {

// "shortcut_type" -> "shortcutType", "start_gruvo_keys_recording" -> "startGruvoKeysRecording":
// the form in which argument keys travel and the binding module names its functions.
std::string to_camel_case(std::string_view snake);

// A path as the front end receives it: its bytes decoded as UTF-8, lossily.
std::string path_to_text(const std::filesystem::path& path);

}  // namespace sorvi::commands
