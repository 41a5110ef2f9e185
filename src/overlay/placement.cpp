/*
 * Works out where the overlay goes: choose a monitor, then turn its work area into a logical
 * top-left corner. Monitors and pointer are compared in physical pixels, and the scale factor is
 * divided out only once the monitor is chosen. The same calculation serves creating the panel and
 * moving it before a show.
 */
#include "overlay/placement.hpp"

#include "overlay.hpp"
#include "settings/settings_store.hpp"
#include "shell/app_shell.hpp"

namespace sorvi::overlay {

namespace {

// Right and bottom edges are excluded, so of two monitors meeting at x = 1920 that pixel belongs
// to the right one alone.
bool contains(const shell::PixelRect& r, PhysicalPoint p) {
    return p.x >= r.x && p.x < r.x + r.width && p.y >= r.y && p.y < r.y + r.height;
}

}  // namespace

std::optional<shell::MonitorInfo> overlay_monitor(const std::vector<shell::MonitorInfo>& monitors,
                                                  std::optional<PhysicalPoint> cursor) {
    if (monitors.empty()) return std::nullopt;
    if (cursor)
        for (const auto& monitor : monitors)
            if (contains(monitor.geometry, *cursor)) return monitor;
    for (const auto& monitor : monitors)
        if (monitor.primary) return monitor;
    return monitors.front();
}

// At scale 2 a work area at x 3840 and 3840 wide becomes 1920 and 1920, centring the overlay on
// 2880. None is placed like the bottom position.
LogicalPoint overlay_point(const shell::MonitorInfo& monitor, settings::OverlayPosition position) {
    const double scale = monitor.scale_factor > 0 ? monitor.scale_factor : 1;
    const double wx = monitor.work_area.x / scale;
    const double wy = monitor.work_area.y / scale;
    const double ww = monitor.work_area.width / scale;
    const double wh = monitor.work_area.height / scale;
    const double x = wx + (ww - kOverlayWidth) / 2;
    const double y = position == settings::OverlayPosition::Top ? wy + kTopOffset
                                                                : wy + wh - kOverlayHeight - kBottomOffset;
    return {x, y};
}

std::optional<LogicalPoint> calculate_overlay_position(shell::AppHandle& app) {
    std::optional<PhysicalPoint> cursor;
    if (auto source = app.try_state<CursorSource>()) {
        const auto reading = source->try_read_cursor();
        // A busy or unavailable pointer leaves the cursor empty, so the primary monitor is used,
        // or the first one if none is primary.
        if (reading.kind == CursorReading::Kind::Position) cursor = reading.position;
    }
    auto monitors = app.try_state<shell::MonitorSource>();
    if (!monitors) return std::nullopt;
    auto monitor = overlay_monitor(monitors->monitors(), cursor);
    if (!monitor) return std::nullopt;
    return overlay_point(*monitor, settings::get_settings(app).overlay_position);
}

void update_overlay_position(shell::AppHandle& app) {
    auto window = app.get_window(kOverlayWindowLabel);
    if (!window) return;
    auto position = calculate_overlay_position(app);
    if (!position) return;
    (void)window->set_position(position->x, position->y);
}

}  // namespace sorvi::overlay
