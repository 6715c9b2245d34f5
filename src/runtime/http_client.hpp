// HTTP client on libcurl. Calls block the calling thread (run them on the blocking pool), never
// use a proxy and always verify certificates and host names. One Client drives all of its
// transfers on its own thread through libcurl's multi interface, so its connections are pooled
// and reused across calls, and a CancelToken ends a transfer at once. send()/send_streaming()
// use the process-wide shared_client(). Error texts carry a stage prefix:
// "network: " (connect, send, time-out, cancel), "read body: " (the body broke off),
// "parse JSON: " (parse_json_body).
#pragma once
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/result.hpp"

namespace virel::http {

struct Header {
  std::string name;
  std::string value;
};

struct MultipartField {
  std::string name;
  std::string value;             // text value or file bytes
  std::string filename;          // non-empty (or is_file): sent as a file part
  bool is_file = false;          // a file part even when the file name is empty (filename="")
  std::string content_type;      // file parts only; empty: application/octet-stream
};

// Cancels a transfer from any thread; the transfer ends at once with "network: cancelled".
class CancelToken {
 public:
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  // Used by the client: called when cancel() fires (at most one waker at a time).
  void set_waker(std::function<void()> waker);

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::function<void()> waker_;
};

// What a transfer tells its caller besides the answer. `connected` is set when the transfer ends:
// true once the connection was made (a pooled one counts), false when the failure came while
// resolving or connecting.
struct TransferReport {
  std::atomic<bool> connected{false};
};

// Longest answer body send() keeps unless the request says otherwise (streamed bodies go to the
// caller chunk by chunk and have no such limit).
inline constexpr std::size_t kDefaultBodyLimit = 32u << 20;

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;                                 // sent as is when non-empty (set Content-Type yourself)
  std::vector<MultipartField> multipart;            // non-empty: a multipart/form-data body instead
  std::chrono::milliseconds timeout{120000};        // whole transfer; zero: no limit
  std::chrono::milliseconds connect_timeout{10000};
  // Non-zero: the transfer fails when no data moved for this long (for long downloads, where a
  // whole-transfer limit would fail every slow link).
  std::chrono::seconds stall_timeout{0};
  // A redirect may not change the scheme at all (an http request stays http, https stays https).
  bool keep_scheme_on_redirect = false;
  std::shared_ptr<CancelToken> cancel;              // optional
  std::shared_ptr<TransferReport> report;           // optional
  // send() only: a body longer than this fails the call with "read body: the answer is larger
  // than <n> bytes"; with truncate_body the transfer instead ends there and the response holds
  // the first body_limit bytes (Response::truncated set).
  std::size_t body_limit = kDefaultBodyLimit;
  bool truncate_body = false;
  // Never sent twice by the transport. libcurl silently sends a request again when the pooled
  // connection it used closes before any answer byte; that holds for GET, HEAD, OPTIONS, TRACE,
  // PUT and DELETE (safe to repeat) unless this is set. Every other method (POST, PATCH, …) is
  // always sent on a connection of its own, where no such re-send happens, and its failure is the
  // caller's to handle.
  bool no_transport_resend = false;
};

// Redirects: a request that carries credentials (an Authorization, X-App-Secret, Cookie or
// Proxy-Authorization header, or any body) follows a redirect only within its own origin (scheme,
// host and port); a redirect elsewhere is not followed and its 3xx answer is the response. Other
// requests follow redirects anywhere, never from https down to http.

struct Response {
  long status = 0;
  std::string version;          // protocol of the answer: "HTTP/1.1", "HTTP/2", …
  std::vector<Header> headers;  // names as received
  std::string body;
  bool truncated = false;       // the body was cut at the request's body_limit (truncate_body)
  // Case-insensitive header lookup.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// True for the error text of a transfer that ran out of time ("network: timed out …").
bool is_timeout_error(std::string_view error);
// True for the error text of a cancelled transfer ("network: cancelled").
bool is_cancelled_error(std::string_view error);

// Settings of one client. Each client owns one connection pool and one transfer thread; requests
// from any thread are driven there, and connections are reused between requests to one host.
struct ClientOptions {
  std::string thread_name = "http-client";
  long max_redirects = 10;
  std::chrono::seconds idle_connection_limit{300};  // pooled connections idle longer are closed
  // Connections kept open for reuse after their request, across all hosts. Nearly every request
  // goes to the one backend origin, so four in all keeps at most four idle per host.
  long max_pooled_connections = 4;
  std::string user_agent = "virel-assistant";
};

class Client {
 public:
  // Fails when the transfer machinery (libcurl, its TLS set-up, the transfer thread) cannot start.
  static Result<std::shared_ptr<Client>> create(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Result<Response> send(const Request& request);
  Result<long> send_streaming(const Request& request,
                              const std::function<bool(long, const std::vector<Header>&)>& on_head,
                              const std::function<bool(std::string_view)>& on_data);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The process-wide client that send() and send_streaming() use: built on first use (concurrent
// first callers wait for that one build) and kept until exit. Building it fails only when the
// transfer machinery cannot start; the program treats that as fatal.
Result<std::shared_ptr<Client>> shared_client();

// Convenience: a JSON body with Content-Type application/json (invalid UTF-8 in strings replaced by U+FFFD).
Request json_request(std::string method, std::string url, const nlohmann::ordered_json& body);

Result<Response> send(const Request& request);

// Streams the body: on_head runs once with the status and headers, then on_data for each chunk
// as it arrives; either returning false stops the transfer (not an error). Returns the status.
using HeadCallback = std::function<bool(long status, const std::vector<Header>& headers)>;
using DataCallback = std::function<bool(std::string_view chunk)>;
Result<long> send_streaming(const Request& request, const HeadCallback& on_head, const DataCallback& on_data);

// "parse JSON: <detail>" on failure.
Result<nlohmann::json> parse_json_body(const Response& response);

}  // namespace virel::http
