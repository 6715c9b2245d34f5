/*
 * Carries one geometry job to the overlay window and answers with one outcome: cancelled, failed,
 * or the rect in place. The job is checked against live state, its rect fitted to the monitor, and
 * the window moved only if it differs. The port must outlive the move, because the completion
 * callback reads the rect back through it.
 */
#include "overlay/geometry_apply.hpp"

#include <memory>

namespace virel::overlay {

namespace {

// force skips only the shown and blocked tests; the generation and key snapshot still count when
// the job carries them.
bool still_wanted(const GeometryJob& job, OverlayWindowPort& port) {
  if (job.runtime && job.runtime->current_generation() != job.generation) return false;
  if (!job.force && (!port.overlay_shown() || port.motion_blocked())) return false;
  if (job.key_check) {
    const KeySnapshot now = read_key_snapshot(job.key_check->chords, port.read_keys());
    const KeySnapshot& was = job.key_check->snapshot;
    if (now.any_active != was.any_active || now.modifiers != was.modifiers || now.arrows != was.arrows ||
        !now.same_vectors(was))
      return false;
  }
  return true;
}

}  // namespace

void apply_overlay_geometry(const GeometryJob& job, OverlayWindowPort& port,
                            std::function<void(GeometryOutcome)> answer) {
  if (!still_wanted(job, port)) return answer(GeometryCancelled{});
  if (!port.exists()) return answer(GeometryFailed{"overlay main window is missing"});
  const Rect target = fit_rect_to_work_area(job.rect, job.monitor);
  if (job.update_min) {
    if (auto s = port.clear_max_size(); !s) return answer(GeometryFailed{"clear legacy overlay maximum: " + s.error()});
    if (auto s = port.set_min_size(to_u32(min_width_on(job.monitor)), to_u32(min_height_on(job.monitor))); !s)
      return answer(GeometryFailed{"update overlay native minimum: " + s.error()});
  }
  // Checked again because the port calls for the size limits come between the first check and the
  // move.
  if (!still_wanted(job, port)) return answer(GeometryCancelled{});
  auto current = port.outer_rect();
  if (!current) return answer(GeometryFailed{current.error()});
  if (*current == target) return answer(GeometryApplied{target});
  // Shared so that the completion callback, which may run after this function returns, still owns
  // the answer.
  auto shared_answer = std::make_shared<std::function<void(GeometryOutcome)>>(std::move(answer));
  port.move_resize(target, [&port, shared_answer](Status moved) {
    auto& reply = *shared_answer;
    if (!moved) return reply(GeometryFailed{"apply overlay geometry (SetWindowPos): " + moved.error()});
    auto after = port.outer_rect();
    if (!after) return reply(GeometryFailed{after.error()});
    if (!is_valid_physical_geometry(*after)) return reply(GeometryFailed{"invalid native geometry"});
    reply(GeometryApplied{*after});
  });
}

}  // namespace virel::overlay
