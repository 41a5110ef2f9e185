#include "platform/linux/x11_global_shortcuts.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <X11/XKBlib.h>
#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <xcb/xcb.h>
// Xlib defines Status as a macro; this file means the program's own.
#undef Status

#include <fmt/format.h>

#include "log/log.hpp"
#include "x11/xtest_devices.hpp"

namespace sorvi::platform {
namespace {

constexpr const char* kLogTarget = "sorvi_app_lib::platform::global_shortcuts";
constexpr std::uint8_t kBadAccess = 10;
constexpr xcb_keysym_t kNumLockKeysym = 0xff7f;
constexpr const char* kGrabbedElsewhere = "another application has grabbed this key combination";
constexpr const char* kThreadStopped = "the shortcut thread has stopped (the X display connection was lost)";

std::uint16_t x_modifier_mask(std::uint32_t modifiers) {
    std::uint16_t mask = 0;
    if (modifiers & kShortcutCtrl) mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & kShortcutAlt) mask |= XCB_MOD_MASK_1;
    if (modifiers & kShortcutShift) mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & kShortcutSuper) mask |= XCB_MOD_MASK_4;
    return mask;
}

constexpr std::uint16_t kMatchedModifiers =
    XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_4;

// The fields of an XInput 2 event read here, at their places in the wire form (the first 32
// bytes, which XCB keeps as they came).
struct XiEventHead {
    std::uint8_t extension;
    std::uint16_t evtype;
    std::uint32_t detail;    // raw events: the key code
    std::uint16_t sourceid;  // raw events: the slave device
};

XiEventHead xi_event_head(const xcb_generic_event_t* event) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(event);
    XiEventHead head{};
    head.extension = bytes[1];
    std::memcpy(&head.evtype, bytes + 8, sizeof head.evtype);
    std::memcpy(&head.detail, bytes + 16, sizeof head.detail);
    std::memcpy(&head.sourceid, bytes + 20, sizeof head.sourceid);
    return head;
}

struct Registration {
    Shortcut shortcut;
    ShortcutHandler handler;
    std::uint16_t mask = 0;
    xcb_keycode_t keycode = 0;  // 0 while no key of the keymap gives the keysym
    std::uint16_t grabbed_numlock = 0;  // the NumLock mask the grabs were made with
    bool pressed = false;
};

}  // namespace

struct X11GlobalShortcuts::Impl {
    Display* display = nullptr;
    xcb_connection_t* connection = nullptr;
    xcb_window_t root = 0;
    int xkb_event_base = -1;
    int xi_opcode = -1;  // -1 without XInput 2: every key event counts as a person's
    int wake_fd = -1;

    std::mutex queue_mutex;
    std::deque<std::function<void()>> tasks;
    bool running = true;  // false once the thread no longer takes tasks
    bool stop = false;
    std::thread thread;
    std::thread::id thread_id;

    // Touched only on the layer's thread.
    std::vector<Registration> registrations;
    xcb_keycode_t min_keycode = 0;
    std::uint8_t keysyms_per_keycode = 0;
    std::vector<xcb_keysym_t> keymap;
    std::uint16_t numlock_mask = 0;
    // Synthetic input comes from the XTest devices (the program's own typing and pastes go out
    // that way); a key press from one of them never fires a shortcut. The raw event of a press
    // reaches this connection before the core event of the grab it activates.
    std::set<int> xtest_devices;
    std::array<bool, 256> synthetic_press{};
    // The key of a shortcut a person holds, grabbed with every other combination of modifiers
    // until let go: a paste lets go of the held modifiers around its keystroke and presses its
    // own, and the key's auto-repeat would meanwhile type into the focused application.
    struct HeldGrab {
        xcb_keycode_t keycode;
        std::uint16_t mask;
        std::uint16_t numlock;  // the NumLock mask it was grabbed with
    };
    std::vector<HeldGrab> held_grabs;

    ~Impl() {
        stop_thread();
        if (display) XCloseDisplay(display);  // releases every grab of this connection
        if (wake_fd >= 0) close(wake_fd);
    }

    void stop_thread() {
        {
            std::lock_guard lock(queue_mutex);
            stop = true;
        }
        if (!thread.joinable() || std::this_thread::get_id() == thread_id) return;
        wake();
        thread.join();
    }

    void wake() const {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = write(wake_fd, &one, sizeof one);
    }

