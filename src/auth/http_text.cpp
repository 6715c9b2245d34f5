// Text helpers for identity-server replies (see http_text.hpp).
#include "auth/http_text.hpp"

#include "runtime/utf8.hpp"

#include <cstdint>
#include <fmt/format.h>

namespace virel::auth {

std::string utf8_lossy(std::string_view bytes) { return utf8::lossy(bytes); }

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // UTF-8 continuation bytes have the bit pattern 10xxxxxx, so counting the other bytes counts
  // characters: "é" (C3 A9) adds one. The count is only right for valid text, so quote_body
  // decodes before it measures.
  for (char c : text)
    if ((static_cast<std::uint8_t>(c) & 0xC0) != 0x80) ++n;
  return n;
}

void push_chars_limited(std::string& target, std::string_view source, std::size_t limit) {
  std::size_t chars = 0, i = 0;
  while (i < source.size()) {
    if ((static_cast<std::uint8_t>(source[i]) & 0xC0) != 0x80) {
      // The limit is tested at the first byte of the next character, not after counting one, so
      // the last character keeps its continuation bytes. With limit 1 and "éa" (C3 A9 61) the loop
      // stops at i = 2 and "é" is copied whole.
      if (chars == limit) break;
      ++chars;
    }
    ++i;
  }
  target.append(source.substr(0, i));
}

std::string quote_body(std::string_view body) {
  std::string text = utf8_lossy(body);
  // A text of exactly 500 characters comes back unchanged; one of 501 becomes 500 characters plus
  // the ellipsis.
  if (utf8_length(text) <= kQuotedBodyLimit) return text;
  std::string out;
  push_chars_limited(out, text, kQuotedBodyLimit);
  out += "…";
  return out;
}

namespace {

constexpr std::string_view kRedacted = "[redacted]";

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~' || c == '+' || c == '/' || c == '=';
}

}  // namespace

// Walks the text once: bytes outside the token alphabet, including those of non-ASCII characters,
// are copied and end a run, and each run is judged as a whole.
std::string redact_token_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (!token_char(text[i])) {
      out.push_back(text[i++]);
      continue;
    }
    std::size_t end = i;
    bool letter = false, digit = false;
    while (end < text.size() && token_char(text[end])) {
      const char c = text[end++];
      if (c >= '0' && c <= '9') digit = true;
      else if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) letter = true;
    }
    if (end - i >= kTokenShapedLength && letter && digit) out.append(kRedacted);
    else out.append(text.substr(i, end - i));
    i = end;
  }
  return out;
}

std::string quote_error_body(std::string_view body, std::initializer_list<std::string_view> secrets) {
  std::string text(body);
  for (std::string_view secret : secrets) {
    // An empty secret would match at every position without moving `from` forward, and the loop
    // below would never end.
    if (secret.empty()) continue;
    std::string masked;
    std::size_t from = 0;
    // Copies the text between matches and puts the placeholder in place of each match: with secret
    // "ab1", "x=ab1&y=ab1" becomes "x=[redacted]&y=[redacted]".
    for (std::size_t at; (at = text.find(secret, from)) != std::string::npos; from = at + secret.size())
      masked.append(text, from, at - from).append(kRedacted);
    masked.append(text, from, std::string::npos);
    text = std::move(masked);
  }
  // Known secrets are masked in the raw bytes, before decoding can alter them, and the cut comes
  // last: cutting first could leave the start of a secret that is too short for either mask to
  // recognise. The placeholder survives the second mask because its brackets end the run and
  // "redacted" holds no digit.
  return quote_body(redact_token_text(utf8_lossy(text)));
}

std::string status_with_reason(long status) {
  const char* reason = nullptr;
  switch (status) {
    case 100: reason = "Continue"; break;
    case 101: reason = "Switching Protocols"; break;
    case 200: reason = "OK"; break;
    case 201: reason = "Created"; break;
    case 202: reason = "Accepted"; break;
    case 204: reason = "No Content"; break;
    case 301: reason = "Moved Permanently"; break;
    case 302: reason = "Found"; break;
    case 303: reason = "See Other"; break;
    case 304: reason = "Not Modified"; break;
    case 307: reason = "Temporary Redirect"; break;
    case 308: reason = "Permanent Redirect"; break;
    case 400: reason = "Bad Request"; break;
    case 401: reason = "Unauthorized"; break;
    case 402: reason = "Payment Required"; break;
    case 403: reason = "Forbidden"; break;
    case 404: reason = "Not Found"; break;
    case 405: reason = "Method Not Allowed"; break;
    case 406: reason = "Not Acceptable"; break;
    case 408: reason = "Request Timeout"; break;
    case 409: reason = "Conflict"; break;
    case 410: reason = "Gone"; break;
    case 411: reason = "Length Required"; break;
    case 412: reason = "Precondition Failed"; break;
    case 413: reason = "Payload Too Large"; break;
    case 414: reason = "URI Too Long"; break;
    case 415: reason = "Unsupported Media Type"; break;
    case 418: reason = "I'm a teapot"; break;
    case 421: reason = "Misdirected Request"; break;
    case 422: reason = "Unprocessable Entity"; break;
    case 425: reason = "Too Early"; break;
    case 426: reason = "Upgrade Required"; break;
    case 428: reason = "Precondition Required"; break;
    case 429: reason = "Too Many Requests"; break;
    case 431: reason = "Request Header Fields Too Large"; break;
    case 451: reason = "Unavailable For Legal Reasons"; break;
    case 500: reason = "Internal Server Error"; break;
    case 501: reason = "Not Implemented"; break;
    case 502: reason = "Bad Gateway"; break;
    case 503: reason = "Service Unavailable"; break;
    case 504: reason = "Gateway Timeout"; break;
    case 505: reason = "HTTP Version Not Supported"; break;
    case 507: reason = "Insufficient Storage"; break;
    case 511: reason = "Network Authentication Required"; break;
    default: break;
  }
  // The fallback also keeps a null pointer away from the formatter, which rejects one.
  return fmt::format("{} {}", status, reason ? reason : "<unknown status code>");
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  auto encode = [](std::string& out, std::string_view text) {
    for (char ch : text) {
      // Through a signed char, bytes from 0x80 up would be negative and index outside kHex below.
      auto c = static_cast<unsigned char>(ch);
      if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
          c == '_' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        // A literal "+" takes the percent branch and becomes "%2B", so the server can tell it from
        // a space.
        out += '+';
      } else {
        out += '%';
        // High half first: "/" is 0x2F and gives "%2F".
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  std::string out;
  for (const auto& [key, value] : pairs) {
    // After the first pair `out` holds at least its "=", so this test separates pairs correctly
    // even when a key and value are both empty.
    if (!out.empty()) out += '&';
    encode(out, key);
    out += '=';
    encode(out, value);
  }
  return out;
}

std::string identity_body_too_large() {
  return "the answer is larger than " + std::to_string(kIdentityBodyLimit) + " bytes";
}

}  // namespace virel::auth
