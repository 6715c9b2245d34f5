/*
 * Sends a question with files as a multipart form, and fetches an attachment's text or bytes back.
 * Asking decodes the files, builds the form parts, and in full-context mode calls the port's
 * context contract before sending and checks the receipt in the answer. The two fetches share
 * their checks, token lookup and request builder. Text is taken whole and parsed as JSON, while
 * content is streamed so that an oversized body can be cut off early, and is then returned as
 * base64.
 */
#include "coach/attachments.hpp"

#include <cctype>
#include <charconv>

#include "coach/meetings_proxy.hpp"
#include "runtime/crypto.hpp"
#include "runtime/uuid.hpp"

namespace virel::coach {

namespace {

constexpr const char* kTooLarge = ": файл больше 20 МБ";
constexpr const char* kContentTooLarge = "Вложение превышает допустимый размер";

// High bytes are turned away before std::isalnum, so the current locale cannot widen the set.
bool is_tchar(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u >= 0x80) return false;
  if (std::isalnum(u)) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

// Reads a token at `at`; false when there is none.
bool token(std::string_view text, std::size_t& at) {
  const std::size_t start = at;
  while (at < text.size() && is_tchar(text[at])) ++at;
  // On success `at` stands just past the token, so callers test the delimiter there next.
  return at > start;
}

void skip_blanks(std::string_view text, std::size_t& at) {
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
}

// Expects `at` on the opening quote and leaves it just past the closing one. A backslash takes the
// next character with it, so in "a\"b" (six characters with its quotes) the inner quote does not
// end the string and `at` moves from 0 to 6. Control characters, tab included, are refused even
// when escaped; bytes from 0x80 up pass.
bool quoted_string(std::string_view text, std::size_t& at) {
  if (at >= text.size() || text[at] != '"') return false;
  for (++at; at < text.size(); ++at) {
    const auto u = static_cast<unsigned char>(text[at]);
    if (text[at] == '"') {
      ++at;
      return true;
    }
    if (u < 0x20 || u == 0x7F) return false;
    if (text[at] == '\\') {
      if (++at >= text.size()) return false;
      const auto escaped = static_cast<unsigned char>(text[at]);
      if (escaped < 0x20 || escaped == 0x7F) return false;
    }
  }
  // The text ended before a closing quote.
  return false;
}

Result<std::string> token_for(const RecordsPort& port) {
  auto token = port.access_token();
  if (!token) return fail(auth::token_failure_message(token.error()));
  return *token;
}

// The first Content-Length header decides. A value that cannot be read gives the same result as no
// header, and the caller then relies on counting the bytes as they arrive.
std::optional<std::uint64_t> announced_length(const std::vector<http::Header>& headers) {
  for (const auto& h : headers) {
    // "content-length" has 14 characters, so other lengths are skipped without copying the name.
    if (h.name.size() != 14) continue;
    std::string name = h.name;
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "content-length") continue;
    std::string_view v = h.value;
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n')) v.remove_suffix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The number must fill the whole value: "12x" or "12, 12" gives nothing, as does a number too
    // large for 64 bits.
    if (ec == std::errc() && end == v.data() + v.size() && !v.empty()) return n;
    return std::nullopt;
  }
  return std::nullopt;
}

Status fetch_checks(const std::string& window, const std::string& meeting_id, const std::string& attachment_id) {
  if (window != "home") return fail(kHomeOnly);
  // Both ids are put into the URL path unescaped by fetch_request, so this check has to run before
  // it.
  if (!uuid::is_uuid_text(meeting_id) || !uuid::is_uuid_text(attachment_id)) return fail("Некорректное вложение");
  return {};
}

http::Request fetch_request(const RecordsPort& port, const std::string& token, const std::string& meeting_id,
                            const std::string& attachment_id, const char* what) {
  http::Request request;
  request.method = "GET";
  request.url = trimmed_origin(port) + "/api/meetings/" + meeting_id + "/attachments/" + attachment_id + "/" + what;
  request.headers.push_back({"Authorization", "Bearer " + token});
  request.timeout = kAttachmentFetchTimeout;
  return request;
}

}  // namespace

