// Runs the Python stand-in as a child process; see standin.hpp.
#include "standin.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/http_client.hpp"

#ifndef VIREL_TEST_SOURCE_DIR
// With this fallback the tests must run from the source root, because the child finds the Python
// module through its working directory.
#define VIREL_TEST_SOURCE_DIR "."
#endif

namespace virel::testing {
namespace {

std::string source_dir() {
  const char* from_env = std::getenv("VIREL_SOURCE_DIR");
  // An environment variable that is set but empty counts as unset, so the compiled-in folder is
  // used.
  if (from_env != nullptr && *from_env != '\0') return from_env;
  return VIREL_TEST_SOURCE_DIR;
}

// Makes a path fit for a query value: "/" stays, while "?", "&" and spaces are escaped, so "/a b"
// becomes "/a%20b". The loop reads unsigned bytes because a negative char would give a bad index
// into hex; byte 0xD0 splits into 13 and 0 and gives "%D0".
std::string percent_encode(std::string_view text) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '/') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<StandIn>> StandIn::start(StandInOptions options) {
  const auto timeout = options.timeout;
  const bool tls = !options.tls_cert.empty() && !options.tls_key.empty();
  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return fail(std::string("stand-in: pipe: ") + std::strerror(errno));
  const std::string dir = source_dir();
  // Each stand-in keeps its state in a private file of its own, removed at stop: by default the
  // stand-in would share the user's state file across tests and runs. Answers stay the fixed
  // "Ответ: <button>" ones the tests compare.
  char state_template[] = "/tmp/virel-standin-XXXXXX";
  if (mkdtemp(state_template) == nullptr) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return fail(std::string("stand-in: state folder: ") + std::strerror(errno));
  }
  // The paths are built before the fork because the child of a threaded process should not
  // allocate: another thread may have held the heap lock at that moment.
  const std::string state_dir = state_template;
  const std::string state_file = state_dir + "/state.json";
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) {
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    return fail(std::string("stand-in: fork: ") + std::strerror(errno));
  }
  if (pid == 0) {
    // Child: die with the test process; stdout into the pipe; run from the source tree.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The death signal covers only a parent that dies after prctl. If it died between fork and
    // prctl, the child already has another parent, and this check ends it.
    if (getppid() != parent) _exit(127);
    dup2(pipe_fds[1], STDOUT_FILENO);
    int null_fd = open("/dev/null", O_RDONLY);
    if (null_fd >= 0) dup2(null_fd, STDIN_FILENO);
    if (chdir(dir.c_str()) != 0) _exit(126);
    if (tls) {
      execl("/usr/bin/python3", "python3", "-m", "tests.service.server", "--port", "0", "--state-file",
            state_file.c_str(), "--coach-answers", "plain", "--tls-cert", options.tls_cert.c_str(), "--tls-key",
            options.tls_key.c_str(), static_cast<char*>(nullptr));
    } else {
      execl("/usr/bin/python3", "python3", "-m", "tests.service.server", "--port", "0", "--state-file",
            state_file.c_str(), "--coach-answers", "plain", static_cast<char*>(nullptr));
    }
    // Reached only if execl failed. _exit skips the exit handlers and stdio buffers copied from
    // the test process, which would otherwise run or be flushed twice. The parent then sees the
    // pipe close and reports an early exit.
    _exit(127);
  }
  close(pipe_fds[1]);
  // Pid, folder and pipe are handed over before the wait, so each error return below stops the
  // child and removes its state through the destructor.
  std::unique_ptr<StandIn> service(new StandIn());
  service->pid_ = pid;
  service->state_dir_ = state_dir;
  service->tls_ = tls;
  service->stdout_fd_ = pipe_fds[0];

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string output;
  while (service->port_ == 0) {
    // The remaining time is worked out anew on each pass, so interrupted polls and partial output
    // cannot stretch the total wait beyond the timeout.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail("stand-in: no LISTENING line in time; output: " + output);
    pollfd fd{service->stdout_fd_, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buffer[256];
    ssize_t got = read(service->stdout_fd_, buffer, sizeof buffer);
    if (got <= 0) return fail("stand-in: exited before listening; output: " + output);
    output.append(buffer, static_cast<std::size_t>(got));
    auto at = output.find("LISTENING ");
    // The newline must have arrived too: if a read ended after "LISTENING 45" with "123" still to
    // come, the port would be taken as 45. The marker is 10 characters long, hence the offset in
    // the next line.
    if (at != std::string::npos && output.find('\n', at) != std::string::npos)
      service->port_ = std::atoi(output.c_str() + at + 10);
  }
  return service;
}

