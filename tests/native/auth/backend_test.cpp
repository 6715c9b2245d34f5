// Backend origin, application secret and account API origin resolution; the backend probes
// against the stand-in.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "auth/backend.hpp"
#include "log_capture.hpp"
#include "scoped_env.hpp"
#include "standin.hpp"
#include "standin_backend_fixture.hpp"

using namespace virel::auth;
using virel::testing::LogCapture;
using virel::testing::ScopedEnv;
using Opt = std::optional<std::string>;
using namespace std::chrono_literals;

namespace {

const BackendBuiltins kBuiltins{"https://backend.builtin.example", "builtin-secret", "https://account.builtin.example/"};

TEST(BackendOrigin, AcceptsHttpsOrLoopbackHttpOnly) {
  struct Case {
    const char* url;
    bool accepted;
  };
  for (const Case& c : {
           Case{"https://api.example.com", true},
           Case{"HTTPS://api.example.com/", true},
           Case{"https://api.example.com:8443/base", true},
           Case{"http://127.0.0.1:8787", true},
           Case{"http://127.1.2.3", true},
           Case{"http://localhost:9000/", true},
           Case{"http://LOCALHOST", true},
           Case{"http://[::1]:8080", true},
           Case{"http://api.example.com", false},
           Case{"http://128.0.0.1", false},
           Case{"http://127.0.0.1.evil.example", false},
           Case{"http://localhost.evil.example", false},
           Case{"http://127.0.0.1@evil.example", false},
           Case{"http://127.0.0.256", false},
           Case{"https://", false},
           Case{"https:///path", false},
           Case{"https://user@api.example.com", false},
           Case{"https://api.example.com/a b", false},
           Case{"ftp://127.0.0.1", false},
           Case{"127.0.0.1:8787", false},
           Case{"", false},
       }) {
    EXPECT_EQ(is_acceptable_origin(c.url), c.accepted) << c.url;
  }
}

TEST(BackendOrigin, ResolutionTable) {
  struct Case {
    Opt primary, fallback;
    std::string url;
    ValueSource source;
  };
  const std::string invalid_utf8 = "https://bad\xff.example";
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, kBuiltins.backend_origin, ValueSource::compile_time},
           Case{"  https://env.example  ", std::nullopt, "https://env.example", ValueSource::runtime_env},
           Case{"https://first.example", "https://second.example", "https://first.example", ValueSource::runtime_env},
           Case{"   ", "\thttp://127.0.0.1:9000\n", "http://127.0.0.1:9000", ValueSource::runtime_env},
           Case{"", "https://second.example", "https://second.example", ValueSource::runtime_env},
           // Blank everywhere: the built-in origin is in use, so that is its source.
           Case{"   ", "  ", kBuiltins.backend_origin, ValueSource::compile_time},
           // A trailing slash is kept: callers append "/health" and get a double slash.
           Case{"https://env.example/", std::nullopt, "https://env.example/", ValueSource::runtime_env},
           // Refused values fall back to the built-in origin, not to the next variable.
           Case{"http://plain.example", "https://second.example", kBuiltins.backend_origin, ValueSource::compile_time},
           Case{std::nullopt, "http://10.0.0.5:8080", kBuiltins.backend_origin, ValueSource::compile_time},
           // A value that is not valid UTF-8 counts as unset.
           Case{invalid_utf8, "https://second.example", "https://second.example", ValueSource::runtime_env},
       }) {
    SCOPED_TRACE(c.primary.value_or("<unset>") + " | " + c.fallback.value_or("<unset>"));
    ScopedEnv env;
    env.set("VIREL_ASSISTANT_BACKEND_URL", c.primary);
    env.set("QUARVELIN_BACKEND_URL", c.fallback);
    auto resolved = resolve_backend_origin(kBuiltins);
    EXPECT_EQ(resolved.url, c.url);
    EXPECT_EQ(resolved.source, c.source);
    auto diagnostics = get_diagnostics(kBuiltins);
    EXPECT_EQ(diagnostics["backend_url"], c.url);
    EXPECT_EQ(diagnostics["backend_url_source"], source_name(c.source));
  }
}

TEST(BackendOrigin, RefusedOverrideWarnsWithTheVariableNameButNotTheValue) {
  LogCapture logs;
  ScopedEnv env;
  env.set("VIREL_ASSISTANT_BACKEND_URL", std::nullopt);
  env.set("QUARVELIN_BACKEND_URL", "http://refused-host.example/with-a-marker");
  EXPECT_EQ(resolve_backend_origin(kBuiltins).url, kBuiltins.backend_origin);
  EXPECT_EQ(resolve_backend_origin(kBuiltins).url, kBuiltins.backend_origin);
  auto warnings = logs.with_message_prefix("backend: QUARVELIN_BACKEND_URL refused");
  ASSERT_EQ(warnings.size(), 1u) << "warned once for the same value";
  EXPECT_EQ(warnings[0].level, virel::log::Level::warn);
  EXPECT_EQ(warnings[0].target, "virel_assistant_lib::backend");
  for (const auto& r : logs.records()) EXPECT_EQ(r.message.find("with-a-marker"), std::string::npos) << r.message;
}

