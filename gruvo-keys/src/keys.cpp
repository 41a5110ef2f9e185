// The key table: one row per key, in the order of `Key`, with its display name, its macOS
// virtual key code and the further words the parser accepts.
#include "gruvo_keys/hotkey.hpp"

#include <array>

namespace gruvo_keys {
namespace {

using W = std::string_view;
// Further words must be written in lower case: key_words enters them unchanged, while the parser
// lower-cases the text before looking it up. The display name needs no entry here, so both "0" and
// "num0" give Num0.
constexpr W kNum0Words[] = {"num0"};
constexpr W kNum1Words[] = {"num1"};
constexpr W kNum2Words[] = {"num2"};
constexpr W kNum3Words[] = {"num3"};
constexpr W kNum4Words[] = {"num4"};
constexpr W kNum5Words[] = {"num5"};
constexpr W kNum6Words[] = {"num6"};
constexpr W kNum7Words[] = {"num7"};
constexpr W kNum8Words[] = {"num8"};
constexpr W kNum9Words[] = {"num9"};
constexpr W kReturnWords[] = {"enter"};
constexpr W kEscapeWords[] = {"esc"};
// "delete" already names this key through its display name, while "del" belongs to ForwardDelete,
// so the short and the long word are different keys.
constexpr W kDeleteWords[] = {"backspace"};
constexpr W kForwardDeleteWords[] = {"del"};
constexpr W kLeftWords[] = {"leftarrow"};
constexpr W kRightWords[] = {"rightarrow"};
constexpr W kUpWords[] = {"uparrow"};
constexpr W kDownWords[] = {"downarrow"};
// For the punctuation keys the display name is the character itself, which lower-casing leaves
// alone, so "-" and "minus" both parse.
constexpr W kMinusWords[] = {"minus"};
constexpr W kEqualWords[] = {"equal", "equals"};
constexpr W kLeftBracketWords[] = {"leftbracket"};
constexpr W kRightBracketWords[] = {"rightbracket"};
constexpr W kBackslashWords[] = {"backslash"};
constexpr W kSemicolonWords[] = {"semicolon"};
constexpr W kQuoteWords[] = {"quote"};
constexpr W kCommaWords[] = {"comma"};
constexpr W kPeriodWords[] = {"period"};
constexpr W kSlashWords[] = {"slash"};
constexpr W kGraveWords[] = {"grave", "backtick"};
constexpr W kSectionWords[] = {"section"};
constexpr W kYenWords[] = {"yen", "jisyen"};
// Stored as UTF-8 and compared as whole strings. These scripts have no letter case, so
// lower-casing the input does not disturb the match.
constexpr W kEisuWords[] = {"jiseisu", "英数"};
constexpr W kKanaWords[] = {"jiskana", "かな"};
// The keypad words ending in a symbol have no counterpart for KeypadPlus: the parser would cut
// "keypad+" at the "+" and be left with "keypad", which is no key word. That key is reached by
// "keypadplus", from its display name.
constexpr W kKeypadDecimalWords[] = {"keypad."};
constexpr W kKeypadMultiplyWords[] = {"keypad*"};
constexpr W kKeypadDivideWords[] = {"keypad/"};
constexpr W kKeypadMinusWords[] = {"keypad-"};
constexpr W kKeypadEqualsWords[] = {"keypad="};
constexpr W kKeypadCommaWords[] = {"keypad,"};
constexpr W kCapsLockWords[] = {"caps"};
constexpr W kScrollLockWords[] = {"scroll"};
// A word added to any of these lists must not equal a modifier word, because the parser tries the
// modifiers first and would never look it up as a key.
constexpr W kMouseLeftWords[] = {"leftclick", "lmb", "mouse1"};
constexpr W kMouseRightWords[] = {"rightclick", "rmb", "mouse2"};
constexpr W kMouseMiddleWords[] = {"middleclick", "mmb", "mouse3"};
constexpr W kMouseX1Words[] = {"mouse4", "xbutton1", "back"};
constexpr W kMouseX2Words[] = {"mouse5", "xbutton2", "forward"};

// An empty optional never equals a number, so key_from_keycode passes over the rows that use it.
// Zero could not stand for "no code", because it is the code of A.
constexpr std::optional<std::uint16_t> kNoCode;

// A row's position is its key's numeric value, which lets key_info index the table directly, so a
// new key needs its row at the same place as in the enum. The codes follow no order. The words are
// spans over the arrays above, which live as long as the program. kKeyCount is derived from
// MouseX2, so a key placed after that one needs the count changed as well.
constexpr std::array<KeyInfo, kKeyCount> kKeys = {{
    {Key::A, "A", 0x00, {}},
    {Key::B, "B", 0x0B, {}},
    {Key::C, "C", 0x08, {}},
    {Key::D, "D", 0x02, {}},
    {Key::E, "E", 0x0E, {}},
    {Key::F, "F", 0x03, {}},
    {Key::G, "G", 0x05, {}},
    {Key::H, "H", 0x04, {}},
    {Key::I, "I", 0x22, {}},
    {Key::J, "J", 0x26, {}},
    {Key::K, "K", 0x28, {}},
    {Key::L, "L", 0x25, {}},
    {Key::M, "M", 0x2E, {}},
    {Key::N, "N", 0x2D, {}},
    {Key::O, "O", 0x1F, {}},
    {Key::P, "P", 0x23, {}},
    {Key::Q, "Q", 0x0C, {}},
    {Key::R, "R", 0x0F, {}},
    {Key::S, "S", 0x01, {}},
    {Key::T, "T", 0x11, {}},
    {Key::U, "U", 0x20, {}},
    {Key::V, "V", 0x09, {}},
    {Key::W, "W", 0x0D, {}},
    {Key::X, "X", 0x07, {}},
    {Key::Y, "Y", 0x10, {}},
    {Key::Z, "Z", 0x06, {}},
    {Key::Num0, "0", 0x1D, kNum0Words},
    {Key::Num1, "1", 0x12, kNum1Words},
    {Key::Num2, "2", 0x13, kNum2Words},
    {Key::Num3, "3", 0x14, kNum3Words},
    {Key::Num4, "4", 0x15, kNum4Words},
    {Key::Num5, "5", 0x17, kNum5Words},
    {Key::Num6, "6", 0x16, kNum6Words},
    {Key::Num7, "7", 0x1A, kNum7Words},
    {Key::Num8, "8", 0x1C, kNum8Words},
    {Key::Num9, "9", 0x19, kNum9Words},
    {Key::F1, "F1", 0x7A, {}},
    {Key::F2, "F2", 0x78, {}},
    {Key::F3, "F3", 0x63, {}},
    {Key::F4, "F4", 0x76, {}},
    {Key::F5, "F5", 0x60, {}},
    {Key::F6, "F6", 0x61, {}},
    {Key::F7, "F7", 0x62, {}},
    {Key::F8, "F8", 0x64, {}},
    {Key::F9, "F9", 0x65, {}},
    {Key::F10, "F10", 0x6D, {}},
    {Key::F11, "F11", 0x67, {}},
    {Key::F12, "F12", 0x6F, {}},
    {Key::F13, "F13", 0x69, {}},
    {Key::F14, "F14", 0x6B, {}},
    {Key::F15, "F15", 0x71, {}},
    {Key::F16, "F16", 0x6A, {}},
    {Key::F17, "F17", 0x40, {}},
    {Key::F18, "F18", 0x4F, {}},
    {Key::F19, "F19", 0x50, {}},
    {Key::F20, "F20", 0x5A, {}},
    {Key::Space, "Space", 0x31, {}},
    {Key::Return, "Return", 0x24, kReturnWords},
    {Key::Tab, "Tab", 0x30, {}},
    {Key::Escape, "Escape", 0x35, kEscapeWords},
    {Key::Delete, "Delete", 0x33, kDeleteWords},
    {Key::ForwardDelete, "ForwardDelete", 0x75, kForwardDeleteWords},
    {Key::Home, "Home", 0x73, {}},
    {Key::End, "End", 0x77, {}},
    {Key::PageUp, "PageUp", 0x74, {}},
    {Key::PageDown, "PageDown", 0x79, {}},
    {Key::Left, "Left", 0x7B, kLeftWords},
    {Key::Right, "Right", 0x7C, kRightWords},
    {Key::Up, "Up", 0x7E, kUpWords},
    {Key::Down, "Down", 0x7D, kDownWords},
    {Key::Minus, "-", 0x1B, kMinusWords},
    {Key::Equal, "=", 0x18, kEqualWords},
    {Key::LeftBracket, "[", 0x21, kLeftBracketWords},
    {Key::RightBracket, "]", 0x1E, kRightBracketWords},
    {Key::Backslash, "\\", 0x2A, kBackslashWords},
    {Key::Semicolon, ";", 0x29, kSemicolonWords},
    {Key::Quote, "'", 0x27, kQuoteWords},
    {Key::Comma, ",", 0x2B, kCommaWords},
    {Key::Period, ".", 0x2F, kPeriodWords},
    {Key::Slash, "/", 0x2C, kSlashWords},
    {Key::Grave, "`", 0x32, kGraveWords},
    {Key::Section, "§", 0x0A, kSectionWords},
    {Key::Yen, "¥", 0x5D, kYenWords},
    {Key::JisUnderscore, "JisUnderscore", 0x5E, {}},
    {Key::Eisu, "Eisu", 0x66, kEisuWords},
    {Key::Kana, "Kana", 0x68, kKanaWords},
    {Key::Keypad0, "Keypad0", 0x52, {}},
    {Key::Keypad1, "Keypad1", 0x53, {}},
    {Key::Keypad2, "Keypad2", 0x54, {}},
    {Key::Keypad3, "Keypad3", 0x55, {}},
    {Key::Keypad4, "Keypad4", 0x56, {}},
    {Key::Keypad5, "Keypad5", 0x57, {}},
    {Key::Keypad6, "Keypad6", 0x58, {}},
    {Key::Keypad7, "Keypad7", 0x59, {}},
    {Key::Keypad8, "Keypad8", 0x5B, {}},
    {Key::Keypad9, "Keypad9", 0x5C, {}},
    {Key::KeypadDecimal, "KeypadDecimal", 0x41, kKeypadDecimalWords},
    {Key::KeypadMultiply, "KeypadMultiply", 0x43, kKeypadMultiplyWords},
    {Key::KeypadPlus, "KeypadPlus", 0x45, {}},
    {Key::KeypadClear, "KeypadClear", 0x47, {}},
    {Key::KeypadDivide, "KeypadDivide", 0x4B, kKeypadDivideWords},
    {Key::KeypadEnter, "KeypadEnter", 0x4C, {}},
    {Key::KeypadMinus, "KeypadMinus", 0x4E, kKeypadMinusWords},
    {Key::KeypadEquals, "KeypadEquals", 0x51, kKeypadEqualsWords},
    {Key::KeypadComma, "KeypadComma", 0x5F, kKeypadCommaWords},
    {Key::CapsLock, "CapsLock", 0x39, kCapsLockWords},
    {Key::ScrollLock, "ScrollLock", kNoCode, kScrollLockWords},
    {Key::NumLock, "NumLock", kNoCode, {}},
    {Key::MouseLeft, "MouseLeft", kNoCode, kMouseLeftWords},
    {Key::MouseRight, "MouseRight", kNoCode, kMouseRightWords},
    {Key::MouseMiddle, "MouseMiddle", kNoCode, kMouseMiddleWords},
    {Key::MouseX1, "MouseX1", kNoCode, kMouseX1Words},
    {Key::MouseX2, "MouseX2", kNoCode, kMouseX2Words},
}};

// Compares each row's enum value with its index; Num0, for example, follows the 26 letters and
// must be row 26. It also catches missing rows: surplus rows do not compile, but absent ones would
// be filled with zero values, whose key is A, and A fits only index 0.
constexpr bool table_in_key_order() {
    for (std::size_t i = 0; i < kKeys.size(); ++i)
        if (static_cast<std::size_t>(kKeys[i].key) != i) return false;
    return true;
}
// Checked at compile time, so a misplaced row stops the build instead of giving a key another
// key's name and code.
static_assert(table_in_key_order(), "the key table follows the order of Key");

}  // namespace

// The span covers a constant with static storage, so callers may keep it, and the views inside it,
// for the life of the program.
std::span<const KeyInfo> key_table() { return kKeys; }

// Constant-time lookup without a range check: the argument must be one of the named enumerators,
// as a number cast to Key beyond the last one would read past the table. The reference stays
// valid, which is why to_string can return the display name as a view.
const KeyInfo& key_info(Key key) { return kKeys[static_cast<std::size_t>(key)]; }

std::optional<Key> key_from_keycode(std::uint16_t key_code) {
    // Codes above 0x7E name no key; the mouse buttons have no code at all.
    if (key_code > 0x7E) return std::nullopt;
    // A linear scan in which the first row with the code wins, so codes should stay unique. For
    // example, 0x31 runs past the letters, digits and function keys and stops at Space.
    for (const auto& info : kKeys)
        if (info.key_code == key_code) return info.key;
    // Reached by codes within the range that no row lists, such as 0x36.
    return std::nullopt;
}

}  // namespace gruvo_keys
