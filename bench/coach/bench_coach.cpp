/*
 * Benchmarks the coach client's data paths: parsing an event stream, measuring and serialising a
 * very large question body, building one upload part, and asking whole questions over HTTP. The
 * parser and body benchmarks work on inputs prepared in memory before the timed loop. The question
 * benchmarks start a loopback server, point the client's dependencies at its port, and let a sink
 * watch messages arrive while `run_coach_question` runs. Those two report their own timings, so
 * server setup stays outside the figures.
 */
#include <benchmark/benchmark.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "coach/coach_body.hpp"
#include "coach/coach_stream.hpp"
#include "coach/context_upload.hpp"
#include "coach/sse_reader.hpp"
#include "runtime/crypto.hpp"

namespace {

namespace coach = virel::coach;
constexpr std::size_t kRead = 16384;

// A fresh parser per iteration keeps buffered bytes from one pass out of the next. The event count
// is handed to `DoNotOptimize` so that the parsing can't be discarded as unused.
void feed_in_reads(const std::string& bytes, benchmark::State& state) {
  for (auto _ : state) {
    coach::SseParser parser;
    std::size_t events = 0;
    // `substr` shortens the last read to what is left. The 1 MiB event is 1,048,584 bytes with its
    // prefix and blank line: 64 full reads, then one of 8 bytes that carries the terminator.
    for (std::size_t at = 0; at < bytes.size(); at += kRead) events += parser.feed(std::string_view(bytes).substr(at, kRead)).events.size();
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Many small answer events (about 40 bytes each), read 16 KiB at a time.
void BM_SseSmallEvents(benchmark::State& state) {
  std::string bytes;
  for (int i = 0; i < 20000; ++i) bytes += "data: word " + std::to_string(i) + " и ещё немного\n\n";
  feed_in_reads(bytes, state);
}
BENCHMARK(BM_SseSmallEvents)->Unit(benchmark::kMillisecond);

// One event of the given size read 16 KiB at a time: the time per byte must not grow with size.
void BM_SseOneLargeEvent(benchmark::State& state) {
  std::string bytes = "data: " + std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\n\n";
  feed_in_reads(bytes, state);
}
BENCHMARK(BM_SseOneLargeEvent)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

coach::OrderedJson big_body() {
  coach::CoachBodyFields f;
  f.button = "ask";
  // Two quotes, a tab and a newline need JSON escapes, and the Cyrillic letters take two bytes
  // each, so the length count meets more than plain ASCII. The loop below stops less than or
  // exactly one line short of 64 MiB.
  std::string line = "K: \"привет\"\tкак дела? M: хорошо\n";
  while (f.transcript.size() < (64u << 20) - line.size()) f.transcript += line;
  f.user_mode = "mode";
  f.client_request_id = "0b6c3f2e-8a4d-4c1e-9f7a-2d5e6b7c8d9e";
  f.meeting_id = "m";
  f.full_context = true;
  return coach::build_coach_body(std::move(f));
}

void BM_Measure64MiBBody(benchmark::State& state) {
  // Static because the library may call this function several times while settling the iteration
  // count; the body is built once.
  static const auto body = big_body();
  for (auto _ : state) benchmark::DoNotOptimize(coach::compact_json_length(body));
  // The rate is based on the nominal 64 MiB of transcript, not on the longer escaped JSON.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (64u << 20)));
}
BENCHMARK(BM_Measure64MiBBody)->Unit(benchmark::kMillisecond);

void BM_Dump64MiBBody(benchmark::State& state) {
  static const auto body = big_body();
  for (auto _ : state) benchmark::DoNotOptimize(body.dump().size());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (64u << 20)));
}
BENCHMARK(BM_Dump64MiBBody)->Unit(benchmark::kMillisecond);

// One 2 MiB part: its digest, its base64 and the part body written.
void BM_PartHashAndBase64(benchmark::State& state) {
  const std::string part(coach::kPartSize, 'p');
  const std::string total(64, 'a');
  for (auto _ : state) {
    auto body = coach::part_body("ask", "m", part, 0, 1, part.size(), total);
    benchmark::DoNotOptimize(body.dump().size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * part.size()));
}
BENCHMARK(BM_PartHashAndBase64)->Unit(benchmark::kMillisecond);

// An event-stream server on 127.0.0.1 answering every question with `chunks` answer events.
struct SseServer {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  explicit SseServer(int chunks) {
    server.Post("/api/coach", [chunks](const httplib::Request&, httplib::Response& res) {
      // One call writes the whole answer. `done()` ends the chunked response; without it the
      // provider would be called again. A failed write returns false and abandons the response.
      res.set_chunked_content_provider("text/event-stream", [chunks](size_t, httplib::DataSink& sink) {
        for (int i = 0; i < chunks; ++i) {
          std::string event = "data: chunk " + std::to_string(i) + "\n\n";
          if (!sink.write(event.data(), event.size())) return false;
        }
        const std::string done = "event: done\ndata: {}\n\n";
        sink.write(done.data(), done.size());
        sink.done();
        return true;
      });
    });
    // Otherwise small events could be held back to be merged, and that delay would show in the
    // time to the first chunk.
    server.set_tcp_nodelay(true);
    // Binding before the thread starts makes the port known to the constructor's caller.
    port = server.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~SseServer() {
    // Stopping makes the listen call return, which `join` waits for; destroying a thread still
    // joinable would terminate the program.
    server.stop();
    thread.join();
  }
};

coach::CoachDeps deps_for(int port) {
  coach::CoachDeps deps;
  deps.transport = coach::curl_transport();
  deps.clock = virel::runtime::real_clock();
  deps.backend_url = [port] { return "http://127.0.0.1:" + std::to_string(port); };
  deps.access_token = [] { return std::expected<std::string, std::string>("tok"); };
  return deps;
}

coach::CoachQuestion question() {
  coach::CoachQuestion q;
  q.button = "help";
  q.transcript = "K: hi";
  q.user_mode = "m";
  q.client_request_id = "0b6c3f2e-8a4d-4c1e-9f7a-2d5e6b7c8d9e";
  return q;
}

// With `first_only` the recorded time ends at the first "chunk" message, though the question still
// runs to its end; otherwise it covers the whole call.
void run_questions(benchmark::State& state, int chunks, bool first_only) {
  // Declared before the dependencies, so it is destroyed after them.
  SseServer server(chunks);
  auto deps = deps_for(server.port);
  coach::CoachStateAccess access;
  access.current_meeting_id = [] { return std::optional<std::string>("m"); };
  std::int64_t delivered = 0;
  for (auto _ : state) {
    coach::CoachCancel cancel;
    auto start = std::chrono::steady_clock::now();
    bool first = true;
    auto sink = [&](const coach::OrderedJson& m) {
      // `first` is reset per question, so later chunks can't overwrite the recorded time.
      if (first && m["kind"] == "chunk") {
        first = false;
        if (first_only)
          state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
      }
      ++delivered;
    };
    auto r = coach::run_coach_question(deps, access, "s", question(), sink, cancel);
    if (!r) state.SkipWithError(r.error().c_str());
    if (!first_only) state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(delivered), benchmark::Counter::kIsRate);
}

void BM_QuestionToFirstChunk(benchmark::State& state) { run_questions(state, 1, true); }
BENCHMARK(BM_QuestionToFirstChunk)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_QuestionStreaming2000Chunks(benchmark::State& state) { run_questions(state, 2000, false); }
BENCHMARK(BM_QuestionStreaming2000Chunks)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
