// Pasting into another application on a private X server: the target window (a GTK entry in
// its own process) receives the text by every method, the clipboard comes back byte for byte,
// Enter combinations arrive after the text, and the shell's main loop runs throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <sstream>
#include <thread>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gdk/gdk.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include "clipboard.hpp"
#include "commands/input.hpp"
#include "platform/linux/gtk_clipboard.hpp"
#include "platform/linux/x11_input_simulation.hpp"
#include "platform/memory_credential_store.hpp"
#include "settings/settings.hpp"
#include "shell/gtk/gtk_shell.hpp"
#include "shell/headless/headless_shell.hpp"
#include "support/child_process.hpp"
#include "support/target_window.hpp"
#include "support/temp_dir.hpp"
#include "support/x11/physical_input.hpp"
#include "support/x_server.hpp"

#include <X11/Xlib.h>
#include <X11/keysym.h>
// Xlib's Status and None macros would stand for the program's own names below.
#undef Status
#undef None

namespace sorvi::clipboard {
namespace {

using namespace std::chrono_literals;
using settings::AppSettings;
using settings::AutoSubmitKey;
using settings::ClipboardHandling;
using settings::PasteMethod;
using sorvi::testing::ChildProcess;
using sorvi::testing::PrivateXServer;
using sorvi::testing::TargetWindow;

constexpr auto kTimeout = 15s;
const std::string kText = "héllo wörld ✓ 你好";

// Runs GLib's default main context on the calling thread until done() is true or the time is up.
// The condition is tested first, so one that already holds returns true without turning the loop.
// Iterations do not block; the 1 ms sleep after an idle one keeps the wait from using a whole
// processor. The deadline is looked at between iterations, so a callback that blocks delays it.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(1ms);
    }
    return true;
}

// Gives each test a private X server with a shell, a target window and clipboard owners connected
// to it. The tests drive the main loop themselves through pump_until, so main loop work makes
// progress only while a helper waits. Text goes in through paste, and results are read from the
// target window and, by a separate xclip process, from the clipboard.
class DesktopPasteTest : public ::testing::Test {
protected:
    // A failed ASSERT or the skip ends only this function; GoogleTest then leaves out the test
    // body but still runs TearDown, which therefore has to cope with members not yet set.
    void SetUp() override {
        if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs the test environment (no DISPLAY)";
        x_ = std::make_unique<PrivateXServer>();
        ASSERT_TRUE(x_->ok()) << x_->error();
        ::setenv("XDG_DATA_HOME", (dir_ / "data").c_str(), 1);
        // GTK itself stays on the environment's display; this test's display is opened beside it,
        // so ending the private server never takes GTK's default connection down.
        shell_ = std::make_unique<shell::gtk::GtkShell>(shell::AppConfig{}, shell::DesktopShellOptions{});
        ASSERT_TRUE(shell_->display_available()) << shell_->display_error();
        display_ = gdk_display_open(x_->name().c_str());
        ASSERT_NE(display_, nullptr);
        settings::register_settings_services(*shell_, std::make_shared<platform::MemoryCredentialStore>());
        shell_->manage<platform::Clipboard>(std::make_shared<platform::GtkClipboardLayer>(display_));
        auto input = platform::X11InputSimulation::open(x_->name());
        ASSERT_TRUE(input) << input.error();
        shell_->manage(std::make_shared<platform::InputSimulationState>(std::move(input.value())));
        start_target();
    }

    // Clients go before the server: the target and the xclip processes first, then the shell,
    // whose clipboard layer was given display_, then the display, then the server. Xlib by default
    // ends the whole process when a connection's server disappears, so the server has to be last.
    void TearDown() override {
        target_.reset();
        owners_.clear();
        shell_.reset();
        if (display_) {
            // The condition is never true, so this simply turns the loop for 20 ms and lets queued
            // callbacks run before the display closes.
            pump_until([] { return false; }, 20ms);
            gdk_display_close(display_);
        }
        x_.reset();
    }

    // Replaces the window, so the text and key records start empty and a test can compare against
    // the whole text.
    void start_target() {
        target_.reset();
        target_ = std::make_unique<TargetWindow>(x_->name());
        ASSERT_TRUE(target_->wait_ready(kTimeout)) << target_->error();
    }

