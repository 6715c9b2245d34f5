// Lookup and decompression of the embedded front end.
#include "config/assets.hpp"

#include <algorithm>

#include <brotli/decode.h>

namespace virel::config {

EmbeddedAssetTable::EmbeddedAssetTable(std::vector<StoredAsset> files, std::vector<std::string> script_hashes,
                                       std::map<std::string, std::vector<std::string>> page_hashes)
    : files_(std::move(files)), script_hashes_(std::move(script_hashes)), page_hashes_(std::move(page_hashes)) {
  std::sort(files_.begin(), files_.end(), [](const StoredAsset& a, const StoredAsset& b) { return a.path < b.path; });
}

const StoredAsset* EmbeddedAssetTable::find(std::string_view path) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), path,
                             [](const StoredAsset& a, std::string_view p) { return a.path < p; });
  if (it == files_.end() || it->path != path) return nullptr;
  return &*it;
}

bool EmbeddedAssetTable::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const StoredAsset* asset = find(path);
  if (!asset) return std::nullopt;
  return brotli_decompress(asset->compressed, asset->size);
}

std::vector<std::string> EmbeddedAssetTable::hashes(std::string_view page_path) const {
  std::vector<std::string> out = script_hashes_;
  if (auto it = page_hashes_.find(std::string(page_path)); it != page_hashes_.end())
    out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

void EmbeddedAssetTable::iterate(const std::function<void(const StoredAsset&)>& visit) const {
  for (const auto& f : files_) visit(f);
}

std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed, std::size_t size) {
  std::string out(size, '\0');
  std::size_t decoded = size;
  // A zero-length file still carries a valid (tiny) stream; the decoder wants a non-null buffer.
  std::uint8_t dummy = 0;
  auto* dst = size ? reinterpret_cast<std::uint8_t*>(out.data()) : &dummy;
  if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, dst) != BROTLI_DECODER_RESULT_SUCCESS)
    return std::nullopt;
  if (decoded != size) return std::nullopt;
  return out;
}

}  // namespace virel::config
