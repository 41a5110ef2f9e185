#pragma once
// The operating system's credential store as the program uses it: one secret per provider id.
// Errors are values whose texts say what failed; a secret never appears in one.
#include <optional>
#include <string>

#include "base/result.hpp"

namespace sorvi::platform {

class CredentialStore {
public:
    virtual ~CredentialStore() = default;
    // Saves the secret as the item of `provider_id`, replacing an earlier one.
    virtual Status save(const std::string& provider_id, const std::string& secret) = 0;
    // The item's secret, or nothing when there is no item for `provider_id`.
    virtual Result<std::optional<std::string>> read(const std::string& provider_id) = 0;
    // Removes the item of `provider_id`; removing an absent item succeeds.
    virtual Status remove(const std::string& provider_id) = 0;
};

}  // namespace sorvi::platform
