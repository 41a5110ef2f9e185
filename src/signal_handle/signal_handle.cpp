/*
 * Turns process signals and the command line of a second launch into calls on the InputTargets
 * callbacks. Signals arrive in batches from the listener, are mapped to a binding id and sent as
 * presses; a second launch is reduced to one action first. Both routes share send_press, which
 * names the source, such as "SIGUSR2" or "CLI", in place of a key combination.
 */
#include "signal_handle/signal_handle.hpp"

#include <algorithm>
#include <csignal>

#include "log/log.hpp"
#include "signal_handle/signal_listener.hpp"

namespace sorvi::signal_handle {

namespace {

// An unset press callback and one that reports false end in the same warning; the press is not
// tried again.
void send_press(const InputTargets& targets, const char* binding, const char* hotkey) {
    if (!targets.press || !targets.press(binding, hotkey))
        log::warn(kLogTarget, "TranscriptionCoordinator not initialized");
}

// The size test also keeps begin() + 1 within range when args is empty.
bool has(const std::vector<std::string>& args, const char* flag) {
    // The program path is not an option, even when a folder happens to bear such a name.
    return args.size() > 1 && std::find(args.begin() + 1, args.end(), flag) != args.end();
}

}  // namespace

std::optional<SignalBinding> binding_for_signal(int signo) {
    if (signo == SIGUSR1) return SignalBinding{"transcribe_with_post_process", "SIGUSR1"};
    if (signo == SIGUSR2) return SignalBinding{"transcribe", "SIGUSR2"};
    return std::nullopt;
}

void dispatch_signals(const std::vector<int>& signals, const InputTargets& targets) {
    // Sorting puts equal numbers side by side, which unique needs to drop repeats. With SIGUSR1 as
    // 10 and SIGUSR2 as 12, as on x86 Linux, {12, 10, 12} becomes {10, 12}: one press each,
    // post-processing first.
    std::vector<int> ordered = signals;
    std::sort(ordered.begin(), ordered.end());
    ordered.erase(std::unique(ordered.begin(), ordered.end()), ordered.end());
    for (int signo : ordered) {
        auto binding = binding_for_signal(signo);
        // Signals without a binding are passed over and the rest of the batch still runs.
        if (!binding) continue;
        log::debug(kLogTarget, "Received {}", binding->hotkey);
        send_press(targets, binding->binding_id, binding->hotkey);
    }
}

// Blocks the calling thread until wait() yields nothing; each batch is dispatched in full before
// the next wait.
void run_signal_loop(SignalListener& listener, const InputTargets& targets) {
    while (auto signals = listener.wait()) dispatch_signals(*signals, targets);
}

// The order of the tests is the priority, not the order of the arguments: "--cancel
// --toggle-transcription" toggles transcription. Without a known flag the launch brings up the
// main window.
SecondLaunchAction second_launch_action(const std::vector<std::string>& args) {
    if (has(args, "--toggle-transcription")) return SecondLaunchAction::ToggleTranscription;
    if (has(args, "--toggle-post-process")) return SecondLaunchAction::TogglePostProcess;
    if (has(args, "--cancel")) return SecondLaunchAction::Cancel;
    return SecondLaunchAction::ShowMainWindow;
}

void handle_second_instance(const std::vector<std::string>& args, const std::string&, const InputTargets& targets) {
    switch (second_launch_action(args)) {
        case SecondLaunchAction::ToggleTranscription:
            send_press(targets, "transcribe", "CLI");
            break;
        case SecondLaunchAction::TogglePostProcess:
            send_press(targets, "transcribe_with_post_process", "CLI");
            break;
        case SecondLaunchAction::Cancel:
            if (targets.cancel) targets.cancel();
            break;
        case SecondLaunchAction::ShowMainWindow:
            if (targets.show_main_window) targets.show_main_window();
            break;
    }
}

}  // namespace sorvi::signal_handle
