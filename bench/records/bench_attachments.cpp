// Five files of 10 MiB as one question, each run in a child process: from the page's JSON
// arguments (parsed as the bridge does) and from the decoded argument list, through the command's
// checks, decoding and multipart form, sent with the program's HTTP client to a loopback sink.
// Counters: the peak resident memory the question added (VmHWM, reset at the child's start) and
// the bytes the sink received.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <benchmark/benchmark.h>

#include "coach/attachments.hpp"
#include "runtime/crypto.hpp"

namespace {

using namespace virel;

const std::string kMeeting = "0b7c6a52-1d2e-4f3a-9b8c-7d6e5f4a3b2c";
constexpr std::size_t kFileBytes = 10u * 1024 * 1024;

long status_kib(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::strlen(key)));
  return 0;
}

void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Accepts connections one at a time; reads a request head and its Content-Length body (answering
// "100 Continue" when asked), then answers a small JSON object.
class Sink {
 public:
  Sink() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { run(); });
  }
  ~Sink() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : clients_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : served_) t.join();
  }
  int port() const { return port_; }
  std::uint64_t received() const { return received_.load(); }

 private:
  void run() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      clients_.push_back(c);
      served_.emplace_back([this, c] {
        serve(c);
        ::close(c);
      });
    }
  }
  void serve(int c) {
    char buf[1 << 16];
    while (true) {
      std::string head;
      std::size_t end;
      while ((end = head.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        head.append(buf, static_cast<std::size_t>(n));
      }
      std::string lower = head.substr(0, end);
      for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (auto at = lower.find("content-length:"); at != std::string::npos) length = std::stoul(lower.substr(at + 15));
      if (lower.find("expect: 100-continue") != std::string::npos) {
        const char* cont = "HTTP/1.1 100 Continue\r\n\r\n";
        ::send(c, cont, std::strlen(cont), MSG_NOSIGNAL);
      }
      std::size_t have = head.size() - end - 4;
      while (have < length) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return;
        have += static_cast<std::size_t>(n);
      }
      received_ += have;
      const std::string body = R"({"id":1,"answer":"ok","attachments":[]})";
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> received_{0};
  std::thread thread_;
  std::vector<int> clients_;
  std::vector<std::thread> served_;
};

coach::RecordsPort port_for(const Sink& sink) {
  coach::RecordsPort port;
  port.backend_origin = [&sink] { return "http://127.0.0.1:" + std::to_string(sink.port()); };
  port.access_token = [] { return auth::TokenResult(std::string("tok")); };
  port.send = [](const http::Request& r) { return http::send(r); };
  return port;
}

std::string args_text() {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (int i = 0; i < 5; ++i) {
    std::string bytes(kFileBytes, static_cast<char>('a' + i));
    files.push_back({{"name", "file" + std::to_string(i) + ".pdf"},
                     {"dataBase64", crypto::base64_encode(std::string_view(bytes))},
                     {"mediaType", "application/pdf"}});
  }
  return nlohmann::ordered_json{{"meetingId", kMeeting}, {"question", "Что в файлах?"}, {"userMode", ""}, {"files", files}}.dump();
}

// Runs one question in a child process (so that memory freed by earlier runs does not hide this
// one's peak): its wall time and the peak resident memory it added above the child's start.
struct Run {
  double seconds = 0;
  double added_mib = 0;
  bool ok = false;
};

template <class F>
Run in_child(F question) {
  int fds[2];
  if (::pipe(fds) != 0) return {};
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    Run run;
    const long base = status_kib("VmRSS:");
    reset_peak();
    const auto t0 = std::chrono::steady_clock::now();
    run.ok = question();
    run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    run.added_mib = static_cast<double>(status_kib("VmHWM:") - base) / 1024.0;
    (void)!::write(fds[1], &run, sizeof run);
    ::_exit(0);
  }
  ::close(fds[1]);
  Run run;
  if (::read(fds[0], &run, sizeof run) != sizeof run) run.ok = false;
  ::close(fds[0]);
  ::waitpid(pid, nullptr, 0);
  return run;
}

void measure(benchmark::State& state, const Sink& sink, const std::function<bool()>& question) {
  const auto before = sink.received();
  double peak = 0;
  for (auto _ : state) {
    Run run = in_child(question);
    if (!run.ok) {
      state.SkipWithError("the question failed");
      return;
    }
    state.SetIterationTime(run.seconds);
    peak = std::max(peak, run.added_mib);
  }
  state.counters["peak_rss_added_MiB"] = peak;
  state.counters["sent_MiB"] = static_cast<double>(sink.received() - before) / (1024.0 * 1024.0) / state.iterations();
}

// From the JSON text of the page's call: parse, take the files out, run the command.
void BM_FiveFileQuestionFromArguments(benchmark::State& state) {
  Sink sink;
  const std::string text = args_text();
  measure(state, sink, [&] {
    auto args = nlohmann::ordered_json::parse(text);
    std::vector<coach::AttachmentUpload> files;
    for (auto& f : args["files"])
      files.push_back({f["name"].get<std::string>(), std::move(f["dataBase64"].get_ref<std::string&>()),
                       f["mediaType"].get<std::string>()});
    args = nullptr;
    return coach::meeting_ask_with_attachments(port_for(sink), "home", kMeeting, "Что в файлах?", "", std::move(files),
                                               std::nullopt, std::nullopt)
        .has_value();
  });
}

// From the decoded argument list (what the command body receives); the child owns its copy.
void BM_FiveFileQuestionFromUploads(benchmark::State& state) {
  Sink sink;
  std::vector<coach::AttachmentUpload> source;
  for (int i = 0; i < 5; ++i)
    source.push_back({"file" + std::to_string(i) + ".pdf",
                      crypto::base64_encode(std::string_view(std::string(kFileBytes, static_cast<char>('a' + i)))),
                      "application/pdf"});
  measure(state, sink, [&] {
    return coach::meeting_ask_with_attachments(port_for(sink), "home", kMeeting, "Что в файлах?", "", std::move(source),
                                               std::nullopt, std::nullopt)
        .has_value();
  });
}

BENCHMARK(BM_FiveFileQuestionFromArguments)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();
BENCHMARK(BM_FiveFileQuestionFromUploads)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
