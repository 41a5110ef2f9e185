/*
 * Checks where the recording overlay appears and how its window is built and fed. Monitor data and
 * the pointer are in physical pixels, while the resulting place is in logical points, so the tests
 * mix scales to catch a missing conversion. The first tests call the placement functions directly;
 * the later ones run a headless shell in which the position comes from the registered monitors,
 * settings and cursor source. Facilities and settings have to be registered before the overlay is
 * created or placed.
 */
#include <gtest/gtest.h>

#include "overlay.hpp"
#include "overlay/overlay_panel.hpp"
#include "overlay/placement.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_facilities.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;
using namespace sorvi::overlay;
using settings::OverlayPosition;
using shell::MonitorInfo;

namespace {

// Two monitors at scale 2 side by side: a 2560x1440 logical primary and a 1920x1080 logical
// second one, both with a 25-point panel on top.
const std::vector<MonitorInfo> kTwoAtScale2 = {
    {{0, 0, 5120, 2880}, {0, 50, 5120, 2830}, 2, true},
    {{5120, 0, 3840, 2160}, {5120, 50, 3840, 2110}, 2, false},
};

// Stands in for the real pointer. Tests keep their own shared pointer to it, so they can change
// the reading after the app has taken it.
struct FixedCursor final : CursorSource {
    CursorReading reading;
    int reads = 0;
    CursorReading try_read_cursor() override {
        ++reads;
        return reading;
    }
};

}  // namespace

// The 172x36 overlay is centred across the work area: (2560 - 172) / 2 = 1194. At the bottom it
// keeps 15 points free: 25 + 1415 - 36 - 15 = 1389. At the top it starts 46 points below the edge:
// 25 + 46 = 71. None is placed like Bottom.
TEST(OverlayPlacement, FormulaOnTheWorkArea) {
    const MonitorInfo laptop{{0, 0, 2560, 1440}, {0, 25, 2560, 1415}, 1, true};
    EXPECT_EQ(overlay_point(laptop, OverlayPosition::Bottom), (LogicalPoint{1194, 1389}));
    EXPECT_EQ(overlay_point(laptop, OverlayPosition::None), (LogicalPoint{1194, 1389}));
    EXPECT_EQ(overlay_point(laptop, OverlayPosition::Top), (LogicalPoint{1194, 71}));
    // The same work area in physical pixels at scale 2 gives the same logical place.
    const MonitorInfo retina{{0, 0, 5120, 2880}, {0, 50, 5120, 2830}, 2, true};
    EXPECT_EQ(overlay_point(retina, OverlayPosition::Bottom), (LogicalPoint{1194, 1389}));
}

