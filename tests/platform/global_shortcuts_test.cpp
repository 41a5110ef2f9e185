/*
 * Checks how shortcut texts become a modifier mask, a keysym and an id, and how a scripted layer
 * registers and fires them. parse_shortcut accepts loose spelling and shortcut_text writes one
 * fixed form, so the round trip between the two is the main property under test. Refusals are
 * compared by their full message. The last test drives registration, firing and removal in that
 * order on one layer.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "platform/global_shortcuts.hpp"
#include "platform/scripted_global_shortcuts.hpp"

namespace sorvi::platform {
namespace {

// The form written back has lower case, single spaces and the modifiers in the order ctrl, alt,
// shift, super, whatever the input looked like.
struct Accepted {
    std::string text;
    std::uint32_t modifiers;
    std::uint32_t keysym;
    std::string text_form;
};

TEST(ParseShortcut, AcceptedTexts) {
    // "Shift + CTRL + K" is split at the plus signs, trimmed and lowered to shift, ctrl and k.
    // Order does not matter, and modifiers that mean the same merge into one bit, as the four
    // words before "a" show. Shift leaves the keysym alone: 0x6b is the lower-case k. In "numpad
    // ++ctrl" the first plus belongs to the key and the second separates.
    const std::vector<Accepted> cases = {
        {"ctrl+shift+k", kShortcutCtrl | kShortcutShift, 0x6b, "ctrl+shift+k"},
        {"Shift + CTRL + K", kShortcutCtrl | kShortcutShift, 0x6b, "ctrl+shift+k"},
        {"option+shift+space", kShortcutAlt | kShortcutShift, 0x20, "alt+shift+space"},
        {"command+alt+control+shift+f12", kShortcutCtrl | kShortcutAlt | kShortcutShift | kShortcutSuper, 0xffc9,
         "ctrl+alt+shift+super+f12"},
        {"cmd+a", kShortcutSuper, 0x61, "super+a"},
        {"meta+win+windows+super+a", kShortcutSuper, 0x61, "super+a"},
        {"escape", 0, 0xff1b, "esc"},
        {"esc", 0, 0xff1b, "esc"},
        {"command_right", 0, 0xffec, "command_right"},
        {"ctrl+caps lock", kShortcutCtrl, 0xffe5, "ctrl+caps lock"},
        {"alt+page   up", kShortcutAlt, 0xff55, "alt+page up"},
        {"super+print screen", kShortcutSuper, 0xff61, "super+print screen"},
        {"numpad 5", 0, 0xffb5, "numpad 5"},
        {"ctrl+;", kShortcutCtrl, 0x3b, "ctrl+;"},
        {"ctrl+\\", kShortcutCtrl, 0x5c, "ctrl+\\"},
        {"ctrl+-", kShortcutCtrl, 0x2d, "ctrl+-"},
        {"menu", 0, 0xff67, "menu"},
        {"shift+f24", kShortcutShift, 0xffd5, "shift+f24"},
        // A "+" right after "numpad" is the keypad's plus key, not a separator.
        {"numpad +", 0, 0xffab, "numpad +"},
        {"ctrl+numpad +", kShortcutCtrl, 0xffab, "ctrl+numpad +"},
        {"ctrl+numpad+", kShortcutCtrl, 0xffab, "ctrl+numpad +"},
        {"numpad ++ctrl", kShortcutCtrl, 0xffab, "ctrl+numpad +"},
        {"ctrl+numpad -", kShortcutCtrl, 0xffad, "ctrl+numpad -"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto parsed = parse_shortcut(c.text);
        ASSERT_TRUE(parsed.ok()) << parsed.error();
        EXPECT_EQ(parsed->modifiers, c.modifiers);
        EXPECT_EQ(parsed->keysym, c.keysym);
        EXPECT_EQ(shortcut_text(*parsed), c.text_form);
    }
}

TEST(ParseShortcut, RefusedTexts) {
    // An empty part is reported before a missing key, so "ctrl+" gets the first message and
    // "ctrl+shift" the second. A bare "numpad" with no plus after it names no key. Unknown words
    // are quoted whole, including characters of more than one byte.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", "the shortcut is empty"},
        {"   ", "the shortcut is empty"},
        {"ctrl+nosuchkey", "unknown key 'nosuchkey'"},
        {"ctrl+shift", "a key is missing besides the modifiers"},
        {"ctrl+", "'ctrl+' has an empty part between '+' signs or at an end"},
        {"ctrl++k", "'ctrl++k' has an empty part between '+' signs or at an end"},
        {"a+b", "more than one key: 'a' and 'b'"},
        {"fn+f5", "unknown key 'fn'"},
        {"ctrl+numpad", "unknown key 'numpad'"},
        {"ctrl+option_right", "unknown key 'option_right'"},
        {"ctrl+k\u00e9", "unknown key 'k\u00e9'"},
    };
    for (const auto& [text, error] : cases) {
        SCOPED_TRACE(text);
        auto parsed = parse_shortcut(text);
        ASSERT_FALSE(parsed.ok());
        EXPECT_EQ(parsed.error(), error);
    }
}

TEST(ParseShortcut, EveryModifierSetWithEveryKeyRoundTrips) {
    std::set<std::uint32_t> ids;
    // Counting to 15 covers all modifier sets only while the four flags are the four lowest bits;
    // with other values the mask comparison below would fail.
    for (std::uint32_t modifiers = 0; modifiers < 16; ++modifiers) {
        for (const auto& key : shortcut_key_names()) {
            std::string text;
            // The words are joined in another order than shortcut_text uses, so the parser must
            // not depend on the order.
            for (auto [flag, word] : {std::pair{kShortcutSuper, "super"}, {kShortcutCtrl, "ctrl"},
                                      {kShortcutShift, "shift"}, {kShortcutAlt, "alt"}})
                if (modifiers & flag) text += std::string(word) + "+";
            text += key.name;
            auto parsed = parse_shortcut(text);
            ASSERT_TRUE(parsed.ok()) << text << ": " << parsed.error();
            EXPECT_EQ(parsed->modifiers, modifiers) << text;
            EXPECT_EQ(parsed->keysym, key.keysym) << text;
            auto again = parse_shortcut(shortcut_text(*parsed));
            ASSERT_TRUE(again.ok()) << shortcut_text(*parsed);
            // Compares the whole shortcut after a pass through the written form, so an alias must
            // lead to the same value as its main name.
            EXPECT_EQ(*again, *parsed) << text;
            ids.insert(parsed->id);
        }
    }
    // Distinct combinations get distinct ids (aliases such as "esc" and "escape" share one).
    std::set<std::uint32_t> keysyms;
    for (const auto& key : shortcut_key_names()) keysyms.insert(key.keysym);
    // Checks both directions: a clash between two combinations would make the count too small, and
    // aliases with ids of their own would make it too large. With 100 distinct keysyms it would
    // have to be 1600.
    EXPECT_EQ(ids.size(), 16 * keysyms.size());
}

TEST(ScriptedGlobalShortcuts, FiresOnlyRegisteredCombinations) {
    ScriptedGlobalShortcuts layer;
    std::vector<std::pair<std::string, ShortcutState>> fired;
    auto k = *parse_shortcut("ctrl+k");
    ASSERT_TRUE(layer.register_shortcut(k, [&](const Shortcut& s, ShortcutState st) {
                         fired.emplace_back(shortcut_text(s), st);
                     }).ok());
    // A differently spelled text finds the registration, because lookup goes by the parsed
    // combination.
    EXPECT_TRUE(layer.is_registered(*parse_shortcut("control+K")));
    // A second registration is refused and leaves the first callback in place, as the event count
    // at the end confirms.
    EXPECT_FALSE(layer.register_shortcut(k, {}).ok());
    EXPECT_TRUE(layer.fire("ctrl+k", ShortcutState::Pressed));
    EXPECT_FALSE(layer.fire("ctrl+j", ShortcutState::Pressed));
    // Makes one call fail and no more; the shortcut can still be removed by the next call.
    layer.fail_next_unregister("busy");
    EXPECT_EQ(layer.unregister_shortcut(k).error(), "busy");
    EXPECT_TRUE(layer.unregister_shortcut(k).ok());
    EXPECT_FALSE(layer.fire("ctrl+k", ShortcutState::Released));
    // The one event is the press of ctrl+k; neither the unknown combination nor the release after
    // removal reached the callback.
    EXPECT_EQ(fired.size(), 1u);
}

}  // namespace
}  // namespace sorvi::platform
