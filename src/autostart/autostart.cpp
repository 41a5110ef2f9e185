/*
 * Turns launch at login on and off by writing or removing one desktop entry, whose presence is the
 * whole state: nothing is cached between calls. enable() builds the text through desktop_entry(),
 * which quotes the path with exec_argument(), and moves it into place; disable() and is_enabled()
 * work on the same entry_path(). Filesystem failures come back as error results.
 */
#include "autostart/autostart.hpp"

#include <cstdlib>
#include <fstream>
#include <system_error>

#include <fmt/format.h>
#include <unistd.h>

namespace sorvi::autostart {

// A reader undoes the two layers in reverse, so the quoting must come first: `a$b` becomes
// `"a\$b"`, then `"a\\$b"`, and a single backslash ends up as four.
std::string exec_argument(const std::string& argument) {
    // Quoting rules of the Exec key: inside double quotes, `"`, `` ` ``, `$` and `\` take a
    // backslash; "%" starts a field code, so a literal one is doubled.
    std::string quoted = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        if (c == '%') quoted += '%';
        quoted += c;
    }
    quoted += '"';
    // The key file's own string escapes apply on top.
    std::string value;
    for (char c : quoted) {
        switch (c) {
            case '\\': value += "\\\\"; break;
            case '\n': value += "\\n"; break;
            case '\t': value += "\\t"; break;
            case '\r': value += "\\r"; break;
            default: value += c;
        }
    }
    return value;
}

std::string desktop_entry(const std::filesystem::path& executable) {
    return fmt::format("[Desktop Entry]\nType=Application\nName=Sorvi\nExec={}\n", exec_argument(executable.string()));
}

std::optional<std::filesystem::path> default_autostart_dir() {
    // A relative value is ignored like an empty one, and HOME decides.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config && config[0] == '/')
        return std::filesystem::path(config) / "autostart";
    if (const char* home = std::getenv("HOME"); home && *home) return std::filesystem::path(home) / ".config" / "autostart";
    return std::nullopt;
}

XdgAutostart::XdgAutostart(std::filesystem::path autostart_dir, std::filesystem::path executable)
    : dir_(std::move(autostart_dir)), executable_(std::move(executable)) {}

Status XdgAutostart::enable() {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return err(fmt::format("Cannot create {}: {}", dir_.string(), ec.message()));
    const auto target = entry_path();
    // Sits beside the target so the rename stays within one directory; the process id keeps two
    // instances off each other's file.
    const auto temporary = dir_ / fmt::format(".{}.{}.tmp", kEntryFileName, ::getpid());
    {
        std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
        out << desktop_entry(executable_);
        // Pushes buffered bytes out now, so that a full disk shows in the check below.
        out.flush();
        if (!out) {
            std::filesystem::remove(temporary, ec);
            return err(fmt::format("Cannot write {}", temporary.string()));
        }
    }
    std::filesystem::rename(temporary, target, ec);
    if (ec) {
        // A separate code keeps the rename's reason in `ec` for the message.
        std::error_code ignored;
        std::filesystem::remove(temporary, ignored);
        return err(fmt::format("Cannot write {}: {}", target.string(), ec.message()));
    }
    return {};
}

Status XdgAutostart::disable() {
    std::error_code ec;
    std::filesystem::remove(entry_path(), ec);
    if (ec) return err(fmt::format("Cannot remove {}: {}", entry_path().string(), ec.message()));
    return {};
}

Result<bool> XdgAutostart::is_enabled() const {
    std::error_code ec;
    // A missing entry leaves `ec` clear and gives false; the entry's contents are not checked.
    const bool exists = std::filesystem::exists(entry_path(), ec);
    if (ec) return err(ec.message());
    return exists;
}

}  // namespace sorvi::autostart
