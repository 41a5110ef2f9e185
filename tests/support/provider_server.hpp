#pragma once
// Runs tests/support/provider_server.py for one test: a loopback provider that answers from a
// script and records every request. The process is killed (by its id) and reaped when the
// object goes away.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

namespace sorvi::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;

    // The value of the first header of that name (any letter case), or nothing.
    std::optional<std::string> header(const std::string& name) const;
    bool has_header(const std::string& name) const { return header(name).has_value(); }
};

class ProviderServer {
public:
    // `responses`: the script's reply list (see the script's description). With `tls` the server
    // speaks HTTPS with a self-signed certificate made for this run.
    explicit ProviderServer(nlohmann::json responses, bool tls = false);
    ~ProviderServer();
    ProviderServer(const ProviderServer&) = delete;
    ProviderServer& operator=(const ProviderServer&) = delete;

    bool started() const { return port_ != 0; }
    std::uint16_t port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https).
    std::string base_url() const;
    // Every request read so far, in arrival order.
    std::vector<RecordedRequest> requests() const;

private:
    TempDir dir_;
    pid_t pid_ = -1;
    std::uint16_t port_ = 0;
    bool tls_ = false;
};

// A loopback port with nothing listening on it.
std::uint16_t closed_port();

// A reply object for the script.
nlohmann::json reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers = {});
// A chat-completion reply body with one choice holding `content`.
std::string chat_body(const std::string& content);

}  // namespace sorvi::testing