    void configure(const std::function<void(AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(*shell_, change).ok());
    }

    // Turns the callback of paste_transcription into a return value by pumping the loop until it
    // is called. The outcome starts as an error, so a paste that never reports cannot look like a
    // success.
    Status paste(const std::string& text) {
        bool done = false;
        Status outcome = err("no reply");
        paste_transcription(text, *shell_, [&](Status s) {
            outcome = std::move(s);
            done = true;
        });
        EXPECT_TRUE(pump_until([&] { return done; })) << "the paste never reported";
        return outcome;
    }

    // Child programs are pointed at the private server; the inherited DISPLAY names the
    // environment's own.
    std::map<std::string, std::string> env() const { return {{"DISPLAY", x_->name()}}; }

    // Another application owns the clipboard with these bytes of one target.
    void own_clipboard(const std::string& target, const std::string& bytes) {
        // owners_ only grows during a test, so its size gives each call a new file name and an
        // earlier xclip never has its input overwritten.
        const auto file = dir_ / ("owned-" + std::to_string(owners_.size()));
        sorvi::testing::write_file(file, bytes);
        ChildProcess::Options options;
        options.env = env();
        options.quiet = true;
        // -quiet keeps xclip in the foreground; otherwise it forks, and the process held here
        // would end while its child owned the clipboard.
        owners_.push_back(std::make_unique<ChildProcess>(
            std::vector<std::string>{"xclip", "-selection", "clipboard", "-quiet", "-t", target, "-i", file.string()},
            options));
        ASSERT_TRUE(owners_.back()->started()) << owners_.back()->error();
        // A started process does not own the clipboard yet, so it is read until the bytes match;
        // without this a paste could save the earlier contents.
        ASSERT_TRUE(pump_until([&] { return read_clipboard(target) == bytes; }, kTimeout)) << "xclip never took it";
    }

    // Read as another application would; our loop keeps turning meanwhile, as we may be the owner.
    std::optional<std::string> read_clipboard(const std::string& target) {
        auto reading = std::async(std::launch::async, [this, target] {
            return sorvi::testing::run_program({"xclip", "-selection", "clipboard", "-o", "-t", target}, env(), 5s);
        });
        // The 10 s allowed here exceed the 5 s given to xclip, so get() normally finds the thread
        // finished and does not stall the loop.
        pump_until([&] { return reading.wait_for(0s) == std::future_status::ready; }, 10s);
        return reading.get();
    }

    // What the owner offers, the protocol's own targets left out.
    std::vector<std::string> offered_targets() {
        std::vector<std::string> out;
        auto listed = read_clipboard("TARGETS");
        if (!listed) return out;
        std::istringstream lines(*listed);
        for (std::string line; std::getline(lines, line);)
            if (line != "TARGETS" && line != "TIMESTAMP" && line != "MULTIPLE" && line != "SAVE_TARGETS") out.push_back(line);
        std::sort(out.begin(), out.end());
        return out;
    }

    sorvi::testing::TempDir dir_;
    std::unique_ptr<PrivateXServer> x_;
    std::unique_ptr<shell::gtk::GtkShell> shell_;
    GdkDisplay* display_ = nullptr;
    std::unique_ptr<TargetWindow> target_;
    // A selection lasts only as long as the client that owns it, so the processes are kept here
    // until TearDown.
    std::vector<std::unique_ptr<ChildProcess>> owners_;
};

TEST_F(DesktopPasteTest, EveryMethodDeliversTheTextAndTheClipboardComesBack) {
    const std::vector<PasteMethod> methods = {PasteMethod::CtrlV, PasteMethod::CtrlShiftV, PasteMethod::ShiftInsert,
                                              PasteMethod::Direct};
    for (auto method : methods) {
        SCOPED_TRACE(std::string(settings::enum_text(method)));
        start_target();
        own_clipboard("UTF8_STRING", "before ✓");
        const auto targets_before = offered_targets();
        configure([&](AppSettings& s) { s.paste_method = method; });
        auto outcome = paste(kText);
        ASSERT_TRUE(outcome.ok()) << outcome.error();
        EXPECT_TRUE(target_->wait_for_text(kText, kTimeout)) << target_->text();
        EXPECT_EQ(read_clipboard("UTF8_STRING"), "before ✓");
        if (method != PasteMethod::Direct) {
            EXPECT_EQ(offered_targets(), targets_before);
        }
    }
}

