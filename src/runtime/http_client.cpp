// HTTP client on libcurl's multi interface; see http_client.hpp.
//
// Each Client owns one multi handle (one connection pool) and one transfer thread that drives it.
// A call prepares an easy handle on the caller's thread, hands it to the transfer thread and waits
// on the transfer's own condition variable. Requests to the transfer thread (add, remove, resume)
// go through a small queue and wake it with curl_multi_wakeup, which is what makes cancellation
// immediate. Streamed bodies are buffered per transfer and handed to the caller's callbacks on
// the caller's thread, so a slow consumer never holds up other transfers: past a limit the
// transfer is paused and resumed once the caller has drained the buffer.
//
// This file logs under its own target and never logs bodies, header values or query strings.
#include "runtime/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <thread>
#include <unordered_map>

#include "runtime/async_runtime.hpp"
#include "runtime/json.hpp"
#include "runtime/log.hpp"

namespace virel::http {
namespace {

constexpr std::string_view kTarget = "virel_assistant_lib::http";
constexpr std::size_t kStreamBufferLimit = 1 << 20;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

// Methods that may be repeated without doing the work twice (idempotent in HTTP's sense).
bool repeatable_method(std::string_view method) {
  for (std::string_view m : {"GET", "HEAD", "OPTIONS", "TRACE", "PUT", "DELETE"})
    if (method == m) return true;
  return false;
}

// The URL as it may appear in a log line: no user info, no query, no fragment.
std::string loggable_url(std::string_view url) {
  auto cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  auto scheme_end = url.find("://");
  if (scheme_end != std::string_view::npos) {
    auto authority_start = scheme_end + 3;
    auto path_start = url.find('/', authority_start);
    auto at = url.find('@', authority_start);
    if (at != std::string_view::npos && (path_start == std::string_view::npos || at < path_start)) {
      return std::string(url.substr(0, authority_start)) + std::string(url.substr(at + 1));
    }
  }
  return std::string(url);
}

// Scheme, host and port of an absolute URL (the port filled in from the scheme when absent);
// nullopt when it does not parse. `location` (absolute or relative) is resolved against `base`.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const char* base, const char* location = nullptr) {
  CURLU* url = curl_url();
  if (url == nullptr) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(url, CURLUPART_URL, base, 0) == CURLUE_OK &&
      (location == nullptr || curl_url_set(url, CURLUPART_URL, location, 0) == CURLUE_OK)) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{lower(scheme), lower(host), port};
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(url);
  return origin;
}

// Requests whose headers or body may hold a secret (the application secret, a bearer token, a
// refresh token or code in a form body) never follow a redirect to another origin: libcurl drops
// only Authorization on a host change, and a 307/308 would post the body there again.
bool carries_credentials(const Request& request) {
  if (!request.body.empty() || !request.multipart.empty()) return true;
  for (const auto& h : request.headers) {
    const std::string name = lower(h.name);
    if (name == "authorization" || name == "x-app-secret" || name == "cookie" || name == "proxy-authorization")
      return true;
  }
  return false;
}

CURLcode curl_global() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  return code;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// CancelToken

void CancelToken::cancel() {
  std::function<void()> waker;
  {
    std::lock_guard lock(mutex_);
    if (cancelled_.exchange(true)) return;
    waker = waker_;
  }
  if (waker) waker();
}

void CancelToken::set_waker(std::function<void()> waker) {
  bool fire = false;
  {
    std::lock_guard lock(mutex_);
    waker_ = waker;
    fire = waker_ && cancelled_.load();
  }
  // A cancel that raced with installing the waker must still reach the transfer.
  if (fire) waker();
}

// ---------------------------------------------------------------------------------------------
// Helpers of the public API

std::optional<std::string> Response::header(std::string_view name) const {
  std::string wanted = lower(name);
  for (const auto& h : headers)
    if (lower(h.name) == wanted) return h.value;
  return std::nullopt;
}

