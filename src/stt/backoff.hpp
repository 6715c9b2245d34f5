// Reconnect delays: a base that doubles up to 15 s, jittered into [base / 2, base).
#pragma once
#include <chrono>
#include <cstdint>
#include <random>

namespace virel::stt {

inline constexpr std::chrono::nanoseconds kFirstBackoff = std::chrono::milliseconds(500);
inline constexpr std::chrono::nanoseconds kBackoffCap = std::chrono::seconds(15);

// The random generator of one session (seedable: tests fix the seed).
using SessionRng = std::mt19937_64;
SessionRng seeded_rng();  // from the system's random source

// A uniform value in [0, 1) from the top 52 bits of `random`.
double unit_interval(std::uint64_t random);
// min(backoff, 15 s) × (0.5 + 0.5 × r).
std::chrono::nanoseconds jittered_backoff(std::chrono::nanoseconds backoff, std::uint64_t random);
// min(2 × backoff, 15 s).
std::chrono::nanoseconds double_backoff(std::chrono::nanoseconds backoff);

}  // namespace virel::stt
