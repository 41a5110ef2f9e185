/*
 * Starts the application in a headless shell and checks what start-up builds and how the running
 * program reacts to windows, tray, second launches and failures. AppFixture first registers
 * scripted platform layers and desktop services; a test then adds the arguments and settings,
 * edits the settings if needed and runs app::setup_app, or lets run_app do the whole start.
 * Settings live in a temporary directory that outlasts the shell, so dropping the shell and
 * calling SetUp again acts as a restart that reads what the previous run stored. Results are read
 * from the shell's windows and from the recording services held by the fixture.
 */
#include <algorithm>
#include <thread>
#include <typeindex>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "autostart/autostart.hpp"
#include "events/events.hpp"
#include "platform/desktop_notifier.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/model/model_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "platform/scripted_audio_host.hpp"
#include "platform/scripted_system_facts.hpp"
#include "shell/headless/headless_facilities.hpp"
#include "managers/history/sqlite.hpp"
#include "signal_handle/signal_thread.hpp"
#include "single_instance/instance_channel.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "transcription_coordinator.hpp"
#include "tray/tray_menu.hpp"
#include "logging/file_log_level.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

using namespace sorvi;
using shell::HeadlessShell;

namespace {

// Gives each test a shell with its platform services registered but neither arguments nor
// settings. Those come from manage_args(), which has to precede change() and, in most tests,
// setup_app.
struct AppFixture : ::testing::Test {
    // Declared before the shell so that it is destroyed after it: a shell writes its pending
    // settings when it is dropped and still needs the directory then.
    sorvi::testing::TempDir dir;
    std::unique_ptr<HeadlessShell> shell;
    // Handles to the services of the current shell. SetUp replaces them, so a tray icon fetched
    // before a restart belongs to the old shell.
    shell::HeadlessFacilities desktop;
    std::shared_ptr<autostart::RecordingLaunchAtLogin> login;
    // The file log level is global to the process and set-up changes it. It is saved when the
    // fixture is constructed and not in SetUp, which some tests call again after set-up has
    // already changed the level.
    std::uint8_t saved_level = logging::file_log_level();

