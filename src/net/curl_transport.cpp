// The libcurl transport and the download runtime that drives it.
//
// Each of the two workers owns one curl multi handle (its connection pool)
// and runs its loop: take new transfers, aborts and timers from its queue,
// let libcurl work, hand finished transfers back, end stalled ones, fire
// pauses, then poll until the next deadline or a wake-up. A client's
// transfers always go to the same worker, so they reuse its connections; the
// per-host cap is kept by the worker (a transfer beyond it waits unstarted),
// and multiplexing is off, so in-flight requests are bounded by connections.
#include <curl/curl.h>
#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <memory>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "net/runtime.hpp"
#include "net/text.hpp"

namespace kavora::net {
namespace {

using Clock = std::chrono::steady_clock;

void curl_init_once() {
  // The static initialiser runs once even when threads race here. A failure is remembered too, so
  // later calls reach stop() without trying again.
  static const bool ok = [] { return curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK; }();
  if (!ok) stop("libcurl could not be initialised");
}

// Set at the start of Worker::run(). Waiting on a worker thread would block the loop that has to
// finish the wait, so refuse_runtime_thread() tests this first.
thread_local bool t_on_worker = false;

// "GET http://host/path": the operation named in errors, without the query
// (which may carry a key).
std::string operation_name(const Request& r) {
  std::string_view url = r.url;
  const auto q = url.find_first_of("?#");
  if (q != std::string_view::npos) url = url.substr(0, q);
  return fmt::format("{} {}", r.method, url);
}

// scheme://host:port, lower-cased: the key of the per-host cap.
std::string host_key(std::string_view url) {
  const auto s = url.find("://");
  std::string_view rest = s == std::string_view::npos ? url : url.substr(s + 3);
  const auto e = rest.find_first_of("/?#");
  std::string key(url.substr(0, s == std::string_view::npos ? 0 : s + 3));
  key += rest.substr(0, e);
  return ascii_lower(key);
}

bool scheme_ok(std::string_view url) {
  return ascii_iequal(url.substr(0, 7), "http://") || ascii_iequal(url.substr(0, 8), "https://");
}

// One request, shared by the thread in send() and the worker. The easy handle keeps raw pointers
// into it (error buffer, callback data, request body), so it must stay at one address and outlive
// the handle's use; shared ownership lets a cancelled caller leave while the worker still holds
// it.
struct Transfer {
  Completion done;
  // Set on the calling thread before submission, read-only afterwards.
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::string name;     // for error texts
  std::string cap_key;  // client id and host
  std::size_t cap = 8;
  std::size_t max_body = 0;
  Clock::duration read_timeout{};
  std::string request_body;
  char errbuf[CURL_ERROR_SIZE] = {};
  // Worker-owned while in flight.
  bool connected = false;
  bool headers_done = false;
  bool over_limit = false;
  Clock::time_point last_activity{};
  Response response;
  // The outcome, written once before done.finish().
  std::optional<NetError> error;

