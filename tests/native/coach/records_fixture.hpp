// A RecordsPort with a scripted session and a scripted service: every request is kept, answers
// come from a queue (default 200 "{}"), and the hand-off, purge and contract checks are counted.
#pragma once
#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "coach/records_port.hpp"

namespace virel::coach::testing {

// The hooks made by port() read and write this object through a captured pointer. It must outlive
// the port and stay in place, but fields may be changed after port() is called and the next hook
// call sees the new value.
struct ScriptedRecords {
  std::vector<http::Request> sent;
  // Taken from the front, one per request, by both send hooks; an entry may be a transport error.
  std::deque<Result<http::Response>> answers;
  auth::TokenResult token = std::string("tok-1");
  Result<OwnerToken> owner = OwnerToken{"owner-1", "tok-owner"};
  Result<std::string> reauth = std::string("reauth-1");
  int reauth_takes = 0;
  Status handoff;
  int handoffs = 0;
  Status purge;
  std::vector<std::string> purged;
  Status contract;
  int contract_checks = 0;
  std::optional<std::string> current_meeting;
  std::optional<std::string> secret = std::string("app-secret");
  // Moves only when the sleep hook is called, so waits finish at once and their lengths can be
  // checked in sleeps.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::chrono::nanoseconds> sleeps;

  static http::Response answer(long status, std::string body, std::vector<http::Header> headers = {}) {
    http::Response r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
  }
  void queue(long status, std::string body) { answers.push_back(answer(status, std::move(body))); }
  void queue_error(std::string error) { answers.push_back(std::unexpected(std::move(error))); }

  RecordsPort port() {
    RecordsPort p;
    p.backend_origin = [] { return std::string("http://127.0.0.1:9/"); };
    p.app_secret = [this] { return secret; };
    p.client_session_id = [] { return std::string("session-1"); };
    p.access_token = [this] { return token; };
    p.owner_token = [this] { return owner; };
    // Models a token that works once: the first call returns reauth and replaces it with an error,
    // so a second call fails unless the test sets it again.
    p.take_reauth_token = [this]() -> Result<std::string> {
      ++reauth_takes;
      auto r = reauth;
      reauth = fail("fresh reauthentication required");
      return r;
    };
    p.wait_recovery_handoff = [this] {
      ++handoffs;
      return handoff;
    };
    p.purge_local_meeting_data = [this](const std::string& who) {
      purged.push_back(who);
      return purge;
    };
    p.current_meeting_id = [this] { return current_meeting; };
    p.context_contract = [this](const std::string&, const std::string&) {
      ++contract_checks;
      return contract;
    };
    p.receipt_valid = [](const Json& r) {
      // The is_object test must come first, because value() throws on null or an array.
      return r.is_object() && r.value("version", "") == "full-v1" && r.value("complete", false) == true;
    };
    p.send = [this](const http::Request& request) -> Result<http::Response> {
      sent.push_back(request);
      if (answers.empty()) return answer(200, "{}");
      auto next = answers.front();
      answers.pop_front();
      return next;
    };
    p.send_streaming = [this](const http::Request& request, const http::HeadCallback& head,
                              const http::DataCallback& data) -> Result<long> {
      sent.push_back(request);
      // Copies the answer before it is popped. For a queued error this is an empty response that
      // goes unused, as the branch below returns the error.
      http::Response r = answers.empty() ? answer(200, "") : (answers.front() ? *answers.front() : http::Response{});
      if (!answers.empty()) {
        if (!answers.front()) {
          auto e = answers.front().error();
          answers.pop_front();
          return fail(e);
        }
        answers.pop_front();
      }
      // When the head callback declines, no body is delivered, but the status is still returned as
      // success.
      if (!head(r.status, r.headers)) return r.status;
      // Delivers the body in slices so that callers meet several data calls: 10000 bytes arrive as
      // 4096, 4096 and 1808. An empty body makes no call.
      for (std::size_t at = 0; at < r.body.size(); at += 4096)
        if (!data(std::string_view(r.body).substr(at, 4096))) break;
      return r.status;
    };
    p.now = [this] { return clock; };
    p.sleep = [this](std::chrono::nanoseconds d) {
      sleeps.push_back(d);
      clock += std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    };
    return p;
  }

  // First header with exactly this spelling; the comparison is case-sensitive.
  static std::optional<std::string> header(const http::Request& r, const std::string& name) {
    for (const auto& h : r.headers)
      if (h.name == name) return h.value;
    return std::nullopt;
  }
};

}  // namespace virel::coach::testing
