/*
 * Turns binding texts into system-wide shortcuts and passes their presses and releases to
 * handle_shortcut_event. A text goes through a word check and then the layer's parser, both when
 * it is validated and when it is registered, so the two accept the same spellings. The layer knows
 * shortcuts by their parsed combination, not by binding id, so removal parses the text again. The
 * "cancel" binding is left out at start-up and has its own register and unregister functions.
 */
#include "shortcut/shell_impl.hpp"

#include <memory>
#include <string>
#include <vector>

#include "gruvo_keys/hotkey.hpp"
#include "log/log.hpp"
#include "platform/global_shortcuts.hpp"
#include "settings/migration.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"
#include "shortcut/handler.hpp"

namespace sorvi::shortcut::shell_impl {
namespace {

// Compared with whole lower-case pieces. A modifier missing from this list would count as a main
// key in check_words.
constexpr std::string_view kModifierWords[] = {"alt",   "cmd",    "win",     "ctrl",    "meta",   "shift",
                                               "super", "option", "control", "command", "windows"};
constexpr const char* kUnavailable = "global shortcuts are not available";

// The result is a view into the argument, so it is valid only as long as the text behind it.
std::string_view trim(std::string_view s) {
    constexpr std::string_view blanks = " \t\n\r\f\v";
    const auto begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos) return {};
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

// Every "+"-separated piece, trimmed and lower-cased; empty pieces stay.
std::vector<std::string> pieces(std::string_view text) {
    // "Ctrl + Space" gives "ctrl" and "space"; "ctrl+" gives "ctrl" and an empty piece.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const auto plus = text.find('+', start);
        // In "ctrl+shift+a" the second round has start 5 and plus 10, so it takes 5 characters,
        // "shift". Without a further plus, npos as the length takes the rest of the text.
        out.push_back(::gruvo_keys::lower_case(trim(text.substr(start, plus == std::string_view::npos ? plus : plus - start))));
        if (plus == std::string_view::npos) return out;
        start = plus + 1;
    }
}

bool is_modifier_word(std::string_view piece) {
    for (auto word : kModifierWords)
        if (word == piece) return true;
    return false;
}

// What the text's words alone refuse, before any parsing.
Status check_words(std::string_view binding) {
    // This has to come first: blank text splits into one empty piece, which is no modifier word
    // and would pass as a main key.
    if (trim(binding).empty()) return err("Shortcut cannot be empty");
    const auto parts = pieces(binding);
    for (const auto& piece : parts)
        if (piece == "fn" || piece == "function") return err("The 'fn' key is not supported by global shortcuts");
    bool main_key = false;
    // One piece outside the modifier list is enough: "ctrl+space" passes, "ctrl+shift" is refused.
    for (const auto& piece : parts) main_key = main_key || !is_modifier_word(piece);
    if (!main_key)
        return err("A global shortcut must include a main key (a letter, number, F-key, etc.) in addition to modifiers");
    return {};
}

}  // namespace

Status validate_shell_shortcut(std::string_view binding) {
    // The word check runs before the parser so that a missing main key or an Fn key gets its own
    // plain reason instead of a parse error.
    if (auto words = check_words(binding); !words) return words;
    // Read as registration will read it, so no text passes that could never register (the
    // event-tap spellings such as "ctrl_left" among them).
    if (auto parsed = platform::parse_shortcut(binding); !parsed)
        return err(fmt::format("Failed to parse shortcut '{}': {}", binding, parsed.error()));
    return {};
}

