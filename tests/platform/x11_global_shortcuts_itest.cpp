// The X11 global-shortcut layer against an X server of each test's own: key presses come from
// the server's own keyboard (support/x11/physical_input.hpp), other clients are further
// connections (or further layers) to the same server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <ostream>
#include <thread>
#include <string>
#include <vector>

// Before the X headers, whose Status macro would change its declarations.
#include "platform/linux/x11_global_shortcuts.hpp"
#include "support/target_window.hpp"
#include "support/x11/physical_input.hpp"
#include "support/x_server.hpp"

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
#undef Status


using namespace std::chrono_literals;
using namespace sorvi::platform;

namespace {

struct Fired {
    std::string text;
    bool pressed;
    bool operator==(const Fired&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Fired& f) { return os << f.text << (f.pressed ? " down" : " up"); }

// Records what a handler receives, from the layer's thread.
class Recorder {
public:
    ShortcutHandler handler() {
        return [this](const Shortcut& s, ShortcutState state) {
            std::lock_guard lock(mutex_);
            fired_.push_back({shortcut_text(s), state == ShortcutState::Pressed});
            changed_.notify_all();
        };
    }
    // Waits (at most 5 s) until `count` events arrived; returns what arrived.
    std::vector<Fired> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, 5s, [&] { return fired_.size() >= count; });
        return fired_;
    }
    std::vector<Fired> now() {
        std::lock_guard lock(mutex_);
        return fired_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Fired> fired_;
};

// A client that types on the keyboard and grabs keys of its own.
class Client {
public:
    explicit Client(const std::string& display) : display_(XOpenDisplay(display.c_str())), input_(display) {}
    ~Client() {
        if (display_) XCloseDisplay(display_);
    }
    bool ok() const { return display_ != nullptr && input_.ok(); }
    Display* display() const { return display_; }

    KeyCode code(KeySym sym) const { return XKeysymToKeycode(display_, sym); }
    void key(KeySym sym, bool down) { key_code(code(sym), down); }
    void key_code(KeyCode code, bool down) { input_.keycode(code, down); }
    // Presses the keys in order, then releases them in reverse order.
    void chord(const std::vector<KeySym>& syms) {
        for (auto s : syms) key(s, true);
        for (auto it = syms.rbegin(); it != syms.rend(); ++it) key(*it, false);
    }
    // The same through the XTest devices, as synthetic input (a program's typing) comes.
    void synthetic_key(KeySym sym, bool down) {
        XTestFakeKeyEvent(display_, code(sym), down ? True : False, CurrentTime);
        XSync(display_, False);
    }
    void synthetic_chord(const std::vector<KeySym>& syms) {
        for (auto s : syms) synthetic_key(s, true);
        for (auto it = syms.rbegin(); it != syms.rend(); ++it) synthetic_key(*it, false);
    }
    // A checked grab on the root window; returns the X error code, 0 when granted.
    int grab(KeyCode code, unsigned modifiers) {
        auto* c = XGetXCBConnection(display_);
        auto cookie = xcb_grab_key_checked(c, 0, DefaultRootWindow(display_), static_cast<std::uint16_t>(modifiers),
                                           code, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
        xcb_generic_error_t* e = xcb_request_check(c, cookie);
        const int code_out = e ? e->error_code : 0;
        std::free(e);
        return code_out;
    }

private:
    Display* display_;
    sorvi::testing::PhysicalInput input_;
};

Shortcut parsed(const char* text) {
    auto s = parse_shortcut(text);
    EXPECT_TRUE(s.ok()) << text;
    return *s;
}

class X11GlobalShortcutsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok()) << "Xvfb did not start";
        auto layer = X11GlobalShortcuts::create(xvfb_.name());
        ASSERT_TRUE(layer.ok()) << layer.error();
        layer_ = *layer;
        ASSERT_TRUE(client_.ok());
    }

    std::shared_ptr<X11GlobalShortcuts> another_layer() {
        auto layer = X11GlobalShortcuts::create(xvfb_.name());
        EXPECT_TRUE(layer.ok());
        return layer.ok() ? *layer : nullptr;
    }

    sorvi::testing::PrivateXServer xvfb_;
    std::shared_ptr<X11GlobalShortcuts> layer_;
    Client client_{xvfb_.name()};
    Recorder recorder_;
};

