// The updater: asks the built-in endpoint for the manifest, downloads the package into memory and
// verifies its minisign signature with the built-in key before anything else looks at it, and
// installs it into the updatable folder the program runs from.
#pragma once
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "updater/updater_manifest.hpp"
#include "updater/updater_minisign.hpp"
#include "updater/updater_package.hpp"
#include "runtime/result.hpp"

namespace virel::updater {

struct UpdaterSettings {
  std::vector<std::string> endpoints;  // the first is used
  std::string pubkey;                  // Base64 of the minisign public-key file
  std::string current_version;
  std::chrono::milliseconds request_timeout{60000};  // whole manifest request; package: no data for this long
  std::chrono::milliseconds connect_timeout{10000};
  std::uint64_t max_package_bytes = 256ull << 20;
  std::size_t max_manifest_bytes = 1u << 20;
  std::optional<std::filesystem::path> install_root;  // nullopt: not started from an updatable folder
  PackageLimits package_limits;
};

// Called for every received block: its length and the total from Content-Length, when known.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;

// The four operations a run uses; the real one is Updater, tests may substitute their own.
class UpdaterApi {
 public:
  virtual ~UpdaterApi() = default;
  // nullopt: nothing newer.
  virtual std::expected<std::optional<OfferedUpdate>, UpdaterError> check() = 0;
  // The package bytes, already verified against the signature.
  virtual Result<std::vector<std::uint8_t>> download(const OfferedUpdate& update, const ChunkCallback& on_chunk) = 0;
  virtual Status install(const OfferedUpdate& update, const std::vector<std::uint8_t>& package) = 0;
};

class Updater final : public UpdaterApi {
 public:
  // Fails when the endpoint is missing or not https (http only on this computer), or the key is
  // missing or not a minisign public key.
  static Result<std::unique_ptr<Updater>> build(UpdaterSettings settings);

  std::expected<std::optional<OfferedUpdate>, UpdaterError> check() override;
  Result<std::vector<std::uint8_t>> download(const OfferedUpdate& update, const ChunkCallback& on_chunk) override;
  Status install(const OfferedUpdate& update, const std::vector<std::uint8_t>& package) override;

 private:
  Updater(UpdaterSettings settings, MinisignPublicKey key, Version current)
      : settings_(std::move(settings)), key_(key), current_(std::move(current)) {}
  UpdaterSettings settings_;
  MinisignPublicKey key_;
  Version current_;
};

// "404 Not Found", "500 Internal Server Error", …; the code alone for codes without a standard phrase.
std::string status_with_reason(long status);

}  // namespace virel::updater
