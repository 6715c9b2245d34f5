/*
 * Computes reconnect delays without keeping state: the caller holds the base and supplies the
 * random number, so a fixed seed repeats the same delays.
 */
#include "stt/backoff.hpp"

#include <algorithm>
#include <bit>

namespace virel::stt {

SessionRng seeded_rng() {
  std::random_device device;
  std::seed_seq seed{device(), device(), device(), device()};
  return SessionRng(seed);
}

double unit_interval(std::uint64_t random) {
  // Random mantissa bits under the exponent of 1.0 give a double in [1, 2); with only the top bit
  // set, 1.5 becomes 0.5.
  std::uint64_t bits = (random >> 12) | 0x3FF0000000000000ull;
  return std::bit_cast<double>(bits) - 1.0;
}

std::chrono::nanoseconds jittered_backoff(std::chrono::nanoseconds backoff, std::uint64_t random) {
  auto base = std::min(backoff, kBackoffCap);
  double factor = 0.5 + 0.5 * unit_interval(random);
  auto delay = std::chrono::nanoseconds(static_cast<std::int64_t>(static_cast<double>(base.count()) * factor));
  // A factor just below 1 can round up to the whole base in double precision.
  return delay >= base ? base - std::chrono::nanoseconds(1) : delay;
}

std::chrono::nanoseconds double_backoff(std::chrono::nanoseconds backoff) {
  // Testing against half the cap first keeps the doubling from overflowing.
  if (backoff >= kBackoffCap / 2) return kBackoffCap;
  return std::min(backoff * 2, kBackoffCap);
}

}  // namespace virel::stt