const std::vector<KeySym> kCtrlShiftK = {XK_Control_L, XK_Shift_L, XK_k};

TEST_F(X11GlobalShortcutsTest, PressAndReleaseFireOnceEach) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    EXPECT_TRUE(layer_->is_registered(parsed("Shift+Ctrl+K")));
    client_.chord(kCtrlShiftK);
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<Fired>{{"ctrl+shift+k", true}, {"ctrl+shift+k", false}}));
}

TEST_F(X11GlobalShortcutsTest, OtherModifiersAndKeysDoNotFire) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    client_.chord({XK_Control_L, XK_k});
    client_.chord({XK_Control_L, XK_Shift_L, XK_Alt_L, XK_k});
    client_.chord({XK_Control_L, XK_Shift_L, XK_j});
    // A marker registration shows that the events before it were all handled.
    ASSERT_TRUE(layer_->register_shortcut(parsed("f5"), recorder_.handler()).ok());
    client_.chord({XK_F5});
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<Fired>{{"f5", true}, {"f5", false}}));
}

// The program's own typing goes out through the XTest keyboard: a combination it types never
// fires, with its modifiers typed too or held on the keyboard, and still reaches the focused
// application.
TEST_F(X11GlobalShortcutsTest, SyntheticKeysDoNotFireAndReachTheApplication) {
    sorvi::testing::TargetWindow target(xvfb_.name());
    ASSERT_TRUE(target.wait_ready(10s)) << target.error();
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    client_.synthetic_chord(kCtrlShiftK);
    client_.key(XK_Control_L, true);
    client_.key(XK_Shift_L, true);
    client_.synthetic_chord({XK_k});
    client_.key(XK_Shift_L, false);
    client_.key(XK_Control_L, false);
    ASSERT_TRUE(layer_->register_shortcut(parsed("f5"), recorder_.handler()).ok());
    client_.chord({XK_F5});
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<Fired>{{"f5", true}, {"f5", false}}));
    const unsigned ctrl_shift = sorvi::testing::kControlMask | sorvi::testing::kShiftMask;
    auto typed = [&](const std::vector<sorvi::testing::TargetKey>& keys) {
        std::size_t n = 0;
        for (const auto& k : keys) n += k.press && k.key == "K" && k.state == ctrl_shift;
        return n == 2;
    };
    EXPECT_TRUE(target.wait_for_keys(typed, 5s)) << target.presses("K", ctrl_shift) << " of the 2 typed presses arrived";
    // A person's press stays with the shortcut.
    client_.chord(kCtrlShiftK);
    EXPECT_EQ(recorder_.wait_for(4).size(), 4u);
    client_.chord({XK_F5});
    recorder_.wait_for(6);
    EXPECT_EQ(target.presses("K", ctrl_shift), 2u);
}

// While a person holds the shortcut (a dictation being recorded), keys the program sends go on to
// the focused application: the paste of the previous dictation among them. The shortcut's own
// key never reaches it, its repeats included, also while the paste has let go of the modifiers.
TEST_F(X11GlobalShortcutsTest, WhileAPersonHoldsTheShortcutSentKeysReachTheApplication) {
    sorvi::testing::TargetWindow target(xvfb_.name());
    ASSERT_TRUE(target.wait_ready(10s)) << target.error();
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    // The server's own auto-repeat of the person's keyboard, begun soon.
    const int keyboard = sorvi::testing::physical_keyboard_id(client_.display());
    ASSERT_GE(keyboard, 0);
    ASSERT_TRUE(XkbSetAutoRepeatRate(client_.display(), static_cast<unsigned>(keyboard), 50, 20));
    XSync(client_.display(), False);
    client_.key(XK_Control_L, true);
    client_.key(XK_Shift_L, true);
    client_.key(XK_k, true);
    ASSERT_EQ(recorder_.wait_for(1), (std::vector<Fired>{{"ctrl+shift+k", true}}));
    std::this_thread::sleep_for(200ms);
    // A paste lets go of the modifiers under the finger around its keystroke, presses its own,
    // and gives them back: the key repeats under each of these states.
    client_.synthetic_key(XK_Shift_L, false);
    client_.synthetic_key(XK_Control_L, false);
    std::this_thread::sleep_for(200ms);
    client_.synthetic_key(XK_Control_L, true);
    std::this_thread::sleep_for(200ms);
    client_.synthetic_key(XK_Shift_L, true);
    // Its keystroke (any key pressed ends the auto-repeat).
    client_.synthetic_chord({XK_F2});
    const unsigned ctrl_shift = sorvi::testing::kControlMask | sorvi::testing::kShiftMask;
    auto sent = [&](const std::vector<sorvi::testing::TargetKey>& keys) {
        for (const auto& k : keys)
            if (k.press && k.key == "F2" && k.state == ctrl_shift) return true;
        return false;
    };
    EXPECT_TRUE(target.wait_for_keys(sent, 5s)) << "F2 pressed " << target.presses("F2", ctrl_shift) << " times";
    client_.key(XK_k, false);
    client_.key(XK_Shift_L, false);
    client_.key(XK_Control_L, false);
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<Fired>{{"ctrl+shift+k", true}, {"ctrl+shift+k", false}}));
    // Held again: the next press fires again.
    client_.chord(kCtrlShiftK);
    EXPECT_EQ(recorder_.wait_for(4).size(), 4u);
    for (const auto& k : target.keys()) EXPECT_FALSE(k.press && (k.key == "k" || k.key == "K")) << k.key;
}

