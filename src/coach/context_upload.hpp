// Uploading a full-context question's transcript in parts before the question itself, when the
// body would be too large to send inline. The parts, the seal and the question share one deadline.
#pragma once
#include <chrono>
#include <cstddef>
#include <string>

#include "coach/coach_body.hpp"
#include "coach/coach_transport.hpp"

namespace virel::coach {

inline constexpr std::size_t kPartSize = 2'097'152;
inline constexpr std::size_t kLargestTranscript = 67'108'864;
inline constexpr std::size_t kLargestPartCount = 64;
inline constexpr std::size_t kLargestBodyAfterUpload = 30'408'704;
inline constexpr std::chrono::seconds kUploadDeadline{660};

// Number of parts for a transcript of `bytes` (an empty one still has one part).
std::size_t part_count(std::size_t bytes);

// One part's request body (keys in ascending order).
OrderedJson part_body(const std::string& button, const std::string& meeting_id, std::string_view part,
                      std::size_t index, std::size_t count, std::size_t total_bytes, const std::string& total_sha256);

struct UploadResult {
  enum class Kind { done, failed, cancelled };
  Kind kind = Kind::failed;
};

struct UploadInput {
  std::string origin;  // without trailing "/"
  std::string token;
  std::string client_session_id;
};

// Uploads the transcript of `body`, seals it and, when done, rewrites `body` to refer to it.
// Sets `deadline` to 660 s after the start whenever it started (any outcome).
UploadResult upload_coach_context(const CoachDeps& deps, const UploadInput& input, OrderedJson& body,
                                  CoachCancel& cancel, runtime::SteadyTime& deadline);

}  // namespace virel::coach