    // Runs `body` on the layer's thread and returns its result; inline when already there, so a
    // handler may register or remove shortcuts itself.
    template <typename T>
    Result<T> call(std::function<Result<T>()> body) {
        if (std::this_thread::get_id() == thread_id) return body();
        auto task = std::make_shared<std::packaged_task<Result<T>()>>(std::move(body));
        auto future = task->get_future();
        {
            std::lock_guard lock(queue_mutex);
            if (!running) return err(kThreadStopped);
            tasks.push_back([task] { (*task)(); });
        }
        wake();
        try {
            return future.get();
        } catch (const std::future_error&) {
            return err(kThreadStopped);  // the thread ended before it ran the task
        }
    }

    void run() {
        const int x_fd = xcb_get_file_descriptor(connection);
        while (true) {
            std::deque<std::function<void()>> batch;
            {
                std::lock_guard lock(queue_mutex);
                if (stop) break;
                batch.swap(tasks);
            }
            for (auto& task : batch) task();
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection)) {
                handle_event(event);
                std::free(event);
            }
            if (xcb_connection_has_error(connection)) {
                log::error(kLogTarget, "The connection to the X display was lost; global shortcuts stop");
                break;
            }
            xcb_flush(connection);
            pollfd fds[2] = {{x_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
            if (poll(fds, 2, -1) < 0 && errno != EINTR) break;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count;
                [[maybe_unused]] auto n = read(wake_fd, &count, sizeof count);
            }
        }
        std::deque<std::function<void()>> dropped;
        {
            std::lock_guard lock(queue_mutex);
            running = false;
            dropped.swap(tasks);
        }
        // Dropping the tasks breaks their promises, which answers their callers.
    }

    // ---- the XTest devices

    void select_device_events() {
        int event = 0, error = 0, major = 2, minor = 2;
        if (!XQueryExtension(display, "XInputExtension", &xi_opcode, &event, &error) ||
            XIQueryVersion(display, &major, &minor) != Success || major < 2 || (major == 2 && minor < 2)) {
            xi_opcode = -1;
            log::warn(kLogTarget, "The X server has no XInput 2.2; synthetic key events may fire shortcuts");
            return;
        }
        std::array<unsigned char, XIMaskLen(XI_LASTEVENT)> raw{}, hierarchy{};
        XISetMask(raw.data(), XI_RawKeyPress);
        XISetMask(raw.data(), XI_RawKeyRelease);
        XISetMask(hierarchy.data(), XI_HierarchyChanged);
        std::array<XIEventMask, 2> masks = {{
            {XIAllMasterDevices, static_cast<int>(raw.size()), raw.data()},
            {XIAllDevices, static_cast<int>(hierarchy.size()), hierarchy.data()},
        }};
        XISelectEvents(display, DefaultRootWindow(display), masks.data(), static_cast<int>(masks.size()));
        read_xtest_devices();
    }

    void read_xtest_devices() { xtest_devices = x11::xtest_keyboards(display); }

    // ---- keymap

    void load_keymap() {
        const xcb_setup_t* setup = xcb_get_setup(connection);
        min_keycode = setup->min_keycode;
        const int count = setup->max_keycode - setup->min_keycode + 1;
        keymap.clear();
        keysyms_per_keycode = 0;
        auto* reply = xcb_get_keyboard_mapping_reply(
            connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, static_cast<std::uint8_t>(count)),
            nullptr);
        if (reply) {
            keysyms_per_keycode = reply->keysyms_per_keycode;
            const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
            keymap.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
            std::free(reply);
        }

        numlock_mask = 0;
        auto* modifiers =
            xcb_get_modifier_mapping_reply(connection, xcb_get_modifier_mapping(connection), nullptr);
        if (modifiers) {
            const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(modifiers);
            const int per_modifier = modifiers->keycodes_per_modifier;
            for (int modifier = 0; modifier < 8; ++modifier)
                for (int i = 0; i < per_modifier; ++i)
                    if (gives(codes[modifier * per_modifier + i], kNumLockKeysym))
                        numlock_mask = static_cast<std::uint16_t>(1u << modifier);
            std::free(modifiers);
        }
    }

    bool gives(xcb_keycode_t keycode, xcb_keysym_t keysym) const {
        if (keycode < min_keycode || keysyms_per_keycode == 0) return false;
        const std::size_t row = static_cast<std::size_t>(keycode - min_keycode) * keysyms_per_keycode;
        for (std::size_t column = 0; column < keysyms_per_keycode && row + column < keymap.size(); ++column)
            if (keymap[row + column] == keysym) return true;
        return false;
    }

    // The first keycode that gives the keysym, preferring unshifted positions (column by column).
    xcb_keycode_t keycode_for(xcb_keysym_t keysym) const {
        if (keysyms_per_keycode == 0) return 0;
        const std::size_t rows = keymap.size() / keysyms_per_keycode;
        for (std::size_t column = 0; column < keysyms_per_keycode; ++column)
            for (std::size_t row = 0; row < rows; ++row)
                if (keymap[row * keysyms_per_keycode + column] == keysym)
                    return static_cast<xcb_keycode_t>(min_keycode + row);
        return 0;
    }

    // ---- grabs

    std::vector<std::uint16_t> lock_variants() const {
        std::vector<std::uint16_t> variants = {0, XCB_MOD_MASK_LOCK};
        if (numlock_mask) {
            variants.push_back(numlock_mask);
            variants.push_back(static_cast<std::uint16_t>(numlock_mask | XCB_MOD_MASK_LOCK));
        }
        return variants;
    }

    Status grab(xcb_keycode_t keycode, std::uint16_t mask) {
        std::vector<xcb_void_cookie_t> cookies;
        for (auto variant : lock_variants())
            cookies.push_back(xcb_grab_key_checked(connection, 0, root, static_cast<std::uint16_t>(mask | variant),
                                                   keycode, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_SYNC));
        bool taken = false;
        int other_error = 0;
        for (auto cookie : cookies) {
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) {
                if (error->error_code == kBadAccess) taken = true;
                else other_error = error->error_code;
                std::free(error);
            }
        }
        if (!taken && !other_error) return {};
        // Ungrabbing only ever removes this connection's own grabs, never the other client's.
        ungrab(keycode, mask, numlock_mask);
        if (taken) return err(kGrabbedElsewhere);
        return err(fmt::format("the X server refused the key grab (error {})", other_error));
    }

    void ungrab(xcb_keycode_t keycode, std::uint16_t mask, std::uint16_t numlock) {
        std::vector<std::uint16_t> variants = {0, XCB_MOD_MASK_LOCK};
        if (numlock) {
            variants.push_back(numlock);
            variants.push_back(static_cast<std::uint16_t>(numlock | XCB_MOD_MASK_LOCK));
        }
        std::vector<xcb_void_cookie_t> cookies;
        for (auto variant : variants)
            cookies.push_back(
                xcb_ungrab_key_checked(connection, keycode, root, static_cast<std::uint16_t>(mask | variant)));
        for (auto cookie : cookies)
            if (xcb_generic_error_t* error = xcb_request_check(connection, cookie)) std::free(error);
    }

    Registration* find(const Shortcut& shortcut) {
        for (auto& r : registrations)
            if (r.shortcut == shortcut) return &r;
        return nullptr;
    }

    Status do_register(const Shortcut& shortcut, ShortcutHandler handler) {
        if (find(shortcut)) return err("this key combination is already registered");
        const xcb_keycode_t keycode = keycode_for(shortcut.keysym);
        if (keycode == 0)
            return err(fmt::format("no key of the current keyboard layout gives '{}'", shortcut_text(shortcut)));
        const std::uint16_t mask = x_modifier_mask(shortcut.modifiers);
        if (auto grabbed = grab(keycode, mask); !grabbed) return grabbed;
        registrations.push_back({shortcut, std::move(handler), mask, keycode, numlock_mask, false});
        log::debug(kLogTarget, "Grabbed {} (keycode {}, modifiers 0x{:x})", shortcut_text(shortcut), keycode, mask);
        return {};
    }

    Status do_unregister(const Shortcut& shortcut) {
        for (auto it = registrations.begin(); it != registrations.end(); ++it) {
            if (it->shortcut != shortcut) continue;
            const xcb_keycode_t keycode = it->keycode;
            if (keycode) ungrab(keycode, it->mask, it->grabbed_numlock);
            registrations.erase(it);
            let_go_held(keycode);
            return {};
        }
        return err("this key combination is not registered");
    }

    // After a keymap change a keysym may sit on another key, and NumLock on another modifier.
    // The notices also come each time the keyboard's events switch between devices (a person's
    // keyboard, our XTest one), the map itself unchanged.
    void follow_keymap() {
        load_keymap();
        for (auto& r : registrations) {
            const xcb_keycode_t keycode = keycode_for(r.shortcut.keysym);
            if (keycode == r.keycode && r.grabbed_numlock == numlock_mask) continue;
            if (r.keycode) ungrab(r.keycode, r.mask, r.grabbed_numlock);
            const xcb_keycode_t old_keycode = r.keycode;
            r.keycode = 0;
            r.pressed = false;
            let_go_held(old_keycode);
            if (keycode == 0) {
                log::warn(kLogTarget, "No key gives {} after the keymap change; it stays inactive until one does",
                          shortcut_text(r.shortcut));
                continue;
            }
            if (auto grabbed = grab(keycode, r.mask); !grabbed) {
                log::warn(kLogTarget, "Couldn't grab {} again after the keymap change: {}", shortcut_text(r.shortcut),
                          grabbed.error());
                continue;
            }
            r.keycode = keycode;
            r.grabbed_numlock = numlock_mask;
        }
    }

    // ---- events

    void handle_event(const xcb_generic_event_t* event) {
        const std::uint8_t type = event->response_type & 0x7f;
        if (type == 0) {
            const auto* error = reinterpret_cast<const xcb_generic_error_t*>(event);
            log::warn(kLogTarget, "X error {} for request {}", error->error_code, error->major_code);
            return;
        }
        if (type == XCB_GE_GENERIC && xi_opcode >= 0) {
            const XiEventHead head = xi_event_head(event);
            if (head.extension != xi_opcode) return;
            if (head.evtype == XI_HierarchyChanged) read_xtest_devices();
            else if (head.evtype == XI_RawKeyPress && head.detail < synthetic_press.size())
                synthetic_press[head.detail] = xtest_devices.contains(head.sourceid);
            else if (head.evtype == XI_RawKeyRelease && head.detail < synthetic_press.size() &&
                     !xtest_devices.contains(head.sourceid))
                released(static_cast<xcb_keycode_t>(head.detail));
            return;
        }
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(event);
            on_key(key->detail, key->state, type == XCB_KEY_PRESS);
            return;
        }
        if (type == XCB_MAPPING_NOTIFY) {
            const auto* mapping = reinterpret_cast<const xcb_mapping_notify_event_t*>(event);
            if (mapping->request != XCB_MAPPING_POINTER) follow_keymap();
            return;
        }
        // The keyboard extension's own notices replace the core one for its clients:
        // NewKeyboardNotify (0) and MapNotify (1).
        if (xkb_event_base >= 0 && type == xkb_event_base) {
            const std::uint8_t xkb_type = reinterpret_cast<const std::uint8_t*>(event)[1];
            if (xkb_type == 0 || xkb_type == 1) follow_keymap();
        }
    }

    void on_key(xcb_keycode_t keycode, std::uint16_t state, bool press) {
        const std::uint16_t held = state & kMatchedModifiers;
        // Read once: a press that comes without its raw event counts as a person's.
        const bool synthetic = press && synthetic_press[keycode];
        if (press) synthetic_press[keycode] = false;
        // The grab froze the keyboard. Typed text goes on to the focused application as if
        // nothing were grabbed. A person's press is taken and the grab let go at once: held on
        // until the key's release, it would take every key sent meanwhile, the paste of the
        // previous dictation included. The release then comes from the raw events; only without
        // them does the grab stay to bring it. Decided before any handler runs, so the keyboard
        // never waits on one.
        if (synthetic) xcb_allow_events(connection, XCB_ALLOW_REPLAY_KEYBOARD, XCB_CURRENT_TIME);
        else if (press && xi_opcode >= 0) xcb_ungrab_keyboard(connection, XCB_CURRENT_TIME);
        else xcb_allow_events(connection, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
        xcb_flush(connection);
        fire(keycode, held, press, synthetic);
    }

    void released(xcb_keycode_t keycode) { fire(keycode, 0, false, false); }

    void hold(xcb_keycode_t keycode) {
        for (std::uint16_t mask = 0; mask <= kMatchedModifiers; ++mask) {
            if ((mask & kMatchedModifiers) != mask) continue;
            auto same = [&](std::uint16_t m, xcb_keycode_t k) { return k == keycode && m == mask; };
            if (std::any_of(registrations.begin(), registrations.end(), [&](const auto& r) { return same(r.mask, r.keycode); }) ||
                std::any_of(held_grabs.begin(), held_grabs.end(), [&](const auto& g) { return same(g.mask, g.keycode); }))
                continue;
            // A combination another application grabbed stays its own (its repeats reach it).
            if (grab(keycode, mask)) held_grabs.push_back({keycode, mask, numlock_mask});
        }
    }

    void let_go_held(xcb_keycode_t keycode) {
        for (const auto& r : registrations)
            if (r.keycode == keycode && r.pressed) return;
        for (auto it = held_grabs.begin(); it != held_grabs.end();) {
            if (it->keycode != keycode) {
                ++it;
                continue;
            }
            ungrab(it->keycode, it->mask, it->numlock);
            it = held_grabs.erase(it);
        }
    }

    void fire(xcb_keycode_t keycode, std::uint16_t held, bool press, bool synthetic) {
        std::vector<std::pair<Shortcut, ShortcutHandler>> fired;
        for (auto& r : registrations) {
            if (r.keycode != keycode) continue;
            if (press) {
                // A held key repeats its press; only the first one counts.
                if (r.mask != held || r.pressed || synthetic) continue;
                r.pressed = true;
            } else {
                // The key's release ends the press whatever the modifiers are by then.
                if (!r.pressed) continue;
                r.pressed = false;
            }
            fired.emplace_back(r.shortcut, r.handler);
        }
        // Copies: a handler may register or remove shortcuts.
        for (auto& [shortcut, handler] : fired)
            if (handler) handler(shortcut, press ? ShortcutState::Pressed : ShortcutState::Released);
        // After the handlers, so a dictation starts without waiting for the grabs.
        if (!fired.empty() && press && xi_opcode >= 0) hold(keycode);
        if (!press) let_go_held(keycode);
    }
};

