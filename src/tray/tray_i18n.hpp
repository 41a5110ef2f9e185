#pragma once
// The tray menu's labels in the languages the program ships.
#include <map>
#include <string>

namespace sorvi::tray {

struct TrayStrings {
    std::string cancel;
    std::string check_updates;
    std::string copy_last_transcript;
    std::string quit;
    std::string settings;
    std::string unload_model;
    bool operator==(const TrayStrings&) const = default;
};

// Language code (matched exactly, case included) to labels; built once, read-only after.
const std::map<std::string, TrayStrings>& tray_translations();

// The labels for a language: the whole code, else the code cut before its first "-" or "_",
// else English.
const TrayStrings& tray_strings_for(const std::string& language);

}  // namespace sorvi::tray
