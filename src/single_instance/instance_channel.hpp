#pragma once
// The single-running-instance layer. The first process becomes the running instance and
// listens; a later launch hands its argument list and working directory to it and ends.
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::single_instance {

struct SecondLaunch {
    std::vector<std::string> args;  // program path first
    std::string cwd;
};

// Called off the main thread, once per accepted second launch.
using SecondLaunchHandler = std::function<void(const SecondLaunch&)>;

// The running instance's end. Registered as managed state by `run`.
class InstanceChannel {
public:
    virtual ~InstanceChannel() = default;
    // Starts serving second launches; launches that arrived before wait until then.
    virtual Status listen(SecondLaunchHandler handler) = 0;
    // Stops serving; the handler is not called after it returns.
    virtual void stop() = 0;
};

// Test double: second launches are delivered by the test.
class ScriptedInstanceChannel final : public InstanceChannel {
public:
    Status listen(SecondLaunchHandler handler) override {
        std::lock_guard lock(mutex_);
        handler_ = std::move(handler);
        return {};
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        handler_ = nullptr;
        stopped_ = true;
    }
    // False when nothing listens.
    bool deliver(const SecondLaunch& launch) {
        SecondLaunchHandler handler;
        {
            std::lock_guard lock(mutex_);
            handler = handler_;
        }
        if (!handler) return false;
        handler(launch);
        return true;
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }

private:
    mutable std::mutex mutex_;
    SecondLaunchHandler handler_;
    bool stopped_ = false;
};

}  // namespace sorvi::single_instance