X11GlobalShortcuts::X11GlobalShortcuts(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
X11GlobalShortcuts::~X11GlobalShortcuts() = default;

void X11GlobalShortcuts::shutdown() { impl_->stop_thread(); }

Result<std::shared_ptr<X11GlobalShortcuts>> X11GlobalShortcuts::create(const std::string& display_name) {
    auto impl = std::make_unique<Impl>();
    impl->display = XOpenDisplay(display_name.empty() ? nullptr : display_name.c_str());
    if (!impl->display) {
        const char* env = std::getenv("DISPLAY");
        return err(fmt::format("Failed to open the X display '{}'",
                               display_name.empty() ? (env ? env : "") : display_name));
    }
    // Events are read through XCB on the layer's thread; Xlib never queues them.
    XSetEventQueueOwner(impl->display, XCBOwnsEventQueue);
    impl->connection = XGetXCBConnection(impl->display);
    impl->root = static_cast<xcb_window_t>(DefaultRootWindow(impl->display));

    int opcode = 0, event_base = 0, error_base = 0, major = XkbMajorVersion, minor = XkbMinorVersion;
    if (XkbQueryExtension(impl->display, &opcode, &event_base, &error_base, &major, &minor)) {
        impl->xkb_event_base = event_base;
        // A client of the keyboard extension gets its keymap notices instead of the core one.
        constexpr unsigned long kKeymapNotices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(impl->display, XkbUseCoreKbd, kKeymapNotices, kKeymapNotices);
        Bool supported = False;
        XkbSetDetectableAutoRepeat(impl->display, True, &supported);
        if (!supported)
            log::warn(kLogTarget, "The X server has no detectable auto-repeat; a held shortcut may repeat");
    } else {
        log::warn(kLogTarget, "The X server has no keyboard extension; a held shortcut may repeat");
    }
    impl->load_keymap();
    impl->select_device_events();

    impl->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (impl->wake_fd < 0) return err("Failed to create the shortcut thread's wake-up descriptor");
    Impl* raw = impl.get();
    std::promise<void> started;
    auto started_future = started.get_future();
    impl->thread = std::thread([raw, &started] {
        raw->thread_id = std::this_thread::get_id();
        started.set_value();
        raw->run();
    });
    started_future.wait();
    return std::shared_ptr<X11GlobalShortcuts>(new X11GlobalShortcuts(std::move(impl)));
}

bool X11GlobalShortcuts::is_registered(const Shortcut& shortcut) {
    auto found = impl_->call<bool>([this, shortcut]() -> Result<bool> { return impl_->find(shortcut) != nullptr; });
    return found.ok() && *found;
}

Status X11GlobalShortcuts::register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) {
    auto done = impl_->call<bool>([this, shortcut, handler = std::move(handler)]() mutable -> Result<bool> {
        if (auto status = impl_->do_register(shortcut, std::move(handler)); !status) return err(status.error());
        return true;
    });
    if (!done) return err(done.error());
    return {};
}

Status X11GlobalShortcuts::unregister_shortcut(const Shortcut& shortcut) {
    auto done = impl_->call<bool>([this, shortcut]() -> Result<bool> {
        if (auto status = impl_->do_unregister(shortcut); !status) return err(status.error());
        return true;
    });
    if (!done) return err(done.error());
    return {};
}

}  // namespace sorvi::platform
