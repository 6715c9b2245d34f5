// account_deletion_api_request: the only way the account-deletion conversation (preflight, start,
// status, resume) leaves the program. It admits exactly those four requests, demands an
// idempotency key on the start and only there, attaches a fresh re-authentication token to the
// start, and once the service reports the deletion completed removes the owner's local meeting
// data before answering. Blocks: run it on a blocking thread.
#pragma once
#include <optional>
#include <string>

#include "coach/records_port.hpp"

namespace virel::coach {

// 16 to 128 ASCII letters, digits, "_" or "-".
bool valid_idempotency_key(std::string_view key);

Result<Json> account_deletion_api_request(const RecordsPort& port, const std::string& window, const std::string& method,
                                          const std::string& path, const std::optional<Json>& body,
                                          const std::optional<std::string>& idempotency_key);

}  // namespace virel::coach