StandIn::~StandIn() { stop(); }

// May be called more than once, and the destructor calls it again: each resource is marked as
// released once it has been dealt with.
void StandIn::stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int status = 0;
    for (;;) {
      pid_t done = waitpid(pid_, &status, WNOHANG);
      // An error other than an interrupted call means there is no such child left to wait for, so
      // the loop ends instead of running to the deadline.
      if (done == pid_ || (done < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // A child that ignores SIGTERM for 5 s is killed; the blocking wait then reaps it.
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) {
    close(stdout_fd_);
    stdout_fd_ = -1;
  }
  // The folder goes last, when the process has ended and can no longer write its state file. The
  // error code keeps a failed removal from throwing out of the destructor.
  if (!state_dir_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(state_dir_, ignored);
    state_dir_.clear();
  }
}

std::string StandIn::base_url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}
std::string StandIn::url(std::string_view path) const { return base_url() + std::string(path); }

// path_and_query is appended to the base URL as it is, so it must start with "/" and have its
// values already encoded. Transport failures and responses that are not ok() both come back as
// errors, the latter with status and body.
Result<nlohmann::json> StandIn::control(std::string_view method, std::string_view path_and_query,
                                        const nlohmann::json* body) {
  http::Request request;
  request.method = std::string(method);
  request.url = url(path_and_query);
  request.timeout = std::chrono::seconds(30);
  if (body != nullptr) {
    request.headers.push_back({"Content-Type", "application/json"});
    request.body = body->dump();
  }
  auto response = http::send(request);
  if (!response) return fail("stand-in control: " + response.error());
  if (!response->ok())
    return fail("stand-in control: HTTP " + std::to_string(response->status) + ": " + response->body);
  return http::parse_json_body(*response);
}

Status StandIn::reset() {
  // A default json value is null and would be sent as "null"; object() sends "{}".
  nlohmann::json empty = nlohmann::json::object();
  auto answer = control("POST", "/__control/reset", &empty);
  if (!answer) return fail(answer.error());
  return {};
}

Status StandIn::add_fault(const nlohmann::json& fault) {
  auto answer = control("POST", "/__control/faults", &fault);
  if (!answer) return fail(answer.error());
  return {};
}

Status StandIn::clear_faults() {
  auto answer = control("DELETE", "/__control/faults");
  if (!answer) return fail(answer.error());
  return {};
}

Result<nlohmann::json> StandIn::requests(std::string_view path) {
  std::string query = "/__control/requests";
  if (!path.empty()) query += "?path=" + percent_encode(path);
  return control("GET", query);
}

Result<int> StandIn::wait_for_requests(std::string_view path, int count, std::chrono::milliseconds timeout) {
  std::string query = "/__control/wait?path=" + percent_encode(path) + "&count=" + std::to_string(count) +
                      "&timeout_ms=" + std::to_string(timeout.count());
  auto answer = control("GET", query);
  if (!answer) return fail(answer.error());
  return answer->value("count", 0);
}

// Binds to port 0 so that the kernel picks a free loopback port, reads the number back and closes
// the socket without ever listening on it. Nothing reserves the port afterwards. If a socket call
// fails, the result is 9.
int refused_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 9;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int port = 9;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    socklen_t length = sizeof address;
    // The port is stored in network byte order: without ntohs, 8080 would read as 36895 on a
    // little-endian machine.
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

}  // namespace virel::testing
