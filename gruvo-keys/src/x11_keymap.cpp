/*
 * Turns X11 key numbers into Key and Modifiers values through three stateless lookups, with
 * nullopt for whatever has no entry. Letters, digits, function keys and keypad digits are computed
 * as an offset from the start of their run, and the rest are switch cases. No lookup calls
 * another, so the caller decides which to ask and in what order.
 */
#include "x11_keymap.hpp"

#include <X11/keysym.h>

namespace gruvo_keys::x11 {

std::optional<Key> key_from_keysym(std::uint32_t keysym) {
    // The arithmetic needs Key::A to Key::Z to be consecutive, like the keysyms; the digit,
    // function and keypad runs below need the same of theirs. Both letter cases give one Key: XK_c
    // and XK_C are each 2 past their start, so both become Key::A + 2. Shifted symbols such as
    // XK_exclam have no entry and give nullopt.
    if (keysym >= XK_a && keysym <= XK_z) return static_cast<Key>(static_cast<int>(Key::A) + (keysym - XK_a));
    if (keysym >= XK_A && keysym <= XK_Z) return static_cast<Key>(static_cast<int>(Key::A) + (keysym - XK_A));
    if (keysym >= XK_0 && keysym <= XK_9) return static_cast<Key>(static_cast<int>(Key::Num0) + (keysym - XK_0));
    if (keysym >= XK_F1 && keysym <= XK_F20) return static_cast<Key>(static_cast<int>(Key::F1) + (keysym - XK_F1));
    if (keysym >= XK_KP_0 && keysym <= XK_KP_9)
        return static_cast<Key>(static_cast<int>(Key::Keypad0) + (keysym - XK_KP_0));
    switch (keysym) {
        case XK_space: return Key::Space;
        case XK_Return: return Key::Return;
        // Shift+Tab usually arrives as XK_ISO_Left_Tab, so without it Tab would be lost while
        // Shift is held.
        case XK_Tab: case XK_ISO_Left_Tab: return Key::Tab;
        case XK_Escape: return Key::Escape;
        // Key::Delete is the backspace key, which is why XK_Delete has to become ForwardDelete.
        case XK_BackSpace: return Key::Delete;
        case XK_Delete: return Key::ForwardDelete;
        case XK_Home: return Key::Home;
        case XK_End: return Key::End;
        case XK_Prior: return Key::PageUp;
        case XK_Next: return Key::PageDown;
        case XK_Left: return Key::Left;
        case XK_Right: return Key::Right;
        case XK_Up: return Key::Up;
        case XK_Down: return Key::Down;
        case XK_minus: return Key::Minus;
        case XK_equal: return Key::Equal;
        case XK_bracketleft: return Key::LeftBracket;
        case XK_bracketright: return Key::RightBracket;
        case XK_backslash: return Key::Backslash;
        case XK_semicolon: return Key::Semicolon;
        case XK_apostrophe: return Key::Quote;
        case XK_comma: return Key::Comma;
        case XK_period: return Key::Period;
        case XK_slash: return Key::Slash;
        case XK_grave: return Key::Grave;
        case XK_section: return Key::Section;
        case XK_yen: return Key::Yen;
        // The keypad, NumLock on or off.
        case XK_KP_Insert: return Key::Keypad0;
        case XK_KP_End: return Key::Keypad1;
        case XK_KP_Down: return Key::Keypad2;
        case XK_KP_Next: return Key::Keypad3;
        case XK_KP_Left: return Key::Keypad4;
        // With NumLock off, the keypad 5 sends XK_KP_Begin; with it on, XK_KP_5 is caught by the
        // range test above.
        case XK_KP_Begin: return Key::Keypad5;
        case XK_KP_Right: return Key::Keypad6;
        case XK_KP_Home: return Key::Keypad7;
        case XK_KP_Up: return Key::Keypad8;
        case XK_KP_Prior: return Key::Keypad9;
        case XK_KP_Delete: case XK_KP_Decimal: return Key::KeypadDecimal;
        case XK_KP_Multiply: return Key::KeypadMultiply;
        case XK_KP_Add: return Key::KeypadPlus;
        case XK_KP_Subtract: return Key::KeypadMinus;
        case XK_KP_Divide: return Key::KeypadDivide;
        case XK_KP_Enter: return Key::KeypadEnter;
        case XK_KP_Equal: return Key::KeypadEquals;
        case XK_KP_Separator: return Key::KeypadComma;
        case XK_Clear: return Key::KeypadClear;
        case XK_Caps_Lock: return Key::CapsLock;
        case XK_Scroll_Lock: return Key::ScrollLock;
        case XK_Num_Lock: return Key::NumLock;
        default: return std::nullopt;
    }
}

// X key codes are the kernel's evdev numbers plus 8, so the "ro" key, 89 there, is 97 here. A
// layout may give key 132 the backslash keysym, which key_from_keysym reads as Backslash while
// this gives Yen.
std::optional<Key> key_from_keycode(std::uint32_t keycode) {
    switch (keycode) {
        case 97: return Key::JisUnderscore;  // AB11, "ro"
        case 132: return Key::Yen;           // AE13
        case 102: return Key::Eisu;          // Muhenkan, left of the space bar
        case 100: return Key::Kana;          // Henkan, right of the space bar
        case 129: return Key::KeypadComma;   // KPJPComma
        default: return std::nullopt;
    }
}

std::optional<Modifiers> modifier_from_keysym(std::uint32_t keysym) {
    switch (keysym) {
        case XK_Control_L: return Modifiers::CTRL_LEFT;
        case XK_Control_R: return Modifiers::CTRL_RIGHT;
        case XK_Shift_L: return Modifiers::SHIFT_LEFT;
        case XK_Shift_R: return Modifiers::SHIFT_RIGHT;
        case XK_Super_L: return Modifiers::CMD_LEFT;
        case XK_Super_R: return Modifiers::CMD_RIGHT;
        case XK_Alt_L: case XK_Meta_L: return Modifiers::OPT_LEFT;
        // AltGr sends XK_ISO_Level3_Shift on many layouts, and it counts as the right Option key.
        case XK_Alt_R: case XK_Meta_R: case XK_ISO_Level3_Shift: return Modifiers::OPT_RIGHT;
        default: return std::nullopt;
    }
}

}  // namespace gruvo_keys::x11
