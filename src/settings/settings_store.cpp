/*
 * Keeps the settings record in a JSON store and its API keys in a credential vault, joining the
 * two when a caller reads. Reads run through read(), which parses the stored value, fills in the
 * keys and may write a repair; writes run through write(), which saves the keys first, then the
 * blanked record, and flushes. The store is opened by the first operation that needs it and kept
 * in the service. A recursive mutex guards it and lets an update hold the lock across its nested
 * get and write. The free functions at the end find the service in the app's managed state.
 */
#include "settings/settings_store.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string_view>

#include <fmt/format.h>

#include "log/log.hpp"
#include "settings/debug_text.hpp"
#include "settings/defaults.hpp"
#include "settings/migration.hpp"
#include "settings/providers.hpp"
#include "shell/app_shell.hpp"
#include "utils/portable.hpp"

namespace sorvi::settings {

namespace {

constexpr std::string_view kTarget = "sorvi_app_lib::settings";

// Empties every text of an API-key object, leaving anything else as it is.
void blank_api_keys(Json& value) {
    // Checked rather than assumed: keep_backup passes values that failed to deserialize and may
    // have another shape.
    if (!value.is_object()) return;
    auto it = value.find("post_process_api_keys");
    if (it == value.end() || !it->is_object()) return;
    // The ids stay as object keys and just the texts go: {"a": "k1", "b": null} becomes {"a": "",
    // "b": null}.
    for (auto& key : *it)
        if (key.is_string()) key = "";
}

std::size_t skip_space(const std::string& text, std::size_t at) {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r')) ++at;
    // Equals text.size() when nothing but space is left, so callers test the bound before they
    // index.
    return at;
}

// The position of the quote that closes the string opening at `open`, or npos when the text
// ends first.
std::size_t string_end(const std::string& text, std::size_t open) {
    // A backslash skips the character after it, so an escaped quote does not end the string: in
    // "a\"b" the quotes stand at 0, 3 and 5, and an `open` of 0 gives 5.
    for (std::size_t i = open + 1; i < text.size(); ++i) {
        if (text[i] == '\\')
            ++i;
        else if (text[i] == '"')
            return i;
    }
    return std::string::npos;
}

// The text of the complete string literal from `open` to `close`, unescaped.
std::optional<std::string> string_value(const std::string& text, std::size_t open, std::size_t close) {
    // The slice includes both quotes, and the parser does the unescaping. A literal it rejects,
    // such as one with a bad escape, gives a discarded value, which is not a string, so the result
    // is nullopt and not an exception.
    Json value = Json::parse(text.substr(open, close - open + 1), nullptr, /*allow_exceptions=*/false);
    if (!value.is_string()) return std::nullopt;
    return value.get<std::string>();
}

}  // namespace

// Searches the raw text for the quoted name, then walks the entries behind its brace with one
// cursor, `at`, blanking in place. The text shrinks on the way, so a position taken before an
// erase does not hold for what lies behind it.
TextMap blank_api_key_texts(std::string& text) {
    static constexpr std::string_view kName = "\"post_process_api_keys\"";
    TextMap found;
    for (std::size_t from = text.find(kName); from != std::string::npos; from = text.find(kName, from)) {
        std::size_t at = skip_space(text, from + kName.size());
        // Moves past this name before the checks below; otherwise a `continue` would find the same
        // place again without end.
        from += kName.size();
        if (at >= text.size() || text[at] != ':') continue;
        at = skip_space(text, at + 1);
        if (at >= text.size() || text[at] != '{') continue;
        ++at;
        // Entries "id": "key", up to the closing brace or wherever the text breaks off.
        for (;;) {
            at = skip_space(text, at);
            if (at < text.size() && text[at] == ',') at = skip_space(text, at + 1);
            if (at >= text.size() || text[at] != '"') break;
            const std::size_t id_end = string_end(text, at);
            if (id_end == std::string::npos) break;
            const auto id = string_value(text, at, id_end);
            at = skip_space(text, id_end + 1);
            if (at >= text.size() || text[at] != ':') break;
            at = skip_space(text, at + 1);
            if (at >= text.size() || text[at] != '"') break;
            const std::size_t key_end = string_end(text, at);
            if (key_end == std::string::npos) {
                text.erase(at + 1);  // a key cut off by the end of the file: blanked, not kept
                break;
            }
            // An entry with an empty or undecodable text is left out of the result, yet its text
            // is still erased below. For a repeated id the last non-empty key wins.
            if (const auto key = string_value(text, at, key_end); id && key && !id->empty() && !key->empty())
                found[*id] = *key;
            // Removes what stands between the quotes, then steps over the two quotes. In
            // {"a":"xy"} `at` is 5 and key_end 8: two characters go from 6 on, leaving {"a":""},
            // and `at` moves to 7, the closing brace.
            text.erase(at + 1, key_end - at - 1);
            at += 2;
        }
        from = std::min(at, text.size());
    }
    return found;
}

// Blanks the JSON copy, so the caller's record keeps its keys.
Json stored_value(const AppSettings& settings) {
    Json value = settings.serialize();
    blank_api_keys(value);
    return value;
}

// Opens nothing yet: the opener is kept until store() first calls it.
SettingsService::SettingsService(StoreOpener open_store, std::shared_ptr<platform::CredentialStore> credentials,
                                 SettingsServiceOptions options)
    : open_store_(std::move(open_store)), vault_(std::move(credentials), options.credential_retry_after) {}

// Call with mutex_ held, as read and write do, since store_ is set without a lock of its own. A
// failed open ends the process, so callers have no error to handle.
std::shared_ptr<store::JsonStore> SettingsService::store() {
    if (store_) return store_;
    auto opened = open_store_();
    if (!opened) {
        log::error(kTarget, "Failed to initialize store: {}", opened.error());
        std::fprintf(stderr, "Failed to initialize store: %s\n", opened.error().c_str());
        std::abort();
    }
    store_ = std::move(*opened);
    if (const auto& backup = store_->load_backup()) secure_backup(*backup);
    return store_;
}

void SettingsService::secure_backup(const std::filesystem::path& backup) {
    std::ifstream in(backup, std::ios::binary);
    if (!in) return;  // not readable by us, so neither by anyone else through us
    std::ostringstream buffer;
    buffer << in.rdbuf();
    std::string text = buffer.str();
    const std::string original = text;
    const TextMap keys = blank_api_key_texts(text);
    // The vault logs each key it cannot save; the backup is blanked all the same.
    if (!keys.empty()) (void)vault_.store(keys);
    // Compares the texts instead of testing `keys`, because a cut-off key is blanked without being
    // returned.
    if (text == original) return;
    if (auto st = store::write_file_atomically(backup, text); !st) {
        log::error(kTarget, "API keys in the unreadable settings kept as {} could not be blanked: {}",
                   backup.string(), st.error());
        return;
    }
    log::info(kTarget, "Blanked the API keys in the unreadable settings kept as {}", backup.string());
}

// The vault comes first: the stored value has its keys blanked, so setting it after a refusal
// could drop the last copy of a key. Unlike write, this does not flush.
bool SettingsService::write_back(store::JsonStore& store, const AppSettings& settings) {
    if (auto st = vault_.store(settings.post_process_api_keys); !st) {
        log::error(kTarget, "Settings not stored: {}", st.error());
        return false;
    }
    store.set(kSettingsKey, stored_value(settings));
    return true;
}

void SettingsService::keep_backup(store::JsonStore& store, const Json& value, const std::string& error) {
    // Takes the store's other entries along, so the backup holds more than the settings value.
    Json content = store.snapshot();
    content[kSettingsKey] = value;
    blank_api_keys(content[kSettingsKey]);
    const auto path = store::backup_path(store.path());
    // The replace handler writes invalid UTF-8 as U+FFFD, where dump's default handler would
    // throw.
    if (auto st = store::write_file_atomically(path, content.dump(2, ' ', false, Json::error_handler_t::replace) + "\n");
        !st) {
        log::error(kTarget, "Unreadable settings could not be kept before defaults replace them: {}", st.error());
        return;
    }
    log::info(kTarget, "Unreadable settings ({}) kept as {} before defaults replace them", error, path.string());
}

// Works on the raw JSON, because one bad field elsewhere makes the whole record fail to
// deserialize while its key object may be intact.
void SettingsService::rescue_api_keys(const Json& value) {
    if (!value.is_object()) return;
    auto it = value.find("post_process_api_keys");
    if (it == value.end() || !it->is_object()) return;
    TextMap keys;
    for (const auto& [id, key] : it->items())
        if (!id.empty() && key.is_string() && !key.get_ref<const std::string&>().empty())
            keys.emplace(id, key.get<std::string>());
    // The vault logs each key it cannot save; the settings file never receives it instead.
    if (!keys.empty()) (void)vault_.store(keys);
}

// A missing value gives the defaults; one that does not parse is rescued, backed up and replaced;
// a good one is filled and, with `migrate`, migrated. A repair that cannot be stored does not fail
// the read: the caller still gets the repaired record.
AppSettings SettingsService::read(bool migrate) {
    std::lock_guard lock(mutex_);
    auto st = store();
    AppSettings settings;
    bool had_key_text = false;

    auto use_defaults = [&] {
        settings = get_default_settings();
        vault_.fill(settings.post_process_api_keys);
        write_back(*st, settings);
    };

    if (auto value = st->get(kSettingsKey); !value) {
        use_defaults();
    } else if (auto parsed = AppSettings::deserialize(*value); !parsed) {
        if (migrate) log::warn(kTarget, "Failed to parse settings: {}", parsed.error());
        // A value written by an earlier version may hold API keys in the clear; the defaults
        // replace it and its backup is blanked, so the keys move out before either is written.
        rescue_api_keys(*value);
        keep_backup(*st, *value, parsed.error());
        use_defaults();
    } else {
        settings = std::move(*parsed);
        if (migrate) log::debug(kTarget, "Found existing settings: {}", to_debug_string(settings));
        // A true result asks for the write at the end of this method, unless the migration's write
        // has already succeeded.
        had_key_text = vault_.fill(settings.post_process_api_keys);
        if (migrate && migrate_bindings(settings)) {
            log::debug(kTarget, "Settings updated with new bindings");
            if (write_back(*st, settings)) had_key_text = false;
        }
    }

    // The merge stands on the left of || so that it runs even when had_key_text is true; swapped,
    // it would be skipped then.
    if (ensure_post_process_providers(settings) || had_key_text) write_back(*st, settings);
    return settings;
}

AppSettings SettingsService::get() { return read(false); }

AppSettings SettingsService::load_or_create() { return read(true); }

// If both the vault and the flush fail, the caller gets the flush error, because the key status is
// returned only at the end.
Status SettingsService::write(AppSettings settings) {
    std::lock_guard lock(mutex_);
    auto st = store();
    auto keys = vault_.store(settings.post_process_api_keys);
    // Taken before set replaces it, so that a failed flush can put it back.
    const auto before = st->get(kSettingsKey);
    st->set(kSettingsKey, stored_value(settings));
    // Written at once, so a change that cannot reach the disk (a full disk) is refused now
    // rather than lost at quit; the record goes on as the file holds it.
    if (auto saved = st->flush(); !saved) {
        if (before) st->set(kSettingsKey, *before);
        return err(fmt::format("{}{}", kSaveFailed, saved.error()));
    }
    return keys;
}

// The lock is held from the read to the end of the write; get and write lock the same mutex again,
// which works because it is recursive.
Status SettingsService::update(const std::function<void(AppSettings&)>& change) {
    std::lock_guard lock(mutex_);
    AppSettings settings = get();
    change(settings);
    return write(std::move(settings));
}

Status SettingsService::try_update(const std::function<Status(AppSettings&)>& change) {
    std::lock_guard lock(mutex_);
    AppSettings settings = get();
    // The change worked on a local copy, so whatever it altered before refusing is dropped here.
    if (auto changed = change(settings); !changed) return changed;
    return write(std::move(settings));
}

// The opener runs at the service's first use, not here. It captures a pointer to `app`, which must
// therefore outlive the service and stay at its address.
void register_settings_services(shell::AppHandle& app, std::shared_ptr<platform::CredentialStore> credentials) {
    app.manage(std::make_shared<store::JsonStores>());
    const shell::AppHandle* handle = &app;
    app.manage(std::make_shared<SettingsService>(
        [handle]() -> Result<std::shared_ptr<store::JsonStore>> {
            auto dir = utils::resolve_app_data_dir(*handle);
            if (!dir) return err(fmt::format("Failed to get app data dir: {}", dir.error()));
            return store::open_store(*handle, *dir / kSettingsStoreFile);
        },
        std::move(credentials)));
}

AppSettings get_settings(const shell::AppHandle& app) { return app.state<SettingsService>()->get(); }

Status write_settings(const shell::AppHandle& app, AppSettings settings) {
    return app.state<SettingsService>()->write(std::move(settings));
}

Status update_settings(const shell::AppHandle& app, const std::function<void(AppSettings&)>& change) {
    return app.state<SettingsService>()->update(change);
}

Status update_setting_field(const shell::AppHandle& app, const std::function<void(AppSettings&)>& change) {
    auto written = update_settings(app, change);
    // Tells write's two errors apart by their prefix: "Failed to save settings: disk full" goes
    // back to the caller, while a vault error is logged below and counts as success. The prefix in
    // write must therefore stay first.
    if (written || written.error().starts_with(kSaveFailed)) return written;
    log::warn(kTarget, "Settings stored with an error: {}", written.error());
    return {};
}

Status try_update_settings(const shell::AppHandle& app, const std::function<Status(AppSettings&)>& change) {
    return app.state<SettingsService>()->try_update(change);
}

// Goes through a full read, including any repair write, though one field is wanted.
BindingMap get_bindings(const shell::AppHandle& app) { return get_settings(app).bindings; }

}  // namespace sorvi::settings