// Walks the text once with a shared position. In "text/plain; charset=utf-8" it reads text, the
// slash and plain, then one round of the loop takes the parameter and the next finds the end. A
// trailing ";" fails because a name must follow, and blanks around "=" fail too.
bool valid_media_type(std::string_view text) {
  std::size_t at = 0;
  if (!token(text, at) || at >= text.size() || text[at] != '/') return false;
  ++at;
  if (!token(text, at)) return false;
  while (true) {
    skip_blanks(text, at);
    if (at == text.size()) return true;
    if (text[at] != ';') return false;
    ++at;
    skip_blanks(text, at);
    if (!token(text, at) || at >= text.size() || text[at] != '=') return false;
    ++at;
    if (!(at < text.size() && text[at] == '"' ? quoted_string(text, at) : token(text, at))) return false;
  }
}

std::string form_file_name(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    // "a", line feed, "b" becomes "a%0Ab". A "%" already in the name is not escaped, so the result
    // cannot be reliably decoded back. Bytes of non-ASCII UTF-8 letters pass unchanged.
    if (u < 0x20 || u == 0x7F) {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    } else {
      out += c;
    }
  }
  return out;
}

Result<Json> meeting_ask_with_attachments(const RecordsPort& port, const std::string& window, const std::string& meeting_id,
                                          const std::string& question, const std::string& user_mode,
                                          std::vector<AttachmentUpload> files, const std::optional<std::string>& contract,
                                          const std::optional<std::string>& client_request_id) {
  if (window != "home") return fail(kHomeOnly);
  if (!uuid::is_uuid_text(meeting_id)) return fail("Некорректная встреча");
  if (files.empty() || files.size() > kMaxAttachmentFiles) return fail("Выберите от одного до пяти файлов");
  // Either value alone selects full-context mode, and the next check then demands both. A
  // half-filled pair is therefore refused instead of being sent as a plain question.
  const bool full_context = contract.has_value() || client_request_id.has_value();
  if (full_context && !(contract && client_request_id && *contract == "full-v1" && uuid::is_uuid_text(*client_request_id)))
    return fail("coach_context_not_started");
  auto token = token_for(port);
  if (!token) return fail(token.error());

  // Decode every file first: the limits are about the bytes the service receives. Each base64
  // text is released as soon as its bytes are out, so a question never holds both in full.
  std::vector<std::string> decoded;
  decoded.reserve(files.size());
  std::size_t total = 0;
  for (auto& file : files) {
    // Stops an oversized file before memory is spent on decoding it. 27,962,032 characters can
    // still decode to 20,971,524 bytes, 4 over the limit, so the check on the decoded size below
    // is needed as well.
    if (file.data_base64.size() > kMaxAttachmentBase64) return fail(file.name + kTooLarge);
    auto bytes = crypto::base64_decode(file.data_base64);
    if (!bytes) return fail(file.name + ": не удалось прочитать файл");
    // Swapping with a temporary frees the buffer; clear() could keep its capacity.
    std::string().swap(file.data_base64);
    if (bytes->size() > kMaxAttachmentBytes) return fail(file.name + kTooLarge);
    total += bytes->size();
    // Five files within their own limit could reach 100 MiB. With three files of 20 MiB the sum
    // goes 20, 40, 60 and the third is refused.
    if (total > kMaxAttachmentsTotal) return fail("Общий размер вложений больше 50 МБ");
    decoded.emplace_back(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }

  http::Request request;
  request.method = "POST";
  request.multipart.push_back({"question", question, "", false, ""});
  request.multipart.push_back({"user_mode", user_mode, "", false, ""});
  if (full_context) {
    request.multipart.push_back({"context_contract", "full-v1", "", false, ""});
    request.multipart.push_back({"client_request_id", *client_request_id, "", false, ""});
  }
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!valid_media_type(files[i].media_type)) return fail("Не удалось определить тип файла");
    // decoded[i] belongs to files[i], since the loop above added one entry per file in order. The
    // bytes are moved, so the form does not hold a second copy.
    request.multipart.push_back({"files", std::move(decoded[i]), form_file_name(files[i].name), true, files[i].media_type});
  }

  if (full_context) {
    const std::string session = port.client_session_id ? port.client_session_id() : std::string();
    // The contract is requested after every file has passed, so a refused file never gets this
    // far. It uses the same token as the question itself.
    if (!port.context_contract) return fail("coach_context_not_started");
    if (auto offered = port.context_contract(*token, session); !offered) return fail(offered.error());
  }

  request.url = trimmed_origin(port) + "/api/meetings/" + meeting_id + "/" +
                (full_context ? "ask-with-attachments/full-context" : "ask-with-attachments");
  request.headers.push_back({"Authorization", "Bearer " + *token});
  request.timeout = full_context ? kFullContextAskTimeout : kPlainAskTimeout;

  auto response = port.send(request);
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(http_status_error(response->status, response->body));
  auto answer = parse_json_answer(response->body);
  if (!answer) return fail(answer.error());
  if (full_context) {
    // Without a receipt_valid hook no receipt counts as valid, so a full-context answer is dropped
    // even though the service replied with success.
    const bool receipt = answer->is_object() && answer->contains("context") && port.receipt_valid &&
                         port.receipt_valid((*answer)["context"]);
    if (!receipt) return fail("coach_service_unavailable");
  }
  return answer;
}

