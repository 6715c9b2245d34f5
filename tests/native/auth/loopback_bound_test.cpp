// The sign-in's loopback listeners are bounded: a page that starts them in a loop and never
// cancels them gets a clear refusal instead of piling up listeners and their threads, and no
// listener that a sign-in may still be waiting on is stopped to make room.
#include <dirent.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <vector>

#include "auth/loopback_server.hpp"
#include "eventually.hpp"

namespace virel::auth {
namespace {

std::size_t thread_count() {
  std::size_t n = 0;
  if (DIR* dir = ::opendir("/proc/self/task")) {
    while (dirent* entry = ::readdir(dir))
      if (entry->d_name[0] != '.') ++n;
    ::closedir(dir);
  }
  return n;
}

TEST(LoopbackServers, StartsPastTheBoundAreRefusedUntilAListenerIsCancelledOrHasDelivered) {
  const std::size_t threads_before = thread_count();
  LoopbackServers servers;
  std::atomic<int> delivered{0};
  std::vector<std::uint16_t> ports;
  for (std::size_t i = 0; i < kMaxLoopbackServers; ++i) {
    auto port = servers.start("<p>ok</p>", [&](std::string) { ++delivered; });
    ASSERT_TRUE(port) << port.error();
    ports.push_back(*port);
  }
  // A listener is one accepting thread and a small pool, not a pool per processor.
  EXPECT_LE(thread_count() - threads_before, kMaxLoopbackServers * 3);

  for (int attempt = 0; attempt < 3; ++attempt) {
    auto refused = servers.start("<p>ok</p>", [](std::string) {});
    ASSERT_FALSE(refused) << "listener on port " << *refused;
    EXPECT_EQ(refused.error(), "too many sign-in listeners are open (at most 4)");
  }
  EXPECT_EQ(servers.running(), kMaxLoopbackServers);

  // Every listener still waits for its redirect and keeps serving.
  httplib::Client waiting("127.0.0.1", ports[1]);
  // A cancel makes room.
  servers.cancel(ports[0]);
  auto again = servers.start("<p>ok</p>", [](std::string) {});
  ASSERT_TRUE(again) << again.error();

  // So does a listener that has delivered its URL (it has stopped listening).
  auto answer = waiting.Get("/callback?code=c");
  ASSERT_TRUE(answer);
  ASSERT_TRUE(virel::testing::eventually([&] { return delivered.load() == 1; }));
  ASSERT_TRUE(virel::testing::eventually([&] { return servers.start("<p>ok</p>", [](std::string) {}).has_value(); }));
  EXPECT_EQ(servers.running(), kMaxLoopbackServers);
  EXPECT_FALSE(servers.start("<p>ok</p>", [](std::string) {}));
}

}  // namespace
}  // namespace virel::auth
