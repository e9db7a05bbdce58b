#pragma once
// The blocking REST sender of one live wallet: one libcurl transfer at a time,
// on the calling thread, within the wallet's connect and read time-outs, with
// TLS checks on, no redirects followed and only http and https spoken.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "live/live_error.hpp"
#include "live/venue/mod.hpp"
#include "net/http_settings.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::live {

struct HttpRequest {
  std::string method = "GET";  // "GET" or "POST"
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // sent in this order
  std::string body;                                          // sent when method is POST
};

using JsonResult = Result<Json, LiveError>;

class HttpCore {
 public:
  // Stops when libcurl cannot give a transfer handle.
  HttpCore(std::string base_url, net::HttpSettings settings);
  ~HttpCore();
  HttpCore(HttpCore&&) noexcept;
  HttpCore& operator=(HttpCore&&) noexcept;

  // 2xx: JSON null for an empty body, else the one JSON document of the body
  // (Decode when it is not one); any other status: Http with the body as
  // lossy UTF-8; no reply: Network with libcurl's description.
  JsonResult send(const HttpRequest& request);
  // GET base_url + with_query(path, pairs) with no headers of its own.
  JsonResult public_get(std::string_view path, const Pairs& pairs);

  const std::string& base_url() const noexcept { return base_url_; }
  const net::HttpSettings& settings() const noexcept { return settings_; }
  // Requests sent so far (a figure for tests and benchmarks).
  std::size_t requests() const noexcept { return requests_; }

 private:
  struct Handle;
  std::string base_url_;
  net::HttpSettings settings_;
  std::unique_ptr<Handle> handle_;
  std::size_t requests_ = 0;
};

// The JSON reading of a 2xx body: null when empty, else one document.
JsonResult read_body(std::uint16_t status, std::string_view raw);

}  // namespace kavora::live
