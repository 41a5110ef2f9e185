// Bindings registered through the shell implementation on the X11 layer of a private X server;
// key presses come from the server's own keyboard (support/x11/physical_input.hpp) and reach the router, whose "test" action logs each event.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

// Before the X headers, whose Status macro would change their declarations.
#include "platform/linux/x11_global_shortcuts.hpp"
#include "settings/settings_fixture.hpp"
#include "shortcut/shell_impl.hpp"
#include "support/log_capture.hpp"
#include "support/x11/physical_input.hpp"
#include "support/x_server.hpp"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>
#undef Status

using namespace std::chrono_literals;

namespace sorvi::shortcut::shell_impl {
namespace {

settings::ShortcutBinding binding(std::string id, std::string text) {
    return {id, id, "", text, text, settings::ShortcutType::Custom};
}

class ShellShortcutsX11Test : public settings::testing::SettingsTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(xvfb_.ok());
        auto layer = platform::X11GlobalShortcuts::create(xvfb_.name());
        ASSERT_TRUE(layer.ok()) << layer.error();
        app().manage<platform::GlobalShortcuts>(*layer);
        input_ = std::make_unique<sorvi::testing::PhysicalInput>(xvfb_.name());
        ASSERT_TRUE(input_->ok()) << input_->error();
    }
    void TearDown() override {
        app_.reset();  // ends the layer, and with it its grabs, before the server goes
        input_.reset();
    }

    void key(KeySym sym, bool down) { ASSERT_TRUE(input_->key(sym, down)); }
    void chord(std::initializer_list<KeySym> syms) {
        for (auto s : syms) key(s, true);
        for (auto it = std::rbegin(syms); it != std::rend(syms); ++it) key(*it, false);
    }
    // Waits (at most 5 s) until a log line holds `text`.
    bool logged(const sorvi::testing::LogCapture& logs, const std::string& text) {
        const auto deadline = std::chrono::steady_clock::now() + 5s;
        while (!logs.contains(text) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
        return logs.contains(text);
    }

    sorvi::testing::PrivateXServer xvfb_;
    std::unique_ptr<sorvi::testing::PhysicalInput> input_;
};

TEST_F(ShellShortcutsX11Test, PressAndReleaseReachTheRouter) {
    sorvi::testing::LogCapture logs;
    ASSERT_TRUE(register_shell_shortcut(app(), binding("test", "ctrl+shift+k")).ok());
    chord({XK_Control_L, XK_Shift_L, XK_k});
    EXPECT_TRUE(logged(logs, "Shortcut ID 'test': Started - ctrl+shift+k"));
    EXPECT_TRUE(logged(logs, "Shortcut ID 'test': Stopped - ctrl+shift+k"));

    auto again = register_shell_shortcut(app(), binding("test", "ctrl+shift+k"));
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "Shortcut 'ctrl+shift+k' is already in use");
}

TEST_F(ShellShortcutsX11Test, ACombinationAnotherClientGrabbedIsRefused) {
    auto other = platform::X11GlobalShortcuts::create(xvfb_.name());
    ASSERT_TRUE(other.ok());
    auto k = platform::parse_shortcut("ctrl+shift+k");
    ASSERT_TRUE((*other)->register_shortcut(*k, [](const platform::Shortcut&, platform::ShortcutState) {}).ok());

    auto refused = register_shell_shortcut(app(), binding("test", "ctrl+shift+k"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(),
              "Couldn't register shortcut 'ctrl+shift+k': another application has grabbed this key combination");
    EXPECT_TRUE((*other)->is_registered(*k));

    // Once removed here, another client can take it.
    ASSERT_TRUE((*other)->unregister_shortcut(*k).ok());
    ASSERT_TRUE(register_shell_shortcut(app(), binding("test", "ctrl+shift+k")).ok());
    ASSERT_TRUE(unregister_shell_shortcut(app(), binding("test", "ctrl+shift+k")).ok());
    EXPECT_TRUE((*other)->register_shortcut(*k, [](const platform::Shortcut&, platform::ShortcutState) {}).ok());
}

}  // namespace
}  // namespace sorvi::shortcut::shell_impl
