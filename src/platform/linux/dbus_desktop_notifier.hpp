#pragma once
// Desktop notifications through org.freedesktop.Notifications on the session bus (GDBus).
#include <memory>
#include <mutex>
#include <string>

#include "platform/desktop_notifier.hpp"

typedef struct _GDBusConnection GDBusConnection;

namespace sorvi::platform {

class DbusDesktopNotifier final : public DesktopNotifier {
public:
    explicit DbusDesktopNotifier(std::string app_name = "Sorvi") : app_name_(std::move(app_name)) {}
    ~DbusDesktopNotifier() override;
    // The bus is reached on the first notification; each call waits at most 2 s for the server.
    Status notify(const std::string& summary, const std::string& body) override;

private:
    std::string app_name_;
    std::mutex mutex_;
    GDBusConnection* bus_ = nullptr;
};

}  // namespace sorvi::platform
