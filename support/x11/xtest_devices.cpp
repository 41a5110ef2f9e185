/*
 * Collects device ids in one pass over the XInput 2 device list, matching slave keyboards by the
 * marker atom among their properties rather than by device name.
 */
#include "x11/xtest_devices.hpp"

#include <memory>

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>

namespace sorvi::x11 {

std::set<int> xtest_keyboards(Display* display) {
    std::set<int> ids;
    // Looked up only if it exists: a server that never made the atom has no XTest device.
    const Atom marker = XInternAtom(display, "XTEST Device", True);
    if (marker == None) return ids;
    int count = 0;
    // Both Xlib arrays are owned here and released through their own free functions, on the
    // `continue` path too.
    const std::unique_ptr<XIDeviceInfo, decltype(&XIFreeDeviceInfo)> devices(
        XIQueryDevice(display, XIAllDevices, &count), &XIFreeDeviceInfo);
    for (int i = 0; i < count; ++i) {
        const XIDeviceInfo& device = devices.get()[i];
        if (device.use != XISlaveKeyboard) continue;
        int n = 0;
        const std::unique_ptr<Atom, decltype(&XFree)> properties(XIListProperties(display, device.deviceid, &n),
                                                                 &XFree);
        // The property's presence decides; its value is not read.
        for (int p = 0; p < n; ++p)
            if (properties.get()[p] == marker) ids.insert(device.deviceid);
    }
    return ids;
}

}  // namespace sorvi::x11
