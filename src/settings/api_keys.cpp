/*
 * Moves provider keys between a settings map and the credential store by way of a cached entry per
 * id. fill reads what the cache cannot answer, store writes what differs from it, and both reach
 * the credential store through guarded, which backs off after a failure. Both hold the mutex for
 * their whole run, store calls included, so a second caller waits for the first.
 */
#include "settings/api_keys.hpp"

#include <fmt/format.h>

#include "log/log.hpp"

namespace sorvi::settings {

namespace {
constexpr std::string_view kApiKeysTarget = "sorvi_app_lib::settings";
}

ApiKeyVault::ApiKeyVault(std::shared_ptr<platform::CredentialStore> store, std::chrono::milliseconds retry_after)
    : store_(std::move(store)), retry_after_(retry_after) {}

// Needs mutex_ held, as it reads and writes the retry state. Reads, saves and removals share one
// window, so a failed read also holds back saves.
template <typename Call>
auto ApiKeyVault::guarded(Call call) -> decltype(call()) {
    // Taken before the call, so the window runs from its start: with a 10 s window, a call that
    // fails after 4 s leaves 6 s of waiting.
    const auto now = std::chrono::steady_clock::now();
    if (retry_at_ && now < *retry_at_) return err(last_error_);
    auto result = call();
    if (result.ok()) {
        retry_at_.reset();
    } else {
        retry_at_ = now + retry_after_;
        last_error_ = result.error();
    }
    return result;
}

bool ApiKeyVault::fill(TextMap& keys) {
    std::lock_guard lock(mutex_);
    bool had_key_text = false;
    // Named members rather than a structured binding: lambdas below capture them, which clang
    // accepts only from version 16 on.
    for (auto& item : keys) {
        const std::string& id = item.first;
        std::string& key = item.second;
        if (!key.empty()) {
            had_key_text = true;
            continue;
        }
        // Creates an Unknown entry for a new id. Unknown and ReadFailed both go on to a read, so a
        // failed id is tried again on the next fill.
        auto& entry = entries_[id];
        if (entry.state == State::Present) {
            key = entry.secret;
            continue;
        }
        if (entry.state == State::Absent) continue;
        // Must be worked out before guarded runs, because a fresh failure opens the window itself
        // and would then be logged only as a debug line.
        const bool in_retry_window = retry_at_ && std::chrono::steady_clock::now() < *retry_at_;
        auto read = guarded([&] { return store_->read(id); });
        if (!read) {
            // Inside the retry window the store was not asked; its failure was logged when it happened.
            if (!in_retry_window)
                log::error(kApiKeysTarget, "Failed to read API key for provider '{}' from the credential store: {}", id,
                           read.error());
            else
                log::debug(kApiKeysTarget, "API key for provider '{}' not read: the credential store is unavailable", id);
            entry.state = State::ReadFailed;
            continue;
        }
        // A successful read may still hold no item; that is cached as Absent and spares later
        // reads.
        if (*read) {
            entry = Entry{State::Present, **read};
            key = entry.secret;
        } else {
            entry = Entry{State::Absent, {}};
        }
    }
    return had_key_text;
}

Status ApiKeyVault::store(const TextMap& keys) {
    std::lock_guard lock(mutex_);
    std::string errors;
    // Collects failures so the loop can go on to the remaining ids; two failures come back as one
    // text joined by "; ".
    auto fail = [&](std::string message) {
        log::error(kApiKeysTarget, "{}", message);
        if (!errors.empty()) errors += "; ";
        errors += message;
    };
    for (const auto& item : keys) {
        const std::string& id = item.first;
        const std::string& key = item.second;
        auto& entry = entries_[id];
        if (!key.empty()) {
            if (entry.state == State::Present && entry.secret == key) continue;
            if (auto st = guarded([&] { return store_->save(id, key); }); !st) {
                fail(fmt::format("Failed to save API key for provider '{}' in the credential store: {}", id, st.error()));
                // The entry keeps its old state, so the next store call with this key tries the
                // save again.
                continue;
            }
            entry = Entry{State::Present, key};
        } else {
            // An Unknown id passes both checks and is removed, since the store may hold an item
            // that was never read.
            if (entry.state == State::Absent) continue;
            if (entry.state == State::ReadFailed) {
                log::debug(kApiKeysTarget, "Keeping the credential-store item of provider '{}': it could not be read", id);
                continue;
            }
            if (auto st = guarded([&] { return store_->remove(id); }); !st) {
                fail(fmt::format("Failed to remove API key for provider '{}' from the credential store: {}", id,
                                 st.error()));
                continue;
            }
            entry = Entry{State::Absent, {}};
        }
    }
    if (!errors.empty()) return err(std::move(errors));
    return {};
}

}  // namespace sorvi::settings
