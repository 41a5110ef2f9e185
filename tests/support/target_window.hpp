#pragma once
// The application a paste goes into: the program sorvi_target_window (a GTK entry that holds the
// keyboard focus and also pastes on Ctrl+Shift+V, as terminals do), started on a display and
// watched. Key events and the entry's text are collected as the program reports them.
//
//   TargetWindow target(x.name());
//   ASSERT_TRUE(target.wait_ready(10s)) << target.error();
//   ... paste ...
//   EXPECT_TRUE(target.wait_for_text("hello", 5s)) << target.text();
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.hpp"

namespace sorvi::testing {

struct TargetKey {
    bool press = true;
    std::string key;     // keysym name: "Return", "v", "Control_L"
    unsigned state = 0;  // X modifiers held when the key went: kShiftMask, kControlMask, kAltMask, kSuperMask
};

class TargetWindow {
public:
    // Starts the program on `display`; `program` defaults to the one built with the tests.
    explicit TargetWindow(const std::string& display, std::string program = "");
    // Ends the program by PID.
    ~TargetWindow();
    TargetWindow(const TargetWindow&) = delete;
    TargetWindow& operator=(const TargetWindow&) = delete;

    // Waits until the entry has the keyboard focus.
    bool wait_ready(std::chrono::milliseconds timeout);
    const std::string& error() const { return error_; }

    std::string text() const;
    std::vector<TargetKey> keys() const;
    // Waits until the entry holds exactly `expected`.
    bool wait_for_text(const std::string& expected, std::chrono::milliseconds timeout) const;
    // Waits until the key events seen so far satisfy `done`.
    bool wait_for_keys(const std::function<bool(const std::vector<TargetKey>&)>& done,
                       std::chrono::milliseconds timeout) const;
    // Presses of `key` with exactly these modifiers.
    std::size_t presses(const std::string& key, unsigned state) const;

private:
    void read_lines();
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

    std::unique_ptr<ChildProcess> process_;
    std::string error_;
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool ready_ = false;
    bool ended_ = false;
    std::string text_;
    std::vector<TargetKey> keys_;
    std::thread reader_;
};

// Modifier masks as the target reports them.
inline constexpr unsigned kShiftMask = 1;
inline constexpr unsigned kControlMask = 4;
inline constexpr unsigned kAltMask = 8;
inline constexpr unsigned kSuperMask = 0x40;

}  // namespace sorvi::testing