    // Also called by tests to restart on the same directory. They drop a shell that has settings
    // first, because the assignment builds the new shell before it destroys the old one, which
    // would then write its settings too late for the new one to read.
    void SetUp() override {
        shell = std::make_unique<HeadlessShell>(app::make_app_config(),
                                                shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
        // What `run` registers before the loop: the platform layers and the desktop services.
        shell->manage<platform::AudioHost>(std::make_shared<platform::ScriptedAudioHost>());
        shell->manage<platform::SystemFacts>(std::make_shared<platform::ScriptedSystemFacts>());
        desktop = shell::register_headless_facilities(*shell);
        login = std::make_shared<autostart::RecordingLaunchAtLogin>();
        shell->manage<autostart::LaunchAtLogin>(login);
    }
    // Kept apart from SetUp because run_app is handed a credential store of its own.
    void register_settings() {
        settings::register_settings_services(*shell, std::make_shared<platform::MemoryCredentialStore>());
    }
    void TearDown() override {
        logging::set_file_log_level(saved_level);
    }

    // The arguments are registered for code that looks them up in the shell. setup_app also takes
    // them as a parameter, so the visibility tests pass the same flags in both places.
    void manage_args(cli::CliArgs args = {}) {
        shell->manage(std::make_shared<cli::CliArgs>(args));
        register_settings();
    }
    // Needs the settings service, so manage_args() must have run. A failed ASSERT leaves only this
    // helper.
    void change(const std::function<void(settings::AppSettings&)>& edit) {
        ASSERT_TRUE(settings::update_settings(*shell, edit));
    }
    // A start told to stay hidden, with its plugins up and second launches arriving through
    // `channel`; the app is not yet set up.
    void prepare_hidden_start(const std::shared_ptr<single_instance::ScriptedInstanceChannel>& channel) {
        // The channel goes in ahead of the plugins so that it is there when the single-instance
        // plugin comes up. Callers wrap this helper in ASSERT_NO_FATAL_FAILURE, since its own
        // ASSERTs would not stop them.
        shell->manage<single_instance::InstanceChannel>(channel);
        app::register_plugins(*shell, {logging::ConsoleFilter::info_for_all(), std::nullopt});
        ASSERT_TRUE(shell->init_plugins());
        manage_args({.start_hidden = true});
        // The flag alone would hide the window but leave the activation policy Regular. The
        // setting also makes it Accessory, so a later launch can be seen to switch it back.
        change([](settings::AppSettings& s) { s.start_hidden = true; });
    }
    // Connects the shell's events to the app's handlers for tests that call setup_app directly and
    // then send window events.
    void install_hooks() {
        shell::RunHooks hooks;
        hooks.on_window_event = app::on_window_event;
        hooks.on_run_event = app::on_run_event;
        shell->set_hooks(hooks);
    }
};

}  // namespace

TEST(AppConfigTest, ProductValues) {
    auto config = app::make_app_config();
    EXPECT_EQ(config.product_name, "Sorvi");
    EXPECT_EQ(config.version, "0.11.4");
    EXPECT_EQ(config.identifier, "com.zarn.sorvi");
    EXPECT_EQ(config.updater_endpoint_path, "/storage/v1/object/public/sorvi_releases/latest.json");
    // These are the labels of the two windows that set-up builds, as the tests below look them up.
    EXPECT_EQ(config.capability_windows, (std::vector<std::string>{"main", "recording_overlay"}));
}

TEST(AppConfigTest, TheEnvironmentNamesTheReleaseHost) {
    // Limits the variable to this test, so that other tests do not see the changed host.
    sorvi::testing::ScopedEnv env;
    env.set("SORVI_UPDATER_ENDPOINT_HOST", "http://127.0.0.1:8123");
    EXPECT_EQ(app::make_app_config().updater_endpoint_host, "http://127.0.0.1:8123");
}

TEST_F(AppFixture, PluginsInitialiseInTheirFixedOrder) {
    app::register_plugins(*shell, {logging::ConsoleFilter::info_for_all(), std::nullopt});
    // The plugins are only registered here, not brought up; the list shows the order of
    // registration.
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
    // The configuration says hidden while the window itself is visible below, so it was shown by a
    // separate step after it was built.
    EXPECT_FALSE(c.visible);
    EXPECT_FALSE(c.maximizable);
    EXPECT_TRUE(c.resizable && c.minimizable && c.closable && c.decorations);
    EXPECT_FALSE(c.x.has_value());
    EXPECT_TRUE(main->is_visible());
    EXPECT_TRUE(main->is_focused());
}


TEST_F(AppFixture, StoredLogLevelSetsFileLevelUnlessDebug) {
    // Each start reads the level stored by the previous one.
    auto restart = [&] {
        shell = nullptr;  // dropping the shell writes the pending settings
        SetUp();
        manage_args();
    };
    // The number falls from 5 for Trace to 1 for Error. Each turn stores a level, restarts and
    // sets up again, so the level has to survive on disk to be found.
    const std::pair<settings::LogLevel, int> cases[] = {{settings::LogLevel::Trace, 5}, {settings::LogLevel::Debug, 4},
                                                        {settings::LogLevel::Info, 3}, {settings::LogLevel::Warn, 2},
                                                        {settings::LogLevel::Error, 1}};
    manage_args();
    for (auto [level, expected] : cases) {
        // Captured by copy: clang 14 cannot capture a structured binding.
        ASSERT_TRUE(
            settings::update_settings(*shell, [level = level](settings::AppSettings& s) { s.log_level = level; }));
        restart();
        ASSERT_TRUE(app::setup_app(*shell, {}));
        EXPECT_EQ(logging::file_log_level(), expected);
    }
    // --debug wins for this run and leaves the stored level alone.
    restart();
    // The flag gives 5, the number of Trace in the table and not the 4 of Debug. The stored level
    // is Error by now, from the last case, so 5 can only come from the flag.
    ASSERT_TRUE(app::setup_app(*shell, {.debug = true}));
    EXPECT_EQ(logging::file_log_level(), 5);
    EXPECT_EQ(settings::get_settings(*shell).log_level, settings::LogLevel::Error);
}

TEST_F(AppFixture, SecondMainWindowFailsSetup) {
    // Takes the label "main" before set-up runs, which then has to report failure through its
    // status.
    ASSERT_TRUE(shell->build_window(app::main_window_config()));
    auto status = app::setup_app(*shell, {});
    EXPECT_FALSE(status);
}

TEST_F(AppFixture, ClosingAnotherWindowHidesIt) {
    manage_args();
    shell::RunHooks hooks;
    hooks.on_window_event = app::on_window_event;
    shell->set_hooks(hooks);
    shell::WindowConfig overlay;
    overlay.label = "recording_overlay";
    // Built by hand without set-up, so the window event handler is tested with no tray in the
    // shell. An overlay is hidden on closing even then.
    ASSERT_TRUE(shell->build_window(overlay));
    auto event = shell->window_event("recording_overlay", shell::WindowEventKind::CloseRequested);
    ASSERT_TRUE(event);
    // Preventing the close keeps the window in existence, so it can be shown again; it is only
    // hidden.
    EXPECT_TRUE(event->prevent_close);
    EXPECT_FALSE(shell->headless_window("recording_overlay")->is_visible());
    EXPECT_FALSE(shell->exit_code().has_value());
}

TEST_F(AppFixture, ShowMainWindow) {
    {
        sorvi::testing::LogCapture logs;
        // No window has been built yet. The call logs one error and returns.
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
    // The window was built hidden, so being visible and focused afterwards is the work of the
    // Reopen event.
    shell->run_event(shell::RunEventKind::Reopen);
    EXPECT_TRUE(shell->headless_window("main")->is_visible());
    EXPECT_TRUE(shell->headless_window("main")->is_focused());
}

TEST_F(AppFixture, RunAppServesPageCallsUntilExit) {
    int code = -1;
    // run_app blocks until the loop ends, so it gets a thread of its own while the test plays the
    // page. Neither arguments nor settings are registered beforehand, as run_app does this itself.
    std::thread loop([&] {
        code = app::run_app(*shell, {.no_tray = true}, {logging::ConsoleFilter::info_for_all(), std::nullopt},
                            std::make_shared<platform::MemoryCredentialStore>());
    });
    // The main window appears once setup has run on the loop thread.
    for (int i = 0; i < 500 && !shell->headless_window("main"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(shell->headless_window("main"));
    EXPECT_TRUE(shell->state<cli::CliArgs>()->no_tray);

    // The call returns a future; get() waits until the reply has come back.
    auto reply = shell->invoke_from_page("main", "get_app_dir_path", shell::Json::object()).get();
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, (dir / "data").string());

    // Command names are matched with their case, so a capital letter makes the command unknown.
    // The reply is a failure with a text, and the loop goes on.
    reply = shell->invoke_from_page("main", "Get_app_dir_path", shell::Json::object()).get();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.value, "Command Get_app_dir_path not found");

    shell->exit(3);
    // The loop thread writes code, so it may be read only after the join. The files checked below
    // are complete only then, too.
    loop.join();
    EXPECT_EQ(code, 3);
    // The logging plugin put the log file in the shell's log directory, and the settings
    // written with defaults at start are on disk when the loop has ended.
    EXPECT_TRUE(std::filesystem::exists(dir / "logs" / "sorvi.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "settings_store.json"));
}

namespace {

// One start: the first group of flags is what the user and the desktop provide, the second what
// must be seen afterwards. host tells whether the desktop has a place that displays tray icons.
struct VisibilityCase {
    const char* name;
    bool setting_start_hidden, flag_start_hidden, show_tray_icon, no_tray, host;
    bool window_shown, tray_shown, accessory;
};

}  // namespace

TEST_F(AppFixture, StartVisibilityFollowsTheTrayInUse) {
    // The tray is in use when the setting shows it, --no-tray is absent and a host is present.
    // Only then may a start leave the window hidden, since nothing else could bring it back. The
    // policy becomes Accessory only if the setting asked for hiding; the flag alone leaves it
    // Regular. The icon's own visibility does not depend on the host.
    const VisibilityCase cases[] = {
        {"plain start", false, false, true, false, true, true, true, false},
        {"setting hidden, tray", true, false, true, false, true, false, true, true},
        {"setting hidden, tray off", true, false, false, false, true, true, false, false},
        {"flag hidden, tray", false, true, true, false, true, false, true, false},
        {"flag hidden with --no-tray", false, true, true, true, true, true, false, false},
        {"setting hidden, no host", true, false, true, false, false, true, true, false},
        {"flag hidden, no host", false, true, true, false, false, true, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        manage_args({.start_hidden = c.flag_start_hidden, .no_tray = c.no_tray});
        // The host has to be set before set-up, which decides there whether the window is shown.
        desktop.tray->set_host_present(c.host);
        // The directory is shared by all cases, so both settings are written each time and none is
        // inherited from the case before.
        change([&](settings::AppSettings& s) {
            s.start_hidden = c.setting_start_hidden;
            s.show_tray_icon = c.show_tray_icon;
        });
        ASSERT_TRUE(app::setup_app(*shell, {.start_hidden = c.flag_start_hidden, .no_tray = c.no_tray}));
        EXPECT_EQ(shell->headless_window("main")->is_visible(), c.window_shown);
        ASSERT_TRUE(desktop.tray->icon());
        EXPECT_EQ(desktop.tray->icon()->visible(), c.tray_shown);
        auto history = desktop.windows->policy_history();
        EXPECT_EQ(std::count(history.begin(), history.end(), shell::ActivationPolicy::Accessory) > 0, c.accessory);
        // Whatever happened while the overlay was made, the policy ends where the start put it.
        EXPECT_EQ(desktop.windows->activation_policy(),
                  c.accessory ? shell::ActivationPolicy::Accessory : shell::ActivationPolicy::Regular);
        // Dropped before the next SetUp so that its settings are on disk before the new shell
        // starts.
        shell.reset();
    }
}

TEST_F(AppFixture, ClosingAWindowHidesItOnlyWhenTheTrayCanBringItBack) {
    struct Case {
        const char* name;
        const char* window;
        bool show_tray_icon, no_tray, host;
        bool hidden, iconified, accessory;
    };
    // The main window is hidden only while the tray is in use and is otherwise iconified, so it
    // can still be reached. The overlay is hidden in both of its cases and not iconified. The
    // policy becomes Accessory only where a window is hidden while the tray is in use.
    const Case cases[] = {
        {"main, tray in use", "main", true, false, true, true, false, true},
        {"main, --no-tray", "main", true, true, true, false, true, false},
        {"main, tray off", "main", false, false, true, false, true, false},
        {"main, no host", "main", true, false, false, false, true, false},
        {"overlay, tray in use", "recording_overlay", true, false, true, true, false, true},
        {"overlay, no host", "recording_overlay", true, false, false, true, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        manage_args({.no_tray = c.no_tray});
        change([&](settings::AppSettings& s) { s.show_tray_icon = c.show_tray_icon; });
        desktop.monitors->set({{{0, 0, 1280, 800}, {0, 0, 1280, 800}, 1, true}});
        install_hooks();
        ASSERT_TRUE(app::setup_app(*shell, {.no_tray = c.no_tray}));
        // The overlay is built hidden, so it must be shown first; otherwise its being hidden at
        // the end would prove nothing.
        ASSERT_TRUE(shell->headless_window(c.window)->show());
        // The host changes only after set-up has run with the default one. The close request must
        // therefore look at the tray as it is at that moment and not at what the start found.
        desktop.tray->set_host_present(c.host);
        auto event = shell->window_event(c.window, shell::WindowEventKind::CloseRequested);
        ASSERT_TRUE(event);
        EXPECT_TRUE(event->prevent_close);
        auto window = shell->headless_window(c.window);
        ASSERT_TRUE(window) << "the window must survive its close request";
        EXPECT_EQ(!window->is_visible(), c.hidden);
        auto iconified = desktop.windows->iconified();
        EXPECT_EQ(!iconified.empty(), c.iconified);
        EXPECT_EQ(desktop.windows->activation_policy() == shell::ActivationPolicy::Accessory, c.accessory);
        EXPECT_FALSE(shell->exit_code().has_value());
        shell.reset();
    }
}

TEST_F(AppFixture, CoreServicesAreRegisteredInOrder) {
    manage_args();
    ASSERT_TRUE(app::setup_app(*shell, {}));
    // The order of registration. Other managed types may lie in between: the loop below keeps only
    // the types listed here, so just their relative order is compared.
    const std::vector<std::type_index> wanted = {
        typeid(managers::AudioRecordingManager), typeid(managers::ModelManager),
        typeid(managers::TranscriptionManager), typeid(managers::HistoryManager),
        typeid(signal_handle::SignalThread), typeid(shell::TrayIcon), typeid(tray::TrayIcon)};
    std::vector<std::type_index> seen;
    // The coordinator comes first of all, before the core services.
    const auto types = shell->managed_types();
    // Offsets are compared, so a missing coordinator fails as well: find would return the end,
    // whose offset is not below that of the audio manager.
    auto coordinator = std::find(types.begin(), types.end(), std::type_index(typeid(TranscriptionCoordinator)));
    auto audio = std::find(types.begin(), types.end(), std::type_index(typeid(managers::AudioRecordingManager)));
    EXPECT_LT(coordinator - types.begin(), audio - types.begin());
    for (const auto& type : shell->managed_types())
        if (std::find(wanted.begin(), wanted.end(), type) != wanted.end()) seen.push_back(type);
    EXPECT_EQ(seen, wanted);
    // The first menu is the idle one in the settings' language, with the idle icon of the
    // main window's theme.
    auto tray = desktop.tray->icon();
    EXPECT_EQ(tray->icon(), std::filesystem::path(SORVI_RESOURCE_DIR) / "tray_idle.png");
    // front() on an empty menu would be undefined, so the test stops here in that case.
    ASSERT_FALSE(tray->menu().empty());
    EXPECT_EQ(tray->menu().front().text, "Gruvo v0.11.4");
    EXPECT_TRUE(tray->template_image());
}

TEST_F(AppFixture, LaunchAtLoginFollowsTheSettingAtEveryStart) {
    for (bool enabled : {true, false}) {
        SCOPED_TRACE(enabled);
        SetUp();
        // Starts from the opposite of the setting, so one turn shows that set-up switches launch
        // at login on and the other that it switches it off.
        login->set(!enabled);  // left over from an earlier run
        manage_args();
        change([&](settings::AppSettings& s) { s.autostart_enabled = enabled; });
        ASSERT_TRUE(app::setup_app(*shell, {}));
        EXPECT_EQ(*login->is_enabled(), enabled);
        shell.reset();
    }
}

TEST_F(AppFixture, FailedCoreServiceEndsStartUpWithItsText) {
    // A database written by a newer program is refused and left as it was.
    std::filesystem::create_directories(dir / "data");
    {
        // The inner block closes the connection before the bytes are read for the later
        // comparison.
        auto db = managers::sqlite::Connection::open(dir / "data" / "history.db");
        ASSERT_TRUE(db);
        // SQLite keeps this number in the file itself for the application's own use; 999 lies
        // above the schema version this program knows.
        ASSERT_TRUE(db->set_user_version(999));
    }
    const auto before = sorvi::testing::read_file(dir / "data" / "history.db");
    manage_args();
    auto status = app::setup_app(*shell, {});
    ASSERT_FALSE(status);
    // rfind with position 0 tests for a prefix: the reason that follows may vary, the opening
    // words may not.
    EXPECT_EQ(status.error().rfind("Failed to initialize history manager: ", 0), 0u) << status.error();
    EXPECT_FALSE(shell->try_state<managers::AudioRecordingManager>()) << "nothing is registered before all exist";
    // A byte-for-byte comparison, so even a change that left the version number alone would be
    // noticed.
    EXPECT_EQ(sorvi::testing::read_file(dir / "data" / "history.db"), before);
}

TEST_F(AppFixture, MissingTrayIconEndsStartUp) {
    // Only the resource directory differs from SetUp, and it does not exist. The new shell has no
    // services yet, so they are registered again; login is the one object reused.
    shell = std::make_unique<HeadlessShell>(app::make_app_config(),
                                            shell::HeadlessDirs{dir / "data", dir / "logs", dir / "no-resources"});
    shell->manage<platform::AudioHost>(std::make_shared<platform::ScriptedAudioHost>());
    shell->manage<platform::SystemFacts>(std::make_shared<platform::ScriptedSystemFacts>());
    desktop = shell::register_headless_facilities(*shell);
    shell->manage<autostart::LaunchAtLogin>(login);
    manage_args();
    auto status = app::setup_app(*shell, {});
    ASSERT_FALSE(status);
    // The error has to name the missing file.
    EXPECT_NE(status.error().find("tray_idle.png"), std::string::npos) << status.error();
}

TEST_F(AppFixture, ThemeChangeSetsTheIdleIconOfTheNewTheme) {
    manage_args();
    install_hooks();
    ASSERT_TRUE(app::setup_app(*shell, {}));
    // Puts the tray into the recording state by hand. The idle icon and menu seen later must
    // therefore come from the theme change and are not left over from set-up.
    tray::change_tray_icon(*shell, tray::TrayIconState::Recording);
    // The event itself carries no theme, so the new one is set in the window system before the
    // event is sent. A light theme gets the dark icon.
    desktop.windows->set_theme(shell::Theme::Light);
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(shell->window_event("main", shell::WindowEventKind::ThemeChanged));
    EXPECT_TRUE(logs.contains("Theme changed to: Light"));
    auto tray = desktop.tray->icon();
    EXPECT_EQ(tray->icon().filename(), "tray_idle_dark.png");
    EXPECT_EQ(tray->menu().size(), 9u) << "the idle menu";
}

TEST_F(AppFixture, SecondLaunchReachesTheRunningInstance) {
    auto channel = std::make_shared<single_instance::ScriptedInstanceChannel>();
    ASSERT_NO_FATAL_FAILURE(prepare_hidden_start(channel));
    ASSERT_TRUE(app::setup_app(*shell, {.start_hidden = true}));
    auto main = shell->headless_window("main");
    ASSERT_FALSE(main->is_visible());

    // A launch with no action flag (or only start-up flags) shows the main window.
    ASSERT_TRUE(channel->deliver({{"/usr/bin/sorvi", "--debug", "--start-hidden"}, "/"}));
    EXPECT_TRUE(main->is_visible());
    // prepare_hidden_start() had made the policy Accessory through the setting, so Regular shows
    // that bringing the window back also restores it.
    EXPECT_EQ(desktop.windows->activation_policy(), shell::ActivationPolicy::Regular);

    // A toggle reaches the dictation: here the recording cannot start (no microphone), which the
    // page hears about.
    ASSERT_TRUE(channel->deliver({{"/usr/bin/sorvi", "--toggle-transcription"}, "/"}));
    for (int i = 0; i < 500 && main->payloads_of("recording-error").empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The toggle is handled on another thread, hence the polling above. The single payload shows
    // that one launch makes one attempt.
    EXPECT_EQ(main->payloads_of("recording-error").size(), 1u);

    sorvi::testing::LogCapture logs;
    // The log is read right after delivery without polling, so once set-up is done a cancel has to
    // be complete when deliver returns.
    ASSERT_TRUE(channel->deliver({{"/usr/bin/sorvi", "--cancel"}, "/"}));
    EXPECT_TRUE(logs.contains("Initiating operation cancellation..."));
    EXPECT_TRUE(logs.contains("Operation cancellation completed - returned to idle state"));
}

TEST_F(AppFixture, SecondLaunchesDuringStartUpWaitForSetUp) {
    // A --cancel that arrives while the program starts, before the managers exist, used to end it.
    auto channel = std::make_shared<single_instance::ScriptedInstanceChannel>();
    ASSERT_NO_FATAL_FAILURE(prepare_hidden_start(channel));

    sorvi::testing::LogCapture logs;
    // Both launches are accepted although set-up has not run; the check below shows that the
    // cancel is held back and not carried out.
    ASSERT_TRUE(channel->deliver({{"/usr/bin/sorvi", "--cancel"}, "/"}));
    ASSERT_TRUE(channel->deliver({{"/usr/bin/sorvi"}, "/"}));
    EXPECT_FALSE(logs.contains("Initiating operation cancellation..."));

    ASSERT_TRUE(app::setup_app(*shell, {.start_hidden = true}));
    auto main = shell->headless_window("main");
    // The start is hidden, so the window becomes visible only through the plain launch. That one
    // is second in the queue, so by then the cancel before it has been handed on.
    for (int i = 0; i < 500 && !main->is_visible(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Handed on in arrival order once set-up has finished: the cancel, then the plain launch.
    EXPECT_TRUE(logs.contains("Operation cancellation completed - returned to idle state"));
    EXPECT_TRUE(main->is_visible());
}

TEST_F(AppFixture, DictationFailuresAreNotifiedWhileTheMainWindowIsHidden) {
    auto notifier = std::make_shared<platform::RecordingDesktopNotifier>();
    // Registered before set-up, so that the recording notifier is in place when the program starts
    // to watch for failures.
    shell->manage<platform::DesktopNotifier>(notifier);
    manage_args();
    ASSERT_TRUE(app::setup_app(*shell, {}));
    auto main = shell->headless_window("main");
    using Shown = platform::RecordingDesktopNotifier::Notification;
    // Gives up quietly after about five seconds; the comparison of the notifications then reports
    // what is missing.
    auto wait_for = [&](std::size_t count) {
        for (int i = 0; i < 500 && notifier->shown().size() < count; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    };

    // Shown: the toast tells it; nothing goes to the desktop.
    ASSERT_TRUE(main->is_visible());
    // The same error is sent twice, first with the window visible and then hidden. Only the second
    // may reach the desktop, so a notification from the first would be one too many below.
    events::emit_recording_error(*shell, "Failed to open recorder: No input device found");
    ASSERT_TRUE(main->hide());
    events::emit_recording_error(*shell, "Failed to open recorder: No input device found");
    shell->emit("paste-error", shell::Json("The application did not take the paste"));
    wait_for(2);
    // Sent from the async runtime, so in either order.
    auto shown = notifier->shown();
    std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.body < b.body; });
    // The recording failure gets an introduction in front of its text, while the paste failure is
    // passed on word for word.
    EXPECT_EQ(shown,
              (std::vector<Shown>{{"Sorvi", "Failed to start recording: Failed to open recorder: No input device found"},
                                  {"Sorvi", "The application did not take the paste"}}));
}

TEST_F(AppFixture, TrayCancelRunsTheCancelRoutineAndIconFollowsTheDictation) {
    manage_args();
    ASSERT_TRUE(app::setup_app(*shell, {}));
    EXPECT_TRUE(shell->try_state<TranscriptionCoordinator>());
    auto icon = desktop.tray->icon();
    // Only the tray is switched; no recording is running. The cancel must return the tray to idle
    // all the same.
    tray::change_tray_icon(*shell, tray::TrayIconState::Recording);
    EXPECT_EQ(icon->icon().filename(), "tray_recording.png");
    // One entry more than the 9 of the idle menu; while recording, the menu offers "cancel".
    EXPECT_EQ(icon->menu().size(), 10u);

    sorvi::testing::LogCapture logs;
    // The results are checked at once, so the cancel routine has to run within the click.
    desktop.tray->click("cancel");
    EXPECT_TRUE(logs.contains("Initiating operation cancellation..."));
    EXPECT_EQ(icon->icon().filename(), "tray_idle.png");
    EXPECT_EQ(icon->menu().size(), 9u);
}

TEST_F(AppFixture, OverlayPanelIsBuiltHiddenAtItsPlace) {
    manage_args();
    // The monitor has to be known before set-up, because the overlay gets its position when it is
    // built.
    desktop.monitors->set({{{0, 0, 2560, 1440}, {0, 25, 2560, 1415}, 1, true}});
    ASSERT_TRUE(app::setup_app(*shell, {}));
    auto overlay = shell->headless_window("recording_overlay");
    ASSERT_TRUE(overlay);
    EXPECT_FALSE(overlay->is_visible());
    EXPECT_TRUE(overlay->config().popup);
    ASSERT_TRUE(overlay->position());
    // Centring a width of 172 on 2560 gives (2560 - 172) / 2 = 1194. The second rectangle ends at
    // 25 + 1415 = 1440, and 1389 lies 51 above that edge.
    EXPECT_EQ(overlay->position()->x, 1194);
    EXPECT_EQ(overlay->position()->y, 1389);
}
