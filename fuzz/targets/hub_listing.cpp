// The transducer engine's model download against a hub that answers with the input: the input
// is cut at NUL bytes into bodies, and the engine's requests (folder listings and files alike)
// get them in order ("[]" once they run out). The repository lands in a private folder;
// anything written outside it, and anything in it that is no plain file or folder, is a
// finding. The same input is then read as the repository's vocabulary file.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fuzz_support.hpp"
#include "kestrowave/asr/asr_models.hpp"
#include "kestrowave/models/asr_model_bundle.hpp"
#include "kestrowave/models/download_utils.hpp"
#include "kestrowave/models/model_names.hpp"

namespace fs = std::filesystem;
using sorvi::fuzz::fail;

namespace {

// A loopback HTTP/1.0-style server: one request per connection, answered and closed.
class ScriptedHub {
public:
    ScriptedHub() {
        listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::listen(listen_fd_, 64) != 0 || ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            fail("the scripted hub cannot listen");
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~ScriptedHub() {
        stopping_ = true;
        ::shutdown(listen_fd_, SHUT_RDWR);
        ::close(listen_fd_);
        thread_.join();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

    void script(std::vector<std::string> bodies) {
        std::lock_guard lock(mutex_);
        bodies_ = std::move(bodies);
        next_ = 0;
    }

private:
    std::string next_body() {
        std::lock_guard lock(mutex_);
        return next_ < bodies_.size() ? bodies_[next_++] : std::string("[]");
    }

    void serve() {
        for (;;) {
            const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) {
                if (stopping_) return;
                continue;
            }
            std::string request;
            char chunk[4096];
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::read(fd, chunk, sizeof chunk);
                if (n <= 0) break;
                request.append(chunk, static_cast<std::size_t>(n));
            }
            const std::string body = next_body();
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
            std::size_t sent = 0;
            while (sent < reply.size()) {
                const ssize_t n = ::send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::close(fd);
        }
    }

    int listen_fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> bodies_;
    std::size_t next_ = 0;
};

std::vector<std::string> split_at_nul(std::string_view bytes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = bytes.find('\0', start);
        out.emplace_back(bytes.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return out;
        start = end + 1;
    }
}

// The root holds only the models folder, that only the repository folder and the staging
// folder a download fills before it takes the repository's place.
void check_inside(const fs::path& root, const fs::path& models, const fs::path& repo) {
    const fs::path staging = kestrowave::DownloadUtils::stagingFolder(kestrowave::Repo::parakeet, models);
    for (const auto& entry : fs::directory_iterator(root))
        if (entry.path() != models) fail("the download wrote outside its folder: " + entry.path().string());
    for (const auto& entry : fs::directory_iterator(models))
        if (entry.path() != repo && entry.path() != staging)
            fail("the download wrote outside its folder: " + entry.path().string());
    for (const auto& entry : fs::recursive_directory_iterator(models)) {
        struct stat st {};
        if (::lstat(entry.path().c_str(), &st) != 0) fail("cannot stat " + entry.path().string());
        if (!S_ISDIR(st.st_mode) && !S_ISREG(st.st_mode))
            fail("the download made something that is no file or folder: " + entry.path().string());
    }
}

struct Setup {
    ScriptedHub hub;
    kestrowave::DownloadUtils::HubSession session{std::nullopt};
    sorvi::fuzz::ScratchDir root;
    Setup() {
        ::setenv("REGISTRY_URL", hub.base_url().c_str(), 1);
        ::unsetenv("MODEL_REGISTRY_URL");
        for (const char* token : {"HF_TOKEN", "HUGGING_FACE_HUB_TOKEN", "HUGGINGFACEHUB_API_TOKEN"}) ::unsetenv(token);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    sorvi::fuzz::install_discarding_log_sink();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static Setup setup;
    setup.root.clear();
    const fs::path models = setup.root / "models";
    fs::create_directories(models);
    const std::string_view bytes = sorvi::fuzz::as_text(data, size);

    const fs::path repo = models / kestrowave::repoFolderName(kestrowave::Repo::parakeet);

    setup.hub.script(split_at_nul(bytes));
    (void)kestrowave::DownloadUtils::downloadRepo(kestrowave::Repo::parakeet, models, std::nullopt, nullptr,
                                                  setup.session);
    check_inside(setup.root.path(), models, repo);

    // Whatever vocabulary the hub delivered, then the input itself as the vocabulary file.
    (void)kestrowave::AsrModelsStore::loadVocabulary(repo, kestrowave::AsrModelVersion::v3);
    fs::create_directories(repo);
    sorvi::fuzz::write_bytes(repo / std::string(kestrowave::ModelNames::ASR::vocabularyFile), bytes);
    (void)kestrowave::AsrModelsStore::loadVocabulary(repo, kestrowave::AsrModelVersion::v3);
    return 0;
}
