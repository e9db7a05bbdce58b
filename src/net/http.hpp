#pragma once
// The HTTP layer every provider and venue calls: a request, its response, the
// Transport interface (libcurl, or a scripted one in tests), the shared client
// handle and the cancel token of one operation.
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "net/http_settings.hpp"
#include "util/result.hpp"

namespace kavora::net {

using Headers = std::vector<std::pair<std::string, std::string>>;
using Pairs = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  // Sent exactly as written: nothing is normalised or re-encoded.
  std::string url;
  Headers headers;
  std::string body;

  // GET of base (trailing "/" removed) + path, with the pairs form-encoded
  // as its query when there are any.
  static Request get(std::string_view base_url, std::string_view path, const Pairs& query = {});
};

struct Response {
  std::uint16_t status = 0;
  Headers headers;  // in arrival order, names as the server wrote them
  std::string body;
  // Set when the headers arrived but reading the body failed (the connection
  // closed early or broke): the client's text of the failure. The body then
  // holds what arrived.
  std::optional<std::string> body_error;

  bool success() const noexcept { return status >= 200 && status <= 299; }
  // The first header of that name (compared without regard to case).
  std::optional<std::string_view> header(std::string_view name) const;
};

// What failed when no response arrived: the client's own text. Time-outs,
// a body over the limit and a refused URL or header are such failures too.
struct NetError {
  std::string text;
};

// An operation whose token was set ends with this exception (not with an
// error value): every transfer of it is aborted and its pause cut short.
class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "the operation was cancelled"; }
};

// One per operation; copies share the flag. Setting it is safe from any
// thread; a waiting operation wakes at once.
class CancelToken {
 public:
  CancelToken();
  void cancel() const;
  bool cancelled() const noexcept;
  // Throws Cancelled when set.
  void check() const;
  // Called on the waiting thread about every 20 ms while an operation of
  // this token waits (for a reply or a pause); returning true sets the
  // token. Lets a caller that can only look for an interrupt on its own
  // thread (the interpreter's signal check) cancel from there.
  void set_poll(std::function<bool()> poll) const;
  bool poll() const;

  // Waiting operations register a wake-up; internal to the transports.
  struct Waiter;
  void attach(Waiter* w) const;
  void detach(Waiter* w) const;

 private:
  struct State;
  std::shared_ptr<State> s_;
};

// The one interface providers and venues call. A call blocks the calling
// thread until the response is complete (or the pause has passed).
class Transport {
 public:
  virtual ~Transport();
  virtual Result<Response, NetError> send(const Request& request, const CancelToken& token) = 0;
  // The pause between requests of one operation.
  virtual void pause(std::chrono::nanoseconds duration, const CancelToken& token) = 0;
};

// The shared HTTP client handle: copies share one transport (one connection
// pool, one set of settings).
class HttpClient {
 public:
  // libcurl over the download runtime, with these settings.
  explicit HttpClient(HttpSettings settings = {});
  // Any transport (a scripted one in tests).
  explicit HttpClient(std::shared_ptr<Transport> transport);

  Result<Response, NetError> send(const Request& request, const CancelToken& token) const {
    return t_->send(request, token);
  }
  void pause(std::chrono::nanoseconds duration, const CancelToken& token) const { t_->pause(duration, token); }
  const std::shared_ptr<Transport>& transport() const noexcept { return t_; }

 private:
  std::shared_ptr<Transport> t_;
};

// The libcurl transport with these settings (the transport of HttpClient's
// first constructor).
std::shared_ptr<Transport> curl_transport(HttpSettings settings);

// base_url with every trailing "/" removed, then path.
std::string join_url(std::string_view base_url, std::string_view path);

}  // namespace kavora::net