  // The handle goes first because it still refers to the header list.
  ~Transfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }
};

// libcurl passes one complete header line per call, without a terminating null. Returning a count
// other than len makes libcurl fail the transfer, which is how the size limit stops it.
size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.substr(0, 5) == "HTTP/") {
    // A new status line (after a 1xx, the final one) starts a new block.
    t->response.headers.clear();
    t->headers_done = false;
    // The digits after the first space are the status: "HTTP/1.1 200 OK" gives 200. It is needed
    // now, because the lines that follow are judged by it.
    const auto sp = line.find(' ');
    unsigned code = 0;
    if (sp != std::string_view::npos)
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i)
        code = code * 10 + static_cast<unsigned>(line[i] - '0');
    t->response.status = static_cast<std::uint16_t>(code);
    return len;
  }
  if (line.empty()) {
    // The blank line ends a header block. After a 1xx block the real reply is still to come, so
    // the flag stays false; complete() relies on it to tell a broken body from a missing reply.
    if (t->response.status >= 200) t->headers_done = true;
    return len;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  // Refuses a body announced as too large before reading it. A length that is not a plain number
  // is not judged here; on_body() still counts the bytes that arrive.
  if (t->response.status >= 200) {
    if (ascii_iequal(name, "content-length")) {
      std::uint64_t n_body = 0;
      bool digits = !value.empty();
      for (char c : value) {
        // Growth stops once n_body reaches UINT64_MAX / 10, so a very long row of digits cannot
        // wrap round to a small length.
        if (c < '0' || c > '9')
          digits = false;
        else if (n_body < (UINT64_MAX / 10))
          n_body = n_body * 10 + static_cast<unsigned>(c - '0');
      }
      if (digits && n_body > t->max_body) {
        t->over_limit = true;
        return 0;
      }
    }
  }
  t->response.headers.emplace_back(std::string(name), std::string(value));
  return len;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  t->last_activity = Clock::now();
  // Tested before appending, so the stored body stays within max_body: with a limit of 100 and 90
  // bytes held, a chunk of 11 is refused whole.
  if (t->response.body.size() + len > t->max_body) {
    t->over_limit = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

// Runs when the connection is ready and the request is about to be sent. The read time-out counts
// from here; connecting has its own limit, set in configure().
int on_prereq(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_activity = Clock::now();
  return CURL_PREREQFUNC_OK;
}

struct Timer {
  Clock::time_point at;
  std::shared_ptr<Completion> c;
};

class Worker {
 public:
  Worker() {
    multi_ = curl_multi_init();
    if (multi_ == nullptr) stop("the download runtime could not be built: curl_multi_init failed");
    curl_multi_setopt(multi_, CURLMOPT_PIPELINING, long{CURLPIPE_NOTHING});
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, long{64});
    // Started from the constructor body, when multi_ is set and the other members are initialised,
    // since run() uses them at once.
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "kavora-sources");
    thread_.detach();  // lives until the process ends
  }

  void submit(std::shared_ptr<Transfer> t) {
    post([&] { incoming_.push_back(std::move(t)); });
  }
  void abort(std::shared_ptr<Transfer> t) {
    post([&] { aborts_.push_back(std::move(t)); });
  }
  void add_timer(Timer timer) {
    post([&] { timers_in_.push_back(std::move(timer)); });
  }

 private:
  // Runs f under the lock, then wakes the worker. curl_multi_wakeup may be called from another
  // thread, and if the worker is not polling yet, its next poll returns at once, so the new entry
  // does not wait out a full sleep.
  template <class F>
  void post(F&& f) {
    {
      std::lock_guard<std::mutex> l(m_);
      f();
    }
    curl_multi_wakeup(multi_);
  }

  // The error must be stored before done.finish(), because the waiting thread reads the outcome as
  // soon as its wait returns.
  void finish(const std::shared_ptr<Transfer>& t, std::optional<NetError> err) {
    t->error = std::move(err);
    t->done.finish();
  }

  void start_or_queue(std::shared_ptr<Transfer> t) {
    // Counts the transfers in the multi handle for this client and host. With a cap of 8, a ninth
    // goes to waiting_ and starts when remove() frees a place.
    auto& n = in_flight_[t->cap_key];
    if (n >= t->cap) {
      waiting_[t->cap_key].push_back(std::move(t));
      return;
    }
    const CURLMcode rc = curl_multi_add_handle(multi_, t->easy);
    if (rc != CURLM_OK) {
      finish(t, NetError{fmt::format("{} ({})", curl_multi_strerror(rc), t->name)});
      return;
    }
    ++n;
    // Resets the stall clock, so time spent in the waiting queue is not counted as silence.
    t->last_activity = Clock::now();
    active_.emplace(t->easy, std::move(t));
  }

  // Takes a transfer out of the multi handle (closing its connection when it
  // is incomplete) and starts the next one waiting for its host.
  std::shared_ptr<Transfer> remove(CURL* easy) {
    // The handle must be in active_, as the lookup is not checked. The returned pointer keeps the
    // transfer, and with it the easy handle, alive for the caller to finish.
    auto it = active_.find(easy);
    std::shared_ptr<Transfer> t = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(multi_, easy);
    auto f = in_flight_.find(t->cap_key);
    // The count drops before the next transfer is started, or start_or_queue() would still see a
    // full host and queue it again. Entries that reach zero are erased so the map does not grow
    // with past hosts.
    if (--f->second == 0) in_flight_.erase(f);
    auto w = waiting_.find(t->cap_key);
    if (w != waiting_.end()) {
      std::shared_ptr<Transfer> next = std::move(w->second.front());
      w->second.pop_front();
      if (w->second.empty()) waiting_.erase(w);
      start_or_queue(std::move(next));
    }
    return t;
  }

  void complete(CURL* easy, CURLcode code) {
    // Removal comes first and may start a waiting transfer. The handle stays valid for
    // curl_easy_getinfo below because t still owns it.
    std::shared_ptr<Transfer> t = remove(easy);
    if (code == CURLE_OK) {
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      t->response.status = static_cast<std::uint16_t>(status);
      finish(t, std::nullopt);
      return;
    }
    // Must precede the headers_done test: a limit hit in on_body() comes after the headers and
    // would otherwise be returned as a response with a broken body.
    if (t->over_limit) {
      finish(t, NetError{fmt::format("the reply body exceeds the limit of {} bytes ({})", t->max_body, t->name)});
      return;
    }
    // The error buffer usually holds more detail than the generic text for the code, which serves
    // when the buffer is empty.
    const std::string what = t->errbuf[0] != '\0' ? std::string(t->errbuf) : curl_easy_strerror(code);
    // A time-out is excluded, so it ends in an error even when the headers had arrived.
    if (t->headers_done && code != CURLE_OPERATION_TIMEDOUT) {
      // The reply arrived but its body broke off: the caller decides.
      t->response.body_error = fmt::format("{} ({})", what, t->name);
      finish(t, std::nullopt);
      return;
    }
    finish(t, NetError{fmt::format("{} ({})", what, t->name)});
  }

  void run() {
    t_on_worker = true;
    for (;;) {
      try {
        step();
      } catch (...) {
        // A failed allocation inside one round: the transfers stay where
        // they are and the next round tries again.
      }
    }
  }

  // One round of the loop. New work is moved out under the lock and handled after it is released,
  // so callers of post() do not wait for network work.
  void step() {
    std::vector<std::shared_ptr<Transfer>> incoming, aborts;
    {
      std::lock_guard<std::mutex> l(m_);
      incoming.swap(incoming_);
      aborts.swap(aborts_);
      for (auto& t : timers_in_) timers_.push_back(std::move(t));
      timers_in_.clear();
    }
    for (auto& t : aborts) {
      // An active transfer is taken out of libcurl, which frees its place for the next one; a
      // waiting one only leaves its host's queue.
      if (active_.count(t->easy) != 0) {
        remove(t->easy);
      } else {
        auto w = waiting_.find(t->cap_key);
        if (w != waiting_.end()) {
          auto& q = w->second;
          q.erase(std::remove(q.begin(), q.end(), t), q.end());
          if (q.empty()) waiting_.erase(w);
        }
      }
      finish(t, NetError{"cancelled"});
    }
    for (auto& t : incoming) start_or_queue(std::move(t));

    int running = 0;
    curl_multi_perform(multi_, &running);
    int left = 0;
    // Drains the finished transfers. The handle and result are passed by value because msg is no
    // longer valid once remove() takes the handle out.
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) complete(msg->easy_handle, msg->data.result);
    }

    // Stalled transfers: connected, and nothing received for the read time-out.
    const auto now = Clock::now();
    // Upper bound for the sleep, one second ahead; read deadlines and timers below pull it closer.
    auto next = now + std::chrono::seconds(1);
    // Handles are collected first, because remove() erases from active_ and may insert the next
    // waiting transfer, which would upset the loop over the map.
    std::vector<CURL*> stalled;
    for (auto& [easy, t] : active_) {
      if (!t->connected) continue;
      const auto due = t->last_activity + t->read_timeout;
      if (due <= now)
        stalled.push_back(easy);
      else
        next = std::min(next, due);
    }
    for (CURL* easy : stalled) {
      std::shared_ptr<Transfer> t = remove(easy);
      const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t->read_timeout).count();
      finish(t, NetError{fmt::format("read time-out: no data received for {} ms ({})", ms, t->name)});
    }

    // Pauses.
    std::vector<Timer> keep;
    // Due timers wake their waiters; the rest move to keep, which then replaces the list.
    for (auto& tm : timers_) {
      if (tm.at <= now)
        tm.c->finish();
      else {
        next = std::min(next, tm.at);
        keep.push_back(std::move(tm));
      }
    }
    timers_.swap(keep);

    long curl_ms = -1;
    curl_multi_timeout(multi_, &curl_ms);
    // The cast drops fractions, so one is added: 2.7 ms left becomes 3, not 2. Waking just before
    // the deadline would cause needless extra rounds.
    auto wait_ms = std::chrono::duration_cast<std::chrono::milliseconds>(next - now).count() + 1;
    // A negative value means libcurl has no timer of its own; zero asks to be driven again at
    // once.
    if (curl_ms >= 0) wait_ms = std::min<long long>(wait_ms, curl_ms);
    if (wait_ms < 0) wait_ms = 0;
    // Returns on socket activity, on a wake-up from post(), or when the time is up.
    curl_multi_poll(multi_, nullptr, 0, static_cast<int>(wait_ms), nullptr);
  }

  CURLM* multi_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  // These two lists and timers_in_ are shared with calling threads and guarded by m_; step()
  // empties them.
  std::vector<std::shared_ptr<Transfer>> incoming_, aborts_;
  std::vector<Timer> timers_in_;
  // Worker-only.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> active_;
  std::unordered_map<std::string, std::size_t> in_flight_;
  // First come, first served per cap key. A queue is erased when it becomes empty, which lets
  // remove() take the front without a test.
  std::unordered_map<std::string, std::deque<std::shared_ptr<Transfer>>> waiting_;
  std::vector<Timer> timers_;
};

