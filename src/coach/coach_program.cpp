// The coach's transport and sign-in access in the program: the shared libcurl client, the real
// clock, the backend origin, the application secret and the current access token.
#include "coach/coach_transport.hpp"

#include "auth/access_token.hpp"
#include "auth/backend.hpp"

namespace virel::coach {

namespace {

// Adapts the shared HTTP client to CoachTransport. Each failure carries, besides its text, whether
// a connection had been made, which the client records in the transfer report.
class CurlTransport final : public CoachTransport {
 public:
  std::expected<http::Response, TransportFailure> send(const http::Request& request) override {
    http::Request r = request;
    // The caller's request is const, so a copy gets the report. A fresh one per transfer keeps one
    // call's connected flag from showing up in another's failure.
    r.report = std::make_shared<http::TransferReport>();
    auto response = auth::shared_http_client().send(r);
    if (!response) return std::unexpected(TransportFailure{response.error(), r.report->connected.load()});
    return std::move(*response);
  }

  std::expected<void, TransportFailure> stream(const http::Request& request,
                                               const std::function<bool(const StreamHead&)>& on_head,
                                               const std::function<bool(std::string_view)>& on_data) override {
    http::Request r = request;
    r.report = std::make_shared<http::TransferReport>();
    auto status = auth::shared_http_client().send_streaming(
        r, [&](long code, const std::vector<http::Header>& headers) { return on_head(StreamHead{code, headers}); },
        [&](std::string_view piece) { return on_data(piece); });
    // On success the status code is dropped here; the caller learns it through on_head.
    if (!status) return std::unexpected(TransportFailure{status.error(), r.report->connected.load()});
    return {};
  }
};

}  // namespace

std::shared_ptr<CoachTransport> curl_transport() {
  // A local static is initialised once even with concurrent first calls, and all callers share the
  // object, which has no fields of its own.
  static const std::shared_ptr<CoachTransport> transport = std::make_shared<CurlTransport>();
  return transport;
}

// The address, secret and token are wrapped in functions, so they are looked up when called and
// not when the set is built. A token renewed in between can thus be picked up without building the
// set again.
CoachDeps program_coach_deps() {
  CoachDeps deps;
  deps.transport = curl_transport();
  deps.clock = runtime::real_clock();
  deps.backend_url = [] { return auth::resolve_backend_url(); };
  deps.app_secret = [] { return auth::resolve_app_secret(); };
  deps.access_token = []() -> std::expected<std::string, std::string> {
    auto token = auth::current_access_token();
    // The sign-in error is turned into message text here, because the dependency's error type is a
    // plain string.
    if (!token) return std::unexpected(auth::token_failure_message(token.error()));
    return *token;
  };
  return deps;
}

}  // namespace virel::coach
