#pragma once
// Starts tests/support/loopback_server.py in one of its modes on 127.0.0.1 and ends it, by its
// PID, when dropped. Control calls script faults and read the requests the server saw.
//
//     LoopbackServer server("files", {"--root", dir.string()});
//     server.set_faults("/model.bin", R"([{"kind": "cut", "after": 1000, "times": 1}])"_json);
//     ... download server.url("/model.bin") ...
//     auto seen = server.requests();   // [{"method", "path", "headers"}]
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <sys/types.h>

namespace sorvi::testing {

class LoopbackServer {
public:
    // Throws std::runtime_error when the server does not report its port within 15 s.
    LoopbackServer(const std::string& mode, const std::vector<std::string>& args);
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    int port() const { return port_; }
    std::string base_url() const;             // "http://127.0.0.1:<port>"
    std::string url(const std::string& path) const;  // base_url() + path

    void set_faults(const std::string& path, const nlohmann::json& faults);
    void clear_faults();
    nlohmann::json requests();
    void clear_requests();

private:
    nlohmann::json control(const std::string& method, const std::string& what, const std::string& body = {});

    pid_t pid_ = -1;
    int port_ = 0;
};

// Runs /usr/bin/python3 with the script and arguments and waits for it (at most `timeout`);
// true when it exited with status 0. A child still running at the timeout is killed.
bool run_python(const std::filesystem::path& script, const std::vector<std::string>& args,
                std::chrono::seconds timeout = std::chrono::seconds(60));

// The script folder in the source tree.
std::filesystem::path support_script(const std::string& name);

}  // namespace sorvi::testing