Request json_request(std::string method, std::string url, const nlohmann::ordered_json& body) {
  Request request;
  request.method = std::move(method);
  request.url = std::move(url);
  request.headers.push_back({"Content-Type", "application/json"});
  // Outside text (server answers, file names, log messages) may hold invalid UTF-8: one bad byte
  // must not make the whole body unsendable, so it is replaced rather than refused.
  request.body = body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  return request;
}

Result<nlohmann::json> parse_json_body(const Response& response) {
  auto parsed = json::parse(response.body);
  if (!parsed) {
    std::string text = parsed.error();
    if (text.rfind("parse JSON: ", 0) != 0) text = "parse JSON: " + text;
    return fail(std::move(text));
  }
  return std::move(*parsed);
}

bool is_timeout_error(std::string_view error) { return error.rfind("network: timed out", 0) == 0; }
bool is_cancelled_error(std::string_view error) { return error.rfind("network: cancelled", 0) == 0; }

// ---------------------------------------------------------------------------------------------
// One transfer, shared by the calling thread and the transfer thread.

namespace {

struct Transfer {
  // Owned by the caller until submitted, then by the transfer thread until finished.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  curl_mime* mime = nullptr;
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  bool streaming = false;
  bool follow_redirects = true;
  std::optional<Origin> pinned_origin;  // set: redirects to another origin are not followed
  std::size_t body_limit = kDefaultBodyLimit;
  bool truncate_body = false;
  std::string method;
  std::string log_url;
  long timeout_ms = 0;
  long stall_seconds = 0;
  std::shared_ptr<TransferReport> report;

  std::mutex mutex;
  std::condition_variable cv;
  // Guarded by mutex.
  long status = 0;
  std::string version;
  std::vector<Header> headers;
  bool head_ready = false;
  std::string data;       // streamed: not yet handed over; otherwise: the whole body
  bool paused = false;    // the transfer thread paused the transfer (buffer full)
  bool stop = false;      // the caller's callback asked to stop: not an error
  bool cancelled = false;
  bool shutdown = false;  // the client went away before the transfer finished
  bool done = false;
  bool redirect_refused = false;  // a 3xx to another origin ended the transfer: it is the answer
  bool too_large = false;         // the body passed body_limit (not truncating)
  bool truncated = false;         // the body was cut at body_limit (truncating)
  CURLcode result = CURLE_OK;
  std::string error_detail;

  ~Transfer() { release_handles(); }

  void release_handles() {
    if (easy) curl_easy_cleanup(easy);
    easy = nullptr;
    if (mime) curl_mime_free(mime);
    mime = nullptr;
    if (header_list) curl_slist_free_all(header_list);
    header_list = nullptr;
  }

