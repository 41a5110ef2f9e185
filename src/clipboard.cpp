#include "clipboard.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "audio_toolkit/text/unicode.hpp"
#include "format/debug_format.hpp"
#include "format/utf8.hpp"
#include "log/log.hpp"
#include "platform/clipboard.hpp"
#include "platform/input_simulation.hpp"
#include "platform/process.hpp"
#include "settings/settings.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::clipboard {

using namespace std::chrono_literals;
using platform::KeyDirection;
using platform::SimKey;
using settings::PasteMethod;

// ---- the worker

struct PasteWorker::State {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::function<void(PasteWorker&)>> jobs;
    bool stopping = false;
    std::thread thread;
    std::optional<Unrestored> unrestored;
};

PasteWorker::PasteWorker() : state_(std::make_unique<State>()), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    state_->thread = std::thread([this] { loop(); });
}

PasteWorker::~PasteWorker() {
    stop();
    if (stop_fd_ >= 0) ::close(stop_fd_);
}

void PasteWorker::stop() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        state_->jobs.clear();
    }
    state_->wake.notify_all();
    if (stop_fd_ >= 0) {
        const std::uint64_t one = 1;
        (void)!::write(stop_fd_, &one, sizeof one);
    }
    if (state_->thread.joinable() && state_->thread.get_id() != std::this_thread::get_id()) state_->thread.join();
}

void PasteWorker::set_unrestored(std::optional<Unrestored> contents) {
    std::lock_guard lock(state_->mutex);
    state_->unrestored = std::move(contents);
}

std::optional<Unrestored> PasteWorker::take_unrestored() {
    std::lock_guard lock(state_->mutex);
    return std::exchange(state_->unrestored, std::nullopt);
}

void PasteWorker::post(std::function<void(PasteWorker&)> run) {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->jobs.push_back(std::move(run));
    }
    state_->wake.notify_all();
}

bool PasteWorker::sleep_for(std::chrono::milliseconds duration) {
    std::unique_lock lock(state_->mutex);
    return !state_->wake.wait_for(lock, duration, [this] { return state_->stopping; });
}

bool PasteWorker::stopping() const {
    std::lock_guard lock(state_->mutex);
    return state_->stopping;
}

void PasteWorker::loop() {
    for (;;) {
        std::function<void(PasteWorker&)> job;
        {
            std::unique_lock lock(state_->mutex);
            state_->wake.wait(lock, [this] { return state_->stopping || !state_->jobs.empty(); });
            if (state_->stopping) return;
            job = std::move(state_->jobs.front());
            state_->jobs.pop_front();
        }
        try {
            job(*this);
        } catch (const std::exception& e) {
            log::error(kLogTarget, "paste failed: {}", e.what());
        }
    }
}

namespace {

constexpr auto kAfterClick = 100ms;
constexpr auto kBeforeRestore = 50ms;
constexpr auto kBeforeSubmit = 50ms;
// On X11 the target fetches the clipboard after it got the keystroke: the old contents go back
// once it has, and at the latest this long after the keystroke.
constexpr auto kLatestRestore = 1s;
constexpr const char* kEnding = "the app is ending";
// How often the keyboard is asked while the user's keys are down.
constexpr auto kKeyPoll = 5ms;

struct Paste {
    shell::AppHandle& app;
    PasteWorker& worker;
    std::shared_ptr<platform::Clipboard> clipboard;
    platform::InputSimulation* simulation = nullptr;
    Clock::time_point keys_deadline{};
    std::vector<SimKey> down{};                // our presses not yet let go, in order
    std::vector<platform::HeldKey> cleared{};  // the user's modifiers we let go, to be put back
};

// Runs one clipboard call on the main thread and waits for its answer; none when the app ends
// first. `call` gets the clipboard and the function that answers.
template <typename T, typename Call>
std::optional<T> on_main(Paste& paste, Call call) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    auto answered = std::make_shared<std::atomic<bool>>(false);
    const Status queued =
        paste.app.run_on_main_thread([clipboard = paste.clipboard, call = std::move(call), promise, answered]() mutable {
            call(*clipboard, [promise, answered](T value) {
                if (!answered->exchange(true)) promise->set_value(std::move(value));
            });
        });
    if (!queued) return std::nullopt;
    // A task the ending main loop drops breaks the promise; a stopping worker stops waiting.
    while (future.wait_for(20ms) != std::future_status::ready)
        if (paste.worker.stopping()) return std::nullopt;
    try {
        return future.get();
    } catch (const std::future_error&) {
        return std::nullopt;
    }
}

