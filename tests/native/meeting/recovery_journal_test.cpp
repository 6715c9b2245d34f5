// The journal file: exact record bytes, reading back (torn tails, damaged files, limits), appends,
// the "needs reopening" state and its repair, compaction and reset after acknowledgement.
#include <gtest/gtest.h>

#include "../support/log_capture.hpp"
#include "journal_test_support.hpp"
#include "meeting/recovery_journal.hpp"

namespace virel::meeting {
namespace {

using namespace testing;

// Checks that the state a meeting holds in memory can be rebuilt from its encrypted journal file,
// also after failures injected through FaultyFiles. An append updates meeting_state and writes one
// record: a four-byte little-endian length, a 12-byte nonce, the ciphertext and a 16-byte tag. A
// failed write sets needs_reopen and leaves the record in pending_records until a reopening or a
// reset brings file and memory together again. Reading cuts off an unfinished tail but refuses
// damage and leaves the damaged file as it is. Compaction and reset write a new file and rename it
// over the old one.
void expect_same_state(const RecoveryMeetingState& a, const RecoveryMeetingState& b) {
  EXPECT_EQ(a.clear_revision, b.clear_revision);
  // Equal sizes plus a lookup of each event of a in b show that both sides hold the same ids.
  EXPECT_EQ(a.events.size(), b.events.size());
  for (const auto& [id, event] : a.events) {
    auto other = b.events.find(id);
    ASSERT_NE(other, b.events.end()) << id;
    EXPECT_TRUE(same_token_json(event, other->second)) << id;
  }
  EXPECT_EQ(a.streams, b.streams);
  EXPECT_EQ(a.duration_sec, b.duration_sec);
  EXPECT_EQ(a.capture_v2_seen, b.capture_v2_seen);
  EXPECT_EQ(a.finish_requested, b.finish_requested);
}

// Opens journals directly by path and key, without the registry. File operations go through
// FaultyFiles, whose counters show what was truncated and whose faults make a chosen step fail.
class JournalTest : public ::testing::Test {
 protected:
  TempFolder folder;
  crypto::Bytes key = fixed_key();
  std::string owner_hash = recovery_owner_hash("user-1");
  // The associated data ties each record to this owner and this meeting; it is authenticated but
  // not stored in the file.
  std::string aad = recovery_associated_data(owner_hash, kMeetingA);
  std::filesystem::path path = folder.path() / (std::string(kMeetingA) + ".journal");
  std::shared_ptr<FaultyFiles> files = std::make_shared<FaultyFiles>();

  Result<RecoveryJournal> read() { return read_recovery_journal(path, key, aad, files); }
  // On a failed read the test is marked as failed and gets an empty journal, so that the caller
  // need not check the result.
  RecoveryJournal open() {
    auto journal = read();
    EXPECT_TRUE(journal.has_value()) << journal.error();
    return journal ? std::move(*journal) : RecoveryJournal{};
  }
  // Decodes the raw file record by record. This shows the order, the number and any superseded
  // records, which the merged meeting_state hides.
  std::vector<Json> records() { return decode_records(read_bytes(path), key, aad); }
  void append_ok(RecoveryJournal& journal, const Json& record) {
    auto appended = append_recovery_record(journal, record);
    ASSERT_TRUE(appended.has_value()) << appended.error();
  }
};

TEST_F(JournalTest, GoldenRecordBytes) {
  // Reference bytes computed independently (AES-256-GCM of the same inputs by another library).
  crypto::Bytes nonce;
  // The nonce bytes 100 to 111 are 0x64 to 0x6f and can be seen in the expected hex right after
  // the length field.
  for (std::uint8_t b = 100; b < 112; ++b) nonce.push_back(b);
  auto text = serialize_recovery_record(checkpoint(42, true));
  ASSERT_TRUE(text);
  // The keys are in alphabetical order, which gives a record one fixed text and makes the sealed
  // bytes reproducible.
  EXPECT_EQ(*text, R"({"duration_sec":42,"finish_requested":true,"type":"checkpoint"})");
  EXPECT_EQ(aad.size(), 101u);
  auto sealed = seal_recovery_record(key, nonce, aad, *text);
  ASSERT_TRUE(sealed);
  // The text has 63 bytes, so the length field is 12 + 63 + 16 = 91, or 0x5b. It does not count
  // its own four bytes.
  EXPECT_EQ(crypto::hex_lower(*sealed),
            "5b0000006465666768696a6b6c6d6e6f3339ba130b8822f7510c009bbf0648c776f02a28ed059d1bd4b9f33a9ed2d02de79d25a4"
            "6e28ef768896541d893bbaaa3961ba84482f22438a9ec5b89ba3d8492612ef5fd5fcc30bbc0c58b5979af8");

  // The reader accepts exactly these bytes.
  write_bytes(path, std::string(sealed->begin(), sealed->end()));
  auto journal = open();
  EXPECT_EQ(journal.meeting_state.duration_sec, 42u);
  EXPECT_TRUE(journal.meeting_state.finish_requested);

  // AES-256 needs a key of 32 bytes; one byte less is refused before anything is sealed.
  EXPECT_EQ(seal_recovery_record(crypto::Bytes(31, 1), nonce, aad, *text).error(), "invalid recovery key");
}

TEST_F(JournalTest, ARecordCopiedIntoAnotherJournalFailsToAuthenticate) {
  auto journal = open();
  append_ok(journal, checkpoint(5, false));
  const std::string bytes = read_bytes(path);
  struct Case {
    std::string aad;
  };
  // Key and bytes stay the same; one round changes the meeting in the associated data, the other
  // the owner.
  for (const auto& other_aad : {recovery_associated_data(owner_hash, kMeetingB),
                                recovery_associated_data(recovery_owner_hash("user-2"), kMeetingA)}) {
    auto other = folder.path() / "other.journal";
    write_bytes(other, bytes);
    auto read = read_recovery_journal(other, key, other_aad, files);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), "recovery journal authentication failed");
    // A complete record that fails to authenticate is not a torn tail. Cutting it here would
    // destroy a journal that is valid in its own place.
    EXPECT_EQ(read_bytes(other), bytes);
  }
}

