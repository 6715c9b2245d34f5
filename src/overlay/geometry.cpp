/*
 * Computes where the overlay goes, as pure arithmetic on monitor and window rectangles. Raw
 * monitors are first filtered and sorted into a list, and the other functions pick a monitor from
 * it by index, name or overlap and then size, centre or clamp a rectangle against its work area.
 * Indexes are valid only for the list they were computed from. Sizes carried between monitors are
 * multiplied by the ratio of the two scales.
 */
#include "overlay/geometry.hpp"

#include <algorithm>
#include <cmath>
#include <compare>
#include <limits>

namespace virel::overlay {

namespace {

// Scales are later used as divisors, so zero, NaN and infinity must not get through.
bool valid_scale(double s) { return std::isfinite(s) && s >= 0.1 && s <= 16; }

// Builds a fallback name from the rounded origin, such as "1920,0".
std::string position_name(const Rect& r) {
  auto text = [](double v) {
    const double rounded = std::round(v);
    return std::to_string(static_cast<long long>(rounded));
  };
  return text(r.x) + "," + text(r.y);
}

// Each side is held at zero before multiplying, since two negative gaps would otherwise give a
// positive area for rectangles that lie apart on both axes.
double overlap(const Rect& a, const Rect& b) {
  const double w = std::max(0.0, std::min(a.x + a.width, b.x + b.width) - std::max(a.x, b.x));
  const double h = std::max(0.0, std::min(a.y + a.height, b.y + b.height) - std::max(a.y, b.y));
  return w * h;
}

}  // namespace

bool is_valid_physical_geometry(double x, double y, double width, double height) {
  for (double v : {x, y, width, height})
    if (!std::isfinite(v) || std::fabs(v) > 10'000'000.0) return false;
  return width >= 1 && height >= 1;
}

Result<std::vector<MonitorInfo>> usable_monitors(const std::vector<RawMonitor>& raw,
                                                 const std::optional<Rect>& primary_bounds) {
  std::vector<MonitorInfo> out;
  for (const auto& m : raw) {
    // An unusable monitor is left out rather than corrected, so indexes into the result can differ
    // from those into the raw list.
    if (!is_valid_physical_geometry(m.work_area) || !valid_scale(m.scale)) continue;
    MonitorInfo info;
    info.name = m.name && !m.name->empty() ? *m.name : position_name(m.bounds);
    info.work_area = m.work_area;
    info.scale = m.scale;
    info.bounds = m.bounds;
    // Matched by exact origin alone, ignoring size. Without a match no entry is primary and
    // primary_index falls back to the first.
    info.primary = primary_bounds && primary_bounds->x == m.bounds.x && primary_bounds->y == m.bounds.y;
    out.push_back(std::move(info));
  }
  if (out.empty()) return fail("no usable monitor work area");
  // Orders left to right, then top to bottom, then by name, which sets the sequence the next and
  // previous monitor steps follow. strong_order gives doubles a total order, as the sort needs.
  std::stable_sort(out.begin(), out.end(), [](const MonitorInfo& a, const MonitorInfo& b) {
    if (auto c = std::strong_order(a.work_area.x, b.work_area.x); c != 0) return c < 0;
    if (auto c = std::strong_order(a.work_area.y, b.work_area.y); c != 0) return c < 0;
    return a.name < b.name;
  });
  return out;
}

Result<OverlayLayout> build_overlay_layout(const std::vector<RawMonitor>& raw, const std::optional<Rect>& primary_bounds,
                                           const Rect& overlay) {
  auto monitors = usable_monitors(raw, primary_bounds);
  if (!monitors) return fail(monitors.error());
  OverlayLayout layout{std::move(*monitors), overlay, 0};
  layout.index = best_overlap_monitor(layout.monitors, overlay);
  return layout;
}

// For an empty list this still returns 0, so the caller must make sure there is an entry.
std::size_t primary_index(const std::vector<MonitorInfo>& monitors) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].primary) return i;
  return 0;
}

