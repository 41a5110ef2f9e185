/*
 * Turns binding texts into Hotkey values and back, and words the library's errors. parse_hotkey
 * cuts the text at each "+", trims and lower-cases the part, then looks it up first among the
 * modifier words and then in a map built from the key table; Hotkey::make has the last say on the
 * result. The to_string functions go the other way, using the pair names here and the display
 * names of the key table. The only shared state is that map, built on first use and read-only
 * afterwards.
 */
#include "gruvo_keys/hotkey.hpp"

#include <unordered_map>
#include <utility>
#include <vector>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

namespace gruvo_keys {
namespace {

struct ModifierWord {
    std::string_view word;
    Modifiers flags;
};

// Entries are compared with text that is already lower-cased, so they must be lower case
// themselves. A word without a side carries both bits of its pair.
constexpr ModifierWord kModifierWords[] = {
    {"cmd", Modifiers::CMD}, {"command", Modifiers::CMD}, {"meta", Modifiers::CMD},
    {"super", Modifiers::CMD}, {"win", Modifiers::CMD}, {"windows", Modifiers::CMD},
    {"lcmd", Modifiers::CMD_LEFT}, {"cmdleft", Modifiers::CMD_LEFT}, {"cmd_left", Modifiers::CMD_LEFT},
    {"lcommand", Modifiers::CMD_LEFT}, {"commandleft", Modifiers::CMD_LEFT},
    {"command_left", Modifiers::CMD_LEFT}, {"metaleft", Modifiers::CMD_LEFT},
    {"meta_left", Modifiers::CMD_LEFT}, {"superleft", Modifiers::CMD_LEFT},
    {"super_left", Modifiers::CMD_LEFT}, {"winleft", Modifiers::CMD_LEFT}, {"win_left", Modifiers::CMD_LEFT},
    {"windowsleft", Modifiers::CMD_LEFT}, {"windows_left", Modifiers::CMD_LEFT},
    {"rcmd", Modifiers::CMD_RIGHT}, {"cmdright", Modifiers::CMD_RIGHT}, {"cmd_right", Modifiers::CMD_RIGHT},
    {"rcommand", Modifiers::CMD_RIGHT}, {"commandright", Modifiers::CMD_RIGHT},
    {"command_right", Modifiers::CMD_RIGHT}, {"metaright", Modifiers::CMD_RIGHT},
    {"meta_right", Modifiers::CMD_RIGHT}, {"superright", Modifiers::CMD_RIGHT},
    {"super_right", Modifiers::CMD_RIGHT}, {"winright", Modifiers::CMD_RIGHT},
    {"win_right", Modifiers::CMD_RIGHT}, {"windowsright", Modifiers::CMD_RIGHT},
    {"windows_right", Modifiers::CMD_RIGHT},
    {"ctrl", Modifiers::CTRL}, {"control", Modifiers::CTRL},
    {"lctrl", Modifiers::CTRL_LEFT}, {"ctrlleft", Modifiers::CTRL_LEFT}, {"ctrl_left", Modifiers::CTRL_LEFT},
    {"lcontrol", Modifiers::CTRL_LEFT}, {"controlleft", Modifiers::CTRL_LEFT},
    {"control_left", Modifiers::CTRL_LEFT},
    {"rctrl", Modifiers::CTRL_RIGHT}, {"ctrlright", Modifiers::CTRL_RIGHT},
    {"ctrl_right", Modifiers::CTRL_RIGHT}, {"rcontrol", Modifiers::CTRL_RIGHT},
    {"controlright", Modifiers::CTRL_RIGHT}, {"control_right", Modifiers::CTRL_RIGHT},
    {"opt", Modifiers::OPT}, {"option", Modifiers::OPT}, {"alt", Modifiers::OPT},
    {"lopt", Modifiers::OPT_LEFT}, {"optleft", Modifiers::OPT_LEFT}, {"opt_left", Modifiers::OPT_LEFT},
    {"loption", Modifiers::OPT_LEFT}, {"optionleft", Modifiers::OPT_LEFT},
    {"option_left", Modifiers::OPT_LEFT}, {"lalt", Modifiers::OPT_LEFT}, {"altleft", Modifiers::OPT_LEFT},
    {"alt_left", Modifiers::OPT_LEFT},
    {"ropt", Modifiers::OPT_RIGHT}, {"optright", Modifiers::OPT_RIGHT}, {"opt_right", Modifiers::OPT_RIGHT},
    {"roption", Modifiers::OPT_RIGHT}, {"optionright", Modifiers::OPT_RIGHT},
    {"option_right", Modifiers::OPT_RIGHT}, {"ralt", Modifiers::OPT_RIGHT},
    {"altright", Modifiers::OPT_RIGHT}, {"alt_right", Modifiers::OPT_RIGHT}, {"altgr", Modifiers::OPT_RIGHT},
    {"shift", Modifiers::SHIFT},
    {"lshift", Modifiers::SHIFT_LEFT}, {"shiftleft", Modifiers::SHIFT_LEFT}, {"shift_left", Modifiers::SHIFT_LEFT},
    {"rshift", Modifiers::SHIFT_RIGHT}, {"shiftright", Modifiers::SHIFT_RIGHT},
    {"shift_right", Modifiers::SHIFT_RIGHT},
    {"fn", Modifiers::FN}, {"function", Modifiers::FN},
};

std::optional<Modifiers> modifier_flags(std::string_view lowered) {
    for (const auto& entry : kModifierWords)
        if (entry.word == lowered) return entry.flags;
    return std::nullopt;
}

// Every key word: the lower-cased display names and the further words of the table.
const std::unordered_map<std::string, Key>& key_words() {
    // A local static is initialised once, even when several threads make the first call together;
    // later calls only read it.
    static const auto words = [] {
        std::unordered_map<std::string, Key> map;
        for (const auto& info : key_table()) {
            // emplace keeps an existing entry, so if two rows shared a word, the key earlier in
            // the table would win.
            map.emplace(lower_case(info.display_name), info.key);
            for (auto word : info.words) map.emplace(std::string(word), info.key);
        }
        return map;
    }();
    return words;
}

// Trims Unicode white space from both ends; `text` is UTF-8 (an invalid sequence is no blank).
std::string_view trim(std::string_view text) {
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto length = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < length) {
        std::int32_t next = begin;
        UChar32 c;
        U8_NEXT(s, next, length, c);
        // U8_NEXT yields a negative value for an ill-formed sequence. Because begin moves only
        // after this test, the character that stops the loop stays in the result.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = next;
    }
    std::int32_t end = length;
    // For a text of blanks alone begin has already reached the end, so this loop does not run and
    // the result is empty. Stopping at begin keeps the two scans from crossing.
    while (end > begin) {
        std::int32_t previous = end;
        UChar32 c;
        U8_PREV(s, begin, previous, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = previous;
    }
    // The result is a view into the caller's buffer and must not outlive it.
    return text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
}

struct PairName {
    Modifiers both, left, right;
    std::string_view name, left_name, right_name;
};

// The row order is the order of the display text: Ctrl, Opt, Shift, Cmd.
constexpr PairName kPairNames[] = {
    {Modifiers::CTRL, Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT, "Ctrl", "CtrlLeft", "CtrlRight"},
    {Modifiers::OPT, Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT, "Opt", "OptLeft", "OptRight"},
    {Modifiers::SHIFT, Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT, "Shift", "ShiftLeft", "ShiftRight"},
    {Modifiers::CMD, Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT, "Cmd", "CmdLeft", "CmdRight"},
};

}  // namespace

// hotkey_not_found stores this form as its detail, so that message reads "Hotkey with id
// HotkeyId(3) not found".
std::string debug_string(HotkeyId id) { return "HotkeyId(" + std::to_string(id.value) + ")"; }

std::string GruvoKeysError::message() const {
    switch (kind_) {
        case Kind::EmptyHotkey: return "Hotkey cannot be empty (must have at least a key or modifiers)";
        case Kind::InvalidFormat: return "Invalid hotkey format: " + detail_;
        case Kind::UnknownKey: return "Unknown key: " + detail_;
        case Kind::AccessibilityNotGranted:
            return "Accessibility permission not granted. Please enable it in System Settings > Privacy & Security > "
                   "Accessibility";
        case Kind::EventTapCreation: return "Failed to create event tap: " + detail_;
        case Kind::HotkeyNotFound: return "Hotkey with id " + detail_ + " not found";
        case Kind::HotkeyAlreadyRegistered: return "Hotkey already registered: " + detail_;
        case Kind::MutexPoisoned: return "Internal error: Mutex poisoned";
    }
    return detail_;
}

// Modifiers alone or a key alone are enough; only the lack of both is refused.
GkResult<Hotkey> Hotkey::make(Modifiers modifiers, std::optional<Key> key) {
    if (modifiers.empty() && !key) return sorvi::err(GruvoKeysError::empty_hotkey());
    return Hotkey{modifiers, key};
}

// Under Turkish rules "WIN" would become "wın" with a dotless i and match no word; the root locale
// gives "win". Ill-formed UTF-8 comes out as replacement characters.
std::string lower_case(std::string_view text) {
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

GkResult<Hotkey> parse_hotkey(std::string_view text) {
    const auto trimmed = trim(text);
    if (trimmed.empty()) return sorvi::err(GruvoKeysError::empty_hotkey());

    Modifiers modifiers;
    std::optional<Key> key;
    std::size_t start = 0;
    // For "option+space" (12 bytes) the first part ends at 6 and start becomes 7; the second ends
    // at 12 and start becomes 13, which ends the loop. A trailing "+" leaves start equal to the
    // size, which substr accepts and which gives one last empty part.
    while (start <= trimmed.size()) {
        const auto plus = trimmed.find('+', start);
        const auto end = plus == std::string_view::npos ? trimmed.size() : plus;
        const auto part = trim(trimmed.substr(start, end - start));
        start = end + 1;
        // Empty parts are skipped, so "cmd++k" reads as "cmd+k", and a lone "+" reaches make with
        // nothing set and fails as EmptyHotkey.
        if (part.empty()) continue;

        const auto lowered = lower_case(part);
        if (auto flags = modifier_flags(lowered)) {
            // Repeating a modifier changes nothing, and naming both sides, as in
            // "cmdleft+cmdright", gives 0x21, the same value as "cmd".
            modifiers |= *flags;
            continue;
        }
        // Tested before the lookup, so any second word that is not a modifier gives InvalidFormat,
        // even an unknown one or the same key again.
        if (key) {
            return sorvi::err(GruvoKeysError::invalid_format(
                "Multiple keys specified: already have a key, found '" + std::string(part) + "'"));
        }
        const auto& words = key_words();
        const auto found = words.find(lowered);
        // The error quotes the part as typed, not its lower-cased form.
        if (found == words.end()) return sorvi::err(GruvoKeysError::unknown_key(std::string(part)));
        key = found->second;
    }
    return Hotkey::make(modifiers, key);
}

std::string to_string(Modifiers modifiers) {
    std::string out;
    auto add = [&out](std::string_view name) {
        if (!out.empty()) out += '+';
        out += name;
    };
    for (const auto& pair : kPairNames) {
        // Both sides must be tested first, since a value holding both bits also contains the left
        // one. With 0x43 the Shift row finds 0x42 and adds "Shift"; the Cmd row finds only 0x1 of
        // 0x21 and adds "CmdLeft".
        if (modifiers.contains(pair.both)) add(pair.name);
        else if (modifiers.contains(pair.left)) add(pair.left_name);
        else if (modifiers.contains(pair.right)) add(pair.right_name);
    }
    if (modifiers.contains(Modifiers::FN)) add("Fn");
    return out;
}

std::string_view to_string(Key key) { return key_info(key).display_name; }

std::string to_string(const Hotkey& hotkey) {
    // make refuses such a value, but a Hotkey can also be built directly, without it.
    if (hotkey.modifiers.empty() && !hotkey.key) return "(none)";
    if (hotkey.modifiers.empty()) return std::string(to_string(*hotkey.key));
    if (!hotkey.key) return to_string(hotkey.modifiers);
    return to_string(hotkey.modifiers) + "+" + std::string(to_string(*hotkey.key));
}

}  // namespace gruvo_keys
