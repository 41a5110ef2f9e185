// The simple actions, the text helpers of the transcription task, the tray's least form and the
// overlay's show and hide.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "actions/action_map.hpp"
#include "actions/llm_post_process.hpp"
#include "actions/transcription_task.hpp"
#include "overlay.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace sorvi::actions {
namespace {

using namespace std::chrono_literals;
using sorvi::testing::LogCapture;
using ::testing::ElementsAre;

// Gives each test a fresh headless shell working in a temporary directory. dir_ is declared before
// app_ because the shell's paths are built from it, and reverse destruction then ends the shell
// first.
class SimpleActions : public ::testing::Test {
protected:
    SimpleActions() {
        settings::register_settings_services(app_, std::make_shared<platform::MemoryCredentialStore>());
    }
    sorvi::testing::TempDir dir_;
    shell::HeadlessShell app_{shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "res"}};
};

TEST_F(SimpleActions, TestActionLogsItsStartAndStopOnly) {
    auto action = ACTION_MAP.find("test");
    ASSERT_TRUE(action);
    // Capturing begins after the lookup, so the count of two covers just the start and stop calls.
    LogCapture logs;
    action->start(app_, "test", "ctrl+t");
    action->stop(app_, "test", "ctrl+t");
    const auto records = logs.records();
    // This has to be an ASSERT, since the lines below index both records.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].message, "Shortcut ID 'test': Started - ctrl+t (App: Sorvi)");
    EXPECT_EQ(records[1].message, "Shortcut ID 'test': Stopped - ctrl+t (App: Sorvi)");
    for (const auto& r : records) {
        EXPECT_EQ(r.level, log::Level::Info);
        EXPECT_EQ(r.target, "sorvi_app_lib::actions");
    }
}

TEST_F(SimpleActions, CancelActionsStopDoesNothing) {
    auto action = ACTION_MAP.find("cancel");
    ASSERT_TRUE(action);
    LogCapture logs;
    // Without any manager registered, a start would end the process; the stop touches nothing.
    action->stop(app_, "cancel", "escape");
    EXPECT_TRUE(logs.records().empty());
}

// Taking both placeholders out of "  ${output} and ${output}\n" leaves "   and \n", which trims to
// "and". Matching is exact in case and spelling, and the trim takes U+3000 and U+00A0 as well as
// ASCII spaces.
TEST(TaskText, OutputPlaceholderIsRemovedAndTheRestTrimmed) {
    const std::pair<const char*, const char*> cases[] = {
        {"Fix this: ${output}", "Fix this:"},
        {"  ${output} and ${output}\n", "and"},
        {"${output}", ""},
        {"No placeholder", "No placeholder"},
        {"${outpu} ${OUTPUT}", "${outpu} ${OUTPUT}"},
        {"\u3000Clean\u00A0", "Clean"},
    };
    for (const auto& [prompt, stripped] : cases) EXPECT_EQ(strip_output_placeholder(prompt), stripped) << prompt;
}

// The cases pin removal of U+200B, U+200C, U+200D and U+FEFF at the start, middle or end. Ordinary
// spaces at the ends survive, so this step must not trim.
TEST(TaskText, InvisibleCharactersAreRemovedAndNothingElse) {
    const std::pair<const char*, const char*> cases[] = {
        {"Hello\u200Bworld", "Helloworld"},
        {"\u200C\u200Da\uFEFF", "a"},
        {"  spaced  ", "  spaced  "},
        {"caf\u00E9 \u2060 \u200E", "caf\u00E9 \u2060 \u200E"},  // other format characters stay
        {"", ""},
    };
    for (const auto& [text, cleaned] : cases) EXPECT_EQ(remove_invisible_chars(text), cleaned) << text;
}

TEST_F(SimpleActions, TrayIconRecordsEveryChangeAndIgnoresAMissingIcon) {
    tray::change_tray_icon(app_, tray::TrayIconState::Recording);  // no icon: nothing happens
    auto icon = std::make_shared<tray::TrayIcon>();
    std::vector<tray::TrayIconState> seen;
    // The observer holds a reference to the local `seen`, so the icon must not change after this
    // body ends. Three entries are expected: the initial Idle is not reported.
    icon->add_observer([&](tray::TrayIconState s) { seen.push_back(s); });
    app_.manage(icon);
    EXPECT_EQ(icon->state(), tray::TrayIconState::Idle);
    tray::change_tray_icon(app_, tray::TrayIconState::Recording);
    tray::change_tray_icon(app_, tray::TrayIconState::Transcribing);
    tray::change_tray_icon(app_, tray::TrayIconState::Idle);
    EXPECT_EQ(icon->state(), tray::TrayIconState::Idle);
    EXPECT_THAT(seen, ElementsAre(tray::TrayIconState::Recording, tray::TrayIconState::Transcribing,
                                  tray::TrayIconState::Idle));
}

