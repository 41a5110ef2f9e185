/*
 * Sends key presses and typed text to an X server, and reads back which keys are down and where
 * the pointer is, all over one Xlib connection. The connection is checked for its extensions first
 * and then belongs to the object until its destructor. Simulated keys and typed text share one
 * send step that counts presses in pressed_, while user keys pressed again on the user's behalf
 * bypass it and are listed in given_back_. Asking for the held keys also prunes that second list,
 * and the destructor releases what either list still holds. No lock guards the connection or the
 * lists, so calls on one object must not overlap.
 */
#include "platform/linux/x11_input_simulation.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <unordered_map>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <fmt/format.h>

#include "audio_toolkit/text/unicode.hpp"
#include "log/log.hpp"

// Xlib defines Status as a macro; this file means the program's own result type by it.
#undef Status

namespace sorvi::platform {

namespace {

constexpr std::string_view kComponent = "X11 input simulation";
// Where V sits on a PC keyboard; used when no key of the active layout types "v".
constexpr unsigned kVPositionKeycode = 55;

// Used for error texts only. An empty name stands for DISPLAY, as it does when open() hands
// XOpenDisplay a null pointer, and an unset or empty variable gives the placeholder.
std::string display_label(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env && *env ? env : "(DISPLAY not set)";
}

// Printable Latin-1 keysyms equal their code points, so U+00E9 gives 0xE9. Other characters take
// the Unicode keysym range, so U+0416 gives 0x01000416. A layout key that carries an older, named
// keysym for the same letter does not compare equal to that value, and text() then borrows a spare
// key for it.
KeySym keysym_for(char32_t cp) {
    if (cp == U'\n') return XK_Return;
    if (cp == U'\t') return XK_Tab;
    if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
    return 0x01000000 | cp;
}

// One key to tap, with Shift held around it when `shift` is set. text() uses it both for what the
// layout offers and for the queue of keys to send.
struct Stroke {
    unsigned keycode = 0;
    bool shift = false;
};

void pause(std::chrono::milliseconds wait) {
    if (wait.count() > 0) std::this_thread::sleep_for(wait);
}

}  // namespace

Result<std::unique_ptr<X11InputSimulation>> X11InputSimulation::open(const std::string& display_name) {
    Display* display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!display) return err(fmt::format("{}: cannot open the X display {}", kComponent, display_label(display_name)));
    // The connection has no owner until the object is built on the last line, so each failed check
    // after XOpenDisplay has to leave through here to close it.
    auto fail = [&](std::string_view missing) {
        std::string text = fmt::format("{}: the X display {} does not offer {}", kComponent, display_label(display_name),
                                       missing);
        XCloseDisplay(display);
        return err(std::move(text));
    };
    int event_base = 0, error_base = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(display, &event_base, &error_base, &major, &minor)) return fail("the XTEST extension");
    int opcode = 0;
    if (!XQueryExtension(display, "XInputExtension", &opcode, &event_base, &error_base)) return fail("XInput 2");
    // These go in as the version this client speaks, 2.0, and come back as the server's. XInput 2
    // wants this exchange before its other requests, such as the XIQueryDevice in key_states().
    int xi_major = 2, xi_minor = 0;
    if (XIQueryVersion(display, &xi_major, &xi_minor) != Success) return fail("XInput 2");
    int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion;
    if (!XkbQueryExtension(display, &opcode, &event_base, &error_base, &xkb_major, &xkb_minor))
        return fail("the keyboard extension (XKB)");
    return std::unique_ptr<X11InputSimulation>(new X11InputSimulation(display));
}

// One release per key is enough whatever its count, because the server knows a key only as down or
// up. Entries that send() has set back to 0 stay in the map and are skipped. Keys in given_back_
// were never counted there, so they need a loop of their own.
X11InputSimulation::~X11InputSimulation() {
    if (!display_) return;
    for (const auto& [keycode, presses] : pressed_)
        if (presses > 0) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    for (unsigned keycode : given_back_) XTestFakeKeyEvent(display_, keycode, False, CurrentTime);
    XSync(display_, False);
    XCloseDisplay(display_);
}

