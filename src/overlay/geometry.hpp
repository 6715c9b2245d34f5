// Where the overlay may be: the usable monitors in their fixed order, the rules that keep a rect
// inside a work area at no less than the minimum size, the placement rules (reset, new meeting,
// monitor change, restore) and the centre snap. Pure functions over physical pixels.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "overlay/motion_types.hpp"
#include "runtime/result.hpp"

namespace virel::overlay {

inline constexpr double kMinLogicalWidth = 320, kMinLogicalHeight = 400;
inline constexpr double kResetLogicalWidth = 560, kResetLogicalHeight = 400;
inline constexpr double kSnapLogical = 12;
inline constexpr double kNewMeetingTopLogical = 16;

// Finite, magnitude at most 10,000,000, width and height at least 1.
bool is_valid_physical_geometry(double x, double y, double width, double height);
inline bool is_valid_physical_geometry(const Rect& r) { return is_valid_physical_geometry(r.x, r.y, r.width, r.height); }

// A monitor as the desktop reports it, before filtering and naming.
struct RawMonitor {
  std::optional<std::string> name;
  Rect bounds;
  Rect work_area;
  double scale = 1;
};

struct OverlayLayout {
  std::vector<MonitorInfo> monitors;  // sorted, never empty
  Rect rect;                          // the overlay's outer rect
  std::size_t index = 0;              // the overlay's monitor
  const MonitorInfo& monitor() const { return monitors[index]; }
};

// Keeps the usable monitors (valid work area, scale 0.1..16), names unnamed ones "x,y", marks
// the one at the primary's position, sorts by work x, work y, name. "no usable monitor work area"
// when none is left.
Result<std::vector<MonitorInfo>> usable_monitors(const std::vector<RawMonitor>& raw,
                                                 const std::optional<Rect>& primary_bounds);
Result<OverlayLayout> build_overlay_layout(const std::vector<RawMonitor>& raw, const std::optional<Rect>& primary_bounds,
                                           const Rect& overlay);

// The monitor with the largest overlap (the first of equals; the primary when nothing overlaps).
std::size_t best_overlap_monitor(const std::vector<MonitorInfo>& monitors, const Rect& rect);

// The minimum size on a monitor: 320 × 400 × scale, capped by the work area.
double min_width_on(const MonitorInfo& m);
double min_height_on(const MonitorInfo& m);

Rect clamp_overlay_rect(const Rect& rect, const MonitorInfo& monitor);
Rect fit_rect_to_work_area(const Rect& rect, const MonitorInfo& monitor);
Rect centered_rect(const MonitorInfo& monitor, double width, double height);

// Horizontal snap onto the centre of the whole monitor within 12 × scale pixels.
Rect centre_snap(const Rect& rect, const MonitorInfo& monitor);

Rect reset_placement(const MonitorInfo& monitor);
Rect new_meeting_placement(const MonitorInfo& monitor);

struct Placement {
  std::size_t index = 0;
  Rect rect;
};
// "monitor-next" / "monitor-previous" from the layout's monitor.
Placement monitor_change_placement(const OverlayLayout& layout, bool next);
// The restore rule: from a pause with a remembered monitor, that monitor found again by name
// (size scaled by the scale ratio), else the primary (or first) monitor with the rect centred;
// otherwise the best-overlap monitor with the rect unchanged.
Placement restore_placement(const std::vector<MonitorInfo>& monitors, const Rect& base, bool from_pause,
                            const std::optional<MonitorInfo>& remembered);

// The first primary monitor's index, else 0.
std::size_t primary_index(const std::vector<MonitorInfo>& monitors);
std::optional<std::size_t> find_monitor(const std::vector<MonitorInfo>& monitors, std::string_view name);

// "move-up" … "resize-right" (exact, case-sensitive).
std::optional<OverlayDirection> parse_overlay_direction(std::string_view text);

// A 32-bit value of a double: saturating, not-a-number 0, halves away from zero.
std::int32_t to_i32(double v);
std::uint32_t to_u32(double v);

// The answer to a gesture: the work area and the rect fitted into it.
OverlayPointerBounds pointer_bounds(const MonitorInfo& monitor, const Rect& applied, std::uint64_t generation);

}  // namespace virel::overlay
