// HTTP client on libcurl. Calls block the calling thread (run them on the blocking pool), never
// use a proxy and always verify certificates and host names. Error texts carry a stage prefix:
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
  std::string filename;          // non-empty: sent as a file part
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

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;                                 // sent as is when non-empty (set Content-Type yourself)
  std::vector<MultipartField> multipart;            // non-empty: a multipart/form-data body instead
  std::chrono::milliseconds timeout{30000};         // whole transfer; zero: no limit
  std::chrono::milliseconds connect_timeout{10000};
  std::shared_ptr<CancelToken> cancel;              // optional
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // names as received
  std::string body;
  // Case-insensitive header lookup.
  std::optional<std::string> header(std::string_view name) const;
  bool ok() const { return status >= 200 && status < 300; }
};

// Convenience: a JSON body with Content-Type application/json.
Request json_request(std::string method, std::string url, const nlohmann::json& body);

Result<Response> send(const Request& request);

// Streams the body: on_head runs once with the status and headers, then on_data for each chunk
// as it arrives; either returning false stops the transfer (not an error). Returns the status.
using HeadCallback = std::function<bool(long status, const std::vector<Header>& headers)>;
using DataCallback = std::function<bool(std::string_view chunk)>;
Result<long> send_streaming(const Request& request, const HeadCallback& on_head, const DataCallback& on_data);

// "parse JSON: <detail>" on failure.
Result<nlohmann::json> parse_json_body(const Response& response);

}  // namespace virel::http
