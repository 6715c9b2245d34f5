// Turns the coach's event-stream bytes into answer events. Bytes arrive in arbitrary pieces;
// blocks end at LF LF or CR LF CR LF (whichever starts first), lines at LF with one trailing CR
// removed. Each feed() returns the events completed by that piece, in order.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace virel::coach {

// Largest event block (and largest run of bytes without a block boundary) the parser holds. An
// answer chunk is a few hundred bytes; a stream that goes this far without a blank line is not
// an answer stream, and buffering it would only grow the program and then stall the overlay.
inline constexpr std::size_t kMaxSseEventBytes = 8u << 20;

struct SseEvent {
  enum class Kind { text, done, provider_error };
  Kind kind = Kind::text;
  std::string text;  // answer text (kind text only; never empty)
  friend bool operator==(const SseEvent&, const SseEvent&) = default;
};

struct SseFeed {
  std::vector<SseEvent> events;
  // A completed block was not valid UTF-8: the stream has failed, and `events` is empty (events
  // parsed earlier in the same piece are not delivered).
  bool invalid_utf8 = false;
  // A block, or the bytes still waiting for a boundary, exceeded kMaxSseEventBytes: the stream has
  // failed, and `events` is empty, as for invalid UTF-8. The parser holds nothing more after it.
  bool too_large = false;
};

class SseParser {
 public:
  SseFeed feed(std::string_view bytes);
  // Bytes received but not yet part of a complete block.
  std::size_t pending() const { return buffer_.size() - start_; }

 private:
  SseFeed overflow();
  std::string buffer_;
  std::size_t start_ = 0;  // the unparsed bytes begin here
  std::size_t scan_ = 0;   // no boundary starts before this offset (from start_)
};

// One block (without its boundary) as an event; false when it yields nothing.
bool parse_sse_block(std::string_view block, SseEvent& event);

}  // namespace virel::coach
