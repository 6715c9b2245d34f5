// The update manifest and version order. The endpoint answers 204 (nothing new) or a JSON manifest
// {version, notes, pub_date, platforms: {"linux-x86_64": {url, signature}}}; versions are compared as
// semantic versions (pre-releases before their release, build metadata ignored).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.hpp"

namespace virel::updater {

inline constexpr const char* kUpdatePlatform = "linux-x86_64";

struct Version {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;  // dot-separated pre-release identifiers
  std::string build;
  std::string text;  // as given
};

// Strict "MAJOR.MINOR.PATCH[-pre][+build]" (no leading zeros, no leading "v"); at most 64 bytes.
std::optional<Version> parse_version(std::string_view text);
// <0, 0, >0 by precedence (build metadata is ignored).
int compare_versions(const Version& a, const Version& b);

struct OfferedUpdate {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;  // Base64 of the whole ".minisig" file
};

// A failure with the chain of its underlying causes, walked for the "проверка не удалась" text.
struct UpdaterError {
  std::string text;
  std::vector<std::string> causes;
  std::string chain() const;  // the text, then each cause, joined by " → "
};

// Whether a URL may be fetched by the updater: https, or http on a loopback host.
bool is_allowed_update_url(std::string_view url);

// Parses the manifest body and picks this platform's entry. nullopt when the offered version is
// not newer than `current`.
std::expected<std::optional<OfferedUpdate>, UpdaterError> parse_manifest(std::string_view body,
                                                                         const Version& current);

}  // namespace virel::updater
