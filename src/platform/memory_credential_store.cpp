/*
 * Keeps one secret per provider id in a map guarded by mutex_. Each store operation counts itself
 * first, then gives way to the set failure, and only then touches the map.
 */
#include "platform/memory_credential_store.hpp"

namespace sorvi::platform {

Status MemoryCredentialStore::save(const std::string& provider_id, const std::string& secret) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return err(*failure_);
    // A second save for the same id replaces the first secret.
    items_[provider_id] = secret;
    return {};
}

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& provider_id) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return err(*failure_);
    auto it = items_.find(provider_id);
    // A missing id is a success with an empty value, so callers can tell it from a store failure.
    if (it == items_.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
}

Status MemoryCredentialStore::remove(const std::string& provider_id) {
    std::lock_guard lock(mutex_);
    ++calls_;
    if (failure_) return err(*failure_);
    // Removing an id that is not there also succeeds.
    items_.erase(provider_id);
    return {};
}

void MemoryCredentialStore::fail_with(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
}

std::map<std::string, std::string> MemoryCredentialStore::items() const {
    std::lock_guard lock(mutex_);
    return items_;
}

int MemoryCredentialStore::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

}  // namespace sorvi::platform
