#include "clipboard.hpp"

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
};

PasteWorker::PasteWorker() : state_(std::make_unique<State>()), stop_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    state_->thread = std::thread([this] { loop(); });
}

PasteWorker::~PasteWorker() {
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
    if (state_->thread.joinable()) state_->thread.join();
    if (stop_fd_ >= 0) ::close(stop_fd_);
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

struct Paste {
    shell::AppHandle& app;
    PasteWorker& worker;
    std::shared_ptr<platform::Clipboard> clipboard;
    platform::InputSimulation* simulation = nullptr;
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

std::optional<Status> write_on_main(Paste& paste, std::string text) {
    return on_main<Status>(paste, [text = std::move(text)](platform::Clipboard& clipboard, auto answer) {
        answer(clipboard.write_text(text));
    });
}

Status key(Paste& paste, SimKey key, KeyDirection direction, std::string_view failure) {
    if (auto sent = paste.simulation->key(key, direction); !sent) return err(fmt::format("{}{}", failure, sent.error()));
    return {};
}

Status wait(Paste& paste, std::chrono::milliseconds duration) {
    if (duration.count() > 0 && !paste.worker.sleep_for(duration)) return err(kEnding);
    return {};
}

Status clipboard_paste(Paste& paste, PasteMethod method, const std::string& text, std::uint64_t delay_ms) {
    if (!paste.clipboard) return err("Failed to write to clipboard: no clipboard is available");
    // Everything the owner offers is saved, so an image or a file list comes back whole.
    auto saved = on_main<platform::ClipboardSnapshot>(
        paste, [](platform::Clipboard& clipboard, auto answer) { clipboard.snapshot(std::move(answer)); });
    if (!saved) return err(fmt::format("Failed to write to clipboard: {}", kEnding));

    const std::uint64_t served_before = paste.clipboard->transfers_served();
    auto written = write_on_main(paste, text);
    if (!written) return err(fmt::format("Failed to write to clipboard: {}", kEnding));
    if (!*written) return err(fmt::format("Failed to write to clipboard: {}", written->error()));

    if (auto waited = wait(paste, std::chrono::milliseconds(delay_ms)); !waited) return waited;

    std::chrono::steady_clock::time_point clicked;
    auto click = [&](SimKey k, std::string_view failure) -> Status {
        auto outcome = key(paste, k, KeyDirection::Click, failure);
        clicked = std::chrono::steady_clock::now();
        if (!outcome) return outcome;
        return wait(paste, kAfterClick);
    };
    Status sent;
    switch (method) {
        case PasteMethod::CtrlV:
            if (!(sent = key(paste, SimKey::Command, KeyDirection::Press, "Failed to press modifier key: "))) return sent;
            if (!(sent = click(SimKey::V, "Failed to click V key: "))) return sent;
            if (!(sent = key(paste, SimKey::Command, KeyDirection::Release, "Failed to release modifier key: ")))
                return sent;
            break;
        case PasteMethod::CtrlShiftV:
            if (!(sent = key(paste, SimKey::Command, KeyDirection::Press, "Failed to press modifier key: "))) return sent;
            if (!(sent = key(paste, SimKey::Shift, KeyDirection::Press, "Failed to press Shift key: "))) return sent;
            if (!(sent = click(SimKey::V, "Failed to click V key: "))) return sent;
            if (!(sent = key(paste, SimKey::Shift, KeyDirection::Release, "Failed to release Shift key: "))) return sent;
            if (!(sent = key(paste, SimKey::Command, KeyDirection::Release, "Failed to release modifier key: ")))
                return sent;
            break;
        case PasteMethod::ShiftInsert:
            if (!(sent = key(paste, SimKey::Shift, KeyDirection::Press, "Failed to press Shift key: "))) return sent;
            if (!(sent = click(SimKey::Insert, "Failed to click Insert key: "))) return sent;
            if (!(sent = key(paste, SimKey::Shift, KeyDirection::Release, "Failed to release Shift key: "))) return sent;
            break;
        default:
            break;
    }

    if (auto waited = wait(paste, kBeforeRestore); !waited) return waited;
    // Restoring before the target fetched the transcript would paste the old contents.
    while (paste.clipboard->transfers_served() == served_before &&
           std::chrono::steady_clock::now() < clicked + kLatestRestore)
        if (auto waited = wait(paste, 5ms); !waited) return waited;

    auto restored = saved->empty() ? write_on_main(paste, std::string())
                                   : on_main<Status>(paste, [snapshot = std::move(*saved)](platform::Clipboard& clipboard,
                                                                                            auto answer) {
                                         answer(clipboard.restore(snapshot));
                                     });
    if (restored && !*restored) log::debug(kLogTarget, "Failed to restore the clipboard: {}", restored->error());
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

    Status delivered;
    switch (s.paste_method) {
        case PasteMethod::CtrlV:
        case PasteMethod::CtrlShiftV:
        case PasteMethod::ShiftInsert:
            delivered = clipboard_paste(paste, s.paste_method, text, s.paste_delay_ms);
            break;
        case PasteMethod::Direct:
            if (auto typed = paste.simulation->text(text); !typed)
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

void paste_transcription(std::string text, shell::AppHandle& app, PasteDone done) {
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
    worker->post([&app, state, clipboard = app.try_state<platform::Clipboard>(), s, text = std::move(text),
                  finish](PasteWorker& running) {
        Paste paste{app, running, clipboard};
        finish(run_paste(paste, *state, s, text));
    });
}

}  // namespace sorvi::clipboard
