// The detector's system sources against real processes and private sound servers: the /proc
// snapshot with spawned children under awkward names, and the libpulse session source on
// PulseAudio and PipeWire's pulse server (capture, render, monitor, corked, without pid, a dead
// socket, a stopped server).
#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <pulse/pulseaudio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "detector/detection.hpp"
#include "platform/audio_sessions.hpp"
#include "platform/processes.hpp"
#include "pulse_harness.hpp"
#include "scoped_env.hpp"
#include "prerequisite.hpp"


namespace fs = std::filesystem;
using namespace std::chrono_literals;
using virel::platform::AudioSessionInfo;
using virel::platform::SessionFlow;
using virel::testing::PulseHarness;
using virel::testing::SoundServer;

namespace {

// A copy (not a link) of `source` named `name` in a fresh folder.
struct Copies {
  // The name depends only on the process id, so two Copies alive in one process share this folder,
  // and the first one destroyed removes the other's files too.
  fs::path dir = fs::path(::testing::TempDir()) / ("virel-copies-" + std::to_string(::getpid()));
  Copies() { fs::create_directories(dir); }
  ~Copies() { fs::remove_all(dir); }
  // The kernel resolves symbolic links before it sets a process's /proc exe link, so a linked
  // program would show up under the source's name. A real copy makes `name` the executable name
  // that the snapshot reads. The returned path is good only while this object lives.
  std::string copy(const std::string& source, const std::string& name) {
    auto path = dir / name;
    // This overload throws on failure, so a missing source program ends the test here and not
    // later as a failed spawn.
    fs::copy_file(source, path, fs::copy_options::overwrite_existing);
    // Replaces the whole mode with read, write and execute for the owner, so the copy can be
    // started whatever mode the source had.
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
};

// Owns one spawned process and ends it with the scope. Keep it in place or behind a unique_ptr: a
// copy would hold the same pid, and its destructor would kill the process early.
struct Child {
  pid_t pid = -1;
  // `args[0]` has to be a path, because posix_spawn does not search PATH. The vector is taken by
  // value since argv needs writable pointers, and these must stay valid until the spawn returns.
  explicit Child(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    // argv carries no length: the spawn reads it up to this null pointer.
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    // The child gets the environment as it is at this moment, so a variable it depends on must be
    // set before the Child is made. posix_spawn returns its error number directly, which is why
    // the result is compared with 0.
    EXPECT_EQ(::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&actions);
  }
  // SIGKILL cannot be ignored, so the wait that follows does not hang on a child that handles
  // signals. The wait also reaps the child; without it a zombie would keep its entry in /proc and
  // still be seen by later snapshots.
  ~Child() {
    // The guard matters because kill gives special meaning to other values: -1 would signal every
    // process this user may signal, and 0 the test's own process group.
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Polls about every 50 ms until the predicate holds or the limit is over. The predicate may run
// many times, so it has to be repeatable, and a slow call can stretch the total beyond `limit`.
template <class P>
bool eventually(P predicate, std::chrono::milliseconds limit = 10s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (predicate()) return true;
    std::this_thread::sleep_for(50ms);
  }
  // One last try after the deadline catches a condition that came true during the final sleep. It
  // also means that a zero limit still checks once.
  return predicate();
}

// The result points into `list`, so it is valid only while that vector lives unchanged; a pid that
// is not listed gives null.
const virel::platform::ProcessRecord* find_pid(const std::vector<virel::platform::ProcessRecord>& list, pid_t pid) {
  for (const auto& r : list)
    if (r.pid == static_cast<std::uint32_t>(pid)) return &r;
  return nullptr;
}

}  // namespace

// For a running program whose file was removed, Linux appends " (deleted)" to the exe link. The
// cases expect that suffix and the folder to be cut while spaces inside the name stay; "/x/
// (deleted)" has nothing left and gives an empty name.
TEST(ProcessSnapshot, LinkTargets) {
  struct Case {
    std::string target, name;
  } cases[] = {
      {"/usr/bin/zoom", "zoom"},
      {"/opt/app/МТС Линк.exe (deleted)", "МТС Линк.exe"},
      {"/tmp/a b/adobe connect.exe", "adobe connect.exe"},
      {"plain", "plain"},
      {"/x/ (deleted)", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(virel::platform::executable_name_from_link(c.target), c.name) << c.target;
}

TEST(ProcessSnapshot, SpawnedChildrenByExecutableName) {
  // Declared before the children, so it is destroyed after them: the processes are ended before
  // their program files are removed.
  Copies copies;
  const std::string long_name = "ringcentralmeetings-with-a-very-long-name.exe";  // comm would cut it at 15 bytes
  // The checks below use positions in this list: 0 is Adobe Connect, 1 is МТС Линк and 3 is the
  // deleted program. A new name belongs at the end.
  std::vector<std::string> names = {"Adobe Connect.exe", "МТС Линк.exe", long_name, "gone.exe"};
  std::vector<std::unique_ptr<Child>> children;
  // The unique_ptr lets the vector grow without copying a Child, and lets a single child be ended
  // early through reset().
  for (const auto& n : names) children.push_back(std::make_unique<Child>(std::vector<std::string>{copies.copy("/bin/sleep", n), "30"}));
  fs::remove(copies.dir / "gone.exe");  // the running program's file is deleted
  auto snapshot = virel::platform::snapshot_processes();
  ASSERT_TRUE(snapshot) << snapshot.error();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto* r = find_pid(*snapshot, children[i]->pid);
    ASSERT_TRUE(r) << names[i];
    EXPECT_EQ(r->name, names[i]);
    EXPECT_EQ(r->parent_pid, static_cast<std::uint32_t>(::getpid()));
  }
  // The detector's table lower-cases them in full.
  auto table = virel::detector::build_process_table(*snapshot);
  // at() throws when the pid is not in the table, so a lost record fails the test instead of
  // comparing an empty name.
  EXPECT_EQ(table.at(children[1]->pid).name, "мтс линк.exe");
  EXPECT_EQ(virel::detector::resolve_application(children[1]->pid, table), 12);
  EXPECT_EQ(virel::detector::resolve_application(children[0]->pid, table), 6);
  // A vanished process is simply not there; an unreadable process folder fails.
  const pid_t gone = children[3]->pid;
  // The reset kills and also reaps the child, so its pid has left /proc before the next snapshot.
  // The pid was saved first because the Child holding it is destroyed here.
  children[3].reset();
  auto after = virel::platform::snapshot_processes();
  ASSERT_TRUE(after);
  EXPECT_EQ(find_pid(*after, gone), nullptr);
  auto missing = virel::platform::snapshot_processes("/nonexistent-proc");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("/nonexistent-proc"), std::string::npos);
}

TEST(ProcessSnapshot, ChainsReadOnlyTheSessionsProcessesAndTheirAncestors) {
  Copies copies;
  Child a({copies.copy("/bin/sleep", "Adobe Connect.exe"), "30"});
  Child b({copies.copy("/bin/sleep", "other.exe"), "30"});
  const auto self = static_cast<std::uint32_t>(::getpid());
  // With depth 2 each chain takes the child and its parent, this test process, and goes no higher.
  auto chains = virel::platform::process_chains({static_cast<std::uint32_t>(a.pid), static_cast<std::uint32_t>(b.pid)}, 2);
  ASSERT_TRUE(chains) << chains.error();
  const auto* ra = find_pid(*chains, a.pid);
  ASSERT_TRUE(ra);
  EXPECT_EQ(ra->name, "Adobe Connect.exe");
  EXPECT_EQ(ra->parent_pid, self);
  ASSERT_TRUE(find_pid(*chains, b.pid));
  // The shared parent is read once; the depth stops the chains there.
  EXPECT_EQ(std::count_if(chains->begin(), chains->end(), [&](const auto& r) { return r.pid == self; }), 1);
  // The three records are a, b and this process. A fourth would mean that the chain went on to
  // this process's own parent.
  EXPECT_EQ(chains->size(), 3u);
  // The same table as the full snapshot's for these processes.
  auto table = virel::detector::build_process_table(*chains);
  EXPECT_EQ(virel::detector::resolve_application(a.pid, table), 6);
  // A process that does not exist is left out, pid 0 ends a chain; an unreadable /proc fails.
  auto with_gone = virel::platform::process_chains({0, 999999999u}, 5);
  ASSERT_TRUE(with_gone);
  // Pids that lead nowhere give a successful, empty result, unlike the folder below that cannot be
  // read.
  EXPECT_TRUE(with_gone->empty());
  EXPECT_FALSE(virel::platform::process_chains({self}, 5, "/nonexistent-proc"));
}

namespace {

// A recording stream of this process, started corked, through its own threaded main loop.
class CorkedRecorder {
 public:
  // Connecting is asynchronous: the loop's thread moves the context, then the stream, through
  // their states while this constructor polls for READY. Once that thread runs, libpulse objects
  // may be touched only with the loop's lock held. A constructor cannot report failure through
  // ASSERT, so callers check ready().
  explicit CorkedRecorder(const char* device) {
    loop_ = pa_threaded_mainloop_new();
    pa_threaded_mainloop_start(loop_);
    pa_threaded_mainloop_lock(loop_);
    ctx_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "corked-recorder");
    // The null server name makes libpulse use its default, which PULSE_SERVER can set. NOAUTOSPAWN
    // keeps it from starting a daemon of its own when nothing answers.
    pa_context_connect(ctx_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(loop_);
    // The lock is taken anew for each poll and released during the sleep; held throughout, it
    // would keep the loop's thread from ever reaching READY.
    ready_ = eventually([this] { return locked([this] { return pa_context_get_state(ctx_) == PA_CONTEXT_READY; }); });
    // Leaves `stream_` null, which the destructor checks before it disconnects the stream.
    if (!ready_) return;
    locked([&] {
      pa_sample_spec spec{PA_SAMPLE_S16LE, 48000, 1};
      stream_ = pa_stream_new(ctx_, "corked", &spec, nullptr);
      pa_stream_connect_record(stream_, device, nullptr, PA_STREAM_START_CORKED);
      return true;
    });
    ready_ = eventually([this] { return locked([this] { return pa_stream_get_state(stream_) == PA_STREAM_READY; }); });
  }
  // The stream goes before the context it belongs to, both under the lock. The lock must be
  // released before the stop, which waits for the loop's thread; that thread may need the lock to
  // finish.
  ~CorkedRecorder() {
    pa_threaded_mainloop_lock(loop_);
    if (stream_) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    pa_context_disconnect(ctx_);
    pa_context_unref(ctx_);
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
  }
  bool ready() const { return ready_; }

