// The loopback redirect server on cpp-httplib (see loopback_server.hpp).
#include "auth/loopback_server.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <httplib.h>

namespace virel::auth {

struct LoopbackServers::Server {
  httplib::Server http;
  std::thread thread;
  std::atomic<bool> delivered{false};
  std::mutex deliver_mutex;
  std::function<void(std::string)> on_url;
  std::atomic<bool> stopped{false};
  // httplib's stop() may run only once per listen.
  void stop() {
    if (!stopped.exchange(true)) http.stop();
  }
};

LoopbackServers::~LoopbackServers() {
  std::map<std::uint16_t, std::shared_ptr<Server>> all;
  {
    std::lock_guard lock(mutex_);
    all.swap(servers_);
  }
  for (auto& [port, server] : all) {
    server->stop();
    if (server->thread.joinable()) server->thread.join();
  }
}

Result<std::uint16_t> LoopbackServers::start(std::string page, std::function<void(std::string url)> on_url) {
  std::vector<std::shared_ptr<Server>> finished;
  {
    std::lock_guard lock(mutex_);
    // At the bound, servers that delivered their URL and stopped listening make room (their
    // sign-in's cancel then finds nothing to do); those still waiting for a redirect never do.
    for (auto it = servers_.begin(); it != servers_.end() && servers_.size() + starting_ >= max_running_;) {
      if (it->second->delivered.load() && it->second->stopped.load()) {
        finished.push_back(std::move(it->second));
        it = servers_.erase(it);
      } else {
        ++it;
      }
    }
    if (servers_.size() + starting_ >= max_running_)
      return fail("too many sign-in listeners are open (at most " + std::to_string(max_running_) + ")");
    ++starting_;  // concurrent starts count against the bound too
  }
  for (auto& done : finished)
    if (done->thread.joinable()) done->thread.join();
  auto release = [this] {
    std::lock_guard lock(mutex_);
    --starting_;
  };
  auto server = std::make_shared<Server>();
  server->on_url = std::move(on_url);
  Server* raw = server.get();
  server->http.set_keep_alive_max_count(1);
  // One browser request is all a listener serves: two workers instead of one per processor.
  server->http.new_task_queue = [] { return new httplib::ThreadPool(2); };
  server->http.set_read_timeout(5, 0);
  server->http.Get(".*", [raw, page](const httplib::Request& req, httplib::Response& res) {
    res.set_content(page, "text/html; charset=utf-8");
    res.set_header("Cache-Control", "no-store");
    std::string host = req.get_header_value("Host");
    std::string url = "http://" + host + req.target;
    std::function<void(std::string)> deliver;
    {
      std::lock_guard lock(raw->deliver_mutex);
      if (!raw->delivered.exchange(true)) deliver = std::move(raw->on_url);
    }
    if (deliver) {
      deliver(std::move(url));
      // The first URL is all the sign-in needs: stop listening once this answer is written.
      raw->stop();
    }
  });
  int port = server->http.bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    release();
    return fail("cannot bind a listener on 127.0.0.1");
  }
  server->thread = std::thread([raw] { raw->http.listen_after_bind(); });
  // A cancel must find the listener running, or its stop would be lost.
  while (!raw->http.is_running() && !raw->stopped.load()) std::this_thread::yield();
  std::lock_guard lock(mutex_);
  --starting_;
  servers_[static_cast<std::uint16_t>(port)] = std::move(server);
  return static_cast<std::uint16_t>(port);
}

void LoopbackServers::cancel(std::uint16_t port) {
  std::shared_ptr<Server> server;
  {
    std::lock_guard lock(mutex_);
    auto it = servers_.find(port);
    if (it == servers_.end()) return;
    server = std::move(it->second);
    servers_.erase(it);
  }
  server->stop();
  if (server->thread.joinable()) {
    if (server->thread.get_id() == std::this_thread::get_id())
      server->thread.detach();
    else
      server->thread.join();
  }
}

std::size_t LoopbackServers::running() const {
  std::lock_guard lock(mutex_);
  return servers_.size();
}

LoopbackServers& loopback_servers() {
  static auto* servers = new LoopbackServers();  // never destroyed: servers end with their sign-ins
  return *servers;
}

}  // namespace virel::auth
