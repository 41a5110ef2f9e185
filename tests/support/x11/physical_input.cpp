/*
 * Sends key events through a slave keyboard of the X server that is not an XTest device. The
 * constructor opens the display, checks for XInput 2, picks the keyboard and opens it, and it
 * stops at the first step that fails with error_ set. key() turns a keysym into a key code and
 * passes it to keycode(), which sends the event. Both use display_ and keyboard_ unchecked, so
 * ok() must hold before either is called.
 */
#include "support/x11/physical_input.hpp"

#include <set>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XInput.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/XTest.h>
#undef Status

#include "x11/xtest_devices.hpp"

namespace sorvi::testing {

int physical_keyboard_id(Display* display) {
    const std::set<int> xtest = x11::xtest_keyboards(display);
    int count = 0;
    XIDeviceInfo* devices = XIQueryDevice(display, XIAllDevices, &count);
    int core_keyboard = -1;
    for (int i = 0; i < count && core_keyboard < 0; ++i)
        if (devices[i].use == XIMasterKeyboard) core_keyboard = devices[i].deviceid;
    int id = -1;
    for (int i = 0; i < count && id < 0; ++i) {
        const XIDeviceInfo& d = devices[i];
        // For a slave device, attachment is the id of its master, which ties it to the core
        // keyboard found above.
        if (d.use == XISlaveKeyboard && d.attachment == core_keyboard && !xtest.contains(d.deviceid))
            id = d.deviceid;
    }
    XIFreeDeviceInfo(devices);
    return id;
}

PhysicalInput::PhysicalInput(const std::string& display) {
    display_ = XOpenDisplay(display.empty() ? nullptr : display.c_str());
    if (!display_) {
        error_ = "cannot open the X display " + display;
        return;
    }
    // major and minor go in as the version wanted, 2.2, and come back as the server's.
    int opcode = 0, event = 0, error = 0, major = 2, minor = 2;
    if (!XQueryExtension(display_, "XInputExtension", &opcode, &event, &error) ||
        XIQueryVersion(display_, &major, &minor) != Success) {
        error_ = "the X display offers no XInput 2";
        return;
    }
    const int keyboard = physical_keyboard_id(display_);
    if (keyboard < 0) {
        error_ = "the X display has no keyboard besides the XTest one";
        return;
    }
    keyboard_ = XOpenDevice(display_, static_cast<XID>(keyboard));
    if (!keyboard_) error_ = "cannot open the X server's own keyboard";
}

PhysicalInput::~PhysicalInput() {
    // The device is closed first because closing it needs the display connection.
    if (keyboard_) XCloseDevice(display_, static_cast<XDevice*>(keyboard_));
    if (display_) XCloseDisplay(display_);
}

bool PhysicalInput::key(unsigned long keysym, bool down) {
    const KeyCode code = XKeysymToKeycode(display_, keysym);
    if (code == 0) return false;
    keycode(code, down);
    return true;
}

void PhysicalInput::keycode(unsigned code, bool down, bool wait) {
    XTestFakeDeviceKeyEvent(display_, static_cast<XDevice*>(keyboard_), code, down ? True : False, nullptr, 0,
                            CurrentTime);
    // XSync waits for the server's reply, so the event has been processed on return; XFlush only
    // empties the output buffer.
    if (wait) XSync(display_, False);
    else XFlush(display_);
}

}  // namespace sorvi::testing
