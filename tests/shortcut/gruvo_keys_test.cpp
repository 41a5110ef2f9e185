// The event-tap implementation and the shortcut commands, called as the settings page calls
// them: through the dispatcher, with the hotkey library reading a scripted keyboard.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

#include "commands/commands.hpp"
#include "commands/shortcuts.hpp"
#include "platform/scripted_global_shortcuts.hpp"
#include "settings/defaults.hpp"
#include "settings/settings.hpp"
#include "settings/settings_fixture.hpp"
#include "shortcut/gruvo_keys.hpp"
#include "shortcut/key_capture.hpp"
#include "shortcut/setup.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_key_source.hpp"

namespace sorvi::shortcut::gruvo_keys {
namespace {

namespace gk = ::gruvo_keys;
using gk::Key;
using M = gk::Modifiers;
using Json = shell::Json;
using settings::KeyboardImplementation;
using settings::ShortcutType;
using sorvi::testing::KeyScript;
using sorvi::testing::LogCapture;
using namespace std::chrono_literals;

// The tests find this text at the end of several longer messages, from manager creation,
// initialisation, switching and key capture.
constexpr const char* kAccessibilityText =
    "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > Accessibility";

// Polls for results that arrive from other threads. The last check after the deadline counts a
// condition that came true during the final sleep.
template <typename F>
bool eventually(F&& condition, std::chrono::milliseconds timeout = 2s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(2ms);
    }
    return condition();
}

// Rebuilds the line logged when a shortcut's id has no action. The id "probe" has none, so this
// line is how the tests see that a key press got as far as the router. For ctrl+k it ends in
// "Shortcut: 'ctrl+k', Pressed: true".
std::string routed(const std::string& id, const std::string& text, bool pressed) {
    return fmt::format("No action defined in ACTION_MAP for shortcut ID '{}'. Shortcut: '{}', Pressed: {}", id, text,
                       pressed);
}

// An empty message means the text is accepted. Modifiers alone are a valid shortcut, while blank
// text, unknown key names and combinations with fn are refused, each with its own message.
TEST(ValidateGruvoKeysShortcut, Cases) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"command_right", ""},
        {"ctrl+shift", ""},
        // It would register and never fire: the key never reaches a listener here.
        {"fn", std::string("Invalid shortcut for GruvoKeys: ") + kFnUnsupported},
        {"ctrl+fn+f5", std::string("Invalid shortcut for GruvoKeys: ") + kFnUnsupported},
        {"  ", "Shortcut cannot be empty"},
        {"", "Shortcut cannot be empty"},
        {"ctrl+nosuchkey", "Invalid shortcut for GruvoKeys: Unknown key: nosuchkey"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto result = validate_gruvo_keys_shortcut(text);
        EXPECT_EQ(result.ok() ? std::string() : result.error(), message);
    }
}

// Gives each test a shell with a "main" page, the command dispatcher, a "probe" binding on ctrl+k
// and scripted input in place of real keyboards. Nothing is registered until start(), so a test
// changes settings or makes a keyboard fail first and then starts.
class GruvoKeysTest : public settings::testing::SettingsTest {
protected:
    GruvoKeysTest() {
        // The explicit type matters, since managed state is looked up by type: deduction would
        // file the layer under its scripted class and not under the interface.
        app().manage<platform::GlobalShortcuts>(layer_);
        // Two sources go in: one for the manager that watches registered hotkeys, one for key
        // capture. The second is a callable that goes through this, so the fixture must outlive
        // the backend's use of it.
        app().manage(std::make_shared<GruvoKeysBackend>(GruvoKeysBackend{
            keys_->factory(), [this] { return capture_->make_source(nullptr); }}));
        // Page calls name this window as their sender, and key capture depends on its visibility
        // and focus.
        shell::WindowConfig main;
        main.label = "main";
        EXPECT_TRUE(app_->build_window(main).ok());
        app().set_invoke_handler([this](shell::Invoke& invoke) { return commands::invoke_dispatcher(app(), invoke); });
        change([](settings::AppSettings& s) {
            s.keyboard_implementation = KeyboardImplementation::GruvoKeys;
            // The fields are id, name, description, default combination, current combination and
            // type. Default and current start out equal, so a reset leads back to ctrl+k.
            s.bindings["probe"] = {"probe", "Probe", "", "ctrl+k", "ctrl+k", ShortcutType::Custom};
        });
    }
    // Derived members die before those of the base class, so without this the scripts would go
    // first and the shell after them. Resetting the shell here ends its threads while capture_ and
    // the rest still exist.
    ~GruvoKeysTest() override { app_.reset(); }