// Bounds are half open, so x = 100 is on the monitor that starts there and not on the one that
// ends there. A pointer that is absent or off all monitors falls back to the primary, then to the
// first in the list, then to no monitor.
TEST(OverlayPlacement, MonitorUnderThePointerInPhysicalPixels) {
    struct Case {
        const char* name;
        std::vector<MonitorInfo> monitors;
        std::optional<PhysicalPoint> cursor;
        std::optional<double> expected_x;  // left edge of the chosen work area, logical
    };
    const std::vector<MonitorInfo> no_primary = {{{0, 0, 100, 100}, {0, 0, 100, 100}, 1, false},
                                                 {{100, 0, 100, 100}, {100, 0, 100, 100}, 1, false}};
    const Case cases[] = {
        // Logical 2600 would be on the primary if compared unconverted; physical 5200 is the second.
        {"pointer on the second at scale 2", kTwoAtScale2, PhysicalPoint{5200, 100}, 2560},
        {"pointer on the primary", kTwoAtScale2, PhysicalPoint{4000, 2000}, 0},
        {"pointer off every monitor", kTwoAtScale2, PhysicalPoint{-5, 10}, 0},
        {"no pointer", kTwoAtScale2, std::nullopt, 0},
        {"no primary: the first", no_primary, std::nullopt, 0},
        {"right edge belongs to the next", no_primary, PhysicalPoint{100, 50}, 100},
        {"no monitor", {}, PhysicalPoint{1, 1}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto monitor = overlay_monitor(c.monitors, c.cursor);
        // Stops the test before expected_x is read when only one side has a value.
        ASSERT_EQ(monitor.has_value(), c.expected_x.has_value()) << c.name;
        if (monitor) {
            // The left edge is enough to tell which monitor was chosen; 5120 physical pixels at
            // scale 2 become 2560.
            EXPECT_EQ(monitor->work_area.x / monitor->scale_factor, *c.expected_x) << c.name;
        }
    }
}

TEST(OverlayPlacement, BusyOrMissingPointerGoesToThePrimary) {
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app({}, {dir / "data", dir / "logs", dir / "res"});
    settings::register_settings_services(app, std::make_shared<platform::MemoryCredentialStore>());
    auto desktop = shell::register_headless_facilities(app);
    desktop.monitors->set(kTwoAtScale2);
    // Before the input simulation exists.
    EXPECT_EQ(calculate_overlay_position(app), (LogicalPoint{1194, 1389}));

    auto cursor = std::make_shared<FixedCursor>();
    // Registered under the interface type, which the placement code can look up without knowing
    // the fake.
    app.manage<CursorSource>(cursor);
    cursor->reading = {CursorReading::Kind::Position, {5200, 100}};
    // The second work area is {2560, 25, 1920, 1055} in logical points, which puts the overlay at
    // (3434, 1029).
    EXPECT_EQ(calculate_overlay_position(app), (LogicalPoint{2560 + (1920 - 172) / 2.0, 25 + 1055 - 36 - 15}));
    // Keeps the coordinates on the second monitor, so code that ignored the kind would give the
    // wrong place.
    cursor->reading = {CursorReading::Kind::Busy, {5200, 100}};
    EXPECT_EQ(calculate_overlay_position(app), (LogicalPoint{1194, 1389}));
    // The next calculation sees the changed setting at once, with no step in between to reload it.
    ASSERT_TRUE(settings::update_settings(app, [](settings::AppSettings& s) { s.overlay_position = OverlayPosition::Top; }));
    EXPECT_EQ(calculate_overlay_position(app), (LogicalPoint{1194, 71}));
}

TEST(OverlayPanel, NoMonitorNoPanelNoLogLine) {
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app({}, {dir / "data", dir / "logs", dir / "res"});
    settings::register_settings_services(app, std::make_shared<platform::MemoryCredentialStore>());
    auto desktop = shell::register_headless_facilities(app);
    // Starts after the set-up calls, so the empty list below speaks of the overlay's creation
    // alone.
    sorvi::testing::LogCapture logs;
    create_recording_overlay(app);
    EXPECT_FALSE(app.get_window("recording_overlay"));
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(desktop.windows->policy_history().empty());
}

TEST(OverlayPanel, BuiltHiddenAsAFloatingPanelAndPolicyRestored) {
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app({}, {dir / "data", dir / "logs", dir / "res"});
    settings::register_settings_services(app, std::make_shared<platform::MemoryCredentialStore>());
    auto desktop = shell::register_headless_facilities(app);
    desktop.monitors->set({{{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, true}});
    // Gives the build a policy to put back. The history checked below is this call, then
    // Prohibited for the build, then the return to Accessory.
    ASSERT_TRUE(desktop.windows->set_activation_policy(shell::ActivationPolicy::Accessory));
    create_recording_overlay(app);
    auto overlay = app.headless_window("recording_overlay");
    ASSERT_TRUE(overlay);
    const auto& c = overlay->config();
    EXPECT_EQ(c.url, "/src/overlay/index.html");
    EXPECT_EQ(c.title, "Recording");
    EXPECT_EQ(std::make_pair(c.width, c.height), std::make_pair(172.0, 36.0));
    EXPECT_TRUE(c.popup && c.transparent);
    EXPECT_FALSE(c.decorations || c.focus || c.visible);
    EXPECT_FALSE(overlay->is_visible());
    // (1280 - 172) / 2 = 554, and 800 - 36 - 15 = 749, as this work area starts at 0.
    EXPECT_EQ(overlay->position()->x, 554);
    EXPECT_EQ(overlay->position()->y, 749);
    EXPECT_EQ(desktop.windows->policy_history(),
              (std::vector<shell::ActivationPolicy>{shell::ActivationPolicy::Accessory,
                                                    shell::ActivationPolicy::Prohibited,
                                                    shell::ActivationPolicy::Accessory}));
}

TEST(OverlayService, ShowMovesToThePointersMonitorAndLevelsGoOutTwice) {
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app({}, {dir / "data", dir / "logs", dir / "res"});
    settings::register_settings_services(app, std::make_shared<platform::MemoryCredentialStore>());
    auto desktop = shell::register_headless_facilities(app);
    desktop.monitors->set(kTwoAtScale2);
    auto cursor = std::make_shared<FixedCursor>();
    app.manage<CursorSource>(cursor);
    // Puts the pointer on the primary first, so the move to the second monitor comes from
    // show_overlay and not from the creation.
    cursor->reading = {CursorReading::Kind::Position, {100, 100}};
    ASSERT_TRUE(app.build_window({.label = "main"}));

    // Without the overlay every page hears the levels once.
    overlay::emit_mic_levels(app, std::vector<float>(16, 0.5f));
    EXPECT_EQ(app.headless_window("main")->payloads_of("mic-level").size(), 1u);

    create_recording_overlay(app);
    auto panel = app.headless_window("recording_overlay");
    ASSERT_TRUE(panel);
    EXPECT_EQ(panel->position()->x, 1194);

    // Physical x 6000 lies between 5120 and 8960, on the second monitor.
    cursor->reading = {CursorReading::Kind::Position, {6000, 100}};
    overlay::show_overlay(app, "recording");
    EXPECT_TRUE(panel->is_visible());
    EXPECT_EQ(panel->position()->x, 2560 + (1920 - 172) / 2.0);
    EXPECT_EQ(panel->payloads_of("show-overlay"), (std::vector<shell::Json>{"recording"}));

    // Only the panel's record is cleared. The main window keeps its first event, so two more bring
    // it to 3 while the panel counts 2.
    panel->clear_page_events();
    overlay::emit_mic_levels(app, std::vector<float>(16, 0.25f));
    EXPECT_EQ(panel->payloads_of("mic-level").size(), 2u);
    EXPECT_EQ(app.headless_window("main")->payloads_of("mic-level").size(), 3u);
}
