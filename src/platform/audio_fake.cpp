/*
 * Stands in for the sound system in tests. Setters store a script under the system's mutex, and
 * the connect, open and build calls read it to return a scripted error or a stream. Each stream
 * shares a control object with the test: capture packets travel through a channel, while playback
 * and fallback input call the stored callbacks directly. Destroying a stream marks its control
 * closed, and the control stays readable because both sides hold it by shared pointer. Opening or
 * building also wakes the wait functions, so a test can block until the code under test has got
 * that far.
 */
#include "platform/audio_fake.hpp"

#include <cstring>

namespace virel::platform {

// ---- capture ----------------------------------------------------------------------------------

bool FakeCaptureControl::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

std::size_t FakeCaptureControl::taken() const {
  std::lock_guard lock(mutex_);
  return taken_;
}

class FakeCaptureStream final : public CaptureStream {
 public:
  FakeCaptureStream(std::shared_ptr<FakeCaptureControl> control, runtime::Receiver<FakeCaptureControl::Item> rx,
                    std::shared_ptr<runtime::Clock> clock, std::uint32_t buffer_frames)
      : control_(std::move(control)), rx_(std::move(rx)), clock_(std::move(clock)), buffer_frames_(buffer_frames) {}
  ~FakeCaptureStream() override {
    std::lock_guard lock(control_->mutex_);
    control_->closed_ = true;
  }
  // Yields a packet, an empty optional when nothing came, or an error. The deadline is taken from
  // the injected clock, so a test that drives that clock decides when the wait runs out.
  Result<std::optional<CapturePacket>> next_packet(std::chrono::milliseconds max_wait) override {
    // A failure is permanent: once a failure text has been received, each later call repeats it
    // and packets queued behind it are not read.
    if (failed_) return fail(*failed_);
    auto got = rx_.recv_until(*clock_, clock_->now_steady() + max_wait);
    // Any status other than an item, not just a time-out, ends up here and is reported as "no
    // packet" rather than as an error.
    if (got.status != runtime::RecvStatus::item) return std::optional<CapturePacket>();
    if (auto* text = std::get_if<std::string>(&*got.value)) {
      failed_ = *text;
      return fail(*text);
    }
    {
      // Only packets are counted; a failure text returns before this point.
      std::lock_guard lock(control_->mutex_);
      ++control_->taken_;
    }
    return std::optional<CapturePacket>(std::get<CapturePacket>(std::move(*got.value)));
  }
  std::uint32_t buffer_frames() const override { return buffer_frames_; }

 private:
  std::shared_ptr<FakeCaptureControl> control_;
  runtime::Receiver<FakeCaptureControl::Item> rx_;
  std::shared_ptr<runtime::Clock> clock_;
  std::uint32_t buffer_frames_;
  std::optional<std::string> failed_;
};

namespace {
// Forwards to the system through a plain reference, so the system must outlive its connections.
// Script changes made after connecting therefore still take effect.
class FakeConnection final : public AudioConnection {
 public:
  explicit FakeConnection(FakeAudioSystem& system) : system_(system) {}
  Result<EndpointList> endpoints(AudioDirection d) override { return system_.endpoints(d); }
  std::expected<std::unique_ptr<CaptureStream>, CaptureOpenError> open_capture(AudioDirection d, const AudioEndpoint& e,
                                                                                CaptureFormat& format) override {
    return system_.open(d, e, format);
  }

 private:
  FakeAudioSystem& system_;
};
}  // namespace

void FakeAudioSystem::set_endpoints(AudioDirection d, std::vector<AudioEndpoint> endpoints,
                                    std::optional<std::string> default_id) {
  std::lock_guard lock(mutex_);
  auto& dir = d == AudioDirection::capture ? capture_ : render_;
  dir.endpoints = std::move(endpoints);
  dir.default_endpoint.reset();
  // Setting endpoints also ends an earlier listing failure for this direction; fail_listing itself
  // has no way to clear it.
  dir.list_error.reset();
  // The default is looked up in the list just stored. An id that matches no endpoint leaves the
  // direction without a default.
  if (default_id)
    for (const auto& e : dir.endpoints)
      if (e.id == *default_id) dir.default_endpoint = e;
}

void FakeAudioSystem::fail_listing(AudioDirection d, std::string text) {
  std::lock_guard lock(mutex_);
  (d == AudioDirection::capture ? capture_ : render_).list_error = std::move(text);
}

void FakeAudioSystem::set_format(const std::string& id, CaptureFormat format) {
  std::lock_guard lock(mutex_);
  formats_[id] = format;
}

void FakeAudioSystem::fail_connect(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  connect_error_ = std::move(text);
}

// Stays in force for each following open until it is called again with an empty optional.
void FakeAudioSystem::fail_open(std::optional<CaptureOpenError> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

void FakeAudioSystem::set_buffer_frames(std::uint32_t frames) {
  std::lock_guard lock(mutex_);
  buffer_frames_ = frames;
}

void FakeAudioSystem::before_open(std::function<void()> hook) {
  std::lock_guard lock(mutex_);
  before_open_ = std::move(hook);
}

std::vector<std::shared_ptr<FakeCaptureControl>> FakeAudioSystem::captures() const {
  std::lock_guard lock(mutex_);
  return captures_;
}

// Counts from one over all captures ever opened, closed ones included: 2 gives the second capture
// opened, even if a third exists by then. So count must be at least 1. Returns null on time-out.
std::shared_ptr<FakeCaptureControl> FakeAudioSystem::wait_capture(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return captures_.size() >= count; })) return nullptr;
  return captures_[count - 1];
}

