/*
 * Answers newline-delimited JSON requests on a Unix stream socket, so that a test can drive the
 * running program. An accept thread gives each connection its own thread, which splits the input
 * into lines, passes the parsed requests to handle and writes the answers back. Window and tray
 * work is posted to the main thread while the connection thread waits for the outcome. Log records
 * and registered ops live in two process-wide tables, each behind its own mutex. Built-in op names
 * are compared first, so a registered op of the same name is not reached.
 */
#ifdef VIREL_TEST_HOOKS
#include "shell/test_control.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <map>
#include <future>
#include <mutex>
#include <thread>

#include "shell/bridge_message.hpp"
#include "shell/main_thread.hpp"

namespace virel::shell {

namespace {

struct LogRing {
  std::mutex mutex;
  std::deque<Json> records;
};

// A function-local static is built on first use and C++ makes that construction thread-safe, so a
// log record may arrive before anything else here has run.
LogRing& ring() {
  static LogRing r;
  return r;
}

struct OpTable {
  std::mutex mutex;
  std::map<std::string, TestOp> ops;
};

OpTable& op_table() {
  static OpTable t;
  return t;
}

Json state_json(const WindowState& s) {
  Json j = {{"label", s.label}, {"title", s.title}, {"visible", s.visible}, {"focused", s.focused},
            {"minimized", s.minimized}, {"maximized", s.maximized}, {"resizable", s.resizable},
            {"decorated", s.decorated}, {"keep_above", s.keep_above}, {"skip_taskbar", s.skip_taskbar},
            {"capture_excluded", s.capture_excluded}, {"transparent", s.transparent},
            {"accept_focus", s.accept_focus}, {"x", s.x}, {"y", s.y}, {"width", s.width}, {"height", s.height},
            {"dark_theme", s.dark_theme}, {"url", s.url}, {"native_id", s.native_id}};
  // An unset limit is written as null and not left out, so the key is present either way.
  j["min_size"] = s.min_size ? Json{{"width", s.min_size->width}, {"height", s.min_size->height}} : Json(nullptr);
  j["max_size"] = s.max_size ? Json{{"width", s.max_size->width}, {"height", s.max_size->height}} : Json(nullptr);
  return j;
}

Json ok(Json value) { return Json{{"ok", true}, {"value", std::move(value)}}; }
Json err(std::string text) { return Json{{"ok", false}, {"value", std::move(text)}}; }

// Runs `fn` on the main thread and returns its JSON.
Json on_main(App& app, std::function<Json()> fn) {
  // The job can only return a Status, so the JSON comes back through this captured local.
  Json out;
  auto r = run_on_main_blocking(app, [&]() -> Status {
    out = fn();
    return {};
  });
  // With any other outcome `out` may never have been filled, so the caller gets an error and not a
  // null answer.
  if (r.outcome != JobOutcome::done) return err("main thread unavailable");
  return out;
}

// Missing keys take the defaults passed to value(). A key of the wrong type, or a request that is
// not an object, makes nlohmann::json throw; on the connection's thread serve_connection turns
// that into an error answer.
Json handle(App& app, const Json& req) {
  const std::string op = req.value("op", "");
  const std::string label = req.value("label", "");
  if (op == "ping") return ok(true);
  if (op == "windows") return on_main(app, [&] { return ok(app.backend().window_labels()); });
  if (op == "window") {
    return on_main(app, [&] {
      auto st = app.backend().window_state(label);
      if (!st) return err(st.error());
      Json j = state_json(*st);
      j["page_ready"] = app.page_ready(label);
      return ok(j);
    });
  }
  if (op == "ready") return ok(app.page_ready(label));
  if (op == "open_page") {
    // Opens a page of the embedded front end in a plain window, for pages whose own window
    // belongs to a later feature.
    config::WindowSettings settings;
    settings.label = label;
    settings.url = req.value("page", "");
    settings.visible = req.value("visible", false);
    settings.focus = false;
    return on_main(app, [&] {
      auto created = app.create_window(settings);
      return created ? ok(true) : err(created.error());
    });
  }
  if (op == "eval") {
    // The callback may run after the wait below has given up, so it shares ownership of the
    // promise; a reference to a local would dangle.
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    const std::string script = req.value("script", "");
    // eval hands its result to a callback, so on_main, which answers as soon as its job returns,
    // does not fit here.
    auto posted = app.run_on_main([&app, label, script, promise] {
      app.backend().eval(label, script, [promise](Result<Json> r) {
        promise->set_value(r ? ok(*r) : err(r.error()));
      });
    });
    if (!posted) return err(posted.error());
    if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) return err("eval timed out");
    return future.get();
  }
  if (op == "invoke") {
    auto promise = std::make_shared<std::promise<Json>>();
    auto future = promise->get_future();
    InvokeCall call;
    call.command = req.value("cmd", "");
    call.args = req.value("args", Json::object());
    call.window_label = label;
    call.own_origin = req.value("own_origin", true);
    // The command's own flag and value become the answer, so a refused command reaches the test as
    // ok false, in the same shape that err builds.
    call.reply = Reply([promise](bool okay, Json value) {
      promise->set_value(Json{{"ok", okay}, {"value", std::move(value)}});
    });
    // The lambda is mutable because a const capture could not be moved on into handle_call.
    auto posted = app.run_on_main([&app, call = std::move(call)]() mutable { app.handle_call(std::move(call)); });
    if (!posted) return err(posted.error());
    if (future.wait_for(std::chrono::seconds(60)) != std::future_status::ready) return err("invoke timed out");
    return future.get();
  }
  if (op == "tray") {
    TrayEvent event{TrayEventKind::left_click, req.value("id", "")};
    const std::string kind = req.value("kind", "left_click");
    // A kind that matches none of these leaves the event as left_click, the value it started with.
    if (kind == "menu_item") event.kind = TrayEventKind::menu_item;
    else if (kind == "right_click") event.kind = TrayEventKind::right_click;
    else if (kind == "double_click") event.kind = TrayEventKind::double_click;
    else if (kind == "middle_click") event.kind = TrayEventKind::middle_click;
    return on_main(app, [&] {
      app.on_tray_event(event);
      return ok(nullptr);
    });
  }
  if (op == "tray_state") {
    return on_main(app, [&] {
      const std::string id = req.value("id", "virel-tray");
      auto visible = app.backend().tray_visible(id);
      // A null `visible` means the backend gave no value, which stays distinct from false.
      return ok(Json{{"exists", app.backend().has_tray(id)}, {"visible", visible ? Json(*visible) : Json(nullptr)}});
    });
  }
  if (op == "logs") {
    const std::size_t limit = req.value("limit", 200u);
    std::lock_guard lock(ring().mutex);
    Json out = Json::array();
    const auto& records = ring().records;
    // Picks the newest `limit` records, oldest first: 250 held with a limit of 200 start at index
    // 50, 120 held start at 0. The comparison comes first because the unsigned subtraction would
    // otherwise wrap.
    std::size_t start = records.size() > limit ? records.size() - limit : 0;
    for (std::size_t i = start; i < records.size(); ++i) out.push_back(records[i]);
    return ok(out);
  }
  // The op is copied under the lock and called after its release, so a slow op does not hold up
  // other connections and an op may itself call register_test_op without deadlock.
  TestOp extra;
  {
    std::lock_guard lock(op_table().mutex);
    if (auto it = op_table().ops.find(op); it != op_table().ops.end()) extra = it->second;
  }
  if (extra) return extra(app, req);
  return err("unknown op");
}

// Owns `fd` and closes it once recv reports the end of the stream or an error. Requests on one
// connection are handled strictly in order.
void serve_connection(App& app, int fd) {
  std::string buffer;
  char chunk[4096];
  for (;;) {
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) break;
    buffer.append(chunk, static_cast<std::size_t>(n));
    std::size_t nl;
    // One read may bring several requests or only part of one. Complete lines are taken out here
    // and an unfinished tail stays in the buffer for the next read.
    while ((nl = buffer.find('\n')) != std::string::npos) {
      std::string line = buffer.substr(0, nl);
      buffer.erase(0, nl + 1);
      Json answer;
      // An exception that left the thread's function would end the whole process through
      // std::terminate.
      try {
        answer = handle(app, Json::parse(line));
      } catch (const std::exception& e) {
        answer = err(std::string("bad request: ") + e.what());
      }
      std::string out = bridge_text(answer) + "\n";
      std::size_t done = 0;
      while (done < out.size()) {
        // send may take only part of the answer, so the loop resumes at `done`. MSG_NOSIGNAL turns
        // a closed peer into a failed send where SIGPIPE would by default kill the process.
        ssize_t w = ::send(fd, out.data() + done, out.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;
        done += static_cast<std::size_t>(w);
      }
    }
  }
  ::close(fd);
}

}  // namespace