TEST(AppSecret, ResolutionTableAndReportedSource) {
  struct Case {
    Opt primary, fallback;
    std::string builtin;
    Opt value;
    ValueSource source;
  };
  for (const Case& c : {
           Case{std::nullopt, std::nullopt, "builtin-secret", "builtin-secret", ValueSource::compile_time},
           Case{std::nullopt, std::nullopt, "  padded-builtin \n", "padded-builtin", ValueSource::compile_time},
           Case{" env-secret ", "other", "builtin-secret", "env-secret", ValueSource::runtime_env},
           // The second variable supplies the secret in use, so the source says so.
           Case{"", "second-secret", "builtin-secret", "second-secret", ValueSource::runtime_env},
           Case{"   ", "second-secret", "", "second-secret", ValueSource::runtime_env},
           Case{"  ", std::nullopt, "builtin-secret", "builtin-secret", ValueSource::compile_time},
           Case{std::nullopt, std::nullopt, "   ", std::nullopt, ValueSource::missing},
           Case{"", "", "", std::nullopt, ValueSource::missing},
       }) {
    SCOPED_TRACE(c.primary.value_or("<unset>") + " | " + c.fallback.value_or("<unset>") + " | " + c.builtin);
    ScopedEnv env;
    env.set("VIREL_ASSISTANT_APP_SECRET", c.primary);
    env.set("QUARVELIN_APP_SECRET", c.fallback);
    BackendBuiltins builtins = kBuiltins;
    builtins.app_secret = c.builtin;
    auto secret = resolve_app_secret_with_source(builtins);
    ASSERT_EQ(secret.has_value(), c.value.has_value());
    if (secret) {
      EXPECT_EQ(secret->value, *c.value);
      EXPECT_EQ(secret->source, c.source);
    }
    auto diagnostics = get_diagnostics(builtins);
    EXPECT_EQ(diagnostics["app_secret_present"], c.value.has_value());
    EXPECT_EQ(diagnostics["app_secret_source"], source_name(c.source));
    if (c.value) {
      EXPECT_EQ(diagnostics.dump().find(*c.value), std::string::npos) << "diagnostics leak the secret";
    }

    virel::http::Request request;
    backend_auth_headers(request, "tok", "1700000000-42", builtins);
    std::vector<std::string> lines;
    for (const auto& h : request.headers) lines.push_back(h.name + ": " + h.value);
    std::vector<std::string> expected;
    if (c.value) expected.push_back("X-App-Secret: " + *c.value);
    expected.push_back("Authorization: Bearer tok");
    expected.push_back("X-Client-Session: 1700000000-42");
    EXPECT_EQ(lines, expected);
  }
}

TEST(Diagnostics, HasExactlyTheFourKeysInSortedOrder) {
  ScopedEnv env;
  env.set("VIREL_ASSISTANT_BACKEND_URL", std::nullopt);
  env.set("QUARVELIN_BACKEND_URL", std::nullopt);
  env.set("VIREL_ASSISTANT_APP_SECRET", std::nullopt);
  env.set("QUARVELIN_APP_SECRET", std::nullopt);
  EXPECT_EQ(get_diagnostics(kBuiltins).dump(),
            R"({"app_secret_present":true,"app_secret_source":"compile_time",)"
            R"("backend_url":"https://backend.builtin.example","backend_url_source":"compile_time"})");
  EXPECT_EQ(get_session_id("1700000000-42"), "1700000000-42");
}

TEST(AccountApiBase, ResolutionTable) {
  struct Case {
    Opt value;
    std::string base;
  };
  for (const Case& c : {
           Case{std::nullopt, "https://account.builtin.example"},
           Case{"   ", "https://account.builtin.example"},
           Case{"https://acc.example///", "https://acc.example"},
           Case{"http://localhost:8787/", "http://localhost:8787"},
           Case{"http://acc.example", "https://account.builtin.example"},
       }) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    ScopedEnv env;
    env.set("VIREL_HV_API_BASE", c.value);
    EXPECT_EQ(resolve_account_api_base(kBuiltins), c.base);
  }
}

