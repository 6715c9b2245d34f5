// Replay rule of the recovery journal (see recovery_state.hpp). A frame is checked completely before
// anything is changed, so a refused record leaves the state untouched.
#include "meeting/recovery_state.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <utility>

namespace virel::meeting {
namespace {

// A non-negative integer JSON number (any value up to 2^64 - 1). Negative numbers, floating-point
// numbers and non-numbers are not.
std::optional<std::uint64_t> non_negative_integer(const Json& value) {
  // The unsigned case comes first because values above 2^63 - 1 fit only there. The signed branch
  // picks up non-negative numbers that were built from a signed integer, which the JSON library
  // stores as signed.
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if (v >= 0) return static_cast<std::uint64_t>(v);
  }
  return std::nullopt;
}

// Clamps in 64 bits before the narrowing cast, so 2^32 + 5 seconds becomes 14400 and not 5.
std::uint32_t capped_seconds(std::uint64_t seconds) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(seconds, kMaxRecoveryDurationSec));
}

// A null or a value of another type reads as absent, the same as a missing key.
std::optional<std::string> text_or_none(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it != object.end() && it->is_string()) return it->get<std::string>();
  return std::nullopt;
}

// ---- RFC 3339 instants ----------------------------------------------------------------------

struct Instant {
  std::int64_t seconds = 0;  // since the Unix epoch, UTC
  std::string fraction;      // fractional-second digits without trailing zeros
  bool operator==(const Instant&) const = default;
};

// Days since 1970-01-01, with the year counted from March so that the leap day falls at its end.
// For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
// - 719468 = 0.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Integer division truncates towards zero, so a negative year is lowered by 399 first. January
  // of year 0000 has become -1 here and must land in era -1, not 0.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap_year(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// Walks the text once with the shared cursor `pos`: each part has to match in turn and the whole
