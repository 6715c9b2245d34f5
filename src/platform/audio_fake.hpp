// A scripted sound system for tests, on the injectable clock.
//
// Endpoints, defaults and formats are set by the test; any set-up step can be made to fail; each
// opened capture stream is handed to the test (FakeCaptureControl) to feed packets with
// positions, instants and flags, or to fail like a removed device; playback streams record what
// they were asked and let the test pull samples through the fill callback or raise a stream
// error. The fallback microphone back end is scripted the same way.
#pragma once
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include "platform/audio_system.hpp"
#include "runtime/channel.hpp"
#include "runtime/clock.hpp"

namespace virel::platform {

// The test's end of one opened capture stream.
class FakeCaptureControl {
 public:
  using Item = std::variant<CapturePacket, std::string>;  // a packet, or a failure text

  void push(CapturePacket packet) { (void)tx_.try_send(Item(std::move(packet))); }
  void fail(std::string text) { (void)tx_.try_send(Item(std::move(text))); }
  // True once the capture side has closed (destroyed) the stream.
  bool closed() const;
  // How many pushed packets the capture side has taken so far.
  std::size_t taken() const;

  AudioDirection direction = AudioDirection::capture;
  AudioEndpoint endpoint;
  CaptureFormat format;

 private:
  friend class FakeAudioSystem;
  friend class FakeCaptureStream;
  runtime::Sender<Item> tx_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  std::size_t taken_ = 0;
};

// The test's end of one playback stream.
class FakeOutputControl {
 public:
  std::string device;
  OutputConfig config;
  bool playing() const;
  bool closed() const;
  // Runs the fill callback for `frames` frames and returns the samples as floats (i16 as values).
  std::vector<float> pull(std::size_t frames);
  void raise_error(const std::string& text);

 private:
  friend class FakeAudioSystem;
  friend class FakeOutputStream;
  mutable std::mutex mutex_;
  OutputFill fill_;
  StreamErrorHandler on_error_;
  bool playing_ = false;
  bool closed_ = false;
};

class FakeAudioSystem final : public AudioSystem {
 public:
  explicit FakeAudioSystem(std::shared_ptr<runtime::Clock> clock = runtime::real_clock()) : clock_(std::move(clock)) {}

  // ---- script (set before use; guarded, so tests may change it while threads run) ----
  struct Direction {
    std::vector<AudioEndpoint> endpoints;
    std::optional<AudioEndpoint> default_endpoint;
    std::optional<std::string> list_error;
  };
  void set_endpoints(AudioDirection d, std::vector<AudioEndpoint> endpoints, std::optional<std::string> default_id);
  void fail_listing(AudioDirection d, std::string text);
  void set_format(const std::string& id, CaptureFormat format);
  void fail_connect(std::optional<std::string> text);
  void fail_open(std::optional<CaptureOpenError> error);
  void set_buffer_frames(std::uint32_t frames);
  // Runs before each capture open (e.g. to block it for a start time-out test).
  void before_open(std::function<void()> hook);

  // Playback script.
  void set_outputs(std::vector<std::string> names, std::optional<std::string> default_name);
  void fail_output_listing(std::optional<std::string> text);
  void set_output_config(const std::string& device, Result<OutputConfig> config);
  void fail_build_output(std::optional<std::string> text);
  void fail_play(std::optional<std::string> text);

  // ---- what happened ----
  std::vector<std::shared_ptr<FakeCaptureControl>> captures() const;
  // Waits (real time) until at least `count` captures were opened; the latest one.
  std::shared_ptr<FakeCaptureControl> wait_capture(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::shared_ptr<FakeOutputControl>> outputs() const;
  std::shared_ptr<FakeOutputControl> wait_output(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));

  // ---- AudioSystem ----
  Result<std::unique_ptr<AudioConnection>> connect() override;
  Result<std::vector<std::string>> output_devices() override;
  std::optional<std::string> default_output() override;
  Result<OutputConfig> default_output_config(const std::string& device) override;
  Result<std::unique_ptr<OutputStream>> build_output_stream(const std::string& device, const OutputConfig& config,
                                                            OutputFill fill, StreamErrorHandler on_error) override;

  // Used by the fake's connection.
  Result<EndpointList> endpoints(AudioDirection d);
  std::expected<std::unique_ptr<CaptureStream>, CaptureOpenError> open(AudioDirection d, const AudioEndpoint& e,
                                                                       CaptureFormat& format);

 private:
  std::shared_ptr<runtime::Clock> clock_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Direction capture_, render_;
  std::map<std::string, CaptureFormat> formats_;
  std::optional<std::string> connect_error_;
  std::optional<CaptureOpenError> open_error_;
  std::uint32_t buffer_frames_ = 4800;
  std::function<void()> before_open_;
  std::vector<std::shared_ptr<FakeCaptureControl>> captures_;

  std::vector<std::string> output_names_;
  std::optional<std::string> default_output_;
  std::optional<std::string> output_list_error_;
  std::map<std::string, Result<OutputConfig>> output_configs_;
  std::optional<std::string> build_error_, play_error_;
  std::vector<std::shared_ptr<FakeOutputControl>> outputs_;
};

// ---- fallback microphone ----------------------------------------------------------------------

class FakeInputControl {
 public:
  FallbackInputDevice device;
  InputConfig config;
  bool playing() const;
  bool closed() const;
  // Delivers a buffer (raw samples of the config's format) to the data callback.
  void deliver(const void* data, std::size_t samples, StreamTimestamps timestamps);
  void raise_error(const std::string& text);

 private:
  friend class FakeFallbackAudio;
  friend class FakeInputStream;
  mutable std::mutex mutex_;
  InputData on_data_;
  StreamErrorHandler on_error_;
  bool playing_ = false;
  bool closed_ = false;
};

class FakeFallbackAudio final : public FallbackAudio {
 public:
  void set_devices(std::vector<FallbackInputDevice> devices, std::optional<std::size_t> default_index);
  void fail_listing(std::optional<std::string> text);
  void set_config(std::size_t index, Result<InputConfig> config);
  // Marks a device as recording an output's monitor (or a microphone again); may change while a
  // stream runs, as when the sound server moves it.
  void set_monitor(std::size_t index, bool monitor);
  void fail_build(std::optional<std::string> text);
  void fail_play(std::optional<std::string> text);
  std::shared_ptr<FakeInputControl> wait_input(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  std::vector<std::shared_ptr<FakeInputControl>> inputs() const;

  std::string host_name() override { return "Fake"; }
  Result<std::vector<FallbackInputDevice>> input_devices() override;
  std::optional<FallbackInputDevice> default_input() override;
  Result<InputConfig> default_input_config(const FallbackInputDevice& device) override;
  bool records_monitor(const FallbackInputDevice& device) override;
  Result<std::unique_ptr<InputStream>> build_input_stream(const FallbackInputDevice& device, const InputConfig& config,
                                                          InputData on_data, StreamErrorHandler on_error) override;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<FallbackInputDevice> devices_;
  std::optional<std::size_t> default_index_;
  std::optional<std::string> list_error_, build_error_, play_error_;
  std::map<std::size_t, Result<InputConfig>> configs_;
  std::set<std::size_t> monitors_;
  std::vector<std::shared_ptr<FakeInputControl>> inputs_;
};

}  // namespace virel::platform
