// The keyboard listener on a private X server: the server's own keyboard (driven through XTest's
// device requests from another connection) presses keys while a target window holds the focus
// and records what reaches it. Registered combinations must not reach it; everything else must.
// Plain XTest key events are synthetic input, which the listener neither reports nor withholds.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "gruvo_keys/listener.hpp"
#include "gruvo_keys/manager.hpp"
#include "support/child_process.hpp"
#include "support/target_window.hpp"
#include "support/x11/physical_input.hpp"
#include "support/x_server.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#undef Status

namespace gruvo_keys {
namespace {

using namespace std::chrono_literals;
using sorvi::testing::TargetKey;
using sorvi::testing::TargetWindow;
using M = Modifiers;

// The expected text is the same on X11, word for word, although it names a settings page of
// another system.
constexpr const char* kAccessibilityText =
    "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > Accessibility";

// Each test gets its own X server and a listener on it. Keys that should count as typed by a
// person go in through input_, synthetic input goes through client_, and what gets past the
// listener is read from the target window's log.
class ListenerX11Test : public ::testing::Test {
protected:
    // A failed ASSERT here makes the test body be skipped, but TearDown still runs, so it has to
    // cope with members that were never set.
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << xvfb_.error();
        client_ = XOpenDisplay(xvfb_.name().c_str());
        ASSERT_NE(client_, nullptr);
        input_ = std::make_unique<sorvi::testing::PhysicalInput>(xvfb_.name());
        ASSERT_TRUE(input_->ok()) << input_->error();
        // The listener shares blocking_ with the fixture, which lets a test add and remove hotkeys
        // while the listener is running.
        auto listener = KeyboardListener::create(blocking_, {xvfb_.name(), {}});
        ASSERT_TRUE(listener.ok()) << listener.error().message();
        listener_ = std::move(listener.value());
    }
    // Everything connected to the server goes before the server itself, which is a member and is
    // destroyed only after this. Xlib by default ends the whole process when a connection breaks
    // under it.
    void TearDown() override {
        listener_.reset();
        target_.reset();
        input_.reset();
        if (client_) XCloseDisplay(client_);
    }

