#pragma once
// The input-simulation double: records every event as a line ("Command down", "V click",
// "text \"hi\"", "held Control_L up"), can fail chosen events, and lets a test react to an event
// (play the target application fetching the clipboard on the V click, for example). The keys the
// user holds follow a script: each query takes the next state, the last one stays. Thread-safe.
#include <functional>
#include <mutex>
#include <deque>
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
    Result<std::vector<HeldKey>> held_keys() override;
    Status held_key(const HeldKey& key, KeyDirection direction) override;

    void set_hook(Hook hook);
    // What the next queries of held_keys() answer, one state each; the last one stays.
    void script_held_keys(std::vector<std::vector<HeldKey>> states);
    // Makes held_keys() fail with this text (none: answer again).
    void fail_held_keys(std::optional<std::string> error);
    // How many times held_keys() was asked.
    int held_key_queries() const;
    void set_cursor(CursorPosition position);
    std::vector<std::string> events() const;

private:
    Status record(std::string line);

    Journal journal_;
    mutable std::mutex mutex_;
    Hook hook_;
    CursorPosition cursor_;
    std::vector<std::string> events_;
    std::deque<std::vector<HeldKey>> held_;
    std::optional<std::string> held_error_;
    int held_queries_ = 0;
};

}  // namespace sorvi::platform