TEST_F(JournalTest, EveryRecordTypeRoundTrips) {
  auto journal = open();
  const std::vector<Json> written = {
      frame(kStreamA, "M", nullptr,
            Json::array({token("hello", "e1", 1200, std::string(kStreamA) + ":0"), token("wor"),
                         Json{{"text", "x"}, {"event_id", "e2"}, {"confidence", 0.75}, {"speaker", 2},
                              {"nested", {{"a", Json::array({1, "b", nullptr, true})}}}}})),
      frame(kStreamB, "K", nullptr, Json::array({token("привет", "e3", 3500), token("ünïcode draft")})),
      checkpoint(30, false),
      Json{{"capture_v2_seen", true}, {"duration_sec", 31}, {"finish_requested", true}, {"type", "checkpoint"}},
      reset_record("2024-05-01T10:00:00Z"),
      frame(kStreamA, "K", "2024-05-01T12:00:00+02:00", Json::array({token("after", "e4", 9000)})),
      frame(kStreamB, "K", "2024-05-01T10:00:00Z", Json::array()),
  };
  for (const auto& record : written) append_ok(journal, record);
  EXPECT_TRUE(journal.idle());

  auto on_disk = records();
  ASSERT_EQ(on_disk.size(), written.size());
  // The file keeps all seven records, including the words that the reset in the middle removed
  // from the state.
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(on_disk[i], written[i]) << i;

  auto reread = open();
  expect_same_state(reread.meeting_state, journal.meeting_state);
  // The later frames spell the same instant with +02:00 and with Z. The state keeps the spelling
  // from the reset and does not treat the other as a new revision.
  EXPECT_EQ(reread.meeting_state.clear_revision, "2024-05-01T10:00:00Z");
  // e1, e2 and e3 went with the reset; only e4, which came after it, is left.
  EXPECT_EQ(reread.meeting_state.events.size(), 1u);
  // The 31 seconds come from a checkpoint before the reset, so a reset record does not touch the
  // duration.
  EXPECT_EQ(reread.meeting_state.duration_sec, 31u);
  EXPECT_TRUE(reread.pending_records.empty());
  EXPECT_FALSE(reread.needs_reopen);
  EXPECT_EQ(reread.compact_threshold, kDefaultCompactThreshold);
}

TEST_F(JournalTest, TwoEqualRecordsHaveDifferentNoncesAndCiphertexts) {
  auto journal = open();
  append_ok(journal, checkpoint(1, false));
  const std::string first = read_bytes(path);
  append_ok(journal, checkpoint(1, false));
  const std::string both = read_bytes(path);
  // Equal texts give equal lengths, so the second record starts at first.size() and its fields can
  // be compared at the same offsets.
  ASSERT_EQ(both.size(), 2 * first.size());
  EXPECT_EQ(both.substr(0, 4), both.substr(first.size(), 4));
  // Bytes 4 to 15 are the nonce. AES-GCM loses its protection when a nonce is used twice with one
  // key, so each append needs a new one.
  EXPECT_NE(both.substr(4, 12), both.substr(first.size() + 4, 12));
  EXPECT_NE(both.substr(16), both.substr(first.size() + 16));
}

TEST_F(JournalTest, MissingAndTinyFilesReadAsEmptyJournals) {
  auto journal = open();
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 0u);
  EXPECT_EQ(journal.meeting_state.duration_sec, 0u);
  // A newly created file is empty already, so there must be no cut.
  EXPECT_EQ(files->truncations, 0);
  // One to three bytes cannot hold a length field, so they can only be the start of an interrupted
  // first write. Each of the three rounds adds one truncation.
  for (std::size_t n = 1; n <= 3; ++n) {
    write_bytes(path, std::string(n, '\x07'));
    auto tiny = open();
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << n;
    EXPECT_TRUE(tiny.meeting_state.events.empty());
  }
  EXPECT_EQ(files->truncations, 3);
}

