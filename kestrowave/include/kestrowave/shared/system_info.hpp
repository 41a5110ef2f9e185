#pragma once
// One line describing the host for the engine's log lines, and the once-per-process
// "Host environment: " line.
#include <cstdint>
#include <optional>
#include <string>

#include "kestrowave/shared/logging.hpp"

namespace kestrowave::SystemInfo {

// Sources of the summary, read afresh on every call. Tests hand in their own.
struct HostFacts {
    std::string os_release_file = "/etc/os-release";
    std::string cpuinfo_file = "/proc/cpuinfo";
};

// "<OS> <kernel>, arch=<arch>, chip=<cpu>, cores=<online>/<configured>, mem=<size>, rosetta=false"
std::string summary();
std::string summary(const HostFacts& facts);

// The chip name from a cpuinfo text: "model name", else "Hardware", else "Model", else nothing.
std::optional<std::string> chip_from_cpuinfo(const std::string& text);
// A byte count in 1024-based units as the memory line shows it: "16 GB", "1.5 GB", "512 MB".
std::string format_memory(std::uint64_t bytes);

inline constexpr bool isAppleSilicon = false;
inline constexpr bool isIntelMac = false;

std::optional<std::uint64_t> currentResidentMemoryBytes();
std::optional<std::uint64_t> peakResidentMemoryBytes();

// The first call in the process logs "Host environment: " + summary() at info level through
// `logger`; later calls do nothing.
void logOnce(const AppLogger& logger);

}  // namespace kestrowave::SystemInfo
