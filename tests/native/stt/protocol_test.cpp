// Relay addresses, frames, readiness, close and handshake classification, back-off bounds and
// the tuning variables.
#include <gtest/gtest.h>

#include <limits>

#include "stt/backoff.hpp"
#include "stt/relay_protocol.hpp"

namespace {

using namespace virel::stt;
using namespace std::chrono_literals;

// The scheme maps https to wss and http to ws, and a bare host gets wss. Outer spaces and all
// trailing slashes go, because the session address appends a path that starts with its own slash.
TEST(RelayAddress, BaseKeepsHostAndPortUnderTheSocketScheme) {
  struct Case {
    const char* origin;
    const char* base;
  } cases[] = {
      {"https://api.example.com", "wss://api.example.com"},
      {"https://api.example.com:8443/", "wss://api.example.com:8443"},
      {"http://127.0.0.1:8787//", "ws://127.0.0.1:8787"},
      {"  http://localhost:1  ", "ws://localhost:1"},
      {"api.example.com", "wss://api.example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(relay_socket_base(c.origin), c.base) << c.origin;
}

// Only the system channel carries the diarization keys. The attempt keys are appended with `&`,
// which relies on the session address already having a query, and `replay_of` appears only when an
// id is given.
TEST(RelayAddress, SessionAndAttemptAddresses) {
  const std::string meeting = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string mic = session_address("wss://h", kMicChannel, meeting, "en,ru");
  EXPECT_EQ(mic, "wss://h/api/stt?speaker=M&meeting_id=" + meeting + "&languages=en,ru&timeline=capture-v2");
  std::string sys = session_address("wss://h", kSystemChannel, meeting, "en");
  EXPECT_EQ(sys, "wss://h/api/stt?speaker=K&meeting_id=" + meeting +
                     "&languages=en&diarization=macos-v1&diarization_context=continuous-v1&timeline=capture-v2");
  EXPECT_EQ(attempt_address(mic, "a", "g", std::nullopt), mic + "&attempt_id=a&capture_generation=g");
  EXPECT_EQ(attempt_address(mic, "a", "g", std::string("r")), mic + "&attempt_id=a&capture_generation=g&replay_of=r");
}

// The comma stays literal because it separates languages, while `&`, `=` and `#` are escaped so
// the value cannot end early. Encoding works byte by byte: the two UTF-8 bytes C3 A9 become
// %C3%A9.
TEST(RelayAddress, HandEditedLanguagesCannotAddQueryKeys) {
  std::string address = session_address("ws://h", kMicChannel, "m", "en&meeting_id=x#y z");
  EXPECT_EQ(address, "ws://h/api/stt?speaker=M&meeting_id=m&languages=en%26meeting_id%3Dx%23y%20z&timeline=capture-v2");
  EXPECT_EQ(encode_query_value("AZaz09-._~,"), "AZaz09-._~,");
  EXPECT_EQ(encode_query_value("\xC3\xA9/"), "%C3%A9%2F");
}

// The position is the base offset plus the time since the start: 1500 + 2250 = 3750 ms. A time
// before the start adds nothing, and a sum past 64 bits stays at the maximum.
TEST(RelayFrame, CapturePositionHeader) {
  const auto start = std::chrono::steady_clock::time_point(100s);
  CaptureTimeBase base{start, 1500};
  EXPECT_EQ(capture_position_ms(base, start + 2250ms), 3750u);
  EXPECT_EQ(capture_position_ms(base, start - 1s), 1500u) << "before the start counts 0 ms";
  EXPECT_EQ(capture_position_ms({start, std::numeric_limits<std::uint64_t>::max() - 1}, start + 5ms),
            std::numeric_limits<std::uint64_t>::max());

  std::vector<std::uint8_t> pcm(1600, 0x11);
  // A position adds an 8-byte header, so 1600 bytes become 1608; without one the PCM goes out
  // bare.
  std::string framed = audio_frame(3750, pcm);
  ASSERT_EQ(framed.size(), 1608u);
  // The cast matters where plain `char` is signed: 0xA6 would otherwise compare as -90.
  EXPECT_EQ(static_cast<unsigned char>(framed[0]), 0xA6);  // 3750 = 0x0EA6, little-endian
  EXPECT_EQ(static_cast<unsigned char>(framed[1]), 0x0E);
  for (int i = 2; i < 8; ++i) EXPECT_EQ(framed[i], 0);
  EXPECT_EQ(audio_frame(std::nullopt, pcm).size(), 1600u);
}

// A text timeline of another version turns the timeline on but does not make it complete, and a
// non-text one leaves it off. A ready message is consumed either way. The attempt id must match
// the caller's "A" to be confirmed; malformed or non-object JSON sets no flag.
TEST(RelayReadiness, FlagsFromTheFirstMessage) {
  struct Case {
    const char* text;
    bool timeline_on, complete, confirmed, consumed;
  } cases[] = {
      {R"({"type":"ready","timeline":"capture-v2"})", true, true, false, true},
      {R"({"type":"ready","timeline":"capture-v1"})", true, false, false, true},
      {R"({"type":"ready","timeline":"capture-v2","attempt_protocol":"capture-attempt-v1","attempt_id":"A"})", true, true, true, true},
      {R"({"type":"ready","attempt_protocol":"capture-attempt-v1","attempt_id":"B"})", false, false, false, true},
      {R"({"type":"soniox","tokens":[]})", false, false, false, false},
      {R"({"type":"ready","timeline":7})", false, false, false, true},
      {"not json", false, false, false, false},
      {"[1,2]", false, false, false, false},
  };
  for (const auto& c : cases) {
    auto r = read_readiness(c.text, "A");
    EXPECT_EQ(r.timeline_on, c.timeline_on) << c.text;
    EXPECT_EQ(r.results_timeline_complete, c.complete) << c.text;
    EXPECT_EQ(r.attempt_protocol_confirmed, c.confirmed) << c.text;
    EXPECT_EQ(r.consumed, c.consumed) << c.text;
  }
}

// Code 1008 depends on the exact reason text: the "already active" reason is an ordinary server
// close, but one trailing space turns it into an authorization close. A missing code counts as a
// server close.
TEST(RelayClose, Classification) {
  struct Case {
    std::optional<std::uint16_t> code;
    const char* reason;
    CloseKind kind;
  } cases[] = {
      {std::nullopt, "", CloseKind::server_close},
      {1000, "", CloseKind::server_close},
      {1011, "x", CloseKind::server_close},
      {1002, "", CloseKind::authorization},
      {1003, "", CloseKind::authorization},
      {1008, "forbidden", CloseKind::authorization},
      {1008, "stt channel already active", CloseKind::server_close},
      {1008, "stt channel already active ", CloseKind::authorization},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_close(c.code, c.reason), c.kind) << c.code.value_or(0) << c.reason;
}

// Client errors are fatal up to 499 except 408, 409, 425 and 429; the server errors, the redirect
// and the 200 listed here are not.
TEST(RelayHandshake, FatalStatuses) {
  for (int status : {400, 401, 403, 404, 410, 499}) EXPECT_TRUE(handshake_status_is_fatal(status)) << status;
  for (int status : {408, 409, 425, 429, 500, 502, 503, 301, 200}) EXPECT_FALSE(handshake_status_is_fatal(status)) << status;
}

// Outer spaces and one leading plus are accepted. Zero is a real value, not a request for the
// default, and a number one past the 64-bit maximum falls back to 4000 instead of wrapping.
TEST(Tuning, UnsignedParsing) {
  struct Case {
    std::optional<std::string_view> raw;
    std::uint64_t expected;
  } cases[] = {
      {std::nullopt, 4000}, {"", 4000}, {"  +250 ", 250}, {"0", 0}, {"+", 4000}, {"-5", 4000},
      {"12a", 4000}, {"1 2", 4000}, {"18446744073709551615", 18446744073709551615ull}, {"18446744073709551616", 4000},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_u64_or(c.raw, 4000), c.expected) << c.raw.value_or("<unset>");
  // A value above the 16-bit sample maximum is clamped to 32767, not replaced by the default of
  // 600.
  setenv("SONIOX_RESUME_PEAK", "100000", 1);
  EXPECT_EQ(resume_peak_from_env(), 32767);
  unsetenv("SONIOX_RESUME_PEAK");
  EXPECT_EQ(resume_peak_from_env(), 600);
  setenv("SONIOX_FAILSAFE_FINALIZE_MS", " +250 ", 1);
  EXPECT_EQ(failsafe_delay_from_env(), 250ms);
  setenv("SONIOX_FAILSAFE_FINALIZE_MS", "abc", 1);
  EXPECT_EQ(failsafe_delay_from_env(), 4000ms);
  unsetenv("SONIOX_FAILSAFE_FINALIZE_MS");
}

// One millisecond is 32 bytes and fractions are dropped, so 31 bytes give 0. The last result is
// the 64-bit maximum divided by 32,000, not by 32: at that size the value is bounded, not exact.
TEST(PcmLength, Milliseconds) {
  EXPECT_EQ(pcm_ms(1600), 50u);
  EXPECT_EQ(pcm_ms(31), 0u);
  EXPECT_EQ(pcm_ms(1'440'000), 45'000u);
  EXPECT_EQ(pcm_ms(std::numeric_limits<std::uint64_t>::max()), 576'460'752'303'423ull);
}

// The fixed seed makes the draws repeatable. Each delay lies from half the base up to, but not
// including, the base, and doubling 8 s stops at 15 s.
TEST(Backoff, BasesDoubleToTheCapAndJitterStaysInRange) {
  SessionRng rng(42);
  std::chrono::nanoseconds base = kFirstBackoff;
  const std::chrono::nanoseconds expected[] = {500ms, 1s, 2s, 4s, 8s, 15s, 15s};
  for (auto want : expected) {
    EXPECT_EQ(base, want);
    for (int i = 0; i < 200; ++i) {
      auto delay = jittered_backoff(base, rng());
      EXPECT_GE(delay, base / 2);
      EXPECT_LT(delay, base);
    }
    base = double_backoff(base);
  }
  EXPECT_EQ(double_backoff(7500ms), 15s);
  EXPECT_EQ(double_backoff(7600ms), 15s);
  // 60 s is first cut to 15 s, and a zero draw then gives half of that; jitter before the cap
  // would give 15 s.
  EXPECT_EQ(jittered_backoff(60s, 0), 7500ms) << "the cap applies before the jitter";
  // The largest draw still lands 1 ns below the base, which keeps the upper bound exclusive.
  EXPECT_EQ(jittered_backoff(1s, ~0ull), 1s - 1ns);
  EXPECT_EQ(unit_interval(0), 0.0);
}

}  // namespace
