/*
 * Builds a one-line description of the Linux host and reads the process's own memory figures. The
 * summary combines the distribution name, kernel release, build architecture, chip, core counts
 * and physical memory, with a fallback wherever a text file can't be read. The resident memory
 * queries share one parser for /proc/self/status, and logOnce writes the summary at most once per
 * process.
 */
#include "kestrowave/shared/system_info.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include <fmt/format.h>

namespace kestrowave::SystemInfo {
namespace {

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream in(path);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string trim(std::string s) {
    auto b = s.find_first_not_of(" \t\r\n");
    // Text made only of whitespace gives an empty string; past this check the search from the end
    // is certain to find a character.
    if (b == std::string::npos) return {};
    auto e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

std::string os_name(const std::string& os_release_file) {
    std::string name = "Linux";
    if (auto text = read_file(os_release_file)) {
        std::istringstream lines(*text);
        std::string line;
        while (std::getline(lines, line)) {
            // The match is anchored at the start of the line, and the 12 skipped below is the
            // length of this key with its equals sign.
            if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
            std::string value = trim(line.substr(12));
            // Quotes are removed only as a matching pair, and the size check keeps a lone quote
            // from counting as both ends.
            if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
                value = value.substr(1, value.size() - 2);
            // An empty value leaves the default name in place; either way the first matching line
            // ends the search.
            if (!value.empty()) name = value;
            break;
        }
    }
    struct utsname uts {};
    if (uname(&uts) == 0) name += std::string(" ") + uts.release;
    return name;
}

constexpr const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "arm64";
#elif defined(__i386__)
    return "i386";
#elif defined(__arm__)
    return "arm";
#else
    return "unknown";
#endif
}

std::optional<std::uint64_t> status_field(const char* key) {
    auto text = read_file("/proc/self/status");
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        // The key must carry its colon, since whatever follows it is parsed as the number. A line
        // reading "VmRSS: 2048 kB" yields 2048 * 1024 = 2097152 bytes.
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream fields(line.substr(std::string(key).size()));
        std::uint64_t kib = 0;
        if (fields >> kib) return kib * 1024;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> chip_from_cpuinfo(const std::string& text) {
    // The keys are in order of preference, and the whole text is rescanned for each, so a "model
    // name" line wins over a "Hardware" line that comes before it.
    for (const char* key : {"model name", "Hardware", "Model"}) {
        std::istringstream lines(text);
        std::string line;
        while (std::getline(lines, line)) {
            auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            // The trimmed key must match exactly, including case, so the tabs that pad the key
            // column don't matter and "model" is not taken for "Model".
            if (trim(line.substr(0, colon)) != key) continue;
            return trim(line.substr(colon + 1));
        }
    }
    return std::nullopt;
}

std::string format_memory(std::uint64_t bytes) {
    static const char* units[] = {"bytes", "KB", "MB", "GB", "TB", "PB"};
    if (bytes < 1024) return fmt::format("{} bytes", bytes);
    double value = static_cast<double>(bytes);
    int unit = 0;
    // Divides until the value drops below 1024 or PB is reached, the last entry of units. For 1536
    // bytes one division gives 1.5 KB.
    while (value >= 1024.0 && unit < 5) {
        value /= 1024.0;
        ++unit;
    }
    std::string text = fmt::format("{:.1f}", value);
    // Whole numbers lose their decimal: 1073741824 bytes formats as "1.0" after three divisions
    // and comes out as "1 GB".
    if (text.size() > 2 && text.compare(text.size() - 2, 2, ".0") == 0) text.resize(text.size() - 2);
    return text + " " + units[unit];
}

std::string summary(const HostFacts& facts) {
    std::string chip = "UnknownChip";
    if (auto text = read_file(facts.cpuinfo_file))
        if (auto name = chip_from_cpuinfo(*text)) chip = *name;
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    long configured = sysconf(_SC_NPROCESSORS_CONF);
    long pages = sysconf(_SC_PHYS_PAGES);
    long page_size = sysconf(_SC_PAGE_SIZE);
    // sysconf returns -1 when it can't tell, which would become a huge unsigned number if cast;
    // such a result is shown as 0 bytes instead.
    std::uint64_t memory = pages > 0 && page_size > 0
                               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page_size)
                               : 0;
    return fmt::format("{}, arch={}, chip={}, cores={}/{}, mem={}, rosetta=false", os_name(facts.os_release_file),
                       build_arch(), chip, online, configured, format_memory(memory));
}

std::string summary() { return summary(HostFacts{}); }

std::optional<std::uint64_t> currentResidentMemoryBytes() { return status_field("VmRSS:"); }
std::optional<std::uint64_t> peakResidentMemoryBytes() { return status_field("VmHWM:"); }

void logOnce(const AppLogger& logger) {
    // The reporter: created once, never destroyed, its flag never cleared.
    static auto* mutex = new std::mutex();
    static bool didLog = false;
    // The lock is held through the logging, so a concurrent caller returns only after the line was
    // handed over. The logger must not call logOnce itself, as the mutex is not recursive.
    std::lock_guard lock(*mutex);
    if (didLog) return;
    didLog = true;
    logger.info("Host environment: " + summary());
}

}  // namespace kestrowave::SystemInfo