TEST_F(JournalTest, ATornTailIsCutAndFlushed) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({token("one", "e1", 1000)})));
  append_ok(journal, checkpoint(7, true));
  // Everything up to this offset was written completely and has to survive each cut below.
  const std::uint64_t intact = std::filesystem::file_size(path);
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({token("two", "e2", 99'000)})));
  const std::string full = read_bytes(path);
  const std::size_t last = full.size() - intact;

  // The cuts fall inside the length field (1 and 3 bytes), right after it (4), four bytes into the
  // ciphertext (4 + 12 + 4 = 20) and one byte before the end of the record.
  for (std::size_t keep : {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{20}, last - 1}) {
    write_bytes(path, full.substr(0, intact + keep));
    files->truncations = 0;
    auto cut = open();
    EXPECT_EQ(files->truncations, 1) << keep;
    // The cut has to land exactly on the record boundary. One byte more would leave garbage in
    // front of the next append, one byte less would damage the checkpoint.
    EXPECT_EQ(files->last_truncation, intact) << keep;
    EXPECT_EQ(std::filesystem::file_size(path), intact) << keep;
    EXPECT_EQ(cut.meeting_state.events.size(), 1u);
    EXPECT_EQ(cut.meeting_state.duration_sec, 7u);
    EXPECT_TRUE(cut.meeting_state.finish_requested);
    // The journal goes on from the cut.
    append_ok(cut, checkpoint(8, false));
    // Had any torn byte been left, the new record would be unreadable; 8 instead of 7 shows that
    // it follows the checkpoint directly.
    EXPECT_EQ(open().meeting_state.duration_sec, 8u);
  }
}

TEST_F(JournalTest, AFinalRecordWithZeroedCiphertextIsATornTail) {
  auto journal = open();
  append_ok(journal, checkpoint(3, false));
  const std::uint64_t intact = std::filesystem::file_size(path);
  append_ok(journal, checkpoint(9, true));
  std::string bytes = read_bytes(path);
  // The value of the length field of the second record: its whole size without the four length
  // bytes.
  const std::size_t n = bytes.size() - intact - 4;
  // Ciphertext only (between nonce and tag) zeroed, then the whole body.
  for (bool whole_body : {false, true}) {
    std::string damaged = bytes;
    // With the ciphertext alone, the range starts after length and nonce, at intact + 16, and ends
    // 16 bytes before the end, in front of the tag. With the whole body it runs from intact + 4 to
    // the end of the file.
    const std::size_t from = intact + 4 + (whole_body ? 0 : 12);
    const std::size_t to = intact + 4 + n - (whole_body ? 0 : 16);
    std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(from), damaged.begin() + static_cast<std::ptrdiff_t>(to), '\0');
    write_bytes(path, damaged);
    auto cut = open();
    // After a power loss a file can already have its new length while the data still reads as
    // zeros. At the end of the file such a record is therefore cut and not reported as damage.
    EXPECT_EQ(std::filesystem::file_size(path), intact);
    EXPECT_EQ(cut.meeting_state.duration_sec, 3u);
  }

  // The same zeroed record followed by another record is damage, not a torn tail.
  std::string middle = bytes;
  std::fill(middle.begin() + static_cast<std::ptrdiff_t>(intact + 16), middle.end() - 16, '\0');
  // Appends a copy of the first record, so that the zeroed one is no longer the last. An
  // interrupted append cannot leave a record behind it, so the read has to fail.
  middle += bytes.substr(0, intact);
  write_bytes(path, middle);
  auto refused = read();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recovery journal authentication failed");
  EXPECT_EQ(read_bytes(path), middle);
}

TEST_F(JournalTest, ZerosFromARecordBoundaryToTheEndAreATornTail) {
  auto journal = open();
  append_ok(journal, checkpoint(3, false));
  // Used as a boundary in the cases. The two records differ by one byte, as false is one letter
  // longer than true.
  const std::size_t record = read_bytes(path).size();  // the first record
  append_ok(journal, checkpoint(5, true));
  const std::string intact = read_bytes(path);
  struct Case {
    const char* name;
    std::string bytes;
    std::size_t kept;  // bytes left after the read; npos: the read fails and changes nothing
  };
  const std::vector<Case> cases = {
      {"zeroed length field only", intact + std::string(4, '\0'), intact.size()},
      {"zeroed length field and a few bytes", intact + std::string(9, '\0'), intact.size()},
      {"a whole zeroed record", intact + std::string(record, '\0'), intact.size()},
      {"a zeroed page", intact + std::string(4096, '\0'), intact.size()},
      {"the second record zeroed", intact.substr(0, record) + std::string(record, '\0'), record},
      {"nothing but zeros", std::string(3 * record, '\0'), 0},
      {"zeros, then one stray byte", intact + std::string(40, '\0') + "x", std::string::npos},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(path, c.bytes);
    files->truncations = 0;
    auto read_back = read();
    // A single non-zero byte after the zeros means that this is not an unwritten tail. The zero
    // length is then an ordinary invalid record, and nothing may be cut.
    if (c.kept == std::string::npos) {
      ASSERT_FALSE(read_back);
      EXPECT_EQ(read_back.error(), "invalid recovery journal record");
      EXPECT_EQ(read_bytes(path), c.bytes);
      EXPECT_EQ(files->truncations, 0);
      continue;
    }
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(files->truncations, 1) << "cut and flushed";
    EXPECT_EQ(read_bytes(path), intact.substr(0, c.kept));
    // With both records kept the second checkpoint counts (5), with one the first (3), and an
    // emptied file starts at 0.
    EXPECT_EQ(read_back->meeting_state.duration_sec, c.kept == intact.size() ? 5u : c.kept == record ? 3u : 0u);
    // The journal goes on from the cut.
    append_ok(*read_back, checkpoint(8, false));
    EXPECT_EQ(open().meeting_state.duration_sec, 8u);
  }
}

TEST_F(JournalTest, DamageFailsTheReadAndLeavesTheFileUntouched) {
  auto journal = open();
  append_ok(journal, checkpoint(3, false));
  const std::string one = read_bytes(path);
  append_ok(journal, checkpoint(4, false));
  const std::string two = read_bytes(path);

  // Overwrites the four length bytes at the given offset, lowest byte first, and leaves the rest
  // of the record alone.
  auto with_length = [](std::string bytes, std::size_t at, std::uint32_t n) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((n >> (8 * i)) & 0xFF);
    return bytes;
  };
  auto flipped = [](std::string bytes, std::size_t at) {
    bytes[at] = static_cast<char>(bytes[at] ^ 0x01);
    return bytes;
  };
  // A record that authenticates but whose text is no record of ours.
  auto sealed_text = [&](const std::string& text) {
    auto sealed = seal_recovery_record(key, crypto::Bytes(12, 7), aad, text);
    EXPECT_TRUE(sealed);
    return sealed ? std::string(sealed->begin(), sealed->end()) : std::string();
  };
  struct Case {
    const char* name;
    std::string bytes;
    const char* error;
  };
  // Lengths 27 and 1,000,001 lie just outside the valid range: nonce and tag alone take 12 + 16 =
  // 28 bytes, and 1,000,000 is the largest. Of the flipped bytes, 4 is the first of the nonce, 20
  // lies in the ciphertext that starts at 16, one.size() - 1 ends the first tag, and two.size() -
  // 20 lies just before the last tag.
  const std::vector<Case> cases = {
      {"type is an array", two + sealed_text(R"({"type":["checkpoint"]})"), "invalid recovery record type"},
      {"type is a number", sealed_text(R"({"type":7})") + two, "invalid recovery record type"},
      {"length 27 at the end", two + with_length(std::string(4, '\0'), 0, 27), "invalid recovery journal record"},
      {"length 1,000,001 at the end", two + with_length(std::string(4, '\0'), 0, 1'000'001),
       "invalid recovery journal record"},
      {"length 27 in the middle", with_length(two, one.size(), 27), "invalid recovery journal record"},
      {"length 0 first", with_length(two, 0, 0), "invalid recovery journal record"},
      {"flipped nonce bit", flipped(two, 4), "recovery journal authentication failed"},
      {"flipped ciphertext bit", flipped(two, 20), "recovery journal authentication failed"},
      {"flipped tag bit", flipped(two, one.size() - 1), "recovery journal authentication failed"},
      {"flipped bit in the last record", flipped(two, two.size() - 20), "recovery journal authentication failed"},
  };
  for (const auto& c : cases) {
    write_bytes(path, c.bytes);
    files->truncations = 0;
    auto read_back = read();
    ASSERT_FALSE(read_back) << c.name;
    EXPECT_EQ(read_back.error(), c.error) << c.name;
    // The file may still hold readable records for a later attempt, so a refused read must not
    // shorten it.
    EXPECT_EQ(read_bytes(path), c.bytes) << c.name;
    EXPECT_EQ(files->truncations, 0) << c.name;
  }

  write_bytes(path, two);
  // A key of the right size but with other contents is noticed only when a record fails to
  // authenticate; the 16-byte key below is refused by its size.
  crypto::Bytes other_key = fixed_key(1);
  auto wrong_key = read_recovery_journal(path, other_key, aad, files);
  ASSERT_FALSE(wrong_key);
  EXPECT_EQ(wrong_key.error(), "recovery journal authentication failed");
  auto short_key = read_recovery_journal(path, crypto::Bytes(16, 0), aad, files);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), "invalid recovery key");
  EXPECT_EQ(read_bytes(path), two);
}

