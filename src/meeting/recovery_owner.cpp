// Owner identity, journal folder and journal key (see recovery_owner.hpp).
#include "meeting/recovery_owner.hpp"

#include "meeting/journal_files.hpp"
#include "runtime/uuid.hpp"
#include "runtime/utf8.hpp"

namespace virel::meeting {

std::string recovery_owner_hash(std::string_view owner) { return crypto::sha256_hex(owner); }

bool is_recovery_meeting_id(std::string_view meeting_id) { return uuid::is_uuid_text(meeting_id); }

// The hash is hex and holds no slash, so the first "/" ends the owner part. The repair pass splits
// registry keys at that point.
std::string recovery_associated_data(std::string_view owner_hash, std::string_view meeting_id) {
  std::string text;
  text.reserve(owner_hash.size() + 1 + meeting_id.size());
  text.append(owner_hash).append("/").append(meeting_id);
  return text;
}

Result<std::filesystem::path> recovery_owner_dir(const AppDataDirSource& app_data_dir, std::string_view owner_hash) {
  auto root = app_data_dir();
  if (!root) return fail(root.error());
  const std::filesystem::path folder = *root / kRecoveryFolderName / std::string(owner_hash);
  if (auto made = create_private_folders(folder); !made) return fail(made.error());
  return folder;
}

Result<std::filesystem::path> recovery_journal_dir(const AppDataDirSource& app_data_dir, std::string_view owner) {
  return recovery_owner_dir(app_data_dir, recovery_owner_hash(owner));
}

Result<crypto::Bytes> load_recovery_key(platform::CredentialStore& store, std::string_view owner_hash) {
  const std::string account(owner_hash);
  auto stored = store.read(kRecoveryKeyService, account);
  // A failed read ends here and is not taken for a missing entry: a new key written over the
  // stored one would leave the owner's existing journals unreadable.
  if (!stored) return fail("recovery key store unavailable: " + stored.error());
  if (stored->has_value()) {
    auto key = crypto::base64_decode(**stored);
    if (!key) return fail(key.error());
    // A stored value that decodes to the wrong length is an error, and the entry is left as it is
    // instead of being replaced.
    if (key->size() != crypto::kAesKeyBytes) return fail("invalid recovery key size");
    return key;
  }
  auto key = crypto::random_bytes(crypto::kAesKeyBytes);
  if (!key) return fail("recovery key generation failed");
  // The key is handed out only once the store has accepted it. A journal written under an unsaved
  // key could not be read after a restart.
  if (auto written = store.write(kRecoveryKeyService, account, crypto::base64_encode(*key)); !written)
    return fail(written.error());
  return key;
}

}  // namespace virel::meeting
