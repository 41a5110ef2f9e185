/*
 * Pins down the text form of hotkeys in both directions, together with the key table and the
 * lookup from numeric key codes. Table-driven cases fix which texts parse_hotkey accepts and the
 * exact message for those it refuses. A round trip then prints hotkeys with to_string, parses the
 * result and demands the same hotkey back. The last tests check that the table has no clashing
 * words and that key codes map to keys and back. Only the locale test touches process-wide state,
 * and it puts the old default back.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include <unicode/locid.h>

#include "gruvo_keys/hotkey.hpp"

namespace gruvo_keys {
namespace {

// A key of std::nullopt marks a text that names modifiers only.
struct ParseCase {
    std::string text;
    Modifiers modifiers;
    std::optional<Key> key;
};

// The order of the parts, their letter case and the blanks around them don't matter, and an empty
// part is skipped, so "cmd++a" is Cmd with A. Repeats are harmless. Naming both sides gives the
// side-less form: ctrl_left with ctrl_right yields CTRL, and lcmd adds nothing to a cmd already
// there.
TEST(ParseHotkey, AcceptedTexts) {
    const std::vector<ParseCase> cases = {
        {"option+space", Modifiers::OPT, Key::Space},
        {"  Option +  Space  ", Modifiers::OPT, Key::Space},
        {"OPTION+SPACE", Modifiers::OPT, Key::Space},
        {"space+cmd", Modifiers::CMD, Key::Space},
        {"cmd_left+k", Modifiers::CMD_LEFT, Key::K},
        {"command_left+shift+k", Modifiers::CMD_LEFT | Modifiers::SHIFT, Key::K},
        {"ctrl+shift", Modifiers::CTRL | Modifiers::SHIFT, std::nullopt},
        {"command_right", Modifiers::CMD_RIGHT, std::nullopt},
        {"cmd+lcmd", Modifiers::CMD, std::nullopt},
        {"ctrl+ctrl+a", Modifiers::CTRL, Key::A},
        {"cmd++a", Modifiers::CMD, Key::A},
        {"ctrl_left+ctrl_right+x", Modifiers::CTRL, Key::X},
        {"altgr+e", Modifiers::OPT_RIGHT, Key::E},
        {"win+super+meta+windows", Modifiers::CMD, std::nullopt},
        {"fn+f5", Modifiers::FN, Key::F5},
        {"function+f20", Modifiers::FN, Key::F20},
        {"del", Modifiers::NONE, Key::ForwardDelete},
        {"backspace", Modifiers::NONE, Key::Delete},
        {"delete", Modifiers::NONE, Key::Delete},
        {"forwarddelete", Modifiers::NONE, Key::ForwardDelete},
        {"enter", Modifiers::NONE, Key::Return},
        {"esc", Modifiers::NONE, Key::Escape},
        {"num5", Modifiers::NONE, Key::Num5},
        {"5", Modifiers::NONE, Key::Num5},
        {"keypad5", Modifiers::NONE, Key::Keypad5},
        {"keypadplus", Modifiers::NONE, Key::KeypadPlus},
        {"keypad-", Modifiers::NONE, Key::KeypadMinus},
        {"keypad.", Modifiers::NONE, Key::KeypadDecimal},
        {"back", Modifiers::NONE, Key::MouseX1},
        {"forward", Modifiers::NONE, Key::MouseX2},
        {"mouse4", Modifiers::NONE, Key::MouseX1},
        {"shift+mousemiddle", Modifiers::SHIFT, Key::MouseMiddle},
        {"\u00a7", Modifiers::NONE, Key::Section},
        {"\u00a5", Modifiers::NONE, Key::Yen},
        {"\u82f1\u6570", Modifiers::NONE, Key::Eisu},
        {"\u304b\u306a", Modifiers::NONE, Key::Kana},
        {"jisyen", Modifiers::NONE, Key::Yen},
        {"ctrl+\\", Modifiers::CTRL, Key::Backslash},
        {"ctrl+`", Modifiers::CTRL, Key::Grave},
        {"backtick", Modifiers::NONE, Key::Grave},
        {"caps", Modifiers::NONE, Key::CapsLock},
        {"scroll", Modifiers::NONE, Key::ScrollLock},
        // Blanks of other scripts count as blanks: a no-break space and an ideographic space.
        {"\u00a0ctrl\u3000+\u00a0k\u3000", Modifiers::CTRL, Key::K},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_hotkey(c.text);
        // A refused text ends the test here, because the lines below dereference the result.
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        EXPECT_EQ(parsed->modifiers.bits, c.modifiers.bits);
        EXPECT_EQ(parsed->key, c.key);
    }
}

// Messages quote the offending part without its blanks but in its original letter case. "Space+
// Foo " complains about a second key although Foo is no key at all, so having a key already is
// checked before the name is looked up. "keypad+" is split at the plus and leaves "keypad", which
// is why that key has to be written "keypadplus".
TEST(ParseHotkey, RefusedTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"    ", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"+", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"+ +", "Hotkey cannot be empty (must have at least a key or modifiers)"},
        {"a+b", "Invalid hotkey format: Multiple keys specified: already have a key, found 'b'"},
        {"Space+ Foo ", "Invalid hotkey format: Multiple keys specified: already have a key, found 'Foo'"},
        {"cmd+spacebar", "Unknown key: spacebar"},
        {"Cmd+Foo", "Unknown key: Foo"},
        {"commands+a", "Unknown key: commands"},
        {"keypad+", "Unknown key: keypad"},
    };
    for (const auto& [text, message] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_hotkey(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error().message(), message);
    }
    // Errors also compare by value and by kind, so callers needn't match on the message text.
    EXPECT_EQ(parse_hotkey("Cmd+Foo").error(), GruvoKeysError::unknown_key("Foo"));
    EXPECT_EQ(parse_hotkey("+").error().kind(), GruvoKeysError::Kind::EmptyHotkey);
}

TEST(ParseHotkey, LowerCasesByTheRootLocaleWhateverTheDefault) {
    // Turkish lower-cases "I" to a dotless i; the words must still match.
    const icu::Locale previous = icu::Locale::getDefault();
    UErrorCode status = U_ZERO_ERROR;
    // The default locale belongs to the whole process. "SHIFT+I" has the critical letter both
    // inside a modifier word and as the key itself.
    icu::Locale::setDefault(icu::Locale("tr", "TR"), status);
    ASSERT_TRUE(U_SUCCESS(status));
    auto parsed = parse_hotkey("SHIFT+I");
    auto fn = parse_hotkey("FUNCTION+F1");
    // Restored before the results are asserted: a failing ASSERT leaves the test at once and would
    // otherwise hand the Turkish default to the tests that follow.
    icu::Locale::setDefault(previous, status);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->modifiers, Modifiers::SHIFT);
    EXPECT_EQ(parsed->key, Key::I);
    ASSERT_TRUE(fn.ok());
    EXPECT_EQ(fn->modifiers, Modifiers::FN);
    // Letters outside ASCII are lowered too, not just A to Z.
    EXPECT_EQ(lower_case("\u00c9T\u00c9"), "\u00e9t\u00e9");
}

// A key alone or a modifier alone is enough, and a mouse button or Fn counts as such.
TEST(Hotkey, MakeRefusesAnEmptyHotkey) {
    EXPECT_EQ(Hotkey::make(Modifiers::NONE, std::nullopt).error().kind(), GruvoKeysError::Kind::EmptyHotkey);
    EXPECT_TRUE(Hotkey::make(Modifiers::NONE, Key::MouseX1).ok());
    EXPECT_TRUE(Hotkey::make(Modifiers::FN, std::nullopt).ok());
}

// Modifiers print in a fixed order with the key last, whatever order they were combined in: CMD,
// FN, OPT_LEFT and CTRL give "Ctrl+OptLeft+Cmd+Fn". Hotkeys built with braces skip the check in
// Hotkey::make, which is how an empty one can reach to_string and print as "(none)".
TEST(HotkeyDisplay, Forms) {
    const std::vector<std::pair<Hotkey, std::string>> cases = {
        {{Modifiers::CMD_LEFT, Key::K}, "CmdLeft+K"},
        {{Modifiers::CTRL | Modifiers::SHIFT, std::nullopt}, "Ctrl+Shift"},
        {{Modifiers::SHIFT | Modifiers::CMD_LEFT, Key::Space}, "Shift+CmdLeft+Space"},
        {{Modifiers::FN, Key::F5}, "Fn+F5"},
        {{Modifiers::CTRL_RIGHT | Modifiers::OPT, Key::Slash}, "CtrlRight+Opt+/"},
        {{Modifiers::CMD | Modifiers::FN | Modifiers::OPT_LEFT | Modifiers::CTRL, std::nullopt}, "Ctrl+OptLeft+Cmd+Fn"},
        {{Modifiers::NONE, Key::Backslash}, "\\"},
        {{Modifiers::NONE, Key::Grave}, "`"},
        {{Modifiers::NONE, std::nullopt}, "(none)"},
    };
    for (const auto& [hotkey, text] : cases) EXPECT_EQ(to_string(hotkey), text);
    // An empty modifier set prints as nothing, unlike the empty hotkey above.
    EXPECT_EQ(to_string(Modifiers::NONE), "");
}

TEST(HotkeyDisplay, EveryModifierSetAndKeyParsesBack) {
    std::vector<std::optional<Key>> keys = {std::nullopt};
    for (const auto& info : key_table()) keys.push_back(info.key);
    // Nine modifier bits give 512 sets. With 113 keys plus "no key" that makes 512 * 114 - 1 =
    // 58367 round trips.
    for (std::uint32_t bits = 0; bits < 0x200; ++bits) {
        for (const auto& key : keys) {
            // The empty hotkey is left out, since it has no text that parses back.
            if (bits == 0 && !key) continue;
            const Hotkey hotkey{Modifiers{bits}, key};
            const auto text = to_string(hotkey);
            auto parsed = parse_hotkey(text);
            // ASSERT stops at the first mismatch; one broken name would otherwise fail for
            // hundreds of modifier sets.
            ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error().message();
            ASSERT_EQ(*parsed, hotkey) << text;
        }
    }
}

TEST(KeyTable, OrderNamesAndWordsAreUnique) {
    // Adding or removing a key means changing this number as well.
    ASSERT_EQ(key_table().size(), 113u);
    std::set<std::string> words;
    for (std::size_t i = 0; i < key_table().size(); ++i) {
        const auto& info = key_table()[i];
        // A key's enum value must equal its row, so a new key goes in the same place in both.
        EXPECT_EQ(static_cast<std::size_t>(info.key), i);
        // Display names and words share one set, in lower case because parsing ignores case. A
        // word that merely repeats its own key's display name fails too.
        EXPECT_TRUE(words.insert(lower_case(info.display_name)).second) << info.display_name;
        for (auto word : info.words) EXPECT_TRUE(words.insert(std::string(word)).second) << word;
    }
}

TEST(KeyFromKeycode, MapsTheTableAndNothingElse) {
    const std::set<std::uint16_t> without_key = {0x34, 0x42, 0x44, 0x46, 0x48, 0x49, 0x4A, 0x4D, 0x6C,
                                                 0x6E, 0x70, 0x72, 0x36, 0x37, 0x38, 0x3A, 0x3B, 0x3C,
                                                 0x3D, 0x3E, 0x3F};
    // Of these 127 codes 21 have no key, which leaves 106 that must map.
    for (std::uint16_t code = 0; code <= 0x7E; ++code) {
        const auto key = key_from_keycode(code);
        if (without_key.count(code)) {
            EXPECT_FALSE(key.has_value()) << code;
        } else {
            ASSERT_TRUE(key.has_value()) << code;
            // Going back to the code also proves that no two codes share a key.
            EXPECT_EQ(key_info(*key).key_code, code);
        }
    }
    // The counter is wider than the codes: a 16-bit one would wrap from 0xFFFF to 0 and never end
    // the loop.
    for (std::uint32_t code = 0x7F; code <= 0xFFFF; ++code)
        ASSERT_FALSE(key_from_keycode(static_cast<std::uint16_t>(code)).has_value()) << code;
    // Fixed pairs catch what the loop can't: two keys with swapped codes would still map there and
    // back consistently.
    const std::vector<std::pair<std::uint16_t, Key>> samples = {
        {0x00, Key::A}, {0x28, Key::K}, {0x1D, Key::Num0}, {0x7A, Key::F1}, {0x5A, Key::F20},
        {0x31, Key::Space}, {0x33, Key::Delete}, {0x75, Key::ForwardDelete}, {0x0A, Key::Section},
        {0x5E, Key::JisUnderscore}, {0x45, Key::KeypadPlus}, {0x39, Key::CapsLock}, {0x7E, Key::Up}};
    for (const auto& [code, key] : samples) EXPECT_EQ(key_from_keycode(code), key) << code;
    for (auto key : {Key::ScrollLock, Key::NumLock, Key::MouseLeft, Key::MouseX2})
        EXPECT_FALSE(key_info(key).key_code.has_value());
}

}  // namespace
}  // namespace gruvo_keys
