// The injected bridge script. Messages go out as JSON text through the "virel" script message
// handler (with reply); the native reply is the JSON text {ok, value}, so error values arrive
// unchanged as rejection reasons. Native deliveries come through __VIREL_IPC__.dispatch.
#include "shell/bridge_script.hpp"

#include <nlohmann/json.hpp>

namespace virel::shell {

std::string bridge_init_script(const PlatformDescriptor& platform) {
  nlohmann::json descriptor = {{"os", "linux"},
                               {"windowsCompatible", platform.windows_compatible},
                               {"features", platform.features}};
  std::string script = R"JS((function () {
  if (window.__VIREL_IPC__) return;
  const descriptor = __DESCRIPTOR__;
  Object.freeze(descriptor.features);
  Object.defineProperty(window, "__VIREL_PLATFORM__", { value: Object.freeze(descriptor), writable: false, configurable: false });
  const handlers = window.webkit && window.webkit.messageHandlers;
  const sink = handlers && handlers.virel;
  const callbacks = new Map();
  let nextId = 1;
  function post(message) {
    if (!sink) return Promise.reject("native bridge unavailable");
    return Promise.resolve(sink.postMessage(JSON.stringify(message)));
  }
  const ipc = {
    invoke(cmd, args) {
      return post({ cmd: String(cmd), args: args === undefined ? {} : args }).then((raw) => {
        const answer = typeof raw === "string" ? JSON.parse(raw) : raw;
        if (answer && answer.ok) return answer.value;
        throw answer ? answer.value : "no answer";
      });
    },
    transformCallback(fn, once = false) {
      const id = nextId++;
      callbacks.set(id, { fn, once: !!once });
      return id;
    },
    unregisterCallback(id) { callbacks.delete(id); },
    dispatch(id, message) {
      const entry = callbacks.get(id);
      if (!entry) return;
      if (entry.once) callbacks.delete(id);
      entry.fn(message);
    },
    ready() { post({ ready: true }).catch(() => {}); },
  };
  Object.defineProperty(window, "__VIREL_IPC__", { value: Object.freeze(ipc), writable: false, configurable: false });
})();
)JS";
  const std::string placeholder = "__DESCRIPTOR__";
  script.replace(script.find(placeholder), placeholder.size(), descriptor.dump());
  return script;
}

}  // namespace virel::shell