TEST_F(JournalTest, TheFileSizeLimitIsInclusive) {
  // Sparse files ending in one non-zero byte (so they are not a zero-filled torn tail): the exact
  // limit passes the size check and fails later on its zero length field.
  for (auto [size, error] : {std::pair<std::uint64_t, const char*>{kJournalFileLimit, "invalid recovery journal record"},
                             {kJournalFileLimit + 1, "recovery journal exceeds its size limit"}}) {
    { std::ofstream create(path, std::ios::binary | std::ios::trunc); }
    // Growing the file this way writes no data, which on common file systems leaves a sparse file
    // and keeps the test fast.
    std::filesystem::resize_file(path, size);
    {
      // Opening for input and output together keeps the contents; output alone would empty the
      // file that was just resized.
      std::fstream last(path, std::ios::binary | std::ios::in | std::ios::out);
      last.seekp(static_cast<std::streamoff>(size - 1));
      last.put('\x01');
    }
    auto read_back = read();
    // Both sizes fail, so the error text is what tells them apart: at the limit the reader gets as
    // far as the first record, one byte above it stops at the size check.
    ASSERT_FALSE(read_back);
    EXPECT_EQ(read_back.error(), error);
    EXPECT_EQ(std::filesystem::file_size(path), size);
  }
}

TEST_F(JournalTest, RecordTextLimitIsInclusiveAndALargerRecordChangesNothing) {
  auto journal = open();
  auto sized = [](std::size_t total) {
    Json record{{"duration_sec", 1}, {"pad", ""}, {"type", "checkpoint"}};
    // Measured with an empty pad, so filling the pad with total - base characters gives a text of
    // exactly total bytes.
    const std::size_t base = record.dump().size();
    record["pad"] = std::string(total - base, 'x');
    return record;
  };
  const Json largest = sized(kMaxRecordJsonBytes);
  // The largest record body is 1,000,000 bytes; taking off 12 for the nonce and 16 for the tag
  // leaves 999,972 for the text.
  ASSERT_EQ(largest.dump().size(), 999'972u);
  append_ok(journal, largest);
  const std::string bytes = read_bytes(path);
  // The file also has the four bytes of the length field, which are not part of the 1,000,000.
  ASSERT_EQ(bytes.size(), 1'000'004u);
  EXPECT_EQ(bytes.substr(0, 4), std::string("\x40\x42\x0f\x00", 4));  // N = 1,000,000

  auto refused = append_recovery_record(journal, sized(kMaxRecordJsonBytes + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "recovery record exceeds its size limit");
  EXPECT_EQ(read_bytes(path), bytes);
  // Refused before it entered the state: the journal stays healthy.
  EXPECT_TRUE(journal.idle());
  EXPECT_EQ(open().meeting_state.duration_sec, 1u);
  append_ok(journal, checkpoint(2, false));
}

// ---- needs reopening --------------------------------------------------------------------------

TEST_F(JournalTest, AFailedWriteNeedsReopeningAndTheReopenRepairsIt) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({token("one", "e1", 1000)})));

  // One append fails after ten bytes of the record have reached the file, as on a full disk.
  files->faults.fail_appends = 1;
  files->faults.partial_bytes = 10;  // a torn record is left behind
  auto failed = append_recovery_record(journal, frame(kStreamA, "M", nullptr, Json::array({token("two", "e2", 2000)})));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().find("No space left on device") != std::string::npos, true);
  EXPECT_TRUE(journal.needs_reopen);
  // The word is already in memory and shown to the user, so a failed write must not lose it. It
  // goes into the state and waits in the queue.
  EXPECT_EQ(journal.pending_records.size(), 1u);
  EXPECT_TRUE(journal.meeting_state.events.contains("e2"));
  EXPECT_FALSE(journal.idle());
  const std::string on_disk = read_bytes(path);

  // Later records are applied in memory and queued; consecutive checkpoints merge into one.
  auto queued = append_recovery_record(journal, checkpoint(10, false));
  ASSERT_FALSE(queued);
  EXPECT_EQ(queued.error(), "recovery journal requires reopening");
  EXPECT_EQ(append_recovery_record(journal, checkpoint(12, true)).error(), "recovery journal requires reopening");
  // The queue holds the failed frame and one checkpoint. The one with 10 seconds was replaced by
  // the one with 12, which keeps the queue short during a long outage.
  ASSERT_EQ(journal.pending_records.size(), 2u);
  EXPECT_EQ(journal.pending_records.back(), (Json{{"capture_v2_seen", true}, {"duration_sec", 12},
                                                  {"finish_requested", true}, {"type", "checkpoint"}}));
  // A record the rules refuse is neither applied nor queued.
  auto conflict = append_recovery_record(journal, frame(kStreamB, "K", nullptr, Json::array({token("x", "e1")})));
  ASSERT_FALSE(conflict);
  // e1 belongs to stream A on channel M, so the same id from stream B on channel K contradicts it.
  EXPECT_EQ(conflict.error(), "conflicting recovery event");
  EXPECT_EQ(journal.pending_records.size(), 2u);
  // The refusal comes before any part of the frame is applied, so not even its stream is
  // registered.
  EXPECT_FALSE(journal.meeting_state.streams.contains(kStreamB));
  EXPECT_EQ(read_bytes(path), on_disk);  // nothing written meanwhile

  // A failing reopen leaves everything as it was.
  files->faults.fail_reads = 1;
  // The old state and queue may be given up only after the file has been read successfully; until
  // then they are the only copy of the pending records.
  ASSERT_FALSE(reopen_recovery_journal(journal));
  EXPECT_TRUE(journal.needs_reopen);
  EXPECT_EQ(journal.pending_records.size(), 2u);

  // Copied before the reopening, which replaces meeting_state with what it reads from the file
  // plus the queue.
  const RecoveryMeetingState expected = journal.meeting_state;
  auto reopened = reopen_recovery_journal(journal);
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE(journal.idle());
  expect_same_state(journal.meeting_state, expected);
  // Read from disk as well, which proves that the ten torn bytes were cut and the queued records
  // were really written.
  expect_same_state(open().meeting_state, expected);
  auto list = records();
  ASSERT_EQ(list.size(), 3u);  // first frame, the re-written frame, one merged checkpoint
  EXPECT_EQ(list[2]["duration_sec"], 12);
  append_ok(journal, checkpoint(13, true));
}

