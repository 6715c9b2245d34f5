/*
 * Runs a Python script that brings up a private sound server, reads the settings it prints and
 * puts them into this process's environment, so that clients started later reach that server. The
 * pipe to the script's input is its lifeline: the destructor closes it and then reaps the script,
 * so client calls belong between start() and destruction. Short commands such as pactl and sox go
 * through a helper that collects their output and waits for them. Background clients are only
 * spawned, and the caller reaps them with finish().
 */
#include "pulse_harness.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>


namespace virel::testing {

namespace {

std::string server_script() {
#ifdef VIREL_PULSE_SERVER_SCRIPT
  return VIREL_PULSE_SERVER_SCRIPT;
#else
  const char* dir = std::getenv("VIREL_SOURCE_DIR");
  return std::string(dir ? dir : ".") + "/tests/e2e/pulse_server.py";
#endif
}

// The result points into the strings of args, so args must outlive the spawn call and stay
// unchanged until then. The closing null is what ends an argv list.
std::vector<char*> argv_of(std::vector<std::string>& args) {
  std::vector<char*> out;
  for (auto& a : args) out.push_back(a.data());
  out.push_back(nullptr);
  return out;
}

// Runs argv, capturing standard output; the exit status in `status`.
Result<std::string> run_capture(std::vector<std::string> args, int& status) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 loses the close-on-exec flag, so it alone survives into the program
  // while both original pipe ends close there.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  auto argv = argv_of(args);
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return fail(std::string("spawn ") + args[0] + ": " + std::strerror(rc));
  }
  // Output is read to its end before waitpid: a program that writes more than the pipe holds would
  // otherwise block while this process waits for it to exit. The end is seen only because the
  // parent has closed its own write end.
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  ::waitpid(pid, &status, 0);
  return out;
}

}  // namespace

const char* sound_server_name(SoundServer kind) { return kind == SoundServer::pulseaudio ? "pulseaudio" : "pipewire"; }

bool PulseHarness::installed(SoundServer kind) {
  if (kind == SoundServer::pulseaudio) return ::access("/usr/bin/pulseaudio", X_OK) == 0;
  // PipeWire needs two programs here, the pulse server and the wireplumber session manager; one
  // without the other counts as not installed.
  return ::access("/usr/bin/pipewire-pulse", X_OK) == 0 && ::access("/usr/bin/wireplumber", X_OK) == 0;
}

Result<std::unique_ptr<PulseHarness>> PulseHarness::start(SoundServer kind) {
  int in[2], out[2];
  // Close-on-exec keeps the write end of the script's input out of clients spawned later. A client
  // holding a copy would keep that input open, and the script would not see it end.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return fail("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<std::string> args = {"/usr/bin/python3", server_script(),
                                   sound_server_name(kind)};
  auto argv = argv_of(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return fail(std::string("spawn sound server: ") + std::strerror(rc));
  }
  // From here the object owns the script and its input pipe, so the error return below also shuts
  // the script down through the destructor.
  std::unique_ptr<PulseHarness> h(new PulseHarness());
  h->kind_ = kind;
  h->pid_ = pid;
  h->stdin_fd_ = in[1];
  std::string text;
  char buf[1024];
  ssize_t n;
  // The whole text is searched after each read because READY may arrive split over two reads. A
  // script that exits early ends the loop with a read of 0, and its output goes into the error.
  while (text.find("READY\n") == std::string::npos && (n = ::read(out[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (text.find("READY\n") == std::string::npos)
    return fail(std::string(sound_server_name(kind)) + " did not start: " + text);
  // Sorts the key=value lines: "MODULE_mic=23" becomes modules_["mic"] = "23", PID_server becomes
  // the pid, and other keys become environment variables. Lines without "=", such as READY, are
  // skipped.
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string line = text.substr(pos, nl - pos);
    pos = nl == std::string::npos ? text.size() : nl + 1;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key.rfind("MODULE_", 0) == 0) h->modules_[key.substr(7)] = value;
    else if (key == "PID_server") h->server_pid_ = static_cast<pid_t>(std::atol(value.c_str()));
    else h->env_[key] = value;
  }
  for (auto& [k, v] : h->env_) ::setenv(k.c_str(), v.c_str(), 1);
  return h;
}

PulseHarness::~PulseHarness() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);  // the script stops its server when its input ends
  if (pid_ > 0) {
    int status = 0;
    // Up to 100 polls of 50 ms give the script about 5 s to stop by itself before SIGTERM and a
    // blocking wait.
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, &status, 0);
  }
}

Result<std::string> PulseHarness::pactl(const std::vector<std::string>& args) {
  std::vector<std::string> all = {"pactl"};
  all.insert(all.end(), args.begin(), args.end());
  int status = 0;
  auto out = run_capture(all, status);
  if (!out) return out;
  // run_capture succeeds once the program has started, whatever its exit code, so a failure or a
  // death by signal has to be found in the status here.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail("pactl failed: " + *out);
  return out;
}

Status PulseHarness::unload(const std::string& device) {
  auto it = modules_.find(device);
  if (it == modules_.end()) return fail("no module for " + device);
  auto r = pactl({"unload-module", it->second});
  if (!r) return fail(r.error());
  return {};
}

// argv_in must hold at least the program name, which is looked up in PATH. The harness keeps no
// record of the pid, so pass it to finish() or the ended client stays a zombie.
Result<pid_t> PulseHarness::spawn(const std::vector<std::string>& argv_in) {
  auto args = argv_in;
  auto argv = argv_of(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fail(std::string("spawn ") + args[0] + ": " + std::strerror(rc));
  return pid;
}

Result<pid_t> PulseHarness::play_async(const std::string& sink, const std::string& path) {
  return spawn({"paplay", "-d", sink, path});
}

// Returns the raw waitpid status, not the exit code: exit code 1 reads as 256 and death by SIGTERM
// as 15, while 0 means a normal exit with success. Use only a pid from a successful spawn.
int PulseHarness::finish(pid_t pid, bool kill) {
  if (kill) ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

std::string PulseHarness::make_tone(const std::string& path, double seconds, int freq, int rate) {
  int status = 0;
  auto r = run_capture({"sox", "-n", "-r", std::to_string(rate), "-c", "1", "-b", "16", path, "synth",
                        std::to_string(seconds), "sine", std::to_string(freq), "vol", "0.5"},
                       status);
  return r && status == 0 ? path : std::string();
}

std::string PulseHarness::make_speech(const std::string& path, const std::string& text, int rate) {
  int status = 0;
  const std::string raw = path + ".raw.wav";
  auto r = run_capture({"espeak-ng", "-w", raw, text}, status);
  if (!r || status != 0) return {};
  // The speech is first written to a side file at the synthesizer's own rate; sox then converts it
  // to the requested rate and one channel, and the side file is removed whether or not that
  // worked.
  r = run_capture({"sox", raw, "-r", std::to_string(rate), "-c", "1", path}, status);
  ::unlink(raw.c_str());
  return r && status == 0 ? path : std::string();
}

}  // namespace virel::testing