  // Called with mutex held.
  void mark_head_from_handle() {
    if (head_ready || easy == nullptr) return;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    status = code;
    head_ready = true;
  }
};

size_t on_header_line(char* buffer, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::string_view line(buffer, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);

  std::lock_guard lock(t->mutex);
  if (t->head_ready) return length;  // trailers
  if (line.rfind("HTTP/", 0) == 0) {
    // A new response (after an interim answer or a redirect) starts over.
    t->headers.clear();
    t->version = std::string(line.substr(0, line.find(' ')));
    return length;
  }
  if (line.empty()) {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    bool interim = code < 200;
    bool redirect = false;
    const std::string* location = nullptr;
    if (t->follow_redirects && code >= 300 && code < 400) {
      for (const auto& h : t->headers)
        if (lower(h.name) == "location") location = &h.value;
      redirect = location != nullptr;
    }
    bool refused = false;
    if (redirect && t->pinned_origin) {
      char* current = nullptr;
      curl_easy_getinfo(t->easy, CURLINFO_EFFECTIVE_URL, &current);
      auto target = current ? origin_of(current, location->c_str()) : std::nullopt;
      refused = !target || *target != *t->pinned_origin;
    }
    if (!interim && (!redirect || refused)) {
      t->status = code;
      t->head_ready = true;
      t->redirect_refused = refused;
      t->cv.notify_all();
    }
    // Ending the transfer here is the only way to keep libcurl from following: the 3xx head,
    // already recorded, becomes the answer.
    return refused ? 0 : length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !t->headers.empty()) {
    std::string_view more = line;
    while (!more.empty() && (more.front() == ' ' || more.front() == '\t')) more.remove_prefix(1);
    t->headers.back().value += " " + std::string(more);
    return length;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return length;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  t->headers.push_back({std::string(line.substr(0, colon)), std::string(value)});
  return length;
}

size_t on_body_data(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t length = size * count;
  std::lock_guard lock(t->mutex);
  t->mark_head_from_handle();
  if (t->stop || t->cancelled) return 0;  // ends the transfer
  if (t->streaming && t->data.size() >= kStreamBufferLimit) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl hands the same bytes again after the resume
  }
  if (!t->streaming && length > t->body_limit - t->data.size()) {
    if (!t->truncate_body) {
      t->too_large = true;
      return 0;
    }
    t->data.append(data, t->body_limit - t->data.size());
    t->truncated = true;
    t->stop = true;
    return 0;
  }
  t->data.append(data, length);
  t->cv.notify_all();
  return length;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The client and its transfer thread.

struct Client::Impl {
  ClientOptions options;
  CURLM* multi = nullptr;
  std::thread thread;

  std::mutex mutex;  // guards the request lists and stopping
  std::vector<std::shared_ptr<Transfer>> to_add, to_remove, to_resume;
  bool stopping = false;

  // Transfer thread only.
  std::unordered_map<Transfer*, std::shared_ptr<Transfer>> active;

  ~Impl() {
    if (multi) curl_multi_cleanup(multi);
  }

  bool submit(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return false;
      to_add.push_back(t);
    }
    curl_multi_wakeup(multi);
    return true;
  }

  void request_removal(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      to_remove.push_back(t);
    }
    curl_multi_wakeup(multi);
  }

  void request_resume(const std::shared_ptr<Transfer>& t) {
    {
      std::lock_guard lock(mutex);
      if (stopping) return;
      to_resume.push_back(t);
    }
    curl_multi_wakeup(multi);
  }

  // Transfer thread: the transfer has left the multi handle (or never entered it).
  static void finish(Transfer& t, CURLcode result, bool shutdown) {
    std::lock_guard lock(t.mutex);
    if (result == CURLE_OK) t.mark_head_from_handle();
    if (t.report) {
      // Time until the transfer could start is set once connecting (TLS included) is over; a
      // pooled connection gives a small non-zero figure.
      curl_off_t pretransfer = 0;
      if (t.easy) curl_easy_getinfo(t.easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      t.report->connected.store(t.head_ready || pretransfer > 0);
    }
    t.result = result;
    t.shutdown = shutdown;
    t.error_detail = t.errbuf;
    t.release_handles();
    t.done = true;
    t.cv.notify_all();
  }

  void detach(Transfer* t, CURLcode result, bool shutdown) {
    auto found = active.find(t);
    if (found == active.end()) return;
    auto keep = found->second;
    active.erase(found);
    curl_multi_remove_handle(multi, keep->easy);
    finish(*keep, result, shutdown);
  }

  void run() {
    runtime::set_current_thread_name(options.thread_name);
    for (;;) {
      std::vector<std::shared_ptr<Transfer>> adds, removes, resumes;
      bool stop = false;
      {
        std::lock_guard lock(mutex);
        adds.swap(to_add);
        removes.swap(to_remove);
        resumes.swap(to_resume);
        stop = stopping;
      }
      for (auto& t : adds) {
        bool cancelled = false;
        {
          std::lock_guard lock(t->mutex);
          cancelled = t->cancelled;
        }
        CURLMcode code = (stop || cancelled) ? CURLM_OK : curl_multi_add_handle(multi, t->easy);
        if (stop || cancelled) {
          finish(*t, CURLE_ABORTED_BY_CALLBACK, stop);
        } else if (code != CURLM_OK) {
          std::snprintf(t->errbuf, sizeof t->errbuf, "%s", curl_multi_strerror(code));
          finish(*t, CURLE_FAILED_INIT, false);
        } else {
          active.emplace(t.get(), t);
        }
      }
      for (auto& t : removes) detach(t.get(), CURLE_ABORTED_BY_CALLBACK, false);
      for (auto& t : resumes) {
        if (active.count(t.get()) == 0) continue;
        {
          std::lock_guard lock(t->mutex);
          t->paused = false;
        }
        curl_easy_pause(t->easy, CURLPAUSE_CONT);
      }
      if (stop) {
        while (!active.empty()) detach(active.begin()->first, CURLE_ABORTED_BY_CALLBACK, true);
        return;
      }

      int running = 0;
      curl_multi_perform(multi, &running);
      int left = 0;
      while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        CURLcode result = message->data.result;
        char* priv = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &priv);
        detach(reinterpret_cast<Transfer*>(priv), result, false);
      }
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
  }