std::optional<Status> write_on_main(Paste& paste, std::string text,
                                    platform::Selection selection = platform::Selection::Clipboard) {
    return on_main<Status>(paste, [text = std::move(text), selection](platform::Clipboard& clipboard, auto answer) {
        answer(clipboard.write_text(text, selection));
    });
}

// Puts back what a snapshot held; an empty one leaves empty text, as there is no giving the
// selection back to an owner that has gone.
std::optional<Status> restore_on_main(Paste& paste, platform::ClipboardSnapshot saved, platform::Selection selection) {
    if (saved.empty()) return write_on_main(paste, std::string(), selection);
    return on_main<Status>(paste, [saved = std::move(saved), selection](platform::Clipboard& clipboard, auto answer) {
        answer(clipboard.restore(saved, selection));
    });
}

Status key(Paste& paste, SimKey key, KeyDirection direction, std::string_view failure) {
    if (auto sent = paste.simulation->key(key, direction); !sent) return err(fmt::format("{}{}", failure, sent.error()));
    if (direction == KeyDirection::Press) {
        paste.down.push_back(key);
    } else if (direction == KeyDirection::Release) {
        if (auto it = std::find(paste.down.rbegin(), paste.down.rend(), key); it != paste.down.rend())
            paste.down.erase(std::next(it).base());
    }
    return {};
}

std::string key_names(const std::vector<platform::HeldKey>& keys) {
    std::string names;
    for (const auto& k : keys) names += (names.empty() ? "" : ", ") + k.name;
    return names;
}

// The keys the user holds; none when the keyboard cannot be asked (the paste goes on as before).
std::vector<platform::HeldKey> held_keys(Paste& paste) {
    auto held = paste.simulation->held_keys();
    if (!held) {
        log::debug(kLogTarget, "Cannot tell which keys are held: {}", held.error());
        return {};
    }
    return std::move(*held);
}

// Before our first key of a step: waits until the user has let go of every key, at the latest
// until the deadline, then lets go of the modifiers still held (given back by leave_keyboard_as_found).
// Any key counts, not only the shortcut's: a key held for anything else mixes with ours just
// the same. Answers when the keys were up (or the wait gave up).
Result<Clock::time_point> hands_off(Paste& paste) {
    const auto started = Clock::now();
    auto held = held_keys(paste);
    while (!held.empty() && Clock::now() < paste.keys_deadline) {
        if (!paste.worker.sleep_for(kKeyPoll)) return err(kEnding);
        held = held_keys(paste);
    }
    const auto up = Clock::now();
    if (up - started >= kKeyPoll)
        log::debug(kLogTarget, "Waited {} for the keys to be let go", format::duration(up - started));
    std::vector<platform::HeldKey> released;
    for (const auto& k : held) {
        if (!k.modifier || std::find(paste.cleared.begin(), paste.cleared.end(), k) != paste.cleared.end()) continue;
        if (auto sent = paste.simulation->held_key(k, KeyDirection::Release); !sent) {
            log::debug(kLogTarget, "Could not let go of {}: {}", k.name, sent.error());
            continue;
        }
        paste.cleared.push_back(k);
        released.push_back(k);
    }
    if (!released.empty())
        log::debug(kLogTarget, "Keys still held after the wait: {}; let go of the modifiers {} for the paste",
                   key_names(held), key_names(released));
    return up;
}

