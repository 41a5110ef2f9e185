#pragma once
// Launch at login: an XDG autostart entry "$XDG_CONFIG_HOME/autostart/com.zarn.sorvi.desktop"
// that starts the executable without arguments. Its Exec line is quoted and escaped so any
// executable path, spaces, quotes, "$", "%" and backticks included, reaches the launcher intact.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace sorvi::autostart {

inline constexpr const char* kEntryFileName = "com.zarn.sorvi.desktop";

// The app shell's launch-at-login service, registered as managed state.
class LaunchAtLogin {
public:
    virtual ~LaunchAtLogin() = default;
    virtual Status enable() = 0;
    virtual Status disable() = 0;
    virtual Result<bool> is_enabled() const = 0;
};

// One argument of an Exec line: double-quoted with `"`, `` ` ``, `$` and `\` escaped and `%`
// doubled, then escaped as a key-file string value.
std::string exec_argument(const std::string& argument);
// The whole entry for the executable.
std::string desktop_entry(const std::filesystem::path& executable);

// $XDG_CONFIG_HOME/autostart, else ~/.config/autostart; none when neither is known.
std::optional<std::filesystem::path> default_autostart_dir();

class XdgAutostart final : public LaunchAtLogin {
public:
    XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable);
    // The entry is written whole (temporary file, then rename).
    Status enable() override;
    // Removing an entry that does not exist succeeds.
    Status disable() override;
    Result<bool> is_enabled() const override;
    std::filesystem::path entry_path() const { return dir_ / kEntryFileName; }

private:
    std::filesystem::path dir_;
    std::filesystem::path executable_;
};

// Test double.
class RecordingLaunchAtLogin final : public LaunchAtLogin {
public:
    Status enable() override {
        enabled_ = true;
        ++calls_;
        return {};
    }
    Status disable() override {
        enabled_ = false;
        ++calls_;
        return {};
    }
    Result<bool> is_enabled() const override { return enabled_; }
    int calls() const { return calls_; }
    void set(bool enabled) { enabled_ = enabled; }

private:
    bool enabled_ = false;
    int calls_ = 0;
};

}  // namespace sorvi::autostart
