#pragma once
// Key events as a person's keyboard makes them. Plain XTest key requests come from the server's
// XTest keyboard, and the program's hotkeys ignore that one (its own typing goes out that way).
// These go through XTest's device requests to the X server's own slave keyboard of the core pair
// (Xvfb's "Xvfb keyboard"), so the events carry a real device as their source, as a physical
// key's do.
//
//   PhysicalInput input(x.name());
//   ASSERT_TRUE(input.ok()) << input.error();
//   input.key(XK_Super_R, true);
#include <string>

typedef struct _XDisplay Display;

namespace sorvi::testing {

class PhysicalInput {
public:
    explicit PhysicalInput(const std::string& display);
    ~PhysicalInput();
    PhysicalInput(const PhysicalInput&) = delete;
    PhysicalInput& operator=(const PhysicalInput&) = delete;

    bool ok() const { return error_.empty(); }
    const std::string& error() const { return error_; }

    // Presses or releases the key that gives `keysym` (its first key code), then waits until the
    // server has taken the event. False when no key gives it.
    bool key(unsigned long keysym, bool down);
    // With `wait` false the event is only sent on its way (for timing from the moment it leaves).
    void keycode(unsigned code, bool down, bool wait = true);

    Display* display() const { return display_; }

private:
    Display* display_ = nullptr;
    void* keyboard_ = nullptr;  // XDevice*
    std::string error_;
};

// The core keyboard's first slave that is not an XTest device, or -1.
int physical_keyboard_id(Display* display);

}  // namespace sorvi::testing