// Lets go of every key we pressed, then gives the user back the modifiers still under a finger.
// A modifier the user let go of meanwhile stays up: pressing it again would leave it stuck.
void leave_keyboard_as_found(Paste& paste, bool ending) {
    while (!paste.down.empty()) {
        const SimKey k = paste.down.back();
        paste.down.pop_back();
        if (auto sent = paste.simulation->key(k, KeyDirection::Release); !sent)
            log::error(kLogTarget, "Failed to release {}: {}", platform::sim_key_name(k), sent.error());
    }
    if (paste.cleared.empty() || ending) return;
    auto held = paste.simulation->held_keys();
    if (!held) return;
    for (const auto& k : paste.cleared) {
        if (std::find_if(held->begin(), held->end(), [&](const auto& h) { return h.code == k.code; }) == held->end())
            continue;
        if (auto sent = paste.simulation->held_key(k, KeyDirection::Press); !sent)
            log::debug(kLogTarget, "Could not press {} again: {}", k.name, sent.error());
    }
    paste.cleared.clear();
}

Status wait(Paste& paste, std::chrono::milliseconds duration) {
    if (duration.count() > 0 && !paste.worker.sleep_for(duration)) return err(kEnding);
    return {};
}

// Waits for the user's keys to come up and then for the paste delay, which counts from that
// moment. A key pressed during the delay (the next dictation's shortcut, typically) would go
// out with our keystroke and turn it into another chord, so the keyboard is asked again right
// before it; a key let go only then gets the delay again.
Status settle(Paste& paste, std::chrono::milliseconds delay) {
    auto pause_from = [&](Clock::time_point up) -> Status {
        const auto settled = up + delay;
        if (const auto now = Clock::now(); settled > now)
            return wait(paste, std::chrono::ceil<std::chrono::milliseconds>(settled - now));
        return {};
    };
    auto up = hands_off(paste);
    if (!up) return err(up.error());
    if (auto paused = pause_from(*up); !paused) return paused;
    const auto asked = Clock::now();
    auto again = hands_off(paste);
    if (!again) return err(again.error());
    if (*again - asked >= kKeyPoll)
        if (auto paused = pause_from(*again); !paused) return paused;
    return {};
}

