#pragma once
// JSON key-value store files. A store file holds one JSON object (its key map). The process
// keeps one in-memory copy per file, loaded once: every reader sees every earlier write at
// once, and the whole file is written on its own a short while after the last change
// (atomically: temporary file, flush, rename). A pending write is flushed when the store is
// destroyed or `flush` / `flush_all` is called, so nothing set before exit is lost.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::store {

using Json = nlohmann::json;

struct StoreOptions {
    // Time between the last change and the automatic save.
    std::chrono::milliseconds autosave_delay{100};
};

class JsonStore {
public:
    // Loads the file. A missing file opens as an empty store. A file that cannot be read as a
    // JSON object also opens empty, but is first moved to a backup name beside itself (see
    // backup_path) so the next save cannot destroy what the user had.
    static std::shared_ptr<JsonStore> open(std::filesystem::path path, StoreOptions options = {});
    ~JsonStore();  // stops the saver and writes a pending change
    JsonStore(const JsonStore&) = delete;
    JsonStore& operator=(const JsonStore&) = delete;

    const std::filesystem::path& path() const { return path_; }

    std::optional<Json> get(const std::string& key) const;
    // Replaces the value in memory at once and schedules the automatic save.
    void set(const std::string& key, Json value);
    // The whole key map.
    Json snapshot() const;

    // Writes the file now when it changed since the last save.
    Status flush();

    // The backup copy made when the file was found unreadable at open, if any.
    const std::optional<std::filesystem::path>& load_backup() const { return load_backup_; }

private:
    JsonStore(std::filesystem::path path, StoreOptions options, Json data);
    void saver_loop(std::stop_token stop);
    Status save_if_changed();

    const std::filesystem::path path_;
    const StoreOptions options_;
    std::optional<std::filesystem::path> load_backup_;

    mutable std::mutex mutex_;  // guards data_, generation_, deadline_
    std::condition_variable_any changed_;
    Json data_;
    std::uint64_t generation_ = 0;
    std::chrono::steady_clock::time_point deadline_{};

    std::mutex save_mutex_;  // one writer of the file at a time; guards saved_generation_
    std::uint64_t saved_generation_ = 0;

    std::jthread saver_;  // last member: stops and joins before the rest goes away
};

// The open stores of a process, one per file. Registered once as managed state
// (settings::register_settings_services does it).
class JsonStores {
public:
    explicit JsonStores(StoreOptions options = {}) : options_(options) {}
    // The shared store of the file, loading it at the first call for that path.
    Result<std::shared_ptr<JsonStore>> open(const std::filesystem::path& path);
    // Writes every store's pending change; the first failure is returned after trying all.
    Status flush_all();

private:
    StoreOptions options_;
    std::mutex mutex_;
    std::map<std::filesystem::path, std::shared_ptr<JsonStore>> stores_;
};

// Opens a store through the registry registered as the app's managed state.
Result<std::shared_ptr<JsonStore>> open_store(const shell::AppHandle& app, const std::filesystem::path& path);
// Writes every pending change of the app's stores. Call when the event loop ends.
Status flush_all(const shell::AppHandle& app);

// Writes `content` to a temporary file beside `path`, flushes it to disk and renames it over
// `path`, so a reader never sees half a file. Creates the parent directory when missing.
Status write_file_atomically(const std::filesystem::path& path, std::string_view content);
// A free name beside `path` for a backup: "<name>.<UTC time>.bak" ("settings_store.json.20250101T120000Z.bak").
std::filesystem::path backup_path(const std::filesystem::path& path);

}  // namespace sorvi::store
