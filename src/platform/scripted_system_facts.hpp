/*
 * Stores an answer and an optional error for each of the two questions; while an error is set it
 * wins over the answer. Setting an answer clears that question's error, whereas setting an error
 * leaves the answer stored behind it. The mutex lets a test change answers while another thread
 * asks.
 */
#pragma once
// A test double of SystemFacts: the test sets the answers (or the errors) and can count how often
// the lid was asked about.
#include <mutex>
#include <optional>
#include <string>

#include "platform/system_facts.hpp"

namespace sorvi::platform {

class ScriptedSystemFacts final : public SystemFacts {
public:
    void set_lid_closed(bool closed) {
        std::lock_guard lock(mutex_);
        lid_closed_ = closed;
        lid_error_.reset();
    }
    void set_lid_error(std::string error) {
        std::lock_guard lock(mutex_);
        lid_error_ = std::move(error);
    }
    void set_has_battery(bool battery) {
        std::lock_guard lock(mutex_);
        has_battery_ = battery;
        battery_error_.reset();
    }
    void set_battery_error(std::string error) {
        std::lock_guard lock(mutex_);
        battery_error_ = std::move(error);
    }
    int lid_queries() const {
        std::lock_guard lock(mutex_);
        return lid_queries_;
    }

    Result<bool> lid_closed() override {
        std::lock_guard lock(mutex_);
        // Counted before the error check, so queries that fail count too.
        ++lid_queries_;
        // The error is copied, not consumed: it repeats until set_lid_closed clears it.
        if (lid_error_) return err(*lid_error_);
        return lid_closed_;
    }
    Result<bool> has_battery() override {
        std::lock_guard lock(mutex_);
        if (battery_error_) return err(*battery_error_);
        return has_battery_;
    }

private:
    mutable std::mutex mutex_;
    bool lid_closed_ = false;
    bool has_battery_ = false;
    std::optional<std::string> lid_error_, battery_error_;
    int lid_queries_ = 0;
};

}  // namespace sorvi::platform
