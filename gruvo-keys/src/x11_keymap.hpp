#pragma once
// The X11 meaning of keys: which Key a keysym (or, for the JIS keys, a key code) stands for, and
// which modifier flag a modifier keysym sets. Private to the listener.
#include <cstdint>
#include <optional>

#include "gruvo_keys/hotkey.hpp"

namespace gruvo_keys::x11 {

// The Key of a keysym; keypad keysyms map to their keypad key whether NumLock is on or not.
std::optional<Key> key_from_keysym(std::uint32_t keysym);
// Keys that only their position names (evdev key codes of the JIS and ISO keyboards).
std::optional<Key> key_from_keycode(std::uint32_t keycode);
// The single flag a modifier keysym sets; none for every other keysym. Fn does not exist here.
std::optional<Modifiers> modifier_from_keysym(std::uint32_t keysym);

}  // namespace gruvo_keys::x11
