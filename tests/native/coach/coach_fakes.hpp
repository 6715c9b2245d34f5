// Test doubles for the coach call: a clock that moves only when the code waits (each wait jumps
// to its deadline unless its condition already holds) and a scripted transport that records
// every request and answers from per-path scripts, moving the clock by each answer's latency.
#pragma once
#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "coach/coach_stream.hpp"
#include "coach/coach_transport.hpp"
#include "runtime/clock.hpp"

namespace virel::testing {

// Both readings add the same atomic offset to a fixed start, so steady and system time move in
// step and a thread that waits on this clock never sleeps for real.
class JumpClock final : public runtime::Clock {
 public:
  runtime::SteadyTime now_steady() const override { return base_ + std::chrono::nanoseconds(offset_.load()); }
  runtime::SystemTime now_system() const override { return runtime::SystemTime{} + std::chrono::nanoseconds(offset_.load()); }
  void sleep_until(runtime::SteadyTime deadline) override { jump_to(deadline); }
  // The wait point and the lock are ignored. The mutex stays held, so a change that another thread
  // makes under it cannot arrive during the wait. A false result means the condition was still
  // unmet after the jump.
  bool wait_until(const std::shared_ptr<runtime::WaitPoint>&, std::unique_lock<std::mutex>&, runtime::SteadyTime deadline,
                  const std::function<bool()>& pred) override {
    if (pred()) return true;
    jump_to(deadline);
    return pred();
  }
  void advance(std::chrono::nanoseconds d) { offset_ += d.count(); }
  std::chrono::milliseconds elapsed() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds(offset_.load()));
  }

 private:
  // A deadline that has already passed leaves the offset alone, so a late sleep does not turn time
  // back.
  void jump_to(runtime::SteadyTime deadline) {
    auto now = now_steady();
    if (deadline > now) advance(deadline - now);
  }
  // Steady time starts 1000 hours in and system time at its epoch. elapsed() counts the offset
  // alone, so it starts at 0.
  runtime::SteadyTime base_ = runtime::SteadyTime(std::chrono::hours(1000));
  std::atomic<std::int64_t> offset_{0};
};

// stream() reads these fields in a fixed order: before, latency, fail_before_head, the head, the
// pieces, break_after, stall_after. An earlier outcome hides the later ones, so a reply with both
// break_after and stall_after set breaks.
struct Reply {
  bool fail_before_head = false;  // a transport failure before any answer
  bool connected = true;          // for fail_before_head: whether the connection was made
  long status = 200;
  std::vector<http::Header> headers;
  std::vector<std::string> pieces;  // the body, piece by piece
  bool break_after = false;         // the body breaks after its pieces
  bool stall_after = false;         // the body stalls after its pieces until the time-out
  std::chrono::milliseconds latency{0};  // time the answer takes (longer than the time-out: timed out)
  std::function<void()> before;      // runs when the request arrives (e.g. to cancel)

  static Reply json(long status, const nlohmann::json& body) {
    Reply r;
    r.status = status;
    r.headers = {{"Content-Type", "application/json"}};
    r.pieces = {body.dump()};
    return r;
  }
  static Reply sse(std::vector<std::string> pieces, bool contract = true) {
    Reply r;
    r.headers = {{"Content-Type", "text/event-stream"}};
    if (contract) r.headers.push_back({"X-Assistant-Context-Contract", "full-v1"});
    r.pieces = std::move(pieces);
    return r;
  }
  // The false flag is what sets this apart from a time-out, which stream() reports with connected
  // as true.
  static Reply refused() {
    Reply r;
    r.fail_before_head = true;
    r.connected = false;
    return r;
  }
};

struct Recorded {
  std::string method;
  std::string path;   // URL without the origin and the query
  std::string query;
  std::vector<http::Header> headers;
  std::string body;
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds at{0};  // clock time when it arrived

  // Throws if the body is not JSON, and that includes an empty body.
  nlohmann::json json() const { return nlohmann::json::parse(body); }
  // Names are compared with case, and the first match wins. The marker tells a header that was not
  // sent from one sent with an empty value.
  std::string header(const std::string& name) const {
    for (const auto& h : headers)
      if (h.name == name) return h.value;
    return "<absent>";
  }
};