TEST_F(JournalTest, ARefusedFrameNeedsReopening) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({token("one", "e1")})));
  // The same event id and text, but channel K instead of M, which the merge rules do not allow.
  auto refused = append_recovery_record(journal, frame(kStreamA, "K", nullptr, Json::array({token("one", "e1")})));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "conflicting recovery event");
  // On a healthy journal a refused frame also stops direct writes, although no write failed.
  EXPECT_TRUE(journal.needs_reopen);
  // The refused frame is not queued. It would be refused again at each reopening, and the journal
  // could never recover.
  EXPECT_TRUE(journal.pending_records.empty());
  EXPECT_EQ(append_recovery_record(journal, checkpoint(5, true)).error(), "recovery journal requires reopening");
  // A valid record that arrives meanwhile is queued as usual, and the reopening below writes it
  // out.
  EXPECT_EQ(journal.pending_records.size(), 1u);
  ASSERT_TRUE(reopen_recovery_journal(journal));
  EXPECT_TRUE(open().meeting_state.finish_requested);
}

// The file or its folders vanish while the meeting runs (a cleaner, the user): the open journal is
// then the only copy of every word shown so far, and the reopening must write it out again.
TEST_F(JournalTest, AVanishedJournalIsRebuiltFromTheMeetingInMemory) {
  struct Case {
    const char* name;
    bool remove_file_first;
    int folders_removed;  // how many folders above the file go as well
  };
  const Case cases[] = {
      {"file removed", true, 0},
      {"folder removed with the file in it", false, 1},
      {"file removed, then the folders above it", true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    virel::testing::LogCapture logs;
    // Each case has a root folder of its own, so what one removes cannot affect the next.
    const auto root = folder.path() / c.name;
    const auto owner_folder = root / "meeting-recovery-v1" / owner_hash;
    const auto nested = owner_folder / (std::string(kMeetingA) + ".journal");
    std::filesystem::create_directories(owner_folder);
    auto read = read_recovery_journal(nested, key, aad, files);
    ASSERT_TRUE(read) << read.error();
    RecoveryJournal journal = std::move(*read);
    // 25 words already on screen, one frame each, and a checkpoint.
    for (int i = 0; i < 25; ++i)
      append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, i, 100 * i)})));
    append_ok(journal, checkpoint(30, false));

    if (c.remove_file_first) std::filesystem::remove(nested);
    // Walks up to the topmost folder to remove: with 1 it is the owner folder, with 2 the loop
    // climbs once more to meeting-recovery-v1. With 0 the path is not used.
    auto gone = nested.parent_path();
    for (int i = 1; i < c.folders_removed; ++i) gone = gone.parent_path();
    if (c.folders_removed > 0) std::filesystem::remove_all(gone);

    // The next word fails to reach the disk; an append never re-creates the file by itself.
    ASSERT_FALSE(append_recovery_record(
        journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 25, 2500)}))));
    // A file created by the append would start with word 26 and look healthy while the first 25
    // words were missing.
    EXPECT_FALSE(std::filesystem::exists(nested));
    EXPECT_TRUE(journal.needs_reopen);
    ASSERT_EQ(journal.pending_records.size(), 1u);

    auto reopened = reopen_recovery_journal(journal);
    ASSERT_TRUE(reopened) << reopened.error();
    EXPECT_TRUE(journal.idle());
    // The 25 words from before plus the one that failed to reach the disk. The pending word must
    // be counted once, though it is in both the state and the queue.
    EXPECT_EQ(journal.meeting_state.events.size(), 26u);
    EXPECT_EQ(journal.meeting_state.duration_sec, 30u);
    // On disk again: every word, read back through the ordinary reader.
    auto again = read_recovery_journal(nested, key, aad, files);
    ASSERT_TRUE(again) << again.error();
    expect_same_state(again->meeting_state, journal.meeting_state);
    // Folders made again are the user's alone.
    auto made = nested.parent_path();
    // Goes up as many levels as were removed, so only folders that the rebuild created are checked
    // for their mode.
    for (int i = 0; i < c.folders_removed; ++i, made = made.parent_path()) EXPECT_EQ(mode_of(made), 0700u) << made;
    EXPECT_TRUE(other_files(nested.parent_path(), nested).empty());

    auto warned = logs.with_message("recovery journal was missing: rebuilt from the meeting in memory");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::warn);
    EXPECT_EQ(warned[0].field("meeting_id"), kMeetingA);
    // The missing field tells a lost folder from a lost file, which point to different causes when
    // the log is read.
    EXPECT_EQ(warned[0].field("missing"), c.folders_removed > 0 ? "folder" : "file");
    EXPECT_EQ(warned[0].field("events"), "26");

    // Recording goes on into the rebuilt file.
    append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 26, 2600)})));
    EXPECT_EQ(read_recovery_journal(nested, key, aad, files)->meeting_state.events.size(), 27u);
  }
}

