/*
 * Checks how shortcut texts are validated, registered and removed through the shell's global
 * shortcut layer, with a scripted layer standing in for the desktop. A binding's text passes
 * validation and parsing before the layer is called, so the tests compare the returned error, the
 * log record and the layer's call counts to show where a refusal happened. The fixture shares one
 * layer between the app and the test, which lets a test script the next failure and read back what
 * is registered. Later tests build on single registrations: start-up picks bindings from the
 * settings, and the cancel binding is added and removed separately.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/scripted_global_shortcuts.hpp"
#include "settings/settings.hpp"
#include "settings/settings_fixture.hpp"
#include "shortcut/shell_impl.hpp"
#include "support/log_capture.hpp"

namespace sorvi::shortcut::shell_impl {
namespace {

using platform::ScriptedGlobalShortcuts;
using sorvi::testing::LogCapture;
using Strings = std::vector<std::string>;

// Compared as the whole error text, so a change of wording in the implementation has to be made
// here too.
constexpr const char* kFnMessage = "The 'fn' key is not supported by global shortcuts";
constexpr const char* kMainKeyMessage =
    "A global shortcut must include a main key (a letter, number, F-key, etc.) in addition to modifiers";

// Puts the same text in both shortcut fields and the id in both name fields, so a test needs to
// give just an id and a combination.
settings::ShortcutBinding binding(std::string id, std::string text,
                                  settings::ShortcutType type = settings::ShortcutType::Custom) {
    return {id, id, "", text, text, type};
}

// An empty expected message means the text is accepted. The fn rule wins over the others: "Fn+F5"
// is refused although F5 is a main key, and "fn" alone gets the fn message instead of the one
// about a missing main key. "command_right" passes on its own as a main key, while "ctrl_right" is
// unknown to the parser.
TEST(ValidateShellShortcut, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"ctrl+shift+k", ""},
        {"ctrl+shift", kMainKeyMessage},
        {"Control + ALT + Super + option + cmd + win + meta + windows + command", kMainKeyMessage},
        // Read as registration reads it: what the parser refuses never passes.
        {"ctrl+", "Failed to parse shortcut 'ctrl+': 'ctrl+' has an empty part between '+' signs or at an end"},
        {"ctrl+nosuchkey", "Failed to parse shortcut 'ctrl+nosuchkey': unknown key 'nosuchkey'"},
        {"ctrl_left+option_left+d", "Failed to parse shortcut 'ctrl_left+option_left+d': unknown key 'ctrl_left'"},
        {"ctrl_right", "Failed to parse shortcut 'ctrl_right': unknown key 'ctrl_right'"},
        {"Fn+F5", kFnMessage},
        {"fn", kFnMessage},
        {"cmd+Function+a", kFnMessage},
        {"FUNCTION", kFnMessage},
        {"   ", "Shortcut cannot be empty"},
        {"", "Shortcut cannot be empty"},
        {"command_right", ""},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto result = validate_shell_shortcut(text);
        // Maps success to an empty string, so one comparison covers accepted and refused texts.
        EXPECT_EQ(result.ok() ? std::string() : result.error(), message);
    }
}

class ShellShortcutsTest : public settings::testing::SettingsTest {
protected:
    // Runs after the base class has made the app and after layer_ has been initialised, so the
    // layer is in place before a test registers anything.
    ShellShortcutsTest() { app().manage<platform::GlobalShortcuts>(layer_); }
    // The layer's handlers hold the app; drop them before the app goes.
    ~ShellShortcutsTest() override { app_.reset(); }

    void change_settings(const std::function<void(settings::AppSettings&)>& change) {
        ASSERT_TRUE(settings::update_settings(app(), change).ok());
    }

    // Shared with the app, so the test can script failures and read counts on the same object that
    // the code under test calls.
    std::shared_ptr<ScriptedGlobalShortcuts> layer_ = std::make_shared<ScriptedGlobalShortcuts>();
};

// The level tells the two kinds of refusal apart: texts that break a shortcut rule are warnings,
// texts the parser cannot read are errors.
TEST_F(ShellShortcutsTest, RegisterRefusalsLeaveTheLayerUntouched) {
    struct Case {
        std::string text;
        std::string message;
        log::Level level;
    };
    const std::vector<Case> cases = {
        {"   ", "Shortcut cannot be empty", log::Level::Warn},
        {"fn+f5", kFnMessage, log::Level::Warn},
        {"ctrl+shift", kMainKeyMessage, log::Level::Warn},
        {"ctrl+", "Failed to parse shortcut 'ctrl+': 'ctrl+' has an empty part between '+' signs or at an end",
         log::Level::Error},
        {"ctrl+nosuchkey", "Failed to parse shortcut 'ctrl+nosuchkey': unknown key 'nosuchkey'", log::Level::Error},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogCapture logs;
        auto result = register_shell_shortcut(app(), binding("transcribe", c.text));
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error(), c.message);
        auto lines = logs.find(c.message);
        // One record per refusal. The search is for the returned error text, so this also ties the
        // log to what the caller receives.
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].target, kLogTarget);
        // The rule messages do not say which shortcut they are about, so the log line must add the
        // quoted text. Parse errors already contain it.
        if (c.level == log::Level::Warn) {
            EXPECT_NE(lines[0].message.find("'" + c.text + "'"), std::string::npos);
        }
    }
    // Counted over all the cases together: not one of the refused texts got as far as the layer.
    EXPECT_EQ(layer_->register_calls(), 0);
    EXPECT_TRUE(layer_->registered().empty());
}

TEST_F(ShellShortcutsTest, ACombinationHeldAlreadyIsInUse) {
    ASSERT_TRUE(register_shell_shortcut(app(), binding("transcribe", "ctrl+shift+k")).ok());
    LogCapture logs;
    // Another binding with the same combination, written differently, and the same binding again.
    for (const auto& b : {binding("transcribe_2", "Shift+Ctrl+K"), binding("transcribe", "ctrl+shift+k")}) {
        auto again = register_shell_shortcut(app(), b);
        ASSERT_FALSE(again.ok());
        EXPECT_EQ(again.error(), "Shortcut '" + b.current_binding + "' is already in use");
        // The two rounds share one capture, but their messages quote different texts, so each is
        // found once.
        ASSERT_EQ(logs.find(again.error()).size(), 1u);
        EXPECT_EQ(logs.find(again.error())[0].level, log::Level::Warn);
    }
    EXPECT_EQ(layer_->registered(), Strings{"ctrl+shift+k"});
    // The count stays at the first registration, so the collision is noticed before the layer is
    // asked to register.
    EXPECT_EQ(layer_->register_calls(), 1);
}

TEST_F(ShellShortcutsTest, TheLayersRefusalIsReported) {
    // Makes just the next registration fail. The layer's reason must reach the caller behind a
    // prefix that names the shortcut.
    layer_->fail_next_register("another application has grabbed this key combination");
    LogCapture logs;
    auto result = register_shell_shortcut(app(), binding("transcribe", "ctrl+shift+k"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(),
              "Couldn't register shortcut 'ctrl+shift+k': another application has grabbed this key combination");
    EXPECT_EQ(logs.find(result.error()).at(0).level, log::Level::Error);
    EXPECT_TRUE(layer_->registered().empty());
}

TEST_F(ShellShortcutsTest, WithoutTheLayerNothingRegisters) {
    start_app();  // a fresh app without the layer
    auto result = register_shell_shortcut(app(), binding("transcribe", "ctrl+k"));
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), "Couldn't register shortcut 'ctrl+k': global shortcuts are not available");
    // Removal needs the layer as much as registration does and has to return an error of its own
    // instead of passing silently.
    auto removed = unregister_shell_shortcut(app(), binding("transcribe", "ctrl+k"));
    ASSERT_FALSE(removed.ok());
    EXPECT_EQ(removed.error(), "Failed to unregister shortcut 'ctrl+k': global shortcuts are not available");
}

TEST_F(ShellShortcutsTest, Unregister) {
    ASSERT_TRUE(register_shell_shortcut(app(), binding("transcribe", "alt+space")).ok());

    LogCapture logs;
    // "alt+space" is the registered text; "spacebar" is no key name the parser knows, so the
    // removal fails before a combination exists to look up.
    auto unparsable = unregister_shell_shortcut(app(), binding("transcribe", "alt+spacebar"));
    ASSERT_FALSE(unparsable.ok());
    EXPECT_EQ(unparsable.error(), "Failed to parse shortcut 'alt+spacebar' for unregistration: unknown key 'spacebar'");
    EXPECT_EQ(logs.find(unparsable.error()).at(0).level, log::Level::Error);
    // No validation step: a modifiers-only text goes to the parser and fails there.
    EXPECT_EQ(unregister_shell_shortcut(app(), binding("transcribe", "alt")).error(),
              "Failed to parse shortcut 'alt' for unregistration: a key is missing besides the modifiers");
    // Both failures above came from parsing, so the layer has not been asked to remove anything
    // yet.
    EXPECT_EQ(layer_->unregister_calls(), 0);

    // A removal the layer refuses leaves the shortcut registered, which is why the next attempt
    // can succeed.
    layer_->fail_next_unregister("the X display connection was lost");
    auto refused = unregister_shell_shortcut(app(), binding("transcribe", "alt+space"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Failed to unregister shortcut 'alt+space': the X display connection was lost");

    // "option" is read as alt, so this removes what was registered as "alt+space". The same call
    // made again fails because nothing is left to remove.
    EXPECT_TRUE(unregister_shell_shortcut(app(), binding("transcribe", "option+space")).ok());
    EXPECT_TRUE(layer_->registered().empty());
    EXPECT_FALSE(unregister_shell_shortcut(app(), binding("transcribe", "option+space")).ok());
}

// Each case edits the default bindings and compares everything registered at start-up. The
// expected lists are in text order of the combinations, not of the binding ids: "ctrl+f10" stands
// before "ctrl+f9" because '1' sorts before '9'.
TEST_F(ShellShortcutsTest, InitRegistersTheBindingsActiveOutsideADictation) {
    struct Case {
        std::string name;
        bool post_process;
        std::function<void(settings::BindingMap&)> change;
        Strings registered;
    };
    const std::vector<Case> cases = {
        {"defaults", false, [](settings::BindingMap&) {}, {"command_right"}},
        {"post-processing on", true, [](settings::BindingMap&) {}, {"alt+shift+space", "command_right"}},
        {"secondary bindings", true,
         [](settings::BindingMap& b) {
             b["transcribe_2"] = binding("transcribe_2", "ctrl+f9");
             b["transcribe_with_post_process_2"] = binding("transcribe_with_post_process_2", "ctrl+f10");
         },
         {"alt+shift+space", "command_right", "ctrl+f10", "ctrl+f9"}},
        {"secondary post-processing binding while off", false,
         [](settings::BindingMap& b) {
             // The post-processing switch governs the secondary binding too: with it off, ctrl+f10
             // stays unregistered although the binding is complete.
             b["transcribe_with_post_process_2"] = binding("transcribe_with_post_process_2", "ctrl+f10");
         },
         {"command_right"}},
        {"type none and empty text", true,
         [](settings::BindingMap& b) {
             // Two separate reasons to skip a binding: type None even though its text is still
             // there, and an empty text. Post-processing is on in this case, so the empty text and
             // not the switch keeps the second one out.
             b["transcribe"].shortcut_type = settings::ShortcutType::None;
             b["transcribe_with_post_process"].current_binding = "";
             b["test"] = binding("test", "ctrl+t");
         },
         {"ctrl+t"}},
        {"a failure does not stop the others", false,
         [](settings::BindingMap& b) {
             // "ctrl+shift" has no main key and fails validation; the default binding and the two
             // valid additions must be registered all the same.
             b["a_first"] = binding("a_first", "ctrl+shift");
             b["test"] = binding("test", "ctrl+t");
             b["z_last"] = binding("z_last", "ctrl+z");
         },
         {"command_right", "ctrl+t", "ctrl+z"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new layer for each case, since registrations left from the previous one would show up
        // in the comparison. It has to be given to the new app before start-up registration runs.
        layer_ = std::make_shared<ScriptedGlobalShortcuts>();
        start_app();
        app().manage<platform::GlobalShortcuts>(layer_);
        change_settings([&](settings::AppSettings& s) {
            s.post_process_enabled = c.post_process;
            s.bindings = settings::default_bindings();  // the store file outlives each app
            c.change(s.bindings);
        });
        init_shell_shortcuts(app());
        EXPECT_EQ(layer_->registered(), c.registered);
    }
}

TEST_F(ShellShortcutsTest, InitLogsEachFailure) {
    change_settings([](settings::AppSettings& s) { s.bindings["a_first"] = binding("a_first", "ctrl+shift"); });
    LogCapture logs;
    init_shell_shortcuts(app());
    // Start-up has no caller to return an error to, so the log names the binding id along with the
    // reason.
    auto lines = logs.find("Failed to register shortcut a_first during init: " + std::string(kMainKeyMessage));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    // The cancel binding is never registered at init.
    EXPECT_EQ(layer_->registered(), Strings{"command_right"});
}

TEST_F(ShellShortcutsTest, CancelBindingTasks) {
    // As the shell's cancel-binding hook.
    cancel_binding_change(app(), actions::CancelBindingChange::Register);
    // The layer reports the combination in its own spelling, "esc", while the messages quote the
    // settings' text, 'escape'.
    EXPECT_EQ(layer_->registered(), Strings{"esc"});
    cancel_binding_change(app(), actions::CancelBindingChange::Unregister);
    EXPECT_TRUE(layer_->registered().empty());

    // A removal that fails is logged by the removal only.
    {
        LogCapture logs;
        unregister_cancel_shortcut(app());
        EXPECT_EQ(logs.find("Failed to unregister shortcut 'escape': this key combination is not registered").size(), 1u);
    }
    // An empty text is not skipped here: it fails validation and is logged.
    change_settings([](settings::AppSettings& s) {
        s.bindings["cancel"].current_binding = "";
        // Type None is set as well, and the attempt still gets as far as validation: neither
        // condition that makes start-up skip a binding applies to the cancel task.
        s.bindings["cancel"].shortcut_type = settings::ShortcutType::None;
    });
    {
        LogCapture logs;
        register_cancel_shortcut(app());
        EXPECT_EQ(logs.find("Failed to register cancel shortcut: Shortcut cannot be empty").size(), 1u);
    }
    // Without a cancel binding both tasks do nothing.
    change_settings([](settings::AppSettings& s) { s.bindings.erase("cancel"); });
    // Adding both counters covers both tasks with one comparison: a call of either kind would
    // raise the sum.
    const int calls = layer_->register_calls() + layer_->unregister_calls();
    register_cancel_shortcut(app());
    unregister_cancel_shortcut(app());
    EXPECT_EQ(layer_->register_calls() + layer_->unregister_calls(), calls);
}

}  // namespace
}  // namespace sorvi::shortcut::shell_impl
