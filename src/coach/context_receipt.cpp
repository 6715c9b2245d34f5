/*
 * Reads the receipt that came with a full-context answer and checks its fields. One template
 * serves both JSON types, so plain and ordered values follow the same rules.
 */
#include "coach/context_receipt.hpp"

namespace virel::coach {
namespace {

template <class J>
std::optional<CoachContextReceipt> read_receipt(const J& value) {
  if (!value.is_object()) return std::nullopt;
  // Points into `value` without copying; the texts are copied when the receipt is built.
  auto text = [&](const char* key) -> const std::string* {
    auto it = value.find(key);
    if (it == value.end() || !it->is_string()) return nullptr;
    return it->template get_ptr<const std::string*>();
  };
  const std::string* version = text("version");
  const std::string* mode = text("mode");
  const std::string* digest = text("snapshot_sha256");
  auto complete = value.find("complete");
  if (!version || !mode || !digest || complete == value.end() || !complete->is_boolean()) return std::nullopt;
  return CoachContextReceipt{*version, *mode, *digest, complete->template get<bool>()};
}

bool lower_hex_digest(const std::string& text) {
  // A SHA-256 digest has 32 bytes, written as 64 digits. Only this form is checked; the digest is
  // not compared with any content here.
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace

std::optional<CoachContextReceipt> read_context_receipt(const nlohmann::json& value) { return read_receipt(value); }
std::optional<CoachContextReceipt> read_context_receipt(const nlohmann::ordered_json& value) {
  return read_receipt(value);
}

bool context_receipt_valid(const CoachContextReceipt& receipt) {
  // All four conditions must hold: a receipt with the right version, mode and digest still fails
  // when `complete` is false.
  return receipt.version == "full-v1" && (receipt.mode == "full_pass" || receipt.mode == "full") &&
         lower_hex_digest(receipt.snapshot_sha256) && receipt.complete;
}

bool context_receipt_valid(const nlohmann::json& value) {
  // A value that can't be read as a receipt counts as invalid, so callers need no check of their
  // own.
  auto receipt = read_receipt(value);
  return receipt && context_receipt_valid(*receipt);
}

bool context_receipt_valid(const nlohmann::ordered_json& value) {
  auto receipt = read_receipt(value);
  return receipt && context_receipt_valid(*receipt);
}

}  // namespace virel::coach
