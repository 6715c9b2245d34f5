// A mutation fuzzer for the recovery journal reader, run by hand (not a test, not part of CI's
// verdict); build it in a sanitizer tree to catch memory errors:
//
//   cmake -S . -B build-fuzz -G Ninja -DVIREL_SANITIZERS=ON -DVIREL_BUILD_GUI=OFF -DCMAKE_BUILD_TYPE=Debug
//   cmake --build build-fuzz --target fuzz_journal_reader
//   build-fuzz/bench/meeting/fuzz_journal_reader --seconds 60 [--seed N]
//
// Two kinds of input: journal files whose bytes are mutated (lengths, torn and zeroed tails,
// flipped bits, spliced records), which exercise the framing and the torn-tail rules; and journals
// of correctly sealed records whose JSON text is mutated, which get past the authentication and
// exercise the record parser and the replay of records into the meeting state. After a read that
// succeeds, a record is appended and the journal reopened. Files live in memory, so a run covers
// many inputs a second. Prints how many inputs ended how; exits non-zero only if a read that
// succeeded cannot be read again after an append (a crash is the sanitizer's to report).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "meeting/journal_files.hpp"
#include "meeting/recovery_journal.hpp"
#include "meeting/recovery_owner.hpp"
#include "runtime/log_stack.hpp"

namespace {

using namespace virel;
using namespace virel::meeting;

constexpr const char* kMeeting = "123e4567-e89b-12d3-a456-426614174000";
constexpr const char* kStream = "0123456789abcdef0123456789abcdef";

// Journal files in memory.
class MemoryFiles final : public JournalFiles {
 public:
  std::map<std::filesystem::path, std::string> files;

  Result<Loaded> open_and_read(const std::filesystem::path& path, std::uint64_t size_limit, IfMissing if_missing) override {
    if (if_missing == IfMissing::report && !files.contains(path)) return Loaded{false, {}, true};
    auto& bytes = files[path];
    if (bytes.size() > size_limit) return Loaded{true, {}};
    return Loaded{false, bytes};
  }
  Result<bool> exists(const std::filesystem::path& path) override { return files.contains(path); }
  Status create_folders(const std::filesystem::path&) override { return {}; }
  Status truncate_and_flush(const std::filesystem::path& path, std::uint64_t size) override {
    auto& bytes = files[path];
    if (size < bytes.size()) bytes.resize(size);
    return {};
  }
  Result<std::uint64_t> size(const std::filesystem::path& path) override { return files[path].size(); }
  Status append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool) override {
    auto found = files.find(path);
    if (found == files.end()) return fail("append: no such file");
    found->second.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  }
  Status flush(const std::filesystem::path&) override { return {}; }
  Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) override {
    auto found = files.find(from);
    if (found == files.end()) return fail("rename: no such file");
    files[to] = std::move(found->second);
    files.erase(found);
    return {};
  }
  Status flush_folder(const std::filesystem::path&) override { return {}; }
  void remove_quietly(const std::filesystem::path& path) override { files.erase(path); }
};

// Plain texts of records of every kind, as the program writes them.
std::vector<std::string> seed_records() {
  std::vector<Json> records = {
      Json{{"channel", "M"},
           {"clear_revision", nullptr},
           {"stream_id", kStream},
           {"tokens", Json::array({Json{{"text", " hello"},
                                        {"event_id", std::string(kStream) + ":1:1"},
                                        {"segment_id", std::string(kStream) + ":1"},
                                        {"recording_ms", 40},
                                        {"is_final", true}},
                                   Json{{"text", " draft"}, {"recording_ms", 80}, {"is_final", false}}})},
           {"type", "frame"}},
      Json{{"channel", "K"}, {"clear_revision", "rev-1"}, {"stream_id", kStream}, {"tokens", Json::array()}, {"type", "frame"}},
      Json{{"duration_sec", 12}, {"finish_requested", false}, {"type", "checkpoint"}},
      Json{{"duration_sec", 30}, {"finish_requested", true}, {"capture_v2", true}, {"type", "checkpoint"}},
      Json{{"clear_revision", nullptr}, {"type", "reset"}},
      Json{{"clear_revision", "rev-2"}, {"type", "reset"}},
  };
  std::vector<std::string> texts;
  for (const auto& r : records) texts.push_back(r.dump());
  return texts;
}