Result<std::unique_ptr<AudioConnection>> FakeAudioSystem::connect() {
  std::lock_guard lock(mutex_);
  if (connect_error_) return fail(*connect_error_);
  return std::unique_ptr<AudioConnection>(new FakeConnection(*this));
}

Result<EndpointList> FakeAudioSystem::endpoints(AudioDirection d) {
  std::lock_guard lock(mutex_);
  const auto& dir = d == AudioDirection::capture ? capture_ : render_;
  if (dir.list_error) return fail(*dir.list_error);
  return EndpointList{dir.endpoints, dir.default_endpoint};
}

// Opens a scripted stream and publishes its control to the test. The caller's format is
// overwritten with the scripted one, so its value on entry is not used.
std::expected<std::unique_ptr<CaptureStream>, CaptureOpenError> FakeAudioSystem::open(AudioDirection d,
                                                                                      const AudioEndpoint& e,
                                                                                      CaptureFormat& format) {
  std::function<void()> hook;
  {
    std::lock_guard lock(mutex_);
    // The hook is copied out and run without the lock, so it may block or call the setters while
    // other threads go on using the system.
    hook = before_open_;
  }
  if (hook) hook();
  std::lock_guard lock(mutex_);
  // Checked after the hook, so a hook that calls fail_open affects this very open. A failed open
  // adds no control to the captures.
  if (open_error_) return std::unexpected(*open_error_);
  auto control = std::make_shared<FakeCaptureControl>();
  control->direction = d;
  control->endpoint = e;
  auto it = formats_.find(e.id);
  // An endpoint without a scripted format gets 48000 Hz and two channels.
  control->format = it != formats_.end() ? it->second : CaptureFormat{48000, 2};
  format = control->format;
  auto [tx, rx] = runtime::unbounded_channel<FakeCaptureControl::Item>();
  // The sender must be in place before the control is published, since a test woken from
  // wait_capture may push at once.
  control->tx_ = std::move(tx);
  captures_.push_back(control);
  changed_.notify_all();
  // The buffer size is copied into the stream, so set_buffer_frames changes only streams opened
  // later.
  return std::unique_ptr<CaptureStream>(new FakeCaptureStream(control, std::move(rx), clock_, buffer_frames_));
}

// ---- playback ---------------------------------------------------------------------------------

bool FakeOutputControl::playing() const {
  std::lock_guard lock(mutex_);
  return playing_ && !closed_;
}

bool FakeOutputControl::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Plays the part of the device asking for sound. It does not require play() to have been called.
// The fill callback runs under the control's mutex, so it must not call this control's own methods
// or destroy the stream.
std::vector<float> FakeOutputControl::pull(std::size_t frames) {
  std::lock_guard lock(mutex_);
  std::vector<float> out;
  // After the stream is destroyed the callback is still stored but must not run, as whatever it
  // refers to may be gone.
  if (closed_ || !fill_) return out;
  // The callback is given frames, while the buffer holds samples: 480 frames of two channels make
  // 960 samples.
  const std::size_t samples = frames * config.channels;
  if (config.format == OutputSampleFormat::i16) {
    std::vector<std::int16_t> buf(samples);
    fill_(buf.data(), frames);
    // Values are converted without scaling, so 16384 comes back as 16384.0 and not 0.5.
    for (auto v : buf) out.push_back(static_cast<float>(v));
  } else {
    out.resize(samples);
    fill_(out.data(), frames);
  }
  return out;
}

