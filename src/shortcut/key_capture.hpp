#pragma once
// Key capture for the event-tap implementation: while the settings window records a new binding,
// every raw key event becomes a "gruvo-keys-event" for the main window, with the combination
// in the binding form the parser reads back.
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "gruvo_keys/listener.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::shortcut::gruvo_keys {

class GruvoKeysState;

// "ctrl_left+shift+space"; empty when the event has neither modifiers nor key.
std::string binding_form(const ::gruvo_keys::KeyEvent& event);
// {"modifiers": [...], "key": ..., "is_key_down": ..., "hotkey_string": ...}
nlohmann::ordered_json key_capture_payload(const ::gruvo_keys::KeyEvent& event);

Status start_key_capture(shell::AppHandle& app, const std::string& binding_id);
Status stop_key_capture(shell::AppHandle& app);

}  // namespace sorvi::shortcut::gruvo_keys