class Fuzzer {
 public:
  explicit Fuzzer(std::uint64_t seed) : random_(seed) {
    key_.assign(32, 0);
    for (std::size_t i = 0; i < key_.size(); ++i) key_[i] = static_cast<std::uint8_t>(i * 7 + 1);
    aad_ = recovery_associated_data(recovery_owner_hash("fuzz"), kMeeting);
    texts_ = seed_records();
    // Seed files: each record alone, then all of them in a row.
    std::string all;
    for (const auto& text : texts_) {
      auto sealed = seal(text);
      corpus_.push_back(sealed);
      all += sealed;
    }
    corpus_.push_back(all);
    corpus_.push_back(std::string());
  }

  void run_one() {
    std::string file;
    if (pick(3) == 0) {
      // Sealed records with mutated JSON text: past the authentication.
      const int count = 1 + static_cast<int>(pick(4));
      for (int i = 0; i < count; ++i) {
        std::string text = texts_[pick(texts_.size())];
        if (pick(4) != 0) mutate_text(text);
        file += seal(text);
      }
    } else {
      file = corpus_[pick(corpus_.size())];
      const int rounds = 1 + static_cast<int>(pick(4));
      for (int i = 0; i < rounds; ++i) mutate_bytes(file);
    }
    check(file);
  }

  void report(double seconds) const {
    std::printf("fuzz_journal_reader: %llu inputs in %.1f s; %llu read, %llu refused, %llu cut as torn\n",
                static_cast<unsigned long long>(inputs_), seconds, static_cast<unsigned long long>(read_ok_),
                static_cast<unsigned long long>(refused_), static_cast<unsigned long long>(cut_));
    std::vector<std::pair<std::uint64_t, std::string>> errors;
    for (const auto& [text, n] : errors_) errors.emplace_back(n, text);
    std::sort(errors.rbegin(), errors.rend());
    if (errors.size() > 12) errors.resize(12);
    for (const auto& [n, text] : errors) std::printf("  %8llu  %s\n", static_cast<unsigned long long>(n), text.c_str());
  }

  int problems() const { return problems_; }