// text has to be used up. The time and the offset are mandatory, so a bare date is refused.
std::optional<Instant> parse_rfc3339(std::string_view s) {
  std::size_t pos = 0;
  // Reads exactly `count` digits. The cursor moves only on success.
  auto digits = [&](std::size_t count) -> std::optional<int> {
    if (pos + count > s.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = 0; i < count; ++i) {
      char c = s[pos + i];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + (c - '0');
    }
    pos += count;
    return v;
  };
  auto expect = [&](char c) {
    if (pos < s.size() && s[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digits(2);
  if (!day) return std::nullopt;
  if (pos >= s.size() || (s[pos] != 'T' && s[pos] != 't' && s[pos] != ' ')) return std::nullopt;
  ++pos;
  auto hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(':')) return std::nullopt;
  auto second = digits(2);
  if (!second) return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (*month < 1 || *month > 12 || *day < 1) return std::nullopt;
  int month_days = kDays[*month - 1] + (*month == 2 && leap_year(*year) ? 1 : 0);
  // Second 60 is accepted for leap seconds. It counts as the first second of the next minute, so
  // 23:59:60Z and the following 00:00:00Z give the same instant.
  if (*day > month_days || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  Instant instant;
  if (expect('.')) {
    std::size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
    // Dropping trailing zeros makes .500 equal to .5 and .000 equal to no fraction at all. The
    // digits stay text, so differences finer than a nanosecond still count when two instants are
    // compared.
    instant.fraction = std::string(s.substr(start, pos - start));
    while (!instant.fraction.empty() && instant.fraction.back() == '0') instant.fraction.pop_back();
  }
  std::int64_t offset = 0;
  if (expect('Z') || expect('z')) {
    offset = 0;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int sign = s[pos] == '-' ? -1 : 1;
    ++pos;
    auto oh = digits(2);
    if (!oh || !expect(':')) return std::nullopt;
    auto om = digits(2);
    if (!om || *oh > 23 || *om > 59) return std::nullopt;
    offset = sign * (*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  // Subtracting the offset turns local time into UTC: 12:00:00+03:00 has the offset 10800 and
  // becomes 09:00:00 of the same day.
  instant.seconds = days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day)) * 86400 +
                    *hour * 3600 + *minute * 60 + *second - offset;
  return instant;
}

// ---- records ----------------------------------------------------------------------------------

void apply_checkpoint(RecoveryMeetingState& state, const Json& record) {
  // Fields that are missing or of the wrong type are skipped, so a checkpoint is never refused.
  // Merging by OR and maximum also means that replaying the same checkpoint twice changes nothing.
  if (auto it = record.find("capture_v2_seen"); it != record.end() && it->is_boolean())
    state.capture_v2_seen = state.capture_v2_seen || it->get<bool>();
  if (auto it = record.find("duration_sec"); it != record.end()) {
    if (auto v = non_negative_integer(*it)) state.duration_sec = std::max(state.duration_sec, capped_seconds(*v));
  }
  if (auto it = record.find("finish_requested"); it != record.end() && it->is_boolean())
    state.finish_requested = state.finish_requested || it->get<bool>();
}

// Turning capture_v2_seen off matters for the next frame: if the reset carries no revision, that
// frame may set one freely. If it carries one, the next frame has to match it.
void apply_reset(RecoveryMeetingState& state, const Json& record) {
  state.clear_revision = text_or_none(record, "clear_revision");
  state.events.clear();
  state.streams.clear();
  state.capture_v2_seen = false;
  state.finish_requested = false;
}

// `consumable`, when given, is the same record as `record` and may be taken apart (the reader's
// freshly parsed records): tokens are then moved instead of copied.
Status apply_frame(RecoveryMeetingState& state, const Json& record, Json* consumable) {
  auto stream = record.find("stream_id");
  if (stream == record.end() || !stream->is_string()) return fail("missing recovery stream");
  const std::string& stream_id = stream->get_ref<const std::string&>();
  if (!is_recovery_stream_id(stream_id)) return fail("invalid recovery stream");

  std::optional<std::string> revision = text_or_none(record, "clear_revision");
  // The revision is open only while none is set and capture_v2_seen is still off; the first frame
  // then decides it. Once capture_v2_seen is on, even an absent revision is binding, and a frame
  // that brings one is refused.
  const bool revision_fixed = state.clear_revision.has_value() || state.capture_v2_seen;
  if (revision_fixed && !same_clear_revision(revision, state.clear_revision))
    return fail("transcript was cleared while recovering");

  auto channel_it = record.find("channel");
  if (channel_it == record.end() || !channel_it->is_string()) return fail("invalid recovery channel");
  const std::string& channel = channel_it->get_ref<const std::string&>();
  if (channel != "M" && channel != "K") return fail("invalid recovery channel");

  auto tokens = record.find("tokens");
  if (tokens == record.end() || !tokens->is_array()) return fail("invalid recovery tokens");

  // Check every token before changing anything.
  std::uint32_t duration = state.duration_sec;
  std::map<std::string, Json> new_events;
  std::vector<Json> drafts;
  // This is the same array that `tokens` reads. An element is moved out only after its own checks
  // and is not read again, while `stream_id` and `channel` refer to other keys and stay valid. If
  // a later token is refused, the state is unchanged but the consumed record has already lost its
  // earlier tokens.
  Json* movable_tokens = consumable != nullptr ? &(*consumable)["tokens"] : nullptr;
  for (std::size_t index = 0; index < tokens->size(); ++index) {
    const Json& token = (*tokens)[index];
    if (!token.is_object()) continue;
    auto text = token.find("text");
    if (text == token.end() || !text->is_string()) continue;
    const std::string& value = text->get_ref<const std::string&>();
    // Skipped tokens do not fail the frame. A frame with nothing but such tokens still succeeds
    // and leaves its stream with an empty draft list.
    if (value.empty() || value == "<fin>" || value == "<end>") continue;
    Json copy;
    if (movable_tokens != nullptr) copy = std::move((*movable_tokens)[index]);
    else copy = token;
    // Set before the duplicate check below, because stored events already carry the channel and
    // the two copies must be compared in the same form.
    copy["channel"] = channel;
    if (auto ms = copy.find("recording_ms"); ms != copy.end()) {
      // Rounds up to whole seconds: 1500 ms gives 1 + 1 = 2 and 2000 ms gives 2. Adding 999 before
      // dividing could overflow for values near 2^64.
      if (auto v = non_negative_integer(*ms)) duration = std::max(duration, capped_seconds(*v / 1000 + (*v % 1000 != 0)));
    }
    auto event = copy.find("event_id");
    // Only a non-empty text event_id makes a token an event; otherwise it is a draft, whatever its
    // is_final says.
    if (event != copy.end() && event->is_string() && !event->get_ref<const std::string&>().empty()) {
      std::string id = event->get<std::string>();
      const Json* known = nullptr;
      if (auto found = state.events.find(id); found != state.events.end()) known = &found->second;
      else if (auto pending = new_events.find(id); pending != new_events.end()) known = &pending->second;
      // An id may already be known from the state or from earlier in this same frame. An equal
      // repeat is dropped, so replaying a frame is harmless, while different content under one id
      // refuses the whole frame.
      if (known != nullptr) {
        if (!same_token_json(*known, copy)) return fail("conflicting recovery event");
        continue;
      }
      new_events.emplace(std::move(id), std::move(copy));
    } else {
      drafts.push_back(std::move(copy));
    }
  }

  // Nothing from here on can refuse the frame. Up to this point only locals were written.
  if (!revision_fixed) state.clear_revision = std::move(revision);
  state.capture_v2_seen = true;
  state.duration_sec = duration;
  // Moves the map nodes across without copying tokens. No key can collide, since ids already in
  // the state were skipped above.
  state.events.merge(new_events);
  // Replaces the stream's earlier drafts instead of adding to them, so a frame that holds only
  // events clears them.
  state.streams[stream_id] = std::move(drafts);
  return {};
}

}  // namespace

bool is_recovery_stream_id(std::string_view text) {
  return text.size() == 32 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

bool same_clear_revision(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a.has_value() || !b.has_value()) return a.has_value() == b.has_value();
  if (*a == *b) return true;
  auto x = parse_rfc3339(*a);
  auto y = parse_rfc3339(*b);
  // Both texts must parse, so two different unreadable texts are not the same.
  // 2024-01-01T03:00:00+03:00 and 2024-01-01T00:00:00Z are.
  return x && y && *x == *y;
}

bool same_token_json(const Json& a, const Json& b) {
  const bool a_int = a.is_number_integer();  // true for signed and unsigned integers
  const bool b_int = b.is_number_integer();
  if (a_int || b_int) {
    if (!a_int || !b_int) return false;
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (!a.is_number_unsigned() && !b.is_number_unsigned()) return a.get<std::int64_t>() == b.get<std::int64_t>();
    // One side is signed and the other unsigned. The sign is tested before the cast, because -1
    // would otherwise turn into 2^64 - 1 and equal that number.
    const Json& u = a.is_number_unsigned() ? a : b;
    const Json& s = a.is_number_unsigned() ? b : a;
    return s.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(s.get<std::int64_t>()) == u.get<std::uint64_t>();
  }
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    // With equal sizes, finding each key of `a` in `b` proves that the key sets match, so `b`
    // needs no walk of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !same_token_json(it.value(), *other)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!same_token_json(a[i], b[i])) return false;
    return true;
  }
  return a == b;
}

// Leaves out clear_revision, events and streams. Replayed into an empty state, this record
// restores the duration and flags alone; the rest has to come from reset and frame records.
Json checkpoint_record_from(const RecoveryMeetingState& state) {
  return Json{{"capture_v2_seen", state.capture_v2_seen},
              {"duration_sec", state.duration_sec},
              {"finish_requested", state.finish_requested},
              {"type", "checkpoint"}};
}

namespace {

// An unknown type is an error and not skipped, so adding a record type means adding a branch here.
// Only frames make use of `consumable`.
Status apply_record(RecoveryMeetingState& state, const Json& record, Json* consumable) {
  if (!record.is_object()) return fail("invalid recovery record type");
  auto type = record.find("type");
  if (type == record.end() || !type->is_string()) return fail("invalid recovery record type");
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "checkpoint") {
    apply_checkpoint(state, record);
    return {};
  }
  if (kind == "reset") {
    apply_reset(state, record);
    return {};
  }
  if (kind == "frame") return apply_frame(state, record, consumable);
  return fail("invalid recovery record type");
}

}  // namespace

Status apply_recovery_record(RecoveryMeetingState& state, const Json& record) {
  return apply_record(state, record, nullptr);
}

Status apply_recovery_record(RecoveryMeetingState& state, Json&& record) {
  // Passes one object both as the read-only and as the movable view; apply_frame moves tokens by
  // index and relies on the two being the same record.
  return apply_record(state, record, &record);
}

}  // namespace virel::meeting

namespace virel::meeting {

std::optional<RecoveryInstant> parse_recovery_instant(std::string_view text) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::nullopt;
  RecoveryInstant instant{parsed->seconds, 0};
  // Cuts the fraction to nine digits without rounding and pads a shorter one: "5" becomes
  // "500000000", half a second. Instants that differ only beyond the ninth digit are therefore
  // equal here, though same_clear_revision tells them apart.
  std::string digits = parsed->fraction.substr(0, 9);
  while (digits.size() < 9) digits.push_back('0');
  instant.nanos = static_cast<std::uint32_t>(std::stoul(digits));
  return instant;
}

}  // namespace virel::meeting
