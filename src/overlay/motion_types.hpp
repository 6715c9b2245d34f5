// The records that travel between the overlay's motion requesters and the motion worker: the
// request (nine kinds), its single reply, the bounds answering a pointer gesture, rects and
// monitors in physical pixels, and the held key chords of the shortcut worker.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "runtime/channel.hpp"

namespace virel::overlay {

inline constexpr const char* kMotionLogTarget = "virel_assistant_lib::overlay_motion";

// Physical pixels of the virtual screen, kept as doubles and rounded only when applied.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One usable monitor.
struct MonitorInfo {
  std::string name;  // the output's name, else "x,y"
  Rect work_area;
  double scale = 1;  // 0.1 to 16
  Rect bounds;
  bool primary = false;
  bool operator==(const MonitorInfo&) const = default;
};

// One move or resize key chord of the shortcut bindings (6 bytes, in this order).
struct HeldChord {
  std::uint8_t mode = 0;  // bit 0: 0 move, 1 resize
  std::int8_t dx = 0, dy = 0;
  std::uint8_t accelerated = 0;
  std::uint8_t modifiers = 0;  // bit 0 Ctrl, bit 1 Alt, bit 2 Shift, bit 3 Win
  std::uint8_t arrows = 0;     // bit 0 Left, bit 1 Right, bit 2 Up, bit 3 Down
  bool operator==(const HeldChord&) const = default;
};
static_assert(sizeof(HeldChord) == 6);

enum class MotionMode : std::uint8_t { move = 0, resize = 1 };

struct OverlayDirection {
  MotionMode mode = MotionMode::move;
  int dx = 0, dy = 0;
  bool operator==(const OverlayDirection&) const = default;
};

struct OverlayPointerBounds {
  double minX = 0, minY = 0, maxX = 0, maxY = 0;
  double x = 0, y = 0, width = 0, height = 0;
  double dpr = 1;
  std::uint64_t generation = 0;
  bool operator==(const OverlayPointerBounds&) const = default;
};

struct ReplyDone {
  bool operator==(const ReplyDone&) const = default;
};
struct ReplyGesture {
  OverlayPointerBounds bounds;
  bool operator==(const ReplyGesture&) const = default;
};
struct ReplyFailed {
  std::string text;
  bool operator==(const ReplyFailed&) const = default;
};
using OverlayMotionReply = std::variant<ReplyDone, ReplyGesture, ReplyFailed>;

inline bool is_done(const OverlayMotionReply& r) { return std::holds_alternative<ReplyDone>(r); }
inline const ReplyFailed* as_failed(const OverlayMotionReply& r) { return std::get_if<ReplyFailed>(&r); }

// The payloads of the nine kinds.
struct HeldDirection {
  OverlayDirection direction;
  bool accelerated = false;
  std::vector<HeldChord> chords;
};
struct WindowAction {
  bool accelerated = false;
  std::string action;
};
struct BeginGesture {};
struct SetGeometry {
  Rect rect;
};
struct WindowMoved {};
struct SetHeight {
  bool grow_only = false;
  double height = 0;  // logical pixels
};
struct Pause {};
struct Restore {
  std::int32_t x = 48, y = 48;
};
struct NewMeetingReset {};

using MotionPayload = std::variant<HeldDirection, WindowAction, BeginGesture, SetGeometry, WindowMoved, SetHeight,
                                   Pause, Restore, NewMeetingReset>;

enum class MotionKind : std::uint8_t {
  held_direction = 0,
  window_action = 1,
  begin_gesture = 2,
  set_geometry = 3,
  window_moved = 4,
  set_height = 5,
  pause = 6,
  restore = 7,
  new_meeting_reset = 8,
};

inline MotionKind kind_of(const MotionPayload& p) { return static_cast<MotionKind>(p.index()); }

using ReplySender = runtime::Sender<OverlayMotionReply>;
using ReplyReceiver = runtime::Receiver<OverlayMotionReply>;

// Owned by the sender until posted, then by the mailbox, then by the worker; dropping it closes
// its reply channel.
struct OverlayMotionRequest {
  ReplySender reply;
  MotionPayload payload;
  std::uint64_t generation = 0;

  MotionKind kind() const { return kind_of(payload); }
  // Sends the one reply; a receiver that has gone is ignored.
  void answer(OverlayMotionReply r) {
    (void)reply.try_send(std::move(r));
    reply = {};
  }
};

// Cancelled (nothing done), Applied(rect read back) or Failed(text).
struct GeometryCancelled {
  bool operator==(const GeometryCancelled&) const = default;
};
struct GeometryApplied {
  Rect rect;
  bool operator==(const GeometryApplied&) const = default;
};
struct GeometryFailed {
  std::string text;
  bool operator==(const GeometryFailed&) const = default;
};
using GeometryOutcome = std::variant<GeometryCancelled, GeometryApplied, GeometryFailed>;

}  // namespace virel::overlay
