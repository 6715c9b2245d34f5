/*
 * Turns each command into one authenticated HTTP exchange and reduces the outcome to a fixed-shape
 * JSON record or a single user text. List, usage, text and delete share kb_simple, which takes a
 * shape function that picks the expected fields; the upload has its own loop because it needs a
 * deadline and a second attempt. Both routes use kb_headers for credentials and the same helpers
 * for errors, which log before they return their text. The public functions check ids first, and
 * the helpers rely on that. No state is kept between calls: the clock, pause, token and transport
 * come from the RecordsPort.
 */
#include "coach/knowledge_base.hpp"

#include <cctype>
#include <cstdint>
#include <limits>
#include <vector>

#include "coach/attachments.hpp"
#include "coach/coach_body.hpp"
#include "runtime/crypto.hpp"
#include "runtime/log.hpp"
#include "runtime/utf8.hpp"

namespace virel::coach {

namespace {

constexpr std::string_view kTarget = "virel_assistant_lib::commands";
constexpr const char* kBadDoc = "Некорректный файл.";
constexpr const char* kBadProfile = "Некорректный профиль.";
constexpr const char* kShapeText = "Сервис вернул неожиданный ответ. Повторите попытку.";
constexpr const char* kTransportText = "Нет связи с сервером. Проверьте интернет и повторите попытку.";
constexpr const char* kServerBusy = "Сервер временно недоступен. Попробуйте через минуту.";
constexpr const char* kTryOther = "Не получилось обработать файл. Попробуйте другой.";
constexpr const char* kRejected = "Не удалось обработать файл. Обратитесь в поддержку.";
constexpr const char* kUnavailable = "Сервис обработки файлов сейчас недоступен. Попробуйте ещё раз через минуту.";
// Never shown: kb_backend_error only compares server text with it and answers with the shorter
// kRejected.
constexpr const char* kRejectedLong =
    "Сервис обработки файлов отклонил запрос. Повтор не поможет, нужна проверка настроек сервера.";

// The raw error goes to the log alone; the user gets a fixed text whatever the cause was.
std::string kb_transport_error(const std::string& error) {
  log::emit_with(log::Level::warn, kTarget, {log::field("error", error)}, "kb: transport error");
  return kTransportText;
}

std::string kb_shape_error() {
  log::warn(kTarget, "kb: unexpected response shape");
  return kShapeText;
}

// Percent-encoding for a query value (ids are plain already; this keeps it so whatever comes).
std::string form_value(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    // The 0x80 test keeps the locale-dependent isalnum away from non-ASCII bytes, so each byte of
    // a UTF-8 sequence is escaped on its own. "a b" becomes "a%20b", and byte 0xD0 becomes "%D0"
    // from its high and low four bits.
    if (u < 0x80 && (std::isalnum(u) || c == '-' || c == '_' || c == '.' || c == '~')) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

// Headers for every knowledge-base request; a token failure gives the command's text.
Result<std::vector<http::Header>> kb_headers(const RecordsPort& port) {
  auto token = port.access_token();
  if (!token) {
    // A transient failure keeps its own text, so the user is not told to sign in again over a
    // passing problem.
    if (token.error().kind == auth::TokenErrorKind::transient) return fail(auth::token_failure_message(token.error()));
    return fail("нужен вход в аккаунт для базы знаний: " + token.error().message);
  }
  std::vector<http::Header> headers;
  // This header is optional: without the callback, or when it yields nothing, the request still
  // goes out.
  if (port.app_secret)
    if (auto secret = port.app_secret()) headers.push_back({"X-App-Secret", *secret});
  headers.push_back({"Authorization", "Bearer " + *token});
  return headers;
}

// ---- record shapes ----

enum class FieldType { text, int64 };

// The unsigned case must come first because is_number_integer is also true for unsigned values,
// and those may exceed int64: 9223372036854775807 fits, 9223372036854775808 does not. Negative
// integers pass through the last line; a float such as 3.0 is refused.
bool fits(const Json& value, FieldType type) {
  if (type == FieldType::text) return value.is_string();
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return value.is_number_integer();
}

// The record with exactly its fields, in its order; none when a field is missing or mistyped.
std::optional<Json> shaped(const Json& value, std::initializer_list<std::pair<const char*, FieldType>> fields) {
  if (!value.is_object()) return std::nullopt;
  Json out = Json::object();
  for (const auto& [key, type] : fields) {
    auto it = value.find(key);
    if (it == value.end() || !fits(*it, type)) return std::nullopt;
    out[key] = *it;
  }
  return out;
}

std::optional<Json> kb_doc(const Json& value) {
  return shaped(value, {{"doc_id", FieldType::text}, {"doc_name", FieldType::text}, {"chunks", FieldType::int64},
                        {"bytes", FieldType::int64}});
}

// One malformed entry rejects the whole answer, so a caller never receives a silently shortened
// list. An empty "docs" array is valid and gives an empty list.
std::optional<Json> kb_doc_list(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  auto docs = value.find("docs");
  if (docs == value.end() || !docs->is_array()) return std::nullopt;
  Json list = Json::array();
  for (const auto& item : *docs) {
    auto doc = kb_doc(item);
    if (!doc) return std::nullopt;
    list.push_back(std::move(*doc));
  }
  return Json{{"docs", std::move(list)}};
}

std::optional<Json> kb_doc_text_record(const Json& value) {
  return shaped(value, {{"doc_name", FieldType::text}, {"text", FieldType::text}});
}

std::optional<Json> kb_usage_record(const Json& value) {
  return shaped(value, {{"used_bytes", FieldType::int64}, {"max_bytes", FieldType::int64}});
}

using Shape = std::optional<Json> (*)(const Json&);

// An unparsable body and a parsed one of the wrong shape end in the same user text, with one
// warning logged in either case.
Result<Json> read_record(std::string_view body, Shape shape) {
  auto parsed = parse_json_answer(body);
  if (!parsed) return fail(kb_shape_error());
  auto record = shape(*parsed);
  if (!record) return fail(kb_shape_error());
  return std::move(*record);
}

// One request of list, usage, text or delete.
Result<Json> kb_simple(const RecordsPort& port, const std::string& method, const std::string& path,
                       const std::string& profile_id, Shape shape) {
  auto headers = kb_headers(port);
  if (!headers) return fail(headers.error());
  http::Request request;
  request.method = method;
  // Only the query value is encoded here. A document id inside `path` is inserted as it is, which
  // is why callers must run is_plain_id on it first.
  request.url = trimmed_origin(port) + path + "?profile_id=" + form_value(profile_id);
  request.headers = std::move(*headers);
  auto response = port.send(request);
  if (!response) {
    // A 2xx body that broke off is a shape failure, not a lost connection.
    if (response.error().rfind("read body: ", 0) == 0) return fail(kb_shape_error());
    return fail(kb_transport_error(response.error()));
  }
  if (!response->ok()) return fail(kb_backend_error(response->status, response->body));
  // Without a shape (delete) the success status alone decides: the body is not looked at and the
  // result is JSON null.
  if (!shape) return Json(nullptr);
  return read_record(response->body, shape);
}

// Strips ASCII blanks only. The result is a view into `text`, so it must not outlive the string
// behind it.
std::string_view trim(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

// Advances by whole scanned sequences, so the limit counts characters rather than bytes and the
// cut does not split one: 500 Cyrillic letters keep 1000 bytes.
std::string first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0, count = 0;
  while (pos < text.size() && count < limit) {
    pos += utf8::scan(text, pos).length;
    ++count;
  }
  return std::string(text.substr(0, pos));
}

}  // namespace

// A name without a dot is taken as the extension itself, so "pdf" and "Report.PDF" both give the
// PDF type. An unknown extension is sent as plain text, not refused.
std::string kb_media_type(std::string_view name) {
  auto dot = name.rfind('.');
  std::string ext(dot == std::string_view::npos ? name : name.substr(dot + 1));
  // Lower-casing ASCII is enough here: no other character lower-cases into the letters of the
  // three known extensions (the Kelvin sign's "k" is the only non-ASCII letter that becomes ASCII).
  for (char& c : ext)
    if (static_cast<unsigned char>(c) < 0x80) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (ext == "pdf") return "application/pdf";
  if (ext == "docx") return "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
  if (ext == "md") return "text/markdown";
  return "text/plain";
}

// The sign-in text for 401 and 403 outranks whatever the body says, but it is held back until the
// log line is written, so these answers are logged with their category too. Only the two known
// codes become a category; any other code is logged as "unknown".
std::string kb_backend_error(long status, std::string_view raw_body) {
  const bool server = status >= 500 && status <= 599;
  std::string category = "unknown";
  std::optional<std::string> text;
  if (status == 401 || status == 403) {
    text = "Похоже, закончился вход — войдите снова и повторите.";
  }
  // The JSON parser throws on invalid UTF-8, so broken bytes are replaced before parsing. A body
  // that still fails to parse becomes null, which leaves no detail and lets the status choose the
  // text.
  const std::string body = utf8::lossy(raw_body);
  Json parsed;
  try {
    parsed = Json::parse(body);
  } catch (const std::exception&) {
    parsed = Json();
  }
  const Json* detail = parsed.is_object() && parsed.contains("detail") ? &parsed["detail"] : nullptr;
  if (detail && detail->is_object()) {
    auto code = detail->find("code");
    if (code != detail->end() && code->is_string() &&
        (*code == "kb_embedding_rejected" || *code == "kb_embedding_unavailable"))
      category = code->get<std::string>();
  }
  log::emit_with(log::Level::warn, kTarget, {log::field("status", status), log::field("category", category)},
                 "kb: backend non-2xx");
  if (text) return *text;

  // An object detail is settled here in every case; the status texts further down serve answers
  // whose detail is absent, blank or of another type.
  if (detail && detail->is_object()) {
    if (category == "kb_embedding_rejected") return kRejected;
    if (category == "kb_embedding_unavailable") return kUnavailable;
    return server ? kServerBusy : kTryOther;
  }
  if (detail && detail->is_string()) {
    const std::string_view trimmed = trim(detail->get_ref<const std::string&>());
    if (!trimmed.empty()) {
      // Below 500 the service's own wording is shown, cut to 500 characters. For 5xx only the
      // known texts get through and the rest are replaced: a 503 with "db down" gives kServerBusy,
      // while a 422 with the same detail shows "db down".
      if (!server) return first_chars(trimmed, 500);
      if (trimmed == kRejected || trimmed == kRejectedLong) return kRejected;
      if (trimmed == kUnavailable) return kUnavailable;
      return kServerBusy;
    }
  }
  if (status == 429) return "Слишком много загрузок подряд — подождите немного и повторите.";
  if (status >= 400 && status <= 499) return kTryOther;
  if (server) return kServerBusy;
  // Left for statuses outside 400–599, for example an unfollowed 302.
  return "Ошибка сервера (" + std::to_string(status) + "). Попробуйте ещё раз.";
}

Result<Json> kb_list(const RecordsPort& port, const std::string& profile_id) {
  if (!is_plain_id(profile_id)) return fail(kBadProfile);
  return kb_simple(port, "GET", "/api/kb/docs", profile_id, kb_doc_list);
}

Result<Json> kb_usage(const RecordsPort& port, const std::string& profile_id) {
  if (!is_plain_id(profile_id)) return fail(kBadProfile);
  return kb_simple(port, "GET", "/api/kb/usage", profile_id, kb_usage_record);
}

Result<Json> kb_doc_text(const RecordsPort& port, const std::string& doc_id, const std::string& profile_id) {
  if (!is_plain_id(doc_id)) return fail(kBadDoc);
  if (!is_plain_id(profile_id)) return fail(kBadProfile);
  return kb_simple(port, "GET", "/api/kb/docs/" + doc_id + "/text", profile_id, kb_doc_text_record);
}

Result<Json> kb_delete(const RecordsPort& port, const std::string& doc_id, const std::string& profile_id) {
  if (!is_plain_id(doc_id)) return fail(kBadDoc);
  if (!is_plain_id(profile_id)) return fail(kBadProfile);
  return kb_simple(port, "DELETE", "/api/kb/docs/" + doc_id, profile_id, nullptr);
}

Result<Json> kb_upload(const RecordsPort& port, const std::string& name, const std::string& data_base64,
                       const std::string& profile_id) {
  if (!is_plain_id(profile_id)) return fail(kBadProfile);
  // Decoding comes before the clock starts and before any token is fetched, so unreadable data
  // costs no network work.
  auto decoded = crypto::base64_decode(data_base64);
  if (!decoded) return fail("Не удалось прочитать файл перед загрузкой.");
  const std::string bytes(reinterpret_cast<const char*>(decoded->data()), decoded->size());
  // The file now lives in `bytes`. clear() alone keeps the capacity, so shrink_to_fit asks for the
  // memory back instead of holding two copies during a long upload.
  decoded->clear();
  decoded->shrink_to_fit();
  const std::string media_type = kb_media_type(name);

  // One window covers both attempts and the pause. If the first fails after 100 s, the second
  // starts at 101.5 s with a 198.5 s timeout. If it fails after 294 s, only 4.5 s would remain,
  // which is under the 5 s minimum, so the loop stops and last_error is returned.
  const auto deadline = port.now() + kKbUploadWindow;
  std::string last_error = kTransportText;
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (attempt > 0) port.sleep(kKbRetryPause);
    const auto now = port.now();
    const auto left = now < deadline ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)
                                     : std::chrono::milliseconds(0);
    if (left < kKbMinimumTimeLeft) break;

    // Fetched anew for each attempt, so a retry minutes later does not reuse the earlier token. A
    // token failure ends the upload at once.
    auto headers = kb_headers(port);
    if (!headers) return fail(headers.error());
    http::Request request;
    request.method = "POST";
    request.url = trimmed_origin(port) + "/api/kb/upload";
    request.headers = std::move(*headers);
    request.timeout = left;
    request.multipart.push_back({"file", bytes, form_file_name(name), true, media_type});
    request.multipart.push_back({"profile_id", profile_id, "", false, ""});

    auto response = port.send(request);
    if (!response) {
      // A broken-off body means the server had already answered, so the file is not sent again.
      // Only a failure without an answer reaches `continue`; any non-2xx status is final as well.
      if (response.error().rfind("read body: ", 0) == 0) return fail(kb_shape_error());
      last_error = kb_transport_error(response.error());
      continue;
    }
    if (!response->ok()) return fail(kb_backend_error(response->status, response->body));
    return read_record(response->body, kb_doc);
  }
  return fail(last_error);
}

}  // namespace virel::coach