 private:
  bool locked(const std::function<bool()>& f) {
    pa_threaded_mainloop_lock(loop_);
    bool r = f();
    pa_threaded_mainloop_unlock(loop_);
    return r;
  }
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* ctx_ = nullptr;
  pa_stream* stream_ = nullptr;
  bool ready_ = false;
};

// All three values must match, and an empty `pid` matches only sessions that carry none. The
// pointer goes stale as soon as `list` is assigned again.
const AudioSessionInfo* session_of(const std::vector<AudioSessionInfo>& list, std::optional<std::uint32_t> pid,
                                   SessionFlow flow, const std::string& device) {
  for (const auto& s : list)
    if (s.pid == pid && s.flow == flow && s.device == device) return &s;
  return nullptr;
}

}  // namespace

// The parameter is the sound server, so each TEST_P below runs once per server named in the
// instantiation.
class SessionSourceTest : public ::testing::TestWithParam<SoundServer> {};

TEST_P(SessionSourceTest, StreamsOfApplications) {
  if (!PulseHarness::installed(GetParam())) VIREL_MISSING_PREREQUISITE() << sound_server_name(GetParam()) << " is not installed";
  auto server = PulseHarness::start(GetParam());
  ASSERT_TRUE(server) << server.error();
  Copies copies;
  const std::string pacat = copies.copy("/usr/bin/pacat", "zoom.exe");
  Child capture({pacat, "--record", "--raw", "-d", "mic", "/dev/null"});
  Child render({copies.copy("/usr/bin/pacat", "telegram.exe"), "--playback", "--raw", "-d", "spk", "/dev/zero"});
  Child monitor({copies.copy("/usr/bin/pacat", "chrome.exe"), "--record", "--raw", "-d", "spk.monitor", "/dev/null"});
  CorkedRecorder corked("mic");
  ASSERT_TRUE(corked.ready());
  auto source = virel::platform::make_pulse_session_source();
  std::vector<AudioSessionInfo> sessions;
  // A failed listing counts as "not yet" and leaves the last good list in place. The list is kept
  // outside the lambda because the checks after the wait read it.
  auto seen = [&] {
    auto listed = source->list_sessions();
    if (!listed) return false;
    sessions = *listed;
    // A new stream can be listed a moment before it starts running: wait for both to run.
    auto capturing = session_of(sessions, capture.pid, SessionFlow::capture, "mic");
    auto rendering = session_of(sessions, render.pid, SessionFlow::render, "spk");
    // The recording of spk.monitor is expected as render, since a monitor carries what is played
    // on spk.
    return capturing && capturing->active && rendering && rendering->active &&
           session_of(sessions, monitor.pid, SessionFlow::render, "spk.monitor") &&
           session_of(sessions, ::getpid(), SessionFlow::capture, "mic");
  };
  ASSERT_TRUE(eventually(seen)) << sessions.size() << " sessions";
  // The lookups can be dereferenced without a null check because `seen` has just found these same
  // sessions in this list.
  EXPECT_TRUE(session_of(sessions, capture.pid, SessionFlow::capture, "mic")->active);
  EXPECT_TRUE(session_of(sessions, render.pid, SessionFlow::render, "spk")->active);
  EXPECT_FALSE(session_of(sessions, ::getpid(), SessionFlow::capture, "mic")->active);  // corked
  if (GetParam() == SoundServer::pulseaudio) {
    // The remap microphone's own recording of its master carries no process.
    EXPECT_TRUE(session_of(sessions, std::nullopt, SessionFlow::render, "micfeed.monitor"));
  }
  // End to end through the detector's scan: Zoom's capture is the candidate.
  struct Sources : virel::detector::ScanSources {
    // Only a reference, so the scan goes through the same source object as the polling above,
    // which must outlive this struct.
    virel::platform::AudioSessionSource& source;
    explicit Sources(virel::platform::AudioSessionSource& s) : source(s) {}
    virel::Result<std::vector<virel::platform::ProcessRecord>> processes() override {
      return virel::platform::snapshot_processes();
    }
    virel::Result<std::vector<AudioSessionInfo>> sessions() override { return source.list_sessions(); }
  } sources(*source);
  // Four programs compete here. Telegram only renders, Chrome only records a monitor, which counts
  // as render, and this process's own stream is corked. That leaves the copy named zoom.exe, whose
  // id is 0.
  auto scanned = virel::detector::scan_meeting_audio(sources);
  ASSERT_TRUE(scanned) << scanned.error();
  // Two layers: the line before checks that the scan worked, this one that it found a candidate.
  ASSERT_TRUE(*scanned);
  EXPECT_EQ((*scanned)->app_id, 0);
  EXPECT_EQ((*scanned)->session_ids, std::set<std::string>{"mic|pid:" + std::to_string(capture.pid)});
}

TEST_P(SessionSourceTest, StalledServerHitsTheDeadlineAndTheNextCallReconnects) {
  if (!PulseHarness::installed(GetParam())) VIREL_MISSING_PREREQUISITE() << sound_server_name(GetParam()) << " is not installed";
  auto server = PulseHarness::start(GetParam());
  ASSERT_TRUE(server) << server.error();
  // Needed before the kill calls below, where a pid of 0 or -1 would stop far more than the
  // server.
  ASSERT_GT((*server)->server_pid(), 0);
  auto source = virel::platform::make_pulse_session_source(800ms);
  // Connects first, so that the stop hits an established connection and not the connection
  // attempt.
  ASSERT_TRUE(source->list_sessions());
  ::kill((*server)->server_pid(), SIGSTOP);
  const auto start = std::chrono::steady_clock::now();
  // A stopped process keeps its socket open but answers nothing, so the call sees no disconnect
  // and can end only by its 800 ms deadline.
  auto stalled = source->list_sessions();
  const auto took = std::chrono::steady_clock::now() - start;
  ::kill((*server)->server_pid(), SIGCONT);
  // The checks start only after SIGCONT: a failed ASSERT returns at once and would otherwise leave
  // the server stopped.
  ASSERT_FALSE(stalled);
  EXPECT_NE(stalled.error().find("did not answer in time"), std::string::npos) << stalled.error();
  // The lower bound sits 50 ms under the deadline to allow for timer differences, and shows that
  // the call really waited; the upper bound leaves room for a slow machine.
  EXPECT_GE(took, 750ms);
  EXPECT_LT(took, 3s);
  EXPECT_TRUE(eventually([&] { return bool(source->list_sessions()); }));
}

// The last argument names each instance after its server. GoogleTest requires such names to be
// unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Servers, SessionSourceTest, ::testing::Values(SoundServer::pulseaudio, SoundServer::pipewire),
                         [](const auto& info) { return std::string(sound_server_name(info.param)); });

TEST(SessionSource, NativePipeWireClientTakesThePidOfItsClient) {
  if (!PulseHarness::installed(SoundServer::pipewire) || ::access("/usr/bin/pw-cat", X_OK) != 0)
    VIREL_MISSING_PREREQUISITE() << "pipewire is not installed";
  auto server = PulseHarness::start(SoundServer::pipewire);
  ASSERT_TRUE(server) << server.error();
  Copies copies;
  const std::string out = (copies.dir / "out.wav").string();
  // A native client finds the server by its runtime folder, the one holding pulse/native.
  std::string run = (*server)->pulse_server().substr(5);  // "unix:<run>/pulse/native"
  // Example: "unix:/tmp/r/pulse/native" loses its 5-character prefix above and its 13-character
  // ending here, which leaves "/tmp/r".
  run = run.substr(0, run.size() - std::string("/pulse/native").size());
  virel::testing::ScopedEnv env;
  // Has to come before the recorder is spawned, as the child copies the environment at that point.
  env.set("PIPEWIRE_RUNTIME_DIR", run);
  // pw-record is pw-cat choosing its mode by its own name: the copy is told to record.
  Child recorder({copies.copy("/usr/bin/pw-cat", "zoom.exe"), "--record", "--target", "mic", out});
  auto source = virel::platform::make_pulse_session_source();
  std::vector<AudioSessionInfo> sessions;
  EXPECT_TRUE(eventually([&] {
    auto listed = source->list_sessions();
    if (listed) sessions = *listed;
    return listed && session_of(sessions, recorder.pid, SessionFlow::capture, "mic");
  })) << sessions.size() << " sessions, first " << (sessions.empty() ? "" : sessions[0].device);
}

TEST(SessionSource, NoServerFailsAtOnce) {
  virel::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/virel/pulse/native");
  auto source = virel::platform::make_pulse_session_source();
  const auto start = std::chrono::steady_clock::now();
  auto listed = source->list_sessions();
  ASSERT_FALSE(listed);
  EXPECT_NE(listed.error().find("connect to the sound server"), std::string::npos) << listed.error();
  // A socket path that does not exist is refused immediately, so the source must not sit out a
  // deadline before it reports the error.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

// Without a sound server every detector pass would build a client context again. After a refusal
// a source does not try again before its pause is over (it answers the refusal at once), and a
// source without a pause finds a server that has come up meanwhile at its next call.
TEST(SessionSource, AfterARefusalTheNextAttemptWaitsForItsPause) {
  if (!PulseHarness::installed(SoundServer::pulseaudio)) VIREL_MISSING_PREREQUISITE() << "pulseaudio is not installed";
  auto server = PulseHarness::start(SoundServer::pulseaudio);
  ASSERT_TRUE(server) << server.error();
  const std::string running = (*server)->pulse_server();
  virel::testing::ScopedEnv env;
  env.set("PULSE_SERVER", "unix:/nonexistent/virel/pulse/native");
  // The two sources differ only in their pause. An hour cannot run out during the test, while 0 ms
  // lets the very next call try again.
  auto paused = virel::platform::make_pulse_session_source(5000ms, std::chrono::hours(1));
  auto eager = virel::platform::make_pulse_session_source(5000ms, 0ms);
  auto refused = paused->list_sessions();
  ASSERT_FALSE(refused);
  ASSERT_FALSE(eager->list_sessions());
  // From here on a server can be reached by both sources, so a refusal can only come from the
  // pause and not from the connection.
  env.set("PULSE_SERVER", running);
  auto meanwhile = paused->list_sessions();
  ASSERT_FALSE(meanwhile);
  // The same text as before shows that the earlier refusal is repeated.
  EXPECT_EQ(meanwhile.error(), refused.error());
  // This source was made while the variable still held the dead address, so its success also shows
  // that the address is looked up at each attempt.
  auto listed = eager->list_sessions();
  EXPECT_TRUE(listed) << listed.error();
}
