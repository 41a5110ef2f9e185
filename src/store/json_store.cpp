/*
 * Holds JSON objects in memory and mirrors each to its own file. Opening a store classifies the
 * file, moves an unusable one aside and starts a saver thread. A change raises a generation
 * counter and pushes back a deadline; the saver waits until that deadline stops moving, then
 * writes. Explicit flushes and the destructor use the same save routine, which compares
 * generations to skip unneeded writes and locks the save mutex before the data mutex. A registry
 * keyed by resolved path lets callers share one store.
 */
#include "store/json_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

#include "log/log.hpp"
#include "shell/app_shell.hpp"
#include "utils/private_dirs.hpp"

namespace sorvi::store {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::store";

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// Owns one descriptor. An early close() hands back the result code and leaves -1 behind, so the
// destructor then does nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { close(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int close() {
        int rc = 0;
        if (fd_ >= 0) rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Copying, printing and destroying a JSON value recurse once per level of nesting; a file nested
// a few hundred thousand levels deep would overflow the stack at every start, before the file
// could be set aside. No store content comes near this depth.
constexpr std::size_t kMaxNesting = 64;

// The deepest nesting of arrays and objects in a JSON text. Brackets inside strings do not count;
// in a text that is not JSON the figure means nothing, but the parser refuses such a text anyway.
std::size_t nesting_depth(std::string_view text) {
    // The count is unsigned, so the depth > 0 test below keeps a stray closing bracket from
    // wrapping it. For {"a":[1]} the brace gives 1, the bracket 2, and 2 is returned.
    std::size_t depth = 0, deepest = 0;
    bool in_string = false, escaped = false;
    for (char c : text) {
        if (in_string) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

enum class LoadState { Missing, Loaded, Invalid };

struct Loaded {
    LoadState state;
    Json data = Json::object();
    std::string problem;
};

Loaded load_file(const fs::path& path) {
    std::error_code ec;
    if (!fs::exists(path, ec)) return {LoadState::Missing, Json::object(), {}};
    std::ifstream in(path, std::ios::binary);
    if (!in) return {LoadState::Invalid, Json::object(), "cannot be read"};
    std::ostringstream buffer;
    buffer << in.rdbuf();
    const std::string text = buffer.str();
    // An empty file holds nothing worth keeping; it counts as missing.
    if (text.find_first_not_of(" \t\r\n") == std::string::npos) return {LoadState::Missing, Json::object(), {}};
    // Must come before the parse, because even destroying a deeply nested value recurses. 64
    // levels pass, 65 are refused.
    if (nesting_depth(text) > kMaxNesting)
        return {LoadState::Invalid, Json::object(), fmt::format("nests deeper than {} levels", kMaxNesting)};
    Json parsed = Json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return {LoadState::Invalid, Json::object(), "is not valid JSON"};
    // JsonStore relies on data_ being an object: indexing an array or a number by key throws.
    if (!parsed.is_object()) return {LoadState::Invalid, Json::object(), "does not hold a JSON object"};
    return {LoadState::Loaded, std::move(parsed), {}};
}

std::string utc_stamp() {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
    return buf;
}

}  // namespace

fs::path backup_path(const fs::path& path) {
    const std::string base = path.filename().string() + "." + utc_stamp();
    fs::path candidate = path.parent_path() / (base + ".bak");
    std::error_code ec;
    // Stamps have a resolution of one second, so a second backup within it gets "-1" before
    // ".bak", and a third "-2".
    for (int i = 1; fs::exists(candidate, ec); ++i) candidate = path.parent_path() / fmt::format("{}-{}.bak", base, i);
    return candidate;
}

Status write_file_atomically(const fs::path& path, std::string_view content) {
    std::error_code ec;
    const fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    ec = utils::create_private_dirs(dir);
    if (ec) return err(fmt::format("cannot create directory {}: {}", dir.string(), ec.message()));

    // Placed in the target's directory because rename() cannot cross file systems. mkstemp
    // overwrites the X's in tmpl, so the real name is known only afterwards.
    std::string tmpl = (dir / (path.filename().string() + ".tmp-XXXXXX")).string();
    // mkstemp creates the file readable and writable by the owner only.
    Fd fd(::mkstemp(tmpl.data()));
    if (fd.get() < 0) return err(fmt::format("cannot create a temporary file in {}: {}", dir.string(), errno_text(errno)));
    const fs::path tmp = tmpl;
    auto fail = [&](std::string what) -> Status {
        // Saved first, because closing and removing the file may change errno.
        int e = errno;
        fd.close();
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return err(fmt::format("{} {}: {}", what, tmp.string(), errno_text(e)));
    };

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        // write() may take less than asked: with 5000 bytes left and 4096 taken, the loop runs
        // again for 904.
        ssize_t n = ::write(fd.get(), data, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("cannot write");
        }
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    // Flushed before the rename; otherwise a crash could leave the final name on content that
    // never reached the disk.
    if (::fsync(fd.get()) != 0) return fail("cannot flush");
    if (fd.close() != 0) return fail("cannot close");
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        int e = errno;
        std::error_code ignore;
        fs::remove(tmp, ignore);
        return err(fmt::format("cannot replace {}: {}", path.string(), errno_text(e)));
    }
    // The rename itself is durable only once the directory is flushed.
    Fd dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir_fd.get() >= 0) ::fsync(dir_fd.get());
    return {};
}