// Each test calls build_overlay itself, so one can change settings first and another can go
// without the overlay window.
class Overlay : public SimpleActions {
protected:
    // The overlay starts hidden, so visibility later proves that something showed it. The "main"
    // window lets tests check what other pages hear.
    std::shared_ptr<shell::HeadlessWindow> build_overlay() {
        shell::WindowConfig config;
        config.label = overlay::kOverlayWindowLabel;
        config.visible = false;
        // EXPECT is used because ASSERT cannot return from a function with a non-void result.
        EXPECT_TRUE(app_.build_window(config).ok());
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(app_.build_window(main).ok());
        return app_.headless_window(overlay::kOverlayWindowLabel);
    }
    // Polls because the hide happens some time after hide_overlay returns. Success ends the wait
    // at once, so the 20 second limit is spent only when a test fails.
    static bool becomes(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!done()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
};

TEST_F(Overlay, ShowsWithItsStateAndHidesAfterTheFade) {
    auto window = build_overlay();
    overlay::show_overlay(app_, "recording");
    EXPECT_TRUE(window->is_visible());
    overlay::show_overlay(app_, "transcribing");
    overlay::hide_overlay(app_);
    // Every page hears the events; the window stays up while the page fades out.
    for (const auto& page : {window, app_.headless_window("main")}) {
        // The payload is the bare state string, and a second show while the window is already
        // visible still sends its event.
        EXPECT_EQ(page->payloads_of("show-overlay"), (std::vector<shell::Json>{"recording", "transcribing"}));
        EXPECT_EQ(page->payloads_of("hide-overlay"), (std::vector<shell::Json>{nullptr}));
    }
    // This must run before the hide delay is over; a slow step placed above it could make it fail.
    EXPECT_TRUE(window->is_visible());
    EXPECT_TRUE(becomes([&] { return !window->is_visible(); }));
}

TEST_F(Overlay, AShowCancelsAPendingHide) {
    auto window = build_overlay();
    overlay::show_overlay(app_, "recording");
    overlay::hide_overlay(app_);
    overlay::show_overlay(app_, "recording");
    // Sleeping 150 ms beyond the delay means a hide that had not been cancelled should have taken
    // effect by now.
    std::this_thread::sleep_for(overlay::kHideDelay + 150ms);
    EXPECT_TRUE(window->is_visible());
    // Visibility alone would also fit a hide that is merely late, so the pending flag is checked
    // too.
    EXPECT_FALSE(app_.try_state<overlay::OverlayHider>()->hide_pending());
}

TEST_F(Overlay, PositionNoneShowsNothingButStillHides) {
    ASSERT_TRUE(settings::update_settings(app_, [](settings::AppSettings& s) {
                    s.overlay_position = settings::OverlayPosition::None;
                }).ok());
    auto window = build_overlay();
    // The window is shown by hand because show_overlay will not do it at this position. Otherwise
    // the final check would hold from the start and prove nothing.
    ASSERT_TRUE(window->show().ok());
    overlay::show_overlay(app_, "recording");
    EXPECT_TRUE(window->payloads_of("show-overlay").empty());
    overlay::hide_overlay(app_);
    // Hiding ignores the position, so an overlay that is already up can still be taken down once
    // the setting is None.
    EXPECT_EQ(window->payloads_of("hide-overlay").size(), 1u);
    EXPECT_TRUE(becomes([&] { return !window->is_visible(); }));
}

TEST_F(Overlay, WithoutTheWindowNothingIsSent) {
    shell::WindowConfig main;
    main.label = "main";
    ASSERT_TRUE(app_.build_window(main).ok());
    overlay::show_overlay(app_, "recording");
    overlay::hide_overlay(app_);
    // Overlay events reach the main page too when they are sent, so an empty list here shows that
    // neither call sent one.
    EXPECT_TRUE(app_.headless_window("main")->page_events().empty());
    // Neither call registered a hider, so code that looks it up must expect null until then.
    EXPECT_EQ(app_.try_state<overlay::OverlayHider>(), nullptr);
}

}  // namespace
}  // namespace sorvi::actions