 private:
  std::uint64_t pick(std::uint64_t n) { return n == 0 ? 0 : std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random_); }

  std::string seal(const std::string& text) {
    crypto::Bytes nonce(crypto::kGcmNonceBytes);
    for (auto& b : nonce) b = static_cast<std::uint8_t>(pick(256));
    auto sealed = seal_recovery_record(key_, nonce, aad_, text);
    if (!sealed) return {};
    return std::string(reinterpret_cast<const char*>(sealed->data()), sealed->size());
  }

  void mutate_text(std::string& text) {
    static const char* kTokens[] = {"{", "}", "[", "]", "\"", ",", ":", "null", "true", "-1", "1e308", "18446744073709551616",
                                    "\"type\"", "\"frame\"", "\"checkpoint\"", "\"reset\"", "\"tokens\"", "\"\\ud800\"", "\xff", "0"};
    const int rounds = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < rounds; ++i) {
      const std::size_t at = pick(text.size() + 1);
      switch (pick(5)) {
        case 0: text.insert(at, kTokens[pick(std::size(kTokens))]); break;
        case 1: if (!text.empty()) text.erase(std::min(at, text.size() - 1), 1 + pick(8)); break;
        case 2: if (!text.empty()) text[std::min(at, text.size() - 1)] = static_cast<char>(pick(256)); break;
        case 3:
          if (pick(2) == 0) {
            // A balanced deep nest where a value goes (a hostile server's tokens are copied into
            // frame records as they are).
            const std::size_t depth = 1 + pick(pick(32) == 0 ? 300000 : 3000);
            const std::string nest = std::string(depth, '[') + std::string(depth, ']');
            const auto colon = text.find(':', at);
            if (colon != std::string::npos) {
              const auto end = text.find_first_of(",}", colon);
              text.replace(colon + 1, (end == std::string::npos ? text.size() : end) - colon - 1, nest);
            }
            break;
          }
          [[fallthrough]];
        default: {
          // Deep nesting.
          const std::size_t depth = 1 + (pick(32) == 0 ? pick(400000) : pick(5000));
          text.insert(at, std::string(depth, "[{"[pick(2)]));
        }
      }
    }
  }

  void put_le32(std::string& file, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4 && at + i < file.size(); ++i) file[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }

  void mutate_bytes(std::string& file) {
    const std::size_t at = pick(file.size() + 1);
    switch (pick(8)) {
      case 0: if (!file.empty()) file[std::min(at, file.size() - 1)] ^= static_cast<char>(1u << pick(8)); break;
      case 1: file.resize(at); break;                                          // torn
      case 2: std::fill(file.begin() + static_cast<std::ptrdiff_t>(at), file.end(), '\0'); break;  // zeroed tail
      case 3: file.append(pick(64), '\0'); break;
      case 4: {
        static const std::uint32_t kLengths[] = {0, 1, 27, 28, 29, 1'000'000, 1'000'001, 0xFFFFFFFFu};
        put_le32(file, at, pick(2) ? kLengths[pick(std::size(kLengths))] : static_cast<std::uint32_t>(random_()));
        break;
      }
      case 5: {
        std::string noise(pick(32), '\0');
        for (auto& c : noise) c = static_cast<char>(pick(256));
        file.insert(at, noise);
        break;
      }
      case 6: {
        const auto& other = corpus_[pick(corpus_.size())];
        file = file.substr(0, at) + other.substr(std::min<std::size_t>(pick(other.size() + 1), other.size()));
        break;
      }
      default: if (at < file.size()) file.erase(at, 1 + pick(16));
    }
  }

  void check(const std::string& bytes) {
    ++inputs_;
    auto files = std::make_shared<MemoryFiles>();
    const std::filesystem::path path = std::string("/fuzz/") + kMeeting + ".journal";
    files->files[path] = bytes;
    auto journal = read_recovery_journal(path, key_, aad_, files);
    if (!journal) {
      ++refused_;
      // Grouped by kind: positions and counts in the text are left out.
      std::string kind;
      for (char c : journal.error().substr(0, 60)) {
        if (c >= '0' && c <= '9') {
          if (kind.empty() || kind.back() != 'N') kind.push_back('N');
        } else {
          kind.push_back(c);
        }
      }
      ++errors_[kind];
      return;
    }
    ++read_ok_;
    if (files->files[path].size() < bytes.size()) ++cut_;
    // Keep inputs that read, to build on them.
    if (corpus_.size() < 4096 && pick(8) == 0) corpus_.push_back(files->files[path]);
    journal->compact_threshold = kUnlimitedCompactThreshold;
    auto appended = append_recovery_record(*journal, Json{{"duration_sec", 99}, {"finish_requested", false}, {"type", "checkpoint"}});
    if (!appended) return;  // a state that refuses a checkpoint is the reader's verdict, not a fault
    auto again = read_recovery_journal(path, key_, aad_, files);
    if (!again) {
      ++problems_;
      std::fprintf(stderr, "a journal that read and took an append does not read back: %s\n", again.error().c_str());
    }
  }

  std::mt19937_64 random_;
  crypto::Bytes key_;
  std::string aad_;
  std::vector<std::string> texts_;
  std::vector<std::string> corpus_;
  std::map<std::string, std::uint64_t> errors_;
  std::uint64_t inputs_ = 0, read_ok_ = 0, refused_ = 0, cut_ = 0;
  int problems_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  double seconds = 20;
  std::uint64_t seed = std::random_device{}();
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::atof(argv[i + 1]);
    else if (flag == "--seed") seed = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // No console: the reader's torn-tail warnings would drown the sanitizer's reports.
  if (auto quiet = log::install(log::StackOptions{}); !quiet) std::fprintf(stderr, "%s\n", quiet.error().c_str());
  std::printf("fuzz_journal_reader: seed %llu\n", static_cast<unsigned long long>(seed));
  Fuzzer fuzzer(seed);
  const auto start = std::chrono::steady_clock::now();
  const auto limit = std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() - start < limit) {
    for (int i = 0; i < 64; ++i) fuzzer.run_one();
  }
  fuzzer.report(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  return fuzzer.problems() == 0 ? 0 : 1;
}
