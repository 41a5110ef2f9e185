#pragma once
// Input simulation on X11 through the XTEST extension, on a connection of its own (so it never
// shares Xlib state with the toolkit's). Text of any script is typed key by key: characters
// the keyboard map lacks are put on spare keycodes for the moment they are typed.
#include <chrono>
#include <memory>
#include <string>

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

    // How long the focused application gets to see a keyboard-map change before keys that rely
    // on it arrive, and to handle those keys before the map changes back.
    void set_map_settle_time(std::chrono::milliseconds wait) { map_settle_ = wait; }

private:
    explicit X11InputSimulation(Display* display) : display_(display) {}
    Result<unsigned> keycode_for(SimKey key);
    Status send(unsigned keycode, bool press);

    Display* display_;
    std::chrono::milliseconds map_settle_{20};
};

}  // namespace sorvi::platform