Status register_shell_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    const std::string& text = binding.current_binding;
    // Checked here again because init_shell_shortcuts and register_cancel_shortcut pass stored
    // texts straight in, without validate_shell_shortcut.
    if (auto valid = check_words(text); !valid) {
        log::warn(kLogTarget, "Refusing shortcut '{}': {}", text, valid.error());
        return valid;
    }
    auto shortcut = platform::parse_shortcut(text);
    if (!shortcut) {
        auto message = fmt::format("Failed to parse shortcut '{}': {}", text, shortcut.error());
        log::error(kLogTarget, "{}", message);
        return err(std::move(message));
    }
    auto layer = app.try_state<platform::GlobalShortcuts>();
    if (!layer) {
        auto message = fmt::format("Couldn't register shortcut '{}': {}", text, kUnavailable);
        log::error(kLogTarget, "{}", message);
        return err(std::move(message));
    }
    // The question is about the combination, whichever binding holds it: when two bindings share
    // one, the first registered keeps it and the second fails here.
    if (layer->is_registered(*shortcut)) {
        auto message = fmt::format("Shortcut '{}' is already in use", text);
        log::warn(kLogTarget, "{}", message);
        return err(std::move(message));
    }
    const platform::Shortcut held = *shortcut;
    // The id and the combination are copied because the handler outlives this call and the
    // caller's binding. The app is held by reference, so it must live as long as the registration.
    auto handler = [&app, id = binding.id, held](const platform::Shortcut& fired, platform::ShortcutState state) {
        if (fired != held) return;
        // Presses and releases both go on, told apart by the last argument, which is true for a
        // press.
        handle_shortcut_event(app, id, platform::shortcut_text(fired), state == platform::ShortcutState::Pressed);
    };
    if (auto registered = layer->register_shortcut(held, std::move(handler)); !registered) {
        auto message = fmt::format("Couldn't register shortcut '{}': {}", text, registered.error());
        log::error(kLogTarget, "{}", message);
        return err(std::move(message));
    }
    return {};
}

Status unregister_shell_shortcut(shell::AppHandle& app, const settings::ShortcutBinding& binding) {
    const std::string& text = binding.current_binding;
    // The text must be the one that was registered, since the parsed combination is all that
    // identifies the shortcut to the layer.
    auto shortcut = platform::parse_shortcut(text);
    if (!shortcut) {
        auto message = fmt::format("Failed to parse shortcut '{}' for unregistration: {}", text, shortcut.error());
        log::error(kLogTarget, "{}", message);
        return err(std::move(message));
    }
    auto layer = app.try_state<platform::GlobalShortcuts>();
    // A missing layer becomes an ordinary failed Status, so both cases share the logging and
    // return below.
    Status removed = layer ? layer->unregister_shortcut(*shortcut) : Status(err(kUnavailable));
    if (!removed) {
        auto message = fmt::format("Failed to unregister shortcut '{}': {}", text, removed.error());
        log::error(kLogTarget, "{}", message);
        return err(std::move(message));
    }
    return {};
}

void init_shell_shortcuts(shell::AppHandle& app) {
    const auto settings = settings::load_or_create_app_settings(app);
    for (const auto& [id, binding] : settings.bindings) {
        // Registering it here would take its combination from other programs even when nothing is
        // being recorded.
        if (id == "cancel") continue;
        if (!settings.post_process_enabled &&
            (id == "transcribe_with_post_process" || id == "transcribe_with_post_process_2"))
            continue;
        if (binding.current_binding.empty() || binding.shortcut_type == settings::ShortcutType::None) continue;
        if (auto registered = register_shell_shortcut(app, binding); !registered)
            log::error(kLogTarget, "Failed to register shortcut {} during init: {}", id, registered.error());
    }
}

// Reads the settings at the time of the call, so a cancel text that change_binding only stored is
// picked up by the next registration. Without a stored "cancel" entry nothing happens.
void register_cancel_shortcut(shell::AppHandle& app) {
    const auto bindings = settings::get_settings(app).bindings;
    const auto cancel = bindings.find("cancel");
    if (cancel == bindings.end()) return;
    if (auto registered = register_shell_shortcut(app, cancel->second); !registered)
        log::error(kLogTarget, "Failed to register cancel shortcut: {}", registered.error());
}

void unregister_cancel_shortcut(shell::AppHandle& app) {
    const auto bindings = settings::get_settings(app).bindings;
    const auto cancel = bindings.find("cancel");
    if (cancel == bindings.end()) return;
    // A failure is logged by the removal itself.
    (void)unregister_shell_shortcut(app, cancel->second);
}

// Any value other than Register takes the removal path.
void cancel_binding_change(shell::AppHandle& app, actions::CancelBindingChange change) {
    if (change == actions::CancelBindingChange::Register) register_cancel_shortcut(app);
    else unregister_cancel_shortcut(app);
}

}  // namespace sorvi::shortcut::shell_impl
