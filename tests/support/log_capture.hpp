#pragma once
// Collects every log record while alive (all levels, all targets) so a test can assert
// what was logged; restores the previous sink afterwards.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace sorvi::testing {

struct LogRecord {
    log::Level level;
    std::string target;
    std::string message;
};

class LogCapture {
public:
    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<LogRecord> records() const;
    // Records whose message contains `text`.
    std::vector<LogRecord> find(const std::string& text) const;
    bool contains(const std::string& text) const { return !find(text).empty(); }

private:
    struct Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<log::Sink> previous_;
};

}  // namespace sorvi::testing
