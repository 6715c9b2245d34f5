// The identity server of the service stand-in (tests/service/routes_identity.py) for native
// tests: the shared stand-in process with helpers for the identity control API.
#pragma once
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "standin.hpp"

namespace virel::auth::testing {

class IdentityStandIn {
 public:
  static constexpr const char* kTokenPath = "/realms/virel/protocol/openid-connect/token";
  static constexpr const char* kUserinfoPath = "/realms/virel/protocol/openid-connect/userinfo";

  // Empty on success, else what went wrong.
  std::string start() {
    auto started = virel::testing::StandIn::start();
    if (!started) return started.error();
    service_ = std::move(*started);
    return "";
  }

  std::string realm() const { return service_->base_url() + "/realms/virel"; }

  // The control API's answer, or {"control_error": …}.
  nlohmann::json control(const std::string& method, const std::string& path, const nlohmann::json& body = nullptr) {
    auto answer = service_->control(method, path, body.is_null() ? nullptr : &body);
    return answer ? *answer : nlohmann::json{{"control_error", answer.error()}};
  }

  void reset() { (void)service_->reset(); }
  // {sub, refresh_token, access_token} of a new session for `sub`.
  nlohmann::json add_session(const std::string& sub, const nlohmann::json& claims = nlohmann::json::object()) {
    return control("POST", "/__control/identity/sessions", {{"sub", sub}, {"claims", claims}});
  }
  void fault(const nlohmann::json& fault) { (void)service_->add_fault(fault); }
  void clear_faults() { (void)service_->clear_faults(); }
  void script(const std::string& endpoint, const nlohmann::json& replies) {
    control("POST", "/__control/identity/script", {{"endpoint", endpoint}, {"replies", replies}});
  }
  nlohmann::json requests(const std::string& path) {
    auto r = service_->requests(path);
    return r ? *r : nlohmann::json::array();
  }
  std::size_t count(const std::string& path) { return requests(path).size(); }
  // Waits (with a deadline) until `count` requests for `path` have arrived.
  void wait_for(const std::string& path, int count) {
    (void)service_->wait_for_requests(path, count, std::chrono::seconds(10));
  }

 private:
  std::unique_ptr<virel::testing::StandIn> service_;
};

}  // namespace virel::auth::testing