TEST_F(DesktopPasteTest, DirectTypesCharactersTheKeyboardMapLacks) {
    configure([](AppSettings& s) { s.paste_method = PasteMethod::Direct; });
    const std::string text = "Ünïcödé ÀÉ ß € → 😀 日本語 Ωμέγα";
    ASSERT_TRUE(paste(text).ok());
    EXPECT_TRUE(target_->wait_for_text(text, kTimeout)) << target_->text();
    // Line breaks and tabs are the keys that make them.
    ASSERT_TRUE(paste("\n\t").ok());
    // The window has also recorded the keys typed for the first text, so only the last two presses
    // count; releases are filtered out. The line break must come as Return and the tab as Tab.
    EXPECT_TRUE(target_->wait_for_keys(
        [](const auto& keys) {
            std::vector<std::string> pressed;
            for (const auto& k : keys)
                if (k.press) pressed.push_back(k.key);
            return pressed.size() >= 2 && pressed[pressed.size() - 2] == "Return" && pressed.back() == "Tab";
        },
        kTimeout));
}

TEST_F(DesktopPasteTest, AnImageComesBackByteForByte) {
    std::string png = "\x89PNG\r\n\x1a\n";
    // Makes 300008 bytes in all, more than the 262140 a core X request can carry, and covers every
    // value from 0 to 250, including zero bytes: i = 0, 1, 2 give 0, 138, 25. Only the signature
    // is PNG; the contents have to pass through as plain bytes.
    for (std::size_t i = 0; i < 300000; ++i) png.push_back(static_cast<char>((i * 7919u) % 251u));
    own_clipboard("image/png", png);
    ASSERT_EQ(offered_targets(), std::vector<std::string>{"image/png"});
    ASSERT_TRUE(paste("caption").ok());
    EXPECT_TRUE(target_->wait_for_text("caption", kTimeout)) << target_->text();
    EXPECT_EQ(offered_targets(), std::vector<std::string>{"image/png"});
    auto back = read_clipboard("image/png");
    ASSERT_TRUE(back);
    // Compared inside EXPECT_TRUE so that a failure prints the two sizes and not the binary data.
    EXPECT_TRUE(*back == png) << "image bytes differ (" << back->size() << " of " << png.size() << " bytes)";
}

TEST_F(DesktopPasteTest, CopyToClipboardLeavesTheTranscript) {
    own_clipboard("UTF8_STRING", "before ✓");
    configure([](AppSettings& s) { s.clipboard_handling = ClipboardHandling::CopyToClipboard; });
    ASSERT_TRUE(paste(kText).ok());
    EXPECT_TRUE(target_->wait_for_text(kText, kTimeout)) << target_->text();
    EXPECT_EQ(read_clipboard("UTF8_STRING"), kText);
}

TEST_F(DesktopPasteTest, AutoSubmitKeysArriveAfterTheText) {
    struct Case {
        AutoSubmitKey key;
        unsigned state;
    };
    const std::vector<Case> cases = {{AutoSubmitKey::Enter, 0},
                                     {AutoSubmitKey::CtrlEnter, sorvi::testing::kControlMask},
                                     {AutoSubmitKey::CmdEnter, sorvi::testing::kSuperMask}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(settings::enum_text(c.key)));
        start_target();
        configure([&](AppSettings& s) {
            s.paste_method = PasteMethod::CtrlV;
            s.auto_submit = true;
            s.auto_submit_key = c.key;
        });
        ASSERT_TRUE(paste("sent").ok());
        ASSERT_TRUE(target_->wait_for_keys(
            [&](const auto& keys) {
                return std::any_of(keys.begin(), keys.end(), [&](const auto& k) { return k.key == "Return"; });
            },
            kTimeout));
        // Read without waiting: Return has been seen, so the text must already be there. This is
        // what checks the order.
        EXPECT_EQ(target_->text(), "sent");
        EXPECT_EQ(target_->presses("Return", c.state), 1u);
    }
}