    // A failed ASSERT leaves just this helper, not the test that called it; the same goes for
    // start().
    void change(const std::function<void(settings::AppSettings&)>& f) {
        ASSERT_TRUE(settings::update_settings(app(), f).ok());
    }
    // Sends a command as the "main" page would. The time limit turns a command that does not
    // answer into a test failure instead of a hang.
    shell::InvokeReply call(const std::string& command, Json args = Json::object()) {
        auto reply = app_->invoke_from_page("main", command, std::move(args));
        if (reply.wait_for(5s) != std::future_status::ready) {
            ADD_FAILURE() << command << " did not answer";
            return {};
        }
        return reply.get();
    }
    // For commands that fail as a whole. Some commands succeed and carry success: false with an
    // error inside the reply; tests read those through call().
    std::string error_of(const std::string& command, Json args = Json::object()) {
        auto reply = call(command, std::move(args));
        EXPECT_FALSE(reply.ok) << reply.value.dump();
        return reply.value.is_string() ? reply.value.get<std::string>() : reply.value.dump();
    }
    void start() { ASSERT_TRUE(call("initialize_shortcuts").ok); }
    // Null until the event-tap implementation has been initialised, and it stays null when the
    // shell implementation runs instead.
    std::shared_ptr<GruvoKeysState> state() { return app().try_state<GruvoKeysState>(); }
    // Reads the settings anew on each call, so it shows what was stored and not what a reply
    // claimed. An unknown id throws.
    settings::ShortcutBinding stored(const std::string& id) { return settings::get_settings(app()).bindings.at(id); }
    bool shell_has(const std::string& text) {
        const auto all = layer_->registered();
        return std::find(all.begin(), all.end(), text) != all.end();
    }
    // The page's record grows over the whole test, so counts carry on from one capture to the
    // next.
    std::vector<Json> capture_events() { return app_->headless_window("main")->payloads_of("gruvo-keys-event"); }

    // Presses and releases ctrl+k on the scripted keyboard and waits for both routings.
    bool ctrl_k_routes(LogCapture& logs, const std::string& id, const std::string& text) {
        // The wait is for the release line alone, which is the later of the two. logs must already
        // be capturing when this is called.
        keys_->key(M::CTRL_LEFT, Key::K, true);
        keys_->key(M::CTRL_LEFT, Key::K, false);
        return eventually([&] { return logs.contains(routed(id, text, false)); });
    }

    // Stands for the shell's global shortcuts. Shared ownership lets the test fire keys and look
    // at registrations while the shell holds the same object.
    std::shared_ptr<platform::ScriptedGlobalShortcuts> layer_ = std::make_shared<platform::ScriptedGlobalShortcuts>();
    // Keyboard of the hotkey manager. Its created() and alive() counts tell how many sources were
    // made and how many still run.
    std::shared_ptr<KeyScript> keys_ = std::make_shared<KeyScript>();
    // Separate from keys_, so that starting or ending a capture can be counted without the
    // manager's own source in the way.
    std::shared_ptr<KeyScript> capture_ = std::make_shared<KeyScript>();
};

// The router is given the text from the settings, with its capitals and spaces, and not a tidied
// form such as Ctrl+K.
TEST_F(GruvoKeysTest, PressAndReleaseReachTheRouterWithTheTextAsRegistered) {
    change([](settings::AppSettings& s) { s.bindings["probe"].current_binding = "CTRL + k"; });
    start();
    LogCapture logs;
    ASSERT_TRUE(ctrl_k_routes(logs, "probe", "CTRL + k"));
    const auto press = logs.find(routed("probe", "CTRL + k", true));
    ASSERT_EQ(press.size(), 1u);
    // Pressed first, then released.
    const auto records = logs.records();
    // A missing message gives records.size(), past the last index, so a lost press could not pass
    // as coming first.
    auto index_of = [&](const std::string& text) {
        for (std::size_t i = 0; i < records.size(); ++i)
            if (records[i].message == text) return i;
        return records.size();
    };
    EXPECT_LT(index_of(routed("probe", "CTRL + k", true)), index_of(routed("probe", "CTRL + k", false)));
}

// With the shell chosen, the scripted layer does the registering and firing, and no event-tap
// state is created.
TEST_F(GruvoKeysTest, ShellImplementationRoutesToo) {
    change([](settings::AppSettings& s) {
        s.keyboard_implementation = KeyboardImplementation::Shell;
        s.bindings["probe"].current_binding = "ctrl+alt+k";
    });
    start();
    EXPECT_TRUE(shell_has("ctrl+alt+k"));
    LogCapture logs;
    ASSERT_TRUE(layer_->fire("ctrl+alt+k", platform::ShortcutState::Pressed));
    ASSERT_TRUE(layer_->fire("ctrl+alt+k", platform::ShortcutState::Released));
    EXPECT_EQ(logs.find("Pressed: true").size(), 1u);
    EXPECT_EQ(logs.find("Pressed: false").size(), 1u);
    EXPECT_FALSE(state());
}

// The second call still succeeds, but it only logs; the source count stays at 1, so no second
// manager was made.
TEST_F(GruvoKeysTest, InitializeTwiceRegistersOnce) {
    start();
    LogCapture logs;
    start();
    EXPECT_TRUE(logs.contains("Shortcuts already initialized"));
    EXPECT_EQ(keys_->created(), 1);
}

