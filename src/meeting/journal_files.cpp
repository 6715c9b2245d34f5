// POSIX implementation of the journal's file operations: plain open/read/write/fsync/rename, every
// failure reported with the step, the path and the system's error text.
#include "meeting/journal_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/atomic_file.hpp"
#include "platform/folders.hpp"
#include "runtime/utf8.hpp"

namespace virel::meeting {
namespace {

// The error number is an argument so that errno is read at the call, before building the text can
// overwrite it.
std::string failure(const char* step, const std::filesystem::path& path, int error) {
  return std::string(step) + " " + utf8::lossy(path.string()) + ": " + std::strerror(error);
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now and reports the result (a deferred write error can surface here).
  int close() {
    int rc = ::close(fd_);
    // Marks the descriptor as gone even when close failed: the destructor would otherwise close
    // the same number again, and another thread may have been given it by then.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};

class PosixJournalFiles final : public JournalFiles {
 public:
  Result<Loaded> open_and_read(const std::filesystem::path& path, std::uint64_t size_limit,
                               IfMissing if_missing) override {
    bool created = false;
    // Tried first without O_CREAT, so that an existing journal is told apart from one that has to
    // be made.
    int raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (raw < 0 && errno == ENOENT) {
      if (if_missing == IfMissing::report) {
        Loaded loaded;
        loaded.missing = true;
        return loaded;
      }
      // O_EXCL makes creation certain: success means this call made the file. If someone else made
      // it in between, EEXIST leads to a plain open of theirs, and `created` stays false.
      raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (raw >= 0) {
        created = true;
      } else if (errno == EEXIST) {
        raw = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
      }
    }
    if (raw < 0) return fail(failure("open", path, errno));
    Fd fd(raw);
    if (created) {
      // A new entry survives a power loss only once the folder holding it is flushed too. A bare
      // file name has an empty parent path, which stands for the current folder ".".
      if (::fsync(fd.get()) != 0) return fail(failure("flush", path, errno));
      auto folder = path.parent_path();
      if (auto synced = platform::sync_directory(folder.empty() ? "." : folder); !synced) return fail(synced.error());
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return fail(failure("stat", path, errno));
    // A journal is a plain file; anything else opened under its name (a device, a pipe) is not read.
    if (!S_ISREG(st.st_mode)) return fail("open " + utf8::lossy(path.string()) + ": not a regular file");
    Loaded loaded;
    // Checked before the buffer is sized, so an oversized file costs no memory. A file of exactly
    // `size_limit` bytes is still read.
    if (static_cast<std::uint64_t>(st.st_size) > size_limit) {
      loaded.too_large = true;
      return loaded;
    }
    loaded.bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t have = 0;
    while (have < loaded.bytes.size()) {
      // A read may return less than asked. With 100 bytes expected and 60 delivered, the next
      // round asks for 40 at offset 60.
      ssize_t n = ::read(fd.get(), loaded.bytes.data() + have, loaded.bytes.size() - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failure("read", path, errno));
      }
      if (n == 0) break;  // shrank meanwhile: what was read is the file
      have += static_cast<std::size_t>(n);
    }
    // Drops the zero bytes left at the end of the buffer when the file shrank during the read.
    loaded.bytes.resize(have);
    return loaded;
  }

  Status truncate_and_flush(const std::filesystem::path& path, std::uint64_t size) override {
    // No O_CREAT: a vanished file is reported as an error and is not replaced by an empty one.
    Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(failure("open", path, errno));
    if (::ftruncate(fd.get(), static_cast<off_t>(size)) != 0) return fail(failure("truncate", path, errno));
    if (::fsync(fd.get()) != 0) return fail(failure("flush", path, errno));
    if (fd.close() != 0) return fail(failure("close", path, errno));
    return {};
  }

  Result<bool> exists(const std::filesystem::path& path) override {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a dangling link counts as an existing entry.
    // ENOTDIR means that a parent on the path is a file, so nothing can exist below it.
    if (::lstat(path.c_str(), &st) == 0) return true;
    if (errno == ENOENT || errno == ENOTDIR) return false;
    return fail(failure("stat", path, errno));
  }

  Status create_folders(const std::filesystem::path& folder) override { return create_private_folders(folder); }

  Result<std::uint64_t> size(const std::filesystem::path& path) override {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(failure("stat", path, errno));
    return static_cast<std::uint64_t>(st.st_size);
  }

  Status append(const std::filesystem::path& path, std::span<const std::uint8_t> bytes, bool flush) override {
    Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
    if (fd.get() < 0) return fail(failure("open", path, errno));
    while (!bytes.empty()) {
      ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return fail(failure("write", path, errno));
      }
      // A write may take only part of the bytes: of 100 with 60 written, 40 remain for the next
      // round. An error after a partial write leaves the written part in the file, so the caller
      // must expect a torn tail.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    if (flush && ::fsync(fd.get()) != 0) return fail(failure("flush", path, errno));
    if (fd.close() != 0) return fail(failure("close", path, errno));
    return {};
  }

  Status flush(const std::filesystem::path& path) override {
    // fsync needs no write access and flushes the file's data whichever descriptor wrote it.
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return fail(failure("open", path, errno));
    if (::fsync(fd.get()) != 0) return fail(failure("flush", path, errno));
    return {};
  }

  Status rename_over(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      // Saved first, because the string work below may change errno.
      int error = errno;
      return fail("rename " + utf8::lossy(from.string()) + " -> " + utf8::lossy(to.string()) + ": " + std::strerror(error));
    }
    return {};
  }

  Status flush_folder(const std::filesystem::path& folder) override {
    return platform::sync_directory(folder.empty() ? "." : folder);
  }

  void remove_quietly(const std::filesystem::path& path) override { ::unlink(path.c_str()); }
};

}  // namespace

Status create_private_folders(const std::filesystem::path& folder) {
  // The missing part of the path, deepest first: each new entry is flushed to its parent once made.
  std::vector<std::filesystem::path> missing;
  // Climbs until a folder exists. For /a/b/c with only /a present, `missing` becomes /a/b/c, /a/b.
  for (auto p = folder; !p.empty(); p = p.parent_path()) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fail(failure("stat", p, errno));
    missing.push_back(p);
    // The root is its own parent; without this stop the climb would not end.
    if (p == p.parent_path()) break;
  }
  if (missing.empty()) return {};
  // Journals are the user's words: the folders that hold them are the user's alone (0700).
  if (auto made = platform::create_private_folders(folder); !made) return made;
  // Walks from the shallowest new folder down, flushing each one's parent: /a for the entry b,
  // then /a/b for the entry c.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const auto parent = it->parent_path();
    if (auto synced = platform::sync_directory(parent.empty() ? "." : parent); !synced) return fail(synced.error());
  }
  return {};
}

