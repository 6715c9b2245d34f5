// Log filter grammar and matching, the console formatter's colours and line layout, and the
// stack's record layers.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "runtime/log.hpp"
#include "runtime/log_console.hpp"
#include "runtime/log_filter.hpp"
#include "runtime/log_stack.hpp"

namespace virel::log {
namespace {

// One row of the filter table. The name is also used as the generated test's name, so it must be
// unique and hold only letters, digits and underscores.
struct FilterCase {
  const char* name;
  std::optional<std::string> env;  // nullopt: unset
  Level level;
  const char* target;
  bool expected;
};

class FilterTable : public ::testing::TestWithParam<FilterCase> {};

// Goes through from_env_value, not parse, so the rows also cover the fallback to the default
// filter, which parse alone leaves to its caller.
TEST_P(FilterTable, Decides) {
  const auto& c = GetParam();
  // Keeps an unset variable (nullopt) distinct from an empty one. The view points into the row's
  // own string, which lives as long as the test.
  auto filter = Filter::from_env_value(c.env ? std::optional<std::string_view>(*c.env) : std::nullopt);
  EXPECT_EQ(filter.enabled(c.level, c.target), c.expected) << c.name;
}

// The byte 0xff can never occur in UTF-8. The row using it expects debug for our own code, which
// only the default gives: keeping the leading "info" and dropping the bad part would leave debug
// off.
const std::string kInvalidUtf8 = std::string("info,virel_assistant_lib=") + "\xff";

// Errors are kept only when the whole filter would pass nothing. "off" alone therefore still
// passes them, while "info,noisy=off" silences even errors from noisy::inner, and
// "virel_assistant_lib=trace" silences the uncovered "other". For paths,
// "virel_assistant_lib::http" covers "virel_assistant_lib::http::pool" but not
// "virel_assistant_lib::httpd", which falls back to the shorter path and its debug level. Between
// equal paths, or between bare levels, the later directive wins.
INSTANTIATE_TEST_SUITE_P(
    Cases, FilterTable,
    ::testing::Values(
        // The default: info everywhere, debug for our own code.
        FilterCase{"unset_info_line", std::nullopt, Level::info, "virel_assistant_lib", true},
        FilterCase{"unset_own_debug", std::nullopt, Level::debug, "virel_assistant_lib::commands", true},
        FilterCase{"unset_own_trace", std::nullopt, Level::trace, "virel_assistant_lib::commands", false},
        FilterCase{"unset_foreign_debug", std::nullopt, Level::debug, "hyper::client", false},
        FilterCase{"unset_foreign_info", std::nullopt, Level::info, "hyper::client", true},
        // "warn" suppresses the INFO start line.
        FilterCase{"warn_start_line", "warn", Level::info, "virel_assistant_lib", false},
        FilterCase{"warn_passes_warn", "warn", Level::warn, "virel_assistant_lib::tray", true},
        // Unparsable texts fall back to the default, so the start line is written.
        FilterCase{"garbage_falls_back", "loud please", Level::info, "virel_assistant_lib", true},
        FilterCase{"bad_level_falls_back", "virel_assistant_lib=chatty", Level::debug, "virel_assistant_lib::x", true},
        FilterCase{"one_bad_directive_spoils_all", "error,nonsense", Level::info, "virel_assistant_lib", true},
        FilterCase{"bad_path_falls_back", "a b=debug", Level::info, "virel_assistant_lib", true},
        FilterCase{"invalid_utf8_falls_back", kInvalidUtf8, Level::debug, "virel_assistant_lib::x", true},
        // Exported but empty or blank: the same as unset.
        FilterCase{"empty_is_default_info", "", Level::info, "virel_assistant_lib", true},
        FilterCase{"empty_is_default_own_debug", "", Level::debug, "virel_assistant_lib::x", true},
        FilterCase{"empty_is_default_foreign_debug", "", Level::debug, "hyper::client", false},
        FilterCase{"blank_is_default", " \t ", Level::error, "other", true},
        // A filter that would pass nothing still keeps errors, and only errors.
        FilterCase{"only_commas_keeps_errors", " , ,", Level::error, "virel_assistant_lib::x", true},
        FilterCase{"only_commas_drops_warn", " , ,", Level::warn, "virel_assistant_lib::x", false},
        FilterCase{"off_keeps_errors", "off", Level::error, "other", true},
        FilterCase{"all_targets_off_keeps_errors", "off,virel_assistant_lib=off", Level::error, "virel_assistant_lib", true},
        FilterCase{"off_drops_info", "off", Level::info, "virel_assistant_lib", false},
        // Prefix matching on module boundaries; the most specific path wins.
        FilterCase{"prefix_covers_child", "virel_assistant_lib=trace", Level::trace, "virel_assistant_lib::stt::relay", true},
        FilterCase{"prefix_not_sibling_name", "virel_assistant_lib=trace", Level::trace, "virel_assistant_libx", false},
        FilterCase{"uncovered_target_off", "virel_assistant_lib=trace", Level::error, "other", false},
        FilterCase{"specific_beats_general", "virel_assistant_lib=debug,virel_assistant_lib::http=warn", Level::info,
                   "virel_assistant_lib::http", false},
        FilterCase{"general_still_applies", "virel_assistant_lib=debug,virel_assistant_lib::http=warn", Level::debug,
                   "virel_assistant_lib::httpd", true},
        FilterCase{"order_does_not_beat_specific", "virel_assistant_lib::http=warn,virel_assistant_lib=trace", Level::info,
                   "virel_assistant_lib::http::pool", false},
        FilterCase{"same_path_last_wins", "x=error,x=debug", Level::debug, "x", true},
        FilterCase{"last_bare_level_wins", "error,debug", Level::debug, "y", true},
        FilterCase{"off_level", "info,noisy=off", Level::error, "noisy::inner", false},
        FilterCase{"case_and_spaces", " WARN , virel_assistant_lib = Debug ,", Level::debug, "virel_assistant_lib::a", true}),
    [](const auto& info) { return std::string(info.param.name); });

// Where from_env_value falls back silently, parse returns an error. The test looks only for the
// offending directive in it, leaving the wording free. Empty text parses, but an empty path or a
// triple colon does not.
TEST(LogFilter, ParseReportsTheBadDirective) {
  auto parsed = Filter::parse("info,virel_assistant_lib=loud");
  ASSERT_FALSE(parsed);
  EXPECT_NE(parsed.error().find("virel_assistant_lib=loud"), std::string::npos);
  EXPECT_TRUE(Filter::parse(""));
  EXPECT_FALSE(Filter::parse("=debug"));
  EXPECT_FALSE(Filter::parse("a:::b=debug"));
}

TEST(LogConsole, NoColorTable) {
  EXPECT_TRUE(colors_from_no_color(std::nullopt));  // unset: colours
  EXPECT_TRUE(colors_from_no_color(""));            // set but empty: colours stay on
  EXPECT_FALSE(colors_from_no_color("1"));
  EXPECT_FALSE(colors_from_no_color("0"));  // any non-empty text, even "0"
}

// Returns everything written to a seekable stream and leaves it open for the caller to close. The
// flush and rewind are required: C forbids reading straight after writing on the same stream, and
// the position is still at the end.
std::string read_all(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

Record sample_record(const std::vector<Field>& fields) {
  Record r;
  r.level = Level::info;
  r.target = "virel_assistant_lib";
  r.message = "virel-assistant starting";
  r.fields = fields;
  // A fixed instant makes the expected line exact: 1,700,000,000 seconds after the epoch is
  // 2023-11-14T22:13:20 UTC, and the 123,456 microseconds become the ".123456" fraction.
  r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1700000000) + std::chrono::microseconds(123456));
  return r;
}

TEST(LogConsole, LineLayoutAndEscapes) {
  std::vector<Field> fields{field("session_id", "1700000000-42"), field("ok", true), field("n", 7)};
  // The two spaces before INFO are intended: the level is right-aligned to five characters, so
  // that it lines up with DEBUG and ERROR. Fields follow the message as name=value, in the order
  // given.
  EXPECT_EQ(format_console_line(sample_record(fields)),
            "2023-11-14T22:13:20.123456Z  INFO virel_assistant_lib: virel-assistant starting session_id=1700000000-42 ok=true n=7");

  std::FILE* colored = std::tmpfile();
  std::FILE* plain = std::tmpfile();
  // The second argument switches colours on. The test reads and closes both streams itself
  // afterwards, so writing through a console must leave them open.
  Console::to_stream(colored, true)->write(sample_record(fields));
  Console::to_stream(plain, false)->write(sample_record(fields));
  std::string with = read_all(colored), without = read_all(plain);
  std::fclose(colored);
  std::fclose(plain);
  EXPECT_NE(with.find("\033["), std::string::npos);
  EXPECT_EQ(without.find('\033'), std::string::npos);
  // Plain output has to match the formatter exactly, plus one newline. For the coloured stream
  // only the presence of an escape is checked, so the colours can change freely.
  EXPECT_EQ(without, format_console_line(sample_record(fields)) + "\n");
}

class StackTest : public ::testing::Test {
 protected:
  // The stack is process-wide, so one left behind would make the first install in InstallsOnlyOnce
  // fail. Layers capture locals of the test body by reference, and those are gone by now: nothing
  // may log between the end of the body and this reset.
  void TearDown() override { reset_stack_for_tests(); }
};

TEST_F(StackTest, FilterGuardsConsoleAndLayersAlike) {
  std::vector<std::string> seen;
  std::FILE* out = std::tmpfile();
  StackOptions options;
  // The bare "warn" applies to all targets except the audio subtree, which gets debug. So the info
  // record below is dropped, the debug record from audio::capture passes through the longer path,
  // and the warning from tray passes the general level.
  options.filter = *Filter::parse("warn,virel_assistant_lib::audio=debug");
  options.console = Console::to_stream(out, false);
  // Flattens each record to text of its own, so the checks below don't depend on how long the
  // record lives.
  options.layers.push_back([&](const Record& r) {
    std::string text = std::string(level_name(r.level)) + " " + std::string(r.target) + " " + std::string(r.message);
    for (const auto& f : r.fields) text += " " + f.name + "=" + f.value;
    seen.push_back(text);
  });
  replace_stack_for_tests(std::move(options));

  info("virel_assistant_lib", "dropped {}", 1);
  debug("virel_assistant_lib::audio::capture", "kept {}", 2);
  emit_with(Level::warn, "virel_assistant_lib::tray", {field("error", "no bus")}, "tray: build failed (non-fatal)");

  // Must stop the test on a mismatch, since the next lines index both entries. The count also
  // proves that the info record never reached the layer.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], "DEBUG virel_assistant_lib::audio::capture kept 2");
  EXPECT_EQ(seen[1], "WARN virel_assistant_lib::tray tray: build failed (non-fatal) error=no bus");
  std::string console = read_all(out);
  std::fclose(out);
  // Searched by fragment, not compared whole, because these lines carry the current time.
  EXPECT_EQ(console.find("dropped"), std::string::npos);
  EXPECT_NE(console.find("kept 2"), std::string::npos);
  EXPECT_NE(console.find("tray: build failed (non-fatal) error=no bus"), std::string::npos);
}

TEST_F(StackTest, InstallsOnlyOnce) {
  // Unlike replace_stack_for_tests, install refuses to displace an existing stack and returns an
  // error. The first call must succeed for the second to prove that.
  ASSERT_TRUE(install(StackOptions{}));
  auto second = install(StackOptions{});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a process-wide logging stack is already installed");
}

TEST_F(StackTest, ThrowingLayerLosesOnlyItsOwnCopy) {
  int after = 0;
  StackOptions options;
  options.filter = *Filter::parse("trace");
  options.layers.push_back([](const Record&) { throw std::runtime_error("layer broke"); });
  // Registered after the throwing layer on purpose: a count of 1 shows that the exception neither
  // stopped the later layers nor escaped from the logging call.
  options.layers.push_back([&](const Record&) { ++after; });
  replace_stack_for_tests(std::move(options));
  error("t", "one");
  EXPECT_EQ(after, 1);
}

}  // namespace
}  // namespace virel::log
