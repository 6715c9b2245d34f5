// The sign-in's loopback redirect server: an HTTP listener on 127.0.0.1 at a port the system
// picks, on a thread of its own. It answers every request with the page it was given and hands
// the URL the browser shows ("http://" + Host header + request target) to its callback once; the
// thread ends after that first delivery or when the server is cancelled by its port.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "runtime/result.hpp"

namespace virel::auth {

class LoopbackServers {
 public:
  LoopbackServers() = default;
  LoopbackServers(const LoopbackServers&) = delete;
  LoopbackServers& operator=(const LoopbackServers&) = delete;
  ~LoopbackServers();  // cancels every server still running

  // Errors are I/O texts ("cannot bind 127.0.0.1").
  Result<std::uint16_t> start(std::string page, std::function<void(std::string url)> on_url);
  // Stops the server on `port` and waits for its thread; unknown ports are ignored.
  void cancel(std::uint16_t port);
  std::size_t running() const;

  struct Server;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint16_t, std::shared_ptr<Server>> servers_;
};

// The process-wide set of servers.
LoopbackServers& loopback_servers();

}  // namespace virel::auth