void FakeOutputControl::raise_error(const std::string& text) {
  StreamErrorHandler handler;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    // The handler is copied and called without the lock, so it may destroy the stream, whose
    // destructor takes the same mutex.
    handler = on_error_;
  }
  if (handler) handler(text);
}

class FakeOutputStream final : public OutputStream {
 public:
  FakeOutputStream(std::shared_ptr<FakeOutputControl> control, std::optional<std::string> play_error)
      : control_(std::move(control)), play_error_(std::move(play_error)) {}
  ~FakeOutputStream() override {
    std::lock_guard lock(control_->mutex_);
    control_->closed_ = true;
  }
  Status play() override {
    // The error was copied when the stream was built, so it fails each attempt, and the control
    // never reports playing.
    if (play_error_) return fail(*play_error_);
    std::lock_guard lock(control_->mutex_);
    control_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeOutputControl> control_;
  std::optional<std::string> play_error_;
};

void FakeAudioSystem::set_outputs(std::vector<std::string> names, std::optional<std::string> default_name) {
  std::lock_guard lock(mutex_);
  output_names_ = std::move(names);
  default_output_ = std::move(default_name);
}

void FakeAudioSystem::fail_output_listing(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  output_list_error_ = std::move(text);
}

// The stored result may itself be an error, which makes default_output_config fail for this device
// alone. A second call for the same device replaces the first.
void FakeAudioSystem::set_output_config(const std::string& device, Result<OutputConfig> config) {
  std::lock_guard lock(mutex_);
  output_configs_.insert_or_assign(device, std::move(config));
}

void FakeAudioSystem::fail_build_output(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(text);
}

// Applies to streams built afterwards; those already built keep the setting they were given.
void FakeAudioSystem::fail_play(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(text);
}

std::vector<std::shared_ptr<FakeOutputControl>> FakeAudioSystem::outputs() const {
  std::lock_guard lock(mutex_);
  return outputs_;
}

// Same counting as wait_capture: the result is the stream at position count in build order, or
// null on time-out.
std::shared_ptr<FakeOutputControl> FakeAudioSystem::wait_output(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return outputs_.size() >= count; })) return nullptr;
  return outputs_[count - 1];
}

Result<std::vector<std::string>> FakeAudioSystem::output_devices() {
  std::lock_guard lock(mutex_);
  if (output_list_error_) return fail(*output_list_error_);
  return output_names_;
}

std::optional<std::string> FakeAudioSystem::default_output() {
  std::lock_guard lock(mutex_);
  return default_output_;
}

Result<OutputConfig> FakeAudioSystem::default_output_config(const std::string& device) {
  std::lock_guard lock(mutex_);
  auto it = output_configs_.find(device);
  if (it != output_configs_.end()) return it->second;
  // Devices without a scripted configuration report stereo float at 48000 Hz.
  return OutputConfig{2, 48000, OutputSampleFormat::f32, "f32"};
}

Result<std::unique_ptr<OutputStream>> FakeAudioSystem::build_output_stream(const std::string& device,
                                                                           const OutputConfig& config, OutputFill fill,
                                                                           StreamErrorHandler on_error) {
  std::lock_guard lock(mutex_);
  // A refused build returns before a control exists, so outputs() lists successful builds only.
  if (build_error_) return fail(*build_error_);
  auto control = std::make_shared<FakeOutputControl>();
  control->device = device;
  control->config = config;
  // The callbacks are stored before the control joins the list, so a test that is woken can pull
  // or raise an error straight away.
  control->fill_ = std::move(fill);
  control->on_error_ = std::move(on_error);
  outputs_.push_back(control);
  changed_.notify_all();
  return std::unique_ptr<OutputStream>(new FakeOutputStream(control, play_error_));
}

// ---- fallback microphone ------------------------------------------------------------------------

bool FakeInputControl::playing() const {
  std::lock_guard lock(mutex_);
  return playing_ && !closed_;
}

bool FakeInputControl::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

// Buffers are dropped silently before play() and after the stream is gone. The callback runs under
// the control's mutex, so the stream's destructor waits for a delivery in progress, and the
// callback must not destroy the stream itself.
void FakeInputControl::deliver(const void* data, std::size_t samples, StreamTimestamps timestamps) {
  std::lock_guard lock(mutex_);
  if (closed_ || !playing_ || !on_data_) return;
  on_data_(data, samples, timestamps);
}