// Looks the key up in the current keyboard map on every call, so a layout change between two calls
// is followed. The caller must therefore expect that a release can resolve to another key code
// than its press did.
Result<unsigned> X11InputSimulation::keycode_for(SimKey key) {
    KeySym keysym = NoSymbol;
    switch (key) {
        case SimKey::Command:
        // Command shares Control's key, so a Command+V asked for by the caller goes out as Ctrl+V.
        case SimKey::Control: keysym = XK_Control_L; break;
        case SimKey::Shift: keysym = XK_Shift_L; break;
        case SimKey::Meta: keysym = XK_Super_L; break;
        case SimKey::Return: keysym = XK_Return; break;
        case SimKey::Insert: keysym = XK_Insert; break;
        case SimKey::V: {
            // The key that types "v" in the active group, so the paste shortcut matches what the
            // application sees; a layout without Latin letters still has the V position.
            XkbStateRec state{};
            const unsigned group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;
            int min_keycode = 8, max_keycode = 255;
            XDisplayKeycodes(display_, &min_keycode, &max_keycode);
            // Only the unshifted level is compared, and the lowest matching key code wins.
            for (int keycode = min_keycode; keycode <= max_keycode; ++keycode)
                if (XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), static_cast<int>(group), 0) == XK_v)
                    return static_cast<unsigned>(keycode);
            return kVPositionKeycode;
        }
    }
    // Zero means that no key carries the symbol; it can't be mistaken for a key, since X key codes
    // start at 8.
    const KeyCode keycode = XKeysymToKeycode(display_, keysym);
    if (keycode == 0) return err(fmt::format("{}: no key for {} in the keyboard map", kComponent, sim_key_name(key)));
    return static_cast<unsigned>(keycode);
}

// Queues one event and keeps the count in step, touching it only after Xlib has accepted the
// event. A release clears the count instead of lowering it: press, press, release gives 1, 2, 0.
// Nothing is flushed here, so callers finish with XSync.
Status X11InputSimulation::send(unsigned keycode, bool press) {
    if (!XTestFakeKeyEvent(display_, keycode, press ? True : False, CurrentTime))
        return err(fmt::format("{}: the X server refused a key event", kComponent));
    int& presses = pressed_[keycode];
    presses = press ? presses + 1 : 0;
    return {};
}

// A direction that is neither Press nor Release does both, press first. If the release then fails,
// the key is still counted in pressed_ and the destructor lets it go.
Status X11InputSimulation::key(SimKey key, KeyDirection direction) {
    auto keycode = keycode_for(key);
    if (!keycode) return err(keycode.error());
    if (direction != KeyDirection::Release)
        if (auto sent = send(*keycode, true); !sent) return sent;
    if (direction != KeyDirection::Press)
        if (auto sent = send(*keycode, false); !sent) return sent;
    XSync(display_, False);
    // The X server keeps one state per key for all keyboards: when the user pressed the same
    // modifier while we held it (the next dictation's Ctrl during our Ctrl+V), our release let
    // it go under the finger, and the rest of the user's chord would mean something else. Given
    // back at once, as a modifier let go of for a paste is.
    const bool modifier = key == SimKey::Command || key == SimKey::Control || key == SimKey::Shift || key == SimKey::Meta;
    if (direction != KeyDirection::Press && modifier) {
        const KeyStates states = key_states();
        // The key states are bitmaps of 32 bytes: key code 37 is byte 4, bit 5, mask 0x20. Without
        // `read`, by_user is only a copy of the core state, which can't tell the user's finger
        // from our own press, so nothing is given back. The press goes through held_key() and not
        // send(), so that held_keys() can drop it once the user lets go.
        if (states.read && (states.by_user[*keycode / 8] & (1u << (*keycode % 8)))) {
            if (auto given = held_key(HeldKey{*keycode, std::string(sim_key_name(key)), true}, KeyDirection::Press); !given)
                return given;
            log::debug("sorvi_app_lib::platform::input_simulation",
                       "{} went down on the user's keyboard while we held it; it stays down for the user",
                       sim_key_name(key));
        }
    }
    return {};
}

