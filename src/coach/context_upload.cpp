/*
 * Moves a large transcript to the backend in parts ahead of the question. The parts go up one
 * after another, each confirmed before the next, then a seal request closes the set and its answer
 * must match the local digest, size and count. Only then is the question's body changed to refer
 * to the upload. One deadline covers the whole sequence, and an ending other than success after
 * the first part was tried asks the backend to delete what it holds.
 */
#include "coach/context_upload.hpp"

#include "runtime/crypto.hpp"

namespace virel::coach {
namespace {

constexpr std::chrono::seconds kDeleteBudget{5};

// application/x-www-form-urlencoded value: unreserved bytes kept, space as "+", the rest %XX.
std::string form_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '*') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // The two halves of the byte pick the digits: "/" is 0x2F, so 2 and 15 give "%2F".
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

struct SendOutcome {
  enum class Kind { ok, failed, cancelled };
  Kind kind = Kind::failed;
  nlohmann::json value;
};

// One request under the upload deadline: Failed at once when no time is left.
SendOutcome send_with_deadline(const CoachDeps& deps, http::Request request, runtime::SteadyTime deadline,
                               CoachCancel& cancel) {
  if (cancel.fired()) return {SendOutcome::Kind::cancelled, {}};
  auto left = time_left(*deps.clock, deadline);
  if (!left) return {SendOutcome::Kind::failed, {}};
  request.timeout = *left;
  request.cancel = cancel.request_token();
  auto response = deps.transport->send(request);
  // Comes before the response is judged, so a request ended by the cancel is reported as cancelled
  // and not as failed.
  if (cancel.fired()) return {SendOutcome::Kind::cancelled, {}};
  // Only 200 counts, not other 2xx codes, and a good answer that arrives at or after the deadline
  // is a failure too.
  if (!response || response->status != 200 || deps.clock->now_steady() >= deadline) return {SendOutcome::Kind::failed, {}};
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) return {SendOutcome::Kind::failed, {}};
  return {SendOutcome::Kind::ok, std::move(parsed)};
}

bool unsigned_equals(const nlohmann::json& value, const char* key, std::size_t expected) {
  auto it = value.find(key);
  // The parser stores whole numbers without a sign as unsigned, so -1, 1.0 and "1" do not match.
  return it != value.end() && it->is_number_unsigned() && it->get<std::uint64_t>() == expected;
}

bool true_at(const nlohmann::json& value, const char* key) {
  auto it = value.find(key);
  return it != value.end() && it->is_boolean() && it->get<bool>();
}

// The pointer leads into `body` and holds only until that value is changed.
const std::string* text_at(const OrderedJson& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return nullptr;
  return it->get_ptr<const std::string*>();
}

http::Request json_post(const CoachDeps& deps, const UploadInput& input, std::string url, const OrderedJson& body) {
  http::Request request;
  request.method = "POST";
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  add_coach_auth_headers(request, deps, input.token, input.client_session_id);
  // Invalid UTF-8 is replaced here, where a plain dump would throw. The transcript bytes are
  // unaffected, as they travel in base64.
  request.body = body.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
  return request;
}

// Best effort: no retry, no log; never past the upload deadline.
void delete_context_input(const CoachDeps& deps, const UploadInput& input, const std::string& base,
                          const std::string& meeting_id, runtime::SteadyTime deadline) {
  auto left = time_left(*deps.clock, deadline);
  if (!left) return;
  http::Request request;
  request.method = "DELETE";
  request.url = base + "?meeting_id=" + form_value(meeting_id);
  // No cancel token is set, so the delete still goes out after a cancel. With 2 s left it gets 2
  // s, with a minute left 5 s.
  request.timeout = std::min<std::chrono::milliseconds>(*left, kDeleteBudget);
  add_coach_auth_headers(request, deps, input.token, input.client_session_id);
  (void)deps.transport->send(request);
}

}  // namespace

std::size_t part_count(std::size_t bytes) {
  // Empty input still makes one part. The division rounds up: kPartSize bytes give 1 part, one
  // byte more gives 2.
  if (bytes == 0) bytes = 1;
  return (bytes + kPartSize - 1) / kPartSize;
}