TEST_F(JournalTest, ARebuildThatCannotMakeTheFolderKeepsEverythingPending) {
  const auto owner_folder = folder.path() / "owner";
  const auto nested = owner_folder / (std::string(kMeetingA) + ".journal");
  std::filesystem::create_directories(owner_folder);
  auto read = read_recovery_journal(nested, key, aad, files);
  ASSERT_TRUE(read);
  RecoveryJournal journal = std::move(*read);
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1)})));
  std::filesystem::remove_all(owner_folder);
  // Fails because the file is gone, and puts the checkpoint into the queue.
  ASSERT_FALSE(append_recovery_record(journal, checkpoint(4, true)));

  // The fault is used up by one attempt, so the first reopening fails and the second goes through
  // without further setup.
  files->faults.fail_folder_creations = 1;
  ASSERT_FALSE(reopen_recovery_journal(journal));
  EXPECT_TRUE(journal.needs_reopen);
  EXPECT_EQ(journal.pending_records.size(), 1u);
  // The failed rebuild must not empty the state, which is now the only place where this word
  // exists.
  EXPECT_EQ(journal.meeting_state.events.size(), 1u);

  ASSERT_TRUE(reopen_recovery_journal(journal));
  auto list = decode_records(read_bytes(nested), key, aad);
  ASSERT_FALSE(list.empty());
  // The rebuilt file begins with a reset, like a compacted one, and not with the records that were
  // originally appended.
  EXPECT_EQ(list.front()["type"], "reset");
  // The pending checkpoint is last, so its duration and finish flag are the ones that count when
  // the file is read.
  EXPECT_EQ(list.back(), (Json{{"capture_v2_seen", true}, {"duration_sec", 4}, {"finish_requested", true},
                               {"type", "checkpoint"}}));
}

// ---- compaction -------------------------------------------------------------------------------

TEST_F(JournalTest, CompactionWritesAGroupedSnapshot) {
  auto journal = open();
  Json first = Json::array();
  // The ids run from 1000 to 1149. With four digits throughout, their order as text equals their
  // numeric order, which the checks at the end rely on.
  for (int i = 0; i < 150; ++i) first.push_back(final_token(kStreamA, 1000 + i, i * 10));
  append_ok(journal, frame(kStreamA, "M", nullptr, first));
  append_ok(journal, frame(kStreamB, "K", nullptr,
                           Json::array({token("b", "b1", 5, std::string(kStreamB) + ":3"), token("draft b")})));
  append_ok(journal, frame(kStreamA, "K", nullptr, Json::array({token("a-k", "ak1", 7, std::string(kStreamA) + ":9"),
                                                                token("draft a1"), token("draft a2")})));
  append_ok(journal, checkpoint(600, true));
  const RecoveryMeetingState before = journal.meeting_state;

  ASSERT_TRUE(compact_recovery_journal(journal));
  EXPECT_TRUE(journal.idle());
  EXPECT_EQ(journal.path, path);
  // The snapshot is written under a temporary name first; after the rename nothing but the journal
  // may be left.
  EXPECT_TRUE(other_files(folder.path(), path).empty());
  expect_same_state(journal.meeting_state, before);
  expect_same_state(open().meeting_state, before);

  auto list = records();
  std::vector<std::string> shape;
  // Reduces each frame to the first four characters of its stream, its channel and the number of
  // tokens, so the layout can be compared at a glance.
  for (const auto& r : list) {
    std::string entry = r["type"].get<std::string>();
    if (entry == "frame") {
      entry.append(" ").append(r["stream_id"].get<std::string>(), 0, 4);
      entry.append(" ").append(r["channel"].get<std::string>());
      entry.append(" ").append(std::to_string(r["tokens"].size()));
    }
    shape.push_back(entry);
  }
  // Finals come first, grouped by stream and channel and split into frames of at most 64 tokens:
  // 150 = 64 + 64 + 22. The drafts follow, one frame for each stream and channel, and the
  // checkpoint is last.
  EXPECT_EQ(shape, (std::vector<std::string>{"reset", "frame 0123 K 1", "frame 0123 M 64", "frame 0123 M 64",
                                             "frame 0123 M 22", "frame fedc K 1", "frame 0123 K 2", "frame fedc K 1",
                                             "checkpoint"}));
  EXPECT_EQ(list[0], reset_record(nullptr));
  EXPECT_EQ(list.back(), checkpoint_record_from(before));
  // Events keep ascending event_id order within a group.
  EXPECT_EQ(list[2]["tokens"][0]["event_id"], std::string(kStreamA) + ":1000");
  // Entry 4 is the third part of the 150 words: 64 + 64 + 21 = 149, so its last id is 1149.
  EXPECT_EQ(list[4]["tokens"][21]["event_id"], std::string(kStreamA) + ":1149");
  EXPECT_EQ(journal.compact_threshold, compaction_threshold_after(std::filesystem::file_size(path)));
}

TEST(JournalCompactionThreshold, IsTwiceTheCompactedSizeWithinBounds) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  struct Case {
    std::uint64_t size, threshold;
  };
  // Doubling 10 MiB gives 20. Doubling 5 would give 10 and is raised to the minimum of 16;
  // doubling 100 would give 200 and is lowered to the maximum of 128.
  for (auto c : {Case{0, 16 * MiB}, Case{5 * MiB, 16 * MiB}, Case{10 * MiB, 20 * MiB}, Case{100 * MiB, 128 * MiB},
                 Case{128 * MiB, 128 * MiB}})
    EXPECT_EQ(compaction_threshold_after(c.size), c.threshold) << c.size;
}