Status clipboard_paste(Paste& paste, PasteMethod method, const std::string& text, std::uint64_t delay_ms) {
    if (!paste.clipboard) return err("Failed to write to clipboard: no clipboard is available");
    // Terminals paste the primary selection on Shift+Insert, other applications the clipboard.
    const bool primary_too = method == PasteMethod::ShiftInsert;
    using platform::Selection;
    // Everything the owner offers is saved, so an image or a file list comes back whole.
    auto take_snapshot = [&](Selection selection) {
        return on_main<platform::ClipboardSnapshot>(paste, [selection](platform::Clipboard& clipboard, auto answer) {
            clipboard.snapshot(selection, std::move(answer));
        });
    };
    Unrestored saved;
    if (auto snapshot = take_snapshot(Selection::Clipboard))
        saved.clipboard = std::move(*snapshot);
    else
        return err(fmt::format("Failed to write to clipboard: {}", kEnding));
    if (primary_too) {
        saved.primary = take_snapshot(Selection::Primary);
        if (!saved.primary) return err(fmt::format("Failed to write to clipboard: {}", kEnding));
    }

    auto written = write_on_main(paste, text);
    if (!written) return err(fmt::format("Failed to write to clipboard: {}", kEnding));
    if (!*written) return err(fmt::format("Failed to write to clipboard: {}", written->error()));
    // From here on the user's contents are ours to put back, even when the app ends midway.
    paste.worker.set_unrestored(saved);
    if (primary_too) {
        auto selected = write_on_main(paste, text, Selection::Primary);
        if (!selected) return err(fmt::format("Failed to write to clipboard: {}", kEnding));
        if (!*selected) return err(fmt::format("Failed to write to clipboard: {}", selected->error()));
    }

    if (auto settled = settle(paste, std::chrono::milliseconds(delay_ms)); !settled) return settled;

    // Only fetches after the keystroke count: a clipboard manager copies new contents at once.
    const std::uint64_t served_before = paste.clipboard->transfers_served();
    Clock::time_point clicked;
    auto click = [&](SimKey k, std::string_view failure) -> Status {
        auto outcome = key(paste, k, KeyDirection::Click, failure);
        clicked = Clock::now();
        if (!outcome) return outcome;
        return wait(paste, kAfterClick);
    };
    auto keystroke = [&]() -> Status {
        Status sent;
        switch (method) {
            case PasteMethod::CtrlV:
                if (!(sent = key(paste, SimKey::Command, KeyDirection::Press, "Failed to press modifier key: ")))
                    return sent;
                if (!(sent = click(SimKey::V, "Failed to click V key: "))) return sent;
                return key(paste, SimKey::Command, KeyDirection::Release, "Failed to release modifier key: ");
            case PasteMethod::CtrlShiftV:
                if (!(sent = key(paste, SimKey::Command, KeyDirection::Press, "Failed to press modifier key: ")))
                    return sent;
                if (!(sent = key(paste, SimKey::Shift, KeyDirection::Press, "Failed to press Shift key: "))) return sent;
                if (!(sent = click(SimKey::V, "Failed to click V key: "))) return sent;
                if (!(sent = key(paste, SimKey::Shift, KeyDirection::Release, "Failed to release Shift key: ")))
                    return sent;
                return key(paste, SimKey::Command, KeyDirection::Release, "Failed to release modifier key: ");
            case PasteMethod::ShiftInsert:
                if (!(sent = key(paste, SimKey::Shift, KeyDirection::Press, "Failed to press Shift key: "))) return sent;
                if (!(sent = click(SimKey::Insert, "Failed to click Insert key: "))) return sent;
                return key(paste, SimKey::Shift, KeyDirection::Release, "Failed to release Shift key: ");
            default:
                return {};
        }
    };
    // Restoring before the target fetched the transcript would paste the old contents.
    auto wait_until_taken = [&]() -> Status {
        if (auto waited = wait(paste, kBeforeRestore); !waited) return waited;
        while (paste.clipboard->transfers_served() == served_before && Clock::now() < clicked + kLatestRestore)
            if (auto waited = wait(paste, 5ms); !waited) return waited;
        return {};
    };
    // A key the user pressed during our keystroke (the next dictation's, typically) made it
    // another chord, which the target ignored: the keystroke goes again once the keys are settled.
    // Without such a key it is not sent twice.
    auto pressed_meanwhile = [&] {
        for (const auto& k : held_keys(paste))
            if (std::find(paste.cleared.begin(), paste.cleared.end(), k) == paste.cleared.end())
                return k.name;
        return std::string();
    };
    if (auto sent = keystroke(); !sent) return sent;
    const std::string meanwhile = pressed_meanwhile();
    if (auto taken = wait_until_taken(); !taken) return taken;
    if (paste.clipboard->transfers_served() == served_before && !meanwhile.empty()) {
        log::debug(kLogTarget, "{} was held during the paste keystroke, which the target did not take; sent again",
                   meanwhile);
        if (auto settled = settle(paste, std::chrono::milliseconds(delay_ms)); !settled) return settled;
        if (auto sent = keystroke(); !sent) return sent;
        if (auto taken = wait_until_taken(); !taken) return taken;
    }
    if (paste.clipboard->transfers_served() == served_before) {
        // The keystroke meant something else there (a terminal takes Ctrl+V as a control
        // character): the transcript stays on the clipboard for the user to paste by hand.
        paste.worker.set_unrestored(std::nullopt);
        return err(kPasteNotTaken);
    }

    auto restored = restore_on_main(paste, std::move(saved.clipboard), Selection::Clipboard);
    if (restored && !*restored) log::debug(kLogTarget, "Failed to restore the clipboard: {}", restored->error());
    if (saved.primary) {
        auto reselected = restore_on_main(paste, std::move(*saved.primary), Selection::Primary);
        if (reselected && !*reselected)
            log::debug(kLogTarget, "Failed to restore the primary selection: {}", reselected->error());
    }
    if (restored) paste.worker.set_unrestored(std::nullopt);
    return {};
}