std::optional<std::size_t> find_monitor(const std::vector<MonitorInfo>& monitors, std::string_view name) {
  for (std::size_t i = 0; i < monitors.size(); ++i)
    if (monitors[i].name == name) return i;
  return std::nullopt;
}

// Starts from the primary, which is kept when the rectangle touches no work area. The strict
// comparison lets the earlier of two equal overlaps win, even over the primary.
std::size_t best_overlap_monitor(const std::vector<MonitorInfo>& monitors, const Rect& rect) {
  std::size_t best = primary_index(monitors);
  double best_area = 0;
  for (std::size_t i = 0; i < monitors.size(); ++i) {
    const double area = overlap(rect, monitors[i].work_area);
    if (area > best_area) {
      best_area = area;
      best = i;
    }
  }
  return best;
}

// Capped at the work area, because std::clamp needs its lower bound not to exceed its upper one.
double min_width_on(const MonitorInfo& m) { return std::min(std::round(kMinLogicalWidth * m.scale), m.work_area.width); }
double min_height_on(const MonitorInfo& m) {
  return std::min(std::round(kMinLogicalHeight * m.scale), m.work_area.height);
}

// Size is settled before position because the largest allowed x and y depend on it: on a work area
// from 0 to 1920, a 600 wide result asked for at x 1800 ends at 1320.
Rect clamp_overlay_rect(const Rect& r, const MonitorInfo& m) {
  const Rect& wa = m.work_area;
  Rect out;
  out.width = std::clamp(r.width, min_width_on(m), wa.width);
  out.height = std::clamp(r.height, min_height_on(m), wa.height);
  out.x = std::clamp(r.x, wa.x, wa.x + wa.width - out.width);
  out.y = std::clamp(r.y, wa.y, wa.y + wa.height - out.height);
  // NaN input stays out of the window: clamp passes NaN through, so pin it to the work area.
  if (std::isnan(out.width)) out.width = min_width_on(m);
  if (std::isnan(out.height)) out.height = min_height_on(m);
  if (std::isnan(out.x)) out.x = wa.x;
  if (std::isnan(out.y)) out.y = wa.y;
  return out;
}

Rect fit_rect_to_work_area(const Rect& r, const MonitorInfo& m) {
  return clamp_overlay_rect({std::round(r.x), std::round(r.y), std::round(r.width), std::round(r.height)}, m);
}

// The size is clamped first, at the work area's origin, so the remaining space is never negative.
// Half of it is then added: an 800 wide result on a 1920 wide area moves right by 560.
Rect centered_rect(const MonitorInfo& m, double width, double height) {
  const Rect& wa = m.work_area;
  Rect r = clamp_overlay_rect({std::round(wa.x), std::round(wa.y), std::round(width), std::round(height)}, m);
  r.x += std::round((wa.width - r.width) / 2);
  r.y += std::round((wa.height - r.height) / 2);
  return r;
}

// Measures against the full monitor bounds, not the work area, and changes only x. With bounds
// from 0 to 1920 and a width of 800 the snap position is 560.
Rect centre_snap(const Rect& r, const MonitorInfo& m) {
  const double snap_x = m.bounds.x + (m.bounds.width - r.width) / 2;
  Rect out = r;
  if (std::fabs(r.x - snap_x) <= kSnapLogical * m.scale) out.x = snap_x;
  return out;
}

Rect reset_placement(const MonitorInfo& m) {
  return centered_rect(m, kResetLogicalWidth * m.scale, kResetLogicalHeight * m.scale);
}

// Keeps the horizontal centring and replaces only y. The final fit pulls the rectangle back up
// when the top offset would push its lower edge out of the work area.
Rect new_meeting_placement(const MonitorInfo& m) {
  Rect r = centered_rect(m, kResetLogicalWidth * m.scale, kResetLogicalHeight * m.scale);
  r.y = m.work_area.y + kNewMeetingTopLogical * m.scale;
  return fit_rect_to_work_area(r, m);
}