Result<Json> meeting_attachment_text(const RecordsPort& port, const std::string& window, const std::string& meeting_id,
                                     const std::string& attachment_id) {
  if (auto checked = fetch_checks(window, meeting_id, attachment_id); !checked) return fail(checked.error());
  auto token = token_for(port);
  if (!token) return fail(token.error());
  auto response = port.send(fetch_request(port, *token, meeting_id, attachment_id, "text"));
  if (!response) return fail(response.error());
  if (!response->ok()) return fail(http_status_error(response->status, response->body));
  return parse_json_answer(response->body);
}

Result<std::string> meeting_attachment_content(const RecordsPort& port, const std::string& window,
                                               const std::string& meeting_id, const std::string& attachment_id) {
  if (auto checked = fetch_checks(window, meeting_id, attachment_id); !checked) return fail(checked.error());
  auto token = token_for(port);
  if (!token) return fail(token.error());

  // An error answer is quoted by its first 500 characters: at most 4 bytes each.
  constexpr std::size_t kErrorQuoteBytes = 2000;
  long status = 0;
  bool announced_too_large = false;
  bool too_large = false;
  std::string body;
  auto head = [&](long s, const std::vector<http::Header>& headers) {
    status = s;
    // The body of an error answer is let through, because the data callback collects the part to
    // be quoted.
    if (s < 200 || s >= 300) return true;
    auto length = announced_length(headers);
    if (length && *length > kMaxAttachmentBytes) {
      announced_too_large = true;
      return false;
    }
    // The length is at most 20 MiB here, which bounds what a header can make this reserve.
    if (length) body.reserve(static_cast<std::size_t>(*length));
    return true;
  };
  auto data = [&](std::string_view chunk) {
    const bool ok = status >= 200 && status < 300;
    // The extra byte tells a body of exactly 20,971,520 bytes, which is accepted, from a longer
    // one: only byte 20,971,521 reaches the limit and sets too_large. An error body stops at 2000
    // bytes with too_large left false.
    const std::size_t limit = ok ? kMaxAttachmentBytes + 1 : kErrorQuoteBytes;
    // Appending no more than the remaining room keeps the size from passing the limit, so the
    // subtraction does not wrap.
    body.append(chunk.substr(0, limit - body.size()));
    if (body.size() >= limit) {
      too_large = ok && body.size() > kMaxAttachmentBytes;
      return false;
    }
    return true;
  };
  auto sent = port.send_streaming(fetch_request(port, *token, meeting_id, attachment_id, "content"), head, data);
  if (!sent) {
    // A transport failure before the answer's head is a network failure; one after it broke the body.
    if (status == 0) return fail(sent.error());
    if (status >= 200 && status < 300) {
      // A message that already starts with the prefix is passed on as it is, so the prefix is not
      // doubled.
      if (sent.error().rfind("read body: ", 0) == 0) return fail(sent.error());
      return fail("read body: " + sent.error());
    }
    // The service had already answered with an error status, so that status and whatever arrived
    // of its body are reported rather than the broken transfer.
    return fail(http_status_error(status, body));
  }
  if (*sent < 200 || *sent >= 300) return fail(http_status_error(*sent, body));
  if (announced_too_large || too_large) return fail(kContentTooLarge);
  return crypto::base64_encode(std::string_view(body));
}

}  // namespace virel::coach
