#pragma once
// The pointer as the input-simulation layer reads it, for the overlay's placement. A paste holds
// that layer's lock for its whole run (with no time-out for an external program), so the read
// only tries the lock: a press during a paste must not wait for the paste.
#include "overlay/placement.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::overlay {

class InputCursorSource final : public CursorSource {
public:
    explicit InputCursorSource(shell::AppHandle& app) : app_(app) {}
    // Unavailable until input simulation is initialised or when the read fails; Busy while a
    // paste holds the layer.
    CursorReading try_read_cursor() override;

private:
    shell::AppHandle& app_;
};

}  // namespace sorvi::overlay
