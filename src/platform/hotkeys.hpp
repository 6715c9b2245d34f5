// System-wide hot keys: a registrar that grabs one accelerator for the whole desktop and reports
// each physical press and release of it. Keys are physical (W3C `code` names such as "KeyA",
// "Digit1", "NumpadEnter"), whatever the keyboard layout.
//
// Threading: register, unregister and the listener run on the event-loop thread.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::platform {

// Modifier bits of a hot key.
inline constexpr std::uint32_t kHotKeyAlt = 1u << 0;
inline constexpr std::uint32_t kHotKeyControl = 1u << 1;
inline constexpr std::uint32_t kHotKeyShift = 1u << 2;
inline constexpr std::uint32_t kHotKeySuper = 1u << 3;

// The prefix of the error text when another program holds the accelerator.
inline constexpr const char* kHotKeyTakenPrefix = "HotKey already registered: ";

struct HotKey {
  std::uint32_t id = 0;         // the caller's id; reported with every press and release
  std::uint32_t modifiers = 0;  // kHotKey* bits
  std::string code;             // W3C key code name
  std::string text;             // the accelerator as the caller names it (error texts)
};

enum class HotKeyState { pressed, released };
using HotKeyListener = std::function<void(std::uint32_t id, HotKeyState state)>;

class HotKeyRegistrar {
 public:
  virtual ~HotKeyRegistrar() = default;
  // Grabs the accelerator. Another owner gives kHotKeyTakenPrefix + text; nothing stays grabbed
  // after a failure. Registering an id twice is an error.
  virtual Status register_hot_key(const HotKey& key) = 0;
  virtual Status unregister_hot_key(std::uint32_t id) = 0;
  // One press per physical press (key repeats are dropped); the release when the key goes up.
  virtual void set_listener(HotKeyListener listener) = 0;
};

// The X11 registrar on GDK's display connection (GUI builds only).
std::unique_ptr<HotKeyRegistrar> make_x11_hot_keys();

// A registrar for tests: records what is registered, fails on request, injects key events.
class FakeHotKeys final : public HotKeyRegistrar {
 public:
  Status register_hot_key(const HotKey& key) override;
  Status unregister_hot_key(std::uint32_t id) override;
  void set_listener(HotKeyListener listener) override;

  // Scripted failures: an accelerator text held by "another program", or any failure text for an
  // id's next registration / every unregistration of an id.
  void hold_elsewhere(const std::string& text);
  void release_elsewhere(const std::string& text);
  void fail_register(std::uint32_t id, std::string error);
  void fail_unregister(std::uint32_t id, std::string error);
  void clear_failures();

  // Reports an event for a registered id (nothing for an id not registered).
  void inject(std::uint32_t id, HotKeyState state);

  std::set<std::uint32_t> registered() const;
  std::size_t register_calls() const;
  std::size_t unregister_calls() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, HotKey> keys_;
  std::set<std::string> elsewhere_;
  std::map<std::uint32_t, std::string> register_failures_, unregister_failures_;
  std::size_t register_calls_ = 0, unregister_calls_ = 0;
  HotKeyListener listener_;
};

}  // namespace virel::platform
