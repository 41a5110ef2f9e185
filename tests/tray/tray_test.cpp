/*
 * Checks the tray from its parts up to its effects. The plain functions come first: strings by
 * language, menu entries by stage, and icon file by stage and theme. The fixture then creates a
 * tray on a headless shell, clicks items by id, and reads the menu, clipboard, windows and log to
 * see what happened. Settings services are registered before each fixture test, and the copy tests
 * add the history manager before they create the tray or insert rows.
 */
#include <stdexcept>

#include <gtest/gtest.h>

#include "managers/history/history_manager.hpp"
#include "managers/history/sqlite.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings_store.hpp"
#include "shell/headless/headless_facilities.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray_menu.hpp"

using namespace sorvi;
using namespace sorvi::tray;

namespace {

// Reduces a menu to its ids, with "-" for a separator, so that one comparison covers both order
// and grouping.
std::vector<std::string> ids(const std::vector<shell::TrayMenuEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.separator ? "-" : e.id);
    return out;
}

// The reference points into the given vector, so a result from a temporary menu may be used only
// within the same expression. A missing id throws, which fails the test there instead of returning
// a made-up entry.
const shell::TrayMenuEntry& find(const std::vector<shell::TrayMenuEntry>& entries, const std::string& id) {
    for (const auto& e : entries)
        if (e.id == id) return e;
    throw std::runtime_error("no item " + id);
}

// Members are built in this order and destroyed in reverse: the shell needs the directory, and the
// desktop facilities are registered on the shell.
struct TrayFixture : ::testing::Test {
    sorvi::testing::TempDir dir;
    // Data and logs go to the temporary directory, but the resources are the real ones, so the
    // tray loads the icons the program uses.
    std::unique_ptr<shell::HeadlessShell> app = std::make_unique<shell::HeadlessShell>(
        shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", SORVI_RESOURCE_DIR});
    shell::HeadlessFacilities desktop = shell::register_headless_facilities(*app);
    int shows = 0, cancels = 0;

    void SetUp() override {
        // Has to run before change() and create_tray, which both work with the settings.
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
    }
    // The callbacks only count, so a test can tell which one a click reached. They capture the
    // fixture, which outlives the tray.
    TrayActions actions() {
        return {[this] { ++shows; }, [this] { ++cancels; }};
    }
    // A failed ASSERT in a helper returns from the helper only; the test is marked as failed but
    // goes on.
    void change(const std::function<void(settings::AppSettings&)>& edit) {
        ASSERT_TRUE(settings::update_settings(*app, edit));
    }
    void add_history() {
        auto history = managers::HistoryManager::create(*app);
        ASSERT_TRUE(history) << history.error();
        app->manage(*history);
    }
    // Writes the row through a connection of its own, which lets a test choose the timestamp. A
    // null post_processed means there is no such text, which is not the same as an empty one.
    // add_history() must have run, since the path comes from the manager.
    void insert(std::int64_t timestamp, const std::string& text, std::optional<std::string> post_processed) {
        auto db = managers::sqlite::Connection::open(app->state<managers::HistoryManager>()->db_path());
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                "transcription_text, post_processed_text) VALUES ('a.wav', ?1, 0, 't', ?2, ?3)",
                                timestamp, text, post_processed));
    }
};

}  // namespace

TEST(TrayStrings, LanguageFallsBackToItsBaseThenEnglish) {
    // The full tag is tried before its base: "zh-TW" has strings of its own, while "zh-Hant" has
    // none and takes those of "zh". A hyphen and an underscore both separate the base. Case
    // matters, so "DE" ends at English, as does a language without strings.
    const std::pair<const char*, const char*> cases[] = {
        {"de-AT", "Einstellungen..."}, {"pt-BR", "Configurações..."}, {"pt_BR", "Configurações..."},
        {"zh-TW", "設定..."},          {"zh-Hant", "设置..."},          {"zh", "设置..."},
        {"xx", "Settings..."},         {"fi", "Settings..."},           {"", "Settings..."},
        {"DE", "Settings..."},         {"ar", "...الإعدادات"},          {"fr", "Paramètres..."},
    };
    for (auto [language, settings] : cases) EXPECT_EQ(tray_strings_for(language).settings, settings) << language;
    EXPECT_EQ(tray_translations().size(), 17u);
    EXPECT_EQ(tray_strings_for("ar").check_updates, "...التحقق من وجود تحديثات");
}

