/*
 * Checks a tar package held in memory, unpacks it into a version folder and points the current
 * link at that folder. walk is the shared pass: it checks names, types and limits and hands file
 * data to a callback block by block. inspect_package uses it to gather the entry list and the
 * VERSION text; install_package calls inspect_package first, then walks the same bytes again to
 * write them. updatable_root_of recognises the folder layout that installing relies on, and
 * restart_path builds on it.
 */
#include "updater/updater_package.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <set>

#include "updater/updater_manifest.hpp"
#include "runtime/crypto.hpp"
#include "runtime/utf8.hpp"

namespace virel::updater {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxPathBytes = 1024;
constexpr std::size_t kMaxVersionFile = 128;

struct ArchiveCloser {
  void operator()(archive* a) const { archive_read_free(a); }
};
using ArchivePtr = std::unique_ptr<archive, ArchiveCloser>;

// The package memory must outlive the archive, since libarchive reads from it directly. Filters
// and the format are enabled before opening because libarchive chooses only among those already
// registered.
Result<ArchivePtr> open_archive(std::span<const std::uint8_t> package) {
  ArchivePtr a(archive_read_new());
  if (!a) return fail("cannot read the package");
  archive_read_support_filter_gzip(a.get());
  archive_read_support_filter_none(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_memory(a.get(), package.data(), package.size()) != ARCHIVE_OK)
    return fail(std::string("the package is not a tar archive: ") + archive_error_string(a.get()));
  return a;
}

// "./bin/x" -> "bin/x"; refuses absolute paths, "..", empty names and odd bytes.
Result<std::string> normalise(const char* raw) {
  if (raw == nullptr) return fail("the package has an entry without a name");
  std::string_view path(raw);
  if (path.size() > kMaxPathBytes || !utf8::is_valid(path)) return fail("the package has an entry with a bad name");
  if (!path.empty() && path.front() == '/') return fail("the package has an absolute path: " + std::string(path));
  std::string out;
  std::size_t start = 0;
  // The <= covers a trailing slash: "bin/" leaves start at 4, equal to the size, and the empty
  // last part is skipped, giving "bin". Without one, start ends at size + 1 and the loop stops.
  // The result is empty for "./", and walk decides what that means.
  while (start <= path.size()) {
    auto end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return fail("the package has a path outside its folder: " + std::string(path));
    for (char c : part)
      if (static_cast<unsigned char>(c) < 0x20 || c == '\\')
        return fail("the package has an entry with a bad name");
    if (!out.empty()) out += '/';
    out += part;
  }
  return out;
}

// What the callback gets: for a file, entry.size is the running count and data holds just the
// block read last, cleared after the callback returns.
struct Visit {
  PackageEntry entry;
  std::string data;  // regular files only; filled when `keep_data`
};

// Walks every entry through the same checks; `on_entry` sees each accepted one with its data.
template <class OnEntry>
Result<PackageContents> walk(std::span<const std::uint8_t> package, const PackageLimits& limits, OnEntry on_entry) {
  // The callback's second argument means the entry is finished. A file gets one call with false
  // per block, then one with true and no data; a directory or an empty file gets only the final
  // call. An error from the callback ends the walk.
  auto opened = open_archive(package);
  if (!opened) return fail(opened.error());
  archive* a = opened->get();
  PackageContents contents;
  std::set<std::string> seen;
  std::uint64_t total = 0;
  archive_entry* e = nullptr;
  for (;;) {
    int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK) return fail(std::string("the package is damaged: ") + archive_error_string(a));
    if (contents.entries.size() >= limits.max_entries) return fail("the package has too many entries");
    auto path = normalise(archive_entry_pathname(e));
    if (!path) return fail(path.error());
    const auto type = archive_entry_filetype(e);
    // Checked ahead of the type, because a hard link can report itself as a regular file.
    if (archive_entry_hardlink(e) != nullptr || archive_entry_symlink(e) != nullptr)
      return fail("the package contains a link: " + *path);
    if (type != AE_IFREG && type != AE_IFDIR) return fail("the package contains a special file: " + *path);
    if (path->empty()) {
      if (type == AE_IFDIR) continue;  // the archive's own top folder "./"
      return fail("the package has an entry without a name");
    }
    if (!seen.insert(*path).second) return fail("the package lists an entry twice: " + *path);
    Visit visit;
    visit.entry.path = *path;
    visit.entry.directory = type == AE_IFDIR;
    visit.entry.executable = (archive_entry_perm(e) & 0111) != 0;
    if (!visit.entry.directory) {
      // Read the data itself: the size in the header is only a claim.
      char buffer[65536];
      for (;;) {
        la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
        if (n < 0) return fail(std::string("the package is damaged: ") + archive_error_string(a));
        if (n == 0) break;
        visit.entry.size += static_cast<std::uint64_t>(n);
        total += static_cast<std::uint64_t>(n);
        // Both limits are tested before the block is handed on, so a small archive that expands
        // hugely stops early and the callback never sees data beyond them.
        if (visit.entry.size > limits.max_entry_bytes) return fail("the package has a file that is too large: " + *path);
        if (total > limits.max_total_bytes) return fail("the package is too large when unpacked");
        visit.data.append(buffer, static_cast<std::size_t>(n));
        if (auto ok = on_entry(visit, false); !ok) return fail(ok.error());
        visit.data.clear();
      }
    }
    if (auto ok = on_entry(visit, true); !ok) return fail(ok.error());
    contents.entries.push_back(visit.entry);
  }
  return contents;
}

