#pragma once
// Hotkeys as values: a set of modifier keys plus at most one key, their text forms and the
// parser that reads binding texts such as "option+space" or "command_left+shift+k".
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace gruvo_keys {

// Modifier flags. Each modifier has a left and a right bit; a value holding both bits of a
// pair means "either side", one bit names that side.
struct Modifiers {
    std::uint32_t bits = 0;

    static const Modifiers NONE;
    static const Modifiers CMD_LEFT;
    static const Modifiers SHIFT_LEFT;
    static const Modifiers CTRL_LEFT;
    static const Modifiers OPT_LEFT;
    static const Modifiers FN;
    static const Modifiers CMD_RIGHT;
    static const Modifiers SHIFT_RIGHT;
    static const Modifiers CTRL_RIGHT;
    static const Modifiers OPT_RIGHT;
    static const Modifiers CMD;
    static const Modifiers SHIFT;
    static const Modifiers CTRL;
    static const Modifiers OPT;

    constexpr bool empty() const { return bits == 0; }
    // True when every bit of `other` is set here.
    constexpr bool contains(Modifiers other) const { return (bits & other.bits) == other.bits; }
    constexpr bool intersects(Modifiers other) const { return (bits & other.bits) != 0; }
    constexpr Modifiers operator|(Modifiers other) const { return {bits | other.bits}; }
    constexpr Modifiers operator&(Modifiers other) const { return {bits & other.bits}; }
    constexpr Modifiers& operator|=(Modifiers other) { bits |= other.bits; return *this; }
    constexpr bool operator==(const Modifiers&) const = default;
};

inline constexpr Modifiers Modifiers::NONE{0x0};
inline constexpr Modifiers Modifiers::CMD_LEFT{0x1};
inline constexpr Modifiers Modifiers::SHIFT_LEFT{0x2};
inline constexpr Modifiers Modifiers::CTRL_LEFT{0x4};
inline constexpr Modifiers Modifiers::OPT_LEFT{0x8};
inline constexpr Modifiers Modifiers::FN{0x10};
inline constexpr Modifiers Modifiers::CMD_RIGHT{0x20};
inline constexpr Modifiers Modifiers::SHIFT_RIGHT{0x40};
inline constexpr Modifiers Modifiers::CTRL_RIGHT{0x80};
inline constexpr Modifiers Modifiers::OPT_RIGHT{0x100};
inline constexpr Modifiers Modifiers::CMD{0x21};
inline constexpr Modifiers Modifiers::SHIFT{0x42};
inline constexpr Modifiers Modifiers::CTRL{0x84};
inline constexpr Modifiers Modifiers::OPT{0x108};

// Every key a hotkey can name, in the library's fixed order.
enum class Key : std::uint8_t {
    A, B, C, D, E, F, G, H, I, J, K, L, M, N, O, P, Q, R, S, T, U, V, W, X, Y, Z,
    Num0, Num1, Num2, Num3, Num4, Num5, Num6, Num7, Num8, Num9,
    F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12, F13, F14, F15, F16, F17, F18, F19, F20,
    Space, Return, Tab, Escape, Delete, ForwardDelete, Home, End, PageUp, PageDown,
    Left, Right, Up, Down,
    Minus, Equal, LeftBracket, RightBracket, Backslash, Semicolon, Quote, Comma, Period, Slash, Grave,
    Section, Yen, JisUnderscore, Eisu, Kana,
    Keypad0, Keypad1, Keypad2, Keypad3, Keypad4, Keypad5, Keypad6, Keypad7, Keypad8, Keypad9,
    KeypadDecimal, KeypadMultiply, KeypadPlus, KeypadClear, KeypadDivide, KeypadEnter, KeypadMinus,
    KeypadEquals, KeypadComma,
    CapsLock, ScrollLock, NumLock,
    MouseLeft, MouseRight, MouseMiddle, MouseX1, MouseX2,
};

inline constexpr std::size_t kKeyCount = static_cast<std::size_t>(Key::MouseX2) + 1;

// One row of the key table.
struct KeyInfo {
    Key key;
    std::string_view display_name;
    // The macOS virtual key code; none for the keys that no key code reports.
    std::optional<std::uint16_t> key_code;
    // Words the parser accepts besides the lower-cased display name.
    std::span<const std::string_view> words;
};

// Every key, in the order of `Key`.
std::span<const KeyInfo> key_table();
const KeyInfo& key_info(Key key);
// The key a macOS virtual key code stands for; nothing for codes without a key.
std::optional<Key> key_from_keycode(std::uint16_t key_code);

// The id a hotkey manager hands out for one registration; never reused within one manager.
struct HotkeyId {
    std::uint32_t value = 0;
    auto operator<=>(const HotkeyId&) const = default;
};
// "HotkeyId(3)", the form messages use.
std::string debug_string(HotkeyId id);

// The library's errors: the parser's three kinds, then those of the listener and the manager.
class GruvoKeysError {
public:
    enum class Kind {
        EmptyHotkey,
        InvalidFormat,
        UnknownKey,
        AccessibilityNotGranted,
        EventTapCreation,
        HotkeyNotFound,
        HotkeyAlreadyRegistered,
        MutexPoisoned,
    };

    GruvoKeysError() : kind_(Kind::EmptyHotkey) {}
    static GruvoKeysError empty_hotkey() { return {Kind::EmptyHotkey, {}}; }
    static GruvoKeysError invalid_format(std::string detail) { return {Kind::InvalidFormat, std::move(detail)}; }
    static GruvoKeysError unknown_key(std::string key) { return {Kind::UnknownKey, std::move(key)}; }
    static GruvoKeysError accessibility_not_granted() { return {Kind::AccessibilityNotGranted, {}}; }
    static GruvoKeysError event_tap_creation(std::string why) { return {Kind::EventTapCreation, std::move(why)}; }
    static GruvoKeysError hotkey_not_found(HotkeyId id) { return {Kind::HotkeyNotFound, debug_string(id)}; }
    static GruvoKeysError hotkey_already_registered(std::string what) {
        return {Kind::HotkeyAlreadyRegistered, std::move(what)};
    }
    static GruvoKeysError mutex_poisoned() { return {Kind::MutexPoisoned, {}}; }

    Kind kind() const { return kind_; }
    // The text the error carries (the format problem, the unknown key); empty for EmptyHotkey.
    const std::string& detail() const { return detail_; }
    // The display text ("Unknown key: Foo").
    std::string message() const;

    bool operator==(const GruvoKeysError&) const = default;

private:
    GruvoKeysError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
    Kind kind_;
    std::string detail_;
};

template <typename T>
using GkResult = sorvi::Result<T, GruvoKeysError>;

struct Hotkey {
    Modifiers modifiers;
    std::optional<Key> key;

    // Refuses a hotkey with neither modifiers nor key.
    static GkResult<Hotkey> make(Modifiers modifiers, std::optional<Key> key);

    bool operator==(const Hotkey&) const = default;
};

// Reads a binding text: "+"-separated modifier words and at most one key word, in any order
// and any case, blanks allowed around each word.
GkResult<Hotkey> parse_hotkey(std::string_view text);

// Display forms, for messages and logs. Each parses back to the same value.
std::string to_string(Modifiers modifiers);  // "Ctrl+Shift", "" for none
std::string_view to_string(Key key);         // the key's display name
std::string to_string(const Hotkey& hotkey);  // "Shift+CmdLeft+Space"

// Full Unicode lower-casing by the root locale, whatever the process or ICU default locale is.
std::string lower_case(std::string_view text);

}  // namespace gruvo_keys
