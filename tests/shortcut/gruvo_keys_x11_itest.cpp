// The event-tap implementation on a private X server, end to end: key presses of the server's own
// keyboard (see support/x11/physical_input.hpp) reach the router
// through the listener, the hotkey manager and its thread; key capture reports what is pressed;
// a server without XTest makes the set-up fall back to the shell implementation.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "commands/commands.hpp"
#include "gruvo_keys/listener.hpp"
#include "platform/linux/x11_global_shortcuts.hpp"
#include "settings/settings_fixture.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/registration.hpp"
#include "support/log_capture.hpp"
#include "support/x11/physical_input.hpp"
#include "support/x_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace sorvi::shortcut::gruvo_keys {
namespace {

namespace gk = ::gruvo_keys;
using Json = shell::Json;
using namespace std::chrono_literals;

// The returned factory holds its own copy of the display name, so it stays usable after the
// caller's string is gone. A failed create is passed on as its error; a listener is handed over as
// the general KeyEventSource.
gk::ListenerFactory listener_on(const std::string& display) {
    return [display](std::shared_ptr<gk::BlockingHotkeys> blocking) -> gk::GkResult<std::unique_ptr<gk::KeyEventSource>> {
        auto listener = gk::KeyboardListener::create(std::move(blocking), {display, {}});
        if (!listener) return sorvi::err(listener.error());
        return std::unique_ptr<gk::KeyEventSource>(std::move(listener.value()));
    };
}

// The private server starts in the constructor, with whatever arguments a derived fixture passes,
// so it already runs when SetUp connects the shell layer, the listener factory and the input to it
// by name. The tests issue initialize_shortcuts themselves; SetUp merely prepares the settings
// that command reads.
class GruvoKeysX11Test : public settings::testing::SettingsTest {
protected:
    explicit GruvoKeysX11Test(std::vector<std::string> server_args = {}) : xvfb_(std::move(server_args)) {}

    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        auto layer = platform::X11GlobalShortcuts::create(xvfb_.name());
        ASSERT_TRUE(layer.ok()) << layer.error();
        // Kept beside the app's own reference so that a test can ask the shell layer directly what
        // is registered there.
        layer_ = *layer;
        app().manage<platform::GlobalShortcuts>(layer_);
        auto factory = listener_on(xvfb_.name());
        // Both members of the backend open the private display. The second hands over a null
        // blocking set, so the source it makes shares no blocked hotkeys with a manager.
        app().manage(std::make_shared<GruvoKeysBackend>(GruvoKeysBackend{factory, [factory] { return factory(nullptr); }}));
        shell::WindowConfig main;
        main.label = "main";
        ASSERT_TRUE(app_->build_window(main).ok());
        app().set_invoke_handler([this](shell::Invoke& invoke) { return commands::invoke_dispatcher(app(), invoke); });
        // Must be stored before initialize_shortcuts runs. The id "probe" has no action, so the
        // router answers its events with a warning that names the id and the pressed state, which
        // is how a test sees that an event arrived.
        ASSERT_TRUE(settings::update_settings(app(), [](settings::AppSettings& s) {
                        s.keyboard_implementation = settings::KeyboardImplementation::GruvoKeys;
                        s.bindings["probe"] = {"probe", "Probe", "", "ctrl+alt+k", "ctrl+alt+k",
                                               settings::ShortcutType::Custom};
                    }).ok());
        input_ = std::make_unique<sorvi::testing::PhysicalInput>(xvfb_.name());
        ASSERT_TRUE(input_->ok()) << input_->error();
    }
    // The app goes first, while the input connection and the server still exist. The server itself
    // stops when the fixture's members are destroyed.
    void TearDown() override {
        app_.reset();
        layer_.reset();
        input_.reset();
    }

