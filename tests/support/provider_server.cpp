/*
 * Runs a Python server and exchanges data with it through files in a temporary directory:
 * script.json takes the replies in, port brings the listening port back, and requests.jsonl
 * gathers one JSON line per request. The constructor writes the script and an empty log before the
 * spawn, then polls for the port. If the certificate, the spawn or the wait fails, port_ stays 0,
 * which is how callers learn of it. Each requests() call reads the log again from the start.
 */
#include "support/provider_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace sorvi::testing {
namespace {

// The lambda takes unsigned char because tolower is undefined for negative values, which a plain
// char can hold.
std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// The script reads header bytes as Latin-1; their UTF-8 form comes back here as those bytes.
std::string latin1_bytes(const std::string& utf8) {
    std::string out;
    for (std::size_t i = 0; i < utf8.size(); ++i) {
        const auto b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else if ((b & 0xE0) == 0xC0 && i + 1 < utf8.size()) {
            // Joins the low five bits of the lead byte with the low six of the next: C3 A9 gives
            // (3 << 6) | 0x29 = 0xE9. Latin-1 ends at U+00FF, so two bytes are the longest form
            // needed.
            out.push_back(static_cast<char>(((b & 0x1F) << 6) | (static_cast<unsigned char>(utf8[i + 1]) & 0x3F)));
            ++i;
        }
    }
    return out;
}

// Reads two digits a byte, so "4869" becomes "Hi"; a lone last digit is ignored.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

}  // namespace

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (lower(n) == lower(name)) return v;
    return std::nullopt;
}

ProviderServer::ProviderServer(nlohmann::json responses, bool tls) : tls_(tls) {
    const auto script = dir_ / "script.json";
    write_file(script, nlohmann::json{{"responses", std::move(responses)}}.dump());
    // Gives requests() a file to read before the first request arrives.
    write_file(dir_ / "requests.jsonl", "");
    std::vector<std::string> args = {"/usr/bin/python3", std::string(SORVI_SOURCE_DIR) + "/tests/support/provider_server.py",
                                     "--script", script.string(), "--log", (dir_ / "requests.jsonl").string(),
                                     "--port-file", (dir_ / "port").string()};
    // The certificate and key must exist before the child starts, as their paths are among its
    // arguments.
    if (tls) {
        const auto cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
        const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                                "-subj /CN=127.0.0.1 -keyout '" + key + "' -out '" + cert + "' >/dev/null 2>&1";
        if (std::system(cmd.c_str()) != 0) return;
        args.insert(args.end(), {"--cert", cert, "--key", key});
    }
    // Pointers are taken only after the last insert into args, since growing the vector would move
    // the strings.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        pid_ = -1;
        return;
    }
    // The script writes its port once it listens.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream in(dir_ / "port");
        int port = 0;
        // Extraction fails while the file is missing or empty, and the loop tries again after 10
        // ms.
        if (in >> port && port > 0) {
            port_ = static_cast<std::uint16_t>(port);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

ProviderServer::~ProviderServer() {
    // The guard matters: kill with a pid of -1 would signal every process the user is allowed to
    // signal.
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        // Waiting here means the child is gone before dir_, a member, is destroyed after this
        // body.
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::string ProviderServer::base_url() const {
    return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<RecordedRequest> ProviderServer::requests() const {
    std::vector<RecordedRequest> out;
    std::istringstream lines(read_file(dir_ / "requests.jsonl"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty()) continue;
        const auto value = nlohmann::json::parse(line, nullptr, false);
        if (value.is_discarded()) continue;  // a line still being written
        RecordedRequest r;
        r.method = value.value("method", "");
        r.path = value.value("path", "");
        // Each header is a [name, value] pair kept in order, so repeated names survive.
        for (const auto& h : value["headers"]) r.headers.emplace_back(latin1_bytes(h[0].get<std::string>()), latin1_bytes(h[1].get<std::string>()));
        r.body = from_hex(value.value("body_hex", ""));
        out.push_back(std::move(r));
    }
    return out;
}

// The zeroed address asks for port 0, which makes the kernel pick a free one; getsockname then
// tells which.
std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

nlohmann::json reply(int status, std::string body, std::vector<std::pair<std::string, std::string>> headers) {
    // Starting as an array makes an empty header list come out as [] and not null.
    nlohmann::json h = nlohmann::json::array();
    for (auto& [n, v] : headers) h.push_back({n, v});
    return {{"status", status}, {"body", std::move(body)}, {"headers", std::move(h)}};
}

std::string chat_body(const std::string& content) {
    // The extra braces around index and message make choices an array of one object.
    return nlohmann::json{{"id", "x"}, {"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}}
        .dump();
}

}  // namespace sorvi::testing
