// Who a recovery journal belongs to and how it is named and keyed.
//
// The owner is the signed-in user's id (the id_token's `sub`). On disk and in the credential store it
// appears only as owner_hash, the lower-case hex SHA-256 of its UTF-8 bytes. Journals of one owner lie
// in <app data>/meeting-recovery-v1/<owner_hash>/<meeting_id>.journal and share one 32-byte key,
// stored (standard base64) in the credential store under service "virel-assistant-meeting-recovery",
// account owner_hash. The key is created on first use and never logged or written anywhere else.
#pragma once
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/credential_store.hpp"
#include "runtime/crypto.hpp"
#include "runtime/result.hpp"

namespace virel::meeting {

inline constexpr const char* kRecoveryKeyService = "virel-assistant-meeting-recovery";
inline constexpr const char* kRecoveryFolderName = "meeting-recovery-v1";

// Looks up the application-data folder (platform::app_data_dir in the program).
using AppDataDirSource = std::function<Result<std::filesystem::path>()>;

std::string recovery_owner_hash(std::string_view owner);

// A canonical UUID text (8-4-4-4-12 hex digits of either case). Ids are used exactly as given.
bool is_recovery_meeting_id(std::string_view meeting_id);

// "<owner_hash>/<meeting_id>": the associated data of every record and the registry key.
std::string recovery_associated_data(std::string_view owner_hash, std::string_view meeting_id);

// The owner's journal folder, created (with its parents) when missing.
Result<std::filesystem::path> recovery_journal_dir(const AppDataDirSource& app_data_dir, std::string_view owner);
Result<std::filesystem::path> recovery_owner_dir(const AppDataDirSource& app_data_dir, std::string_view owner_hash);

// Loads the owner's journal key, creating and storing a new random one when there is no entry.
// Errors: "invalid recovery key size", "recovery key generation failed",
// "recovery key store unavailable: <cause>", or the base64 decoder's / the store's own text.
Result<crypto::Bytes> load_recovery_key(platform::CredentialStore& store, std::string_view owner_hash);

}  // namespace virel::meeting
