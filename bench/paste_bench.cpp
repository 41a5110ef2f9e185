// How long a transcript takes to reach the focused application: a 200-character mixed text
// (Latin, accents, Cyrillic, CJK, symbols), timed from the start of the paste until the whole text
// is in the target window (a GTK entry in its own process) on a private X server.
//   ctrl_v with paste_delay_ms 0 (the waits that follow the keystroke are not counted):
//     target a median of at most 30 ms.
//   direct (typed, with characters the keyboard map lacks on borrowed keys): at most 150 ms.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <gdk/gdk.h>
#include <gtk/gtk.h>

#include "clipboard.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/x11_input_simulation.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "support/target_window.hpp"
#include "support/x_server.hpp"

namespace {

using namespace sorvi;
using namespace std::chrono_literals;

// Each timed run opens a fresh target window, hands the 200-character text to
// clipboard::paste_transcription and turns the GLib main loop by hand until the window holds
// exactly that text. One Desk, built on first use and shared by both benchmarks, owns the X
// server, the shell with its clipboard and input services, and the current target. The free run
// checks that the Desk came up before Desk::run sets the paste method and measures. The elapsed
// time is reported through SetIterationTime, so starting a window is not counted.
std::string mixed_text() {
    const std::string pieces[] = {"Hello, world! ", "héllo wörld ", "Привет ", "你好世界 ", "✓ → € ", "Ωμέγα ",
                                  "naïve café ", "12345 "};
    std::string text;
    std::size_t chars = 0;
    for (std::size_t i = 0; chars < 200; i = (i + 1) % std::size(pieces)) {
        for (std::size_t b = 0; b < pieces[i].size() && chars < 200;) {
            const auto lead = static_cast<unsigned char>(pieces[i][b]);
            // The lead byte gives the length of the UTF-8 sequence, so the limit of 200 counts
            // characters and the text is never cut inside one: é starts with 0xC3 and takes 2
            // bytes, 你 starts with 0xE4 and takes 3.
            const std::size_t len = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
            text.append(pieces[i], b, len);
            b += len;
            ++chars;
        }
    }
    return text;
}

// Must run on the thread that owns the default main context, since the paste and its callbacks
// advance only while this loop turns it. The condition is tested before the deadline, so one that
// already holds succeeds whatever the timeout.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        // The iteration does not block, because the condition may depend on another process that
        // wakes nothing here. The 200 µs sleep avoids a busy loop and adds about that much to the
        // error of a measured time.
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
}

class Desk {
public:
    // Each early return leaves ready_ false with the later members still null, so ready() has to
    // be checked before run().
    Desk() {
        x_ = std::make_unique<testing::PrivateXServer>();
        if (!x_->ok()) return;
        dir_ = std::filesystem::temp_directory_path() / ("sorvi-paste-bench-" + std::to_string(::getpid()));
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        ::setenv("DISPLAY", x_->name().c_str(), 1);
        // GTK picks its display from DISPLAY, so the variable has to name the private server
        // before the shell is built; otherwise the pastes would go to the user's own session.
        shell_ = std::make_unique<shell::gtk::GtkShell>(shell::AppConfig{}, shell::DesktopShellOptions{});
        if (!shell_->display_available()) return;
        settings::register_settings_services(*shell_, std::make_shared<platform::MemoryCredentialStore>());
        shell_->manage<platform::Clipboard>(std::make_shared<platform::GtkClipboardLayer>());
        auto input = platform::X11InputSimulation::open(x_->name());
        if (!input) return;
        shell_->manage(std::make_shared<platform::InputSimulationState>(std::move(input.value())));
        ready_ = fresh_target();
    }
    ~Desk() {
        // Clients go before the server: the target and the shell first, then GDK's connection,
        // then the server. GDK ends the process when its X connection breaks, so stopping the
        // server earlier could kill the benchmark before it reports.
        target_.reset();
        shell_.reset();
        if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
        x_.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    bool ready() const { return ready_; }

    void run(benchmark::State& state, settings::PasteMethod method) {
        (void)settings::update_settings(*shell_, [&](settings::AppSettings& s) {
            s.paste_method = method;
            s.paste_delay_ms = 0;
        });
        const std::string text = mixed_text();
        for (auto _ : state) {
            // An empty entry each time, so a growing text does not slow the window down.
            if (!fresh_target()) {
                state.SkipWithError("the target window did not start");
                break;
            }
            const std::string expected = text;
            bool done = false;
            const auto start = std::chrono::steady_clock::now();
            // The clock starts before this call, so work done inside it counts as well as what the
            // main loop does afterwards.
            clipboard::paste_transcription(text, *shell_, [&](Status) { done = true; });
            const bool arrived = pump_until([&] { return target_->text() == expected; }, 10s);
            const auto elapsed = std::chrono::steady_clock::now() - start;
            // The callback writes to the local `done`, so it gets up to 10 s to run before this
            // iteration's variables go away and the next target replaces this one. The elapsed
            // time is already taken, so this wait is not in the result.
            pump_until([&] { return done; }, 10s);
            if (!arrived) {
                const std::string message = "the text never arrived; the window holds: " + target_->text();
                state.SkipWithError(message.c_str());
                break;
            }
            state.SetIterationTime(std::chrono::duration<double>(elapsed).count());
        }
    }

private:
    bool fresh_target() {
        // Assigning alone would start the new window while the old one still existed; the reset
        // keeps two targets from competing for the focus.
        target_.reset();
        target_ = std::make_unique<testing::TargetWindow>(x_->name());
        return target_->wait_ready(15s);
    }

    std::filesystem::path dir_;
    std::unique_ptr<testing::PrivateXServer> x_;
    std::unique_ptr<shell::gtk::GtkShell> shell_;
    std::unique_ptr<testing::TargetWindow> target_;
    bool ready_ = false;
};

Desk& desk() {
    static Desk instance;
    return instance;
}

void run(benchmark::State& state, settings::PasteMethod method) {
    // Without this check a failed setup would have Desk::run dereference a null shell or target.
    if (!desk().ready()) {
        state.SkipWithError("no private X server with a target window");
        return;
    }
    desk().run(state, method);
}

void BM_PasteCtrlV(benchmark::State& state) { run(state, settings::PasteMethod::CtrlV); }
void BM_PasteDirect(benchmark::State& state) { run(state, settings::PasteMethod::Direct); }

// One paste per repetition, so the reported median is over 15 single pastes rather than over
// averages.
BENCHMARK(BM_PasteCtrlV)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly();
BENCHMARK(BM_PasteDirect)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(15)->ReportAggregatesOnly();

}  // namespace
