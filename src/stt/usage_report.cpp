/*
 * Turns the time a relay connection was open into a cost report and posts it from a pool thread.
 * The duration is filtered and priced first, then the body and the headers are built, and the
 * result of the send is discarded.
 */
#include "stt/usage_report.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "runtime/async_runtime.hpp"

namespace virel::stt {

std::optional<UsageReport> usage_report_for(std::chrono::nanoseconds open_for, ChannelIndex channel,
                                            runtime::SystemTime now) {
  double seconds = std::chrono::duration<double>(open_for).count();
  if (!(seconds >= 1.0)) return std::nullopt;
  // A system time before the Unix epoch is reported as 0, since the field is unsigned. For the
  // cost, 90 s give 90 / 3600 × 0.12 = 0.003.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  return UsageReport{seconds, channel, ms < 0 ? 0 : static_cast<std::uint64_t>(ms), seconds / 3600.0 * 0.12};
}

std::string usage_body(const UsageReport& report) {
  auto number = [](double value) { return std::isfinite(value) ? nlohmann::ordered_json(value) : nlohmann::ordered_json(nullptr); };
  // An ordered object keeps the keys in the order of these assignments, so moving a line changes
  // the body.
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["seconds"] = number(report.seconds);
  body["speaker"] = std::string(channel_letter(report.channel));
  body["ts_ms"] = report.ts_ms;
  body["usd"] = number(report.usd);
  return body.dump();
}

http::Request usage_request(const std::string& origin, const std::optional<std::string>& secret,
                            const std::optional<std::string>& token, const UsageReport& report) {
  http::Request request;
  request.method = "POST";
  request.url = trim_trailing_slashes(origin) + "/api/usage";
  request.timeout = std::chrono::seconds(5);
  request.body = usage_body(report);
  request.headers.push_back({"Content-Type", "application/json"});
  if (secret) request.headers.push_back({"X-App-Secret", *secret});
  if (token) request.headers.push_back({"Authorization", "Bearer " + *token});
  return request;
}

void start_usage_report(BackendAccess access, UsageReport report) {
  // Origin and secret are read on the calling thread, before `access` is moved into the task, so
  // later changes to them do not affect this report.
  std::string origin = access.backend_url();
  std::optional<std::string> secret = access.app_secret();
  runtime::shared_runtime().spawn_blocking([access = std::move(access), origin = std::move(origin),
                                            secret = std::move(secret), report] {
    auto token = access.access_token ? access.access_token() : std::nullopt;
    (void)access.send(usage_request(origin, secret, token, report));
  });
}

}  // namespace virel::stt
