/*
 * Runs a showing of the prompt from building and placing the window to its timeout, and ends it
 * early on commands or changed settings. Threads meet in the atomics of the shared state: shown
 * says whether a prompt is up, and generation numbers the showings so that late timers and a slow
 * show() can tell they are out of date. The timeout and topmost tasks call shared_from_this, so a
 * MeetingPrompt must be owned by a shared pointer.
 */
#include "detector/prompt.hpp"

#include <cmath>
#include <limits>

namespace virel::detector {

namespace {

std::int32_t saturate(double value) {
  // NaN has to go first: it fails both comparisons and would reach the cast, which is undefined
  // for values that do not fit.
  if (std::isnan(value)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  if (value <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(value);
}

}  // namespace

std::int32_t round_to_i32(double value) { return saturate(std::round(value)); }
std::int32_t truncate_to_i32(double value) { return saturate(std::trunc(value)); }

PromptPlacement prompt_placement(const MonitorArea& m) {
  PromptPlacement p;
  p.width_px = round_to_i32(kPromptWidth * m.scale);
  p.margin_px = round_to_i32(kPromptMargin * m.scale);
  // Computed in double so that the sum cannot overflow before it is saturated. A 1920 wide area at
  // 0 with scale 1.5 gives width 822, margin 24 and x 1074.
  p.x = saturate(m.x + m.width - double(p.width_px) - double(p.margin_px));
  p.y = saturate(m.y + double(p.margin_px));
  return p;
}

std::string prompt_page_url(std::string_view theme) {
  const std::string_view value = theme == "dark" || theme == "light" ? theme : std::string_view("system");
  return "meeting-prompt.html?theme=" + std::string(value);
}

MeetingPrompt::MeetingPrompt(std::shared_ptr<MeetingPromptState> state, std::shared_ptr<PromptDesktop> desktop)
    : state_(std::move(state)), desktop_(std::move(desktop)) {}

// show() asks this again after blocking desktop calls, during which another thread may have hidden
// the prompt or moved the generation on.
bool MeetingPrompt::still_current(std::uint64_t generation) {
  return !desktop_->surfaces_hidden() && state_->may_offer() && state_->shown.load() &&
         state_->generation.load() == generation;
}

void MeetingPrompt::place() {
  std::optional<MonitorArea> monitor;
  std::string lookup_error;
  if (auto rect = desktop_->foreground_rect()) {
    const double cx = (rect->left + rect->right) * 0.5, cy = (rect->top + rect->bottom) * 0.5;
    auto found = desktop_->monitor_at(truncate_to_i32(cx), truncate_to_i32(cy));
    if (found) monitor = *found;
    else lookup_error = found.error();
  }
  // The primary monitor stands in when the foreground window gives none; an earlier lookup error
  // is dropped if this succeeds.
  if (!monitor) {
    auto primary = desktop_->primary_monitor();
    if (primary) monitor = *primary;
    else lookup_error = primary.error();
  }
  if (!monitor) {
    // No monitor at all: the window stays where the shell put it.
    if (!lookup_error.empty()) desktop_->warn("meeting detector: prompt position failed", lookup_error);
    return;
  }
  const auto p = prompt_placement(*monitor);
  if (auto moved = desktop_->set_position(p.x, p.y); !moved)
    desktop_->warn("meeting detector: prompt position failed", moved.error());
}

ShowOutcome MeetingPrompt::show() {
  if (desktop_->surfaces_hidden()) return {ShowKind::already_shown, {}};
  // The exchange lets one caller through; the hidden check comes before it so that its refusal
  // leaves shown untouched.
  if (state_->shown.exchange(true)) return {ShowKind::already_shown, {}};
  const std::uint64_t g = state_->generation.fetch_add(1) + 1;
  auto failed = [&](std::string error) -> ShowOutcome {
    // Once the number has moved on, this showing no longer owns the flag or the window and leaves
    // both alone.
    if (state_->generation.load() == g) {
      state_->hide();
      close();
    }
    return {ShowKind::failed, std::move(error)};
  };
  auto superseded = [&]() -> ShowOutcome {
    (void)desktop_->close_window();
    return {ShowKind::superseded, {}};
  };

  const std::string url = prompt_page_url(desktop_->theme());
  const bool excluded = desktop_->capture_exclusion_wanted();
  if (!desktop_->window_exists(kPromptLabel))
    if (auto built = desktop_->build_window(url, excluded); !built) return failed(built.error());
  if (!still_current(g)) return superseded();
  // A freshly built window is still hidden here, so it is moved before protect_and_raise shows it.
  place();
  if (auto raised = desktop_->protect_and_raise(); !raised) return failed(raised.error());
  if (!still_current(g)) return superseded();
  spawn_timeout(g);
  spawn_topmost(g);
  return {ShowKind::shown, {}};
}

void MeetingPrompt::close() {
  if (auto closed = desktop_->close_window(); !closed)
    desktop_->warn("meeting detector: prompt close failed", closed.error());
}

void MeetingPrompt::switch_off() {
  state_->pending_start.store(false);
  state_->hide();
  close();
}

void MeetingPrompt::spawn_auto_close() {
  desktop_->after(std::chrono::duration_cast<std::chrono::milliseconds>(kAutoCloseDelay), [desktop = desktop_] {
    if (auto closed = desktop->close_window(); !closed)
      desktop->warn("meeting detector: delayed prompt close failed", closed.error());
  });
}

void MeetingPrompt::spawn_timeout(std::uint64_t g) {
  desktop_->after(std::chrono::duration_cast<std::chrono::milliseconds>(kPromptTimeout), [self = shared_from_this(), g] {
    auto& state = *self->state_;
    std::uint64_t expected = g;
    // Succeeds only if this showing is still the latest: with g 5, a generation of 6 or more makes
    // the timer do nothing. Success moves it to 6, which also stops the topmost rounds of showing
    // 5.
    if (!state.generation.compare_exchange_strong(expected, g + 1)) return;
    if (state.shown.exchange(false)) self->close();
  });
}

void MeetingPrompt::spawn_topmost(std::uint64_t g) {
  desktop_->after(std::chrono::milliseconds(0), [self = shared_from_this(), g] { self->topmost_tick(g, false); });
}

// One round of the reinforcement; the next is scheduled while the showing lasts. `warned` keeps
// one warning per run of failures.
void MeetingPrompt::topmost_tick(std::uint64_t g, bool warned) {
  auto& state = *state_;
  // Nothing cancels the rounds from outside; a round ends the chain itself once its showing is
  // over.
  if (!state.shown.load() || state.generation.load() != g || state.exiting.load()) return;
  if (!desktop_->window_exists(kPromptLabel)) return;
  if (auto raised = desktop_->set_topmost(); raised) {
    warned = false;
  } else if (!warned) {
    desktop_->warn("meeting detector: topmost reinforcement failed", raised.error());
    warned = true;
  }
  desktop_->after(std::chrono::duration_cast<std::chrono::milliseconds>(kTopmostInterval),
                  [self = shared_from_this(), g, warned] { self->topmost_tick(g, warned); });
}

void MeetingPrompt::set_authenticated(bool value) {
  state_->authenticated.store(value);
  if (!value) switch_off();
}

void MeetingPrompt::set_available(bool value) {
  state_->available.store(value);
  if (!value) switch_off();
}

Status MeetingPrompt::accept() {
  if (!state_->may_offer() || desktop_->activity_blocks_prompt()) return fail(kNotAvailable);
  if (!desktop_->window_exists("home")) return fail(kHomeUnavailable);
  // Set before the event goes out, so a home window that reacts at once already finds the request
  // through take_pending_start.
  if (state_->pending_start.exchange(true)) {
    // An earlier accept is still waiting for the home window: no second request.
    state_->hide();
    spawn_auto_close();
    return {};
  }
  if (auto emitted = desktop_->emit_start_requested(); !emitted) {
    // Taken back so that a later accept sends the event again instead of returning early as a
    // repeat.
    state_->pending_start.store(false);
    return fail("meeting start event failed: " + emitted.error());
  }
  state_->hide();
  spawn_auto_close();
  return {};
}

// Unlike switch_off, this keeps a pending start that an earlier accept left for the home window.
void MeetingPrompt::dismiss() {
  state_->hide();
  spawn_auto_close();
}

// Reading and clearing in one step hands a request out once, even to two callers at the same time.
bool MeetingPrompt::take_pending_start() { return state_->pending_start.exchange(false); }

void MeetingPrompt::suggestions_changed(bool enabled) {
  state_->enabled.store(enabled);
  if (!enabled) switch_off();
}

void MeetingPrompt::exit() {
  // Set first, so that a topmost round starting from here on stops at its first check.
  state_->exiting.store(true);
  state_->hide();
  close();
}

}  // namespace virel::detector
