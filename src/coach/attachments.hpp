// Questions about a finished meeting with attached files, and fetching an attachment back (its
// extracted text, or its bytes for showing an image). Files arrive as base64 text from the page;
// every check (window, ids, count, contract, token, sizes, decoding, media types) runs before
// anything is sent, so a refused question sends nothing. All three are for the home window only.
// They block: run them on a blocking thread.
#pragma once
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "coach/records_port.hpp"

namespace virel::coach {

struct AttachmentUpload {
  std::string name;
  std::string data_base64;
  std::string media_type;
};

inline constexpr std::size_t kMaxAttachmentFiles = 5;
inline constexpr std::size_t kMaxAttachmentBytes = 20u * 1024 * 1024;           // each, decoded
inline constexpr std::size_t kMaxAttachmentBase64 = 27'962'032;                  // each, before decoding
inline constexpr std::size_t kMaxAttachmentsTotal = 50u * 1024 * 1024;          // all, decoded
inline constexpr std::chrono::seconds kFullContextAskTimeout{660};
inline constexpr std::chrono::seconds kPlainAskTimeout{300};
inline constexpr std::chrono::seconds kAttachmentFetchTimeout{60};

// `type/subtype` of RFC 9110 tokens with optional `;name=value` parameters (value a token or a
// quoted string), no control characters anywhere.
bool valid_media_type(std::string_view text);

// A file name as it may travel in a form part: control characters (NUL included) percent-encoded,
// everything else as given (the HTTP layer escapes quotes and line breaks itself).
std::string form_file_name(std::string_view name);

// The question goes to …/ask-with-attachments (plain) or …/ask-with-attachments/full-context
// (contextContract "full-v1" with a clientRequestId; its answer needs a valid context receipt).
Result<Json> meeting_ask_with_attachments(const RecordsPort& port, const std::string& window, const std::string& meeting_id,
                                          const std::string& question, const std::string& user_mode,
                                          std::vector<AttachmentUpload> files, const std::optional<std::string>& contract,
                                          const std::optional<std::string>& client_request_id);

Result<Json> meeting_attachment_text(const RecordsPort& port, const std::string& window, const std::string& meeting_id,
                                     const std::string& attachment_id);

// The attachment's bytes as standard base64; more than 20 MiB is refused, read or announced.
Result<std::string> meeting_attachment_content(const RecordsPort& port, const std::string& window,
                                               const std::string& meeting_id, const std::string& attachment_id);

}  // namespace virel::coach
