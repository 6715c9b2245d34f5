// The lifecycle against the service stand-in.
#pragma once
#include "lifecycle_fixture.hpp"
#include "meeting/lifecycle_services.hpp"
#include "standin.hpp"

namespace virel::meeting::testing {

// The lifecycle against the service stand-in: a scripted session (owner "user-1", token "tok"),
// the registry and AppState of LifecycleTest, and the events the windows would receive.
class BackendLifecycleTest : public LifecycleTest {
 protected:
  // The session callbacks read the fixture's members when they are called, not when SetUp runs, so
  // a test can change `signed_in` or `origin` halfway through and the next call sees it.
  // `registry` and `finishing` are passed as pointers, so the test and the lifecycle work on the
  // same objects.
  void SetUp() override {
    auto started = virel::testing::StandIn::start();
    ASSERT_TRUE(started) << started.error();
    // A failed start has already left SetUp through the ASSERT above, so the result holds a value
    // here.
    service = std::move(*started);
    origin = service->base_url();
    svc.registry = &registry;
    svc.state = state;
    svc.app_data_dir = data_dir;
    // Hands out the fixture's own store, so a key saved by the lifecycle can be read back in
    // write_journal_file.
    svc.credential_store = [this] { return std::static_pointer_cast<platform::CredentialStore>(store); };
    svc.finishing = &finishing;
    svc.session_grant = [this]() -> Result<RecoveryGrant> {
      if (!signed_in) return fail("not authenticated");
      return RecoveryGrant{"user-1", "tok", 1};
    };
    // The number is ignored: ("user-1", 1) and ("user-1", 7) both count as current until
    // `signed_in` is cleared, while another owner never does.
    svc.session_still_current = [this](const std::string& who, std::uint64_t) { return signed_in && who == "user-1"; };
    svc.session_owner = [this]() -> Result<std::string> {
      if (!signed_in) return fail("not authenticated");
      return std::string("user-1");
    };
    svc.access_token = [this]() -> Result<std::string> {
      if (!signed_in) return fail("not authenticated");
      return std::string("tok");
    };
    // Read on each call, so a test may replace `origin` after SetUp to point the lifecycle at
    // another address.
    svc.backend_origin = [this] { return origin; };
    svc.http = RecoveryHttp::standard();
    svc.emit = [this](const std::string& event, const nlohmann::ordered_json& payload) {
      std::lock_guard guard(events_mutex);
      events.emplace_back(event, payload);
    };
    svc.sync_tray_recording = [this](bool on) { tray.push_back(on); };
    svc.clock = runtime::real_clock();
  }

  // A null `body` means that no body is passed on. A failed call marks the test as failed but
  // doesn't stop it; the caller then goes on with a null Json.
  Json control(const std::string& method, const std::string& path, const Json& body = nullptr) {
    auto answer = service->control(method, path, body.is_null() ? nullptr : &body);
    EXPECT_TRUE(answer) << (answer ? "" : answer.error());
    return answer ? *answer : Json();
  }
  void seed(const std::string& meeting, Json fields = Json::object()) {
    // Written last, so the argument wins over an "id" already in `fields`.
    fields["id"] = meeting;
    control("POST", "/__control/meetings/seed", fields);
  }
  void switches(const Json& s) { control("POST", "/__control/meetings/switches", s); }
  // Unlike control(), a failed query doesn't fail the test; it comes back as null, which the
  // caller has to check for.
  Json meeting_at_service(const std::string& meeting) {
    auto answer = service->control("GET", "/__control/meetings/" + meeting);
    return answer ? *answer : Json();
  }
  // Reduces each request that mentions the meeting to its method and the path after the id: GET
  // /api/meetings/<id>/recovery becomes "GET /recovery", and a path ending in the id becomes "GET
  // /". If the request list can't be fetched the result is empty, which looks the same as no
  // calls.
  std::vector<std::string> calls(const std::string& meeting) {
    std::vector<std::string> out;
    auto recorded = service->requests();
    if (!recorded) return out;
    for (const auto& r : *recorded) {
      std::string path = r["path"];
      if (path.find(meeting) == std::string::npos) continue;
      std::string tail = path.substr(path.find(meeting) + meeting.size());
      out.push_back(r["method"].get<std::string>() + " " + (tail.empty() ? "/" : tail));
    }
    return out;
  }
  std::vector<Json> recovery_bodies(const std::string& meeting) {
    std::vector<Json> out;
    auto recorded = service->requests("/api/meetings/" + meeting + "/recovery");
    if (recorded)
      for (const auto& r : *recorded) out.push_back(r["json"]);
    return out;
  }
  std::vector<std::string> event_names() {
    // Emitting takes the same lock, so names can be read while events are still arriving.
    std::lock_guard guard(events_mutex);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.first);
    return names;
  }
  // A capture-v2 journal with `finals` final tokens of stream A on channel K and one draft.
  RecoveryJournalHandle journal_with_transcript(const std::string& meeting, int finals, bool finish_requested) {
    auto journal = open(meeting);
    Json tokens = Json::array();
    for (int i = 0; i < finals; ++i) {
      Json t = final_token(kStreamA, i, 100 * i);
      // final_token leaves this flag out, so it is set here.
      t["is_final"] = true;
      tokens.push_back(t);
    }
    // The draft has no event_id and its own segment, ":99", whereas the finals share segment ":0".
    tokens.push_back(Json{{"text", "draft"}, {"segment_id", std::string(kStreamA) + ":99"}, {"recording_ms", 99999}});
    // The frame precedes the checkpoint because checkpoint_meeting, too, accepts a finish request
    // only after a capture-v2 frame.
    append(journal, frame(kStreamA, "K", nullptr, tokens));
    append(journal, checkpoint(42, finish_requested));
    return journal;
  }

  // Writes `records` as a journal file of the signed-in owner at `path` (for left-over snapshots).
  void write_journal_file(const std::filesystem::path& path, const std::string& meeting, const std::vector<Json>& records) {
    // The owner's key must already be in the store, so a journal of "user-1" has to have been
    // opened before. A failed ASSERT here leaves only this helper; the calling test goes on.
    auto key = crypto::base64_decode(store->snapshot().at({kRecoveryKeyService, recovery_owner_hash("user-1")}));
    ASSERT_TRUE(key);
    auto journal = read_recovery_journal(path, *key, recovery_associated_data(recovery_owner_hash("user-1"), meeting));
    ASSERT_TRUE(journal) << journal.error();
    for (const auto& record : records) ASSERT_TRUE(append_recovery_record(*journal, record));
  }
  // Counts tokens as sent, not distinct ones: uploading the same 3 tokens twice gives 6.
  std::size_t uploaded_tokens(const std::string& meeting) {
    std::size_t n = 0;
    for (const auto& body : recovery_bodies(meeting)) n += body["tokens"].size();
    return n;
  }

  std::unique_ptr<virel::testing::StandIn> service;
  std::string origin;
  FinishingMeetings finishing;
  LifecycleServices svc;
  bool signed_in = true;
  std::mutex events_mutex;
  // Guarded by `events_mutex`; holds the events in the order they were emitted.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
  std::vector<bool> tray;
};

}  // namespace virel::meeting::testing
