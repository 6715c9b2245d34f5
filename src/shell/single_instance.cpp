// Single instance: the first process holds an exclusive lock on a file in a private (0700)
// per-user folder and listens on a Unix socket beside it. A later launch finds the lock taken,
// connects (retrying for about a second while the first one is still starting), sends its
// arguments and working folder as one JSON line, and ends. Only peers of the same user are heard.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

#include "platform/folders.hpp"
#include "runtime/crypto.hpp"
#include "runtime/log.hpp"
#include "shell/bridge_message.hpp"
#include "shell/plugins.hpp"
#include "runtime/utf8.hpp"

namespace virel::shell {

namespace {

namespace fs = std::filesystem;
// Decides during plugin init whether this process is the first. The flock is the judge: the holder
// binds the socket and stores both descriptors in the shared Listener, while a process that fails
// to get it sends its arguments and exits. on_ready, which depends on init having filled the
// Listener, then starts a detached thread running `serve`. Each exchange is one JSON line in and
// one byte back, after which the handler is queued on the main thread.
constexpr const char* kTarget = "virel_assistant_lib::single_instance";
// 1 << 20 is 1,048,576 bytes; it bounds both the reading loop and the JSON parser.
constexpr std::size_t kMaxHandOverBytes = 1 << 20;

Result<fs::path> private_folder() {
  auto runtime = platform::runtime_dir();
  if (!runtime) return fail(runtime.error());
  fs::path dir = *runtime / platform::kBundleIdentifier;
  // EEXIST is the normal case after an earlier run; the checks below then decide whether the
  // existing entry is acceptable.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("single instance: mkdir " + utf8::lossy(dir.string()) + ": " + std::strerror(errno));
  struct stat st{};
  // lstat does not follow links, so a symbolic link in place of the folder fails the directory
  // test even when it points to a real one.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
    return fail("single instance: " + utf8::lossy(dir.string()) + " is not a private folder of this user");
  // An existing folder with mode 0755, for example, is tightened to 0700 instead of being refused.
  if ((st.st_mode & 0777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail("single instance: chmod " + utf8::lossy(dir.string()) + ": " + std::strerror(errno));
  return dir;
}

// One byte is kept for the terminating zero; with the 108-byte field of Linux this leaves 107.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

// The socket beside the lock when its path fits in a Unix address; otherwise (a deep runtime
// folder) one in the per-user private folder under /tmp, named after the runtime folder so that
// two runtime folders never share a socket. Both launches compute the same path.
Result<fs::path> socket_path_for(const fs::path& dir) {
  fs::path beside = dir / "instance.sock";
  if (beside.string().size() <= kMaxSocketPath) return beside;
  auto tmp = platform::private_tmp_dir();
  if (!tmp)
    return fail("single instance: socket path " + utf8::lossy(beside.string()) + " is longer than the " +
                std::to_string(kMaxSocketPath) + " bytes of a Unix socket address, and no short private folder: " +
                tmp.error());
  // Sixteen hex digits keep the file name at 30 bytes (9 for "instance-", 16, 5 for ".sock")
  // however deep the runtime folder is, and the same folder always gives the same tag.
  const std::string tag = crypto::sha256_hex(dir.string()).substr(0, 16);
  fs::path short_path = *tmp / ("instance-" + tag + ".sock");
  if (short_path.string().size() > kMaxSocketPath)
    return fail("single instance: socket path " + utf8::lossy(short_path.string()) + " is longer than the " +
                std::to_string(kMaxSocketPath) + " bytes of a Unix socket address");
  log::emit_with(log::Level::info, kTarget,
                 {log::field("runtime_path_bytes", beside.string().size()), log::field("socket", utf8::lossy(short_path.string()))},
                 "single instance: runtime folder too deep for a socket address; using a short private folder");
  return short_path;
}

bool fill_address(sockaddr_un& addr, const fs::path& path) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // This test has to precede the strcpy, which checks no length; refusing a size equal to the
  // field leaves room for the zero.
  if (path.string().size() >= sizeof addr.sun_path) return false;
  std::strcpy(addr.sun_path, path.c_str());
  return true;
}

// send may take only part of the data: if 4096 of 5000 bytes go out, the next round sends the
// remaining 904. A signal interruption is retried, and MSG_NOSIGNAL turns a closed peer into an
// error return instead of a SIGPIPE that would end the process.
bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(fd, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Hands the arguments to the running instance; true when it took them.
bool hand_over(const fs::path& socket_path, const std::vector<std::string>& args) {
  sockaddr_un addr{};
  if (!fill_address(addr, socket_path)) return false;
  char cwd[4096] = {0};
  // A working folder that cannot be read is sent as empty text; the hand-over still goes ahead.
  if (!::getcwd(cwd, sizeof cwd)) cwd[0] = 0;
  // The newline marks the end of the message, since the sender keeps the connection open while
  // waiting for the reply byte.
  const std::string line = bridge_text(Json{{"args", args}, {"cwd", cwd}}) + "\n";
  // With a 50 ms pause between tries, 1200 ms allows about 24 quick failures. The steady clock
  // keeps this independent of changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(1200);
  while (std::chrono::steady_clock::now() < deadline) {
    // Each try opens a new socket, because the state of one whose connect failed is not specified.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      bool ok = write_all(fd, line);
      char ack = 0;
      // Sending alone does not count as success. If the other side closes without its byte, recv
      // returns 0 and the loop tries again.
      if (ok) ok = ::recv(fd, &ack, 1, 0) == 1;
      ::close(fd);
      if (ok) return true;
    } else {
      ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// Filled by init and read by on_ready; -1 means not open. There is no destructor, so the lock
// lasts until the process ends.
struct Listener {
  int lock_fd = -1;
  int listen_fd = -1;
};

// Handles one connection at a time and returns when accept fails for a reason other than a signal.
void serve(App& app, int listen_fd, const SecondInstanceHandler& on_second) {
  for (;;) {
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    // The peer's user id comes from the kernel, not from the message, and is checked before
    // anything is read.
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
      ::close(fd);
      continue;
    }
    // A peer that connects but sends nothing makes recv fail after two seconds, which ends the
    // read loop below.
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string line;
    char buf[4096];
    // The size is tested before each read, so the line can pass the limit by up to 4095 bytes; the
    // parser applies the limit again.
    while (line.find('\n') == std::string::npos && line.size() < kMaxHandOverBytes) {
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    // The byte confirms receipt only: it goes out before the line is parsed, so the second process
    // need not wait for the handler.
    char ack = 1;
    (void)write_all(fd, std::string(1, ack));
    ::close(fd);
    // Both stay empty when the message does not parse, and the handler is queued all the same.
    // Array entries that are not text are skipped.
    std::vector<std::string> args;
    std::string cwd;
    // Checked for size and nesting before it becomes a tree, and read in place.
    if (auto message = parse_bridge_json(std::string_view(line).substr(0, line.find('\n')), kMaxHandOverBytes);
        message && message->is_object()) {
      if (auto it = message->find("args"); it != message->end() && it->is_array())
        for (const auto& a : *it)
          if (a.is_string()) args.push_back(a.get<std::string>());
      if (auto it = message->find("cwd"); it != message->end() && it->is_string()) cwd = it->get<std::string>();
    }
    log::info(kTarget, "second instance started; handing over to this one");
    (void)app.run_on_main([&app, on_second, args = std::move(args), cwd = std::move(cwd)]() mutable {
      // The moves need the lambda to be mutable, as const captures would be copied instead.
      if (on_second) on_second(app, std::move(args), std::move(cwd));
    });
  }
}

}  // namespace

// `args` are this process's own arguments, used only if the lock turns out to be taken. The shared
// Listener links the two callbacks.
Plugin single_instance_plugin(SecondInstanceHandler on_second_instance, std::vector<std::string> args) {
  auto listener = std::make_shared<Listener>();
  Plugin p{"single-instance", "single-instance", {}, {}, {}};
  p.init = [listener, args](App&) -> Status {
    auto dir = private_folder();
    if (!dir) return fail(dir.error());
    const fs::path lock_path = *dir / "instance.lock";
    auto socket_at = socket_path_for(*dir);
    if (!socket_at) return fail(socket_at.error());
    const fs::path socket_path = *socket_at;
    // The file's existence means nothing, only the lock on it does, so it is never deleted.
    // O_CLOEXEC keeps programs started later from inheriting the descriptor and holding the lock
    // after this process ends.
    int lock_fd = ::open(lock_path.c_str(), O_CREAT | O_RDWR | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lock_fd < 0) return fail("single instance: open " + utf8::lossy(lock_path.string()) + ": " + std::strerror(errno));
    // LOCK_NB makes a taken lock fail at once instead of waiting for the first instance to end.
    if (::flock(lock_fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(lock_fd);
      // _Exit ends the process without running destructors or exit handlers.
      if (hand_over(socket_path, args)) std::_Exit(0);
      return fail("single instance: another instance holds the lock but does not answer");
    }
    ::unlink(socket_path.c_str());
    // bind fails on a path that already exists, so a socket left by an earlier run has just been
    // unlinked. That is right only while holding the lock, when no running first instance owns the
    // path.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    // Once listen succeeds, early launches can connect and wait in the kernel's queue until
    // `serve` starts accepting.
    if (fd < 0 || !fill_address(addr, socket_path) ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 8) != 0) {
      if (fd >= 0) ::close(fd);
      return fail("single instance: cannot listen on " + utf8::lossy(socket_path.string()) + ": " + std::strerror(errno));
    }
    ::chmod(socket_path.c_str(), 0600);
    // Stored only after every step has succeeded, so on_ready can take a negative descriptor to
    // mean there is nothing to serve.
    listener->lock_fd = lock_fd;
    listener->listen_fd = fd;
    return {};
  };
  p.on_ready = [listener, on_second_instance](App& app) {
    if (listener->listen_fd < 0) return;
    // The thread borrows the App by reference and is never joined, so the App must stay alive
    // while the loop runs.
    std::thread([&app, fd = listener->listen_fd, on_second_instance] { serve(app, fd, on_second_instance); })
        .detach();
  };
  return p;
}

}  // namespace virel::shell
