#pragma once
// The transcription coordinator: every key event of a transcription binding goes through one
// thread that turns presses and releases into the start and stop of a dictation.
//
// - A press within 30 ms of the last accepted press (of any binding) is dropped.
// - Idle: a press starts the binding's action; the stage becomes Recording only when the
//   recording manager then records.
// - Recording: a press of the same binding (a trailing "_2" ignored), or its release once the
//   recording is 300 ms old, stops it and the stage becomes Processing. A shorter tap keeps the
//   recording, so a tap toggles and a hold is push-to-talk.
// - Processing: all input is ignored until the transcription task reports back.
// - Cancel returns Idle or Recording to Idle; Processing waits for the task.
//
// Start-up builds one and shares it as managed state. Releasing that handle closes the channel,
// drops input still queued and joins the thread, so the thread never outlives the shell.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "actions/shortcut_action.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi {

inline constexpr const char* kCoordinatorLogTarget = "sorvi_app_lib::transcription_coordinator";

namespace coordinator {

using Clock = std::chrono::steady_clock;

inline constexpr std::chrono::milliseconds kDebounce{30};
inline constexpr std::chrono::milliseconds kMinimumHold{300};

struct Input {
    std::string binding_id;
    std::string hotkey_string;
    bool is_pressed = false;
};
struct Cancel {
    bool recording_was_active = false;
};
struct ProcessingFinished {};

using CoordinatorMessage = std::variant<Input, Cancel, ProcessingFinished>;

struct Idle {};
struct Recording {
    std::string binding_id;
    Clock::time_point started_at;
};
struct Processing {};

using CoordinatorStage = std::variant<Idle, Recording, Processing>;

// "Idle", "Recording" or "Processing".
std::string_view stage_name(const CoordinatorStage& stage);

// "transcribe_2" -> "transcribe": every trailing "_2" removed.
std::string_view without_secondary_suffix(std::string_view binding_id);

// An unbounded channel of messages: any number of senders, one receiver.
class Channel {
public:
    // False when the channel is closed; the message is dropped.
    bool send(CoordinatorMessage message);
    // Blocks for the next message; none once the channel is closed.
    std::optional<CoordinatorMessage> receive();
    // Ends the channel: queued messages are dropped and receive() returns none.
    void close();

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<CoordinatorMessage> queue_;
    bool closed_ = false;
};

// What the coordinator consults besides its messages. Empty members get the program's own:
// the steady clock, ACTION_MAP and the managed recording manager.
struct Services {
    std::function<Clock::time_point()> now;
    std::function<actions::SharedAction(std::string_view binding_id)> find_action;
    // Whether a recording runs; none when no recording manager is registered.
    std::function<std::optional<bool>()> is_recording;
};

// The coordinator thread's state and its handling of one message. Owned by that thread alone.
class CoordinatorLoop {
public:
    CoordinatorLoop(shell::AppHandle& app, Services services);

    void handle(const CoordinatorMessage& message);
    const CoordinatorStage& stage() const { return stage_; }
    std::optional<Clock::time_point> last_press() const { return last_press_; }

private:
    void handle_input(const Input& input);
    void stop_binding_action(const std::string& binding_id, const std::string& hotkey);

    shell::AppHandle& app_;
    Services services_;
    CoordinatorStage stage_ = Idle{};
    std::optional<Clock::time_point> last_press_;
};

// The thread body: handles messages until the channel closes, then logs
// "Transcription coordinator exited".
void run_coordinator_loop(CoordinatorLoop& loop, Channel& channel);

}  // namespace coordinator

class TranscriptionCoordinator {
public:
    explicit TranscriptionCoordinator(shell::AppHandle& app, coordinator::Services services = {});
    // Closes the channel and joins the thread.
    ~TranscriptionCoordinator();
    // The same, ahead of the release: tear-down ends the dictation's input before the managers
    // it drives go. Idempotent.
    void shutdown();
    TranscriptionCoordinator(const TranscriptionCoordinator&) = delete;
    TranscriptionCoordinator& operator=(const TranscriptionCoordinator&) = delete;

    // Each never blocks. When the channel is closed the message is lost and the warning
    // "Transcription coordinator channel closed" is logged; the result says whether it was queued.
    bool send_input(const std::string& binding_id, const std::string& hotkey_string, bool is_pressed);
    bool notify_cancel(bool recording_was_active);
    bool notify_processing_finished();

private:
    bool send(coordinator::CoordinatorMessage message);

    std::shared_ptr<coordinator::Channel> channel_;
    std::shared_ptr<coordinator::CoordinatorLoop> loop_;
    std::thread thread_;
};

}  // namespace sorvi
