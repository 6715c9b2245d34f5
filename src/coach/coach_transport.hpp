// What a coach call needs from the outside world, gathered so tests can replace it: the HTTP
// transport, the clock, the backend origin, the application secret and the access token; and the
// call's cancellation, which ends a request in flight and wakes a pause at once.
#pragma once
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "runtime/http_client.hpp"
#include "runtime/result.hpp"

namespace virel::coach {

// A failed exchange. `connected` tells a failure while connecting from a later one.
struct TransportFailure {
  std::string error;
  bool connected = false;
};

struct StreamHead {
  long status = 0;
  std::vector<http::Header> headers;
};

class CoachTransport {
 public:
  virtual ~CoachTransport() = default;
  // The whole exchange within request.timeout (never zero here); request.cancel ends it.
  virtual std::expected<http::Response, TransportFailure> send(const http::Request& request) = 0;
  // Streams the answer: on_head once, then on_data per piece; either returning false ends the
  // exchange (not a failure). A failure after on_head ran is a broken body.
  virtual std::expected<void, TransportFailure> stream(
      const http::Request& request, const std::function<bool(const StreamHead&)>& on_head,
      const std::function<bool(std::string_view)>& on_data) = 0;
};

// The shared libcurl client.
std::shared_ptr<CoachTransport> curl_transport();

// The cancellation receiver of one coach call. fire() (from any thread, once the slot's record is
// dropped) cancels the request in flight and wakes every pause.
class CoachCancel {
 public:
  void fire();
  bool fired() const { return token_->cancelled(); }
  // A fresh token per request, tied to this cancellation.
  std::shared_ptr<http::CancelToken> request_token();
  // Sleeps until the deadline; true when cancelled first (or already).
  bool pause_until(runtime::Clock& clock, runtime::SteadyTime deadline);

 private:
  std::shared_ptr<http::CancelToken> token_ = std::make_shared<http::CancelToken>();
  std::mutex mutex_;
  std::shared_ptr<http::CancelToken> current_;
  runtime::StopSignal stop_;
};

struct CoachDeps {
  std::shared_ptr<CoachTransport> transport;
  std::shared_ptr<runtime::Clock> clock;
  std::function<std::string()> backend_url;                          // as resolved
  std::function<std::optional<std::string>()> app_secret;            // none when no secret is known
  std::function<std::expected<std::string, std::string>()> access_token;  // error: failure message
};

// The program's: the shared HTTP client, the real clock and the sign-in layer.
CoachDeps program_coach_deps();

// The origin with every trailing "/" removed.
std::string trim_origin(std::string origin);

// X-App-Secret (when known), Authorization "Bearer <token>" and X-Client-Session.
void add_coach_auth_headers(http::Request& request, const CoachDeps& deps, const std::string& token,
                            const std::string& client_session_id);

// A time-out for the time left until `deadline`, rounded up to whole milliseconds; nothing when
// the deadline has passed (a zero time-out would mean "no limit" to the client).
std::optional<std::chrono::milliseconds> time_left(const runtime::Clock& clock, runtime::SteadyTime deadline);

}  // namespace virel::coach
