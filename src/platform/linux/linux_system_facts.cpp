/*
 * Answers whether the lid is closed and whether the machine has a battery by reading small text
 * files under a root folder. Each call walks one folder, trims or parses the text found in its
 * entries and stops at the first entry that settles the answer. An entry whose file cannot be read
 * is passed over, while a failure to list the folder is returned as an error.
 */
#include "platform/linux/linux_system_facts.hpp"

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include <fmt/format.h>

namespace sorvi::platform {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> read_text(const fs::path& file) {
    std::ifstream in(file);
    if (!in) return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string trimmed(std::string_view text) {
    const auto blank = " \t\r\n";
    const auto first = text.find_first_not_of(blank);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(blank);
    return std::string(text.substr(first, last - first + 1));
}

// The value of "state:" in a lid's state file ("open", "closed"), if the file has one.
std::optional<std::string> lid_state(const std::string& text) {
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        constexpr std::string_view key = "state:";
        // Matches the key only at the start of a line; "state:      open" gives "open" once the
        // blanks are trimmed.
        if (line.rfind(key, 0) == 0) return trimmed(std::string_view(line).substr(key.size()));
    }
    return std::nullopt;
}

}  // namespace

LinuxSystemFacts::LinuxSystemFacts(fs::path root) : root_(std::move(root)) {}

Result<bool> LinuxSystemFacts::lid_closed() {
    const fs::path lids = root_ / "proc/acpi/button/lid";
    std::error_code ec;
    fs::directory_iterator it(lids, ec);
    // A missing folder is an error here, unlike in has_battery(): without a lid entry the state is
    // unknown, not open.
    if (ec) return err(fmt::format("No lid state in {}: {}", lids.string(), ec.message()));
    bool any_state = false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(fmt::format("Cannot read {}: {}", lids.string(), ec.message()));
        const auto text = read_text(it->path() / "state");
        if (!text) continue;
        const auto state = lid_state(*text);
        if (!state) continue;
        any_state = true;
        if (*state == "closed") return true;
    }
    // A failed increment leaves the iterator at the end, so this check tells a broken walk from a
    // finished one.
    if (ec) return err(fmt::format("Cannot read {}: {}", lids.string(), ec.message()));
    if (!any_state) return err(fmt::format("No lid state in {}", lids.string()));
    return false;
}

Result<bool> LinuxSystemFacts::has_battery() {
    const fs::path supplies = root_ / "sys/class/power_supply";
    std::error_code ec;
    // exists() leaves ec clear when the folder is simply absent, so a set ec means the lookup
    // itself failed.
    if (!fs::exists(supplies, ec)) {
        if (ec) return err(fmt::format("Cannot read {}: {}", supplies.string(), ec.message()));
        return false;
    }
    fs::directory_iterator it(supplies, ec);
    if (ec) return err(fmt::format("Cannot read {}: {}", supplies.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(fmt::format("Cannot read {}: {}", supplies.string(), ec.message()));
        const auto type = read_text(it->path() / "type");
        if (!type || trimmed(*type) != "Battery") continue;
        const auto scope = read_text(it->path() / "scope");
        // A supply with no scope file still counts as the machine's own.
        if (scope && trimmed(*scope) == "Device") continue;
        return true;
    }
    if (ec) return err(fmt::format("Cannot read {}: {}", supplies.string(), ec.message()));
    return false;
}

}  // namespace sorvi::platform