std::string trimmed_text(const std::string& bytes) {
    return std::string(audio_toolkit::unicode::trim_whitespace(format::utf8_lossy(bytes)));
}

Status external_program(Paste& paste, const std::optional<std::string>& configured, const std::string& text) {
    if (!configured || configured->empty()) return err("External script path is not configured");
    const std::string& path = *configured;
    log::info(kLogTarget, "Pasting via external script: {}", path);
    auto ran = platform::run_process(path, {path, text}, paste.worker.stop_fd());
    if (!ran) {
        if (ran.error().kind == platform::ProcessFailure::Kind::Cancelled) return err(kEnding);
        return err(fmt::format("Failed to execute external script '{}': {}", path, ran.error().text));
    }
    if (!ran->success())
        return err(fmt::format("External script '{}' failed with exit code {}. stderr: {}, stdout: {}", path,
                               format::option(ran->exit_code), trimmed_text(ran->stderr_bytes),
                               trimmed_text(ran->stdout_bytes)));
    return {};
}

Status auto_submit(Paste& paste, settings::AutoSubmitKey submit_key) {
    if (auto waited = wait(paste, kBeforeSubmit); !waited) return waited;
    if (auto up = hands_off(paste); !up) return err(up.error());
    constexpr const char* kPressReturn = "Failed to press Return key: ";
    constexpr const char* kReleaseReturn = "Failed to release Return key: ";
    std::optional<SimKey> modifier;
    const char* press_modifier = "";
    const char* release_modifier = "";
    switch (submit_key) {
        case settings::AutoSubmitKey::Enter: break;
        case settings::AutoSubmitKey::CtrlEnter:
            modifier = SimKey::Control;
            press_modifier = "Failed to press Control key: ";
            release_modifier = "Failed to release Control key: ";
            break;
        case settings::AutoSubmitKey::CmdEnter:
            modifier = SimKey::Meta;
            press_modifier = "Failed to press Meta/Cmd key: ";
            release_modifier = "Failed to release Meta/Cmd key: ";
            break;
    }
    Status sent;
    if (modifier && !(sent = key(paste, *modifier, KeyDirection::Press, press_modifier))) return sent;
    if (!(sent = key(paste, SimKey::Return, KeyDirection::Press, kPressReturn))) return sent;
    if (!(sent = key(paste, SimKey::Return, KeyDirection::Release, kReleaseReturn))) return sent;
    if (modifier && !(sent = key(paste, *modifier, KeyDirection::Release, release_modifier))) return sent;
    return {};
}

