#pragma once
// Dictation commands from outside the program: SIGUSR1/SIGUSR2 sent to the process, and a second
// launch with --toggle-transcription, --toggle-post-process or --cancel. Both become what a
// shortcut produces: a press of a binding for the dictation coordinator, or the cancel routine.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace sorvi::shell { class AppHandle; }

namespace sorvi::signal_handle {

inline constexpr const char* kLogTarget = "sorvi_app_lib::signal_handle";

// Where the commands go. `press` returns false when no coordinator is registered.
struct InputTargets {
    std::function<bool(const std::string& binding_id, const std::string& hotkey)> press;
    std::function<void()> cancel;
    std::function<void()> show_main_window;
};

struct SignalBinding {
    const char* binding_id;
    const char* hotkey;
};
// The binding a signal presses; none for a signal that has no binding.
std::optional<SignalBinding> binding_for_signal(int signo);

class SignalListener;
// Serves the listener until it is closed.
void run_signal_loop(SignalListener& listener, const InputTargets& targets);
// Acts on one batch of pending signals (ascending order, each once).
void dispatch_signals(const std::vector<int>& signals, const InputTargets& targets);

// What a second launch's argument list asks of the running instance.
enum class SecondLaunchAction { ToggleTranscription, TogglePostProcess, Cancel, ShowMainWindow };
SecondLaunchAction second_launch_action(const std::vector<std::string>& args);
// The second launch's arguments (program path first) and working directory (unused).
void handle_second_instance(const std::vector<std::string>& args, const std::string& cwd,
                            const InputTargets& targets);

}  // namespace sorvi::signal_handle
