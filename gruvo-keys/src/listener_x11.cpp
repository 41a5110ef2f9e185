// The listener on X11. One thread owns two connections to the display:
// - the observer selects XInput 2 raw key and button events on the root window for all master
//   devices; every KeyEvent is built from them, so reports never depend on grabs;
// - the grabber holds synchronous passive key grabs for the blocking set. The server freezes
//   the keyboard when a grab activates and waits for this thread's decision: withhold the
//   event, or replay it to the focused window.
// Raw events reach every client except the one holding the grab, which is why the two jobs
// live on two connections.
// Key events from the server's XTest keyboards are synthetic (the program's own typing and
// pastes go out that way): they are neither reported nor withheld, and they never change the
// held modifiers, so typed text can never complete a hotkey.
#include "gruvo_keys/listener.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <bitset>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>
#include <utility>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/keysym.h>
#include <xcb/xcb.h>
// Xlib defines Status as a macro; nothing below means Xlib's.
#undef Status

#include "log/log.hpp"
#include "x11/xtest_devices.hpp"
#include "x11_keymap.hpp"

namespace gruvo_keys {
namespace {

constexpr const char* kLogTarget = "gruvo_keys::listener";
constexpr int kSliceMs = 100;
constexpr std::uint8_t kBadAccess = 10;

// The four modifier pairs, in the order of the mask table.
enum Pair { kCmd, kShift, kCtrl, kOpt, kPairCount };
constexpr std::array<std::pair<Modifiers, Modifiers>, kPairCount> kPairFlags = {{
    {Modifiers::CMD_LEFT, Modifiers::CMD_RIGHT},
    {Modifiers::SHIFT_LEFT, Modifiers::SHIFT_RIGHT},
    {Modifiers::CTRL_LEFT, Modifiers::CTRL_RIGHT},
    {Modifiers::OPT_LEFT, Modifiers::OPT_RIGHT},
}};

std::optional<int> pair_of(Modifiers flag) {
    for (int p = 0; p < kPairCount; ++p)
        if (flag == kPairFlags[p].first || flag == kPairFlags[p].second) return p;
    return std::nullopt;
}

// Every non-empty combination of the bits in `bits`.
std::vector<std::uint16_t> nonempty_subsets(std::uint16_t bits) {
    std::vector<std::uint16_t> out;
    for (std::uint16_t sub = bits; sub; sub = static_cast<std::uint16_t>((sub - 1) & bits)) out.push_back(sub);
    return out;
}

std::vector<std::uint16_t> combine(const std::vector<std::uint16_t>& a, const std::vector<std::uint16_t>& b) {
    std::vector<std::uint16_t> out;
    for (auto x : a)
        for (auto y : b) out.push_back(static_cast<std::uint16_t>(x | y));
    return out;
}

struct WakeFd {
    int fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~WakeFd() {
        if (fd >= 0) close(fd);
    }
    void wake() const {
        const std::uint64_t one = 1;
        if (fd >= 0) (void)!write(fd, &one, sizeof one);
    }
    void drain() const {
        std::uint64_t value;
        if (fd >= 0) (void)!read(fd, &value, sizeof value);
    }
};

class Tap {
public:
    Tap(Channel<KeyEvent>::Sender events, std::shared_ptr<BlockingHotkeys> blocking,
        std::shared_ptr<std::atomic<bool>> running, std::shared_ptr<WakeFd> wake)
        : events_(std::move(events)), blocking_(std::move(blocking)), running_(std::move(running)),
          wake_(std::move(wake)) {}