inline constexpr const char* kOrigin = "http://127.0.0.1:9";

class FakeTransport final : public coach::CoachTransport {
 public:
  explicit FakeTransport(JumpClock& clock) : clock_(clock) {}

  // Answers for a path, in order; the last one repeats. Replaces the path's earlier script.
  void script(const std::string& path, std::vector<Reply> replies) {
    std::lock_guard lock(mutex_);
    auto& q = scripts_[path];
    q.clear();
    for (auto& r : replies) q.push_back(std::move(r));
  }
  std::vector<Recorded> requests() const {
    std::lock_guard lock(mutex_);
    return recorded_;
  }
  std::vector<Recorded> requests(const std::string& path) const {
    std::vector<Recorded> out;
    // Filters a copy taken by the overload above, which has already released the mutex, so the
    // lock is not taken twice.
    for (auto& r : requests())
      if (r.path == path) out.push_back(r);
    return out;
  }

  std::expected<http::Response, coach::TransportFailure> send(const http::Request& request) override {
    http::Response response;
    bool headed = false;
    // Goes through stream(), so both kinds of call share one script and one record. The pieces are
    // joined into the body; if the stream fails midway, the part already joined is dropped.
    auto r = stream(
        request,
        [&](const coach::StreamHead& head) {
          headed = true;
          response.status = head.status;
          response.headers = head.headers;
          return true;
        },
        [&](std::string_view piece) {
          response.body.append(piece);
          return true;
        });
    if (!r) return std::unexpected(r.error());
    (void)headed;
    return response;
  }

  std::expected<void, coach::TransportFailure> stream(const http::Request& request,
                                                      const std::function<bool(const coach::StreamHead&)>& on_head,
                                                      const std::function<bool(std::string_view)>& on_data) override {
    // Recording comes first, so a request that is then cancelled or timed out still shows in
    // requests() and still uses up its scripted reply.
    Reply reply = take(request);
    // take() has released the mutex by now, so the hook may call script() or requests(). A cancel
    // made here is seen by the check that follows and reported as not connected.
    if (reply.before) reply.before();
    auto cancelled = [&] { return request.cancel && request.cancel->cancelled(); };
    if (cancelled()) return std::unexpected(coach::TransportFailure{"network: cancelled", false});
    // Marks the test as failed but does not stop it. With a limit of 0 the next check holds even
    // for zero latency, so the call ends as timed out.
    if (request.timeout.count() <= 0) ADD_FAILURE() << "a request without a time limit: " << request.url;
    // A latency equal to the limit already counts as a time-out, and the clock moves by the limit
    // only: 10 s of latency under a 3 s limit adds 3 s.
    if (reply.latency >= request.timeout) {
      clock_.advance(request.timeout);
      return std::unexpected(coach::TransportFailure{"network: timed out", true});
    }
    clock_.advance(reply.latency);
    if (reply.fail_before_head) return std::unexpected(coach::TransportFailure{"network: failed", reply.connected});
    // A callback that returns false ends the stream early as a success, not as a failure; the same
    // holds for on_data.
    if (!on_head({reply.status, reply.headers})) return {};
    for (const auto& piece : reply.pieces) {
      // Checked before each piece, so a cancel raised while one piece is handled stops the next.
      // After the last piece it is not checked again.
      if (cancelled()) return std::unexpected(coach::TransportFailure{"network: cancelled", true});
      if (!on_data(piece)) return {};
    }
    if (reply.break_after) return std::unexpected(coach::TransportFailure{"read body: broken", true});
    if (reply.stall_after) {
      // The latency has already been added, so only the rest is: with a 10 s limit and 2 s of
      // latency this adds 8 s, and the whole request takes exactly its limit.
      clock_.advance(request.timeout - reply.latency);
      return std::unexpected(coach::TransportFailure{"network: timed out", true});
    }
    return {};
  }