    // Only tests that look at delivered keys need the window. It must be started before count() or
    // settle(), which use target_ unchecked.
    void start_target() {
        target_ = std::make_unique<TargetWindow>(xvfb_.name());
        ASSERT_TRUE(target_->wait_ready(10s)) << target_->error();
    }
    // Waits until the listener has applied this generation of the set. Without that, the first key
    // could be pressed before its grab exists and would reach the window. The text must parse, as
    // value() is taken unchecked.
    void block(const char* text) {
        blocking_->insert(parse_hotkey(text).value());
        ASSERT_TRUE(blocking_->wait_applied(blocking_->generation(), 2s));
    }
    void unblock_all() {
        // One wait after the last erase covers them all, and keeps the grabs of one case from
        // withholding the keys of the next.
        for (const auto& h : blocking_->snapshot()) blocking_->erase(h);
        ASSERT_TRUE(blocking_->wait_applied(blocking_->generation(), 2s));
    }
    // Exact key codes, so "Control_R" is the right Control key whatever the keymap says.
    void key(KeySym sym, bool down) {
        // Zero means that the current keymap has no key for this symbol.
        const KeyCode code = XKeysymToKeycode(client_, sym);
        ASSERT_NE(code, 0) << XKeysymToString(sym);
        input_->keycode(code, down);
    }
    // Through XTest's pointer: the server's own mouse has three buttons, and the program never
    // clicks, so only synthetic keys are set aside.
    void button(unsigned number, bool down) {
        XTestFakeButtonEvent(client_, number, down ? True : False, CurrentTime);
        // Keys and clicks travel over different connections. The round trip makes sure the server
        // has handled this click before anything is sent over the other one.
        XSync(client_, False);
    }
    // The same through the XTest devices, as the program's own typing goes out.
    void synthetic_key(KeySym sym, bool down) {
        // Same key code as key() would send, but from another device, and that difference is what
        // the tests about synthetic input rely on.
        XTestFakeKeyEvent(client_, XKeysymToKeycode(client_, sym), down ? True : False, CurrentTime);
        XSync(client_, False);
    }
    // Everything the listener reported within a short quiet period.
    std::vector<KeyEvent> events(std::chrono::milliseconds quiet = 150ms) {
        // The quiet time starts anew with each event, so the call ends that long after the last
        // one and takes at least that long when there is none. Tests also call it just to empty
        // the queue.
        std::vector<KeyEvent> out;
        std::optional<KeyEvent> e;
        while (listener_->recv_timeout(quiet, e) == RecvStatus::Received) out.push_back(*e);
        return out;
    }
    // Reads events until the change of a modifier key arrives, so nothing of it is left to mix
    // with what comes next however late the server delivers it.
    bool wait_modifier(Modifiers flag, bool down, std::chrono::milliseconds timeout = 5s) {
        // Events that don't match are thrown away. Both the modifier and the direction must agree,
        // so a leftover release of Ctrl isn't taken for its press.
        const auto end = std::chrono::steady_clock::now() + timeout;
        std::optional<KeyEvent> e;
        while (std::chrono::steady_clock::now() < end)
            if (listener_->recv_timeout(50ms, e) == RecvStatus::Received && e->changed_modifier == flag &&
                e->is_key_down == down)
                return true;
        return false;
    }
    // Presses a marker key nobody binds and waits for it, so every earlier event has arrived.
    void settle() {
        // The window's log only grows, so earlier markers are counted first and the wait is for
        // one more: after two calls the count is 2 and the third release ends the wait. The
        // listener reports F12 as well, so events read after this call contain it.
        const std::size_t markers = count("F12", false);
        key(XK_F12, true);
        key(XK_F12, false);
        ASSERT_TRUE(target_->wait_for_keys(
            [&](const std::vector<TargetKey>& keys) {
                std::size_t seen = 0;
                for (const auto& k : keys) seen += k.key == "F12" && !k.press;
                return seen > markers;
            },
            5s));
    }
    // Counts over the whole life of the window; tests with several steps compare against an
    // earlier count. Names follow the symbol typed, so K with Shift is "K" and without it "k".
    std::size_t count(const std::string& name, bool press) {
        std::size_t n = 0;
        for (const auto& k : target_->keys())
            if (k.key == name && k.press == press) ++n;
        return n;
    }

