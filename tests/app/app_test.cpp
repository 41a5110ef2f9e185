#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "logging/file_log_level.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;
using shell::HeadlessShell;

namespace {

struct AppFixture : ::testing::Test {
    sorvi::testing::TempDir dir;
    std::unique_ptr<HeadlessShell> shell;
    std::uint8_t saved_level = logging::file_log_level();

    void SetUp() override {
        shell = std::make_unique<HeadlessShell>(app::make_app_config(),
                                                shell::HeadlessDirs{dir / "data", dir / "logs", dir / "res"});
    }
    void register_settings() {
        settings::register_settings_services(*shell, std::make_shared<platform::MemoryCredentialStore>());
    }
    void TearDown() override { logging::set_file_log_level(saved_level); }

    void manage_args(cli::CliArgs args = {}) {
        shell->manage(std::make_shared<cli::CliArgs>(args));
        register_settings();
    }
};

}  // namespace

TEST(AppConfigTest, ProductValues) {
    auto config = app::make_app_config();
    EXPECT_EQ(config.product_name, "Sorvi");
    EXPECT_EQ(config.version, "0.11.4");
    EXPECT_EQ(config.identifier, "com.zarn.sorvi");
    EXPECT_EQ(config.updater_endpoint_path, "/storage/v1/object/public/sorvi_releases/latest.json");
    EXPECT_EQ(config.capability_windows, (std::vector<std::string>{"main", "recording_overlay"}));
}

TEST_F(AppFixture, PluginsInitialiseInTheirFixedOrder) {
    app::register_plugins(*shell, {logging::ConsoleFilter::info_for_all(), std::nullopt});
    EXPECT_EQ(shell->plugin_names(),
              (std::vector<std::string>{"dialog", "log", "panel", "single-instance", "fs", "process", "updater", "os",
                                        "clipboard-manager", "macos-permissions", "opener", "store",
                                        "global-shortcut", "autostart"}));
}

TEST_F(AppFixture, MainWindowIsBuiltHiddenThenShownAndFocused) {
    manage_args();
    ASSERT_TRUE(app::setup_app(*shell, {}));
    auto main = shell->headless_window("main");
    ASSERT_TRUE(main);
    const auto& c = main->config();
    EXPECT_EQ(c.url, "/");
    EXPECT_EQ(c.title, "Sorvi");
    EXPECT_EQ(std::make_pair(c.width, c.height), std::make_pair(800.0, 600.0));
    EXPECT_EQ(c.min_width, 680.0);
    EXPECT_EQ(c.min_height, 570.0);
    EXPECT_FALSE(c.visible);
    EXPECT_FALSE(c.maximizable);
    EXPECT_TRUE(c.resizable && c.minimizable && c.closable && c.decorations);
    EXPECT_FALSE(c.x.has_value());
    // Without a tray nothing could bring a hidden window back, so it is shown even when asked
    // to start hidden.
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(main->is_focused());
}

TEST_F(AppFixture, StartHiddenFlagStillShowsWindowWithoutTray) {
    manage_args({.start_hidden = true});
    ASSERT_TRUE(app::setup_app(*shell, {.start_hidden = true}));
    EXPECT_TRUE(shell->headless_window("main")->is_visible());
}

TEST_F(AppFixture, StoredLogLevelSetsFileLevelUnlessDebug) {
    // Each start reads the level stored by the previous one.
    auto restart = [&] {
        shell = nullptr;  // dropping the shell writes the pending settings
        SetUp();
        manage_args();
    };
    const std::pair<settings::LogLevel, int> cases[] = {{settings::LogLevel::Trace, 5}, {settings::LogLevel::Debug, 4},
                                                        {settings::LogLevel::Info, 3}, {settings::LogLevel::Warn, 2},
                                                        {settings::LogLevel::Error, 1}};
    manage_args();
    for (auto [level, expected] : cases) {
        ASSERT_TRUE(settings::update_settings(*shell, [&](settings::AppSettings& s) { s.log_level = level; }));
        restart();
        ASSERT_TRUE(app::setup_app(*shell, {}));
        EXPECT_EQ(logging::file_log_level(), expected);
    }
    // --debug wins for this run and leaves the stored level alone.
    restart();
    ASSERT_TRUE(app::setup_app(*shell, {.debug = true}));
    EXPECT_EQ(logging::file_log_level(), 5);
    EXPECT_EQ(settings::get_settings(*shell).log_level, settings::LogLevel::Error);
}

TEST_F(AppFixture, SecondMainWindowFailsSetup) {
    ASSERT_TRUE(shell->build_window(app::main_window_config()));
    auto status = app::setup_app(*shell, {});
    EXPECT_FALSE(status);
}

TEST_F(AppFixture, ClosingMainWindowWithoutTrayEndsTheLoop) {
    manage_args();
    shell::RunHooks hooks;
    hooks.on_window_event = app::on_window_event;
    shell->set_hooks(hooks);
    ASSERT_TRUE(app::setup_app(*shell, {}));
    auto event = shell->window_event("main", shell::WindowEventKind::CloseRequested);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->prevent_close);
    shell->run_pending();
    EXPECT_EQ(shell->exit_code(), 0);
}

TEST_F(AppFixture, ClosingAnotherWindowHidesIt) {
    manage_args();
    shell::RunHooks hooks;
    hooks.on_window_event = app::on_window_event;
    shell->set_hooks(hooks);
    shell::WindowConfig overlay;
    overlay.label = "recording_overlay";
    ASSERT_TRUE(shell->build_window(overlay));
    auto event = shell->window_event("recording_overlay", shell::WindowEventKind::CloseRequested);
    ASSERT_TRUE(event);
    EXPECT_TRUE(event->prevent_close);
    EXPECT_FALSE(shell->headless_window("recording_overlay")->is_visible());
    EXPECT_FALSE(shell->exit_code().has_value());
}

TEST_F(AppFixture, ShowMainWindow) {
    {
        sorvi::testing::LogCapture logs;
        app::show_main_window(*shell);
        auto found = logs.find("Main window not found.");
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].target, "sorvi_app_lib");
        EXPECT_EQ(found[0].level, log::Level::Error);
    }
    auto config = app::main_window_config();
    ASSERT_TRUE(shell->build_window(config));
    shell::RunHooks hooks;
    hooks.on_run_event = app::on_run_event;
    shell->set_hooks(hooks);
    shell->run_event(shell::RunEventKind::Reopen);
    EXPECT_TRUE(shell->headless_window("main")->is_visible());
    EXPECT_TRUE(shell->headless_window("main")->is_focused());
}

TEST_F(AppFixture, RunAppServesPageCallsUntilExit) {
    int code = -1;
    std::thread loop([&] {
        code = app::run_app(*shell, {.no_tray = true}, {logging::ConsoleFilter::info_for_all(), std::nullopt},
                            std::make_shared<platform::MemoryCredentialStore>());
    });
    // The main window appears once setup has run on the loop thread.
    for (int i = 0; i < 500 && !shell->headless_window("main"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(shell->headless_window("main"));
    EXPECT_TRUE(shell->state<cli::CliArgs>()->no_tray);

    auto reply = shell->invoke_from_page("main", "get_app_dir_path", shell::Json::object()).get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, (dir / "data").string());

    reply = shell->invoke_from_page("main", "Get_app_dir_path", shell::Json::object()).get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Command Get_app_dir_path not found");

    shell->exit(3);
    loop.join();
    EXPECT_EQ(code, 3);
    // The logging plugin put the log file in the shell's log directory, and the settings
    // written with defaults at start are on disk when the loop has ended.
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "sorvi.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "settings_store.json"));
}