TEST(Utf8Prefix, CutsCharactersNotBytesAndReplacesInvalidSequences) {
  std::string six_hundred;
  for (int i = 0; i < 300; ++i) six_hundred += "aé";
  std::string expected;
  for (int i = 0; i < 250; ++i) expected += "aé";
  EXPECT_EQ(utf8_prefix_lossy(six_hundred, 500), expected);
  EXPECT_EQ(utf8_prefix_lossy("ab\xff" "c", 10), "ab\xEF\xBF\xBD" "c");
  // A sequence cut short is one replacement; the next character survives.
  EXPECT_EQ(utf8_prefix_lossy("\xE2\x82" "A", 10), "\xEF\xBF\xBD" "A");
  EXPECT_EQ(utf8_prefix_lossy("\xED\xA0\x80", 10), "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD") << "surrogates are invalid";
  EXPECT_EQ(utf8_prefix_lossy("", 10), "");
}

class BackendProbeTest : public virel::testing::StandInBackendTest {};

TEST_F(BackendProbeTest, HealthyBackendAndNoHeadersOfTheProgram) {
  env.set("VIREL_ASSISTANT_APP_SECRET", "probe-secret");
  auto result = test_backend();
  EXPECT_EQ(result["ok"], true);
  EXPECT_EQ(result["stage"], "response");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["body"], R"({"status": "ok"})");
  EXPECT_EQ(result["url"], service->url("/health"));
  EXPECT_TRUE(result["elapsed_ms"].is_number_integer());
  EXPECT_FALSE(result.contains("error"));
  auto arrived = service->requests("/health");
  ASSERT_TRUE(arrived);
  ASSERT_EQ(arrived->size(), 1u);
  for (const char* header : {"X-App-Secret", "Authorization", "X-Client-Session"})
    EXPECT_FALSE((*arrived)[0]["headers"].contains(header)) << header;
}

TEST_F(BackendProbeTest, StatusesAndBodiesAsAnswered) {
  std::string long_body;
  for (int i = 0; i < 600; ++i) long_body += (i % 2 ? "ж" : "a");
  struct Case {
    int status;
    std::string body;
    bool ok;
    std::string reported_body;
  };
  for (const Case& c : {Case{204, "", true, ""}, Case{503, "maintenance", false, "maintenance"},
                        Case{200, long_body, true, utf8_prefix_lossy(long_body, 500)}}) {
    SCOPED_TRACE(c.status);
    ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"status", c.status}, {"body", c.body}, {"times", 1}}));
    auto result = test_backend();
    EXPECT_EQ(result["ok"], c.ok);
    EXPECT_EQ(result["stage"], "response");
    EXPECT_EQ(result["status"], c.status);
    EXPECT_EQ(result["body"], c.reported_body);
  }
  EXPECT_EQ(utf8_prefix_lossy(long_body, 500).size(), 750u) << "500 characters, 250 of them two bytes";
}

TEST_F(BackendProbeTest, AnEndlessBodyIsReadOnlyAsFarAsItIsShown) {
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"endless", true}}));
  auto result = test_backend(5s);
  EXPECT_EQ(result["stage"], "response");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["body"], std::string(500, 'x')) << "not emptied by a time-out";
}

TEST_F(BackendProbeTest, TrailingSlashOriginProbesADoubleSlashUrl) {
  env.set("VIREL_ASSISTANT_BACKEND_URL", service->base_url() + "/");
  auto result = test_backend();
  EXPECT_EQ(result["url"], service->base_url() + "//health");
  EXPECT_EQ(result["stage"], "response");
}

TEST_F(BackendProbeTest, BrokenBodyCountsAsEmpty) {
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"break_body", true}, {"body", "partial"}}));
  auto result = test_backend();
  EXPECT_EQ(result["stage"], "response");
  EXPECT_EQ(result["status"], 200);
  EXPECT_EQ(result["body"], "");
}

TEST_F(BackendProbeTest, StalledBackendFailsAtTheSendStage) {
  ASSERT_TRUE(service->add_fault({{"path", "/health"}, {"stall_ms", 5000}}));
  auto result = test_backend(300ms);
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["stage"], "send");
  EXPECT_TRUE(result["error"].get<std::string>().starts_with("network: timed out")) << result.dump();
}

TEST(BackendProbe, RefusedConnectionReportsTheCauseChain) {
  ScopedEnv env;
  env.set("VIREL_ASSISTANT_BACKEND_URL", "http://127.0.0.1:" + std::to_string(virel::testing::refused_port()));
  auto result = test_backend();
  EXPECT_EQ(result["ok"], false);
  EXPECT_EQ(result["stage"], "send");
  EXPECT_FALSE(result.contains("status"));
  EXPECT_FALSE(result.contains("body"));
  auto error = result["error"].get<std::string>();
  EXPECT_TRUE(error.starts_with("network: ")) << error;
  EXPECT_NE(error.find(" → "), std::string::npos) << error;
  // Keys in sorted order on the wire.
  EXPECT_TRUE(result.dump().starts_with(R"({"elapsed_ms":)")) << result.dump();
}

}  // namespace