// Turns the text into a queue of strokes and sends it in batches. Characters the active layout
// gives bare or with Shift use their own key; the others are lent a place on a key without
// symbols, and the map is changed around the batch that needs it. Order is kept because both kinds
// share one queue. Empty text returns before the server is asked anything.
Status X11InputSimulation::text(std::string_view text) {
    const auto chars = audio_toolkit::unicode::decode(text);
    if (chars.empty()) return {};

    XkbDescPtr desc = XkbGetMap(display_, XkbAllClientInfoMask, XkbUseCoreKbd);
    if (!desc) return err(fmt::format("{}: cannot read the keyboard map", kComponent));
    XkbStateRec state{};
    const unsigned group = XkbGetState(display_, XkbUseCoreKbd, &state) == Success ? state.group : 0;

    // What each key gives in the active group, bare and with Shift; a bare key is preferred.
    std::unordered_map<KeySym, Stroke> typable;
    for (int keycode = desc->min_key_code; keycode <= desc->max_key_code; ++keycode) {
        for (bool shift : {false, true}) {
            unsigned consumed = 0;
            KeySym keysym = NoSymbol;
            // Packs the modifiers and the group into one core state word, with the group from bit
            // 13 up: Shift in group 1 gives 0x2001. Only bare and Shift are tried, so a symbol
            // that is reachable only through AltGr ends up on a borrowed key.
            const unsigned mods = XkbBuildCoreState(shift ? ShiftMask : 0, group);
            if (!XkbTranslateKeyCode(desc, static_cast<KeyCode>(keycode), mods, &consumed, &keysym) ||
                keysym == NoSymbol)
                continue;
            auto [it, added] = typable.emplace(keysym, Stroke{static_cast<unsigned>(keycode), shift});
            // The first key found for a symbol stays unless it needs Shift and a later one
            // doesn't. If key 59 gives "<" with Shift and key 94 gives it bare, the entry becomes
            // key 94 without Shift.
            if (!added && it->second.shift && !shift) it->second = Stroke{static_cast<unsigned>(keycode), shift};
        }
    }
    // Copied out because the description is freed on the next line.
    const int min_keycode = desc->min_key_code, max_keycode = desc->max_key_code;
    XkbFreeKeyboard(desc, 0, True);

    // Keys with no symbol at all are free to borrow.
    std::vector<unsigned> spare;
    {
        int per_keycode = 0;
        const int count = max_keycode - min_keycode + 1;
        KeySym* map = XGetKeyboardMapping(display_, static_cast<KeyCode>(min_keycode), count, &per_keycode);
        if (!map) return err(fmt::format("{}: cannot read the keyboard map", kComponent));
        for (int i = 0; i < count; ++i) {
            bool empty = true;
            // The map is one flat array with per_keycode symbols for each key, so with 7 per key
            // the third key's symbols start at index 14. One symbol in any column is enough to
            // keep a key from being borrowed.
            for (int j = 0; j < per_keycode && empty; ++j) empty = map[i * per_keycode + j] == NoSymbol;
            if (empty) spare.push_back(static_cast<unsigned>(min_keycode + i));
        }
        XFree(map);
    }
    const KeyCode shift_keycode = XKeysymToKeycode(display_, XK_Shift_L);

    std::vector<Stroke> strokes;
    // Characters lent a spare key in this batch, in order: the n-th sits on spare[n / 2], bare
    // when n is even and with Shift when odd, so each borrowed key carries two of them.
    std::vector<KeySym> borrowed;
    // Counts distinct characters for each batch, not the length of the text: 5 spare keys carry 10
    // different characters, each repeated as often as needed.
    const std::size_t capacity = spare.size() * 2;

    // Puts the borrowed symbols on their keys, or with `restore` sets those keys back to NoSymbol,
    // which is what made them spare. It reads `borrowed` both times, so that list must stay
    // unchanged until the restore is done.
    auto remap = [&](bool restore) {
        std::vector<std::pair<unsigned, std::array<KeySym, 2>>> changes;
        for (std::size_t n = 0; n < borrowed.size(); n += 2) {
            const KeySym bare = restore ? NoSymbol : borrowed[n];
            // With an odd number of characters the last key carries its symbol twice, so Shift
            // makes no difference to it. Three characters a, b, c give {a, b} on the first spare
            // key and {c, c} on the second.
            const KeySym shifted = restore ? NoSymbol : (n + 1 < borrowed.size() ? borrowed[n + 1] : borrowed[n]);
            changes.push_back({spare[n / 2], {bare, shifted}});
        }
        // One request per run of adjacent keycodes: every change makes each client reload its map.
        for (std::size_t i = 0; i < changes.size();) {
            std::size_t j = i;
            std::vector<KeySym> syms;
            // Relies on `spare` being in ascending order. Changes for keys 200, 201 and 205 make
            // two requests, one for the first two keys and one for the last. The symbols are laid
            // out two per key, matching the width passed below.
            while (j < changes.size() && changes[j].first == changes[i].first + (j - i)) {
                syms.insert(syms.end(), changes[j].second.begin(), changes[j].second.end());
                ++j;
            }
            XChangeKeyboardMapping(display_, static_cast<int>(changes[i].first), 2, syms.data(),
                                   static_cast<int>(j - i));
            i = j;
        }
        XSync(display_, False);
    };

    // Sends the queued strokes and empties both lists, so the next batch starts from the first
    // spare key again. A failed send ends the loop but not the function: the map is still restored
    // before the error is returned. A batch that borrows nothing neither changes the map nor
    // waits.
    auto flush = [&]() -> Status {
        if (!borrowed.empty()) {
            remap(false);
            pause(map_settle_);
        }
        Status sent;
        for (const auto& stroke : strokes) {
            // Shift is pressed and released around each shifted stroke, even when the next one
            // needs it too, so a bare stroke never inherits it.
            if (stroke.shift && shift_keycode && !(sent = send(shift_keycode, true))) break;
            if (!(sent = send(stroke.keycode, true)) || !(sent = send(stroke.keycode, false))) break;
            if (stroke.shift && shift_keycode && !(sent = send(shift_keycode, false))) break;
        }
        // Makes sure the server has processed the keys before the wait below starts, so that the
        // whole wait belongs to the application.
        XSync(display_, False);
        if (!borrowed.empty()) {
            // The target reads the map when it handles the keys, which may be a moment later.
            pause(map_settle_);
            remap(true);
        }
        strokes.clear();
        borrowed.clear();
        return sent;
    };

    for (char32_t cp : chars) {
        const KeySym keysym = keysym_for(cp);
        if (auto it = typable.find(keysym); it != typable.end()) {
            strokes.push_back(it->second);
            continue;
        }
        // A character already lent a key in this batch reuses its place, so repeats take up no
        // capacity.
        auto lent = std::find(borrowed.begin(), borrowed.end(), keysym);
        if (lent == borrowed.end()) {
            // Nothing has been typed when this fails: a flush inside the loop needs a capacity
            // above zero, so the text is refused as a whole.
            if (capacity == 0)
                return err(fmt::format("{}: no free key to type U+{:04X}", kComponent, static_cast<unsigned>(cp)));
            // With one spare key the capacity is 2, so a third distinct character sends everything
            // queued so far and then takes place 0 of a new batch. If a later batch fails, the
            // earlier ones have already been typed.
            if (borrowed.size() == capacity)
                if (auto sent = flush(); !sent) return sent;
            borrowed.push_back(keysym);
            lent = borrowed.end() - 1;
        }
        // Place 3 is the second spare key with Shift, as 3 / 2 is 1 and 3 is odd.
        const auto n = static_cast<std::size_t>(lent - borrowed.begin());
        strokes.push_back(Stroke{spare[n / 2], n % 2 == 1});
    }
    return flush();
}

