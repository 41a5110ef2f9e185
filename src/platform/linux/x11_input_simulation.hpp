#pragma once
// Input simulation on X11 through the XTEST extension, on a connection of its own (so it never
// shares Xlib state with the toolkit's). Text of any script is typed key by key: characters
// the keyboard map lacks are put on spare keycodes for the moment they are typed.
#include <chrono>
#include <array>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/input_simulation.hpp"

typedef struct _XDisplay Display;

namespace sorvi::platform {

class X11InputSimulation final : public InputSimulation {
public:
    // Opens the display (empty: $DISPLAY) and checks that it offers XTEST and XInput 2; the error
    // names this component and what is missing.
    static Result<std::unique_ptr<X11InputSimulation>> open(const std::string& display_name = "");
    ~X11InputSimulation() override;
    X11InputSimulation(const X11InputSimulation&) = delete;
    X11InputSimulation& operator=(const X11InputSimulation&) = delete;

    Status key(SimKey key, KeyDirection direction) override;
    Status text(std::string_view text) override;
    Result<CursorPosition> cursor_position() override;
    // Read per keyboard device (XInput), so a key we let go of for the user still counts as held
    // while the user's finger is on it.
    Result<std::vector<HeldKey>> held_keys() override;
    Status held_key(const HeldKey& key, KeyDirection direction) override;

    // How long the focused application gets to see a keyboard-map change before keys that rely
    // on it arrive, and to handle those keys before the map changes back.
    void set_map_settle_time(std::chrono::milliseconds wait) { map_settle_ = wait; }

private:
    explicit X11InputSimulation(Display* display) : display_(display) {}
    Result<unsigned> keycode_for(SimKey key);
    Status send(unsigned keycode, bool press);
    // Which key codes are modifiers, the locks (which toggle rather than hold) left out.
    std::vector<bool> modifier_keycodes();
    struct KeyStates {
        std::array<unsigned char, 32> down{};     // on any keyboard
        std::array<unsigned char, 32> by_user{};  // on any keyboard but the XTEST one we press keys with
        bool read = false;                        // false: only the core keyboard could be asked
    };
    KeyStates key_states();

    Display* display_;
    // Keys we pressed and have not let go of yet, with how many presses: the X server keeps an
    // XTEST press after its client has gone, so the destructor lets them go.
    std::map<unsigned, int> pressed_;
    // The user's keys we pressed again after letting them go for a paste: they stay down on the
    // XTEST device until the user's own keyboard lets them go.
    std::vector<unsigned> given_back_;
    std::chrono::milliseconds map_settle_{20};
};

}  // namespace sorvi::platform
