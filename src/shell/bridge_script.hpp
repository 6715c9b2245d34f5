// The script injected into every page before its own scripts: the frozen platform descriptor
// (window.__VIREL_PLATFORM__) and the page side of the bridge (window.__VIREL_IPC__). See
// docs/bridge-protocol.md for the contract the front end codes against.
#pragma once
#include <string>
#include <vector>

namespace virel::shell {

struct PlatformDescriptor {
  bool windows_compatible = false;
  std::vector<std::string> features;
};

// The feature the shell adds to the descriptor when its window back end can keep windows out of
// screen capture; the pages word the stealth mode by it.
inline constexpr const char* kCaptureExclusionFeature = "capture-exclusion";

std::string bridge_init_script(const PlatformDescriptor& platform);

// Name of the script message handler the pages post to.
inline constexpr const char* kMessageHandlerName = "virel";
// Prefix of a channel argument: "__CHANNEL__:<callbackId>".
inline constexpr const char* kChannelPrefix = "__CHANNEL__:";

}  // namespace virel::shell
