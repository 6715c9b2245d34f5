// The usage report after each relay connection of at least one second: a detached POST of
// {seconds, speaker, ts_ms, usd} to "/api/usage" that nobody waits for.
#pragma once
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "runtime/clock.hpp"
#include "stt/backend_access.hpp"
#include "stt/relay_protocol.hpp"

namespace virel::stt {

struct UsageReport {
  double seconds = 0;
  ChannelIndex channel = kMicChannel;
  std::uint64_t ts_ms = 0;
  double usd = 0;
};

// The report for a socket that was open `open_for`, or none below 1.0 s. usd = seconds / 3600 × 0.12.
std::optional<UsageReport> usage_report_for(std::chrono::nanoseconds open_for, ChannelIndex channel,
                                            runtime::SystemTime now);

// The JSON body, keys in the order seconds, speaker, ts_ms, usd (a float that is not finite is null).
std::string usage_body(const UsageReport& report);

// The request as it goes out: origin (trailing "/" removed) and secret resolved when the report
// starts, the token asked for inside the task (left out when there is none).
http::Request usage_request(const std::string& origin, const std::optional<std::string>& secret,
                            const std::optional<std::string>& token, const UsageReport& report);

// Sends the report on the blocking pool; returns at once. Every outcome is dropped.
void start_usage_report(BackendAccess access, UsageReport report);

}  // namespace virel::stt
