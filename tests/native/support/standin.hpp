// Test helper: runs the Python service stand-in (tests/service) for a native test.
//
//   auto service = virel::testing::StandIn::start();   // a free port on 127.0.0.1
//   ASSERT_TRUE(service) << service.error();
//   (*service)->url("/health");
//   (*service)->add_fault({{"path", "/health"}, {"status", 503}});
//   auto logs = (*service)->requests("/api/logs");
//
// start() launches /usr/bin/python3 -m tests.service.server --port 0 from the source tree
// (VIREL_SOURCE_DIR, else the tree this helper was built from), waits for its "LISTENING <port>"
// line and hands back a running instance; the destructor stops the process (SIGTERM, then
// SIGKILL) and reaps it. The child also dies with the test process.
#pragma once
#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace virel::testing {

struct StandInOptions {
  std::string tls_cert;  // both set: serve https with this certificate and key (PEM files)
  std::string tls_key;
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
};

class StandIn {
 public:
  static Result<std::unique_ptr<StandIn>> start(StandInOptions options = {});
  ~StandIn();
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  int port() const { return port_; }
  std::string base_url() const;            // "http://127.0.0.1:<port>" ("https://…" with TLS)
  std::string url(std::string_view path) const;

  // Control API (JSON over HTTP). Each returns the decoded answer or an error text.
  Result<nlohmann::json> control(std::string_view method, std::string_view path_and_query,
                                 const nlohmann::json* body = nullptr);
  Status reset();
  Status add_fault(const nlohmann::json& fault);
  Status clear_faults();
  // Recorded requests (optionally only those for `path`), oldest first.
  Result<nlohmann::json> requests(std::string_view path = {});
  // Waits (inside the stand-in, up to `timeout`) until `count` requests for `path` have arrived;
  // returns the number that had arrived.
  Result<int> wait_for_requests(std::string_view path, int count, std::chrono::milliseconds timeout);

  // Stops the process now (the destructor does the same); the port is refused afterwards.
  void stop();

 private:
  StandIn() = default;
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string state_dir_;  // the private state file's folder, removed at stop
  int port_ = 0;
  bool tls_ = false;
};

// A port on 127.0.0.1 that nothing listens on (bound then released), for refused-connection tests.
int refused_port();

}  // namespace virel::testing
