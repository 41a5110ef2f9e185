#pragma once
// System-wide keyboard shortcuts: a key combination registered here fires its handler on every
// press and release, whichever application has the focus. The Linux implementation grabs the
// keys on the X display (platform/linux/x11_global_shortcuts.hpp); unit tests use
// ScriptedGlobalShortcuts.
//
// Shortcut texts: "+"-separated words, any case, blanks allowed around each word. Modifier
// words: "ctrl"/"control", "alt"/"option", "shift", and "super"/"cmd"/"command"/"meta"/"win"/
// "windows" for the Super key. Exactly one key name follows from the table of shortcut_key_names()
// (the names the settings window writes, such as "esc", "page up", "numpad 5", ";"). A "+"
// that directly follows the word "numpad" belongs to the key: "ctrl+numpad +" is Ctrl with the
// keypad's plus key.
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace sorvi::platform {

// Modifier flags of a shortcut (not the X modifier masks).
enum ShortcutModifier : std::uint32_t {
    kShortcutCtrl = 0x1,
    kShortcutAlt = 0x2,
    kShortcutShift = 0x4,
    kShortcutSuper = 0x8,
};

struct Shortcut {
    std::uint32_t modifiers = 0;  // ShortcutModifier flags
    std::uint32_t keysym = 0;     // the X keysym of the key
    // The layer's own id for the combination; equal combinations have equal ids.
    std::uint32_t id = 0;

    bool operator==(const Shortcut&) const = default;
};

// One row of the key-name table.
struct ShortcutKeyName {
    std::string_view name;
    std::uint32_t keysym;
};

// Every key name a shortcut text may use. Where several names give one key, the first is the
// one the text form writes.
std::span<const ShortcutKeyName> shortcut_key_names();

// Reads a shortcut text; the error says what is wrong with it.
Result<Shortcut> parse_shortcut(std::string_view text);
// The text form: lower case, modifiers in the order ctrl, alt, shift, super, then the key
// ("ctrl+shift+k"). It parses back to the same shortcut.
std::string shortcut_text(const Shortcut& shortcut);

enum class ShortcutState { Pressed, Released };
// Called with the combination that fired; runs on the layer's own thread.
using ShortcutHandler = std::function<void(const Shortcut& shortcut, ShortcutState state)>;

class GlobalShortcuts {
public:
    virtual ~GlobalShortcuts() = default;
    // True when this layer holds a registration for the combination.
    virtual bool is_registered(const Shortcut& shortcut) = 0;
    // Registers the combination with the system and attaches the handler; returns once the
    // system has accepted or refused it.
    virtual Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) = 0;
    // Removes the registration and its handler.
    virtual Status unregister_shortcut(const Shortcut& shortcut) = 0;
    // Tear-down: no handler runs once this returns, and later calls fail. The grabs themselves
    // go with the layer.
    virtual void shutdown() {}
};

}  // namespace sorvi::platform