TEST(TrayMenu, LayoutPerStage) {
    const auto& en = tray_strings_for("en");
    // The last two arguments are whether a model is loaded and whether update checks are on.
    // Without a model the unload item is still listed; it is disabled, not left out.
    auto idle = tray_menu_entries(TrayIconState::Idle, en, "0.11.4", false, true);
    EXPECT_EQ(ids(idle), (std::vector<std::string>{"version", "-", "copy_last_transcript", "unload_model", "-",
                                                   "settings", "check_updates", "-", "quit"}));
    // Both busy stages share one layout: "cancel" gets a group of its own and "unload_model" is
    // gone even though a model is loaded. That makes 10 entries against 9 when idle.
    for (auto state : {TrayIconState::Recording, TrayIconState::Transcribing}) {
        auto busy = tray_menu_entries(state, en, "0.11.4", true, true);
        EXPECT_EQ(ids(busy), (std::vector<std::string>{"version", "-", "cancel", "-", "copy_last_transcript", "-",
                                                       "settings", "check_updates", "-", "quit"}));
        EXPECT_EQ(find(busy, "cancel").text, "Cancel");
    }
    EXPECT_EQ(find(idle, "version").text, "Gruvo v0.11.4");
    EXPECT_FALSE(find(idle, "version").enabled);
    EXPECT_EQ(find(idle, "settings").accelerator, "Ctrl+,");
    EXPECT_EQ(find(idle, "quit").accelerator, "Ctrl+Q");
    EXPECT_FALSE(find(idle, "copy_last_transcript").accelerator);
}

TEST(TrayMenu, EnabledFlagsFollowModelAndUpdateSetting) {
    const auto& en = tray_strings_for("en");
    for (bool loaded : {false, true})
        for (bool updates : {false, true}) {
            // All four combinations are tried, which shows that each flag moves its own item and
            // not the other's.
            auto idle = tray_menu_entries(TrayIconState::Idle, en, "1", loaded, updates);
            EXPECT_EQ(find(idle, "unload_model").enabled, loaded);
            EXPECT_EQ(find(idle, "check_updates").enabled, updates);
            for (const char* always : {"copy_last_transcript", "settings", "quit"}) EXPECT_TRUE(find(idle, always).enabled);
        }
}

TEST(TrayIcons, FilePerStageAndTheme) {
    struct Case {
        TrayIconState state;
        std::optional<shell::Theme> theme;
        const char* file;
    };
    // The light theme takes the files ending in "_dark", the dark theme the plain ones. An unknown
    // theme counts as dark.
    const Case cases[] = {
        {TrayIconState::Idle, shell::Theme::Dark, "tray_idle.png"},
        {TrayIconState::Idle, shell::Theme::Light, "tray_idle_dark.png"},
        {TrayIconState::Idle, std::nullopt, "tray_idle.png"},
        {TrayIconState::Recording, shell::Theme::Dark, "tray_recording.png"},
        {TrayIconState::Recording, shell::Theme::Light, "tray_recording_dark.png"},
        {TrayIconState::Transcribing, shell::Theme::Dark, "tray_transcribing.png"},
        {TrayIconState::Transcribing, shell::Theme::Light, "tray_transcribing_dark.png"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tray_icon_file(c.state, c.theme), c.file);
        // The name must also exist among the real resources, so renaming a picture without the
        // code, or the code without the picture, fails here.
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::path(SORVI_RESOURCE_DIR) / c.file)) << c.file;
    }
}

TEST_F(TrayFixture, MenuInTheSettingsLanguageOrTheGivenOne) {
    change([](settings::AppSettings& s) { s.app_language = "de-AT"; });
    ASSERT_TRUE(create_tray(*app, actions()));
    // Fetched once and used throughout: rebuilding the menu changes this same icon and does not
    // create another.
    auto tray = desktop.tray->icon();
    EXPECT_EQ(find(tray->menu(), "quit").text, "Beenden");
    // The given language holds for this one build. The setting stays "de-AT", which the model
    // event below brings back.
    build_tray_menu(*app, TrayIconState::Idle, "fr");
    EXPECT_EQ(find(tray->menu(), "quit").text, "Quitter");
    // A model event rebuilds the idle menu in the settings' language, even mid-dictation.
    tray::change_tray_icon(*app, TrayIconState::Recording);
    // The count tells the layouts apart: 10 entries while busy, 9 when idle.
    EXPECT_EQ(tray->menu().size(), 10u);
    EXPECT_EQ(tray->icon().filename(), "tray_recording.png");
    app->emit("model-state-changed", shell::Json{{"event_type", "unloaded"}});
    EXPECT_EQ(tray->menu().size(), 9u);
    EXPECT_EQ(find(tray->menu(), "quit").text, "Beenden");
}

TEST_F(TrayFixture, HiddenWhenTheSettingIsOff) {
    change([](settings::AppSettings& s) { s.show_tray_icon = false; });
    // Capturing starts before the tray is created, because the visibility line is logged during
    // creation.
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(create_tray(*app, actions()));
    EXPECT_FALSE(desktop.tray->icon()->visible());
    EXPECT_TRUE(logs.contains("Tray visibility set to: false"));
    EXPECT_FALSE(desktop.tray->icon()->menu().empty()) << "built and registered all the same";
}

