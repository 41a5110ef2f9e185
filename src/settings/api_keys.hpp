#pragma once
// The API keys of the settings record live in the credential store, one item per provider id.
// The vault remembers what it last read or wrote for each id, so a settings read costs no
// credential-store round trip once every key is known, and a write touches only the items
// whose key changed. Keys in this process change only through the vault.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "platform/credential_store.hpp"
#include "settings/types.hpp"

namespace sorvi::settings {

class ApiKeyVault {
public:
    // After a failed call the store is left alone for `retry_after`; calls in that window fail
    // at once with the last error, so an unreachable store costs one timeout, not one per key.
    explicit ApiKeyVault(std::shared_ptr<platform::CredentialStore> store,
                         std::chrono::milliseconds retry_after = std::chrono::seconds(10));

    // Fills every empty entry with the stored key of its id (an id without an item, or whose
    // item cannot be read, stays empty; a read failure is logged). Returns true when an entry
    // already held a key text, i.e. the record came from a file written with keys in it.
    bool fill(TextMap& keys);

    // Brings the store in line with `keys`: a non-empty key is saved as the item of its id, an
    // empty one removes the item. An empty text for an id whose item could not be read is left
    // alone, since it says nothing about the stored key. Every failure is logged and returned.
    Status store(const TextMap& keys);

private:
    enum class State { Unknown, Present, Absent, ReadFailed };
    struct Entry {
        State state = State::Unknown;
        std::string secret;
    };

    // Runs one call unless the store is in its retry window; records a failure.
    template <typename Call>
    auto guarded(Call call) -> decltype(call());

    std::mutex mutex_;
    std::shared_ptr<platform::CredentialStore> store_;
    std::chrono::milliseconds retry_after_;
    std::map<std::string, Entry> entries_;
    std::optional<std::chrono::steady_clock::time_point> retry_at_;
    std::string last_error_;
};

}  // namespace sorvi::settings
