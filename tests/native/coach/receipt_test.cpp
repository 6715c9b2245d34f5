/*
 * Checks which context receipts count as proof of a complete full-v1 context. Each table row
 * alters a valid receipt or replaces it outright, and the verdict is compared for both nlohmann
 * JSON types.
 */
#include <gtest/gtest.h>

#include <string>

#include "coach/context_receipt.hpp"

namespace {

using virel::coach::context_receipt_valid;
using Json = nlohmann::json;

// A SHA-256 digest is 32 bytes, so its hex form has 64 characters.
const std::string kDigest(64, 'a');

// Starts from a valid receipt and applies the patch on top, so a rejected row built with one
// change fails for that change alone.
Json receipt(Json patch = Json::object()) {
  Json r = {{"version", "full-v1"}, {"mode", "full"}, {"snapshot_sha256", kDigest}, {"complete", true}};
  for (auto& [key, value] : patch.items()) {
    // The text <remove> erases the key, which a patch could not otherwise express; a null would
    // leave the key present.
    if (value.is_string() && value == "<remove>") r.erase(key);
    else r[key] = value;
  }
  return r;
}

TEST(ContextReceipt, AcceptsOnlyTheFullContractWithACompleteLowerHexSnapshot) {
  struct Case {
    const char* name;
    Json value;
    bool valid;
  };
  const Case cases[] = {
      {"mode full", receipt(), true},
      {"mode full_pass", receipt({{"mode", "full_pass"}}), true},
      {"digits and letters", receipt({{"snapshot_sha256", std::string(32, '0') + std::string(32, 'f')}}), true},
      {"extra keys ignored", receipt({{"extra", 1}}), true},
      {"other mode", receipt({{"mode", "partial"}}), false},
      {"mode case", receipt({{"mode", "Full"}}), false},
      {"other version", receipt({{"version", "full-v2"}}), false},
      {"upper-case digest", receipt({{"snapshot_sha256", std::string(64, 'A')}}), false},
      {"63 characters", receipt({{"snapshot_sha256", std::string(63, 'a')}}), false},
      {"65 characters", receipt({{"snapshot_sha256", std::string(65, 'a')}}), false},
      {"non-hex letter", receipt({{"snapshot_sha256", std::string(63, 'a') + "g"}}), false},
      {"incomplete", receipt({{"complete", false}}), false},
      {"complete as text", receipt({{"complete", "true"}}), false},
      {"no version", receipt({{"version", "<remove>"}}), false},
      {"no mode", receipt({{"mode", "<remove>"}}), false},
      {"no digest", receipt({{"snapshot_sha256", "<remove>"}}), false},
      {"no complete", receipt({{"complete", "<remove>"}}), false},
      {"version not text", receipt({{"version", 1}}), false},
      {"null", Json(nullptr), false},
      {"array", Json::array({receipt()}), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(context_receipt_valid(c.value), c.valid) << c.name;
    // Parsing the dump again gives the same value as ordered_json, so the validator must accept
    // both types and judge them alike.
    EXPECT_EQ(context_receipt_valid(nlohmann::ordered_json::parse(c.value.dump())), c.valid) << c.name << " (ordered)";
  }
}

}  // namespace
