// The installed form and the update package.
//
// The program runs from an updatable folder: <root>/versions/<version>/ (bin/, lib/, share/) with
// <root>/current a symbolic link to the version in use. A package is that version folder as a tar
// archive (optionally gzip-compressed) whose top-level file VERSION declares the version.
//
// Installing never trusts the archive: it is inspected in memory first (only regular files and
// folders, relative paths without "..", no duplicates, within entry and size caps), then extracted
// into a staging folder beside the versions, flushed, renamed into place, and `current` is switched
// by renaming a fresh link over it. The previous version is kept; older ones are removed.
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::updater {

struct PackageLimits {
  std::size_t max_entries = 20000;
  std::uint64_t max_entry_bytes = 512ull << 20;
  std::uint64_t max_total_bytes = 1ull << 30;
};

struct PackageEntry {
  std::string path;  // relative, normalised ("bin/virel-assistant")
  bool directory = false;
  bool executable = false;
  std::uint64_t size = 0;
};

struct PackageContents {
  std::string version;  // declared in VERSION
  std::vector<PackageEntry> entries;
};

// Reads the archive in memory only; refuses anything unsafe.
Result<PackageContents> inspect_package(std::span<const std::uint8_t> package, const PackageLimits& limits = {});

// The root of the updatable folder the given executable runs from (<root>/versions/<v>/bin/<exe>
// with <root>/current a link), or nullopt.
std::optional<std::filesystem::path> updatable_root_of(const std::filesystem::path& executable);
// Of this process (/proc/self/exe).
std::optional<std::filesystem::path> updatable_root();
// <root>/current/bin/<executable name of this process> when this process runs from an updatable
// folder.
std::optional<std::filesystem::path> restart_path();

// Installs the package as `expected_version` under `root` and switches `current` to it.
Status install_package(std::span<const std::uint8_t> package, const std::string& expected_version,
                       const std::filesystem::path& root, const PackageLimits& limits = {});

}  // namespace virel::updater