std::shared_ptr<JsonStore> JsonStore::open(fs::path path, StoreOptions options) {
    Loaded loaded = load_file(path);
    std::optional<fs::path> backup;
    if (loaded.state == LoadState::Invalid) {
        // Moved, not copied: a rename keeps even a file this process may not read, and the
        // next save then creates a fresh file instead of replacing the user's one.
        fs::path target = backup_path(path);
        std::error_code ec;
        fs::rename(path, target, ec);
        if (ec) {
            log::error(kTarget, "Store file {} {}; it could not be kept as {}: {}", path.string(), loaded.problem,
                       target.string(), ec.message());
        } else {
            log::warn(kTarget, "Store file {} {}; kept it as {} and started empty", path.string(), loaded.problem,
                      target.string());
            backup = target;
        }
    }
    // Uses plain new because std::make_shared cannot reach the private constructor. The saver
    // already runs when load_backup_ is assigned, but does not touch it.
    auto store = std::shared_ptr<JsonStore>(new JsonStore(std::move(path), options, std::move(loaded.data)));
    store->load_backup_ = std::move(backup);
    return store;
}

JsonStore::JsonStore(fs::path path, StoreOptions options, Json data)
    : path_(std::move(path)), options_(options), data_(std::move(data)) {
    // Started in the body, once the members it uses are initialised. With generation_ at 0 it
    // sleeps until the first set(), so opening alone saves nothing.
    saver_ = std::jthread([this](std::stop_token stop) { saver_loop(stop); });
}

JsonStore::~JsonStore() {
    // The request also wakes the saver from its waits. After the join, the save below picks up
    // whatever is still pending.
    saver_.request_stop();
    if (saver_.joinable()) saver_.join();
    if (auto st = save_if_changed(); !st) log::error(kTarget, "Failed to save store {}: {}", path_.string(), st.error());
}

std::optional<Json> JsonStore::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

void JsonStore::set(const std::string& key, Json value) {
    {
        std::lock_guard lock(mutex_);
        data_[key] = std::move(value);
        ++generation_;
        deadline_ = std::chrono::steady_clock::now() + options_.autosave_delay;
    }
    changed_.notify_all();
}

Json JsonStore::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

Status JsonStore::flush() { return save_if_changed(); }

Status JsonStore::save_if_changed() {
    // Held across the file write so an older text cannot replace a newer one. Code holding mutex_
    // must not ask for this lock, or two threads could deadlock.
    std::lock_guard save_lock(save_mutex_);
    std::string text;
    std::uint64_t generation;
    {
        std::lock_guard lock(mutex_);
        // Read under the same lock as the dump, so the number matches the text. If set() raises it
        // from 5 to 6 during the write, 5 is recorded as saved and the next call writes again.
        generation = generation_;
        if (generation == saved_generation_) return {};
        // Texts that are not valid UTF-8 are written with replacement characters rather
        // than making the whole save fail.
        text = data_.dump(2, ' ', false, Json::error_handler_t::replace);
    }
    text += '\n';
    if (auto st = write_file_atomically(path_, text); !st) return st;
    // A failed write returns before this, so a later flush or the destructor still sees the change
    // as unsaved.
    saved_generation_ = generation;
    return {};
}

void JsonStore::saver_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    // Tracks what this loop has attempted, not what was saved: after a failed save it waits for
    // another set() instead of retrying at once.
    std::uint64_t handled = 0;
    while (!stop.stop_requested()) {
        // Wait for a change that has not been saved yet.
        if (!changed_.wait(lock, stop, [&] { return generation_ != handled; })) break;
        // Then for the changes to pause for the whole delay.
        while (!stop.stop_requested()) {
            // A copy, to notice when set() moves the deadline. With a 100 ms delay and changes at
            // 0 and 60 ms, the second restarts the wait and the save comes at 160 ms.
            auto deadline = deadline_;
            if (changed_.wait_until(lock, stop, deadline, [&] { return deadline_ != deadline; })) continue;
            break;
        }
        if (stop.stop_requested()) break;  // the destructor saves
        handled = generation_;
        // save_if_changed() locks mutex_ itself, and the mutex is not recursive.
        lock.unlock();
        if (auto st = save_if_changed(); !st)
            log::error(kTarget, "Failed to save store {}: {}", path_.string(), st.error());
        lock.lock();
    }
}

Result<std::shared_ptr<JsonStore>> JsonStores::open(const fs::path& path) {
    if (path.empty()) return err("empty store path");
    std::error_code ec;
    // Resolves links and dots but accepts a file that does not exist yet, so different spellings
    // of a path find one store.
    fs::path key = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return err(fmt::format("cannot resolve store path {}: {}", path.string(), ec.message()));
    if (fs::is_directory(key, ec)) return err(fmt::format("store path {} is a directory", key.string()));
    // Held through the load, so two callers cannot both load the file and get separate copies.
    std::lock_guard lock(mutex_);
    auto it = stores_.find(key);
    if (it != stores_.end()) return it->second;
    auto store = JsonStore::open(key, options_);
    stores_.emplace(key, store);
    return store;
}

Status JsonStores::flush_all() {
    std::vector<std::shared_ptr<JsonStore>> stores;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [path, store] : stores_) stores.push_back(store);
    }
    Status first;
    for (auto& store : stores) {
        auto st = store->flush();
        if (!st) {
            log::error(kTarget, "Failed to save store {}: {}", store->path().string(), st.error());
            // Still a success until the first failure replaces it; later failures are just logged.
            if (first) first = std::move(st);
        }
    }
    return first;
}

Result<std::shared_ptr<JsonStore>> open_store(const shell::AppHandle& app, const fs::path& path) {
    auto stores = app.try_state<JsonStores>();
    if (!stores) return err("no store registry is registered");
    return stores->open(path);
}

Status flush_all(const shell::AppHandle& app) {
    auto stores = app.try_state<JsonStores>();
    if (!stores) return {};
    return stores->flush_all();
}

}  // namespace sorvi::store