TEST_F(X11GlobalShortcutsTest, HeldKeyGivesOnePressAndItsReleaseFollowsLateModifiers) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    client_.key(XK_Control_L, true);
    client_.key(XK_Shift_L, true);
    // Pressing a key that is down is the server's auto-repeat.
    for (int i = 0; i < 4; ++i) client_.key(XK_k, true);
    // The modifiers go up first; the key's release still ends the press.
    client_.key(XK_Shift_L, false);
    client_.key(XK_Control_L, false);
    client_.key(XK_k, false);
    EXPECT_EQ(recorder_.wait_for(2), (std::vector<Fired>{{"ctrl+shift+k", true}, {"ctrl+shift+k", false}}));
    // And the next press fires again.
    client_.chord(kCtrlShiftK);
    EXPECT_EQ(recorder_.wait_for(4).size(), 4u);
}

TEST_F(X11GlobalShortcutsTest, FiresWithCapsLockOrNumLockOn) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    for (KeySym lock : {XK_Caps_Lock, XK_Num_Lock}) {
        SCOPED_TRACE(lock == XK_Caps_Lock ? "CapsLock" : "NumLock");
        const auto before = recorder_.now().size();
        client_.chord({lock});  // on
        client_.chord(kCtrlShiftK);
        client_.chord({lock});  // off again
        EXPECT_EQ(recorder_.wait_for(before + 2).size(), before + 2);
    }
    client_.chord({XK_Caps_Lock});
    client_.chord({XK_Num_Lock});
    client_.chord(kCtrlShiftK);
    client_.chord({XK_Caps_Lock});
    client_.chord({XK_Num_Lock});
    EXPECT_EQ(recorder_.wait_for(6).size(), 6u);
}

TEST_F(X11GlobalShortcutsTest, RegisteringTwiceAndRemovingUnknownFail) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    auto again = layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler());
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "this key combination is already registered");
    EXPECT_FALSE(layer_->unregister_shortcut(parsed("ctrl+j")).ok());
    // The first registration keeps working.
    client_.chord(kCtrlShiftK);
    EXPECT_EQ(recorder_.wait_for(2).size(), 2u);
}

TEST_F(X11GlobalShortcutsTest, AComboAnotherClientHoldsIsRefusedAndTheClientKeepsIt) {
    auto other = another_layer();
    ASSERT_TRUE(other);
    Recorder other_recorder;
    ASSERT_TRUE(other->register_shortcut(parsed("ctrl+shift+k"), other_recorder.handler()).ok());

    auto refused = layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "another application has grabbed this key combination");
    EXPECT_FALSE(layer_->is_registered(parsed("ctrl+shift+k")));

    client_.chord(kCtrlShiftK);
    EXPECT_EQ(other_recorder.wait_for(2).size(), 2u);
    EXPECT_TRUE(recorder_.now().empty());

    // Once the other client lets go, the combination can be registered here.
    ASSERT_TRUE(other->unregister_shortcut(parsed("ctrl+shift+k")).ok());
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    client_.chord(kCtrlShiftK);
    EXPECT_EQ(recorder_.wait_for(2).size(), 2u);
}

