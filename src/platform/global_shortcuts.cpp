/*
 * Turns shortcut texts such as "Ctrl + Page Up" into modifier flags plus an X keysym, and back,
 * using constant tables searched from the top. Parsing cuts the text at its plus signs, normalises
 * each part, then looks it up first as a modifier word and next as a key name. Writing goes the
 * other way, with one fixed word per modifier and the first table name of the key. The functions
 * share no mutable state, so they need no order of calls and no lock.
 */
#include "platform/global_shortcuts.hpp"

#include <array>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace sorvi::platform {
namespace {

// Key names and the X keysyms they stand for. The names are those the settings window's
// shortcut editor writes on Linux, and those of the default bindings ("escape", "command_right",
// the right Super key on its own).
constexpr ShortcutKeyName kKeyNames[] = {
    {"a", 0x61}, {"b", 0x62}, {"c", 0x63}, {"d", 0x64}, {"e", 0x65}, {"f", 0x66}, {"g", 0x67},
    {"h", 0x68}, {"i", 0x69}, {"j", 0x6a}, {"k", 0x6b}, {"l", 0x6c}, {"m", 0x6d}, {"n", 0x6e},
    {"o", 0x6f}, {"p", 0x70}, {"q", 0x71}, {"r", 0x72}, {"s", 0x73}, {"t", 0x74}, {"u", 0x75},
    {"v", 0x76}, {"w", 0x77}, {"x", 0x78}, {"y", 0x79}, {"z", 0x7a},
    {"0", 0x30}, {"1", 0x31}, {"2", 0x32}, {"3", 0x33}, {"4", 0x34},
    {"5", 0x35}, {"6", 0x36}, {"7", 0x37}, {"8", 0x38}, {"9", 0x39},
    {"f1", 0xffbe}, {"f2", 0xffbf}, {"f3", 0xffc0}, {"f4", 0xffc1}, {"f5", 0xffc2}, {"f6", 0xffc3},
    {"f7", 0xffc4}, {"f8", 0xffc5}, {"f9", 0xffc6}, {"f10", 0xffc7}, {"f11", 0xffc8}, {"f12", 0xffc9},
    {"f13", 0xffca}, {"f14", 0xffcb}, {"f15", 0xffcc}, {"f16", 0xffcd}, {"f17", 0xffce}, {"f18", 0xffcf},
    {"f19", 0xffd0}, {"f20", 0xffd1}, {"f21", 0xffd2}, {"f22", 0xffd3}, {"f23", 0xffd4}, {"f24", 0xffd5},
    {"numpad 0", 0xffb0}, {"numpad 1", 0xffb1}, {"numpad 2", 0xffb2}, {"numpad 3", 0xffb3},
    {"numpad 4", 0xffb4}, {"numpad 5", 0xffb5}, {"numpad 6", 0xffb6}, {"numpad 7", 0xffb7},
    {"numpad 8", 0xffb8}, {"numpad 9", 0xffb9},
    {"numpad *", 0xffaa}, {"numpad +", 0xffab}, {"numpad -", 0xffad}, {"numpad .", 0xffae},
    {"numpad /", 0xffaf}, {"numpad enter", 0xff8d}, {"numpad equal", 0xffbd}, {"numpad comma", 0xffac},
    {"caps lock", 0xffe5}, {"tab", 0xff09}, {"enter", 0xff0d}, {"space", 0x20},
    {"backspace", 0xff08}, {"delete", 0xffff}, {"esc", 0xff1b}, {"escape", 0xff1b},
    {"up", 0xff52}, {"down", 0xff54}, {"left", 0xff51}, {"right", 0xff53},
    {"home", 0xff50}, {"end", 0xff57}, {"page up", 0xff55}, {"page down", 0xff56},
    {"insert", 0xff63}, {"print screen", 0xff61}, {"scroll lock", 0xff14}, {"pause", 0xff13},
    {"menu", 0xff67}, {"num lock", 0xff7f},
    {";", 0x3b}, {"=", 0x3d}, {",", 0x2c}, {"-", 0x2d}, {".", 0x2e}, {"/", 0x2f},
    {"`", 0x60}, {"[", 0x5b}, {"\\", 0x5c}, {"]", 0x5d}, {"'", 0x27},
    {"intl backslash", 0x3c},
    {"audio volume mute", 0x1008ff12}, {"audio volume down", 0x1008ff11}, {"audio volume up", 0x1008ff13},
    {"media play pause", 0x1008ff14}, {"media stop", 0x1008ff15}, {"media track previous", 0x1008ff16},
    {"media track next", 0x1008ff17},
    {"command_right", 0xffec},
};

struct ModifierName {
    std::string_view word;
    std::uint32_t flag;
};

// Several words share one flag, so "cmd+k" and "win+k" give the same shortcut. Words must be lower
// case here, because the parser compares them after normalising.
constexpr ModifierName kModifierWords[] = {
    {"ctrl", kShortcutCtrl},    {"control", kShortcutCtrl}, {"alt", kShortcutAlt},
    {"option", kShortcutAlt},   {"shift", kShortcutShift},  {"super", kShortcutSuper},
    {"cmd", kShortcutSuper},    {"command", kShortcutSuper}, {"meta", kShortcutSuper},
    {"win", kShortcutSuper},    {"windows", kShortcutSuper},
};

// The text form's modifier words, in its order.
constexpr ModifierName kModifierText[] = {
    {"ctrl", kShortcutCtrl}, {"alt", kShortcutAlt}, {"shift", kShortcutShift}, {"super", kShortcutSuper}};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result is a view into the caller's text and lives no longer than it; a text of blanks only
// gives an empty view.
std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters pass through
// untouched.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// Collapses runs of blanks inside a key name to one space ("page   up" is "page up").
std::string normalise_name(std::string_view s) {
    std::string out;
    bool blank = false;
    for (char c : trim(s)) {
        if (is_blank(c)) {
            blank = true;
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return lower_ascii(out);
}

// Splits at "+", except a "+" that follows the word "numpad", which is the keypad's plus key.
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> words;
    std::string current;
    for (char c : text) {
        if (c != '+') {
            current += c;
        } else if (normalise_name(current) == "numpad") {
            // The plus joins the word instead of ending it: "ctrl+numpad +" gives "ctrl" and
            // "numpad +". A further plus then ends the word as usual, since "numpad +" no longer
            // equals "numpad".
            current = "numpad +";
        } else {
            words.push_back(normalise_name(current));
            current.clear();
        }
    }
    // The last word has no separator after it. A text that ends in a separating plus leaves an
    // empty word here, which parse_shortcut reports.
    words.push_back(normalise_name(current));
    return words;
}

std::optional<std::uint32_t> keysym_of(std::string_view name) {
    for (const auto& entry : kKeyNames)
        if (entry.name == name) return entry.keysym;
    return std::nullopt;
}

// Where two names share a keysym the earlier row wins: 0xff1b gives "esc", not "escape".
// Reordering rows can thus change the text written for a shortcut. The result is empty when no row
// matches.
std::string_view name_of(std::uint32_t keysym) {
    for (const auto& entry : kKeyNames)
        if (entry.keysym == keysym) return entry.name;
    return {};
}

std::uint32_t combination_id(std::uint32_t modifiers, std::uint32_t keysym) {
    // FNV-1a over the two words: stable across runs, equal for equal combinations.
    std::uint32_t hash = 2166136261u;
    for (std::uint32_t word : {modifiers, keysym}) {
        // Shifting takes the bytes from lowest to highest, so the result does not depend on the
        // machine's byte order. Eight bytes go into four, so different combinations can share an
        // id.
        for (int i = 0; i < 4; ++i) {
            hash ^= (word >> (8 * i)) & 0xffu;
            hash *= 16777619u;
        }
    }
    return hash;
}

}  // namespace

std::span<const ShortcutKeyName> shortcut_key_names() { return kKeyNames; }

Result<Shortcut> parse_shortcut(std::string_view text) {
    // Checked first because split_words would return one empty word, and the message would then
    // speak of plus signs.
    if (trim(text).empty()) return err("the shortcut is empty");
    std::uint32_t modifiers = 0;
    std::optional<std::uint32_t> keysym;
    std::string key_name;
    for (const auto& word : split_words(text)) {
        if (word.empty()) return err(fmt::format("'{}' has an empty part between '+' signs or at an end", text));
        bool modifier = false;
        for (const auto& m : kModifierWords) {
            if (m.word == word) {
                // Flags are OR-ed, so a repeated modifier is harmless: "ctrl+control+k" gives 0x1.
                modifiers |= m.flag;
                modifier = true;
            }
        }
        if (modifier) continue;
        // Whole words are compared, so "command_right" is not taken for the modifier "command" and
        // arrives here as a key.
        const auto sym = keysym_of(word);
        if (!sym) return err(fmt::format("unknown key '{}'", word));
        // The key may stand anywhere among the modifiers, but a second one is refused even when it
        // has the same keysym, as in "esc+escape".
        if (keysym) return err(fmt::format("more than one key: '{}' and '{}'", key_name, word));
        keysym = sym;
        key_name = word;
    }
    if (!keysym) return err("a key is missing besides the modifiers");
    return Shortcut{modifiers, *keysym, combination_id(modifiers, *keysym)};
}

std::string shortcut_text(const Shortcut& shortcut) {
    std::string out;
    for (const auto& m : kModifierText) {
        if (shortcut.modifiers & m.flag) {
            out += m.word;
            out += '+';
        }
    }
    const auto name = name_of(shortcut.keysym);
    if (name.empty()) out += fmt::format("0x{:x}", shortcut.keysym);
    else out += name;
    return out;
}

}  // namespace sorvi::platform
