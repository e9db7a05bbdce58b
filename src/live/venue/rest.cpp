/*
 * Sends one HTTP request at a time and turns the outcome into JSON or a LiveError. send sets up
 * the reused easy handle afresh, drives it through the multi handle, and lets the two callbacks
 * fill a Transfer on its own stack; a complete reply then goes to read_body, which judges status
 * and body. Both handles belong to the HttpCore and serve every request, so calls on one object
 * must not overlap.
 */
#include "live/venue/rest.hpp"

#include <chrono>

#include <curl/curl.h>
#include <fmt/format.h>

#include "net/text.hpp"
#include "util/stop.hpp"

namespace kavora::live {

namespace {

struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};

using Clock = std::chrono::steady_clock;

struct Transfer {
  std::string body;
  std::size_t max_body = 0;
  bool too_long = false;
  Clock::time_point last_byte;
};

// A return value other than len makes libcurl end the transfer with a write error; send looks at
// too_long first, so the caller gets the size limit as the reason.
std::size_t on_body(char* data, std::size_t size, std::size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t len = size * n;
  t->last_byte = Clock::now();
  if (t->body.size() + len > t->max_body) {
    t->too_long = true;
    return 0;  // ends the transfer
  }
  t->body.append(data, len);
  return len;
}

// Header bytes restart the read time-out too, so a reply whose headers trickle in does not count
// as stalled.
std::size_t on_header(char*, std::size_t size, std::size_t n, void* user) {
  static_cast<Transfer*>(user)->last_byte = Clock::now();
  return size * n;
}

}  // namespace

struct HttpCore::Handle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  // send detaches the easy handle before it returns, so no transfer is attached when the two are
  // freed.
  ~Handle() {
    if (multi) curl_multi_cleanup(multi);
    if (easy) curl_easy_cleanup(easy);
  }
};

HttpCore::HttpCore(std::string base_url, net::HttpSettings settings)
    : base_url_(std::move(base_url)), settings_(std::move(settings)), handle_(std::make_unique<Handle>()) {
  // A function-local static runs the global set-up once, before the first handle is made, even
  // when wallets are built on several threads.
  static CurlInit init;
  handle_->easy = curl_easy_init();
  handle_->multi = curl_multi_init();
  if (!handle_->easy || !handle_->multi) stop("the HTTPS client of the live wallet could not be initialised");
}

// These are defaulted here because unique_ptr needs the complete Handle to delete it, and the
// header only declares the type.
HttpCore::~HttpCore() = default;
HttpCore::HttpCore(HttpCore&&) noexcept = default;
HttpCore& HttpCore::operator=(HttpCore&&) noexcept = default;

JsonResult read_body(std::uint16_t status, std::string_view raw) {
  std::string text = net::lossy_utf8(raw);
  // The status is judged before the body, so an empty 404 is an Http error and not JSON null; a
  // 302, which is not followed, ends here as well.
  if (status < 200 || status > 299) return Err{LiveError::http(status, std::move(text))};
  if (text.empty()) return Json(nullptr);
  auto parsed = json::parse(text);
  if (!parsed) return Err{LiveError::decode(std::move(parsed).error())};
  return std::move(*parsed);
}

JsonResult HttpCore::send(const HttpRequest& req) {
  ++requests_;
  for (const auto& [name, value] : req.headers) {
    if (!net::header_value_ok(name) || !net::header_value_ok(value) || name.find(':') != std::string::npos)
      return Err{LiveError::network_local("a request header holds a control byte")};
  }
  CURL* e = handle_->easy;
  // Clears the options of the previous request, so a GET after a POST does not inherit its body,
  // but keeps open connections for reuse.
  curl_easy_reset(e);
  Transfer t;
  t.max_body = settings_.max_body;
  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps libcurl from using signals for time-outs, which would be unsafe in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(settings_.connect_timeout.count()));
  if (!settings_.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, settings_.ca_file.c_str());
  if (settings_.http_1_1_only) curl_easy_setopt(e, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
  struct curl_slist* headers = nullptr;
  // No Accept or Expect of libcurl's own.
  headers = curl_slist_append(headers, "Expect:");
  for (const auto& [name, value] : req.headers) {
    // libcurl takes "Name:" with nothing after it as an order to drop the header; "Name;" sends it
    // with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    headers = curl_slist_append(headers, line.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  if (req.method == "POST") {
    // libcurl sends a request again, unasked, when a reused connection dies
    // before the reply starts; an order must never go out twice, so a POST
    // always has a connection of its own.
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    // libcurl keeps only the pointer, so req.body must stay unchanged until the transfer ends; the
    // explicit size lets it hold zero bytes.
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.c_str());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  // Driven through the multi interface so the read time-out counts from the
  // last byte received, to the millisecond.
  CURLM* m = handle_->multi;
  curl_multi_add_handle(m, e);
  const auto started = Clock::now();
  t.last_byte = started;
  CURLcode done = CURLE_OK;
  bool finished = false, stalled = false;
  while (!finished) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(m, &running);
    if (mc != CURLM_OK) {
      // A failure of the multi handle has no transfer result of its own, so this code stands in
      // and leads to the Network error below.
      done = CURLE_SEND_ERROR;
      break;
    }
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(m, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done = msg->data.result;
        finished = true;
      }
    }
    if (finished || running == 0) break;
    // Until the request is on its way the connect time-out rules (libcurl's
    // own); from then on, the time since the request went or the last byte came.
    curl_off_t sent_us = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &sent_us);
    if (sent_us > 0) {
      const auto sent = started + std::chrono::microseconds(sent_us);
      // last_byte begins at the start time, so until a reply comes the sending time wins. With the
      // request sent at 120 ms and a limit of 5000 ms, silence ends the wait just after 5120 ms.
      const auto idle_from = t.last_byte > sent ? t.last_byte : sent;
      if (Clock::now() - idle_from > settings_.read_timeout) {
        stalled = true;
        break;
      }
    }
    // Wakes on socket activity or after 20 ms, so the idle check above keeps running while the
    // venue is silent.
    curl_multi_poll(m, nullptr, 0, 20, nullptr);
  }
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(m, e);
  // libcurl does not copy the list, so it may be freed only now that the transfer is over.
  curl_slist_free_all(headers);
  // A stall leaves done at CURLE_OK, so it must be tested before the result code, or a partial
  // reply would be read as whole.
  if (stalled) {
    return Err{
        LiveError::network(fmt::format("no data received for {} ms (read time-out)", settings_.read_timeout.count()))};
  }
  if (t.too_long) return Err{LiveError::network(fmt::format("reply body longer than {} bytes", settings_.max_body))};
  if (done != CURLE_OK) return Err{LiveError::network(curl_easy_strerror(done))};
  return read_body(static_cast<std::uint16_t>(status), t.body);
}

JsonResult HttpCore::public_get(std::string_view path, const Pairs& pairs) {
  HttpRequest req;
  req.url = join_url(base_url_, with_query(path, pairs));
  return send(req);
}

}  // namespace kavora::live
