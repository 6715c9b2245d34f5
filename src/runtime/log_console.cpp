// Console formatter on spdlog's ANSI colour sink: we format the line ourselves and mark the level
// as the sink's colour range, so the sink adds the escapes only when colours are on.
#include "runtime/log_console.hpp"

#include <spdlog/details/log_msg.h>
#include <spdlog/formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>

#include <fmt/chrono.h>

namespace virel::log {
namespace {

// Level names differ only at error, which spdlog calls err. The return after the switch covers a
// value outside the listed enumerators, which is then treated as info.
spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace: return spdlog::level::trace;
    case Level::debug: return spdlog::level::debug;
    case Level::info: return spdlog::level::info;
    case Level::warn: return spdlog::level::warn;
    case Level::error: return spdlog::level::err;
  }
  return spdlog::level::info;
}

// Inverse of to_spdlog() for the five levels it yields; anything else spdlog can carry, such as
// critical or off, reads as info.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace: return Level::trace;
    case spdlog::level::debug: return Level::debug;
    case spdlog::level::warn: return Level::warn;
    case spdlog::level::err: return Level::error;
    default: return Level::info;
  }
}

// Cuts to whole microseconds and prints seconds and remainder separately: 1500000 microseconds
// after the epoch gives 1970-01-01T00:00:01.500000Z.
void append_time(std::chrono::system_clock::time_point time, spdlog::memory_buf_t& out) {
  using namespace std::chrono;
  auto micros = duration_cast<microseconds>(time.time_since_epoch()).count();
  // A time before the epoch would leave a negative remainder and put a minus sign in the fraction,
  // so it is shown as the epoch itself.
  if (micros < 0) micros = 0;
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  std::tm tm{};
  // UTC, as the trailing Z promises. The _r form fills the local tm, so threads formatting at once
  // share no static buffer.
  gmtime_r(&seconds, &tm);
  fmt::format_to(std::back_inserter(out), "{:%Y-%m-%dT%H:%M:%S}.{:06}Z", tm, micros % 1000000);
}

// Separators go between parts only: message "hi" with fields a=1 and b=2 gives "hi a=1 b=2", an
// empty message gives "a=1 b=2". Values are written without quoting or escaping.
template <class Out>
void append_body(const Record& record, Out& out) {
  bool first = true;
  if (!record.message.empty()) {
    out.append(record.message.data(), record.message.data() + record.message.size());
    first = false;
  }
  for (const auto& f : record.fields) {
    if (!first) out.push_back(' ');
    first = false;
    fmt::format_to(std::back_inserter(out), "{}={}", f.name, f.value);
  }
}

// The payload of the spdlog message is the already formatted body (message and fields); the
// logger name carries the target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    append_time(msg.time, dest);
    dest.push_back(' ');
    // The range is a pair of offsets into dest. With dest empty at the start, the 27-character
    // time and a space put the start at 28, and a five-character level ends it at 33.
    msg.color_range_start = dest.size();
    fmt::format_to(std::back_inserter(dest), "{:>5}", level_name(from_spdlog(msg.level)));
    msg.color_range_end = dest.size();
    fmt::format_to(std::back_inserter(dest), " {}: ", std::string_view(msg.logger_name.data(), msg.logger_name.size()));
    // Copied as it is, so braces in a message are not read as format syntax.
    dest.append(msg.payload.data(), msg.payload.data() + msg.payload.size());
    dest.push_back('\n');
  }
  // The formatter holds no state, so a fresh one equals a copy.
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

using ColorSink = spdlog::sinks::ansicolor_sink<spdlog::details::console_mutex>;

// The caller's choice becomes always or never, so spdlog does not decide by checking for a
// terminal.
std::shared_ptr<spdlog::sinks::sink> make_sink(std::FILE* stream, bool colors) {
  auto sink = std::make_shared<ColorSink>(stream, colors ? spdlog::color_mode::always : spdlog::color_mode::never);
  sink->set_formatter(std::make_unique<LineFormatter>());
  sink->set_color(spdlog::level::trace, sink->magenta);
  sink->set_color(spdlog::level::debug, sink->blue);
  sink->set_color(spdlog::level::info, sink->green);
  sink->set_color(spdlog::level::warn, sink->yellow);
  sink->set_color(spdlog::level::err, sink->red);
  return sink;
}

}  // namespace

bool colors_from_no_color(std::optional<std::string_view> no_color) { return !no_color || no_color->empty(); }

bool colors_from_env() {
  const char* raw = std::getenv("NO_COLOR");
  // Building a string_view from a null pointer is undefined, so an unset variable becomes nullopt
  // first.
  return colors_from_no_color(raw == nullptr ? std::nullopt : std::optional<std::string_view>(raw));
}

// Repeats the layout of LineFormatter::format() without the newline; a change to one must be made
// in the other.
std::string format_console_line(const Record& record) {
  spdlog::memory_buf_t out;
  append_time(record.time, out);
  fmt::format_to(std::back_inserter(out), " {:>5} {}: ", level_name(record.level), record.target);
  append_body(record, out);
  return std::string(out.data(), out.size());
}

std::shared_ptr<Console> Console::to_stdout(bool colors) { return to_stream(stdout, colors); }

std::shared_ptr<Console> Console::to_stream(std::FILE* stream, bool colors) {
  // The constructor is private, so std::make_shared could not call it.
  return std::shared_ptr<Console>(new Console(make_sink(stream, colors)));
}

void Console::write(const Record& record) const {
  spdlog::memory_buf_t body;
  append_body(record, body);
  // log_msg holds views, not copies: the target text in record and the bytes in body must both
  // stay alive until log() returns.
  spdlog::details::log_msg msg(
      std::chrono::time_point_cast<spdlog::log_clock::duration>(record.time), spdlog::source_loc{},
      spdlog::string_view_t(record.target.data(), record.target.size()), to_spdlog(record.level),
      spdlog::string_view_t(body.data(), body.size()));
  sink_->log(msg);
  // Line by line, as a terminal would show it, also when standard output is a pipe.
  sink_->flush();
}

}  // namespace virel::log
