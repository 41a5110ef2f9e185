// The event-tap shortcut path on a private X server.
//   press_to_router: a key press of the server's own keyboard (another connection, see
//     tests/support/x11/physical_input.hpp) until the router is called for the
//     registered binding, through the listener, the hotkey manager and its thread. Target: a
//     median of at most 5 ms over at least 200 presses; the p90 is reported as a counter.
//   capture_stop: stop_gruvo_keys_recording with a live capture listener. Target: a median of at
//     most 10 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gruvo_keys/listener.hpp"
#include "log/log.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/headless/headless_shell.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/key_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/physical_input.hpp"
#include "support/x_server.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

namespace {

using namespace sorvi;
using namespace std::chrono_literals;
namespace gk = ::gruvo_keys;
using Clock = std::chrono::steady_clock;

// Notes when the router reports the probe binding (it has no action, so it logs the event).
class RouterProbe : public log::Sink {
public:
    // write() does not look at the target itself, so it depends on this filter to keep out other
    // modules' messages.
    bool enabled(log::Level, std::string_view target) const override {
        return target == "sorvi_app_lib::shortcut::handler";
    }
    void write(log::Level, std::string_view, std::string_view message) override {
        // Recognises the event by the router's wording: the quoted binding id and the pressed
        // flag. If that log text changes, each wait times out and the benchmark reports that the
        // press never arrived. Releases, logged with another flag value, are passed over.
        if (message.find("'probe'") == std::string_view::npos || message.find("Pressed: true") == std::string_view::npos)
            return;
        // Time and count change under one lock, so a waiter that sees the new count also sees the
        // time belonging to it.
        std::lock_guard lock(mutex_);
        at_ = Clock::now();
        ++count_;
        cv_.notify_all();
    }
    // The time of the next report after `seen` reports, or none after a second.
    std::optional<Clock::time_point> wait(int seen) {
        std::unique_lock lock(mutex_);
        // The comparison with seen also covers a report that came before the wait began: with seen
        // at 4 and the count already 5, it returns at once. If several reports have come in, the
        // time is that of the latest.
        if (!cv_.wait_for(lock, 1s, [&] { return count_ > seen; })) return std::nullopt;
        return at_;
    }
    int count() {
        std::lock_guard lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Clock::time_point at_;
    int count_ = 0;
};

// A private X server with a headless app listening on it and a keyboard to press. Members are
// destroyed in reverse order, so the server and the folder, declared first, outlast the app that
// uses them.
struct Desk {
    testing::PrivateXServer xvfb;
    testing::TempDir dir;
    std::unique_ptr<shell::HeadlessShell> app;
    // Owned here and closed in the destructor. It serves to look up keycodes, while the key
    // presses go through input.
    Display* client = nullptr;
    std::unique_ptr<sorvi::testing::PhysicalInput> input;

