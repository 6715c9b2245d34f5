// Logging back end: the active stack (filter, console, record layers) behind one atomic pointer.
// Stacks are never freed, so a thread that loaded the pointer can finish its record even while a
// test swaps the stack; production installs exactly one.
#include "runtime/log.hpp"

#include <atomic>
#include <mutex>

#include "runtime/log_stack.hpp"

namespace virel::log {
namespace {

struct Stack {
  Filter filter;
  std::shared_ptr<Console> console;
  std::vector<Layer> layers;
};

// Held through a pointer that is never deleted: detached threads may log during static
// destruction at exit.
struct Registry {
  std::mutex mutex;
  std::vector<std::unique_ptr<Stack>> stacks;
  bool installed = false;
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

const Stack* fallback_stack() {
  static const Stack* stack = [] {
    auto s = std::make_unique<Stack>(Stack{*Filter::parse("info"), Console::to_stream(stderr, false), {}});
    auto* raw = s.get();
    std::lock_guard lock(registry().mutex);
    registry().stacks.push_back(std::move(s));
    return raw;
  }();
  return stack;
}

std::atomic<const Stack*> g_active{nullptr};

const Stack* active() {
  const Stack* s = g_active.load(std::memory_order_acquire);
  return s != nullptr ? s : fallback_stack();
}

const Stack* keep(StackOptions options) {
  auto s = std::make_unique<Stack>(Stack{std::move(options.filter), std::move(options.console), std::move(options.layers)});
  const Stack* raw = s.get();
  registry().stacks.push_back(std::move(s));
  return raw;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::trace: return "TRACE";
    case Level::debug: return "DEBUG";
    case Level::info: return "INFO";
    case Level::warn: return "WARN";
    case Level::error: return "ERROR";
  }
  return "INFO";
}

bool enabled(Level level, std::string_view target) { return active()->filter.enabled(level, target); }

void write(Level level, std::string_view target, std::string message) {
  write(level, target, std::move(message), std::span<const Field>{});
}

void write(Level level, std::string_view target, std::string message, std::span<const Field> fields) {
  const Stack* stack = active();
  if (!stack->filter.enabled(level, target)) return;
  Record record{level, target, message, fields, std::chrono::system_clock::now()};
  // Logging never fails its caller: a console or layer fault loses this record only.
  try {
    if (stack->console) stack->console->write(record);
  } catch (...) {
  }
  for (const auto& layer : stack->layers) {
    try {
      layer(record);
    } catch (...) {
    }
  }
}

Status install(StackOptions options) {
  std::lock_guard lock(registry().mutex);
  if (registry().installed) return fail("a process-wide logging stack is already installed");
  registry().installed = true;
  g_active.store(keep(std::move(options)), std::memory_order_release);
  return {};
}

void replace_stack_for_tests(StackOptions options) {
  std::lock_guard lock(registry().mutex);
  g_active.store(keep(std::move(options)), std::memory_order_release);
}

void reset_stack_for_tests() {
  fallback_stack();
  std::lock_guard lock(registry().mutex);
  registry().installed = false;
  g_active.store(nullptr, std::memory_order_release);
}

}  // namespace virel::log
