#pragma once
// ACTION_MAP: the action of every binding id, built once on first use and read-only afterwards.
//
//     "transcribe", "transcribe_2"                                 one TranscribeAction
//     "transcribe_with_post_process", "transcribe_with_post_process_2"  one post-processing TranscribeAction
//     "cancel"                                                     CancelAction
//     "test"                                                       TestAction
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "actions/shortcut_action.hpp"

namespace sorvi::actions {

// Runs the cancel routine on start; its stop does nothing.
class CancelAction final : public ShortcutAction {
public:
    void start(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const override;
    void stop(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const override;
};

// Only logs that its shortcut started and stopped.
class TestAction final : public ShortcutAction {
public:
    void start(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const override;
    void stop(shell::AppHandle& app, const std::string& binding_id, const std::string& shortcut) const override;
};

using ActionEntries = std::vector<std::pair<std::string, SharedAction>>;

// The process-wide map. A constant with no state of its own: the entries are built under a
// one-time initialisation the first time any thread reads them.
struct ActionMap {
    // The action of `binding_id`; none for an id outside the map.
    SharedAction find(std::string_view binding_id) const;
    // Every entry, in the order they were built.
    const ActionEntries& entries() const;
};

inline constexpr ActionMap ACTION_MAP{};

}  // namespace sorvi::actions
