/*
 * Puts key events, cancels and completion reports from different threads into one sequence that a
 * single worker thread acts on. Senders append to a locked queue; the worker takes one message at
 * a time, moves the stage and calls the bound action's start or stop on its own thread. The stage
 * needs no lock because the worker alone changes it, and messages that arrive while an action runs
 * wait their turn. Closing the queue ends the worker, so it must come before the join.
 */
#include "transcription_coordinator.hpp"

#include <system_error>

#include "actions/action_map.hpp"
#include "base/overloaded.hpp"
#include "log/log.hpp"
#include "managers/audio/audio_recording_manager.hpp"
#include "shell/app_shell.hpp"

namespace sorvi {

namespace coordinator {

namespace {
constexpr const char* kTarget = kCoordinatorLogTarget;
}

std::string_view stage_name(const CoordinatorStage& stage) {
    return std::visit(Overloaded{[](const Idle&) { return std::string_view("Idle"); },
                                 [](const Recording&) { return std::string_view("Recording"); },
                                 [](const Processing&) { return std::string_view("Processing"); }},
                      stage);
}

std::string_view without_secondary_suffix(std::string_view binding_id) {
    // The result is a view into the caller's text and must not outlive it. "transcribe_2_2" also
    // gives "transcribe".
    constexpr std::string_view kSuffix = "_2";
    while (binding_id.ends_with(kSuffix)) binding_id.remove_suffix(kSuffix.size());
    return binding_id;
}

bool Channel::send(CoordinatorMessage message) {
    {
        std::lock_guard lock(mutex_);
        // Checked under the lock close() takes, so nothing enters the queue after it was emptied.
        if (closed_) return false;
        queue_.push_back(std::move(message));
    }
    ready_.notify_one();
    return true;
}

std::optional<CoordinatorMessage> Channel::receive() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return closed_ || !queue_.empty(); });
    if (closed_) return std::nullopt;
    auto message = std::move(queue_.front());
    queue_.pop_front();
    return message;
}

void Channel::close() {
    // Declared outside the locked block, so the dropped messages are destroyed after the mutex is
    // released.
    std::deque<CoordinatorMessage> dropped;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        dropped.swap(queue_);
    }
    ready_.notify_all();
}

CoordinatorLoop::CoordinatorLoop(shell::AppHandle& app, Services services) : app_(app), services_(std::move(services)) {
    if (!services_.now) services_.now = [] { return Clock::now(); };
    if (!services_.find_action)
        services_.find_action = [](std::string_view id) { return actions::ACTION_MAP.find(id); };
    if (!services_.is_recording)
        services_.is_recording = [&app]() -> std::optional<bool> {
            // Looked up at each call, so a manager registered later is found too. The captured app
            // must outlive the loop.
            auto manager = app.try_state<managers::AudioRecordingManager>();
            if (!manager) return std::nullopt;
            return manager->is_recording();
        };
}

void CoordinatorLoop::handle(const CoordinatorMessage& message) {
    std::visit(Overloaded{
                   [&](const Input& input) { handle_input(input); },
                   [&](const Cancel&) {
                       // The task of a stopped recording still reports back; until then it owns the stage.
                       if (!std::holds_alternative<Processing>(stage_)) stage_ = Idle{};
                   },
                   [&](const ProcessingFinished&) { stage_ = Idle{}; },
               },
               message);
}