    // On failure the reason has already been given to state, so callers just return. Whatever was
    // set up by then is cleared by the destructor, which copes with a half-built desk.
    bool start(benchmark::State& state) {
        if (!xvfb.ok()) {
            state.SkipWithError(("no X server: " + xvfb.error()).c_str());
            return false;
        }
        app = std::make_unique<shell::HeadlessShell>(shell::AppConfig{},
                                                     shell::HeadlessDirs{dir / "data", dir / "logs", dir / "res"});
        settings::register_settings_services(*app, std::make_shared<platform::MemoryCredentialStore>());
        const std::string display = xvfb.name();
        // The display name is captured by value because the backend keeps these two factories
        // after start() has returned. The first passes on the set of hotkeys to block, the second
        // creates its listener without one.
        app->manage(std::make_shared<shortcut::gruvo_keys::GruvoKeysBackend>(shortcut::gruvo_keys::GruvoKeysBackend{
            [display](std::shared_ptr<gk::BlockingHotkeys> blocking) -> gk::GkResult<std::unique_ptr<gk::KeyEventSource>> {
                auto listener = gk::KeyboardListener::create(std::move(blocking), {display, {}});
                if (!listener) return sorvi::err(listener.error());
                return std::unique_ptr<gk::KeyEventSource>(std::move(listener.value()));
            },
            [display]() -> gk::GkResult<std::unique_ptr<gk::KeyEventSource>> {
                auto listener = gk::KeyboardListener::create(nullptr, {display, {}});
                if (!listener) return sorvi::err(listener.error());
                return std::unique_ptr<gk::KeyEventSource>(std::move(listener.value()));
            }}));
        (void)settings::update_settings(*app, [](settings::AppSettings& s) {
            s.keyboard_implementation = settings::KeyboardImplementation::GruvoKeys;
            // Clearing the bindings leaves the probe as the single shortcut. Its id is the text
            // RouterProbe looks for and its keys are the ones BM_PressToRouter presses, so the
            // three have to change together.
            s.bindings = {};
            s.bindings["probe"] = {"probe", "Probe", "", "ctrl+k", "ctrl+k", settings::ShortcutType::Custom};
        });
        shell::WindowConfig main;
        main.label = "main";
        (void)app->build_window(main);
        client = XOpenDisplay(display.c_str());
        input = std::make_unique<sorvi::testing::PhysicalInput>(display);
        if (!client || !input->ok()) {
            state.SkipWithError("cannot open the X display's keyboard");
            return false;
        }
        if (auto started = shortcut::gruvo_keys::init_gruvo_keys_shortcuts(*app); !started) {
            state.SkipWithError(started.error().c_str());
            return false;
        }
        return true;
    }
    ~Desk() {
        // The app goes first, while the X server its listener is connected to is still running.
        // The server itself stops after this body, when the members are destroyed.
        app.reset();
        input.reset();
        if (client) XCloseDisplay(client);
    }
};

void BM_PressToRouter(benchmark::State& state) {
    Desk desk;
    auto probe = std::make_shared<RouterProbe>();
    // Installed before the desk starts and put back on both ways out, so the probe does not stay
    // behind as the sink for later benchmarks.
    auto previous = log::set_sink(probe);
    if (!desk.start(state)) {
        log::set_sink(previous);
        return;
    }
    // Keycodes depend on the server's keymap, so they are looked up from the key symbols.
    const KeyCode ctrl = XKeysymToKeycode(desk.client, XK_Control_L), k = XKeysymToKeycode(desk.client, XK_k);
    std::vector<double> ms;
    for (auto _ : state) {
        desk.input->keycode(ctrl, true);
        // Read before K goes down, so that a report arriving before wait() is called still counts
        // as new. Control alone does not complete the shortcut.
        const int seen = probe->count();
        // Taken before the key is sent, so the cost of injecting the press is part of the figure.
        const auto pressed = Clock::now();
        desk.input->keycode(k, true, false);
        const auto routed = probe->wait(seen);
        state.PauseTiming();
        if (!routed) {
            state.SkipWithError("the press never reached the router");
            break;
        }
        const double elapsed = std::chrono::duration<double, std::milli>(*routed - pressed).count();
        ms.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
        // Both keys are released so that the next iteration begins with a fresh press of the whole
        // combination.
        desk.input->keycode(k, false);
        desk.input->keycode(ctrl, false);
        state.ResumeTiming();
    }
    log::set_sink(previous);
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
        // With 250 presses the median is the element at index 125 and the p90 the one at index 225
        // of the sorted times.
        state.counters["p90_ms"] = ms[std::min(ms.size() - 1, ms.size() * 9 / 10)];
    }
}
// The fixed 250 iterations keep the sample above the 200 presses the target asks for.
BENCHMARK(BM_PressToRouter)->UseManualTime()->Iterations(250)->Unit(benchmark::kMillisecond);

// Each stop needs a capture to end, so one is started per iteration with the timer paused; only
// the stop is measured.
void BM_CaptureStop(benchmark::State& state) {
    Desk desk;
    if (!desk.start(state)) return;
    std::vector<double> ms;
    for (auto _ : state) {
        state.PauseTiming();
        if (auto started = shortcut::gruvo_keys::start_key_capture(*desk.app, "probe"); !started) {
            state.SkipWithError(started.error().c_str());
            break;
        }
        state.ResumeTiming();
        const auto begin = Clock::now();
        (void)shortcut::gruvo_keys::stop_key_capture(*desk.app);
        const double elapsed = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
        ms.push_back(elapsed);
        state.SetIterationTime(elapsed / 1000.0);
    }
    // A failed first start leaves no times, and indexing an empty vector would be undefined.
    if (!ms.empty()) {
        std::sort(ms.begin(), ms.end());
        state.counters["median_ms"] = ms[ms.size() / 2];
    }
}
BENCHMARK(BM_CaptureStop)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
