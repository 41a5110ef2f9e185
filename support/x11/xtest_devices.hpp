#pragma once
// The X server's XTest keyboards: the slave keyboards that carry the server's "XTEST Device"
// property. Key events whose source is one of them were synthesised by a client (typing tools,
// pastes, xdotool), not pressed on a keyboard, so whatever listens for a person's keys leaves
// them out. Needs XInput 2 on the display; the set is stale once the device hierarchy changes
// (XI_HierarchyChanged), so listeners read it again then.
//
//     const std::set<int> synthetic = x11::xtest_keyboards(display);
//     if (synthetic.contains(raw->sourceid)) ...
#include <set>

typedef struct _XDisplay Display;

namespace sorvi::x11 {

// The device ids of the XTest slave keyboards; empty when the server has no XTest device.
std::set<int> xtest_keyboards(Display* display);

}  // namespace sorvi::x11
