/*
 * Turns simulated key and text events into lines and passes them through record, which asks the
 * hook, stores the line and then tells the journal. Queries for the cursor and held keys are
 * answered from values set beforehand and leave no line.
 */
#include "platform/recording_input_simulation.hpp"

#include <fmt/format.h>

#include "format/debug_format.hpp"

namespace sorvi::platform {

Status RecordingInputSimulation::record(std::string line) {
    Hook hook;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the hook runs without the lock: it may call this object again, or even
        // replace itself.
        hook = hook_;
    }
    if (hook)
        if (auto outcome = hook(line); !outcome) return outcome;
    {
        std::lock_guard lock(mutex_);
        // Stored as a copy, because the journal takes the line itself afterwards.
        events_.push_back(line);
    }
    if (journal_) journal_(std::move(line));
    return {};
}

Status RecordingInputSimulation::key(SimKey key, KeyDirection direction) {
    return record(fmt::format("{} {}", sim_key_name(key), key_direction_name(direction)));
}

Status RecordingInputSimulation::text(std::string_view text) {
    return record(fmt::format("text {}", format::quoted(text)));
}

Result<CursorPosition> RecordingInputSimulation::cursor_position() {
    std::lock_guard lock(mutex_);
    return cursor_;
}

Result<std::vector<HeldKey>> RecordingInputSimulation::held_keys() {
    std::lock_guard lock(mutex_);
    // Counted before the error check, so failed queries are included; they do not use up a
    // scripted state.
    ++held_queries_;
    if (held_error_) return err(*held_error_);
    if (held_.empty()) return std::vector<HeldKey>{};
    auto state = held_.front();
    // With states A and B scripted, the queries answer A, B, B and so on.
    if (held_.size() > 1) held_.pop_front();
    return state;
}

Status RecordingInputSimulation::held_key(const HeldKey& key, KeyDirection direction) {
    return record(fmt::format("held {} {}", key.name, key_direction_name(direction)));
}

void RecordingInputSimulation::script_held_keys(std::vector<std::vector<HeldKey>> states) {
    std::lock_guard lock(mutex_);
    // Replaces whatever was left of an earlier script; an empty one means no keys are held.
    held_.assign(states.begin(), states.end());
}

void RecordingInputSimulation::fail_held_keys(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    held_error_ = std::move(error);
}

int RecordingInputSimulation::held_key_queries() const {
    std::lock_guard lock(mutex_);
    return held_queries_;
}

void RecordingInputSimulation::set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

void RecordingInputSimulation::set_cursor(CursorPosition position) {
    std::lock_guard lock(mutex_);
    cursor_ = position;
}

std::vector<std::string> RecordingInputSimulation::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

}  // namespace sorvi::platform
