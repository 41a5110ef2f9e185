/*
 * Gives the history tests a manager over a temporary folder together with ways to look behind it.
 * The constructor sets up app, settings and window; the manager itself is made by the first call
 * of manager(), so a test can prepare files before that. Rows put in through connect() or
 * insert_row bypass the manager and therefore trigger neither events nor retention. Time stands
 * still until a test assigns now_.
 */
#pragma once
// A headless app with the settings services, a "main" window whose page collects events, a
// pinned clock and helpers to look at the database and the recordings folder directly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "managers/history/history_manager.hpp"
#include "managers/history/migrations.hpp"
#include "managers/history/sqlite.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/temp_dir.hpp"

namespace sorvi::managers::testing {

// Seconds, as stored in the timestamp column. A recording saved at this time is named
// gruvo-1700000000.wav.
inline constexpr std::int64_t kNow = 1'700'000'000;

class HistoryTest : public ::testing::Test {
protected:
    // The settings services have to be registered before set_retention can change a setting, and
    // the window has to exist before the first event it should collect. Failures are only noted
    // here, because the ASSERT macros return and cannot be used in a constructor.
    HistoryTest() {
        app_ = std::make_unique<shell::HeadlessShell>(
            shell::AppConfig{}, shell::HeadlessDirs{dir_ / "data", dir_ / "logs", dir_ / "resources"});
        settings::register_settings_services(*app_, std::make_shared<platform::MemoryCredentialStore>());
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(app_->build_window(main).ok());
    }

    shell::HeadlessShell& app() { return *app_; }
    std::filesystem::path data_dir() const { return dir_ / "data"; }
    std::filesystem::path db_path() const { return dir_ / "data" / "history.db"; }
    std::filesystem::path recordings() const { return dir_ / "data" / "recordings"; }

    // The manager over this app, with the clock reading `now_`.
    std::shared_ptr<HistoryManager> manager() {
        if (!manager_) {
            // The clock reads now_ at each call, so a later assignment moves the time for a
            // manager that already exists.
            auto created = HistoryManager::create(*app_, [this] { return now_.load(); });
            EXPECT_TRUE(created.ok()) << created.error();
            // After a failed start the pointer stays null, so tests check manager() before using
            // it.
            if (created) manager_ = *created;
        }
        return manager_;
    }

    void set_retention(settings::RecordingRetentionPeriod period, std::uint64_t limit = 20) {
        ASSERT_TRUE(settings::update_settings(*app_, [&](settings::AppSettings& s) {
                        s.recording_retention_period = period;
                        s.history_limit = limit;
                    }).ok());
    }

    sqlite::Connection connect() {
        auto connection = sqlite::Connection::open(db_path());
        EXPECT_TRUE(connection.ok()) << connection.error();
        return std::move(*connection);
    }

    // Inserts a row directly, as an earlier save would have, with a recording file when asked.
    std::int64_t insert_row(std::int64_t timestamp, bool saved = false, bool with_file = true,
                            const std::string& text = "text") {
        // The row counter keeps names apart when timestamps are equal. The first row at kNow - 10
        // becomes gruvo-1699999990-row1.wav.
        const std::string name = "gruvo-" + std::to_string(timestamp) + "-row" + std::to_string(++rows_) + ".wav";
        auto connection = connect();
        EXPECT_TRUE(connection
                        .execute("INSERT INTO transcription_history (file_name, timestamp, saved, title, "
                                 "transcription_text) VALUES (?1, ?2, ?3, ?4, ?5)",
                                 name, timestamp, saved, "title", text)
                        .ok());
        if (with_file) sorvi::testing::write_file(recordings() / name, "RIFF");
        // SQLite keeps the last row id per connection, so it has to be asked on the one that did
        // the insert.
        return connection.last_insert_rowid();
    }

    std::vector<HistoryEntry> entries() {
        auto all = manager()->get_history_entries();
        EXPECT_TRUE(all.ok()) << all.error();
        return all ? *all : std::vector<HistoryEntry>{};
    }

    // Names in the recordings folder, sorted.
    std::vector<std::string> recording_files() const {
        std::vector<std::string> names;
        // Iterating over a missing folder would throw; it counts as empty instead.
        if (!std::filesystem::exists(recordings())) return names;
        for (const auto& e : std::filesystem::directory_iterator(recordings())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    // Counts from the start of the test and is never reset, so tests compare running totals.
    std::size_t history_updates() {
        return app_->headless_window("main")->payloads_of("history-updated").size();
    }

    sorvi::testing::TempDir dir_;
    std::unique_ptr<shell::HeadlessShell> app_;
    std::shared_ptr<HistoryManager> manager_;
    // Atomic, so the clock may be read on another thread than the one that moves it.
    std::atomic<std::int64_t> now_{kNow};
    int rows_ = 0;
};

}  // namespace sorvi::managers::testing
