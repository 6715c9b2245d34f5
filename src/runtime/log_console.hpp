// The console formatter: one text line per record on standard output (or a given stream), with
// the time in UTC, the level, the target, the message and the fields as name=value:
//   2026-01-02T03:04:05.678901Z  INFO virel_assistant_lib: virel-assistant starting session_id=1-2
// The level is coloured with ANSI escapes unless colours are off. Output goes through spdlog's
// colour sink, which serialises writers.
#pragma once
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/log.hpp"

namespace spdlog::sinks { class sink; }

namespace virel::log {

// Colours stay on unless NO_COLOR is set to a non-empty text (set but empty keeps them on).
bool colors_from_no_color(std::optional<std::string_view> no_color);
bool colors_from_env();  // reads NO_COLOR

// The text of one console line without colours and without the trailing newline.
std::string format_console_line(const Record& record);

class Console {
 public:
  // Writes to standard output.
  static std::shared_ptr<Console> to_stdout(bool colors);
  // Writes to the given stream, which must outlive the console (tests).
  static std::shared_ptr<Console> to_stream(std::FILE* stream, bool colors);

  void write(const Record& record) const;

 private:
  explicit Console(std::shared_ptr<spdlog::sinks::sink> sink) : sink_(std::move(sink)) {}
  std::shared_ptr<spdlog::sinks::sink> sink_;
};

}  // namespace virel::log