TEST_F(TrayFixture, ClicksDoWhatTheItemSays) {
    ASSERT_TRUE(create_tray(*app, actions()));
    desktop.tray->click("settings");
    EXPECT_EQ(shows, 1);
    // Clicks go by id, so this reaches the callback although the idle menu does not list "cancel".
    desktop.tray->click("cancel");
    EXPECT_EQ(cancels, 1);
    desktop.tray->click("version");
    // Still one show and one cancel: a click on the version item calls neither.
    EXPECT_EQ(shows + cancels, 2);

    change([](settings::AppSettings& s) { s.update_checks_enabled = false; });
    // The setting changed after the tray was created, so the click has to go by the current value
    // and not the one at creation.
    desktop.tray->click("check_updates");
    EXPECT_EQ(shows, 1) << "disabled: nothing happens";
    change([](settings::AppSettings& s) { s.update_checks_enabled = true; });
    // The window must exist before the click, since the event's payloads are read from it.
    ASSERT_TRUE(app->build_window({.label = "main"}));
    desktop.tray->click("check_updates");
    EXPECT_EQ(shows, 2);
    // Exactly one event with a null payload: the earlier click, made while checks were off, had no
    // window to reach and showed nothing.
    EXPECT_EQ(app->headless_window("main")->payloads_of("check-for-updates"), (std::vector<shell::Json>{nullptr}));

    desktop.tray->click("quit");
    // The exit code is read only after the shell has run its pending work.
    app->run_pending();
    EXPECT_EQ(app->exit_code(), 0);
}

TEST_F(TrayFixture, CopyOfTheLastTranscript) {
    add_history();
    ASSERT_TRUE(create_tray(*app, actions()));
    {
        sorvi::testing::LogCapture logs;
        desktop.tray->click("copy_last_transcript");
        EXPECT_TRUE(logs.contains("No transcription history entries available for tray copy."));
        EXPECT_FALSE(desktop.clipboard->text()) << "an empty history leaves the clipboard alone";
    }
    // The newest timestamp decides, so 20 wins over 10, and a row without post-processed text
    // gives its raw transcription.
    insert(10, "older", std::nullopt);
    insert(20, "plain", std::nullopt);
    desktop.tray->click("copy_last_transcript");
    EXPECT_EQ(desktop.clipboard->text(), "plain");
    // The empty text is present, so it is chosen over "raw"; falling back on emptiness would copy
    // the wrong one.
    insert(30, "raw", "");
    sorvi::testing::LogCapture logs;
    desktop.tray->click("copy_last_transcript");
    EXPECT_EQ(desktop.clipboard->text(), "") << "an empty post-processed text is still the text";
    EXPECT_TRUE(logs.contains("Copied last transcript to clipboard via tray."));

    desktop.clipboard->fail_with("no owner");
    desktop.tray->click("copy_last_transcript");
    EXPECT_TRUE(logs.contains("Failed to copy last transcript to clipboard: no owner"));
}

TEST_F(TrayFixture, CopyNeverCreatesOrChangesTheDatabase) {
    add_history();
    ASSERT_TRUE(create_tray(*app, actions()));
    const auto db = app->state<managers::HistoryManager>()->db_path();
    // With the file gone, an open that creates a missing database would leave a new empty one
    // behind. The click must report the failure instead and the path must stay empty.
    std::filesystem::remove(db);
    sorvi::testing::LogCapture logs;
    desktop.tray->click("copy_last_transcript");
    EXPECT_FALSE(logs.find("Failed to fetch last transcription entry: ").empty());
    EXPECT_FALSE(std::filesystem::exists(db));
}

TEST_F(TrayFixture, UnloadIsDisabledWithoutAModel) {
    ASSERT_TRUE(create_tray(*app, actions()));
    // Without a transcription manager no engine is loaded; the click reports that.
    EXPECT_FALSE(find(desktop.tray->icon()->menu(), "unload_model").enabled);
}

TEST_F(TrayFixture, BrokenIconIsAnErrorAtStart) {
    // A second shell with directories of its own, whose resources come from the temporary
    // directory, so the broken picture does not touch the real ones.
    auto broken = std::make_unique<shell::HeadlessShell>(
        shell::AppConfig{}, shell::HeadlessDirs{dir / "data2", dir / "logs2", dir / "res"});
    auto facilities = shell::register_headless_facilities(*broken);
    settings::register_settings_services(*broken, std::make_shared<platform::MemoryCredentialStore>());
    sorvi::testing::write_file(dir / "res" / "tray_idle.png", "not a picture");
    auto status = create_tray(*broken, actions());
    ASSERT_FALSE(status);
    // The message must name the file, and after the failure no tray icon may be registered on the
    // shell.
    EXPECT_NE(status.error().find("tray_idle.png"), std::string::npos);
    EXPECT_FALSE(broken->try_state<shell::TrayIcon>());
}
