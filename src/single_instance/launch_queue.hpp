#pragma once
// Second launches wait here until the program can act on them. The instance channel answers a
// second launch at once (so it never times out while the running instance starts), but its
// commands need the managers, which set-up makes later: launches that arrive before `open`
// are kept and handed on in arrival order once it is called. After `close` nothing more is
// handed on.
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "single_instance/instance_channel.hpp"

namespace sorvi::single_instance {

class LaunchQueue : public std::enable_shared_from_this<LaunchQueue> {
public:
    explicit LaunchQueue(SecondLaunchHandler handler) : handler_(std::move(handler)) {}

    // From the channel's thread. Once open, with nothing queued, the launch is handled here.
    void push(SecondLaunch launch);
    // Set-up has finished: the launches kept so far are handed on, in order, by a task given
    // to `run_elsewhere` (the caller's thread must not wait for them).
    void open(const std::function<void(std::function<void()>)>& run_elsewhere);
    // Drops what is still queued and waits for a launch being handled; none is handled after.
    void close();

    bool is_open() const;

private:
    void drain();

    SecondLaunchHandler handler_;
    mutable std::mutex mutex_;
    std::condition_variable idle_;
    std::deque<SecondLaunch> pending_;
    bool open_ = false;
    bool draining_ = false;
    bool closed_ = false;
};

}  // namespace sorvi::single_instance
