// What the coach reports it used as a question's context, and the check that the whole meeting
// went into it. Shared by the coach stream's recovery and the meetings proxy's full-context asks.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace virel::coach {

struct CoachContextReceipt {
  std::string version;
  std::string mode;
  std::string snapshot_sha256;
  bool complete = false;
};

// Reads a receipt from a JSON value: an object with the text keys `version`, `mode`,
// `snapshot_sha256` and the boolean `complete` (other keys are ignored). Nothing when a key is
// missing or of another type, or when the value is not an object.
std::optional<CoachContextReceipt> read_context_receipt(const nlohmann::json& value);
std::optional<CoachContextReceipt> read_context_receipt(const nlohmann::ordered_json& value);

// Version "full-v1", mode "full_pass" or "full", a 64-character lower-case hexadecimal snapshot
// digest and complete true.
bool context_receipt_valid(const CoachContextReceipt& receipt);

// A JSON value (null, absent keys and wrong types included) read as a receipt and checked.
bool context_receipt_valid(const nlohmann::json& value);
bool context_receipt_valid(const nlohmann::ordered_json& value);

}  // namespace virel::coach
