// The knowledge-base commands of a profile: list its documents, show its storage use, upload a
// document, delete one and read one's extracted text. Each validates its ids before any network
// work, makes one authenticated request (the upload may try twice after a transport failure),
// reads a small JSON record and hands back the same record (its keys in record order, unknown keys
// dropped); every failure is one Russian user text. They block: run them on a blocking thread.
#pragma once
#include <chrono>
#include <string>
#include <string_view>

#include "coach/records_port.hpp"

namespace virel::coach {

inline constexpr std::chrono::seconds kKbUploadWindow{300};
inline constexpr std::chrono::nanoseconds kKbRetryPause{1'500'000'000};
inline constexpr std::chrono::seconds kKbMinimumTimeLeft{5};

// The upload's media type from the text after the name's last ".".
std::string kb_media_type(std::string_view name);

// The user text for a non-2xx answer (logs "kb: backend non-2xx" first).
std::string kb_backend_error(long status, std::string_view body);

Result<Json> kb_list(const RecordsPort& port, const std::string& profile_id);
Result<Json> kb_usage(const RecordsPort& port, const std::string& profile_id);
Result<Json> kb_doc_text(const RecordsPort& port, const std::string& doc_id, const std::string& profile_id);
Result<Json> kb_delete(const RecordsPort& port, const std::string& doc_id, const std::string& profile_id);
Result<Json> kb_upload(const RecordsPort& port, const std::string& name, const std::string& data_base64,
                       const std::string& profile_id);

}  // namespace virel::coach
