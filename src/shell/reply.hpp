// One page call as the shell hands it on: the command name, its JSON arguments, the calling
// window and a reply that answers exactly once (from any thread). A reply dropped without an
// answer rejects the call, so a page promise never waits on a reply that nobody holds.
#pragma once
#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

namespace virel::shell {

using Json = nlohmann::ordered_json;

class Reply {
 public:
  // `sink` receives (ok, value) once; it may be called on any thread.
  using Sink = std::function<void(bool ok, Json value)>;
  Reply() = default;
  explicit Reply(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

  void resolve(Json value) const { answer(true, std::move(value)); }
  void reject(std::string text) const { answer(false, Json(std::move(text))); }
  void answer(bool ok, Json value) const {
    if (!state_) return;
    if (state_->done.exchange(true)) return;
    if (state_->sink) state_->sink(ok, std::move(value));
  }
  bool answered() const { return !state_ || state_->done.load(); }

 private:
  struct State {
    explicit State(Sink s) : sink(std::move(s)) {}
    ~State() {
      if (!done.exchange(true) && sink) sink(false, Json("command ended without an answer"));
    }
    Sink sink;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string command;
  Json args = Json::object();
  std::string window_label;  // label of the calling window
  bool own_origin = true;    // the page came from the program's own scheme
  Reply reply;
};

}  // namespace virel::shell
