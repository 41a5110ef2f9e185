#pragma once
// Opening a folder in the user's file manager, or a web address in the browser: "xdg-open <path>"
// started from an argument vector (never a shell), detached (not our child, standard streams on
// /dev/null), without waiting. Callers hand over only http(s) addresses and the program's folders.
// Success means the program started; what it then does is not observed. Registered as managed
// state: the desktop gets XdgOpener, tests a RecordingOpener.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::platform {

class Opener {
public:
    virtual ~Opener() = default;
    virtual Status open_path(const std::filesystem::path& path) = 0;
    virtual Status open_url(const std::string& url) = 0;
};

// Starts `program` (looked up in PATH when it has no slash) with `argv` as its whole argument
// vector, as a grandchild in a session of its own, and returns once it has been executed. An
// error carries the system's text ("No such file or directory (os error 2)").
Status spawn_detached(const std::string& program, const std::vector<std::string>& argv);

class XdgOpener final : public Opener {
public:
    explicit XdgOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
    Status open_path(const std::filesystem::path& path) override;
    Status open_url(const std::string& url) override;

private:
    std::string program_;
};

// Test double: records every path and address and answers the error set with fail_with().
class RecordingOpener final : public Opener {
public:
    Status open_path(const std::filesystem::path& path) override {
        std::lock_guard lock(mutex_);
        opened_.push_back(path);
        if (!failure_.empty()) return err(failure_);
        return {};
    }
    Status open_url(const std::string& url) override {
        std::lock_guard lock(mutex_);
        urls_.push_back(url);
        if (!failure_.empty()) return err(failure_);
        return {};
    }
    void fail_with(std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(text);
    }
    std::vector<std::filesystem::path> opened() const {
        std::lock_guard lock(mutex_);
        return opened_;
    }
    std::vector<std::string> urls() const {
        std::lock_guard lock(mutex_);
        return urls_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::filesystem::path> opened_;
    std::vector<std::string> urls_;
    std::string failure_;
};

}  // namespace sorvi::platform