TEST_F(JournalTest, PassingTheThresholdCompacts) {
  auto journal = open();
  journal.compact_threshold = 2000;
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1)})));
  bool compacted = false;
  // Bounded so that a journal that never compacts ends in a failed assertion and not in an endless
  // loop.
  for (int i = 0; i < 100 && !compacted; ++i) {
    const auto before = std::filesystem::file_size(path);
    append_ok(journal, checkpoint(static_cast<std::uint64_t>(i), false));
    // The journal began with a frame, so a reset at the front can only come from a rewrite as a
    // snapshot.
    compacted = records().front()["type"] == "reset";
    if (compacted) {
      EXPECT_LE(before, 2000u);  // compacted as soon as the file passed the threshold
    }
  }
  ASSERT_TRUE(compacted);
  auto list = records();
  ASSERT_EQ(list.front()["type"], "reset");
  // The many checkpoints have collapsed into the latest one, which is where the space is won.
  EXPECT_EQ(list.size(), 3u);  // reset, the one event, the checkpoint
  // The threshold is computed anew from the small snapshot and returns from 2000 to the default.
  EXPECT_EQ(journal.compact_threshold, kDefaultCompactThreshold);
  EXPECT_EQ(open().meeting_state.events.size(), 1u);
}

TEST_F(JournalTest, AFailedCompactionChangesNothing) {
  auto journal = open();
  // The token has an id but no segment. The snapshot groups finals by stream and cannot place this
  // one.
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({token("no segment", "e1")})));
  const std::string bytes = read_bytes(path);
  auto compacted = compact_recovery_journal(journal);
  ASSERT_FALSE(compacted);
  EXPECT_EQ(compacted.error(), "missing compacted stream");
  EXPECT_EQ(read_bytes(path), bytes);
  EXPECT_TRUE(other_files(folder.path(), path).empty());
  // The failure happened before the journal file was touched, so appending can go on without a
  // reopening.
  EXPECT_TRUE(journal.idle());

  // Triggered by the threshold, the failure is ignored: the append itself succeeded.
  journal.compact_threshold = 10;
  append_ok(journal, checkpoint(3, false));
  EXPECT_TRUE(journal.idle());
  // Still the original frame plus the new checkpoint, not a snapshot. The threshold of 10 bytes
  // did trigger a compaction, but its failure is not passed on to the caller.
  EXPECT_EQ(records().size(), 2u);
  EXPECT_TRUE(other_files(folder.path(), path).empty());

  // A failed rename leaves the journal file, its state and no temporary file.
  auto good = read_recovery_journal(folder.path() / (std::string(kMeetingB) + ".journal"), key, aad, files);
  ASSERT_TRUE(good);
  append_ok(*good, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1)})));
  const std::string good_bytes = read_bytes(good->path);
  files->faults.fail_renames = 1;
  ASSERT_FALSE(compact_recovery_journal(*good));
  EXPECT_EQ(read_bytes(good->path), good_bytes);
  // A rename that failed leaves the old file in place and matching the state, so no reopening is
  // needed.
  EXPECT_TRUE(good->idle());
  EXPECT_EQ(other_files(folder.path(), path).size(), 1u);  // only the other journal
}

TEST_F(JournalTest, AnAppendPastTheFileLimitCompactsInstead) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1)})));
  // Adds to the reported size, so the journal seems to be 100 bytes short of the limit plus its
  // real content, and the next record no longer fits.
  files->faults.extra_size = kJournalFileLimit - 100;
  files->faults.extra_size_path = path;  // only the journal looks full; its snapshot fits
  append_ok(journal, checkpoint(77, true));
  EXPECT_TRUE(journal.idle());
  auto list = records();
  ASSERT_EQ(list.front()["type"], "reset");
  // No separate append follows the compaction. The state already includes the new checkpoint when
  // the snapshot is written from it.
  EXPECT_EQ(list.back()["duration_sec"], 77);  // the record reached the disk inside the snapshot

  // When the snapshot itself does not fit, the append fails and the journal needs reopening.
  files->faults.extra_size_path.clear();
  const std::string bytes = read_bytes(path);
  auto failed = append_recovery_record(journal, checkpoint(78, true));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "recovery journal exceeds its size limit");
  // Neither the append nor the snapshot found room, so the record exists only in memory and in the
  // queue.
  EXPECT_TRUE(journal.needs_reopen);
  EXPECT_EQ(journal.pending_records.size(), 1u);
  EXPECT_EQ(read_bytes(path), bytes);
  EXPECT_TRUE(other_files(folder.path(), path).empty());
}

TEST_F(JournalTest, AFailedFolderFlushAfterTheRenameNeedsReopening) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1)})));
  // The rename succeeds and the flush of the folder after it fails. On POSIX systems a rename is
  // sure to survive a crash only after the folder itself is synced.
  files->faults.fail_folder_flushes = 1;
  ASSERT_FALSE(compact_recovery_journal(journal));
  EXPECT_TRUE(journal.needs_reopen);  // the file was replaced; its entry may not be durable yet
  // The new snapshot is already in place, so the error does not mean that the old file is still
  // there.
  EXPECT_EQ(records().front()["type"], "reset");
  ASSERT_TRUE(reopen_recovery_journal(journal));
  EXPECT_TRUE(journal.idle());
  EXPECT_EQ(journal.meeting_state.events.size(), 1u);
}

// ---- reset after acknowledgement --------------------------------------------------------------

TEST_F(JournalTest, ResetAfterAcknowledgementKeepsOnlyDurationAndFlags) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1, 4000), token("draft")})));
  append_ok(journal, checkpoint(90, true));
  files->faults.fail_appends = 1;
  ASSERT_FALSE(append_recovery_record(journal, checkpoint(95, true)));  // needs reopening, one pending

  // Works on a journal that needs reopening: the reset writes a complete new file, so nothing from
  // the old one or the queue has to be repaired first.
  ASSERT_TRUE(reset_journal_after_ack(journal, std::string("2024-05-01T10:00:00Z")));
  EXPECT_TRUE(journal.idle());
  EXPECT_TRUE(other_files(folder.path(), path).empty());
  auto list = records();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], reset_record("2024-05-01T10:00:00Z"));
  // 95 comes from the checkpoint that never reached the old file and not from the stored 90.
  // capture_v2_seen stays true although the frames that set it are gone.
  EXPECT_EQ(list[1], (Json{{"capture_v2_seen", true}, {"duration_sec", 95}, {"finish_requested", true},
                           {"type", "checkpoint"}}));
  // The state in memory and the one read from the new file have to agree after the reset.
  for (const auto& state : {journal.meeting_state, open().meeting_state}) {
    EXPECT_EQ(state.clear_revision, "2024-05-01T10:00:00Z");
    EXPECT_TRUE(state.events.empty());
    EXPECT_TRUE(state.streams.empty());
    EXPECT_EQ(state.duration_sec, 95u);
    EXPECT_TRUE(state.finish_requested);
    EXPECT_TRUE(state.capture_v2_seen);
  }

  // Without a revision the earlier one is removed, not kept.
  ASSERT_TRUE(reset_journal_after_ack(journal, std::nullopt));
  EXPECT_FALSE(open().meeting_state.clear_revision.has_value());
}

