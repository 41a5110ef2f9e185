#pragma once
// The credential store on the Secret Service (libsecret): one item per provider id, found by
// the schema's attribute "provider". Every call gives up after a time-out, so a bus or keyring
// that does not answer yields an error instead of a hang.
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "platform/credential_store.hpp"

namespace sorvi::platform {

struct SecretServiceOptions {
    std::string schema_name = "com.zarn.sorvi.ApiKey";
    std::chrono::milliseconds timeout{5000};
};

class SecretServiceCredentialStore : public CredentialStore {
public:
    explicit SecretServiceCredentialStore(SecretServiceOptions options = {});
    ~SecretServiceCredentialStore() override;

    Status save(const std::string& provider_id, const std::string& secret) override;
    Result<std::optional<std::string>> read(const std::string& provider_id) override;
    Status remove(const std::string& provider_id) override;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvi::platform