// Needs no play() first. Unlike the playback version it calls the handler with the mutex held, so
// the handler must not destroy the stream or query this control.
void FakeInputControl::raise_error(const std::string& text) {
  std::lock_guard lock(mutex_);
  if (closed_ || !on_error_) return;
  on_error_(text);
}

class FakeInputStream final : public InputStream {
 public:
  FakeInputStream(std::shared_ptr<FakeInputControl> control, std::optional<std::string> play_error)
      : control_(std::move(control)), play_error_(std::move(play_error)) {}
  ~FakeInputStream() override {
    std::lock_guard lock(control_->mutex_);
    control_->closed_ = true;
  }
  // Until this succeeds, deliver() passes nothing on.
  Status play() override {
    if (play_error_) return fail(*play_error_);
    std::lock_guard lock(control_->mutex_);
    control_->playing_ = true;
    return {};
  }

 private:
  std::shared_ptr<FakeInputControl> control_;
  std::optional<std::string> play_error_;
};

// The default is given by a device's own index field, not by its position in the list.
void FakeFallbackAudio::set_devices(std::vector<FallbackInputDevice> devices, std::optional<std::size_t> default_index) {
  std::lock_guard lock(mutex_);
  devices_ = std::move(devices);
  default_index_ = default_index;
}

void FakeFallbackAudio::fail_listing(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  list_error_ = std::move(text);
}

// Keyed by the device's index field and independent of set_devices, so configurations may be
// scripted before the devices and survive a new list.
void FakeFallbackAudio::set_config(std::size_t index, Result<InputConfig> config) {
  std::lock_guard lock(mutex_);
  configs_.insert_or_assign(index, std::move(config));
}

void FakeFallbackAudio::set_monitor(std::size_t index, bool monitor) {
  std::lock_guard lock(mutex_);
  if (monitor) monitors_.insert(index);
  else monitors_.erase(index);
}

// Reads the current set on each call, so a change by set_monitor shows at the next query, even for
// a device with a running stream.
bool FakeFallbackAudio::records_monitor(const FallbackInputDevice& device) {
  std::lock_guard lock(mutex_);
  return monitors_.contains(device.index);
}

void FakeFallbackAudio::fail_build(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  build_error_ = std::move(text);
}

void FakeFallbackAudio::fail_play(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  play_error_ = std::move(text);
}

// Position in build order, starting at one, as in wait_capture; null on time-out.
std::shared_ptr<FakeInputControl> FakeFallbackAudio::wait_input(std::size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, timeout, [&] { return inputs_.size() >= count; })) return nullptr;
  return inputs_[count - 1];
}

std::vector<std::shared_ptr<FakeInputControl>> FakeFallbackAudio::inputs() const {
  std::lock_guard lock(mutex_);
  return inputs_;
}

Result<std::vector<FallbackInputDevice>> FakeFallbackAudio::input_devices() {
  std::lock_guard lock(mutex_);
  if (list_error_) return fail(*list_error_);
  return devices_;
}

std::optional<FallbackInputDevice> FakeFallbackAudio::default_input() {
  std::lock_guard lock(mutex_);
  if (!default_index_) return std::nullopt;
  // With devices of index 3 and 7 and a default of 7, the second is returned; a default of 1
  // matches neither and gives none.
  for (const auto& d : devices_)
    if (d.index == *default_index_) return d;
  return std::nullopt;
}

Result<InputConfig> FakeFallbackAudio::default_input_config(const FallbackInputDevice& device) {
  std::lock_guard lock(mutex_);
  auto it = configs_.find(device.index);
  if (it != configs_.end()) return it->second;
  // Without a scripted entry a microphone reports mono float at 48000 Hz, where playback defaults
  // to stereo.
  return InputConfig{1, 48000, InputSampleFormat::f32, "f32"};
}

// Follows build_output_stream: a scripted build error comes first and leaves no control behind,
// the callbacks are stored before the control is published, and the play error in force now is
// copied into the stream.
Result<std::unique_ptr<InputStream>> FakeFallbackAudio::build_input_stream(const FallbackInputDevice& device,
                                                                           const InputConfig& config, InputData on_data,
                                                                           StreamErrorHandler on_error) {
  std::lock_guard lock(mutex_);
  if (build_error_) return fail(*build_error_);
  auto control = std::make_shared<FakeInputControl>();
  control->device = device;
  control->config = config;
  control->on_data_ = std::move(on_data);
  control->on_error_ = std::move(on_error);
  inputs_.push_back(control);
  changed_.notify_all();
  return std::unique_ptr<InputStream>(new FakeInputStream(control, play_error_));
}

}  // namespace virel::platform