void CoordinatorLoop::handle_input(const Input& input) {
    std::optional<Clock::time_point> pressed_at;
    if (input.is_pressed) {
        // Releases skip the debounce. A dropped press leaves last_press_ alone: of presses at 0,
        // 20 and 40 ms, the second is dropped and the third passes, being 40 ms after the first.
        pressed_at = services_.now();
        if (last_press_ && *pressed_at - *last_press_ < kDebounce) {
            log::debug(kTarget, "Debounced press for '{}'", input.binding_id);
            return;
        }
    }

    bool ignored = false;
    if (std::holds_alternative<Idle>(stage_)) {
        if (input.is_pressed) {
            if (auto action = services_.find_action(input.binding_id)) {
                action->start(app_, input.binding_id, input.hotkey_string);
                if (services_.is_recording().value_or(false)) {
                    // Timed after start() returns, so a slow start does not count towards the
                    // minimum hold.
                    stage_ = Recording{input.binding_id, services_.now()};
                } else {
                    log::debug(kTarget, "Start for '{}' did not begin recording; staying idle", input.binding_id);
                }
            } else {
                log::warn(kTarget, "No action in ACTION_MAP for '{}'", input.binding_id);
            }
        } else {
            ignored = true;
        }
    } else if (auto* recording = std::get_if<Recording>(&stage_)) {
        if (without_secondary_suffix(recording->binding_id) != without_secondary_suffix(input.binding_id)) {
            ignored = true;
        } else if (input.is_pressed || services_.now() - recording->started_at >= kMinimumHold) {
            // Stops the binding that began the recording, even when its "_2" twin was pressed. The
            // id is copied because the call replaces the stage that owns it. A release at 299 ms
            // does not get here, one at 300 ms does.
            stop_binding_action(std::string(recording->binding_id), input.hotkey_string);
        }
        // A release after a shorter hold is a tap: the recording goes on until the next press.
    } else {
        ignored = true;
    }
    if (ignored) log::debug(kTarget, "Ignoring input for '{}': pipeline busy or irrelevant", input.binding_id);

    // Presses ignored above count for the debounce too. The stored time predates the action, so a
    // slow start does not lengthen the window.
    if (pressed_at) last_press_ = pressed_at;
}

void CoordinatorLoop::stop_binding_action(const std::string& binding_id, const std::string& hotkey) {
    auto action = services_.find_action(binding_id);
    if (!action) {
        // The recording goes on, so a later press can try again.
        log::warn(kTarget, "No action in ACTION_MAP for '{}'", binding_id);
        return;
    }
    action->stop(app_, binding_id, hotkey);
    // A ProcessingFinished sent while stop() runs waits in the channel, so it is handled after
    // this assignment and not overwritten by it.
    stage_ = Processing{};
}

void run_coordinator_loop(CoordinatorLoop& loop, Channel& channel) {
    while (auto message = channel.receive()) loop.handle(*message);
    log::debug(kTarget, "Transcription coordinator exited");
}

}  // namespace coordinator

TranscriptionCoordinator::TranscriptionCoordinator(shell::AppHandle& app, coordinator::Services services)
    : channel_(std::make_shared<coordinator::Channel>()),
      loop_(std::make_shared<coordinator::CoordinatorLoop>(app, std::move(services))) {
    try {
        // The thread holds its own references to channel and loop, which keeps both alive if
        // shutdown() detaches it.
        thread_ = std::thread([channel = channel_, loop = loop_] { coordinator::run_coordinator_loop(*loop, *channel); });
    } catch (const std::system_error& e) {
        // No receiver: every send reports the closed channel.
        log::error(kCoordinatorLogTarget, "Failed to start the transcription coordinator: {}", e.what());
        channel_->close();
    }
}

TranscriptionCoordinator::~TranscriptionCoordinator() { shutdown(); }

void TranscriptionCoordinator::shutdown() {
    channel_->close();
    // Not joinable after an earlier join or detach, or when the thread never started, so repeated
    // calls end here.
    if (!thread_.joinable()) return;
    // Released from inside a coordinated action (the last reference dropped there): the thread
    // ends on its own once that action returns.
    if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
        return;
    }
    thread_.join();
}

bool TranscriptionCoordinator::send(coordinator::CoordinatorMessage message) {
    if (channel_->send(std::move(message))) return true;
    log::warn(kCoordinatorLogTarget, "Transcription coordinator channel closed");
    return false;
}

bool TranscriptionCoordinator::send_input(const std::string& binding_id, const std::string& hotkey_string,
                                          bool is_pressed) {
    return send(coordinator::Input{binding_id, hotkey_string, is_pressed});
}

bool TranscriptionCoordinator::notify_cancel(bool recording_was_active) {
    return send(coordinator::Cancel{recording_was_active});
}

bool TranscriptionCoordinator::notify_processing_finished() { return send(coordinator::ProcessingFinished{}); }

}  // namespace sorvi
