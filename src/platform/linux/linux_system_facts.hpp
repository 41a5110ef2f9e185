#pragma once
// SystemFacts from the kernel's files: the lid from /proc/acpi/button/lid/*/state ("state: open"
// or "state: closed"), the battery from /sys/class/power_supply/*/type ("Battery"). Both are
// read afresh on every call. The root can be moved so tests lay out the files themselves.
#include <filesystem>

#include "platform/system_facts.hpp"

namespace sorvi::platform {

class LinuxSystemFacts final : public SystemFacts {
public:
    explicit LinuxSystemFacts(std::filesystem::path root = "/");

    // Closed when any lid says so; an error when no lid reports a state.
    Result<bool> lid_closed() override;
    // A supply of type "Battery" that powers the machine; batteries of attached devices (a
    // wireless mouse reports scope "Device") do not count. No supply folder: no battery.
    Result<bool> has_battery() override;

private:
    std::filesystem::path root_;
};

}  // namespace sorvi::platform