 private:
  Reply take(const http::Request& request) {
    Recorded rec;
    rec.method = request.method;
    std::string url = request.url;
    if (url.rfind(kOrigin, 0) == 0) url = url.substr(std::string(kOrigin).size());
    auto q = url.find('?');
    rec.path = url.substr(0, q);
    if (q != std::string::npos) rec.query = url.substr(q + 1);
    rec.headers = request.headers;
    rec.body = request.body;
    rec.timeout = request.timeout;
    rec.at = clock_.elapsed();
    // The record and the choice of reply share one lock, so replies are handed out in the order in
    // which requests are recorded.
    std::lock_guard lock(mutex_);
    recorded_.push_back(rec);
    auto it = scripts_.find(rec.path);
    if (it == scripts_.end() || it->second.empty()) {
      Reply missing;
      // A path without a script answers 599 with an empty body instead of failing the transport.
      missing.status = 599;
      return missing;
    }
    Reply reply = it->second.front();
    if (it->second.size() > 1) it->second.pop_front();
    return reply;
  }

  JumpClock& clock_;
  mutable std::mutex mutex_;
  std::map<std::string, std::deque<Reply>> scripts_;
  std::vector<Recorded> recorded_;
};

// A coach call against the fakes, with its channel messages.
struct CoachRig {
  // Must stay above transport, which is built from it and keeps a reference to it.
  JumpClock clock;
  std::shared_ptr<FakeTransport> transport = std::make_shared<FakeTransport>(clock);
  coach::CoachCancel cancel;
  std::vector<nlohmann::json> messages;
  std::optional<std::string> meeting_id = "m-1";
  std::tuple<bool, bool, bool> capture{true, true, false};
  bool token_fails = false;

  coach::CoachDeps deps() {
    coach::CoachDeps d;
    d.transport = transport;
    // The empty deleter makes this a non-owning pointer to the member, so the rig must outlive
    // every copy of the deps.
    d.clock = std::shared_ptr<runtime::Clock>(&clock, [](runtime::Clock*) {});
    // take() strips only kOrigin, so any slash left over from this suffix would stay in the
    // recorded path and in the script lookup.
    d.backend_url = [] { return std::string(kOrigin) + "//"; };
    d.app_secret = [] { return std::optional<std::string>("app-secret"); };
    d.access_token = [this]() -> std::expected<std::string, std::string> {
      if (token_fails) return std::unexpected(std::string("session: signed out"));
      return std::string("tok-1");
    };
    return d;
  }

  // The state callbacks read the rig's fields when called, so a Reply's before hook can change
  // them mid-run. Messages are not cleared between runs.
  Status run(coach::CoachQuestion q) {
    coach::CoachStateAccess state;
    state.current_meeting_id = [this] { return meeting_id; };
    state.capture_state = [this] { return capture; };
    // Parsing the dump again gives plain JSON, so comparing messages does not depend on key order.
    auto sink = [this](const coach::OrderedJson& m) { messages.push_back(nlohmann::json::parse(m.dump())); };
    return coach::run_coach_question(deps(), state, "sess-1", std::move(q), sink, cancel);
  }

  // A chunk with text "Hi" becomes "chunk:Hi" and an error gains its code, so one list comparison
  // checks both order and content. Each message must have a "kind".
  std::vector<std::string> kinds() const {
    std::vector<std::string> out;
    for (auto& m : messages) {
      std::string k = m["kind"];
      if (k == "chunk") k += ":" + m["text"].get<std::string>();
      if (k == "error") k += ":" + m["code"].get<std::string>();
      out.push_back(k);
    }
    return out;
  }
};

inline constexpr const char* kRequestId = "0b6c3f2e-8a4d-4c1e-9f7a-2d5e6b7c8d9e";

inline coach::CoachQuestion plain_question() {
  coach::CoachQuestion q;
  q.button = "help";
  q.transcript = "K: hello";
  q.user_mode = "be brief";
  q.client_request_id = kRequestId;
  return q;
}

// Sets the contract name together with the completeness flag. The name is the value that
// Reply::sse puts in its contract header by default.
inline coach::CoachQuestion full_question(std::string transcript = "K: hello") {
  coach::CoachQuestion q = plain_question();
  q.transcript = std::move(transcript);
  q.context_contract = "full-v1";
  q.context_complete = true;
  return q;
}

}  // namespace virel::testing