TEST_F(X11GlobalShortcutsTest, APartlyHeldComboLeavesNoGrabOfOursBehind) {
    // The other client holds only the CapsLock variant.
    const KeyCode k = client_.code(XK_k);
    ASSERT_EQ(client_.grab(k, ControlMask | ShiftMask | LockMask), 0);
    auto refused = layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler());
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "another application has grabbed this key combination");
    // Every other variant is free again: the other client can take them all.
    for (unsigned variant : {0u, unsigned(Mod2Mask), unsigned(Mod2Mask | LockMask)})
        EXPECT_EQ(client_.grab(k, ControlMask | ShiftMask | variant), 0) << variant;
}

TEST_F(X11GlobalShortcutsTest, AfterUnregisterOrEndAnotherClientCanGrab) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    const KeyCode k = client_.code(XK_k);
    EXPECT_EQ(client_.grab(k, ControlMask | ShiftMask), BadAccess);
    ASSERT_TRUE(layer_->unregister_shortcut(parsed("ctrl+shift+k")).ok());
    EXPECT_EQ(client_.grab(k, ControlMask | ShiftMask), 0);
    EXPECT_FALSE(layer_->is_registered(parsed("ctrl+shift+k")));

    ASSERT_TRUE(layer_->register_shortcut(parsed("alt+j"), recorder_.handler()).ok());
    layer_.reset();
    EXPECT_EQ(client_.grab(client_.code(XK_j), Mod1Mask), 0);
}

TEST_F(X11GlobalShortcutsTest, TheRightSuperKeyAloneAndTheKeypadPlus) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("command_right"), recorder_.handler()).ok());
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+numpad +"), recorder_.handler()).ok());
    client_.chord({XK_Super_R});
    client_.chord({XK_Control_L, XK_KP_Add});
    EXPECT_EQ(recorder_.wait_for(4), (std::vector<Fired>{{"command_right", true},
                                                          {"command_right", false},
                                                          {"ctrl+numpad +", true},
                                                          {"ctrl+numpad +", false}}));
}

TEST_F(X11GlobalShortcutsTest, GrabsFollowTheKeymap) {
    ASSERT_TRUE(layer_->register_shortcut(parsed("ctrl+shift+k"), recorder_.handler()).ok());
    Display* d = client_.display();
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(d, &min_code, &max_code);
    // A keycode that gives nothing takes over "k"; the old key gives nothing any more.
    KeyCode spare = 0;
    for (int code = max_code; code >= min_code && !spare; --code) {
        int per = 0;
        KeySym* syms = XGetKeyboardMapping(d, static_cast<KeyCode>(code), 1, &per);
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && syms[i] == NoSymbol;
        XFree(syms);
        if (empty) spare = static_cast<KeyCode>(code);
    }
    ASSERT_NE(spare, 0);
    const KeyCode old_k = client_.code(XK_k);
    KeySym k_syms[] = {XK_k, XK_K};
    KeySym none[] = {NoSymbol, NoSymbol};
    XChangeKeyboardMapping(d, spare, 2, k_syms, 1);
    XChangeKeyboardMapping(d, old_k, 2, none, 1);
    XSync(d, False);

    // The layer sees the change on its own thread; press until it has grabbed the new key.
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (recorder_.now().empty() && std::chrono::steady_clock::now() < deadline) {
        client_.key(XK_Control_L, true);
        client_.key(XK_Shift_L, true);
        client_.key_code(spare, true);
        client_.key_code(spare, false);
        client_.key(XK_Shift_L, false);
        client_.key(XK_Control_L, false);
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_FALSE(recorder_.now().empty());
    EXPECT_EQ(recorder_.now().front(), (Fired{"ctrl+shift+k", true}));
    // The old key is no longer grabbed by the layer.
    EXPECT_EQ(client_.grab(old_k, ControlMask | ShiftMask), 0);
}

TEST(X11GlobalShortcutsOpen, FailsForADisplayThatDoesNotAnswer) {
    auto layer = X11GlobalShortcuts::create(":65000");
    ASSERT_FALSE(layer.ok());
    EXPECT_EQ(layer.error(), "Failed to open the X display ':65000'");
}

}  // namespace
