/*
 * Swaps a recording sink into the global log while the object lives; the sink's mutex lets threads
 * log while a test reads.
 */
#include "support/log_capture.hpp"

namespace sorvi::testing {

struct LogCapture::Sink : log::Sink {
    mutable std::mutex mutex;
    std::vector<LogRecord> records;
    bool enabled(log::Level, std::string_view) const override { return true; }
    void write(log::Level level, std::string_view target, std::string_view message) override {
        std::lock_guard lock(mutex);
        records.push_back({level, std::string(target), std::string(message)});
    }
};

// Captures that overlap must end in reverse order, because each puts back the sink it found.
LogCapture::LogCapture() : sink_(std::make_shared<Sink>()) { previous_ = log::set_sink(sink_); }
LogCapture::~LogCapture() { log::set_sink(previous_); }

std::vector<LogRecord> LogCapture::records() const {
    std::lock_guard lock(sink_->mutex);
    return sink_->records;
}

std::vector<LogRecord> LogCapture::find(const std::string& text) const {
    std::vector<LogRecord> out;
    // Walks a copy, so the sink is not locked during the search.
    for (auto& r : records())
        if (r.message.find(text) != std::string::npos) out.push_back(r);
    return out;
}

}  // namespace sorvi::testing
