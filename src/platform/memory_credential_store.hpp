#pragma once
// An in-memory credential store for tests: keeps items in a map, counts the calls it gets, and
// can be told to fail every call as an unreachable store would.
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace sorvi::platform {

class MemoryCredentialStore : public CredentialStore {
public:
    Status save(const std::string& provider_id, const std::string& secret) override;
    Result<std::optional<std::string>> read(const std::string& provider_id) override;
    Status remove(const std::string& provider_id) override;

    // While set, every call fails with this text and changes nothing.
    void fail_with(std::optional<std::string> error);
    std::map<std::string, std::string> items() const;
    int calls() const;  // save, read and remove calls so far, failed ones included

private:
    mutable std::mutex mutex_;
    std::map<std::string, std::string> items_;
    std::optional<std::string> failure_;
    int calls_ = 0;
};

}  // namespace sorvi::platform