// The result is indexed by key code. If the server's modifier map can't be had, no key is marked
// as a modifier.
std::vector<bool> X11InputSimulation::modifier_keycodes() {
    std::vector<bool> modifier(256, false);
    if (XModifierKeymap* map = XGetModifierMapping(display_)) {
        for (int index = 0; index < 8; ++index) {
            // The Lock row is skipped whole, but Num Lock and Scroll Lock sit in whichever other
            // row the map gives them, so those are recognised by keysym below.
            if (index == LockMapIndex) continue;
            for (int k = 0; k < map->max_keypermod; ++k) {
                const KeyCode keycode = map->modifiermap[index * map->max_keypermod + k];
                // Rows are all max_keypermod long, and zeros fill the unused places.
                if (!keycode) continue;
                const KeySym keysym = XkbKeycodeToKeysym(display_, keycode, 0, 0);
                if (keysym == XK_Num_Lock || keysym == XK_Caps_Lock || keysym == XK_Shift_Lock ||
                    keysym == XK_Scroll_Lock)
                    continue;
                modifier[keycode] = true;
            }
        }
        XFreeModifiermap(map);
    }
    return modifier;
}

// The union of every keyboard device's keys: the core keyboard's state would lose a key the
// moment we send its release, while the finger is still on it.
X11InputSimulation::KeyStates X11InputSimulation::key_states() {
    KeyStates states;
    int count = 0;
    if (XIDeviceInfo* devices = XIQueryDevice(display_, XIAllDevices, &count)) {
        for (int i = 0; i < count; ++i) {
            // Master devices are left out because they merge the state of their slaves, XTEST
            // included, which would blur the line between the user's keys and ours. A floating
            // slave may be no keyboard at all; it then has no key class and adds nothing.
            if (devices[i].use != XISlaveKeyboard && devices[i].use != XIFloatingSlave) continue;
            const bool xtest = devices[i].name && std::strstr(devices[i].name, "XTEST");
            XDevice* device = XOpenDevice(display_, static_cast<XID>(devices[i].deviceid));
            if (!device) continue;
            if (XDeviceState* state = XQueryDeviceState(display_, device)) {
                auto* cls = state->data;
                for (int c = 0; c < state->num_classes; ++c) {
                    if (cls->c_class == KeyClass) {
                        const auto* keys = reinterpret_cast<XKeyState*>(cls);
                        for (int b = 0; b < 32; ++b) {
                            states.down[b] |= static_cast<unsigned char>(keys->keys[b]);
                            // Keys on the XTEST device count as down but not as the user's, which
                            // keeps by_user a subset of down.
                            if (!xtest) states.by_user[b] |= static_cast<unsigned char>(keys->keys[b]);
                        }
                        states.read = true;
                    }
                    // The class records differ in size, so the step goes by each record's own
                    // length, for classes other than keys as well.
                    cls = reinterpret_cast<XInputClass*>(reinterpret_cast<char*>(cls) + cls->length);
                }
                XFreeDeviceState(state);
            }
            XCloseDevice(display_, device);
        }
        XIFreeDeviceInfo(devices);
    }
    // Both maps get the same core state here, and `read` stays false to tell callers that the
    // user's keys can't be told from simulated ones.
    if (!states.read) {
        char keymap[32] = {};
        XQueryKeymap(display_, keymap);
        for (int b = 0; b < 32; ++b) states.down[b] = states.by_user[b] = static_cast<unsigned char>(keymap[b]);
    }
    return states;
}

