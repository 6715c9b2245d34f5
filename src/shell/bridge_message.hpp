// Text that crosses the bridge between the pages and the program, in both directions.
//
// In: a page's message (and a second launch's hand-over) is outside text. Its size and the
// nesting depth of its arrays and objects are checked on the raw text, before anything is parsed
// into a tree, so that a message of a few hundred kilobytes of brackets cannot exhaust the stack
// of the thread that copies, walks or frees the tree.
// Out: answers and events are serialised lossily: a byte that is not valid UTF-8 (a path quoted
// in an error text, say) becomes U+FFFD instead of failing inside a main-loop callback. The
// serialiser recurses once per level, on the main thread: a tree deeper than
// json::kMaxJsonTreeDepth is never serialised (documents the program reads are refused far
// sooner, but a tree is checked here whatever its source).
#pragma once
#include <cstddef>
#include <string>
#include <string_view>

#include "runtime/json.hpp"
#include "runtime/result.hpp"
#include "shell/reply.hpp"

namespace virel::shell {

// The size limit sits above the largest messages the pages send, so that the commands answer
// those with their own texts instead of this check cutting them off:
// - a question with five attachments, each file's base64 text at the 27,962,032 characters (20 MiB
//   decoded) that the attachment command still reads and judges itself;
// - a full-context coach call with its 64 MiB transcript, even if JSON escaping doubled every
//   byte of it (line breaks and quotes become two-byte sequences);
// plus room for the rest of the message (question, names, the other arguments).
inline constexpr std::size_t kLargestAttachmentsMessageText = 5 * std::size_t{27'962'032};
inline constexpr std::size_t kLargestTranscriptMessageText = 2 * (std::size_t{64} << 20);
inline constexpr std::size_t kBridgeEnvelopeAllowance = std::size_t{16} << 20;
inline constexpr std::size_t kMaxBridgeMessageBytes =
    (kLargestAttachmentsMessageText > kLargestTranscriptMessageText ? kLargestAttachmentsMessageText
                                                                    : kLargestTranscriptMessageText) +
    kBridgeEnvelopeAllowance;
inline constexpr std::size_t kMaxBridgeNesting = json::kMaxJsonDepth;

// The deepest nesting of arrays and objects in `text` (brackets inside strings do not count);
// stops counting once `limit` is passed and returns limit + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t limit);

// Parses one JSON document after the size and nesting checks. Errors are valid UTF-8:
// "message too large (N bytes, at most M)", "nested deeper than 128 levels", or the parser's
// detail.
Result<Json> parse_bridge_json(std::string_view text, std::size_t max_bytes = kMaxBridgeMessageBytes);

// Compact JSON text with every invalid UTF-8 sequence replaced by U+FFFD; never throws. A value
// nested deeper than json::kMaxJsonTreeDepth reads "null".
std::string bridge_text(const Json& value);

// The text of a command's answer to a page, {"ok": ok, "value": answer}. An answer too deep to
// serialise (deeper than json::kMaxJsonTreeDepth - 1, for the wrapper's own level) becomes a
// rejection: {"ok":false,"value":"answer nested deeper than 511 levels"}.
std::string bridge_reply_text(bool ok, Json answer);

}  // namespace virel::shell