Placement monitor_change_placement(const OverlayLayout& layout, bool next) {
  const std::size_t n = layout.monitors.size();
  const std::size_t i = layout.index;
  // Adding n before subtracting keeps the unsigned index from wrapping below zero: with three
  // monitors, going back from 0 gives (0 + 3 - 1) % 3 = 2. A single monitor leads back to itself,
  // which re-centres the overlay.
  const std::size_t target = next ? (i + 1) % n : (i + n - 1) % n;
  const MonitorInfo& from = layout.monitors[i];
  const MonitorInfo& to = layout.monitors[target];
  // Keeps the logical size: 800 pixels at scale 1 become 1200 at scale 1.5, before clamping.
  const double ratio = to.scale / from.scale;
  return {target, centered_rect(to, layout.rect.width * ratio, layout.rect.height * ratio)};
}

// If the remembered monitor is still listed, the position stays and only the size is rescaled. If
// it is gone, the overlay is centred on the primary. Otherwise the base is returned unchanged with
// its best overlapping monitor. Only the centred result is clamped here.
Placement restore_placement(const std::vector<MonitorInfo>& monitors, const Rect& base, bool from_pause,
                            const std::optional<MonitorInfo>& remembered) {
  if (from_pause && remembered) {
    if (auto found = find_monitor(monitors, remembered->name)) {
      const double ratio = monitors[*found].scale / remembered->scale;
      return {*found, {base.x, base.y, base.width * ratio, base.height * ratio}};
    }
    const std::size_t target = primary_index(monitors);
    const double ratio = monitors[target].scale / remembered->scale;
    return {target, centered_rect(monitors[target], base.width * ratio, base.height * ratio)};
  }
  return {best_overlap_monitor(monitors, base), base};
}

std::optional<OverlayDirection> parse_overlay_direction(std::string_view text) {
  struct Entry {
    std::string_view text;
    OverlayDirection direction;
  };
  // Screen y grows downwards, so up is -1. The text must match exactly, including case.
  static constexpr Entry table[] = {
      {"move-up", {MotionMode::move, 0, -1}},      {"move-down", {MotionMode::move, 0, 1}},
      {"move-left", {MotionMode::move, -1, 0}},    {"move-right", {MotionMode::move, 1, 0}},
      {"resize-up", {MotionMode::resize, 0, -1}},  {"resize-down", {MotionMode::resize, 0, 1}},
      {"resize-left", {MotionMode::resize, -1, 0}}, {"resize-right", {MotionMode::resize, 1, 0}},
  };
  for (const auto& e : table)
    if (e.text == text) return e.direction;
  return std::nullopt;
}

// Saturates before the cast, because converting an out-of-range double to an integer is undefined
// behaviour. NaN becomes 0.
std::int32_t to_i32(double v) {
  if (std::isnan(v)) return 0;
  v = std::round(v);
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}

// Negative values become 0 here instead of wrapping to a large unsigned number.
std::uint32_t to_u32(double v) {
  if (std::isnan(v) || v <= 0) return 0;
  v = std::round(v);
  if (v >= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) return std::numeric_limits<std::uint32_t>::max();
  return static_cast<std::uint32_t>(v);
}

// The work area is given as edges, not sizes: x 1920 with width 1280 yields a right edge of 3200.
// The applied rectangle is fitted again, so the reported one is rounded and clamped.
OverlayPointerBounds pointer_bounds(const MonitorInfo& m, const Rect& applied, std::uint64_t generation) {
  const Rect& wa = m.work_area;
  const Rect fitted = fit_rect_to_work_area(applied, m);
  return {wa.x, wa.y, wa.x + wa.width, wa.y + wa.height, fitted.x, fitted.y, fitted.width, fitted.height, m.scale,
          generation};
}

}  // namespace virel::overlay
