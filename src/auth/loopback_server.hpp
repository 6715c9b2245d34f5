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

// Listeners open at once. A sign-in needs one; pages that start listeners and never cancel them
// (a loop, a stuck page) must not pile up listeners and their threads.
inline constexpr std::size_t kMaxLoopbackServers = 4;

class LoopbackServers {
 public:
  explicit LoopbackServers(std::size_t max_running = kMaxLoopbackServers) : max_running_(max_running) {}
  LoopbackServers(const LoopbackServers&) = delete;
  LoopbackServers& operator=(const LoopbackServers&) = delete;
  ~LoopbackServers();  // cancels every server still running

  // Errors are I/O texts ("cannot bind a listener on 127.0.0.1"), or, with max_running listeners
  // still waiting for their redirect, "too many sign-in listeners are open (at most 4)": a start
  // beyond the bound is refused rather than stopping an older listener, whose sign-in may still
  // be waiting in the browser. At the bound, a server that has delivered its URL is dropped to
  // make room.
  Result<std::uint16_t> start(std::string page, std::function<void(std::string url)> on_url);
  // Stops the server on `port` and waits for its thread; unknown ports are ignored.
  void cancel(std::uint16_t port);
  // Servers started and not yet cancelled or dropped (see start); never more than max_running.
  std::size_t running() const;

  struct Server;

 private:
  const std::size_t max_running_;
  mutable std::mutex mutex_;
  std::size_t starting_ = 0;  // starts that passed the bound check and have not yet registered
  std::map<std::uint16_t, std::shared_ptr<Server>> servers_;
};

// The process-wide set of servers.
LoopbackServers& loopback_servers();

}  // namespace virel::auth