class Runtime {
 public:
  Runtime() : workers_{std::make_unique<Worker>(), std::make_unique<Worker>()} {}
  // Client ids are spread by parity: 0, 2, 4 use the first worker and 1, 3, 5 the second.
  Worker& worker(std::uint64_t client) { return *workers_[client % 2]; }

 private:
  std::unique_ptr<Worker> workers_[2];
};

// The runtime of this process. A fork child finds the parent's pointer
// cleared and builds its own (the parent's threads do not exist there and
// its connections belong to the parent); the old runtime is left untouched.
pthread_mutex_t g_runtime_mu = PTHREAD_MUTEX_INITIALIZER;
Runtime* g_runtime = nullptr;

// Holding the mutex across the fork means no other thread is halfway through building the runtime
// when the child's copy is taken.
void atfork_prepare() { pthread_mutex_lock(&g_runtime_mu); }
void atfork_parent() { pthread_mutex_unlock(&g_runtime_mu); }
void atfork_child() {
  g_runtime_mu = PTHREAD_MUTEX_INITIALIZER;
  g_runtime = nullptr;
}

Runtime& runtime() {
  static const bool hooked = [] { return pthread_atfork(atfork_prepare, atfork_parent, atfork_child) == 0; }();
  (void)hooked;
  curl_init_once();
  pthread_mutex_lock(&g_runtime_mu);
  // Releases the mutex on return and also when building the Runtime throws.
  struct Unlock {
    ~Unlock() { pthread_mutex_unlock(&g_runtime_mu); }
  } unlock;
  if (g_runtime == nullptr) g_runtime = new Runtime();  // never freed: its threads run to the end
  return *g_runtime;
}