std::optional<std::string> unusable_journal_entry(const std::filesystem::path& path) {
  struct stat st {};
  // stat follows links, so a dangling link reads as missing and gives no reason. Errors outside
  // these three may pass and also give none.
  if (::stat(path.c_str(), &st) != 0) {
    const int error = errno;
    if (error == EACCES || error == ELOOP || error == ENOTDIR) return std::string(std::strerror(error));
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return std::string("a folder, not a file");
  // Decided before the open below, since opening a pipe or device can have effects of its own.
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  // Asks for the same read and write access as open_and_read, so an entry that passes here has the
  // permissions the journal needs.
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY);
  if (fd >= 0) {
    ::close(fd);
    return std::nullopt;
  }
  // These errors come from permissions or the kind of entry, and trying again will not cure them.
  // Running out of descriptors (EMFILE), for example, takes the default branch and gives no
  // reason.
  switch (const int error = errno; error) {
    case EACCES:
    case EPERM:
    case EROFS:
    case ETXTBSY:
    case EISDIR:
    case ELOOP:
      return std::string(std::strerror(error));
    default:
      return std::nullopt;
  }
}

std::shared_ptr<JournalFiles> posix_journal_files() {
  // One instance can serve all callers because the class holds no state; the static initialisation
  // is thread-safe.
  static const std::shared_ptr<JournalFiles> files = std::make_shared<PosixJournalFiles>();
  return files;
}

}  // namespace virel::meeting