// Reports what is down on any keyboard, including keys this object itself is pressing. It also
// changes state: keys given back earlier are released once the user has let them go.
Result<std::vector<HeldKey>> X11InputSimulation::held_keys() {
    const std::vector<bool> modifier = modifier_keycodes();
    KeyStates states = key_states();
    auto& down = states.down;
    const auto& by_user = states.by_user;
    const bool read = states.read;
    auto bit = [](const std::array<unsigned char, 32>& keys, unsigned keycode) {
        return (keys[keycode / 8] & (1u << (keycode % 8))) != 0;
    };
    // A key we gave back is held only while the user's keyboard holds it; once it is up there,
    // our press goes too.
    for (auto it = given_back_.begin(); it != given_back_.end();) {
        // Without per-device state, by_user would include our own press, so the entry is kept
        // until a later call can tell.
        if (read && !bit(by_user, *it)) {
            if (bit(down, *it)) XTestFakeKeyEvent(display_, *it, False, CurrentTime);
            // The states were read before this release, so the bit is cleared by hand; otherwise
            // the key would still be reported as held below.
            down[*it / 8] &= static_cast<unsigned char>(~(1u << (*it % 8)));
            it = given_back_.erase(it);
        } else {
            ++it;
        }
    }
    // The releases above are only queued, and no answer is needed, so they are pushed out without
    // waiting.
    XFlush(display_);

    std::vector<HeldKey> held;
    for (unsigned keycode = 8; keycode < 256; ++keycode) {
        if (!bit(down, keycode)) continue;
        // The name comes from the first group and level, so it doesn't depend on the layout in
        // use. A key without a nameable symbol is reported by its number.
        const KeySym keysym = XkbKeycodeToKeysym(display_, static_cast<KeyCode>(keycode), 0, 0);
        const char* name = keysym != NoSymbol ? XKeysymToString(keysym) : nullptr;
        held.push_back(HeldKey{keycode, name ? name : fmt::format("keycode {}", keycode), modifier[keycode]});
    }
    return held;
}

Status X11InputSimulation::held_key(const HeldKey& key, KeyDirection direction) {
    // Not counted among our presses: the key is the user's, and the user lets it go.
    if (direction != KeyDirection::Release &&
        !XTestFakeKeyEvent(display_, key.code, True, CurrentTime))
        return err(fmt::format("{}: the X server refused a key event", kComponent));
    if (direction != KeyDirection::Press && !XTestFakeKeyEvent(display_, key.code, False, CurrentTime))
        return err(fmt::format("{}: the X server refused a key event", kComponent));
    // Only a plain Press leaves the key down, so only that is recorded, and once per key code,
    // since a single release undoes repeated presses.
    if (direction == KeyDirection::Press &&
        std::find(given_back_.begin(), given_back_.end(), key.code) == given_back_.end())
        given_back_.push_back(key.code);
    XSync(display_, False);
    return {};
}

Result<CursorPosition> X11InputSimulation::cursor_position() {
    Window root = 0, child = 0;
    int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
    unsigned mask = 0;
    // XQueryPointer returns False when the pointer isn't on the same screen as the window asked
    // about, here the default screen's root. The position is relative to that root window.
    if (!XQueryPointer(display_, DefaultRootWindow(display_), &root, &child, &root_x, &root_y, &win_x, &win_y, &mask))
        return err(fmt::format("{}: the pointer is on another screen", kComponent));
    return CursorPosition{root_x, root_y};
}

}  // namespace sorvi::platform
