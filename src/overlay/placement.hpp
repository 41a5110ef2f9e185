#pragma once
// Where the 172 x 36 overlay goes: centred on the work area of the monitor under the pointer,
// 46 below its top or 15 above its bottom. Monitors and the pointer are compared in physical
// pixels; the result is in logical units (physical / the monitor's scale factor).
#include <optional>
#include <vector>

#include "settings/types.hpp"
#include "shell/desktop_facilities.hpp"

namespace sorvi::shell { class AppHandle; }

namespace sorvi::overlay {

inline constexpr double kOverlayWidth = 172;
inline constexpr double kOverlayHeight = 36;
inline constexpr double kTopOffset = 46;
inline constexpr double kBottomOffset = 15;

struct LogicalPoint {
    double x = 0, y = 0;
    bool operator==(const LogicalPoint&) const = default;
};

struct PhysicalPoint {
    double x = 0, y = 0;
};

// What the pointer source answers. It never waits: when the input simulation is busy (a paste
// holds it), the answer is Busy and the overlay goes to the primary monitor.
struct CursorReading {
    enum class Kind { Position, Busy, Unavailable };
    Kind kind = Kind::Unavailable;
    PhysicalPoint position;  // Position only: physical pixels of the whole desktop
};

// The pointer's position, registered as managed state by the input-simulation layer. Without
// one the overlay goes to the primary monitor.
class CursorSource {
public:
    virtual ~CursorSource() = default;
    virtual CursorReading try_read_cursor() = 0;
};

// The monitor the overlay belongs on: the first that holds the pointer, else the primary, else
// the first; none without monitors.
std::optional<shell::MonitorInfo> overlay_monitor(const std::vector<shell::MonitorInfo>& monitors,
                                                  std::optional<PhysicalPoint> cursor);
// The overlay's top-left point on that monitor.
LogicalPoint overlay_point(const shell::MonitorInfo& monitor, settings::OverlayPosition position);

// Monitors from the shell, the pointer from the registered CursorSource, the position setting
// afresh; none when no monitor is known.
std::optional<LogicalPoint> calculate_overlay_position(shell::AppHandle& app);
// Moves the overlay window (when there is one) to its computed place.
void update_overlay_position(shell::AppHandle& app);

}  // namespace sorvi::overlay