Status run_paste(Paste& paste, platform::InputSimulationState& state, const settings::AppSettings& s,
                 const std::string& text) {
    // Held to the end, so no other user of the instance posts events in between.
    std::lock_guard lock(state.mutex);
    paste.simulation = state.simulation.get();
    if (!paste.simulation) return err("Input simulation is not initialized");
    // Runs on every road out, the app's end included, while the lock is still held.
    struct Tidy {
        Paste& paste;
        ~Tidy() { leave_keyboard_as_found(paste, paste.worker.stopping()); }
    } tidy{paste};

    Status delivered;
    switch (s.paste_method) {
        case PasteMethod::CtrlV:
        case PasteMethod::CtrlShiftV:
        case PasteMethod::ShiftInsert:
            delivered = clipboard_paste(paste, s.paste_method, text, s.paste_delay_ms);
            break;
        case PasteMethod::Direct:
            if (auto up = hands_off(paste); !up)
                delivered = err(up.error());
            else if (auto typed = paste.simulation->text(text); !typed)
                delivered = err(fmt::format("Failed to send text directly: {}", typed.error()));
            break;
        case PasteMethod::None:
            log::info(kLogTarget, "PasteMethod::None selected - skipping paste action");
            break;
        case PasteMethod::ExternalScript:
            delivered = external_program(paste, s.external_script_path, text);
            break;
    }
    if (!delivered) return delivered;

    if (s.paste_method != PasteMethod::None && s.auto_submit)
        if (auto submitted = auto_submit(paste, s.auto_submit_key); !submitted) return submitted;

    if (s.clipboard_handling == settings::ClipboardHandling::CopyToClipboard) {
        if (!paste.clipboard) return err("Failed to copy to clipboard: no clipboard is available");
        auto copied = write_on_main(paste, text);
        if (!copied) return err(fmt::format("Failed to copy to clipboard: {}", kEnding));
        if (!*copied) return err(fmt::format("Failed to copy to clipboard: {}", copied->error()));
    }
    return {};
}

}  // namespace

void paste_transcription(std::string text, shell::AppHandle& app, PasteDone done, Clock::time_point stopped) {
    const settings::AppSettings s = settings::get_settings(app);
    if (s.append_trailing_space) text.push_back(' ');
    log::info(kLogTarget, "Using paste method: {}, delay: {}ms", settings::enum_debug_name(s.paste_method),
              s.paste_delay_ms);

    auto finish = [&app, done = std::move(done)](Status outcome) {
        // When the main loop has ended nobody is left to hear the outcome.
        (void)app.run_on_main_thread([done, outcome = std::move(outcome)] {
            if (done) done(outcome);
        });
    };
    auto state = app.try_state<platform::InputSimulationState>();
    if (!state) {
        finish(err("Input simulation is not initialized"));
        return;
    }
    auto worker = app.try_state<PasteWorker>();
    if (!worker) {
        app.manage(std::make_shared<PasteWorker>());
        worker = app.try_state<PasteWorker>();
    }
    worker->post([&app, state, clipboard = app.try_state<platform::Clipboard>(), s, text = std::move(text), finish,
                  deadline = stopped + kKeysUpWithin](PasteWorker& running) {
        Paste paste{app, running, clipboard};
        paste.keys_deadline = deadline;
        auto outcome = run_paste(paste, *state, s, text);
        if (running.stopping()) {
            // Nobody is left to tell; finish_pasting puts the clipboard back.
            log::debug(kLogTarget, "Paste abandoned: {}", kEnding);
            return;
        }
        finish(std::move(outcome));
    });
}

void finish_pasting(shell::AppHandle& app) {
    std::optional<Unrestored> unrestored;
    if (auto worker = app.try_state<PasteWorker>()) {
        worker->stop();
        unrestored = worker->take_unrestored();
    }
    auto clipboard = app.try_state<platform::Clipboard>();
    if (!clipboard) return;
    if (unrestored) {
        auto put_back = [&](platform::ClipboardSnapshot saved, platform::Selection selection) {
            const Status outcome =
                saved.empty() ? clipboard->write_text(std::string(), selection) : clipboard->restore(saved, selection);
            if (!outcome) log::debug(kLogTarget, "Failed to restore the clipboard at exit: {}", outcome.error());
        };
        put_back(std::move(unrestored->clipboard), platform::Selection::Clipboard);
        if (unrestored->primary) put_back(std::move(*unrestored->primary), platform::Selection::Primary);
    }
    clipboard->keep_after_exit();
}

}  // namespace sorvi::clipboard