    // Gives a command 10 seconds, so a hang becomes a failed test instead of a blocked run. A
    // timeout returns false without a message; an error reply is also reported with the command
    // and its value.
    bool call_ok(const std::string& command, Json args = Json::object()) {
        auto reply = app_->invoke_from_page("main", command, std::move(args));
        if (reply.wait_for(10s) != std::future_status::ready) return false;
        auto value = reply.get();
        EXPECT_TRUE(value.ok) << command << ": " << value.value.dump();
        return value.ok;
    }
    // The assertion leaves just this helper: a failed key press marks the test as failed, but the
    // test body goes on.
    void key(KeySym sym, bool down) { ASSERT_TRUE(input_->key(sym, down)); }
    // Through XTest's pointer (the server's own mouse has three buttons); only synthetic keys
    // are set aside.
    void button(unsigned number) {
        Display* display = input_->display();
        XTestFakeButtonEvent(display, number, True, CurrentTime);
        XTestFakeButtonEvent(display, number, False, CurrentTime);
        // Returns once the server has processed both requests, so a later key press cannot
        // overtake the click.
        XSync(display, False);
    }
    // Polls because the record is written on another thread. The check after the loop still counts
    // a record that arrives right at the deadline.
    bool logged(const sorvi::testing::LogCapture& logs, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!logs.contains(text) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
        return logs.contains(text);
    }
    std::vector<std::string> captured() {
        std::vector<std::string> out;
        // An event without a hotkey string becomes " up" or " down" with a leading space, which is
        // the form the tests expect once everything is released.
        for (const auto& p : app_->headless_window("main")->payloads_of("gruvo-keys-event"))
            out.push_back(p.at("hotkey_string").get<std::string>() + (p.at("is_key_down").get<bool>() ? " down" : " up"));
        return out;
    }
    // Looks at the newest event alone, so the awaited text must be the one that ends the sequence.
    // Earlier events have to be cleared first: a leftover " up" would satisfy the next wait at
    // once.
    bool captured_until(const std::string& last) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (std::chrono::steady_clock::now() < deadline) {
            auto events = captured();
            if (!events.empty() && events.back() == last) return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Declared first and therefore destroyed last, after the members that hold connections to this
    // server.
    sorvi::testing::PrivateXServer xvfb_;
    std::shared_ptr<platform::X11GlobalShortcuts> layer_;
    std::unique_ptr<sorvi::testing::PhysicalInput> input_;
};

TEST_F(GruvoKeysX11Test, PressAndReleaseReachTheRouter) {
    ASSERT_TRUE(call_ok("initialize_shortcuts"));
    ASSERT_TRUE(app().try_state<GruvoKeysState>());
    // Grabs are redone on the listener's thread; give it a moment.
    std::this_thread::sleep_for(200ms);
    sorvi::testing::LogCapture logs;
    // The combination is complete when k goes down and ends when k goes up, both while the
    // modifiers are held. This gives one pressed and one released event for 'ctrl+alt+k'.
    key(XK_Control_L, true);
    key(XK_Alt_L, true);
    key(XK_k, true);
    key(XK_k, false);
    key(XK_Alt_L, false);
    key(XK_Control_L, false);
    EXPECT_TRUE(logged(logs, "No action defined in ACTION_MAP for shortcut ID 'probe'. Shortcut: 'ctrl+alt+k', Pressed: true"));
    EXPECT_TRUE(logged(logs, "No action defined in ACTION_MAP for shortcut ID 'probe'. Shortcut: 'ctrl+alt+k', Pressed: false"));
}

TEST_F(GruvoKeysX11Test, CapturePayloads) {
    ASSERT_TRUE(call_ok("initialize_shortcuts"));
    ASSERT_TRUE(call_ok("start_gruvo_keys_recording", {{"bindingId", "probe"}}));
    key(XK_Alt_L, true);
    key(XK_space, true);
    key(XK_space, false);
    key(XK_Alt_L, false);
    ASSERT_TRUE(captured_until(" up")) << ::testing::PrintToString(captured());
    // A key's release still names the key with its modifiers, while a modifier's release names
    // what remains held. Releasing space therefore gives "option_left+space up", and releasing Alt
    // after it gives the empty " up".
    EXPECT_EQ(captured(), (std::vector<std::string>{"option_left down", "option_left+space down",
                                                    "option_left+space up", " up"}));
    app_->headless_window("main")->clear_page_events();

    key(XK_Control_L, true);
    key(XK_Control_R, true);
    key(XK_Control_R, false);
    key(XK_Control_L, false);
    ASSERT_TRUE(captured_until(" up"));
    // With both Control keys down the side is dropped, giving "ctrl". Releasing the right one
    // leaves "ctrl_left", and releasing the left one leaves nothing.
    EXPECT_EQ(captured(), (std::vector<std::string>{"ctrl_left down", "ctrl down", "ctrl_left up", " up"}));
    app_->headless_window("main")->clear_page_events();

    button(1);  // a plain click: nothing
    button(2);
    ASSERT_TRUE(captured_until("mousemiddle up"));
    // The left click was sent first, so if it were reported it would stand before these two
    // entries and break the exact comparison.
    EXPECT_EQ(captured(), (std::vector<std::string>{"mousemiddle down", "mousemiddle up"}));

    ASSERT_TRUE(call_ok("stop_gruvo_keys_recording"));
    app_->headless_window("main")->clear_page_events();
    key(XK_a, true);
    key(XK_a, false);
    // The absence of an event cannot be polled for, so a fixed wait gives a late one time to show
    // up.
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(captured().empty());
}

class GruvoKeysWithoutXTest : public GruvoKeysX11Test {
protected:
    // These arguments make the X server run without the extension. The base SetUp is unchanged, so
    // the shell layer and the physical input must both open without XTest.
    GruvoKeysWithoutXTest() : GruvoKeysX11Test({"-extension", "XTEST"}) {}
};

TEST_F(GruvoKeysWithoutXTest, InitializeShortcutsFallsBackToTheShell) {
    // Creating a listener directly pins down the reason for the fallback before the command, which
    // succeeds regardless, hides it.
    auto listener = gk::KeyboardListener::create(nullptr, {xvfb_.name(), {}});
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().kind(), gk::GruvoKeysError::Kind::AccessibilityNotGranted);

    ASSERT_TRUE(call_ok("initialize_shortcuts"));
    // For this run only: the choice stays stored for a later start on another display.
    EXPECT_EQ(settings::get_settings(app()).keyboard_implementation, settings::KeyboardImplementation::GruvoKeys);
    EXPECT_EQ(active_implementation(app()), settings::KeyboardImplementation::Shell);
    EXPECT_FALSE(app().try_state<GruvoKeysState>());
    // The binding itself has to arrive in the shell layer; a switched implementation alone would
    // leave the user without shortcuts.
    EXPECT_TRUE(layer_->is_registered(*platform::parse_shortcut("ctrl+alt+k")));
}

}  // namespace
}  // namespace sorvi::shortcut::gruvo_keys
