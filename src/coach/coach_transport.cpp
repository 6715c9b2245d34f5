/*
 * Holds the cancellation shared by the requests and pauses of one call, and the small helpers for
 * headers, origin and time-outs. Each request gets its own token, remembered as the current one,
 * so a cancel from another thread can reach it.
 */
#include "coach/coach_transport.hpp"


namespace virel::coach {
void CoachCancel::fire() {
  std::shared_ptr<http::CancelToken> current;
  {
    // The same lock guards request_token(), so no request slips through: either it sees token_
    // cancelled, or its token is already in `current_` and is cancelled below. The copy keeps that
    // token alive outside the lock.
    std::lock_guard lock(mutex_);
    token_->cancel();
    current = current_;
  }
  if (current) current->cancel();
  stop_.stop();
}

std::shared_ptr<http::CancelToken> CoachCancel::request_token() {
  auto token = std::make_shared<http::CancelToken>();
  std::lock_guard lock(mutex_);
  if (token_->cancelled()) token->cancel();
  current_ = token;
  return token;
}

bool CoachCancel::pause_until(runtime::Clock& clock, runtime::SteadyTime deadline) {
  if (fired()) return true;
  return stop_.wait_until(clock, deadline);
}

std::string trim_origin(std::string origin) {
  while (!origin.empty() && origin.back() == '/') origin.pop_back();
  return origin;
}

void add_coach_auth_headers(http::Request& request, const CoachDeps& deps, const std::string& token,
                            const std::string& client_session_id) {
  if (deps.app_secret) {
    if (auto secret = deps.app_secret()) request.headers.push_back({"X-App-Secret", *secret});
  }
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.headers.push_back({"X-Client-Session", client_session_id});
}

std::optional<std::chrono::milliseconds> time_left(const runtime::Clock& clock, runtime::SteadyTime deadline) {
  auto now = clock.now_steady();
  if (now >= deadline) return std::nullopt;
  // Rounding up turns 0.2 ms into 1 ms, never into zero.
  return std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
}

}  // namespace virel::coach
