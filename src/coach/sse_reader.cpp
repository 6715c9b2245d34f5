/*
 * Cuts a server-sent event stream, which arrives in arbitrary pieces, into blocks at blank lines
 * and turns them into events. feed appends the bytes and hands each complete block to
 * parse_sse_block; start_ marks the parsed part of buffer_, and scan_ how far the rest was
 * searched. An oversized block or invalid UTF-8 ends the call with a flag and no events.
 */
#include "coach/sse_reader.hpp"

#include <algorithm>

#include "runtime/utf8.hpp"

namespace virel::coach {
namespace {

std::string_view trim_ws(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Fields other than event and data are skipped, and the last event line wins. One space after
// "data:" is removed, so the values " a" and "  b" join as "a", a line break and " b". When the
// result is false, event is left untouched.
bool parse_sse_block(std::string_view block, SseEvent& event) {
  std::string_view name = "message";
  std::vector<std::string_view> data;
  while (true) {
    auto lf = block.find('\n');
    std::string_view line = block.substr(0, lf);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.starts_with("event:")) {
      name = trim_ws(line.substr(6));
    } else if (line.starts_with("data:")) {
      auto value = line.substr(5);
      if (value.starts_with(' ')) value.remove_prefix(1);
      data.push_back(value);
    }
    if (lf == std::string_view::npos) break;
    block.remove_prefix(lf + 1);
  }
  if (name == "done") {
    event = {SseEvent::Kind::done, {}};
    return true;
  }
  if (name == "error") {
    event = {SseEvent::Kind::provider_error, {}};
    return true;
  }
  if (name != "message" || data.empty()) return false;
  std::string text;
  for (std::size_t i = 0; i < data.size(); ++i) {
    if (i) text.push_back('\n');
    text.append(data[i]);
  }
  if (text.empty()) return false;
  event = {SseEvent::Kind::text, std::move(text)};
  return true;
}

SseFeed SseParser::overflow() {
  // Swapping with an empty string gives the memory back, which clear() need not do.
  std::string().swap(buffer_);
  start_ = 0;
  scan_ = 0;
  SseFeed out;
  out.too_large = true;
  return out;
}

SseFeed SseParser::feed(std::string_view bytes) {
  SseFeed out;
  buffer_.append(bytes);
  for (;;) {
    std::string_view rest(buffer_.data() + start_, buffer_.size() - start_);
    // Neither boundary can start before scan_: earlier positions were searched already.
    auto lflf = rest.find("\n\n", scan_);
    auto crlf = rest.find("\r\n\r\n", scan_);
    if (lflf == std::string_view::npos && crlf == std::string_view::npos) {
      // Up to 3 bytes of a 4-byte boundary may already be here: "data: a\r\n\r" has 10 bytes, so
      // the next search starts at 7, on the first \r.
      scan_ = rest.size() >= 3 ? rest.size() - 3 : 0;
      break;
    }
    std::size_t at;
    std::size_t width;
    if (crlf != std::string_view::npos && (lflf == std::string_view::npos || crlf < lflf)) {
      at = crlf;
      width = 4;
    } else {
      at = lflf;
      width = 2;
    }
    std::string_view block = rest.substr(0, at);
    if (block.size() > kMaxSseEventBytes) return overflow();
    start_ += at + width;
    scan_ = 0;
    // Checked per block, not per feed, since the input may be split inside a character.
    if (!utf8::is_valid(block)) {
      out.events.clear();
      out.invalid_utf8 = true;
      return out;
    }
    SseEvent event;
    if (parse_sse_block(block, event)) out.events.push_back(std::move(event));
  }
  if (pending() > kMaxSseEventBytes) return overflow();
  // Drop parsed bytes from the front once they are the larger part of the buffer, so many small
  // events and one large event both cost linear time.
  if (start_ > 0 && start_ >= buffer_.size() / 2) {
    buffer_.erase(0, start_);
    start_ = 0;
  }
  return out;
}

}  // namespace virel::coach
