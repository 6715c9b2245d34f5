// Test helper: a private sound server (PulseAudio, or PipeWire's pulse server) with the test
// devices of tests/e2e/pulse_server.py (null sinks spk 48 kHz and spk44 44.1 kHz, micfeed, and the
// remap source mic; defaults spk and mic). Starting it points this test process at it
// (PULSE_SERVER, PULSE_COOKIE); stopping restores nothing else and ends the server by pid.
//
//   if (!PulseHarness::installed(SoundServer::pulseaudio)) GTEST_SKIP() << "no pulseaudio";
//   auto server = PulseHarness::start(SoundServer::pulseaudio);
//   ASSERT_TRUE(server) << server.error();
//   server->play_async("micfeed", tone_path);      // what the microphone `mic` hears
//   server->unload("mic");                          // the microphone disappears
#pragma once
#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "runtime/result.hpp"

namespace virel::testing {

enum class SoundServer { pulseaudio, pipewire };
const char* sound_server_name(SoundServer kind);

class PulseHarness {
 public:
  // Whether the server's programs are on this machine (tests skip when not).
  static bool installed(SoundServer kind);
  // Starts the server and its devices (a few hundred ms); an error when the server is missing.
  static Result<std::unique_ptr<PulseHarness>> start(SoundServer kind);
  ~PulseHarness();
  PulseHarness(const PulseHarness&) = delete;
  PulseHarness& operator=(const PulseHarness&) = delete;

  SoundServer kind() const { return kind_; }
  // The pid of the process that serves the pulse protocol (pulseaudio, or pipewire-pulse).
  pid_t server_pid() const { return server_pid_; }
  const std::string& pulse_server() const { return env_.at("PULSE_SERVER"); }
  // Runs pactl with the arguments; its standard output, or the error.
  Result<std::string> pactl(const std::vector<std::string>& args);
  // Unloads the module that made a test device ("spk", "spk44", "micfeed", "mic").
  Status unload(const std::string& device);
  // Starts a client (paplay, parec, pacat, ...) against the server; returns its pid.
  Result<pid_t> spawn(const std::vector<std::string>& argv);
  // Plays a file into a sink in the background; returns paplay's pid.
  Result<pid_t> play_async(const std::string& sink, const std::string& path);
  // Waits for a spawned client (or ends it first when `kill` is true); its exit status.
  int finish(pid_t pid, bool kill = false);
  // Writes a mono 16-bit WAV: a sine tone (sox) or spoken English (espeak-ng); an empty path on failure.
  static std::string make_tone(const std::string& path, double seconds, int freq, int rate = 48000);
  static std::string make_speech(const std::string& path, const std::string& text, int rate = 48000);

 private:
  PulseHarness() = default;
  SoundServer kind_ = SoundServer::pulseaudio;
  pid_t pid_ = -1;
  pid_t server_pid_ = -1;
  int stdin_fd_ = -1;
  std::map<std::string, std::string> env_;
  std::map<std::string, std::string> modules_;
};

}  // namespace virel::testing