Status io_fail(const std::string& what, const fs::path& path) {
  return fail(what + " " + path.string() + ": " + std::strerror(errno));
}

// Flushing a directory makes the names in it durable, such as a new or renamed entry; flushing a
// file alone does not promise that for its name.
Status fsync_path(const fs::path& path, bool directory) {
  int fd = ::open(path.c_str(), (directory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC);
  if (fd < 0) return io_fail("cannot open", path);
  int rc = ::fsync(fd);
  ::close(fd);
  if (rc != 0) return io_fail("cannot flush", path);
  return {};
}

std::string random_suffix() {
  auto bytes = crypto::random_bytes(6);
  return bytes ? crypto::hex_lower(*bytes) : std::to_string(::getpid());
}

}  // namespace

Result<PackageContents> inspect_package(std::span<const std::uint8_t> package, const PackageLimits& limits) {
  std::string version_file;
  bool version_too_long = false;
  // VERSION may arrive in several blocks, so its text is gathered across calls. Exceeding 128
  // bytes only sets a flag, and the walk goes on, so damage further along is reported first.
  auto contents = walk(package, limits, [&](const Visit& v, bool) -> Status {
    if (v.entry.path == "VERSION" && !v.entry.directory) {
      if (version_file.size() + v.data.size() > kMaxVersionFile) version_too_long = true;
      else version_file += v.data;
    }
    return {};
  });
  if (!contents) return fail(contents.error());
  if (version_too_long) return fail("the package's VERSION is too long");
  bool has_version = false, has_program = false;
  for (const auto& e : contents->entries) {
    if (e.path == "VERSION" && !e.directory) has_version = true;
    if (e.path.rfind("bin/", 0) == 0 && !e.directory && e.executable) has_program = true;
  }
  if (!has_version) return fail("the package declares no version");
  if (!has_program) return fail("the package holds no program");
  std::string_view declared = version_file;
  while (!declared.empty() && (declared.back() == '\n' || declared.back() == '\r' || declared.back() == ' '))
    declared.remove_suffix(1);
  if (!parse_version(declared)) return fail("the package declares an invalid version");
  contents->version = std::string(declared);
  return contents;
}

// For /opt/app/versions/1.2.0/bin/x the root is /opt/app. Links are resolved first, so a start
// through current/bin/x leads to the same place. Any mismatch gives nullopt, as does a current
// that is not a symbolic link.
std::optional<fs::path> updatable_root_of(const fs::path& executable) {
  std::error_code ec;
  fs::path real = fs::canonical(executable, ec);
  if (ec) return std::nullopt;
  fs::path bin = real.parent_path();
  fs::path version_dir = bin.parent_path();
  fs::path versions = version_dir.parent_path();
  if (bin.filename() != "bin" || versions.filename() != "versions") return std::nullopt;
  if (!parse_version(version_dir.filename().string())) return std::nullopt;
  fs::path root = versions.parent_path();
  if (!fs::is_symlink(root / "current", ec)) return std::nullopt;
  return root;
}

std::optional<fs::path> updatable_root() { return updatable_root_of("/proc/self/exe"); }

std::optional<fs::path> restart_path() {
  auto root = updatable_root();
  if (!root) return std::nullopt;
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  std::string name = self.filename().string();
  const std::string deleted = " (deleted)";
  if (name.size() > deleted.size() && name.compare(name.size() - deleted.size(), deleted.size(), deleted) == 0)
    name.resize(name.size() - deleted.size());
  // Goes through current and not the running version's own folder, so a restart after an install
  // picks up the new version.
  return *root / "current" / "bin" / name;
}