TEST_F(DesktopPasteTest, NoneTypesNothingAndPressesNoEnter) {
    configure([](AppSettings& s) {
        s.paste_method = PasteMethod::None;
        s.auto_submit = true;
    });
    ASSERT_TRUE(paste(kText).ok());
    // A direct paste afterwards is the first thing the window sees.
    configure([](AppSettings& s) {
        s.paste_method = PasteMethod::Direct;
        // Switched off, so a Return in the window could only come from the first paste.
        s.auto_submit = false;
    });
    ASSERT_TRUE(paste("after").ok());
    EXPECT_TRUE(target_->wait_for_text("after", kTimeout)) << target_->text();
    for (const auto& k : target_->keys()) EXPECT_NE(k.key, "Return");
}

TEST_F(DesktopPasteTest, TheExternalProgramGetsTheTextAsItsOneArgument) {
    const auto out = dir_ / "argument";
    const auto script = dir_ / "deliver.sh";
    // The script writes its argument count and the first argument. kText contains three spaces, so
    // a command line split at spaces would give 4|héllo in place of 1| and the full text.
    sorvi::testing::write_file(script, "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > '" + out.string() + "'\n");
    ::chmod(script.c_str(), 0755);
    configure([&](AppSettings& s) {
        s.paste_method = PasteMethod::ExternalScript;
        s.external_script_path = script.string();
    });
    ASSERT_TRUE(paste(kText).ok());
    // Read straight after the report, so the paste may report only once the program has finished
    // writing.
    EXPECT_EQ(sorvi::testing::read_file(out), "1|" + kText);
}

TEST_F(DesktopPasteTest, TheMainLoopRunsDuringAPaste) {
    bool done = false, ran_before = false;
    // Called directly, as the paste helper would pump until the end. The task posted next records
    // whether done was still false when it ran; a paste that held the loop until finished would
    // leave ran_before false.
    paste_transcription(kText, *shell_, [&](Status s) {
        EXPECT_TRUE(s.ok()) << s.error();
        done = true;
    });
    ASSERT_TRUE(shell_->run_on_main_thread([&] { ran_before = !done; }).ok());
    ASSERT_TRUE(pump_until([&] { return done; }));
    EXPECT_TRUE(ran_before);
    EXPECT_TRUE(target_->wait_for_text(kText, kTimeout)) << target_->text();
}

TEST_F(DesktopPasteTest, TheCursorPositionIsThePointers) {
    auto state = shell_->try_state<platform::InputSimulationState>();
    std::lock_guard lock(state->mutex);
    auto position = state->simulation->cursor_position();
    ASSERT_TRUE(position) << position.error();
    // Xvfb starts with the pointer in the middle of its 1280x800 screen.
    EXPECT_EQ(*position, (platform::CursorPosition{640, 400}));
}

TEST_F(DesktopPasteTest, HeldKeysAreReadFromTheKeyboardAndOurPressesDoNotOutliveUs) {
    auto names = [](const std::vector<platform::HeldKey>& keys) {
        std::vector<std::string> out;
        for (const auto& k : keys) out.push_back(k.name + (k.modifier ? "*" : ""));
        std::sort(out.begin(), out.end());
        return out;
    };
    // A separate connection that has pressed nothing itself, so what it reports comes from the
    // server's key state and not from its own record of presses.
    auto reader = platform::X11InputSimulation::open(x_->name());
    ASSERT_TRUE(reader) << reader.error();
    auto held = [&] {
        auto keys = (*reader)->held_keys();
        EXPECT_TRUE(keys) << keys.error();
        return keys ? names(*keys) : std::vector<std::string>{};
    };
    ASSERT_TRUE(sorvi::testing::run_program({"xdotool", "keydown", "Control_L", "space"}, env(), 5s));
    EXPECT_EQ(held(), (std::vector<std::string>{"Control_L*", "space"}));
    ASSERT_TRUE(sorvi::testing::run_program({"xdotool", "keyup", "Control_L", "space"}, env(), 5s));
    EXPECT_TRUE(held().empty());

    // A program that ends between the paste key and its release leaves no key down.
    {
        auto presser = platform::X11InputSimulation::open(x_->name());
        ASSERT_TRUE(presser) << presser.error();
        // No release is sent; the end of the scope destroys presser, and that has to let the key
        // go. Command is the left Control key here.
        ASSERT_TRUE((*presser)->key(platform::SimKey::Command, platform::KeyDirection::Press).ok());
        EXPECT_EQ(held(), std::vector<std::string>{"Control_L*"});
    }
    EXPECT_TRUE(held().empty());
}