  // Caller thread: builds the easy handle for a request.
  Result<std::shared_ptr<Transfer>> prepare(const Request& request, bool streaming) const {
    auto t = std::make_shared<Transfer>();
    t->streaming = streaming;
    t->method = upper(request.method.empty() ? std::string("GET") : request.method);
    t->log_url = loggable_url(request.url);
    t->timeout_ms = static_cast<long>(request.timeout.count());
    t->report = request.report;
    t->follow_redirects = options.max_redirects != 0;
    t->body_limit = request.body_limit;
    t->truncate_body = request.truncate_body;
    if (carries_credentials(request)) {
      t->pinned_origin = origin_of(request.url.c_str());
      // An URL that does not parse fails in libcurl anyway; without an origin nothing is followed.
      if (!t->pinned_origin) t->pinned_origin = Origin{};
    }
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return fail("network: cannot create a transfer");
    CURL* e = t->easy;

    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PRIVATE, t.get());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect never downgrades an https request to plain http (headers such as the
    // application secret would follow it in the clear).
    const bool secure = lower(request.url.substr(0, 8)) == "https://";
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                     secure ? "https" : (request.keep_scheme_on_redirect ? "http" : "http,https"));
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, t->follow_redirects ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, options.max_redirects);
    // Direct connections only: neither the system's proxy settings nor proxy variables apply.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    if (request.stall_timeout.count() > 0) {
      t->stall_seconds = static_cast<long>(request.stall_timeout.count());
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, t->stall_seconds);
    }
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_connection_limit.count()));
    // libcurl re-sends a request by itself only when it went out on a reused connection that died
    // before any answer byte; on a fresh connection the failure is reported instead. A request
    // that must not run twice (a question, an upload) therefore never takes a pooled connection.
    // Nor does it leave its connection behind: pooling one per such request would grow the pool
    // past its few idle connections per host, and a later request's silent re-send would then
    // walk through them all before a failure is reported.
    if (request.no_transport_resend || !repeatable_method(t->method)) {
      curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
      curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    }
    curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header_line);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_body_data);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());

    if (!request.multipart.empty()) {
      t->mime = curl_mime_init(e);
      for (const auto& field : request.multipart) {
        curl_mimepart* part = curl_mime_addpart(t->mime);
        curl_mime_name(part, field.name.c_str());
        curl_mime_data(part, field.value.data(), field.value.size());
        if (!field.filename.empty() || field.is_file) {
          curl_mime_filename(part, field.filename.c_str());
          curl_mime_type(part, field.content_type.empty() ? "application/octet-stream" : field.content_type.c_str());
        }
      }
      curl_easy_setopt(e, CURLOPT_MIMEPOST, t->mime);
      if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    } else if (t->method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (t->method == "GET" && request.body.empty()) {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      bool has_body = !request.body.empty() || t->method == "POST" || t->method == "PUT" || t->method == "PATCH";
      if (has_body) {
        t->request_body = request.body;
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.c_str());
      }
      if (t->method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, t->method.c_str());
    }

    bool has_expect = false;
    for (const auto& h : request.headers) {
      if (h.name.find_first_of(":\r\n") != std::string::npos || h.value.find_first_of("\r\n") != std::string::npos)
        return fail("network: invalid header " + h.name);
      if (lower(h.name) == "expect") has_expect = true;
      std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
      t->header_list = curl_slist_append(t->header_list, line.c_str());
    }
    // No "Expect: 100-continue" round trip before larger bodies.
    if (!has_expect) t->header_list = curl_slist_append(t->header_list, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);
    return t;
  }
};