TEST_F(JournalTest, AFailedResetNeedsReopeningAndLeavesTheFile) {
  auto journal = open();
  append_ok(journal, frame(kStreamA, "M", nullptr, Json::array({final_token(kStreamA, 1)})));
  const std::string bytes = read_bytes(path);
  files->faults.fail_renames = 1;
  ASSERT_FALSE(reset_journal_after_ack(journal, std::string("r")));
  // Unlike a failed compaction, a failed reset blocks direct appends until the journal is
  // reopened.
  EXPECT_TRUE(journal.needs_reopen);
  EXPECT_EQ(read_bytes(path), bytes);
  EXPECT_TRUE(other_files(folder.path(), path).empty());
  // The word stays in memory as well, so file and state still agree and the reset can be tried
  // again.
  EXPECT_EQ(journal.meeting_state.events.size(), 1u);
}

// ---- left-overs of an interrupted compaction or reset -----------------------------------------

TEST(JournalTemporaryNames, OnlyCompactAndResetFilesOfTheMeetingCount) {
  const std::string id = kMeetingA;
  struct Case {
    std::string name;
    bool temporary;
  };
  const Case cases[] = {
      {id + ".compact-123", true},
      {id + ".reset-18446744073709551615", true},
      {id + ".journal", false},
      {id + ".compact-", false},
      {id + ".compact-12a", false},
      {id + ".compact-123.tmp", false},
      {id + ".rebuild-1", false},
      {std::string(kMeetingB) + ".compact-1", false},
      {id + "x.compact-1", false},
  };
  // The suffix has to be digits only and not empty, up to the largest 64-bit value, and the id has
  // to match in full. A looser match could take a real journal or another meeting's file for a
  // left-over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_journal_temporary_name(c.name, id), c.temporary);
  }
  // The reverse lookup finds the meeting id from the file name alone, for a folder scan that does
  // not know the meeting yet.
  EXPECT_EQ(journal_temporary_meeting(id + ".reset-7"), id);
  EXPECT_FALSE(journal_temporary_meeting(id + ".journal").has_value());
  EXPECT_FALSE(journal_temporary_meeting("notes.txt").has_value());
}

TEST_F(JournalTest, OnlyAWholeSnapshotCountsAsComplete) {
  auto journal = open();
  for (int i = 0; i < 3; ++i)
    append_ok(journal, frame(kStreamA, "K", nullptr, Json::array({final_token(kStreamA, i, 10 * i)})));
  append_ok(journal, checkpoint(9, true));
  files->faults.keep_temporaries = true;  // as if the process died before it could clean up

  // Killed after the snapshot was written, before the rename.
  files->faults.fail_renames = 1;
  ASSERT_FALSE(compact_recovery_journal(journal));
  auto left = journal_temporaries(path);
  ASSERT_EQ(left.size(), 1u);
  const auto whole = left[0];
  // The left-over carries everything from the reset to the checkpoint, so it could stand in for
  // the journal.
  EXPECT_TRUE(*is_complete_snapshot(whole, key, aad, files));
  // A reset killed the same way.
  files->faults.fail_renames = 1;
  ASSERT_FALSE(reset_journal_after_ack(journal, std::string("r")));
  left = journal_temporaries(path);
  // The compaction's file is still there next to the one of the reset, as clean-up is switched
  // off.
  ASSERT_EQ(left.size(), 2u);
  for (const auto& temp : left) EXPECT_TRUE(*is_complete_snapshot(temp, key, aad, files)) << temp;

  // Not complete: cut before its checkpoint, a torn record, a journal (no leading reset), a foreign key.
  const std::string bytes = read_bytes(whole);
  std::vector<std::size_t> ends;
  // Walks the records by their length fields: each step adds the four length bytes and the
  // little-endian length, and ends collects the offset behind each record.
  for (std::size_t offset = 0; offset + 4 <= bytes.size();) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + offset);
    offset += 4 + (p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24));
    ends.push_back(offset);
  }
  // At least a reset, one frame and the checkpoint, so the cut below leaves whole records behind
  // and not an empty file.
  ASSERT_GE(ends.size(), 3u);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The first case ends on a record boundary and contains only valid records. The missing
  // checkpoint is the one sign that the writing was interrupted.
  const Case cases[] = {
      {"cut before its checkpoint", bytes.substr(0, ends[ends.size() - 2])},
      {"torn last record", bytes.substr(0, bytes.size() - 5)},
      {"empty", ""},
      {"a journal, not a snapshot", read_bytes(path)},
  };
  const auto probe = folder.path() / (std::string(kMeetingA) + ".compact-1");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_bytes(probe, c.bytes);
    auto complete = is_complete_snapshot(probe, key, aad, files);
    // An incomplete file is a regular answer of false, not an error, so the caller can tell it
    // from a file that could not be examined.
    ASSERT_TRUE(complete);
    EXPECT_FALSE(*complete);
    EXPECT_EQ(read_bytes(probe), c.bytes);  // looked at, never repaired
  }
  // With another key no record can be authenticated, and an absent file has none. Both count as
  // incomplete and not as failures.
  EXPECT_FALSE(*is_complete_snapshot(whole, fixed_key(1), aad, files));
  EXPECT_FALSE(*is_complete_snapshot(folder.path() / "absent.compact-1", key, aad, files));
}

}  // namespace
}  // namespace virel::meeting