    // Declared first and therefore destroyed last, after everything that connects to it.
    sorvi::testing::PrivateXServer xvfb_;
    Display* client_ = nullptr;
    std::unique_ptr<sorvi::testing::PhysicalInput> input_;
    std::shared_ptr<BlockingHotkeys> blocking_ = std::make_shared<BlockingHotkeys>();
    std::unique_ptr<KeyboardListener> listener_;
    std::unique_ptr<TargetWindow> target_;
};

// Each case registers one hotkey, plays its steps on the server's keyboard and compares how many
// presses and releases of one key reached the window.
TEST_F(ListenerX11Test, WithholdsOnlyTheRegisteredCombinations) {
    start_target();
    struct Step {
        KeySym sym;
        bool down;
    };
    struct Case {
        const char* name;
        const char* hotkey;
        std::vector<Step> steps;
        const char* key;  // the key whose events are counted
        std::size_t presses, releases;
    };
    // A one-sided hotkey needs its own side but tolerates the other: with both Super keys down
    // command_left+space still fires. A different modifier makes it pass, so Shift with Ctrl and K
    // delivers "K" once down and once up. Press and release are counted apart because they can
    // part ways: when Control goes up before K, the window gets a release of K without having seen
    // its press.
    const std::vector<Case> cases = {
        {"withheld, key up first", "ctrl+k",
         {{XK_Control_L, true}, {XK_k, true}, {XK_k, false}, {XK_Control_L, false}}, "k", 0, 0},
        {"withheld, modifier up first: its release reaches the application", "ctrl+k",
         {{XK_Control_L, true}, {XK_k, true}, {XK_Control_L, false}, {XK_k, false}}, "k", 0, 1},
        {"the modifier's release always passes", "ctrl+k",
         {{XK_Control_L, true}, {XK_k, true}, {XK_k, false}, {XK_Control_L, false}}, "Control_L", 1, 1},
        {"left only: the right key passes", "ctrl_left+k",
         {{XK_Control_R, true}, {XK_k, true}, {XK_k, false}, {XK_Control_R, false}}, "k", 1, 1},
        {"right only: the right key is withheld", "ctrl_right+k",
         {{XK_Control_R, true}, {XK_k, true}, {XK_k, false}, {XK_Control_R, false}}, "k", 0, 0},
        {"an extra Shift passes", "ctrl+k",
         {{XK_Control_L, true}, {XK_Shift_L, true}, {XK_k, true}, {XK_k, false}, {XK_Shift_L, false},
          {XK_Control_L, false}},
         "K", 1, 1},
        {"unbound passes", "ctrl+k",
         {{XK_Control_L, true}, {XK_j, true}, {XK_j, false}, {XK_Control_L, false}}, "j", 1, 1},
        {"CMD takes either side", "command+space",
         {{XK_Super_R, true}, {XK_space, true}, {XK_space, false}, {XK_Super_R, false}}, "space", 0, 0},
        {"CMD_LEFT refuses the right side", "command_left+space",
         {{XK_Super_R, true}, {XK_space, true}, {XK_space, false}, {XK_Super_R, false}}, "space", 1, 1},
        {"CMD_LEFT with both sides held", "command_left+space",
         {{XK_Super_R, true}, {XK_Super_L, true}, {XK_space, true}, {XK_space, false}, {XK_Super_L, false},
          {XK_Super_R, false}},
         "space", 0, 0},
        {"modifier-only: the press is withheld, the release passes", "command_right",
         {{XK_Super_R, true}, {XK_Super_R, false}}, "Super_R", 0, 1},
        {"modifier-only: another modifier held passes", "command_right",
         {{XK_Shift_L, true}, {XK_Super_R, true}, {XK_Super_R, false}, {XK_Shift_L, false}}, "Super_R", 1, 1},
        {"right option (Alt_R) with a key", "option_right+k",
         {{XK_Alt_R, true}, {XK_k, true}, {XK_k, false}, {XK_Alt_R, false}}, "k", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        block(c.hotkey);
        // The window is shared by all cases, so only the difference belongs to this one.
        const auto before_press = count(c.key, true), before_release = count(c.key, false);
        for (const auto& s : c.steps) key(s.sym, s.down);
        // Without the marker a count of zero could just mean that the key hasn't arrived yet.
        settle();
        EXPECT_EQ(count(c.key, true) - before_press, c.presses);
        EXPECT_EQ(count(c.key, false) - before_release, c.releases);
        unblock_all();
        (void)events(10ms);
    }
}

// The grabbing connection gets no raw events for its own grabs; the observer still does.
TEST_F(ListenerX11Test, WithheldKeysAreStillReported) {
    start_target();
    block("ctrl+k");
    (void)events(20ms);
    key(XK_Control_L, true);
    key(XK_k, true);
    key(XK_k, false);
    key(XK_Control_L, false);
    // The fields are the modifier that changed, the modifiers held after the change, the
    // direction, and the key. Releasing Control therefore reports CTRL_LEFT as changed and NONE as
    // held, while K leaves the first field empty.
    const std::vector<KeyEvent> expected = {
        {M::CTRL_LEFT, M::CTRL_LEFT, true, std::nullopt},
        {std::nullopt, M::CTRL_LEFT, true, Key::K},
        {std::nullopt, M::CTRL_LEFT, false, Key::K},
        {M::CTRL_LEFT, M::NONE, false, std::nullopt},
    };
    // Read before settle(), whose F12 would otherwise be at the end of the list.
    EXPECT_EQ(events(), expected);
    settle();
    EXPECT_EQ(count("k", true), 0u);
}

// No window is needed, as only the reports are checked. Releasing Shift while Alt is still down
// must leave OPT_RIGHT in the held set.
TEST_F(ListenerX11Test, ReportsSideAwareModifiersAndKeys) {
    key(XK_Alt_R, true);
    key(XK_Shift_L, true);
    key(XK_a, true);
    key(XK_a, false);
    key(XK_Shift_L, false);
    key(XK_Alt_R, false);
    const std::vector<KeyEvent> expected = {
        {M::OPT_RIGHT, M::OPT_RIGHT, true, std::nullopt},
        {M::SHIFT_LEFT, M::OPT_RIGHT | M::SHIFT_LEFT, true, std::nullopt},
        {std::nullopt, M::OPT_RIGHT | M::SHIFT_LEFT, true, Key::A},
        {std::nullopt, M::OPT_RIGHT | M::SHIFT_LEFT, false, Key::A},
        {M::SHIFT_LEFT, M::OPT_RIGHT, false, std::nullopt},
        {M::OPT_RIGHT, M::NONE, false, std::nullopt},
    };
    EXPECT_EQ(events(), expected);
}

// Two full taps give two events, not four. The direction tells whether the lock is now on, not
// whether the key is down: the first tap reports true, the second false.
TEST_F(ListenerX11Test, CapsLockReportsItsLockState) {
    key(XK_Caps_Lock, true);
    key(XK_Caps_Lock, false);
    key(XK_Caps_Lock, true);
    key(XK_Caps_Lock, false);
    const std::vector<KeyEvent> expected = {
        {std::nullopt, M::NONE, true, Key::CapsLock},
        {std::nullopt, M::NONE, false, Key::CapsLock},
    };
    EXPECT_EQ(events(), expected);
}

// The left and right buttons are reported only together with a modifier, so ordinary clicking
// stays silent. The middle and side buttons are reported on their own. Buttons 4 and 5 are the
// scroll wheel in X11 and give nothing, with Ctrl or without.
TEST_F(ListenerX11Test, MouseRules) {
    struct Case {
        unsigned button;
        bool with_ctrl;
        std::optional<Key> key;
    };
    const std::vector<Case> cases = {
        {1, false, std::nullopt}, {3, false, std::nullopt}, {1, true, Key::MouseLeft}, {3, true, Key::MouseRight},
        {2, false, Key::MouseMiddle}, {8, false, Key::MouseX1}, {9, false, Key::MouseX2}, {4, false, std::nullopt},
        {5, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.button);
        if (c.with_ctrl) {
            key(XK_Control_L, true);
            // Takes the Control event out of the queue, so that what is collected below comes from
            // the mouse alone.
            ASSERT_TRUE(wait_modifier(M::CTRL_LEFT, true));
        }
        button(c.button, true);
        button(c.button, false);
        // Collected while Control is still down; its release is read separately.
        auto got = events();
        if (c.with_ctrl) {
            key(XK_Control_L, false);
            ASSERT_TRUE(wait_modifier(M::CTRL_LEFT, false));
        }
        if (!c.key) {
            EXPECT_TRUE(got.empty());
            continue;
        }
        const M held = c.with_ctrl ? M::CTRL_LEFT : M::NONE;
        // Both events carry the held modifiers: button 1 with Control gives MouseLeft down and up,
        // each with CTRL_LEFT.
        EXPECT_EQ(got, (std::vector<KeyEvent>{{std::nullopt, held, true, c.key}, {std::nullopt, held, false, c.key}}));
    }
}

TEST_F(ListenerX11Test, KeymapSwitchFollowsTheLabels) {
    start_target();
    // Must be looked up before the switch: under the German map the symbol y belongs to a
    // different physical key.
    const KeyCode us_y = XKeysymToKeycode(client_, XK_y);
    ASSERT_TRUE(sorvi::testing::run_program({"/usr/bin/setxkbmap", "-display", xvfb_.name(), "de"}).has_value());
    // The listener re-reads the map on the server's notice, then redoes its grabs.
    std::this_thread::sleep_for(300ms);
    block("ctrl+z");
    (void)events(50ms);
    // On a German keyboard Z sits where Y is on a US one.
    key(XK_Control_L, true);
    // Sent by code, since looking up a symbol would follow the map and hide the very thing being
    // tested.
    input_->keycode(us_y, true);
    input_->keycode(us_y, false);
    key(XK_Control_L, false);
    const auto got = events();
    // The first event is Control, so the key under test is the second.
    ASSERT_GE(got.size(), 2u);
    EXPECT_EQ(got[1].key, Key::Z);
    settle();
    // Both names are checked, so a key that slipped through is noticed whichever map the window
    // used to name it.
    EXPECT_EQ(count("z", true), 0u);
    EXPECT_EQ(count("y", true), 0u);
}

// The program's own typing goes out through the XTest devices: it never completes a hotkey and is
// never withheld from the application it is typed into, whether the hotkey's modifier comes from
// the same typing or is held on the keyboard.
TEST_F(ListenerX11Test, SyntheticKeysAreNeitherReportedNorWithheld) {
    start_target();
    block("ctrl+k");
    (void)events(20ms);
    for (const bool held_on_keyboard : {false, true}) {
        SCOPED_TRACE(held_on_keyboard ? "Control held on the keyboard" : "Control typed too");
        // Control comes from the real keyboard in one round and from XTest in the other, while K
        // is synthetic in both.
        auto control = [&](bool down) {
            if (held_on_keyboard) key(XK_Control_L, down);
            else synthetic_key(XK_Control_L, down);
        };
        const auto before = count("k", true);
        control(true);
        synthetic_key(XK_k, true);
        synthetic_key(XK_k, false);
        // The click reveals which modifiers the listener believes are held. With Control on the
        // keyboard it is reported as MouseLeft with CTRL_LEFT; with Control merely typed it counts
        // as a plain left click and is not reported.
        button(1, true);
        button(1, false);
        control(false);
        settle();
        EXPECT_EQ(count("k", true) - before, 1u) << "the typed key was withheld";
        // K is missing from both lists. The F12 pair comes from settle(), which ran before the
        // events are read.
        const std::vector<KeyEvent> expected =
            held_on_keyboard ? std::vector<KeyEvent>{{M::CTRL_LEFT, M::CTRL_LEFT, true, std::nullopt},
                                                     {std::nullopt, M::CTRL_LEFT, true, Key::MouseLeft},
                                                     {std::nullopt, M::CTRL_LEFT, false, Key::MouseLeft},
                                                     {M::CTRL_LEFT, M::NONE, false, std::nullopt},
                                                     {std::nullopt, M::NONE, true, Key::F12},
                                                     {std::nullopt, M::NONE, false, Key::F12}}
                             : std::vector<KeyEvent>{{std::nullopt, M::NONE, true, Key::F12},
                                                     {std::nullopt, M::NONE, false, Key::F12}};
        EXPECT_EQ(events(), expected);
    }
}

TEST_F(ListenerX11Test, DroppingTheListenerReleasesItsGrabs) {
    start_target();
    block("ctrl+k");
    // The hotkey stays in blocking_, so a K that now arrives shows that the grabs end with the
    // listener, not with the set. They must be gone when reset() returns, as the keys follow at
    // once.
    listener_.reset();
    key(XK_Control_L, true);
    key(XK_k, true);
    key(XK_k, false);
    key(XK_Control_L, false);
    settle();
    EXPECT_EQ(count("k", true), 1u);
}

TEST(ListenerX11, WithoutXTestAccessibilityIsRefused) {
    // A server without the XTEST extension is treated like a missing permission: create() fails
    // instead of returning a listener that works only in part.
    sorvi::testing::PrivateXServer xvfb({"-extension", "XTEST"});
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    auto listener = KeyboardListener::create(nullptr, {xvfb.name(), {}});
    ASSERT_FALSE(listener.ok());
    EXPECT_EQ(listener.error().message(), kAccessibilityText);
}

// Why the listener keeps two connections: the X server sends no raw events to a client for a key
// its own active grab holds, while every other client still gets them.
TEST(ListenerX11, AGrabbingConnectionGetsNoRawEventsForItsGrab) {
    sorvi::testing::PrivateXServer xvfb;
    ASSERT_TRUE(xvfb.ok()) << xvfb.error();
    // Owns one connection. A failed open leaves display null, which is checked before any other
    // method is used.
    struct Connection {
        Display* display;
        int opcode = 0;
        explicit Connection(const std::string& name) : display(XOpenDisplay(name.c_str())) {}
        ~Connection() {
            if (display) XCloseDisplay(display);
        }
        // Selecting on the master devices reports a press once; with all devices it would come
        // from the slave device as well. The final sync puts the selection into force before
        // another connection starts typing.
        void select_raw_keys() {
            int event, error;
            // The opcode is kept because it is what tells XInput events from those of other
            // extensions later on.
            ASSERT_TRUE(XQueryExtension(display, "XInputExtension", &opcode, &event, &error));
            unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
            XISetMask(bits, XI_RawKeyPress);
            XISetMask(bits, XI_RawKeyRelease);
            XIEventMask mask{XIAllMasterDevices, sizeof(bits), bits};
            XISelectEvents(display, DefaultRootWindow(display), &mask, 1);
            XSync(display, False);
        }
        // Raw key presses of `code` that arrived so far.
        int raw_presses(int code) {
            // The sync brings in what the server has already sent, and XPending then lets the loop
            // end without blocking.
            XSync(display, False);
            int n = 0;
            while (XPending(display)) {
                XEvent ev;
                XNextEvent(display, &ev);
                if (ev.xcookie.type != GenericEvent || ev.xcookie.extension != opcode) continue;
                // Event data fetched here must be freed again below, so the filters that skip an
                // event come before this succeeds.
                if (!XGetEventData(display, &ev.xcookie)) continue;
                const auto* raw = static_cast<XIRawEvent*>(ev.xcookie.data);
                // Events are taken off the queue as they are counted, so a second call counts only
                // newer presses.
                if (ev.xcookie.evtype == XI_RawKeyPress && raw->detail == code) ++n;
                XFreeEventData(display, &ev.xcookie);
            }
            return n;
        }
    };
    Connection grabber(xvfb.name()), watcher(xvfb.name()), typist(xvfb.name());
    ASSERT_TRUE(grabber.display && watcher.display && typist.display);
    grabber.select_raw_keys();
    watcher.select_raw_keys();
    const KeyCode code = XKeysymToKeycode(typist.display, XK_k);
    auto press = [&] {
        XTestFakeKeyEvent(typist.display, code, True, CurrentTime);
        XTestFakeKeyEvent(typist.display, code, False, CurrentTime);
        XSync(typist.display, False);
    };

    // First round without a grab. It proves that both connections do receive raw events, so the
    // zero further down can't come from a failed selection.
    press();
    // Raw events travel asynchronously; wait for the watcher, then both have had their chance.
    auto wait_watcher = [&](int want) {
        // Adds up over the polls, because each one empties the queue. It gives up after 100 tries
        // of 20 ms, about two seconds.
        int seen = 0;
        for (int i = 0; i < 100 && seen < want; ++i) {
            seen += watcher.raw_presses(code);
            if (seen < want) std::this_thread::sleep_for(20ms);
        }
        return seen;
    };
    ASSERT_EQ(wait_watcher(1), 1);
    EXPECT_EQ(grabber.raw_presses(code), 1) << "without a grab both connections see the key";

    // An active grab of the whole keyboard. The asynchronous modes keep key events flowing instead
    // of freezing them until the grabber allows more.
    ASSERT_EQ(XGrabKeyboard(grabber.display, DefaultRootWindow(grabber.display), False, GrabModeAsync,
                            GrabModeAsync, CurrentTime),
              GrabSuccess);
    XSync(grabber.display, False);
    press();
    // The watcher is waited for first: once it has seen the press, a zero at the grabber means the
    // event was held back and isn't just late.
    ASSERT_EQ(wait_watcher(1), 1);
    EXPECT_EQ(grabber.raw_presses(code), 0) << "the grabbing connection saw a raw event for its own grab";
    XUngrabKeyboard(grabber.display, CurrentTime);
    XSync(grabber.display, False);
}

}  // namespace
}  // namespace gruvo_keys