// Each part carries its own digest and also the count, size and digest of the whole, so it names
// the set it belongs to.
OrderedJson part_body(const std::string& button, const std::string& meeting_id, std::string_view part,
                      std::size_t index, std::size_t count, std::size_t total_bytes, const std::string& total_sha256) {
  OrderedJson body = OrderedJson::object();
  body["button"] = button;
  body["context_complete"] = true;
  body["data_base64"] = crypto::base64_encode(part);
  body["meeting_id"] = meeting_id;
  body["part_count"] = static_cast<std::uint64_t>(count);
  body["part_index"] = static_cast<std::uint64_t>(index);
  body["part_sha256"] = crypto::sha256_hex(part);
  body["total_bytes"] = static_cast<std::uint64_t>(total_bytes);
  body["total_sha256"] = total_sha256;
  return body;
}

UploadResult upload_coach_context(const CoachDeps& deps, const UploadInput& input, OrderedJson& body,
                                  CoachCancel& cancel, runtime::SteadyTime& deadline) {
  // Set before the first check, because the caller copies the deadline whatever the result.
  deadline = deps.clock->now_steady() + kUploadDeadline;
  const std::string* request_id = text_at(body, "client_request_id");
  const std::string* meeting_id = text_at(body, "meeting_id");
  const std::string* button = text_at(body, "button");
  const std::string* transcript = text_at(body, "transcript");
  if (!request_id || !meeting_id || !button || !transcript) return {UploadResult::Kind::failed};
  const std::size_t total = transcript->size();
  const std::size_t count = part_count(total);
  // Up to here nothing was sent, so these failures return without a delete.
  if (total > kLargestTranscript || count > kLargestPartCount) return {UploadResult::Kind::failed};

  const std::string total_sha256 = crypto::sha256_hex(*transcript);
  const std::string base = input.origin + "/api/coach/context-input/" + *request_id;
  // A copy, since `end` still needs the id after the body has been changed further down.
  const std::string meeting = *meeting_id;

  auto end = [&](UploadResult::Kind kind) {
    delete_context_input(deps, input, base, meeting, deadline);
    return UploadResult{kind};
  };

  for (std::size_t i = 0; i < count; ++i) {
    // With 2 * kPartSize + 5 bytes the parts start at 0, kPartSize and 2 * kPartSize, and the last
    // holds 5 bytes. substr cuts it short by itself.
    std::string_view part = std::string_view(*transcript).substr(std::min(total, i * kPartSize), kPartSize);
    auto outcome = send_with_deadline(
        deps, json_post(deps, input, base + "/parts", part_body(*button, meeting, part, i, count, total, total_sha256)),
        deadline, cancel);
    if (outcome.kind == SendOutcome::Kind::cancelled) return end(UploadResult::Kind::cancelled);
    if (outcome.kind == SendOutcome::Kind::failed || !outcome.value.is_object() ||
        !true_at(outcome.value, "received") || !unsigned_equals(outcome.value, "index", i))
      return end(UploadResult::Kind::failed);
  }

  OrderedJson seal = OrderedJson::object();
  seal["meeting_id"] = meeting;
  seal["total_sha256"] = total_sha256;
  auto sealed = send_with_deadline(deps, json_post(deps, input, base + "/seal", seal), deadline, cancel);
  if (sealed.kind == SendOutcome::Kind::cancelled) return end(UploadResult::Kind::cancelled);
  const auto& answer = sealed.value;
  // The order matters: `answer` is const, and reading a missing key of a const object with [] is
  // undefined, so contains comes first. Byte and part counts must match what was sent.
  if (sealed.kind == SendOutcome::Kind::failed || !answer.is_object() || !answer.contains("context_ref") ||
      answer["context_ref"] != total_sha256 || !true_at(answer, "complete") || !unsigned_equals(answer, "bytes", total) ||
      !unsigned_equals(answer, "parts", count))
    return end(UploadResult::Kind::failed);

  // The text pointers taken from `body` above must not be used after this call.
  refer_to_uploaded_context(body, total_sha256);
  auto size = compact_json_length(body);
  // The shrunken body is measured again, and a deadline that has passed fails here, since the POST
  // that follows has to fit into the same time.
  if (!size || *size > kLargestBodyAfterUpload || deps.clock->now_steady() >= deadline)
    return end(UploadResult::Kind::failed);
  if (cancel.fired()) return end(UploadResult::Kind::cancelled);
  return {UploadResult::Kind::done};
}

}  // namespace virel::coach
