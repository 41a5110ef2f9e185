/*
 * Builds the desktop tray icon, keeps its image and menu in step with the dictation, and carries
 * out the menu's clicks. create_tray has to run first: it registers shell::TrayIcon, the desktop
 * icon, and TrayIcon, the record of the stage, which are later found through the app. A stage
 * change goes from the record through its observer to show_tray_state, which sets the image and
 * then the menu. Clicks come back as item ids to handle_tray_menu_event.
 */
#include "tray/tray_menu.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <sqlite3.h>

#include "log/log.hpp"
#include "managers/history/history_manager.hpp"
#include "managers/transcription/transcription_manager.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "events/events.hpp"

namespace sorvi::tray {

namespace {

constexpr const char* kAppTarget = "sorvi_app_lib";

shell::TrayMenuEntry item(const char* id, std::string text, bool enabled = true,
                          std::optional<std::string> accelerator = std::nullopt) {
    return {id, std::move(text), enabled, std::move(accelerator), false};
}
shell::TrayMenuEntry separator() { return {"", "", true, std::nullopt, true}; }

// A snapshot: `engine` goes out of scope on return, so the engine may change before the caller
// acts on the answer. Without a registered manager nothing counts as loaded.
bool engine_loaded(shell::AppHandle& app) {
    auto transcription = app.try_state<managers::TranscriptionManager>();
    if (!transcription) return false;
    auto engine = transcription->lock_engine();
    return engine->has_value();
}

// Icons and menu items are part of the program: one that cannot be shown is a broken build.
[[noreturn]] void broken_invariant(const std::string& what) {
    log::error(kTrayLogTarget, "{}", what);
    std::fprintf(stderr, "%s\n", what.c_str());
    std::abort();
}

std::filesystem::path icon_path(shell::AppHandle& app, TrayIconState state) {
    std::optional<shell::Theme> theme;
    if (auto windows = app.try_state<shell::DesktopWindows>()) theme = windows->window_theme("main");
    return app.resource_dir() / tray_icon_file(state, theme);
}

}  // namespace

// The ids are the contract with handle_tray_menu_event, which compares them as text; a new item
// needs a branch there too. Idle gives nine entries and the other stages ten: cancel and a
// separator of its own come in, and unload_model drops out.
std::vector<shell::TrayMenuEntry> tray_menu_entries(TrayIconState state, const TrayStrings& strings,
                                                    const std::string& version, bool loaded,
                                                    bool update_checks_enabled) {
    std::vector<shell::TrayMenuEntry> entries;
    entries.push_back(item("version", "Gruvo v" + version, false));
    entries.push_back(separator());
    if (state == TrayIconState::Idle) {
        entries.push_back(item("copy_last_transcript", strings.copy_last_transcript));
        entries.push_back(item("unload_model", strings.unload_model, loaded));
    } else {
        entries.push_back(item("cancel", strings.cancel));
        entries.push_back(separator());
        entries.push_back(item("copy_last_transcript", strings.copy_last_transcript));
    }
    entries.push_back(separator());
    // The macOS Command key of the hints is Ctrl here.
    entries.push_back(item("settings", strings.settings, true, "Ctrl+,"));
    entries.push_back(item("check_updates", strings.check_updates, update_checks_enabled));
    entries.push_back(separator());
    entries.push_back(item("quit", strings.quit, true, "Ctrl+Q"));
    return entries;
}

Status create_tray(shell::AppHandle& app, TrayActions actions) {
    auto host = app.try_state<shell::TrayHost>();
    if (!host) return err("no tray facility is registered");
    const auto icon = icon_path(app, TrayIconState::Idle);
    // `actions` is copied because the parameter is gone when clicks arrive; `app` is held by
    // reference and must outlive the icon.
    auto built = host->build_tray(icon, [&app, actions](const std::string& id) {
        handle_tray_menu_event(app, id, actions);
    });
    if (!built) return err(fmt::format("Failed to build the tray icon from {}: {}", icon.string(), built.error()));
    (void)(*built)->set_icon_as_template(true);
    // Must come before build_tray_menu and set_tray_visibility below, which look the icon up;
    // without it the first would return with no menu set.
    app.manage<shell::TrayIcon>(*built);
    // The dictation changes the tray record; the desktop icon and menu follow it.
    app.manage(std::make_shared<TrayIcon>());
    // Runs while TrayIcon's mutex is held, so nothing reached from show_tray_state may call
    // state(), set_state() or add_observer() on that record: the mutex is not recursive.
    app.state<TrayIcon>()->add_observer([&app](TrayIconState state) { show_tray_state(app, state); });

    build_tray_menu(app, TrayIconState::Idle, std::nullopt);
    if (!settings::get_settings(app).show_tray_icon) set_tray_visibility(app, false);
    // Loads and unloads change the unload item; the menu is rebuilt idle whatever the stage.
    app.listen(managers::kModelStateChangedEvent,
               [&app](const shell::Json&) { build_tray_menu(app, TrayIconState::Idle, std::nullopt); });
    return {};
}

void build_tray_menu(shell::AppHandle& app, TrayIconState state, const std::optional<std::string>& language) {
    const auto settings = settings::get_settings(app);
    const auto& strings = tray_strings_for(language.value_or(settings.app_language));
    auto entries = tray_menu_entries(state, strings, app.config().version, engine_loaded(app),
                                     settings.update_checks_enabled);
    // A model event during tear-down may come after the icon is gone.
    auto tray = app.try_state<shell::TrayIcon>();
    if (!tray) return;
    (void)tray->set_menu(std::move(entries));
    (void)tray->set_icon_as_template(true);
}

void show_tray_state(shell::AppHandle& app, TrayIconState state) {
    auto tray = app.try_state<shell::TrayIcon>();
    if (!tray) return;
    const auto icon = icon_path(app, state);
    // An image that cannot be set ends the process here, whereas create_tray returns a failed
    // build as an error.
    if (auto set = tray->set_icon(icon); !set)
        broken_invariant(fmt::format("Failed to load tray icon {}: {}", icon.string(), set.error()));
    build_tray_menu(app, state, std::nullopt);
}

void set_tray_visibility(shell::AppHandle& app, bool visible) {
    auto tray = app.state<shell::TrayIcon>();
    if (auto set = tray->set_visible(visible); !set) {
        log::error(kTrayLogTarget, "Failed to set tray visibility: {}", set.error());
        return;
    }
    log::info(kTrayLogTarget, "Tray visibility set to: {}", visible);
}

// Ids without a branch, such as "version" or a separator's empty id, do nothing. The two actions
// are tested before use because calling an empty std::function throws.
void handle_tray_menu_event(shell::AppHandle& app, const std::string& id, const TrayActions& actions) {
    if (id == "settings") {
        if (actions.show_main_window) actions.show_main_window();
    } else if (id == "quit") {
        app.exit(0);
    } else if (id == "cancel") {
        if (actions.cancel) actions.cancel();
    } else if (id == "unload_model") {
        auto transcription = app.state<managers::TranscriptionManager>();
        // Asked again at the click, since the menu shows the engine as it was when last built.
        if (engine_loaded(app)) {
            transcription->unload_model();
            log::info(kAppTarget, "Model unloaded via tray.");
        } else {
            log::warn(kAppTarget, "No model is currently loaded.");
        }
    } else if (id == "check_updates") {
        // The setting may have changed since the menu was built, so the item's enabled flag is not
        // enough.
        if (settings::get_settings(app).update_checks_enabled) {
            if (actions.show_main_window) actions.show_main_window();
            events::emit_check_for_updates(app);
        }
    } else if (id == "copy_last_transcript") {
        copy_last_transcript(app);
    }
}

namespace {

struct CloseDb {
    void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct Finalize {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

struct LastEntry {
    std::optional<std::string> text;  // none: the history is empty
};

Result<LastEntry> read_last_entry(const std::filesystem::path& db_path) {
    sqlite3* raw = nullptr;
    // Read-only and never created: the copy must not change the history.
    const int opened = sqlite3_open_v2(db_path.c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
    // Owned before the check because SQLite can hand back a handle even when opening fails, and
    // that one must be closed too. It is null when there was no memory for it, hence
    // sqlite3_errstr below.
    std::unique_ptr<sqlite3, CloseDb> db(raw);
    if (opened != SQLITE_OK) return err(raw ? sqlite3_errmsg(raw) : sqlite3_errstr(opened));
    // In milliseconds: a read that meets a lock waits up to five seconds, and the calling thread
    // waits with it.
    sqlite3_busy_timeout(db.get(), 5000);
    sqlite3_stmt* raw_statement = nullptr;
    // Columns are read by position below: 5 is transcription_text and 6 is post_processed_text, so
    // a change to this list has to move those numbers.
    const char* sql =
        "SELECT id, file_name, timestamp, saved, title, transcription_text, post_processed_text, "
        "post_process_prompt FROM transcription_history ORDER BY timestamp DESC LIMIT 1";
    if (sqlite3_prepare_v2(db.get(), sql, -1, &raw_statement, nullptr) != SQLITE_OK)
        return err(sqlite3_errmsg(db.get()));
    // Declared after `db`, so it is finalized before the connection closes.
    std::unique_ptr<sqlite3_stmt, Finalize> statement(raw_statement);
    const int step = sqlite3_step(statement.get());
    if (step == SQLITE_DONE) return LastEntry{};
    if (step != SQLITE_ROW) return err(sqlite3_errmsg(db.get()));
    auto column_text = [&](int column) {
        // The text is fetched before its length: sqlite3_column_bytes then counts the UTF-8 form
        // just made, and gives 0 for NULL, which pairs with "".
        const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), column));
        return std::string(text ? text : "", static_cast<std::size_t>(sqlite3_column_bytes(statement.get(), column)));
    };
    // Tested by type because column_text would turn NULL into an empty string, hiding the
    // difference between no post-processed text and an empty one.
    if (sqlite3_column_type(statement.get(), 6) != SQLITE_NULL) return LastEntry{column_text(6)};
    return LastEntry{column_text(5)};
}

}  // namespace

void copy_last_transcript(shell::AppHandle& app) {
    auto history = app.state<managers::HistoryManager>();
    auto entry = read_last_entry(history->db_path());
    if (!entry) {
        log::error(kTrayLogTarget, "Failed to fetch last transcription entry: {}", entry.error());
        return;
    }
    // Only an unset text stops here; an entry whose text is "" goes on to the clipboard.
    if (!entry->text) {
        log::warn(kTrayLogTarget, "No transcription history entries available for tray copy.");
        return;
    }
    auto clipboard = app.try_state<shell::ClipboardText>();
    Status copied = clipboard ? clipboard->write_text(*entry->text) : Status(err("no clipboard is available"));
    if (!copied) {
        log::error(kTrayLogTarget, "Failed to copy last transcript to clipboard: {}", copied.error());
        return;
    }
    log::info(kTrayLogTarget, "Copied last transcript to clipboard via tray.");
}

}  // namespace sorvi::tray
