#pragma once
// Global shortcuts on an X display: each registered combination is a passive key grab on the
// root window, made on a connection of this layer's own by a thread of its own. The grab is
// also made with CapsLock and NumLock held, so the shortcut fires whatever their state; a held
// key gives one press (detectable auto-repeat), and its release arrives even when the modifiers
// went up first. Grabs follow keymap changes. Handlers run on the layer's thread.
// Key events from the server's XTest keyboard are synthetic (the program's own typing): they
// never fire a shortcut and are passed on to the focused application even when grabbed.
#include <memory>
#include <string>

#include "base/result.hpp"
#include "platform/global_shortcuts.hpp"

namespace sorvi::platform {

class X11GlobalShortcuts final : public GlobalShortcuts {
public:
    // Opens a connection to `display_name` (DISPLAY when empty) and starts the layer's thread.
    static Result<std::shared_ptr<X11GlobalShortcuts>> create(const std::string& display_name = {});
    // Stops the thread and closes the connection, which releases every grab.
    ~X11GlobalShortcuts() override;
    X11GlobalShortcuts(const X11GlobalShortcuts&) = delete;
    X11GlobalShortcuts& operator=(const X11GlobalShortcuts&) = delete;

    bool is_registered(const Shortcut& shortcut) override;
    // Fails with "another application has grabbed this key combination" when another client
    // holds any of the grabs; then none of this layer's grabs for it stays.
    Status register_shortcut(const Shortcut& shortcut, ShortcutHandler handler) override;
    Status unregister_shortcut(const Shortcut& shortcut) override;
    // Ends the layer's thread, so no key press reaches a handler any more.
    void shutdown() override;

    struct Impl;

private:
    explicit X11GlobalShortcuts(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace sorvi::platform
