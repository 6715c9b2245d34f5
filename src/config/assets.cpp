// Lookup and decompression of the embedded front end.
#include "config/assets.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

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

namespace {

// Asks the kernel to reclaim the whole pages of a stored stream once it has been decompressed.
// The program's table lives in its read-only data: a page keeps the decompressed copy, so the
// resident stream serves nothing, and a later read (a page reload) faults it in again from the
// file. A hint only: memory that cannot be reclaimed (a table built on the heap without swap)
// is left as it is, and nothing is lost either way.
void hand_back_pages(std::span<const std::uint8_t> bytes) {
#ifdef MADV_PAGEOUT
  static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(bytes.data());
  const std::uintptr_t first = (begin + page - 1) / page * page;
  const std::uintptr_t last = (begin + bytes.size()) / page * page;
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_PAGEOUT);
#else
  (void)bytes;
#endif
}

}  // namespace

std::optional<std::string> EmbeddedAssetTable::get(std::string_view path) const {
  const StoredAsset* asset = find(path);
  if (!asset) return std::nullopt;
  auto file = brotli_decompress(asset->compressed, asset->size);
  hand_back_pages(asset->compressed);
  return file;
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
