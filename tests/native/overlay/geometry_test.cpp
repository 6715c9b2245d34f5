// Monitors, clamping, placements and the centre snap.
#include <gtest/gtest.h>

#include <cmath>

#include "overlay/geometry.hpp"

namespace virel::overlay {
namespace {

// Without a work area the whole bounds are used, so most tests need only one rectangle.
MonitorInfo monitor(std::string name, Rect bounds, double scale = 1, std::optional<Rect> work = std::nullopt,
                    bool primary = false) {
  return MonitorInfo{std::move(name), work.value_or(bounds), scale, bounds, primary};
}

TEST(OverlayGeometry, ValidPhysicalGeometry) {
  struct Case {
    double x, y, w, h;
    bool valid;
  };
  // The limit of 10,000,000 is inclusive and applies to negative positions as well; one pixel more
  // is refused. Sizes of 0 and 0.5 are too small, 1 is enough, and NaN or infinity is refused.
  const Case cases[] = {{0, 0, 0.5, 10, false},         {0, 0, 10, 0, false},      {10'000'001, 0, 1, 1, false},
                        {-10'000'000, 0, 1, 1, true},    {0, 0, NAN, 1, false},     {0, INFINITY, 1, 1, false},
                        {0, 0, 10'000'000, 10'000'000, true}};
  for (const auto& c : cases) EXPECT_EQ(is_valid_physical_geometry(c.x, c.y, c.w, c.h), c.valid) << c.x << "," << c.w;
}

TEST(OverlayGeometry, MinimumAndResetSizes) {
  auto tiny = monitor("a", {0, 0, 300, 350});
  // The minimum size does not fit on a 300 x 350 screen, so the work area wins over the minimum.
  EXPECT_EQ(clamp_overlay_rect({0, 0, 100, 100}, tiny), (Rect{0, 0, 300, 350}));
  auto hi = monitor("b", {0, 0, 2880, 1620}, 1.5, Rect{0, 0, 2880, 1560});
  // The minimum is 320 x 400 at scale 1, so at 1.5 it becomes 480 x 600.
  EXPECT_EQ(clamp_overlay_rect({0, 0, 10, 10}, hi), (Rect{0, 0, 480, 600}));
  // Centred in the work area, not in the bounds: (2880 - 840) / 2 = 1020 and (1560 - 600) / 2 =
  // 480. The full height of 1620 would have given 510.
  EXPECT_EQ(reset_placement(hi), (Rect{1020, 480, 840, 600}));
  EXPECT_EQ(new_meeting_placement(hi).y, 24);
  EXPECT_EQ(new_meeting_placement(hi).width, 840);
  // 1.25: rounded minimum.
  auto mid = monitor("c", {0, 0, 2400, 1350}, 1.25);
  EXPECT_EQ(clamp_overlay_rect({0, 0, 10, 10}, mid), (Rect{0, 0, 400, 500}));
  // Larger than the work area: the work area, at its origin.
  EXPECT_EQ(clamp_overlay_rect({-50, 900, 4000, 4000}, tiny), (Rect{0, 0, 300, 350}));
}

TEST(OverlayGeometry, FitRoundsHalfAwayFromZero) {
  auto m = monitor("a", {-1000, 0, 3000, 1080});
  // -10.5 goes to -11 and 20.5 to 21, away from zero on both sides, while 400.4 goes down to 400.
  // The work area starts at -1000, so the negative x is valid and is not moved.
  EXPECT_EQ(fit_rect_to_work_area({-10.5, 20.5, 400.4, 500.5}, m), (Rect{-11, 21, 400, 501}));
}

TEST(OverlayGeometry, MonitorOrderAndNames) {
  std::vector<RawMonitor> raw = {
      {"b", {0, 1080, 1920, 1080}, {0, 1080, 1920, 1080}, 1},
      {"z", {0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1},
      {"a", {0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1},
      {std::nullopt, {1920, 0, 2560, 1440}, {1920, 0, 2560, 1400}, 2},
      {"bad-scale", {5000, 0, 100, 100}, {5000, 0, 100, 100}, 20},
      {"bad-area", {6000, 0, 100, 100}, {6000, 0, 0, 100}, 1},
  };
  auto list = usable_monitors(raw, Rect{0, 0, 1920, 1080});
  ASSERT_TRUE(list);
  // Six monitors go in; the one with scale 20 and the one whose work area has no width are
  // dropped.
  ASSERT_EQ(list->size(), 4u);
  // The order is by left edge, then top edge, then name. "a" and "z" share the corner 0,0 and the
  // name decides; "b" lies below them but still comes before the monitor at x 1920.
  EXPECT_EQ((*list)[0].name, "a");
  EXPECT_EQ((*list)[1].name, "z");
  EXPECT_EQ((*list)[2].name, "b");
  // A monitor without a name is named after its position.
  EXPECT_EQ((*list)[3].name, "1920,0");
  // The primary is found by comparing rectangles, so two monitors that mirror each other are both
  // marked.
  EXPECT_TRUE((*list)[0].primary && (*list)[1].primary);
  EXPECT_FALSE((*list)[2].primary);
  // With only unusable monitors left the result is an error, not an empty list.
  auto none = usable_monitors({raw[4], raw[5]}, std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no usable monitor work area");
}

TEST(OverlayGeometry, BestOverlap) {
  std::vector<MonitorInfo> ms = {monitor("left", {0, 0, 1000, 1000}), monitor("right", {1000, 0, 1000, 1000}, 1,
                                                                                std::nullopt, true)};
  // From x 900 to 1100 the rectangle covers 100 pixels of width on each monitor. At 950 it is 50
  // against 150, and the right one wins.
  EXPECT_EQ(best_overlap_monitor(ms, {900, 0, 200, 200}), 0u) << "equal overlaps: the earlier one";
  EXPECT_EQ(best_overlap_monitor(ms, {950, 0, 200, 200}), 1u);
  EXPECT_EQ(best_overlap_monitor(ms, {5000, 5000, 10, 10}), 1u) << "outside every work area: the primary";
}

TEST(OverlayGeometry, CentreSnap) {
  struct Case {
    double scale, offset;
    bool snaps;
  };
  // The snap distance is 12 pixels times the scale and includes the edge: 15 at 1.25, 18 at 1.5
  // and 24 at 2. It works the same on both sides of the centre.
  const Case cases[] = {{1, 12, true}, {1, 13, false}, {1, -12, true}, {1.25, 15, true},
                        {1.25, 15.5, false}, {1.5, 18, true}, {1.5, 19, false}, {2, 24, true}};
  for (const auto& c : cases) {
    auto m = monitor("m", {0, 0, 1920, 1080}, c.scale);
    // The centre is at 759.5, which a double holds exactly, so the plain == below is reliable.
    // Rounding the snapped position to whole pixels would break it.
    const double centred = (1920 - 401) / 2.0;  // odd difference: a half-pixel centre
    const Rect r = centre_snap({centred + c.offset, 5, 401, 500}, m);
    EXPECT_EQ(r.x == centred, c.snaps) << "scale " << c.scale << " offset " << c.offset;
    // Only x snaps; the height on the screen stays as it was.
    EXPECT_EQ(r.y, 5);
  }
}

TEST(OverlayGeometry, MonitorChangeScalesLogicalSize) {
  OverlayLayout layout;
  layout.monitors = {monitor("a", {0, 0, 1920, 1080}, 1), monitor("b", {1920, 0, 3840, 2160}, 2)};
  layout.rect = {100, 100, 400, 500};
  layout.index = 0;
  auto next = monitor_change_placement(layout, true);
  EXPECT_EQ(next.index, 1u);
  // 400 x 500 at scale 1 becomes 800 x 1000 at scale 2, centred on the second monitor: (3840 -
  // 800) / 2 = 1520 from its left edge and (2160 - 1000) / 2 = 580 from its top.
  EXPECT_EQ(next.rect, (Rect{1920 + 1520, 580, 800, 1000}));
  auto previous = monitor_change_placement(layout, false);
  EXPECT_EQ(previous.index, 1u) << "two monitors: previous wraps to the other one";
  OverlayLayout single = layout;
  single.monitors.resize(1);
  EXPECT_EQ(monitor_change_placement(single, true).rect, (Rect{760, 290, 400, 500})) << "one monitor: recentred";
}

TEST(OverlayGeometry, RestorePlacement) {
  std::vector<MonitorInfo> ms = {monitor("p", {0, 0, 1920, 1080}, 1, std::nullopt, true),
                                 monitor("q", {1920, 0, 1920, 1080}, 1.5)};
  const Rect base{2000, 100, 600, 750};
  auto remembered = monitor("q", {1920, 0, 1920, 1080}, 1.5);
  auto found = restore_placement(ms, base, true, remembered);
  EXPECT_EQ(found.index, 1u);
  // The remembered monitor is still present, so the rectangle comes back without scaling or
  // centring.
  EXPECT_EQ(found.rect, base);
  auto gone = monitor("vanished", {4000, 0, 1920, 1080}, 1.5);
  auto primary = restore_placement(ms, base, true, gone);
  EXPECT_EQ(primary.index, 0u);
  // 600 x 750 divided by 1.5 is 400 x 500, then (1920 - 400) / 2 = 760 and (1080 - 500) / 2 = 290.
  EXPECT_EQ(primary.rect, (Rect{760, 290, 400, 500})) << "scaled by 1/1.5 and centred on the primary";
  auto not_paused = restore_placement(ms, base, false, remembered);
  EXPECT_EQ(not_paused.index, 1u);
  EXPECT_EQ(not_paused.rect, base);
}

TEST(OverlayGeometry, Directions) {
  // Screen y grows downwards, so "up" is -1.
  EXPECT_EQ(parse_overlay_direction("move-up"), (OverlayDirection{MotionMode::move, 0, -1}));
  EXPECT_EQ(parse_overlay_direction("resize-right"), (OverlayDirection{MotionMode::resize, 1, 0}));
  // Only the exact text matches: another case or a trailing space is refused. "monitor-next" and
  // "reset" are refused too, because they carry no direction.
  for (const char* bad : {"Move-Up", "", "move-up ", "monitor-next", "reset"})
    EXPECT_FALSE(parse_overlay_direction(bad)) << bad;
}

TEST(OverlayGeometry, Saturation) {
  // In C++ converting a double that is NaN or out of range to an integer is undefined, so these
  // values must be caught before the cast. NaN becomes 0 and large values stop at the limits of
  // the type.
  EXPECT_EQ(to_i32(NAN), 0);
  EXPECT_EQ(to_i32(1e12), INT32_MAX);
  EXPECT_EQ(to_i32(-1e12), INT32_MIN);
  EXPECT_EQ(to_i32(-2.5), -3);
  // An unsigned result cannot hold a negative size, so -4 ends at 0 instead of wrapping to a huge
  // number.
  EXPECT_EQ(to_u32(-4), 0u);
}

}  // namespace
}  // namespace virel::overlay
