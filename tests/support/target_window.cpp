/*
 * Starts the target window program and mirrors what it reports. A reader thread turns each JSON
 * line of the child's output into ready_, text_ and keys_ under mutex_, then wakes the waiters
 * through changed_. The wait functions block until their condition holds, the output ends or the
 * timeout passes, while text(), keys() and presses() return the state as it stands.
 */
#include "support/target_window.hpp"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#ifndef SORVI_TARGET_WINDOW
#define SORVI_TARGET_WINDOW "sorvi_target_window"
#endif

namespace sorvi::testing {

TargetWindow::TargetWindow(const std::string& display, std::string program) {
    ChildProcess::Options options;
    options.env = {{"DISPLAY", display}, {"GTK_A11Y", "none"}, {"NO_AT_BRIDGE", "1"}};
    options.capture_stdout = true;
    process_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{program.empty() ? std::string(SORVI_TARGET_WINDOW) : program}, options);
    // Without a child no reader thread is started; the destructor then has nothing to join, and
    // wait_ready returns false at once.
    if (!process_->started()) {
        error_ = process_->error();
        return;
    }
    reader_ = std::thread([this] { read_lines(); });
}

TargetWindow::~TargetWindow() {
    if (process_) process_->stop();  // its pipe then reaches its end and the reader returns
    if (reader_.joinable()) reader_.join();
}

void TargetWindow::read_lines() {
    std::string pending;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(process_->stdout_fd(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t end;
        // One read may hold several lines or only part of one. Complete lines are taken off the
        // front, and the rest waits in pending for the next read.
        while ((end = pending.find('\n')) != std::string::npos) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            const auto json = nlohmann::json::parse(line, nullptr, false);
            // The object check is needed because value() throws on any other JSON type.
            if (json.is_discarded() || !json.is_object()) continue;
            std::lock_guard lock(mutex_);
            const std::string event = json.value("event", "");
            if (event == "ready") ready_ = true;
            // Replaces the old text, since each report carries the entry's whole content.
            if (event == "text") text_ = json.value("text", "");
            if (event == "key")
                keys_.push_back(TargetKey{json.value("type", "") == "press", json.value("key", ""),
                                          json.value("state", 0u)});
            changed_.notify_all();
        }
    }
    std::lock_guard lock(mutex_);
    // Lets waiters give up as soon as the output ends instead of sleeping out their timeout.
    ended_ = true;
    changed_.notify_all();
}

// Runs done with mutex_ held, so it must read the members directly: calling text() or keys() from
// it would lock the mutex twice. The end of the output also stops the wait, hence the second
// done() call that decides the result.
bool TargetWindow::wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return done() || ended_; }) && done();
}

bool TargetWindow::wait_ready(std::chrono::milliseconds timeout) {
    if (!process_ || !process_->started()) return false;
    if (wait([this] { return ready_; }, timeout)) return true;
    std::lock_guard lock(mutex_);
    error_ = ended_ ? "the target window ended before it had the focus" : "the target window never got the focus";
    return false;
}

std::string TargetWindow::text() const {
    std::lock_guard lock(mutex_);
    return text_;
}

std::vector<TargetKey> TargetWindow::keys() const {
    std::lock_guard lock(mutex_);
    return keys_;
}

bool TargetWindow::wait_for_text(const std::string& expected, std::chrono::milliseconds timeout) const {
    return wait([&] { return text_ == expected; }, timeout);
}

bool TargetWindow::wait_for_keys(const std::function<bool(const std::vector<TargetKey>&)>& done,
                                 std::chrono::milliseconds timeout) const {
    return wait([&] { return done(keys_); }, timeout);
}

// The state must match exactly: a press reported with 5 (Shift 1 plus Control 4) does not count
// when 4 is asked for.
std::size_t TargetWindow::presses(const std::string& key, unsigned state) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& k : keys_)
        if (k.press && k.key == key && k.state == state) ++count;
    return count;
}

}  // namespace sorvi::testing
