// The lid and battery answers of the Linux system facts, read from kernel files laid out by the
// test under a root of its own.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/linux/linux_system_facts.hpp"
#include "support/temp_dir.hpp"

using sorvi::platform::LinuxSystemFacts;
using sorvi::testing::TempDir;
using sorvi::testing::write_file;

namespace {

// Makes the missing folders first, so a case can name a deep path such as
// proc/acpi/button/lid/LID0/state under an empty root. Folders that exist already are no error, so
// the type and scope files of one supply can share theirs.
void put(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::create_directories(file.parent_path());
    write_file(file, text);
}

}  // namespace

// One closed lid outweighs an open one. A missing lid folder and a state file without a state line
// both give an error instead of "open", so a caller can tell an unknown lid from an open one.
TEST(LinuxSystemFacts, TheLidIsClosedWhenAnyLidSaysSo) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> lids;  // folder, state file
        std::optional<bool> expected;                           // none: an error
    };
    const Case cases[] = {
        {"open", {{"LID0", "state:      open\n"}}, false},
        {"closed", {{"LID0", "state:      closed\n"}}, true},
        {"one of two closed", {{"LID0", "state:      open\n"}, {"LID1", "state:      closed\n"}}, true},
        {"no lid folder", {}, std::nullopt},
        {"a lid without a state line", {{"LID0", "garbage\n"}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new root for each case, or LID1 of the third case would still be there for the fourth.
        TempDir root;
        for (const auto& [folder, text] : c.lids) put(root / ("proc/acpi/button/lid/" + folder + "/state"), text);
        auto closed = LinuxSystemFacts(root.path()).lid_closed();
        if (c.expected) {
            ASSERT_TRUE(closed) << closed.error();
            EXPECT_EQ(closed.value(), *c.expected);
        } else {
            EXPECT_FALSE(closed);
        }
    }
}

// A supply counts when its type is Battery and its scope is not Device. A missing scope is read as
// a battery of the machine, as for BAT0; the wireless mouse has the same type but the scope
// Device.
TEST(LinuxSystemFacts, ABatteryOfTheMachineMakesALaptop) {
    struct Supply {
        std::string name, type;
        std::optional<std::string> scope;
    };
    struct Case {
        const char* name;
        std::optional<std::vector<Supply>> supplies;  // none: no power_supply folder at all
        bool expected;
    };
    const Case cases[] = {
        {"no supply folder", std::nullopt, false},
        {"mains only", std::vector<Supply>{{"AC", "Mains\n", std::nullopt}}, false},
        {"a battery", std::vector<Supply>{{"AC", "Mains\n", std::nullopt}, {"BAT0", "Battery\n", std::nullopt}}, true},
        {"a system battery", std::vector<Supply>{{"BAT0", "Battery\n", "System\n"}}, true},
        {"only a wireless mouse", std::vector<Supply>{{"hidpp_battery_0", "Battery\n", "Device\n"}}, false},
        {"a UPS", std::vector<Supply>{{"ups", "UPS\n", std::nullopt}}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir root;
        if (c.supplies) {
            std::filesystem::create_directories(root / "sys/class/power_supply");
            for (const auto& s : *c.supplies) {
                put(root / ("sys/class/power_supply/" + s.name + "/type"), s.type);
                if (s.scope) put(root / ("sys/class/power_supply/" + s.name + "/scope"), *s.scope);
            }
        }
        auto battery = LinuxSystemFacts(root.path()).has_battery();
        // Unlike the lid, a missing folder is an answer here: no supplies means no battery.
        ASSERT_TRUE(battery) << battery.error();
        EXPECT_EQ(battery.value(), c.expected);
    }
}

// The default root is the running machine, whose hardware the test cannot know. Only the presence
// of an answer is checked, so an answer of false passes as well.
TEST(LinuxSystemFacts, ThisMachineAnswersWithoutFailingOnTheBattery) {
    EXPECT_TRUE(LinuxSystemFacts().has_battery());
}