std::atomic<std::uint64_t> g_next_client{0};

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(HttpSettings s) : s_(std::move(s)), id_(g_next_client.fetch_add(1)) {}

  // Checks and configures the request on the calling thread, then hands it to the worker and
  // blocks. From submit() until the wait returns, the worker owns the transfer's state, so nothing
  // here may touch the response or the easy handle.
  Result<Response, NetError> send(const Request& request, const CancelToken& token) override {
    token.check();
    refuse_runtime_thread();
    auto t = std::make_shared<Transfer>();
    t->name = operation_name(request);
    if (!scheme_ok(request.url)) return Err(NetError{fmt::format("the URL scheme is not http or https ({})", t->name)});
    for (const auto& [k, v] : request.headers) {
      const std::string bad = check_header_value(k, v);
      if (!bad.empty()) return Err(NetError{fmt::format("{} ({})", bad, t->name)});
    }
    curl_init_once();
    t->easy = curl_easy_init();
    if (t->easy == nullptr) return Err(NetError{fmt::format("curl_easy_init failed ({})", t->name)});
    t->cap_key = fmt::format("{}|{}", id_, host_key(request.url));
    t->cap = std::max<std::size_t>(s_.max_host_connections, 1);
    t->max_body = s_.max_body;
    t->read_timeout = s_.read_timeout;
    if (const std::string err = configure(*t, request); !err.empty())
      return Err(NetError{fmt::format("{} ({})", err, t->name)});

    Worker& w = runtime().worker(id_);
    w.submit(t);
    // False means cancelled. The abort is only posted, and the exception leaves without waiting
    // for it; the worker's own pointer keeps the transfer alive until then.
    if (!t->done.wait(token)) {
      w.abort(t);
      throw Cancelled();
    }
    if (t->error) return Err(std::move(*t->error));
    return std::move(t->response);
  }

  void pause(std::chrono::nanoseconds duration, const CancelToken& token) override { runtime_pause(duration, token); }

 private:
  std::string configure(Transfer& t, const Request& r) {
    CURL* e = t.easy;
    bool ok = true;
    // The first failure makes ok false and skips the later options, so one test after a group of
    // calls covers them together.
    auto set = [&](CURLoption o, auto v) { ok = ok && curl_easy_setopt(e, o, v) == CURLE_OK; };
    set(CURLOPT_URL, r.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_PATH_AS_IS, 1L);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_SSL_VERIFYPEER, 1L);
    set(CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s_.ca_file.empty()) set(CURLOPT_CAINFO, s_.ca_file.c_str());
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<long long>(s_.connect_timeout.count(), 1)));
    if (s_.http_1_1_only) set(CURLOPT_HTTP_VERSION, long{CURL_HTTP_VERSION_1_1});
    set(CURLOPT_ERRORBUFFER, t.errbuf);
    set(CURLOPT_PRIVATE, static_cast<void*>(&t));
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, static_cast<void*>(&t));
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&t));
    set(CURLOPT_PREREQFUNCTION, &on_prereq);
    set(CURLOPT_PREREQDATA, static_cast<void*>(&t));
    if (!ok) return "the request could not be set up";
    for (const auto& [k, v] : r.headers) {
      // libcurl sends a header with an empty value when it is written "Name;", whereas "Name:"
      // would remove that header.
      const std::string line = v.empty() ? k + ";" : k + ": " + v;
      t.header_list = curl_slist_append(t.header_list, line.c_str());
    }
    if (r.method == "GET") {
      set(CURLOPT_HTTPGET, 1L);
    } else {
      // libcurl does not copy CURLOPT_POSTFIELDS, so the body needs a copy that lives as long as
      // the transfer.
      t.request_body = r.body;
      // Without a value this removes the "Expect: 100-continue" header libcurl may add, and with
      // it the wait for an interim reply.
      t.header_list = curl_slist_append(t.header_list, "Expect:");
      if (r.method == "POST") {
        set(CURLOPT_POST, 1L);
      } else {
        set(CURLOPT_CUSTOMREQUEST, r.method.c_str());
      }
      // A POST sets its body even when empty, so that length 0 is sent and libcurl does not turn
      // to its read callback for data.
      if (!r.body.empty() || r.method == "POST") {
        set(CURLOPT_POSTFIELDS, t.request_body.c_str());
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.request_body.size()));
      }
    }
    if (t.header_list != nullptr) set(CURLOPT_HTTPHEADER, t.header_list);
    if (!ok) return "the request could not be set up";
    return {};
  }

  HttpSettings s_;
  std::uint64_t id_;
};

}  // namespace

// Builds the runtime ahead of the first request; a later call finds the existing one.
void start_runtime() { (void)runtime(); }

bool on_runtime_thread() noexcept { return t_on_worker; }

void refuse_runtime_thread() {
  if (t_on_worker) stop("cannot wait on the download runtime from one of its own threads");
}

// Sleeps as a timer on worker 0, so the wait ends early on cancellation. A zero or negative
// duration returns after the checks. The Completion is shared because, after a cancel, the timer
// stays with the worker until it falls due.
void runtime_pause(std::chrono::nanoseconds duration, const CancelToken& token) {
  token.check();
  refuse_runtime_thread();
  if (duration <= std::chrono::nanoseconds::zero()) return;
  auto c = std::make_shared<Completion>();
  runtime().worker(0).add_timer(Timer{Clock::now() + std::chrono::duration_cast<Clock::duration>(duration), c});
  if (!c->wait(token)) throw Cancelled();
}

std::shared_ptr<Transport> curl_transport(HttpSettings settings) {
  return std::make_shared<CurlTransport>(std::move(settings));
}

}  // namespace kavora::net
