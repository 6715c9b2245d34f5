// Shared fixture of the meeting lifecycle tests: a private journal registry (temporary data folder,
// memory credential store, a settable session owner) and an AppState.
#pragma once
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/app_state.hpp"
#include "journal_test_support.hpp"
#include "meeting/recovery_registry.hpp"
#include "platform/credential_store.hpp"

namespace virel::meeting::testing {

// Sets up a recovery registry over a throwaway folder, an in-memory credential store and an owner
// that a test can replace. The registry asks for the folder, the store and the owner through
// lambdas that capture this, so a changed owner is seen at its next lookup. Tests open a journal
// through the registry and then read or append under the mutex of the shared handle, because
// another thread may hold the same journal.
class LifecycleTest : public ::testing::Test {
 protected:
  TempFolder folder;
  std::shared_ptr<platform::MemoryCredentialStore> store = std::make_shared<platform::MemoryCredentialStore>();
  Result<std::string> owner = std::string("user-1");
  AppDataDirSource data_dir = [this]() -> Result<std::filesystem::path> { return folder.path() / "data"; };
  // Must stay below data_dir: members are initialised in declaration order, and this initialiser
  // reads it.
  RecoveryRegistry registry{RecoveryRegistry::Environment{
      data_dir, [this] { return std::static_pointer_cast<platform::CredentialStore>(store); },
      [this] { return owner; }, posix_journal_files()}};
  std::shared_ptr<core::AppState> state = std::make_shared<core::AppState>();

  std::filesystem::path journal_path(const std::string& meeting, const std::string& who = "user-1") {
    return folder.path() / "data" / kRecoveryFolderName / recovery_owner_hash(who) / (meeting + ".journal");
  }
  RecoveryJournalHandle open(const std::string& meeting) {
    auto handle = registry.open("user-1", meeting);
    EXPECT_TRUE(handle.has_value()) << handle.error();
    return handle ? *handle : nullptr;
  }
  // The assertion ends only this helper, so a failed append marks the test as failed but its body
  // goes on.
  void append(const RecoveryJournalHandle& journal, const Json& record) {
    std::lock_guard guard(journal->mutex);
    auto appended = append_recovery_record(journal->journal, record);
    ASSERT_TRUE(appended) << appended.error();
  }
  // Hands out a copy made under the lock, which the caller can inspect after the mutex is free.
  RecoveryMeetingState snapshot(const RecoveryJournalHandle& journal) {
    std::lock_guard guard(journal->mutex);
    return journal->journal.meeting_state;
  }
  void set_current(const std::optional<std::string>& meeting) {
    state->with([&](core::AppStateFields& f) { f.current_meeting_id = meeting; });
  }
};

// A capture-v2 result message of the speech-to-text relay.
inline Json relay_result(const std::string& type, const std::string& stream, Json tokens = Json::array(),
                         Json revision = nullptr) {
  return Json{{"type", type}, {"timeline", "capture-v2"}, {"stream_id", stream},
              {"content_cleared_at", std::move(revision)}, {"tokens", std::move(tokens)}};
}

}  // namespace virel::meeting::testing