// The next dictation's Ctrl, pressed while our Ctrl+V holds Ctrl: the X server keeps one state
// per key, so our release would let it go under the finger. It stays held until the person lets go.
TEST_F(DesktopPasteTest, AModifierThePersonPressedWhileWeHeldItOutlivesOurRelease) {
    sorvi::testing::PhysicalInput person(x_->name());
    ASSERT_TRUE(person.ok()) << person.error();
    auto simulation = platform::X11InputSimulation::open(x_->name());
    ASSERT_TRUE(simulation) << simulation.error();
    // Asks the server directly, as a check independent of held_keys. The map has one bit per key
    // code, 32 bytes for 256 codes: code 37 is bit 5 of byte 4.
    auto core_holds_control = [&] {
        char keys[32] = {};
        XQueryKeymap(person.display(), keys);
        const KeyCode code = XKeysymToKeycode(person.display(), XK_Control_L);
        return (keys[code / 8] & (1 << (code % 8))) != 0;
    };
    auto held = [&] {
        auto keys = (*simulation)->held_keys();
        EXPECT_TRUE(keys) << keys.error();
        return keys ? keys->size() : 0u;
    };
    ASSERT_TRUE((*simulation)->key(platform::SimKey::Command, platform::KeyDirection::Press).ok());
    ASSERT_TRUE(person.key(XK_Control_L, true));
    // Both the simulation and the person hold Control now; the release may take away only the
    // simulation's share, and the key stays down until the person's own release below.
    ASSERT_TRUE((*simulation)->key(platform::SimKey::Command, platform::KeyDirection::Release).ok());
    EXPECT_TRUE(core_holds_control());
    EXPECT_EQ(held(), 1u);
    ASSERT_TRUE(person.key(XK_Control_L, false));
    EXPECT_FALSE(core_holds_control());
    EXPECT_EQ(held(), 0u);
    // Without the person's finger our release lets go as ever.
    ASSERT_TRUE((*simulation)->key(platform::SimKey::Command, platform::KeyDirection::Press).ok());
    ASSERT_TRUE((*simulation)->key(platform::SimKey::Command, platform::KeyDirection::Release).ok());
    EXPECT_FALSE(core_holds_control());
}

// Uses no fixture, since DesktopPasteTest needs a working input simulation to set up. The server
// starts with XTEST switched off.
TEST(InputSimulationTest, ADisplayWithoutXTestOffersNoInputSimulation) {
    PrivateXServer x({"-extension", "XTEST"});
    ASSERT_TRUE(x.ok()) << x.error();
    sorvi::testing::TempDir dir;
    shell::HeadlessShell app(shell::AppConfig{}, shell::HeadlessDirs{dir / "data", dir / "logs", dir / "res"});
    const std::string name = x.name();
    app.manage(std::make_shared<platform::InputSimulationBackend>(platform::InputSimulationBackend{
        [name]() -> Result<std::unique_ptr<platform::InputSimulation>> {
            auto opened = platform::X11InputSimulation::open(name);
            if (!opened) return err(std::move(opened.error()));
            return std::unique_ptr<platform::InputSimulation>(std::move(opened.value()));
        }}));
    auto outcome = commands::initialize_input_simulation(app);
    ASSERT_FALSE(outcome.ok());
    EXPECT_EQ(outcome.error(), "Failed to initialize input system: X11 input simulation: the X display " + name +
                                   " does not offer the XTEST extension");
    // A failed start must leave no state behind, or later code would find one and take input
    // simulation as ready.
    EXPECT_FALSE(app.try_state<platform::InputSimulationState>());
}

}  // namespace
}  // namespace sorvi::clipboard
