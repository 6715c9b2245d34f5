// The update package's signature check at the size of the real package (the build's installed
// form packed with update_package: 23.7 MB), in both minisign forms: "ED" (BLAKE2b-512 prehash,
// minisign's default) and legacy "Ed" (Ed25519 over the whole package). Also the in-memory safety
// pass over the real package when the build has made it (VIREL_BENCH_PACKAGE or
// build/update/virel-assistant-*.tar.gz).
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "updater/updater_minisign.hpp"
#include "updater/updater_package.hpp"
#include "runtime/crypto.hpp"

namespace {

using virel::updater::MinisignPublicKey;

constexpr std::size_t kRealPackageBytes = 23693746;

// One random package with its public key and both signature forms, so the two benchmarks differ
// only in the form they check.
struct Signed {
  std::vector<std::uint8_t> data;
  MinisignPublicKey key;
  std::string prehashed, legacy;
};

// Builds a complete signature file in memory: an untrusted comment, the signature record, the
// trusted comment and a global signature, one per line. The finished text is base64-encoded once
// more as a whole, the same outer wrapping the fixture gives the public key.
std::string signature_file(const std::vector<std::uint8_t>& data, const unsigned char* sk, const std::uint8_t* key_id,
                           bool prehashed) {
  // The record is 2 algorithm bytes, 8 key id bytes and a 64-byte Ed25519 signature, 74 in all.
  // That is why the id is copied to offset 2 and the signature written at offset 10.
  std::vector<std::uint8_t> sig(74);
  sig[0] = 'E';
  sig[1] = prehashed ? 'D' : 'd';
  std::copy(key_id, key_id + 8, sig.begin() + 2);
  if (prehashed) {
    // crypto_generichash_BYTES_MAX is 64, which gives the BLAKE2b-512 digest. The signature then
    // covers these 64 bytes and not the package itself.
    unsigned char hash[crypto_generichash_BYTES_MAX];
    crypto_generichash(hash, sizeof hash, data.data(), data.size(), nullptr, 0);
    crypto_sign_detached(sig.data() + 10, nullptr, hash, sizeof hash, sk);
  } else {
    crypto_sign_detached(sig.data() + 10, nullptr, data.data(), data.size(), sk);
  }
  const std::string trusted = "timestamp:1767225600\tfile:virel-assistant.tar.gz";
  // The global signature covers the 64 signature bytes followed by the trusted comment's text,
  // without its "trusted comment: " label. Changing either one makes it invalid.
  std::vector<std::uint8_t> global_input(sig.begin() + 10, sig.end());
  global_input.insert(global_input.end(), trusted.begin(), trusted.end());
  std::vector<std::uint8_t> global(crypto_sign_BYTES);
  crypto_sign_detached(global.data(), nullptr, global_input.data(), global_input.size(), sk);
  const std::string text = "untrusted comment: signature from minisign secret key\n" +
                           virel::crypto::base64_encode(sig) + "\ntrusted comment: " + trusted + "\n" +
                           virel::crypto::base64_encode(global) + "\n";
  return virel::crypto::base64_encode(text);
}

// Built on the first call and kept for the whole run, so filling the package and signing it twice
// stay outside the timed loops.
const Signed& fixture() {
  static const Signed s = [] {
    Signed out;
    // sodium_init returns 1 when the library is already initialised, so only a negative value is a
    // failure. It must come before the random and key calls below.
    if (sodium_init() < 0) std::abort();
    out.data.resize(kRealPackageBytes);
    randombytes_buf(out.data.data(), out.data.size());
    unsigned char pk[crypto_sign_PUBLICKEYBYTES], sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    std::uint8_t key_id[8];
    randombytes_buf(key_id, sizeof key_id);
    // The key record is 2 + 8 + 32 = 42 bytes. It is marked "Ed" for both signature forms, and its
    // key id is the one written into the signatures.
    std::vector<std::uint8_t> raw{'E', 'd'};
    raw.insert(raw.end(), key_id, key_id + 8);
    raw.insert(raw.end(), pk, pk + sizeof pk);
    auto key = virel::updater::parse_minisign_public_key(virel::crypto::base64_encode(
        "untrusted comment: minisign public key\n" + virel::crypto::base64_encode(raw) + "\n"));
    if (!key) std::abort();
    out.key = *key;
    out.prehashed = signature_file(out.data, sk, key_id, true);
    out.legacy = signature_file(out.data, sk, key_id, false);
    return out;
  }();
  return s;
}

// The fixture is fetched before the loop, so its first-time construction is not measured.
// Iterations times package size gives the throughput.
void verify(benchmark::State& state, bool prehashed) {
  const auto& f = fixture();
  const std::string& signature = prehashed ? f.prehashed : f.legacy;
  for (auto _ : state) {
    auto ok = virel::updater::verify_minisign(f.data, signature, f.key);
    if (!ok) state.SkipWithError(ok.error().c_str());
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(f.data.size()));
}

void BM_VerifyPrehashedED(benchmark::State& state) { verify(state, true); }
void BM_VerifyLegacyEd(benchmark::State& state) { verify(state, false); }
BENCHMARK(BM_VerifyPrehashedED)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VerifyLegacyEd)->Unit(benchmark::kMillisecond);

// The environment variable wins over the search in the "update" folder, which is relative to the
// working directory. With several .gz files the last one listed is taken, and the listing order is
// unspecified.
std::vector<std::uint8_t> real_package() {
  std::filesystem::path path;
  if (const char* p = std::getenv("VIREL_BENCH_PACKAGE")) path = p;
  else {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("update", ec))
      if (e.path().extension() == ".gz") path = e.path();
  }
  // A missing folder leaves the path empty, the stream then fails to open and the result is an
  // empty vector, which the caller reports as no package.
  std::ifstream in(path, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void BM_InspectRealPackage(benchmark::State& state) {
  static const auto package = real_package();
  if (package.empty()) {
    state.SkipWithError("no package: build the update_package target (run from the build folder)");
    return;
  }
  for (auto _ : state) {
    auto contents = virel::updater::inspect_package(package);
    if (!contents) state.SkipWithError(contents.error().c_str());
    benchmark::DoNotOptimize(contents);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(package.size()));
}
BENCHMARK(BM_InspectRealPackage)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
