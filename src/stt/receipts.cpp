/*
 * Fetches the backend's receipt for one attempt page by page and rebuilds the result messages from
 * it. Each page must pass check_attempt_receipt and cover the audio that was sent before its frame
 * is collected. Once no further page is named, the token total is compared with the saved count
 * and a closing "finished" message is added. Any failed check ends the recovery with an error, so
 * no partial result is returned.
 */
#include "stt/receipts.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "runtime/uuid.hpp"

namespace virel::stt {
namespace {

using Json = nlohmann::json;

// A negative number, a fraction or a string counts as absent, just like a missing key.
std::optional<std::uint64_t> unsigned_of(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
  return it->get<std::uint64_t>();
}

bool text_equals(const Json& object, const char* key, std::string_view expected) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
}

constexpr std::string_view kProtocol = "capture-attempt-v1";

}  // namespace

// Both true and false are successes; they tell whether words were saved. State and count must
// agree, so "complete_with_results" with 0 saved tokens is an error.
Result<bool> check_attempt_receipt(const Json& receipt, std::string_view attempt_id) {
  if (!receipt.is_object() || !text_equals(receipt, "protocol", kProtocol) || !text_equals(receipt, "attempt_id", attempt_id))
    return fail("STT attempt receipt identity does not match");
  auto saved = unsigned_of(receipt, "saved_tokens");
  if (saved && text_equals(receipt, "state", "complete_with_results") && *saved > 0) return true;
  if (saved && text_equals(receipt, "state", "complete_empty") && *saved == 0) return false;
  return fail("STT attempt completion is not confirmed");
}

Result<RecoveredReceipt> recover_attempt_receipt(const BackendAccess& access, runtime::Clock& clock,
                                                 std::string_view attempt_id, std::uint64_t sent_audio_ms) {
  using namespace std::chrono;
  // One deadline spans all pages. It is tested before and after each request, because a single
  // request may take up to 5 seconds of it.
  const auto deadline = clock.now_steady() + seconds(10);
  auto expired = [&] { return clock.now_steady() >= deadline; };
  const char* kDeadline = "STT receipt recovery deadline exceeded";
  // The id comes from this program, but it shapes a URL path: only a UUID goes out.
  if (!uuid::is_uuid_text(attempt_id)) return fail("STT attempt receipt identity does not match");

  // Fetched once and used for every page; without a token no request goes out, while a missing
  // secret only leaves out its header.
  auto token = access.access_token ? access.access_token() : std::nullopt;
  if (!token) return fail("STT receipt authorization unavailable");
  auto secret = access.app_secret ? access.app_secret() : std::nullopt;
  const std::string origin = trim_trailing_slashes(access.backend_url());

  std::uint64_t cursor = 0;
  std::uint64_t token_count = 0;
  int polls = 0;
  RecoveredReceipt out;
  for (;;) {
    if (expired()) return fail(kDeadline);
    if (polls >= 100) return fail("STT receipt snapshot exceeded its bounded recovery window");
    ++polls;
    http::Request request;
    request.url = origin + "/api/stt/attempts/" + std::string(attempt_id) +
                  "?include_snapshot=true&after_token_id=" + std::to_string(cursor);
    request.timeout = milliseconds(5000);
    request.headers.push_back({"Authorization", "Bearer " + *token});
    if (secret) request.headers.push_back({"X-App-Secret", *secret});
    auto response = access.send(request);
    if (expired()) return fail(kDeadline);
    if (!response) return fail(response.error());
    if (response->status >= 400 && response->status <= 599)
      return fail("HTTP status " + std::to_string(response->status) + " for the attempt receipt");
    auto receipt = http::parse_json_body(*response);
    if (!receipt) return fail(receipt.error());

    if (receipt->is_object() && text_equals(*receipt, "protocol", kProtocol) &&
        text_equals(*receipt, "attempt_id", attempt_id) && text_equals(*receipt, "state", "open")) {
      // The cursor is unchanged, so the same page is asked for again, and the attempt still counts
      // towards the 100 polls. The sleep is cut off at the deadline.
      clock.sleep_until(std::min(clock.now_steady() + milliseconds(100), deadline));
      continue;
    }
    auto had_results = check_attempt_receipt(*receipt, attempt_id);
    if (!had_results) return fail(had_results.error());
    out.had_results = *had_results;

    auto received = unsigned_of(*receipt, "received_audio_ms");
    if (!received) return fail("STT receipt audio coverage is missing");
    // Subtracting the smaller from the larger avoids unsigned wrap. One millisecond of difference
    // is accepted: 5,000 sent matches 4,999 to 5,001, but not 5,002.
    std::uint64_t gap = *received > sent_audio_ms ? *received - sent_audio_ms : sent_audio_ms - *received;
    if (gap >= 2) return fail("STT receipt does not cover the sent audio");

    auto frame = receipt->find("recovery_frame");
    // A page without a frame object adds no message and no tokens, yet its cursor is still
    // followed.
    if (frame != receipt->end() && frame->is_object()) {
      auto tokens = frame->find("tokens");
      if (tokens == frame->end() || !tokens->is_array()) return fail("STT receipt snapshot is invalid");
      token_count += tokens->size();
      out.messages.push_back(*frame);
    }
    if (auto next = unsigned_of(*receipt, "next_token_id")) {
      // The cursor must grow strictly, or the loop could fetch and count the same tokens again.
      if (*next <= cursor) return fail("STT receipt cursor did not advance");
      cursor = *next;
      continue;
    }
    auto saved = unsigned_of(*receipt, "saved_tokens");
    // Pages with 200 and 50 tokens need a saved count of 250; any other total means that tokens
    // are missing or repeated.
    if (!saved || *saved != token_count) return fail("STT receipt snapshot is incomplete");
    // Stays 0 when there are no frames or the last one has no usable number, so the closing
    // message then gets 1.
    std::uint64_t last_seq = 0;
    if (!out.messages.empty()) {
      if (auto seq = unsigned_of(out.messages.back(), "message_seq")) last_seq = *seq;
    }
    // Adding 1 to the largest value would wrap to 0 and put the closing message before the frames.
    if (last_seq == std::numeric_limits<std::uint64_t>::max()) return fail("STT receipt sequence overflow");
    std::string stream_id(attempt_id);
    std::erase(stream_id, '-');
    Json closing = Json::object();
    closing["type"] = "finished";
    closing["timeline"] = "capture-v2";
    closing["stream_id"] = stream_id;
    closing["message_seq"] = last_seq + 1;
    auto cleared = receipt->find("content_cleared_at");
    closing["content_cleared_at"] = cleared != receipt->end() ? *cleared : Json(nullptr);
    out.messages.push_back(std::move(closing));
    return out;
  }
}

}  // namespace virel::stt