// A start on a display without what the event tap needs leaves the user's choice stored (the
// next start tries it again); this run works with the shell implementation throughout.
TEST_F(GruvoKeysTest, WithoutAccessibilityTheShellStandsInForThisRunOnly) {
    keys_->fail_with(gk::GruvoKeysError::accessibility_not_granted());
    change([](settings::AppSettings& s) { s.bindings["probe"].current_binding = "ctrl+alt+k"; });
    LogCapture logs;
    start();
    EXPECT_TRUE(logs.contains(std::string("Failed to create HotkeyManager: ") + kAccessibilityText));
    EXPECT_TRUE(logs.contains(std::string("Failed to initialize gruvo-keys shortcuts: ") + kAccessibilityText));
    EXPECT_TRUE(logs.contains("Falling back to the Shell global shortcuts for this run; the keyboard implementation "
                              "stays gruvo_keys in the settings"));
    // The stored choice and the implementation in use differ from here on: the settings say
    // gruvo_keys while the command below answers shell.
    EXPECT_EQ(settings::get_settings(app()).keyboard_implementation, KeyboardImplementation::GruvoKeys);
    EXPECT_TRUE(shell_has("ctrl+alt+k"));
    EXPECT_FALSE(state());

    // The page's editors, binding changes and the cancel key follow the stand-in.
    EXPECT_EQ(call("get_keyboard_implementation").value, "shell");
    ASSERT_TRUE(call("change_binding", {{"id", "probe"}, {"binding", "ctrl+alt+j"}}).ok);
    EXPECT_TRUE(shell_has("ctrl+alt+j"));
    EXPECT_FALSE(shell_has("ctrl+alt+k"));
    // The cancel key is not registered at start; it comes and goes on request, and here it lands
    // in the shell's layer as well.
    cancel_binding_change(app(), actions::CancelBindingChange::Register);
    EXPECT_TRUE(shell_has("esc"));
    cancel_binding_change(app(), actions::CancelBindingChange::Unregister);
    EXPECT_FALSE(shell_has("esc"));

    // Choosing the shell stores it and keeps what is registered.
    auto reply = call("change_keyboard_implementation_setting", {{"implementation", "shell"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(settings::get_settings(app()).keyboard_implementation, KeyboardImplementation::Shell);
    EXPECT_TRUE(shell_has("ctrl+alt+j"));
}

TEST_F(GruvoKeysTest, PostProcessingBindingsWaitForPostProcessing) {
    // With post-processing off, start() leaves its combination unregistered, so another id can
    // take it. ChangeBindingRefusalsChangeNothing turns it on, and there the same combination is
    // refused.
    change([](settings::AppSettings& s) { s.post_process_enabled = false; });
    start();
    // Its combination is free, so registering it elsewhere works.
    settings::ShortcutBinding other{"other", "", "", "option+shift+space", "option+shift+space", ShortcutType::Custom};
    EXPECT_TRUE(register_gruvo_keys_shortcut(*state(), other).ok());
}

TEST_F(GruvoKeysTest, RegistrationEdgeCases) {
    start();
    auto s = state();
    ASSERT_TRUE(s);
    // Same combination as "probe", which start() has registered. A combination belongs to one id
    // at a time, so the second is refused.
    settings::ShortcutBinding twin{"twin", "", "", "ctrl+k", "ctrl+k", ShortcutType::Custom};
    auto clash = register_gruvo_keys_shortcut(*s, twin);
    ASSERT_FALSE(clash.ok());
    // Compared by prefix because the rest of the text holds the id of the hotkey already there.
    // The message shows the parsed form, Ctrl+K, not the text as typed.
    EXPECT_TRUE(clash.error().starts_with("Failed to register hotkey: Hotkey already registered: Ctrl+K (id: HotkeyId("))
        << clash.error();
    settings::ShortcutBinding bad{"bad", "", "", "ctrl+nosuchkey", "ctrl+nosuchkey", ShortcutType::Custom};
    EXPECT_EQ(register_gruvo_keys_shortcut(*s, bad).error(),
              "Failed to parse hotkey 'ctrl+nosuchkey': Unknown key: nosuchkey");
    {
        LogCapture logs;
        // Removing an id that was not registered counts as done, without a log entry.
        EXPECT_TRUE(unregister_gruvo_keys_shortcut(*s, "never_registered").ok());
        EXPECT_TRUE(logs.records().empty());
    }
    // Registered anew, a binding keeps only its newest combination.
    settings::ShortcutBinding moved{"probe", "", "", "ctrl+j", "ctrl+j", ShortcutType::Custom};
    ASSERT_TRUE(register_gruvo_keys_shortcut(*s, moved).ok());
    LogCapture logs;
    // K is pressed before J. Once the line for J is in the log, a line for K would be there too,
    // so its absence needs no extra wait.
    keys_->key(M::CTRL_LEFT, Key::K, true);
    keys_->key(M::CTRL_LEFT, Key::J, true);
    ASSERT_TRUE(eventually([&] { return logs.contains(routed("probe", "ctrl+j", true)); }));
    EXPECT_FALSE(logs.contains(routed("probe", "ctrl+k", true)));
    // The first binding's combination is free again.
    EXPECT_TRUE(register_gruvo_keys_shortcut(*s, twin).ok());
}

TEST_F(GruvoKeysTest, RequestsAfterTheManagerThreadEndedFailWithoutHanging) {
    start();
    auto s = state();
    // Ends the manager thread but keeps the state object, as could happen to a caller still
    // holding it. Later requests fail when they are sent instead of waiting for a reply that
    // cannot come.
    s->shutdown();
    settings::ShortcutBinding probe{"probe", "", "", "ctrl+j", "ctrl+j", ShortcutType::Custom};
    EXPECT_EQ(register_gruvo_keys_shortcut(*s, probe).error(), "Failed to send register command");
    EXPECT_EQ(unregister_gruvo_keys_shortcut(*s, "probe").error(), "Failed to send unregister command");
    EXPECT_EQ(keys_->alive(), 0);
}

TEST_F(GruvoKeysTest, ASecondStateEndsItsOwnThreadAndKeepsTheFirst) {
    start();
    // Managed state keeps the first value of a type. The second state does make a source, so
    // created() reaches 2, but it is not kept, and alive() falls back to 1 when its thread ends.
    ASSERT_TRUE(init_gruvo_keys_shortcuts(app()).ok());
    EXPECT_EQ(keys_->created(), 2);
    EXPECT_TRUE(eventually([&] { return keys_->alive() == 1; }));
}

TEST_F(GruvoKeysTest, ChangeBindingRefusalsChangeNothing) {
    // Puts option+shift+space in use, which the last case in the table needs for its clash.
    change([](settings::AppSettings& s) { s.post_process_enabled = true; });
    start();
    // A refusal takes one of two shapes, and command_ok says which: the command itself fails with
    // a plain text, or it succeeds and the reply holds success: false, a null binding and the
    // error.
    struct Case {
        std::string id, text;
        bool command_ok;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"probe", "   ", false, "Binding cannot be empty"},
        {"nosuch", "ctrl+q", true, "Binding with id 'nosuch' not found"},
        {"probe", "ctrl+nosuchkey", false, "Invalid shortcut for GruvoKeys: Unknown key: nosuchkey"},
        {"probe", "option+shift+space", true,
         "Failed to register shortcut: Failed to register hotkey: Hotkey already registered: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const auto before = settings::get_settings(app()).bindings;
        auto reply = call("change_binding", {{"id", c.id}, {"binding", c.text}});
        ASSERT_EQ(reply.ok, c.command_ok) << reply.value.dump();
        if (c.command_ok) {
            EXPECT_EQ(reply.value.at("success"), false);
            EXPECT_TRUE(reply.value.at("binding").is_null());
            // A prefix again, since the clash message goes on to name the hotkey in the way.
            EXPECT_TRUE(reply.value.at("error").get<std::string>().starts_with(c.error)) << reply.value.dump();
        } else {
            EXPECT_EQ(reply.value, c.error);
        }
        // Compares the whole map, so a stray change to some other binding would show as well.
        EXPECT_EQ(settings::get_settings(app()).bindings, before);
    }
    // After a refusal the old combination stays unregistered until the page restores it.
    LogCapture logs;
    keys_->key(M::CTRL_LEFT, Key::K, true);
    // There is nothing to poll for when a line must not appear, so the test gives the other thread
    // a fixed time to get it wrong.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(logs.contains(routed("probe", "ctrl+k", true)));
    ASSERT_TRUE(call("change_binding", {{"id", "probe"}, {"binding", "ctrl+k"}}).ok);
    // Lets go of the K pressed above, so that the helper's press is a new one and not a key
    // already down.
    keys_->key(M::CTRL_LEFT, Key::K, false);
    EXPECT_TRUE(ctrl_k_routes(logs, "probe", "ctrl+k"));
}

TEST_F(GruvoKeysTest, ChangeBindingStoresOnlyItsBinding) {
    start();
    auto reply = call("change_binding", {{"id", "probe"}, {"binding", "ctrl+j"}});
    ASSERT_TRUE(reply.ok);
    // The full reply: current_binding moves to ctrl+j while default_binding stays at ctrl+k.
    EXPECT_EQ(reply.value, (Json{{"success", true},
                                 {"binding",
                                  {{"id", "probe"},
                                   {"name", "Probe"},
                                   {"description", ""},
                                   {"default_binding", "ctrl+k"},
                                   {"current_binding", "ctrl+j"},
                                   {"shortcut_type", "custom"}}},
                                 {"error", nullptr}}));
    EXPECT_EQ(stored("probe").current_binding, "ctrl+j");
    LogCapture logs;
    keys_->key(M::CTRL_LEFT, Key::J, true);
    EXPECT_TRUE(eventually([&] { return logs.contains(routed("probe", "ctrl+j", true)); }));

    // A single predefined key still becomes custom.
    ASSERT_TRUE(call("change_binding", {{"id", "transcribe"}, {"binding", "ctrl_right"}}).ok);
    EXPECT_EQ(stored("transcribe").shortcut_type, ShortcutType::Custom);

    // Cancel: the text only, even one no implementation takes; nothing registered.
    const auto cancel_type = stored("cancel").shortcut_type;
    // Elsewhere this text is refused as an unknown key. For cancel it is stored unchecked and the
    // type is left as it was.
    reply = call("change_binding", {{"id", "cancel"}, {"binding", "ctrl+nosuchkey"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.at("success"), true);
    EXPECT_EQ(stored("cancel").current_binding, "ctrl+nosuchkey");
    EXPECT_EQ(stored("cancel").shortcut_type, cancel_type);

    // Known only from the defaults: added by the change.
    change([](settings::AppSettings& s) { s.bindings.erase("transcribe_with_post_process"); });
    reply = call("change_binding", {{"id", "transcribe_with_post_process"}, {"binding", "ctrl+alt+p"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(stored("transcribe_with_post_process").current_binding, "ctrl+alt+p");

    // Reset: back to the default text, as custom.
    reply = call("reset_binding", {{"id", "probe"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(stored("probe").current_binding, "ctrl+k");
    // For an unknown id this command fails outright, whereas change_binding answers with success:
    // false.
    EXPECT_EQ(error_of("reset_binding", {{"id", "nosuch"}}), "Binding 'nosuch' not found");
    // A missing argument is reported with the names of the argument and the command, before a
    // binding is looked at.
    EXPECT_EQ(error_of("change_binding", {{"id", "probe"}}),
              "invalid args `binding` for command `change_binding`: command change_binding missing required key binding");
}

// A new second hotkey, or a hotkey set to none, has no combination: choosing "Custom" opens the
// key editor with nothing to register yet, and the combination set there then fires.
TEST_F(GruvoKeysTest, CustomOnAnEmptyBindingWaitsForItsCombination) {
    start();
    // Creates the binding "transcribe_2" with no combination. The next call gets "transcribe" into
    // the same state by another way.
    ASSERT_TRUE(call("add_second_hotkey", {{"actionId", "transcribe"}}).ok);
    ASSERT_TRUE(call("change_shortcut_type", {{"id", "transcribe"}, {"shortcutType", "none"}}).ok);
    // Two different keys, because the first binding keeps its combination while the second is
    // being set.
    const std::vector<std::pair<std::string, Key>> cases = {{"transcribe_2", Key::J}, {"transcribe", Key::U}};
    for (const auto& [id, key] : cases) {
        SCOPED_TRACE(id);
        auto reply = call("change_shortcut_type", {{"id", id}, {"shortcutType", "custom"}});
        ASSERT_TRUE(reply.ok);
        EXPECT_EQ(reply.value.at("success"), true) << reply.value.dump();
        EXPECT_EQ(stored(id).shortcut_type, ShortcutType::Custom);
        EXPECT_EQ(stored(id).current_binding, "");

        // Gives "ctrl+j" for the first case and "ctrl+u" for the second.
        const std::string text = std::string("ctrl+") + gk::lower_case(gk::to_string(key));
        ASSERT_EQ(call("change_binding", {{"id", id}, {"binding", text}}).value.at("success"), true);
        // Made anew in each round, so the message from the first binding cannot satisfy the wait
        // for the second.
        LogCapture logs;
        keys_->key(M::CTRL_LEFT, key, true);
        keys_->key(M::CTRL_LEFT, key, false);
        // Unlike "probe", these ids do have an action, so no routing line appears. The action's
        // complaint about the coordinator shows that the key got that far.
        EXPECT_TRUE(eventually([&] { return logs.contains("TranscriptionCoordinator is not initialized"); }));
    }
    // The predefined Fn key is refused: it would be stored and never fire.
    const auto before = stored("transcribe");
    // The command succeeds and the refusal is inside the reply. The stored binding is compared as
    // a whole, so the type must not have changed either.
    auto reply = call("change_shortcut_type", {{"id", "transcribe"}, {"shortcutType", "fn"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.at("error"), std::string("Failed to register shortcut: Failed to register hotkey: ") +
                                           kFnUnsupported);
    EXPECT_EQ(stored("transcribe"), before);
}

// Suspending takes the hotkey out of the manager and resuming puts it back from the settings. In
// between the combination is free, which the end of the test uses to provoke a clash.
TEST_F(GruvoKeysTest, SuspendAndResume) {
    start();
    ASSERT_TRUE(call("suspend_binding", {{"id", "probe"}}).ok);
    LogCapture logs;
    keys_->key(M::CTRL_LEFT, Key::K, true);
    keys_->key(M::CTRL_LEFT, Key::K, false);
    std::this_thread::sleep_for(100ms);
    // The quoted id is part of both the press and the release line, so one search covers the two.
    EXPECT_FALSE(logs.contains("'probe'"));
    ASSERT_TRUE(call("resume_binding", {{"id", "probe"}}).ok);
    EXPECT_TRUE(ctrl_k_routes(logs, "probe", "ctrl+k"));
    EXPECT_TRUE(call("suspend_binding", {{"id", "nosuch"}}).ok);
    // A failing registration is the command's error, logged with the id.
    settings::ShortcutBinding twin{"twin", "", "", "ctrl+k", "ctrl+k", ShortcutType::Custom};
    // Order matters: "probe" has to give up ctrl+k before "twin" can take it, and then resuming
    // "probe" must fail.
    ASSERT_TRUE(call("suspend_binding", {{"id", "probe"}}).ok);
    ASSERT_TRUE(register_gruvo_keys_shortcut(*state(), twin).ok());
    auto message = error_of("resume_binding", {{"id", "probe"}});
    EXPECT_TRUE(message.starts_with("Failed to register hotkey: Hotkey already registered")) << message;
    EXPECT_TRUE(logs.contains("resume_binding error for id 'probe': " + message));
}

// start() is left out on purpose. The same missing state is a failed command for suspend_binding
// and an error inside the reply for change_binding.
TEST_F(GruvoKeysTest, NotInitializedRefusesRegistration) {
    EXPECT_EQ(error_of("suspend_binding", {{"id", "probe"}}), "GruvoKeysState not initialized");
    auto reply = call("change_binding", {{"id", "probe"}, {"binding", "ctrl+j"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value.at("error"), "Failed to register shortcut: GruvoKeysState not initialized");
}

// Goes from the event tap to the shell and back. Of the bindings set up here, the one for "probe"
// can be read by both implementations; the other three cannot be kept by the shell and show what a
// reset does to each.
TEST_F(GruvoKeysTest, SwitchingImplementations) {
    change([](settings::AppSettings& s) {
        s.bindings["probe"].current_binding = "ctrl+alt+k";
        // What the event-tap editor captures: side-aware words the shell's parser does not read.
        s.bindings["transcribe"].current_binding = "ctrl_left+option_left+d";
        // The default is empty, so a reset has no combination to return to and leaves the binding
        // as none.
        s.bindings["transcribe_2"] = {"transcribe_2", "", "", "", "ctrl_right", ShortcutType::Custom};
        // Off, so not registered now, but it could never register once it is turned on.
        s.bindings["transcribe_with_post_process"].current_binding = "fn+f5";
    });
    start();
    // The same value: nothing happens.
    auto reply = call("change_keyboard_implementation_setting", {{"implementation", "gruvo_keys"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_EQ(reply.value, (Json{{"success", true}, {"reset_bindings", Json::array()}}));
    // Choosing the value already in use sends no event, so the single one expected after the next
    // switch is that switch's own.
    EXPECT_TRUE(app_->headless_window("main")->payloads_of("settings-changed").empty());

    // To the shell: every binding it cannot register is reset, to its default or, for a second
    // hotkey, to unbound, and reported; nothing is left that fails to register.
    LogCapture logs;
    reply = call("change_keyboard_implementation_setting", {{"implementation", "shell"}});
    ASSERT_TRUE(reply.ok);
    const Json reset = {"transcribe", "transcribe_2", "transcribe_with_post_process"};
    EXPECT_EQ(reply.value, (Json{{"success", true}, {"reset_bindings", reset}}));
    EXPECT_EQ(stored("transcribe").current_binding, "command_right");
    EXPECT_EQ(stored("transcribe_2").current_binding, "");
    EXPECT_EQ(stored("transcribe_2").shortcut_type, ShortcutType::None);
    EXPECT_EQ(stored("transcribe_with_post_process").current_binding, "option+shift+space");
    // No failed registration is logged, so the unusable texts were replaced before anything was
    // registered.
    EXPECT_TRUE(logs.find("Failed to register shortcut").empty());
    EXPECT_EQ(settings::get_settings(app()).keyboard_implementation, KeyboardImplementation::Shell);
    // Just two: "transcribe" on its default and "probe" as set. "transcribe_2" is unbound,
    // post-processing is off, and cancel is registered on request only.
    EXPECT_EQ(layer_->registered(), (std::vector<std::string>{"command_right", "ctrl+alt+k"}));
    const auto events = app_->headless_window("main")->payloads_of("settings-changed");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0], (Json{{"setting", "keyboard_implementation"}, {"value", "shell"}, {"reset_bindings", reset}}));
    // The event-tap thread keeps running with nothing registered.
    keys_->key(M::CTRL_LEFT | M::OPT_LEFT, Key::K, true);
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(logs.contains(routed("probe", "ctrl+alt+k", true)));

    // Back, with the state in place: re-registered there.
    reply = call("change_keyboard_implementation_setting", {{"implementation", "gruvo_keys"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(layer_->registered().empty());
    // Releases the K left down above before pressing it again, so the manager sees a new press.
    keys_->key(M::CTRL_LEFT | M::OPT_LEFT, Key::K, false);
    keys_->key(M::CTRL_LEFT | M::OPT_LEFT, Key::K, true);
    EXPECT_TRUE(eventually([&] { return logs.contains(routed("probe", "ctrl+alt+k", true)); }));
    // Still the one source from start(): switching back registered the bindings with the running
    // manager.
    EXPECT_EQ(keys_->created(), 1);

    // An unknown name means the shell, and the event carries the text itself.
    reply = call("change_keyboard_implementation_setting", {{"implementation", "Quartz"}});
    ASSERT_TRUE(reply.ok);
    EXPECT_TRUE(logs.contains("Invalid keyboard implementation 'Quartz', defaulting to shell"));
    EXPECT_EQ(app_->headless_window("main")->payloads_of("settings-changed").back().at("value"), "Quartz");
}

// A failed switch is undone, in the stored setting and in what is registered. That differs from a
// failed start, which keeps the stored choice and works with the shell for that run.
TEST_F(GruvoKeysTest, SwitchToAnEventTapThatCannotStartReverts) {
    change([](settings::AppSettings& s) {
        s.keyboard_implementation = KeyboardImplementation::Shell;
        s.bindings["probe"].current_binding = "ctrl+alt+k";
    });
    start();
    // Set after start(), which ran with the shell, so the failure strikes the switch.
    keys_->fail_with(gk::GruvoKeysError::accessibility_not_granted());
    EXPECT_EQ(error_of("change_keyboard_implementation_setting", {{"implementation", "gruvo_keys"}}),
              std::string("Failed to initialize GruvoKeys: ") + kAccessibilityText + ". Reverted to Shell.");
    EXPECT_EQ(settings::get_settings(app()).keyboard_implementation, KeyboardImplementation::Shell);
    EXPECT_TRUE(shell_has("ctrl+alt+k"));
}

// ---- key capture

TEST(BindingForm, Cases) {
    // The event's values are the modifier that changed, if there was one, the modifiers held,
    // whether it is a press, and the key. The payload drops the side of a modifier in its list but
    // keeps it in hotkey_string: the left option key gives "option" there and "option_left" here.
    struct Case {
        gk::KeyEvent event;
        std::string form;
        Json payload;
    };
    const std::vector<Case> cases = {
        {{M::OPT_LEFT, M::OPT_LEFT, true, std::nullopt}, "option_left",
         {{"modifiers", {"option"}}, {"key", nullptr}, {"is_key_down", true}, {"hotkey_string", "option_left"}}},
        {{std::nullopt, M::OPT_LEFT, true, Key::Space}, "option_left+space",
         {{"modifiers", {"option"}}, {"key", "space"}, {"is_key_down", true}, {"hotkey_string", "option_left+space"}}},
        {{std::nullopt, M::SHIFT | M::CMD_LEFT, true, Key::K}, "shift+command_left+k",
         {{"modifiers", {"shift", "command"}}, {"key", "k"}, {"is_key_down", true},
          {"hotkey_string", "shift+command_left+k"}}},
        {{M::CTRL_RIGHT, M::CTRL, true, std::nullopt}, "ctrl",
         {{"modifiers", {"ctrl"}}, {"key", nullptr}, {"is_key_down", true}, {"hotkey_string", "ctrl"}}},
        {{std::nullopt, M::FN, true, Key::F5}, "fn+f5",
         {{"modifiers", {"fn"}}, {"key", "f5"}, {"is_key_down", true}, {"hotkey_string", "fn+f5"}}},
        {{std::nullopt, M::NONE, true, Key::MouseMiddle}, "mousemiddle",
         {{"modifiers", Json::array()}, {"key", "mousemiddle"}, {"is_key_down", true}, {"hotkey_string", "mousemiddle"}}},
        {{M::CMD_RIGHT, M::NONE, false, std::nullopt}, "",
         {{"modifiers", Json::array()}, {"key", nullptr}, {"is_key_down", false}, {"hotkey_string", ""}}},
        {{std::nullopt, M::CMD_LEFT, true, Key::MouseLeft}, "command_left+mouseleft",
         {{"modifiers", {"command"}}, {"key", "mouseleft"}, {"is_key_down", true},
          {"hotkey_string", "command_left+mouseleft"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.form);
        EXPECT_EQ(binding_form(c.event), c.form);
        EXPECT_EQ(Json(key_capture_payload(c.event)), c.payload);
        // Letting go of the last modifier leaves an empty form, which holds nothing to read back.
        if (c.form.empty()) continue;
        // The form reads back to the same modifiers and key.
        auto parsed = gk::parse_hotkey(c.form);
        ASSERT_TRUE(parsed.ok());
        EXPECT_EQ(parsed.value().key, c.event.key);
    }
    // Field order as the page receives it.
    EXPECT_EQ(key_capture_payload({std::nullopt, M::NONE, true, Key::A}).dump(),
              R"({"modifiers":[],"key":"a","is_key_down":true,"hotkey_string":"a"})");
}

TEST_F(GruvoKeysTest, CaptureRefusals) {
    // Before start() there is no state to hold a capture, so both commands are refused.
    EXPECT_EQ(error_of("start_gruvo_keys_recording", {{"bindingId", "probe"}}), "GruvoKeysState not initialized");
    EXPECT_EQ(error_of("stop_gruvo_keys_recording"), "GruvoKeysState not initialized");
    start();
    capture_->fail_with(gk::GruvoKeysError::accessibility_not_granted());
    EXPECT_EQ(error_of("start_gruvo_keys_recording", {{"bindingId", "probe"}}),
              std::string("Failed to create keyboard listener: ") + kAccessibilityText);
    capture_->fail_with(std::nullopt);
    // Changes the setting directly and not through the switching command. The event-tap state is
    // still there, so the refusal comes from the setting alone.
    change([](settings::AppSettings& s) { s.keyboard_implementation = KeyboardImplementation::Shell; });
    EXPECT_EQ(error_of("start_gruvo_keys_recording", {{"bindingId", "probe"}}),
              "gruvo-keys is not the active keyboard implementation");
    EXPECT_EQ(error_of("stop_gruvo_keys_recording"), "gruvo-keys is not the active keyboard implementation");
}

TEST_F(GruvoKeysTest, CaptureSendsEventsUntilStopped) {
    start();
    ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "probe"}}).ok);
    EXPECT_EQ(state()->recording_binding_id, "probe");
    EXPECT_EQ(error_of("start_gruvo_keys_recording", {{"bindingId", "probe"}}), "Already recording");
    // First the modifier by itself, then Space going down and up while option stays held: three
    // events in all.
    capture_->modifier(M::OPT_LEFT, M::OPT_LEFT, true);
    capture_->key(M::OPT_LEFT, Key::Space, true);
    capture_->key(M::OPT_LEFT, Key::Space, false);
    ASSERT_TRUE(eventually([&] { return capture_events().size() == 3; }));
    const auto events = capture_events();
    EXPECT_EQ(events[0].at("hotkey_string"), "option_left");
    EXPECT_EQ(events[1].at("hotkey_string"), "option_left+space");
    EXPECT_EQ(events[2].at("is_key_down"), false);
    // option is still held when Space goes up, so the release carries the full combination and not
    // an empty text.
    EXPECT_EQ(events[2].at("hotkey_string"), "option_left+space");

    ASSERT_TRUE(call("stop_gruvo_keys_recording").ok);
    // Checked without polling: once the stop command has answered, the capture thread has been
    // joined and its source is gone.
    EXPECT_EQ(capture_->alive(), 0);
    EXPECT_FALSE(state()->capture_thread.joinable());
    EXPECT_FALSE(state()->recording_binding_id);
    // False because no listener is left to take the key.
    EXPECT_FALSE(capture_->key(M::NONE, Key::A, true));
    // A stop without a start succeeds; a restart gets a fresh listener.
    ASSERT_TRUE(call("stop_gruvo_keys_recording").ok);
    ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "transcribe"}}).ok);
    // One source per successful start. The stop just before, with nothing running, did not add
    // one.
    EXPECT_EQ(capture_->created(), 2);
    capture_->key(M::NONE, Key::MouseMiddle, true);
    // Three events from the first capture and one from this.
    ASSERT_TRUE(eventually([&] { return capture_events().size() == 4; }));
    EXPECT_EQ(capture_events().back().at("hotkey_string"), "mousemiddle");
    ASSERT_TRUE(call("stop_gruvo_keys_recording").ok);
}

// Five quick rounds and a sixth start. A loop left over from an earlier round would read the same
// key and send it a second time.
TEST_F(GruvoKeysTest, QuickStopAndStartLeaveOneLoop) {
    start();
    for (int i = 0; i < 5; ++i) {
        ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "probe"}}).ok);
        ASSERT_TRUE(call("stop_gruvo_keys_recording").ok);
    }
    ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "probe"}}).ok);
    capture_->key(M::NONE, Key::A, true);
    ASSERT_TRUE(eventually([&] { return capture_events().size() == 1; }));
    // Leaves time for a second copy to arrive, since the wait above ends with the first.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(capture_events().size(), 1u);
    EXPECT_EQ(capture_->alive(), 1);
}

// Nobody calls stop here. The capture notices that the window is hidden and ends by itself, on its
// own thread, which is why the test polls. It must clear the recorded binding id as well, or the
// next start would find old state.
TEST_F(GruvoKeysTest, CaptureEndsWhenTheMainWindowHides) {
    start();
    ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "probe"}}).ok);
    ASSERT_TRUE(app_->get_window("main")->hide().ok());
    EXPECT_TRUE(eventually([&] { return capture_->alive() == 0 && !state()->is_recording.load(); }));
    EXPECT_FALSE(state()->recording_binding_id);
    // Another capture may start once the window is back.
    ASSERT_TRUE(app_->get_window("main")->show().ok());
    // Being visible is not enough for a new capture; the window needs the focus too.
    ASSERT_TRUE(app_->get_window("main")->set_focus().ok());
    auto again = call("start_gruvo_keys_recording", {{"bindingId", "probe"}});
    EXPECT_TRUE(again.ok) << again.value.dump();
}

// Keys typed into another application are not the settings window's to see: capture starts
// only while the window has the focus and ends when the focus leaves it.
TEST_F(GruvoKeysTest, CaptureOnlyWhileTheMainWindowHasTheFocus) {
    start();
    shell::WindowConfig other;
    other.label = "other";
    auto elsewhere = app_->build_window(other);
    ASSERT_TRUE(elsewhere.ok());
    ASSERT_TRUE((*elsewhere)->set_focus().ok());
    EXPECT_EQ(error_of("start_gruvo_keys_recording", {{"bindingId", "probe"}}),
              "Key capture needs the settings window to have the keyboard focus");
    // The focus is checked before a listener is made, so a refused start does not read the
    // keyboard at all.
    EXPECT_EQ(capture_->created(), 0);

    ASSERT_TRUE(app_->get_window("main")->set_focus().ok());
    ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "probe"}}).ok);
    capture_->key(M::NONE, Key::A, true);
    ASSERT_TRUE(eventually([&] { return capture_events().size() == 1; }));
    // From here on keys belong to another window. The capture ends by itself, and the B sent
    // afterwards must not reach the page.
    ASSERT_TRUE((*elsewhere)->set_focus().ok());
    EXPECT_TRUE(eventually([&] { return capture_->alive() == 0 && !state()->is_recording.load(); }));
    EXPECT_FALSE(capture_->key(M::NONE, Key::B, true));
    EXPECT_EQ(capture_events().size(), 1u);
}

TEST_F(GruvoKeysTest, DroppedStateLeavesNothingRunning) {
    start();
    ASSERT_TRUE(call("start_gruvo_keys_recording", {{"bindingId", "probe"}}).ok);
    // Destroys the shell in the middle of a capture. Releasing its state has to end the manager
    // thread and the capture thread before reset() returns, so the counts are read without
    // polling. The fixture's destructor then resets an empty pointer, which does nothing.
    app_.reset();
    EXPECT_EQ(keys_->alive(), 0);
    EXPECT_EQ(capture_->alive(), 0);
}

}  // namespace
}  // namespace sorvi::shortcut::gruvo_keys
