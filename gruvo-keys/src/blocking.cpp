/*
 * Keeps the set of hotkeys to withhold and decides whether a key with the held modifiers completes
 * one of them. A real change adds one to the generation under the mutex and then runs the callback
 * outside it. Whoever applies the change reports back through mark_applied, which wakes callers of
 * wait_applied. modifiers_match is the test behind should_block and touches no shared state.
 */
#include "gruvo_keys/listener.hpp"

#include <algorithm>
#include <array>
#include <utility>

namespace gruvo_keys {
namespace {

struct Pair {
    std::uint32_t left;
    std::uint32_t right;
};
constexpr std::array<Pair, 4> kPairs = {{
    {Modifiers::CMD_LEFT.bits, Modifiers::CMD_RIGHT.bits},
    {Modifiers::SHIFT_LEFT.bits, Modifiers::SHIFT_RIGHT.bits},
    {Modifiers::CTRL_LEFT.bits, Modifiers::CTRL_RIGHT.bits},
    {Modifiers::OPT_LEFT.bits, Modifiers::OPT_RIGHT.bits},
}};

}  // namespace

// Registered SHIFT (0x42) accepts a current 0x40, the right side alone; registered SHIFT_LEFT
// (0x2) refuses 0x40 but accepts 0x42.
bool modifiers_match(Modifiers registered, Modifiers current) {
    for (const auto& pair : kPairs) {
        const bool want_left = registered.bits & pair.left;
        const bool want_right = registered.bits & pair.right;
        const bool has_left = current.bits & pair.left;
        const bool has_right = current.bits & pair.right;
        if (!want_left && !want_right) {
            if (has_left || has_right) return false;
        } else if (want_left && want_right) {
            if (!has_left && !has_right) return false;
        } else if (want_left) {
            if (!has_left) return false;
        } else if (!has_right) {
            return false;
        }
    }
    return registered.contains(Modifiers::FN) == current.contains(Modifiers::FN);
}

void BlockingHotkeys::insert(const Hotkey& hotkey) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        // A duplicate changes neither the set nor the generation, so the vector holds a hotkey
        // once and erase has only one entry to remove.
        if (std::find(hotkeys_.begin(), hotkeys_.end(), hotkey) != hotkeys_.end()) return;
        hotkeys_.push_back(hotkey);
        ++generation_;
        notify = on_change_;
    }
    // Runs after the lock is released: a callback that calls snapshot would otherwise deadlock on
    // the same mutex.
    if (notify) notify();
}

void BlockingHotkeys::erase(const Hotkey& hotkey) {
    std::function<void()> notify;
    {
        std::lock_guard lock(mutex_);
        auto it = std::find(hotkeys_.begin(), hotkeys_.end(), hotkey);
        if (it == hotkeys_.end()) return;
        hotkeys_.erase(it);
        ++generation_;
        notify = on_change_;
    }
    if (notify) notify();
}

std::vector<Hotkey> BlockingHotkeys::snapshot() const {
    std::lock_guard lock(mutex_);
    return hotkeys_;
}

bool BlockingHotkeys::should_block(Modifiers current, std::optional<Key> key) const {
    std::lock_guard lock(mutex_);
    // An absent key equals only an absent key, so passing none can match only hotkeys made of
    // modifiers alone.
    for (const auto& hotkey : hotkeys_)
        if (hotkey.key == key && modifiers_match(hotkey.modifiers, current)) return true;
    return false;
}

void BlockingHotkeys::mark_applied(std::uint64_t generation) {
    {
        std::lock_guard lock(mutex_);
        applied_ = generation;
    }
    applied_cv_.notify_all();
}

bool BlockingHotkeys::wait_applied(std::uint64_t generation, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // A later generation also satisfies the wait; on timeout the result is that of a last check.
    return applied_cv_.wait_for(lock, timeout, [&] { return applied_ >= generation; });
}

void BlockingHotkeys::set_on_change(std::function<void()> on_change) {
    std::lock_guard lock(mutex_);
    on_change_ = std::move(on_change);
}

}  // namespace gruvo_keys