namespace {

// The error text of a finished transfer, or nullopt when it succeeded. Called with t.mutex held.
std::optional<std::string> outcome_error(const Transfer& t) {
  if (t.cancelled) return std::string("network: cancelled");
  if (t.shutdown) return std::string("network: client shut down");
  if (t.stop || t.redirect_refused) return std::nullopt;
  if (t.too_large) return "read body: the answer is larger than " + std::to_string(t.body_limit) + " bytes";
  if (t.result == CURLE_OK) return std::nullopt;
  std::string detail = t.error_detail;
  std::string chain = curl_easy_strerror(t.result);
  if (!detail.empty() && detail != chain) chain += " → " + detail;
  if (t.result == CURLE_OPERATION_TIMEDOUT && t.stall_seconds > 0 && chain.find("Operation too slow") != std::string::npos)
    return "network: timed out: no data for " + std::to_string(t.stall_seconds) + " s → " + chain;
  if (t.result == CURLE_OPERATION_TIMEDOUT) return "network: timed out after " + std::to_string(t.timeout_ms) + " ms → " + chain;
  if (t.head_ready) return "read body: " + chain;
  return "network: " + chain;
}

}  // namespace

Client::Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Client::~Client() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->stopping = true;
  }
  curl_multi_wakeup(impl_->multi);
  if (impl_->thread.joinable()) impl_->thread.join();
}

Result<std::shared_ptr<Client>> Client::create(ClientOptions options) {
  if (CURLcode code = curl_global(); code != CURLE_OK)
    return fail(std::string("HTTP client: libcurl set-up failed: ") + curl_easy_strerror(code));
  auto impl = std::make_shared<Impl>();
  impl->options = std::move(options);
  impl->multi = curl_multi_init();
  if (impl->multi == nullptr) return fail("HTTP client: cannot create the transfer pool");
  curl_multi_setopt(impl->multi, CURLMOPT_MAXCONNECTS, impl->options.max_pooled_connections);
  try {
    Impl* raw = impl.get();
    impl->thread = std::thread([raw] { raw->run(); });
  } catch (const std::system_error& e) {
    return fail(std::string("HTTP client: cannot start the transfer thread: ") + e.what());
  }
  return std::shared_ptr<Client>(new Client(std::move(impl)));
}

namespace {

// Ties a request's cancel token to a transfer for the duration of one call.
class CancelBinding {
 public:
  CancelBinding(const std::shared_ptr<CancelToken>& token, const std::shared_ptr<Client::Impl>& impl,
                const std::shared_ptr<Transfer>& t)
      : token_(token) {
    if (!token_) return;
    std::weak_ptr<Client::Impl> weak_impl = impl;
    std::weak_ptr<Transfer> weak_t = t;
    token_->set_waker([weak_impl, weak_t] {
      auto transfer = weak_t.lock();
      auto client = weak_impl.lock();
      if (!transfer || !client) return;
      {
        std::lock_guard lock(transfer->mutex);
        if (transfer->done) return;
        transfer->cancelled = true;
        transfer->cv.notify_all();
      }
      client->request_removal(transfer);
    });
  }
  ~CancelBinding() {
    if (token_) token_->set_waker(nullptr);
  }

