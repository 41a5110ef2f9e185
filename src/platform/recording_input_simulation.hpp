#pragma once
// The input-simulation double: records every event as a line ("Command down", "V click",
// "text \"hi\""), can fail chosen events, and lets a test react to an event (play the target
// application fetching the clipboard on the V click, for example). Thread-safe.
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/input_simulation.hpp"

namespace sorvi::platform {

class RecordingInputSimulation final : public InputSimulation {
public:
    using Journal = std::function<void(std::string line)>;
    // Runs for each event before it is recorded; an error fails the event (it is then not recorded).
    using Hook = std::function<Status(const std::string& line)>;

    RecordingInputSimulation() = default;
    explicit RecordingInputSimulation(Journal journal) : journal_(std::move(journal)) {}

    Status key(SimKey key, KeyDirection direction) override;
    Status text(std::string_view text) override;
    Result<CursorPosition> cursor_position() override;

    void set_hook(Hook hook);
    void set_cursor(CursorPosition position);
    std::vector<std::string> events() const;

private:
    Status record(std::string line);

    Journal journal_;
    mutable std::mutex mutex_;
    Hook hook_;
    CursorPosition cursor_;
    std::vector<std::string> events_;
};

}  // namespace sorvi::platform
