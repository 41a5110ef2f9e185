#pragma once
// Reading and writing the settings record. The record lives only in the store file
// "settings_store.json" (key "settings") in the application data directory; every caller reads
// it afresh and owns what it gets. API keys are kept in the credential store, never in the file.
//
// Start-up registers the services once:
//     settings::register_settings_services(app, credential_store);
// and the end of the event loop writes what is pending:
//     store::flush_all(app);
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "platform/credential_store.hpp"
#include "settings/api_keys.hpp"
#include "settings/types.hpp"
#include "store/json_store.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::settings {

inline constexpr const char* kSettingsStoreFile = "settings_store.json";
inline constexpr const char* kSettingsKey = "settings";
// The start of the error of a write the store file could not take.
inline constexpr std::string_view kSaveFailed = "Failed to save settings: ";

// Blanks, in the text of a settings file that is not valid JSON (cut short or damaged), every
// string value of each "post_process_api_keys" object, and returns the keys whose texts were
// complete, by provider id. Text outside those objects is left as it is.
TextMap blank_api_key_texts(std::string& text);

struct SettingsServiceOptions {
    std::chrono::milliseconds credential_retry_after = std::chrono::seconds(10);
};

// The settings of one store file with one credential store. Every operation holds the
// service's lock, so a read's repair write never lands between another caller's read and write.
class SettingsService {
public:
    using StoreOpener = std::function<Result<std::shared_ptr<store::JsonStore>>()>;

    SettingsService(StoreOpener open_store, std::shared_ptr<platform::CredentialStore> credentials,
                    SettingsServiceOptions options = {});

    // The current record with its API keys filled in. Missing or unreadable settings are
    // replaced by the defaults (an unreadable value is first kept in a backup file beside the
    // store file); missing post-processing providers are merged in and stored.
    AppSettings get();
    // Stores the whole record: keys into the credential store, the rest (keys as empty texts)
    // into the store file, written before this returns. A file that cannot be written fails
    // the write (kSaveFailed) and leaves the record as it was. A key the credential store does
    // not take is reported here; the rest of the record is stored all the same.
    Status write(AppSettings settings);
    // Reads, changes and writes as one step: no other settings operation runs in between.
    Status update(const std::function<void(AppSettings&)>& change);
    // The same for a change that may refuse: its error is returned and nothing is written.
    Status try_update(const std::function<Status(AppSettings&)>& change);
    // get() plus the bindings migration, with its log lines.
    AppSettings load_or_create();

private:
    AppSettings read(bool migrate);
    std::shared_ptr<store::JsonStore> store();
    // A repair of a read: skipped when a key could not be moved into the credential store, so
    // a key that a file still holds in the clear stays there until it can be moved.
    bool write_back(store::JsonStore& store, const AppSettings& settings);
    void keep_backup(store::JsonStore& store, const Json& value, const std::string& error);
    // Moves the non-empty API keys of an unreadable stored value into the credential store.
    void rescue_api_keys(const Json& value);
    // A store file that was not JSON was set aside whole; keys an earlier version kept in it in
    // the clear move to the credential store and are blanked in the backup.
    void secure_backup(const std::filesystem::path& backup);

    std::recursive_mutex mutex_;  // recursive: a change function may read the settings itself
    StoreOpener open_store_;
    std::shared_ptr<store::JsonStore> store_;
    ApiKeyVault vault_;
};

// Registers the store registry and the settings service as managed state of `app`. Call once at
// start-up, before anything reads the settings.
void register_settings_services(shell::AppHandle& app, std::shared_ptr<platform::CredentialStore> credentials);

AppSettings get_settings(const shell::AppHandle& app);
// Reports a key that the credential store did not take; everything else is stored regardless.
Status write_settings(const shell::AppHandle& app, AppSettings settings);
// The locked read-change-write for callers that change a field from a thread of their own.
Status update_settings(const shell::AppHandle& app, const std::function<void(AppSettings&)>& change);
// update_settings for a plain setter: fails only when the settings file could not be written
// (nothing was kept); a key the credential store refused is logged, the rest being stored.
Status update_setting_field(const shell::AppHandle& app, const std::function<void(AppSettings&)>& change);
Status try_update_settings(const shell::AppHandle& app, const std::function<Status(AppSettings&)>& change);
BindingMap get_bindings(const shell::AppHandle& app);

// The stored JSON value of a record: its API keys as empty texts.
Json stored_value(const AppSettings& settings);

}  // namespace sorvi::settings