Status install_package(std::span<const std::uint8_t> package, const std::string& expected_version,
                       const fs::path& root, const PackageLimits& limits) {
  // Everything is checked before the disk is touched.
  auto contents = inspect_package(package, limits);
  if (!contents) return fail(contents.error());
  // Past this check expected_version is text that parse_version accepted, so it holds no slash and
  // names a single folder under versions. The match is exact: 1.2.0 and 1.2.0+a differ.
  if (contents->version != expected_version)
    return fail("the package declares version " + contents->version + " but " + expected_version + " was offered");
  const fs::path versions = root / "versions";
  const fs::path current = root / "current";
  std::error_code ec;
  if (!fs::is_directory(versions, ec)) return fail("the install folder has no versions folder");
  const fs::path target = versions / expected_version;
  fs::path previous;
  if (auto link = fs::read_symlink(current, ec); !ec) previous = link.filename();
  // The version in use is refused because the later step that moves an existing target aside would
  // pull away the folder current points to. If the link cannot be read, previous stays empty.
  if (previous == expected_version) return fail("version " + expected_version + " is already in use");

  // Staging sits inside versions so that the later rename stays within one file system and
  // publishes the finished folder in a single step.
  const fs::path staging = versions / (".staging-" + random_suffix());
  if (::mkdir(staging.c_str(), 0755) != 0) return io_fail("cannot create", staging);
  auto cleanup = [&] { fs::remove_all(staging, ec); };
  std::vector<fs::path> written_dirs{staging};
  int fd = -1;
  fs::path open_path;
  auto close_open = [&]() -> Status {
    if (fd < 0) return {};
    int rc = ::fsync(fd);
    // close may overwrite errno, so the value left by fsync is restored for io_fail.
    int saved = errno;
    ::close(fd);
    fd = -1;
    errno = saved;
    if (rc != 0) return io_fail("cannot flush", open_path);
    return {};
  };
  auto written = walk(package, limits, [&](const Visit& v, bool done) -> Status {
    const fs::path path = staging / v.entry.path;
    if (v.entry.directory) {
      if (!done) return {};
      // A file listed earlier may have created this folder as its parent, so an existing directory
      // is accepted; an existing file is not.
      if (::mkdir(path.c_str(), 0755) != 0 && !(errno == EEXIST && fs::is_directory(path, ec)))
        return io_fail("cannot create", path);
      written_dirs.push_back(path);
      return {};
    }
    // The first call for a file opens it and later blocks reuse fd. An empty file is opened and
    // closed within its single call.
    if (fd < 0) {
      // Parent folders may be implied by the file's path alone.
      fs::create_directories(path.parent_path(), ec);
      if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
      open_path = path;
      // O_EXCL refuses a path that already exists in staging. Only the executable flag carries
      // over from the archive; its other mode bits are dropped.
      fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  v.entry.executable ? 0755 : 0644);
      if (fd < 0) return io_fail("cannot create", path);
    }
    std::size_t off = 0;
    while (off < v.data.size()) {
      ssize_t n = ::write(fd, v.data.data() + off, v.data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_fail("cannot write", path);
      }
      off += static_cast<std::size_t>(n);
    }
    if (done) return close_open();
    return {};
  });
  // A failure partway through a file leaves it open. close_open resets fd to -1, so a descriptor
  // it closed is not closed again here.
  if (fd >= 0) ::close(fd);
  if (!written) {
    cleanup();
    return fail(written.error());
  }
  for (auto it = written_dirs.rbegin(); it != written_dirs.rend(); ++it)
    if (auto s = fsync_path(*it, true); !s) {
      cleanup();
      return s;
    }
  // An earlier attempt may have left this version's folder without switching to it.
  if (fs::exists(target, ec)) {
    const fs::path aside = versions / (".old-" + random_suffix());
    if (::rename(target.c_str(), aside.c_str()) != 0) {
      cleanup();
      return io_fail("cannot move aside", target);
    }
    fs::remove_all(aside, ec);
  }
  if (::rename(staging.c_str(), target.c_str()) != 0) {
    auto s = io_fail("cannot rename into", target);
    cleanup();
    return s;
  }
  if (auto s = fsync_path(versions, true); !s) return s;
  // A symbolic link cannot be retargeted in place, so a new one is made beside current and renamed
  // over it; current then names either the old version or the new one, with no gap. The link text
  // is relative, such as versions/1.3.0, so it still resolves if the root folder is moved.
  const fs::path fresh = root / (".current-" + random_suffix());
  if (::symlink((fs::path("versions") / expected_version).c_str(), fresh.c_str()) != 0)
    return io_fail("cannot create", fresh);
  if (::rename(fresh.c_str(), current.c_str()) != 0) {
    auto s = io_fail("cannot switch", current);
    fs::remove(fresh, ec);
    return s;
  }
  if (auto s = fsync_path(root, true); !s) return s;
  // Keep the new and the previous version; drop older ones and leftovers of broken attempts.
  for (const auto& item : fs::directory_iterator(versions, ec)) {
    const std::string name = item.path().filename().string();
    if (name == expected_version || name == previous.string()) continue;
    const bool leftover = name.rfind(".staging-", 0) == 0 || name.rfind(".old-", 0) == 0;
    // Names that are neither leftovers nor versions stay untouched. Removal errors are ignored,
    // since the switch has already been made.
    if (leftover || parse_version(name)) fs::remove_all(item.path(), ec);
  }
  return {};
}

}  // namespace virel::updater
