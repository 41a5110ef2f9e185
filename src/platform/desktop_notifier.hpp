#pragma once
// Desktop notifications (the desktop's notification server, org.freedesktop.Notifications on the
// session bus). Registered as managed state: the desktop gets DbusDesktopNotifier
// (platform/linux/), tests a RecordingDesktopNotifier.
#include <mutex>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace sorvi::platform {

class DesktopNotifier {
public:
    virtual ~DesktopNotifier() = default;
    // Shows one notification; an error when no server took it. May block for a moment (a bus
    // call): never call it on the main thread.
    virtual Status notify(const std::string& summary, const std::string& body) = 0;
};

// Test double: keeps every notification.
class RecordingDesktopNotifier final : public DesktopNotifier {
public:
    struct Notification {
        std::string summary;
        std::string body;
        bool operator==(const Notification&) const = default;
    };
    Status notify(const std::string& summary, const std::string& body) override {
        std::lock_guard lock(mutex_);
        shown_.push_back({summary, body});
        return {};
    }
    std::vector<Notification> shown() const {
        std::lock_guard lock(mutex_);
        return shown_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Notification> shown_;
};

}  // namespace sorvi::platform
