// Attempt receipts: the backend's account of one relay attempt, checked and turned back into
// result messages so an attempt whose words never reached the windows can still be journalled
// and shown.
#pragma once
#include <cstdint>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/clock.hpp"
#include "runtime/result.hpp"
#include "stt/backend_access.hpp"

namespace virel::stt {

// had_results, or "STT attempt receipt identity does not match" / "STT attempt completion is not confirmed".
Result<bool> check_attempt_receipt(const nlohmann::json& receipt, std::string_view attempt_id);

struct RecoveredReceipt {
  std::vector<nlohmann::json> messages;  // the pages' frames in order, then the closing "finished"
  bool had_results = false;
};

// Pages through GET {origin}/api/stt/attempts/{id}?include_snapshot=true&after_token_id=N within 10 s
// and at most 100 polls ("open" answers are polled again 100 ms later).
Result<RecoveredReceipt> recover_attempt_receipt(const BackendAccess& access, runtime::Clock& clock,
                                                 std::string_view attempt_id, std::uint64_t sent_audio_ms);

}  // namespace virel::stt
