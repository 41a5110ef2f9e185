#pragma once
// Facts about the machine that the core asks for and cannot see itself: whether a laptop lid is
// closed (the microphone choice follows it) and whether the machine runs on a battery. The Linux
// answers come from the kernel's files (platform/linux/linux_system_facts.hpp); unit tests use
// ScriptedSystemFacts.
#include "base/result.hpp"

namespace sorvi::platform {

class SystemFacts {
public:
    virtual ~SystemFacts() = default;
    // True when a lid is closed. An error when the machine reports no lid state at all.
    virtual Result<bool> lid_closed() = 0;
    // True when the machine has a battery of its own (a laptop).
    virtual Result<bool> has_battery() = 0;
};

}  // namespace sorvi::platform