 private:
  std::shared_ptr<CancelToken> token_;
};

}  // namespace

Result<Response> Client::send(const Request& request) {
  if (request.cancel && request.cancel->cancelled()) return fail("network: cancelled");
  auto prepared = impl_->prepare(request, false);
  if (!prepared) return fail(prepared.error());
  auto t = std::move(*prepared);
  CancelBinding binding(request.cancel, impl_, t);
  if (!impl_->submit(t)) return fail("network: client shut down");

  std::unique_lock lock(t->mutex);
  t->cv.wait(lock, [&] { return t->done; });
  if (auto error = outcome_error(*t)) {
    log::debug(kTarget, "http: {} {} failed: {}", t->method, t->log_url, *error);
    return fail(std::move(*error));
  }
  log::trace(kTarget, "http: {} {} -> {}", t->method, t->log_url, t->status);
  Response response;
  response.status = t->status;
  response.version = t->version;
  response.headers = std::move(t->headers);
  response.body = std::move(t->data);
  response.truncated = t->truncated;
  return response;
}

Result<long> Client::send_streaming(const Request& request, const HeadCallback& on_head, const DataCallback& on_data) {
  if (request.cancel && request.cancel->cancelled()) return fail("network: cancelled");
  auto prepared = impl_->prepare(request, true);
  if (!prepared) return fail(prepared.error());
  auto t = std::move(*prepared);
  CancelBinding binding(request.cancel, impl_, t);
  if (!impl_->submit(t)) return fail("network: client shut down");

  bool head_reported = false;
  std::unique_lock lock(t->mutex);
  for (;;) {
    t->cv.wait(lock, [&] {
      return t->done || t->cancelled || (t->head_ready && !head_reported) || (head_reported && !t->data.empty());
    });
    if (t->cancelled) break;
    if (t->head_ready && !head_reported) {
      head_reported = true;
      long status = t->status;
      std::vector<Header> headers = t->headers;
      lock.unlock();
      bool go_on = on_head ? on_head(status, headers) : true;
      lock.lock();
      if (!go_on) {
        t->stop = true;
        break;
      }
      continue;
    }
    if (head_reported && !t->data.empty()) {
      std::string chunk;
      chunk.swap(t->data);
      bool resume = t->paused;
      lock.unlock();
      if (resume) impl_->request_resume(t);
      bool go_on = on_data ? on_data(chunk) : true;
      lock.lock();
      if (!go_on) {
        t->stop = true;
        break;
      }
      continue;
    }
    if (t->done) break;
  }
  if (!t->done) {
    lock.unlock();
    impl_->request_removal(t);
    lock.lock();
    t->cv.wait(lock, [&] { return t->done; });
  }
  if (auto error = outcome_error(*t)) {
    log::debug(kTarget, "http: {} {} (stream) failed: {}", t->method, t->log_url, *error);
    return fail(std::move(*error));
  }
  return t->status;
}

// ---------------------------------------------------------------------------------------------
// The process-wide client.

Result<std::shared_ptr<Client>> shared_client() {
  // Built once (C++ guarantees one initialisation under concurrent first calls) and never
  // destroyed: its transfer thread may be busy while the process exits.
  static const auto* client = new Result<std::shared_ptr<Client>>(Client::create(ClientOptions{}));
  return *client;
}

Result<Response> send(const Request& request) {
  auto client = shared_client();
  if (!client) return fail(client.error());
  return (*client)->send(request);
}

Result<long> send_streaming(const Request& request, const HeadCallback& on_head, const DataCallback& on_data) {
  auto client = shared_client();
  if (!client) return fail(client.error());
  return (*client)->send_streaming(request, on_head, on_data);
}

}  // namespace virel::http