void register_test_op(const std::string& name, TestOp op) {
  std::lock_guard lock(op_table().mutex);
  op_table().ops[name] = std::move(op);
}

log::Layer test_log_layer() {
  return [](const log::Record& record) {
    Json fields = Json::object();
    // When two fields share a name, the later one wins.
    for (const auto& f : record.fields) fields[f.name] = f.value;
    Json j = {{"level", std::string(log::level_name(record.level))},
              {"target", std::string(record.target)},
              {"message", std::string(record.message)},
              {"fields", fields}};
    // Taken only after the JSON is built, so the ring is locked just for the push and the trim.
    std::lock_guard lock(ring().mutex);
    ring().records.push_back(std::move(j));
    if (ring().records.size() > 2000) ring().records.pop_front();
  };
}

// Listens before the accept thread starts, so a caller that sees success can connect at once. An
// existing file at the path is unlinked first because bind refuses a path that exists. The
// detached threads keep a reference to `app`, which must outlive them.
Status start_test_control(App& app, const std::string& socket_path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(std::string("test control: socket: ") + std::strerror(errno));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Equality is refused too, because sun_path must also hold the terminating zero that strcpy
  // writes.
  if (socket_path.size() >= sizeof addr.sun_path) return fail("test control: socket path too long");
  std::strcpy(addr.sun_path, socket_path.c_str());
  ::unlink(socket_path.c_str());
  // bind creates the socket file under the current umask, so access is narrow from the first
  // moment, which a later chmod could not give. The mask belongs to the whole process and is put
  // back right after.
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0 || ::listen(fd, 8) != 0) {
    ::close(fd);
    return fail(std::string("test control: bind: ") + std::strerror(errno));
  }
  std::thread([&app, fd] {
    for (;;) {
      int client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (errno == EINTR) continue;
        return;
      }
      std::thread(serve_connection, std::ref(app), client).detach();
    }
  }).detach();
  return {};
}

}  // namespace virel::shell
#endif