    ~Tap() {
        if (grab_) {
            // Grabs die with the connection; ungrabbing first keeps the keyboard from staying
            // frozen for a moment if a decision was pending.
            xcb_allow_events(grab_, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            xcb_ungrab_key(grab_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
            xcb_ungrab_keyboard(grab_, XCB_CURRENT_TIME);
            xcb_flush(grab_);
            xcb_disconnect(grab_);
        }
        if (obs_) XCloseDisplay(obs_);
    }

    // Empty on success, else the step that failed.
    std::string open(const std::string& display) {
        obs_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
        if (!obs_) return "Cannot open the X display";
        int event, error;
        if (!XQueryExtension(obs_, "XInputExtension", &xi_opcode_, &event, &error))
            return "The X display offers no XInput extension";
        int major = 2, minor = 2;
        if (XIQueryVersion(obs_, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2))
            return "The X display offers no XInput 2.2";
        int xkb_major = XkbMajorVersion, xkb_minor = XkbMinorVersion, xkb_error;
        if (!XkbQueryExtension(obs_, nullptr, &xkb_event_, &xkb_error, &xkb_major, &xkb_minor))
            return "The X display offers no XKB extension";
        XkbSelectEvents(obs_, XkbUseCoreKbd, XkbNewKeyboardNotifyMask | XkbMapNotifyMask,
                        XkbNewKeyboardNotifyMask | XkbMapNotifyMask);
        root_ = DefaultRootWindow(obs_);

        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> bits{}, hierarchy_bits{};
        XISetMask(bits.data(), XI_RawKeyPress);
        XISetMask(bits.data(), XI_RawKeyRelease);
        XISetMask(bits.data(), XI_RawButtonPress);
        XISetMask(bits.data(), XI_RawButtonRelease);
        // New master devices bring XTest devices of their own.
        XISetMask(hierarchy_bits.data(), XI_HierarchyChanged);
        std::array<XIEventMask, 2> masks = {{
            {XIAllMasterDevices, static_cast<int>(bits.size()), bits.data()},
            {XIAllDevices, static_cast<int>(hierarchy_bits.size()), hierarchy_bits.data()},
        }};
        if (XISelectEvents(obs_, root_, masks.data(), static_cast<int>(masks.size())) != Success)
            return "Cannot select raw input events";
        read_xtest_devices();

        XkbStateRec state;
        if (XkbGetState(obs_, XkbUseCoreKbd, &state) != Success) return "Cannot read the keyboard state";
        caps_locked_ = state.locked_mods & LockMask;
        if (!read_keymap()) return "Cannot read the keyboard map";
        XSync(obs_, False);

        grab_ = xcb_connect(display.empty() ? nullptr : display.c_str(), nullptr);
        if (xcb_connection_has_error(grab_)) return "Cannot open the X display for key grabs";
        apply_grabs();
        return {};
    }

    void run() {
        std::array<pollfd, 3> fds{{{ConnectionNumber(obs_), POLLIN, 0},
                                   {xcb_get_file_descriptor(grab_), POLLIN, 0},
                                   {wake_->fd, POLLIN, 0}}};
        while (running_->load()) {
            drain_observer();
            if (keymap_dirty_ || blocking_generation() != grabbed_generation_) apply_grabs();
            // After the grabs: waiting for their replies may have queued key events, which the
            // poll below would not see while the keyboard stays frozen.
            drain_grabber();
            if (xcb_connection_has_error(grab_)) return;
            XFlush(obs_);
            xcb_flush(grab_);
            if (XPending(obs_)) continue;
            for (auto& fd : fds) fd.revents = 0;
            if (poll(fds.data(), fds.size(), kSliceMs) < 0 && errno != EINTR) return;
            if (fds[2].revents) wake_->drain();
        }
    }

private:
    std::uint64_t blocking_generation() const { return blocking_ ? blocking_->generation() : 0; }

    void send(std::optional<Modifiers> changed, bool down, std::optional<Key> key) {
        (void)events_.send(KeyEvent{changed, mods_, down, key});
    }

    // ---- keyboard map

    bool read_keymap() {
        XkbDescPtr xkb = XkbGetMap(obs_, XkbKeySymsMask | XkbKeyTypesMask, XkbUseCoreKbd);
        if (!xkb) return false;
        key_of_.fill(std::nullopt);
        mod_of_.fill(std::nullopt);
        for (int kc = xkb->min_key_code; kc <= xkb->max_key_code; ++kc) {
            const int groups = XkbKeyNumGroups(xkb, kc);
            if (groups == 0) continue;
            const KeySym first = XkbKeySymEntry(xkb, kc, 0, 0);
            if (auto flag = x11::modifier_from_keysym(static_cast<std::uint32_t>(first))) {
                mod_of_[kc] = flag;
                continue;
            }
            // Names follow the user's layout: the first group whose keysym is a key.
            for (int group = 0; group < groups && !key_of_[kc]; ++group)
                key_of_[kc] = x11::key_from_keysym(static_cast<std::uint32_t>(XkbKeySymEntry(xkb, kc, 0, group)));
            if (!key_of_[kc]) key_of_[kc] = x11::key_from_keycode(static_cast<std::uint32_t>(kc));
        }
        XkbFreeKeyboard(xkb, 0, True);

        pair_masks_.fill(0);
        numlock_mask_ = 0;
        if (XModifierKeymap* map = XGetModifierMapping(obs_)) {
            for (int mod = 0; mod < 8; ++mod) {
                for (int i = 0; i < map->max_keypermod; ++i) {
                    const KeyCode kc = map->modifiermap[mod * map->max_keypermod + i];
                    if (!kc) continue;
                    const auto bit = static_cast<std::uint16_t>(1u << mod);
                    if (mod_of_[kc]) {
                        if (auto pair = pair_of(*mod_of_[kc])) pair_masks_[*pair] |= bit;
                    } else if (XkbKeycodeToKeysym(obs_, kc, 0, 0) == XK_Num_Lock) {
                        numlock_mask_ |= bit;
                    }
                }
            }
            XFreeModifiermap(map);
        }
        keymap_dirty_ = true;
        return true;
    }

    // ---- the XTest devices

    void read_xtest_devices() { xtest_devices_ = sorvi::x11::xtest_keyboards(obs_); }

    bool synthetic(int source) const { return xtest_devices_.contains(source); }

    // ---- raw events: every report

    void drain_observer() {
        while (XPending(obs_)) {
            XEvent event;
            XNextEvent(obs_, &event);
            if (event.type == GenericEvent && event.xcookie.extension == xi_opcode_ && XGetEventData(obs_, &event.xcookie)) {
                if (event.xcookie.evtype == XI_HierarchyChanged) {
                    read_xtest_devices();
                } else {
                    const auto* raw = static_cast<const XIRawEvent*>(event.xcookie.data);
                    handle_raw(event.xcookie.evtype, raw->detail, synthetic(raw->sourceid));
                }
                XFreeEventData(obs_, &event.xcookie);
            } else if (event.type == xkb_event_) {
                read_keymap();
            } else if (event.type == MappingNotify) {
                XRefreshKeyboardMapping(&event.xmapping);
                read_keymap();
            }
        }
    }

    void handle_raw(int type, int detail, bool synthetic) {
        switch (type) {
            case XI_RawKeyPress:
            case XI_RawKeyRelease: {
                if (detail < 0 || detail > 255) return;
                const bool down = type == XI_RawKeyPress;
                down_[detail] = down;
                if (down) synthetic_press_[detail] = synthetic;
                if (synthetic) {
                    // The lock itself changes whoever presses Caps Lock.
                    if (down && key_of_[detail] == Key::CapsLock && !mod_of_[detail]) caps_locked_ = !caps_locked_;
                    return;
                }
                if (auto flag = mod_of_[detail]) {
                    // Idempotent: synthetic input repeats modifier releases.
                    if (mods_.contains(*flag) == down) return;
                    mods_.bits = down ? (mods_.bits | flag->bits) : (mods_.bits & ~flag->bits);
                    send(flag, down, std::nullopt);
                    return;
                }
                const auto key = key_of_[detail];
                if (key == Key::CapsLock) {
                    if (!down) return;
                    caps_locked_ = !caps_locked_;
                    send(std::nullopt, caps_locked_, key);
                    return;
                }
                send(std::nullopt, down, key);
                return;
            }
            case XI_RawButtonPress:
            case XI_RawButtonRelease: {
                const bool down = type == XI_RawButtonPress;
                std::optional<Key> key;
                switch (detail) {
                    case 1: if (!mods_.empty()) key = Key::MouseLeft; break;
                    case 3: if (!mods_.empty()) key = Key::MouseRight; break;
                    case 2: key = Key::MouseMiddle; break;
                    case 8: key = Key::MouseX1; break;
                    case 9: key = Key::MouseX2; break;
                    default: break;  // the wheel and buttons past 9
                }
                if (key) send(std::nullopt, down, key);
                return;
            }
            default: return;
        }
    }

    // ---- grabs: the withholding decisions. The keyboard is frozen until each one, so nothing
    // on this path logs, allocates for long or waits, bar one round trip when the raw event of
    // the deciding key has not arrived yet.

    void drain_grabber() {
        while (xcb_generic_event_t* event = xcb_poll_for_event(grab_)) {
            const std::uint8_t type = event->response_type & 0x7f;
            if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE)
                decide(reinterpret_cast<xcb_key_press_event_t*>(event)->detail, type == XCB_KEY_PRESS);
            std::free(event);
        }
    }

    void allow(std::uint8_t mode) { xcb_allow_events(grab_, mode, XCB_CURRENT_TIME); }

    void decide(std::uint8_t keycode, bool press) {
        if (withheld_) {
            if (keycode == *withheld_) {
                if (press) {
                    allow(XCB_ALLOW_SYNC_KEYBOARD);  // a repeat stays withheld
                } else {
                    withheld_.reset();  // the release ends the grab
                    allow(XCB_ALLOW_ASYNC_KEYBOARD);
                }
            } else {
                // Any other key, a modifier release included, goes to the application; that
                // ends the grab, so the withheld key's release reaches it later.
                withheld_.reset();
                allow(XCB_ALLOW_REPLAY_KEYBOARD);
            }
            xcb_flush(grab_);
            return;
        }
        if (!press) {
            allow(XCB_ALLOW_REPLAY_KEYBOARD);
            xcb_flush(grab_);
            return;
        }
        catch_up(keycode);
        if (synthetic_press_[keycode]) {
            allow(XCB_ALLOW_REPLAY_KEYBOARD);
        } else if (mod_of_[keycode]) {
            // A modifier-only hotkey: the completing press is withheld, the release passes.
            if (blocking_ && blocking_->should_block(mods_, std::nullopt)) {
                // Ungrabbing thaws the keyboard without replaying the press; a release already
                // queued behind it then goes to the application, not to this grab.
                xcb_ungrab_keyboard(grab_, XCB_CURRENT_TIME);
            } else {
                allow(XCB_ALLOW_REPLAY_KEYBOARD);
            }
        } else if (key_of_[keycode] && blocking_ && blocking_->should_block(mods_, key_of_[keycode])) {
            withheld_ = keycode;
            allow(XCB_ALLOW_SYNC_KEYBOARD);
        } else {
            allow(XCB_ALLOW_REPLAY_KEYBOARD);
        }
        xcb_flush(grab_);
    }

    // The decision needs the modifiers as the raw events left them up to this key.
    void catch_up(std::uint8_t keycode) {
        drain_observer();
        if (down_[keycode]) return;
        XSync(obs_, False);
        drain_observer();
    }

    std::vector<std::uint16_t> lock_variants() const {
        std::vector<std::uint16_t> out = {0, LockMask};
        if (numlock_mask_) {
            out.push_back(numlock_mask_);
            out.push_back(static_cast<std::uint16_t>(numlock_mask_ | LockMask));
        }
        return out;
    }

    // The modifier states in which `modifiers_match` may accept `registered`, as X masks.
    std::vector<std::uint16_t> masks_for(Modifiers registered, std::optional<int> completing_pair) const {
        std::vector<std::uint16_t> masks = {0};
        for (int p = 0; p < kPairCount; ++p) {
            const bool wanted = registered.intersects(kPairFlags[p].first | kPairFlags[p].second);
            std::vector<std::uint16_t> options;
            if (completing_pair == p) {
                // Its own key is going down; the other side may or may not be held already.
                options = nonempty_subsets(pair_masks_[p]);
                options.push_back(0);
            } else if (!wanted) {
                options = {0};
            } else {
                options = nonempty_subsets(pair_masks_[p]);
                if (options.empty()) return {};  // no key gives this modifier
            }
            masks = combine(masks, options);
        }
        return combine(masks, lock_variants());
    }

    void apply_grabs() {
        const std::uint64_t generation = blocking_generation();
        xcb_ungrab_key(grab_, XCB_GRAB_ANY, root_, XCB_MOD_MASK_ANY);
        struct Pending {
            xcb_void_cookie_t cookie;
            std::size_t hotkey;
        };
        std::vector<Pending> pending;
        const auto hotkeys = blocking_ ? blocking_->snapshot() : std::vector<Hotkey>{};
        auto grab = [&](std::size_t index, int keycode, const std::vector<std::uint16_t>& masks) {
            for (auto mask : masks)
                pending.push_back({xcb_grab_key_checked(grab_, 0, root_, mask, static_cast<xcb_keycode_t>(keycode),
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC),
                                   index});
        };
        for (std::size_t i = 0; i < hotkeys.size(); ++i) {
            const Hotkey& hotkey = hotkeys[i];
            if (hotkey.modifiers.contains(Modifiers::FN)) continue;  // no Fn key on X11
            if (hotkey.key) {
                const auto masks = masks_for(hotkey.modifiers, std::nullopt);
                for (int kc = 0; kc < 256; ++kc)
                    if (key_of_[kc] == hotkey.key && !mod_of_[kc]) grab(i, kc, masks);
                continue;
            }
            for (int kc = 0; kc < 256; ++kc) {
                if (!mod_of_[kc] || !hotkey.modifiers.contains(*mod_of_[kc])) continue;
                const auto pair = pair_of(*mod_of_[kc]);
                grab(i, kc, masks_for(hotkey.modifiers, pair));
            }
        }
        std::set<std::size_t> taken;
        for (const auto& p : pending) {
            if (xcb_generic_error_t* error = xcb_request_check(grab_, p.cookie)) {
                if (error->error_code == kBadAccess) taken.insert(p.hotkey);
                std::free(error);
            }
        }
        for (auto index : taken) {
            const std::string text = to_string(hotkeys[index]);
            if (warned_.insert(text).second)
                sorvi::log::warn(kLogTarget,
                                 "Another application holds the combination {}: it still fires here but also "
                                 "reaches that application",
                                 text);
        }
        xcb_flush(grab_);
        grabbed_generation_ = generation;
        keymap_dirty_ = false;
        if (blocking_) blocking_->mark_applied(generation);
    }

    Channel<KeyEvent>::Sender events_;
    std::shared_ptr<BlockingHotkeys> blocking_;
    std::shared_ptr<std::atomic<bool>> running_;
    std::shared_ptr<WakeFd> wake_;

    Display* obs_ = nullptr;
    xcb_connection_t* grab_ = nullptr;
    Window root_ = 0;
    int xi_opcode_ = 0;
    int xkb_event_ = -1;

    std::array<std::optional<Key>, 256> key_of_{};
    std::array<std::optional<Modifiers>, 256> mod_of_{};
    std::array<std::uint16_t, kPairCount> pair_masks_{};
    std::uint16_t numlock_mask_ = 0;
    bool keymap_dirty_ = true;

    Modifiers mods_;
    bool caps_locked_ = false;
    std::bitset<256> down_;
    // Whether the latest press of each key came from an XTest device.
    std::bitset<256> synthetic_press_;
    std::set<int> xtest_devices_;
    std::uint64_t grabbed_generation_ = ~std::uint64_t{0};
    std::optional<std::uint8_t> withheld_;
    std::set<std::string> warned_;
};

}  // namespace

struct KeyboardListener::Impl {
    Channel<KeyEvent>::Receiver events;
    std::shared_ptr<std::atomic<bool>> running;
    std::shared_ptr<BlockingHotkeys> blocking;
    std::shared_ptr<WakeFd> wake;
    std::thread thread;
};

bool display_grants_accessibility(const std::string& display) {
    Display* dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!dpy) return false;
    int opcode, event, error;
    bool granted = XQueryExtension(dpy, "XTEST", &opcode, &event, &error);
    if (granted && XQueryExtension(dpy, "XInputExtension", &opcode, &event, &error)) {
        int major = 2, minor = 2;
        granted = XIQueryVersion(dpy, &major, &minor) == Success && (major > 2 || (major == 2 && minor >= 2));
    } else {
        granted = false;
    }
    XCloseDisplay(dpy);
    return granted;
}

GkResult<std::unique_ptr<KeyboardListener>> KeyboardListener::create(std::shared_ptr<BlockingHotkeys> blocking,
                                                                     ListenerOptions options) {
    const bool granted = options.accessibility_probe ? options.accessibility_probe(options.display)
                                                     : display_grants_accessibility(options.display);
    if (!granted) return sorvi::err(GruvoKeysError::accessibility_not_granted());

    auto impl = std::make_unique<Impl>();
    auto [sender, receiver] = Channel<KeyEvent>::make();
    impl->events = std::move(receiver);
    impl->running = std::make_shared<std::atomic<bool>>(true);
    impl->blocking = blocking;
    impl->wake = std::make_shared<WakeFd>();
    if (impl->wake->fd < 0) return sorvi::err(GruvoKeysError::event_tap_creation("Cannot create the wake-up descriptor"));
    if (blocking) blocking->set_on_change([wake = impl->wake] { wake->wake(); });

    std::promise<std::string> ready;
    auto started = ready.get_future();
    impl->thread = std::thread([events = std::move(sender), blocking, running = impl->running, wake = impl->wake,
                                display = options.display, ready = std::move(ready)]() mutable {
        Tap tap(std::move(events), std::move(blocking), std::move(running), std::move(wake));
        std::string failure = tap.open(display);
        const bool ok = failure.empty();
        ready.set_value(std::move(failure));
        if (ok) tap.run();
    });
    std::string failure;
    try {
        failure = started.get();
    } catch (const std::future_error&) {
        failure = "Event tap thread terminated unexpectedly";
    }
    if (!failure.empty()) {
        impl->thread.join();  // it has already ended
        if (blocking) blocking->set_on_change({});
        return sorvi::err(GruvoKeysError::event_tap_creation(std::move(failure)));
    }
    return std::unique_ptr<KeyboardListener>(new KeyboardListener(std::move(impl)));
}

KeyboardListener::KeyboardListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

KeyboardListener::~KeyboardListener() {
    if (impl_->blocking) impl_->blocking->set_on_change({});
    impl_->running->store(false);
    impl_->wake->wake();
    if (impl_->thread.joinable()) impl_->thread.join();
}

std::optional<KeyEvent> KeyboardListener::try_recv() { return impl_->events.try_recv(); }

RecvStatus KeyboardListener::recv_timeout(std::chrono::milliseconds timeout, std::optional<KeyEvent>& out) {
    return impl_->events.recv_timeout(timeout, out);
}

}  // namespace gruvo_keys
