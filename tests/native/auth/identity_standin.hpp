// The service stand-in (tests/service/server.py) as a child process on a free 127.0.0.1 port,
// with small helpers for its control API. Started once per test suite, reset before each test.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/http_client.hpp"

namespace virel::auth::testing {

class IdentityStandIn {
 public:
  static constexpr const char* kTokenPath = "/realms/virel/protocol/openid-connect/token";
  static constexpr const char* kUserinfoPath = "/realms/virel/protocol/openid-connect/userinfo";

  // Empty on success, else what went wrong.
  std::string start() {
    const char* root = std::getenv("VIREL_SOURCE_DIR");
    if (!root) return "VIREL_SOURCE_DIR is not set";
    int out[2];
    if (pipe(out) != 0) return "pipe failed";
    pid_ = fork();
    if (pid_ < 0) return "fork failed";
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      if (chdir(root) != 0) _exit(127);
      execl("/usr/bin/python3", "python3", "-m", "tests.service.server", "--port", "0", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(out[1]);
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char c;
      if (read(out[0], &c, 1) != 1) break;
      if (c != '\n') {
        line += c;
        continue;
      }
      if (line.rfind("LISTENING ", 0) == 0) {
        port_ = std::stoi(line.substr(10));
        fd_ = out[0];  // kept open so the child never writes into a closed pipe
        return "";
      }
      line.clear();
    }
    close(out[0]);
    return "stand-in did not report its port";
  }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
    }
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

  ~IdentityStandIn() { stop(); }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string realm() const { return base() + "/realms/virel"; }

  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    http::Request request = body.is_null() ? http::Request{} : http::json_request(method, base() + path, body);
    request.method = method;
    request.url = base() + path;
    request.timeout = std::chrono::milliseconds(10000);
    auto response = http::send(request);
    if (!response) return nlohmann::json{{"control_error", response.error()}};
    auto parsed = nlohmann::json::parse(response->body, nullptr, false);
    return parsed.is_discarded() ? nlohmann::json{{"control_error", response->body}} : parsed;
  }

  void reset() { control("POST", "/__control/reset"); }
  // Refresh token and access token of a new session for `sub`.
  nlohmann::json add_session(const std::string& sub, const nlohmann::json& claims = nlohmann::json::object()) {
    return control("POST", "/__control/identity/sessions", {{"sub", sub}, {"claims", claims}});
  }
  void fault(nlohmann::json fault) { control("POST", "/__control/faults", fault); }
  void script(const std::string& endpoint, nlohmann::json replies) {
    control("POST", "/__control/identity/script", {{"endpoint", endpoint}, {"replies", replies}});
  }
  nlohmann::json requests(const std::string& path) { return control("GET", "/__control/requests?path=" + path); }
  std::size_t count(const std::string& path) {
    auto r = requests(path);
    return r.is_array() ? r.size() : 0;
  }

 private:
  pid_t pid_ = -1;
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace virel::auth::testing
