// The front end carried inside the program: every file of the front-end build, each stored as
// one Brotli stream, keyed by "/" + its path in the distribution folder, plus the CSP hashes of
// every script module. Read-only; any thread may look files up at the same time.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace virel::config {

struct StoredAsset {
  std::string path;                           // "/index.html", "/assets/x-abc.js"
  std::span<const std::uint8_t> compressed;   // one Brotli stream
  std::size_t size = 0;                       // bytes after decompression
};

class EmbeddedAssetTable {
 public:
  EmbeddedAssetTable() = default;
  EmbeddedAssetTable(std::vector<StoredAsset> files, std::vector<std::string> script_hashes,
                     std::map<std::string, std::vector<std::string>> page_hashes);

  // The decompressed file, or nothing when the path is not in the table (or its stream is broken).
  // Decompresses on every call; nothing is cached.
  std::optional<std::string> get(std::string_view path) const;
  bool contains(std::string_view path) const;
  // The script hashes followed by the page's own list.
  std::vector<std::string> hashes(std::string_view page_path) const;
  const std::vector<std::string>& script_hashes() const { return script_hashes_; }
  void iterate(const std::function<void(const StoredAsset&)>& visit) const;
  std::size_t size() const { return files_.size(); }

 private:
  const StoredAsset* find(std::string_view path) const;
  std::vector<StoredAsset> files_;  // sorted by path
  std::vector<std::string> script_hashes_;
  std::map<std::string, std::vector<std::string>> page_hashes_;
};

// Decompresses one Brotli stream whose decompressed size is known.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t size);

// The table generated from the front-end build (defined by the generated source).
const EmbeddedAssetTable& embedded_assets();

}  // namespace virel::config
