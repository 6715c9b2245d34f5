// A writer killed at random moments: a child process appends records to a journal and reports every
// append that returned success through a pipe; the parent kills it with SIGKILL after a random delay,
// then reads the journal back. Every read must succeed, give exactly the records 0..k-1 of the
// writer's deterministic sequence (a prefix), and k must cover every acknowledged record. The child
// compacts often (low threshold), so kills also land inside compactions, and records vary in size
// so that large writes can be cut by the kill. A killed process leaves its written data in the page
// cache, so the test runs in memory-backed /dev/shm when there is one (flushes cost nothing there).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "journal_test_support.hpp"
#include "meeting/recovery_journal.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

// The token of sequence number n, identical in writer and checker.
Json sequence_token(std::uint64_t n) {
  const std::size_t size = (n % 11 == 0) ? 64'000 : (n % 3 == 0 ? 600 : 20);
  return Json{{"text", std::string(size, static_cast<char>('a' + n % 26))},
              {"event_id", "ev:" + std::to_string(n)},
              {"segment_id", std::string(kStreamA) + ":" + std::to_string(n)},
              {"recording_ms", n * 10}};
}

[[noreturn]] void run_writer(const std::filesystem::path& path, const crypto::Bytes& key, const std::string& aad,
                             std::uint64_t next, int report_fd) {
  auto journal = read_recovery_journal(path, key, aad);
  if (!journal) _exit(2);
  for (std::uint64_t n = next;; ++n) {
    // Compact after every 256 KiB of growth (a compaction raises the threshold to 16 MiB again), so
    // that kills also land inside compactions.
    if (journal->compact_threshold >= kDefaultCompactThreshold)
      journal->compact_threshold = std::filesystem::file_size(path) + 256 * 1024;
    Json record = (n % 5 == 4) ? Json{{"duration_sec", n}, {"finish_requested", false}, {"type", "checkpoint"}}
                               : Json{{"channel", "M"}, {"clear_revision", nullptr}, {"stream_id", kStreamA},
                                      {"tokens", Json::array({sequence_token(n)})}, {"type", "frame"}};
    if (!append_recovery_record(*journal, record)) _exit(3);
    if (::write(report_fd, &n, sizeof n) != static_cast<ssize_t>(sizeof n)) _exit(4);
  }
}

// Reads every acknowledgement until the pipe closes; returns the highest (or -1 for none).
std::int64_t drain_acknowledgements(int fd) {
  std::int64_t highest = -1;
  std::uint64_t n = 0;
  for (;;) {
    ssize_t got = ::read(fd, &n, sizeof n);
    if (got == static_cast<ssize_t>(sizeof n)) {
      highest = std::max<std::int64_t>(highest, static_cast<std::int64_t>(n));
      continue;
    }
    if (got < 0 && errno == EINTR) continue;
    return highest;
  }
}

TEST(JournalCrash, KilledWritersLeaveAReadablePrefixWithEveryAcknowledgedRecord) {
  const bool shm = std::filesystem::is_directory("/dev/shm") && ::access("/dev/shm", W_OK) == 0;
  TempFolder folder(shm ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path());
  const crypto::Bytes key = fixed_key(9);
  const std::string aad = recovery_associated_data(recovery_owner_hash("crash-owner"), kMeetingA);
  std::mt19937 random(20240501);
  std::uniform_int_distribution<int> delay_us(0, 8'000);

  std::filesystem::path path;
  std::uint64_t durable = 0;  // records 0..durable-1 are in the journal
  int kills_with_progress = 0;
  const int rounds = 60;
  const int rounds_per_journal = 3;
  for (int round = 0; round < rounds; ++round) {
    if (round % rounds_per_journal == 0) {
      path = folder.path() / ("journal-" + std::to_string(round / rounds_per_journal) + ".journal");
      durable = 0;
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(fds[0]);
      run_writer(path, key, aad, durable, fds[1]);
    }
    ::close(fds[1]);
    // Wait for the first acknowledgement (the child has opened the journal), then a random delay.
    pollfd ready{fds[0], POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 10'000), 1) << "writer never acknowledged a record";
    ::usleep(static_cast<useconds_t>(delay_us(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended on its own with " << status;
    const std::int64_t acknowledged = drain_acknowledgements(fds[0]);
    ::close(fds[0]);

    auto journal = read_recovery_journal(path, key, aad);
    ASSERT_TRUE(journal.has_value()) << "round " << round << ": " << journal.error();
    const auto& state = journal->meeting_state;
    // Frames carry the sequence numbers not divisible-by-5-minus-one; checkpoints carry the rest.
    std::uint64_t k = 0;
    for (;; ++k) {
      if (k % 5 == 4) continue;
      auto it = state.events.find("ev:" + std::to_string(k));
      if (it == state.events.end()) break;
      Json expected = sequence_token(k);
      expected["channel"] = "M";
      ASSERT_TRUE(same_token_json(it->second, expected)) << "record " << k << " differs";
    }
    // Nothing beyond the prefix (no gaps).
    std::size_t frames_in_prefix = 0;
    for (std::uint64_t i = 0; i < k; ++i) frames_in_prefix += (i % 5 != 4);
    ASSERT_EQ(state.events.size(), frames_in_prefix) << "round " << round << ": records after a gap";
    // Every checkpoint followed by a present frame was applied (duration is capped at four hours).
    std::uint64_t last_checkpoint = 0;
    for (std::uint64_t i = 0; i + 1 < k; ++i)
      if (i % 5 == 4) last_checkpoint = i;
    ASSERT_GE(state.duration_sec, std::min<std::uint64_t>(last_checkpoint, kMaxRecoveryDurationSec));
    // Every acknowledged record is there: the prefix reaches past the highest acknowledgement.
    if (acknowledged >= 0) {
      const auto acked = static_cast<std::uint64_t>(acknowledged);
      // A trailing checkpoint is only visible through the duration; a frame through its event.
      if (acked % 5 == 4) {
        ASSERT_GE(k, acked) << "round " << round;
        ASSERT_GE(state.duration_sec, std::min<std::uint64_t>(acked, kMaxRecoveryDurationSec));
      } else {
        ASSERT_GT(k, acked) << "round " << round << ": acknowledged record " << acked << " missing";
      }
    }
    if (k > durable) ++kills_with_progress;
    // Go on from the first missing frame; a checkpoint just before it may be missing too: rewrite it.
    durable = (k > 0 && (k - 1) % 5 == 4) ? k - 1 : k;
  }
  EXPECT_GT(kills_with_progress, rounds / 2);
  int interrupted_compactions = 0;
  // Left-over temporary files of interrupted compactions are never taken for journals.
  for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
    if (entry.path().extension() != ".journal") {
      ++interrupted_compactions;
      EXPECT_EQ(entry.path().extension().string().rfind(".compact-", 0), 0u) << entry.path();
    }
  RecordProperty("interrupted_compactions", interrupted_compactions);
}

}  // namespace
}  // namespace virel::meeting
