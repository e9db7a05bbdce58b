/*
 * Implements cancellation and blocking waits, plus small URL and header helpers. A waiting thread
 * registers its Completion with the token, sleeps in short slices and runs the token's poll
 * between them. cancel() sets the shared flag and then wakes the registered waiters. Lock order is
 * token mutex first, then a Completion's.
 */
#include "net/http.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>

#include "net/runtime.hpp"
#include "net/text.hpp"

namespace kavora::net {

struct CancelToken::State {
  std::atomic<bool> set{false};
  std::mutex m;
  std::vector<Waiter*> waiters;
  std::function<bool()> poll;
};

CancelToken::CancelToken() : s_(std::make_shared<State>()) {}

void CancelToken::cancel() const {
  // The flag is set before the list is read, so a waiter that registers too late to be notified
  // still sees it.
  s_->set.store(true, std::memory_order_release);
  std::lock_guard<std::mutex> l(s_->m);
  // Briefly taking the waiter's mutex closes the gap between its test of the flag and its sleep,
  // where a notification would be lost. Holding the token's mutex keeps detach() from returning,
  // so the waiter on the other stack stays alive.
  for (Waiter* w : s_->waiters) {
    { std::lock_guard<std::mutex> lc(w->c->m); }
    w->c->cv.notify_all();
  }
}

bool CancelToken::cancelled() const noexcept { return s_->set.load(std::memory_order_acquire); }

void CancelToken::check() const {
  if (cancelled()) throw Cancelled();
}

void CancelToken::set_poll(std::function<bool()> poll) const {
  std::lock_guard<std::mutex> l(s_->m);
  s_->poll = std::move(poll);
}

bool CancelToken::poll() const {
  std::function<bool()> p;
  {
    std::lock_guard<std::mutex> l(s_->m);
    // Copied out so the callback runs unlocked; cancel() takes this same mutex.
    p = s_->poll;
  }
  if (p && p()) cancel();
  return cancelled();
}

void CancelToken::attach(Waiter* w) const {
  std::lock_guard<std::mutex> l(s_->m);
  s_->waiters.push_back(w);
}

void CancelToken::detach(Waiter* w) const {
  std::lock_guard<std::mutex> l(s_->m);
  s_->waiters.erase(std::remove(s_->waiters.begin(), s_->waiters.end(), w), s_->waiters.end());
}

bool Completion::wait(const CancelToken& token) {
  CancelToken::Waiter w{this};
  token.attach(&w);
  bool finished = false;
  {
    std::unique_lock<std::mutex> l(m);
    // cancel() notifies at once; each slice also asks the token's poll.
    while (!done && !token.cancelled()) {
      if (cv.wait_for(l, std::chrono::milliseconds(20), [&] { return done || token.cancelled(); })) break;
      // Must be released, because poll() may call cancel(), which locks this mutex.
      l.unlock();
      token.poll();
      l.lock();
    }
    finished = done;
  }
  token.detach(&w);
  return finished;
}

Transport::~Transport() = default;

std::string join_url(std::string_view base_url, std::string_view path) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string url(base_url);
  url += path;
  return url;
}

Request Request::get(std::string_view base_url, std::string_view path, const Pairs& query) {
  Request r;
  r.url = join_url(base_url, path);
  if (!query.empty()) {
    r.url.push_back('?');
    r.url += form_query(query);
  }
  return r;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (ascii_iequal(k, name)) return std::string_view(v);
  return std::nullopt;
}

HttpClient::HttpClient(HttpSettings settings) : t_(curl_transport(std::move(settings))) {}
HttpClient::HttpClient(std::shared_ptr<Transport> transport) : t_(std::move(transport)) {
  if (!t_) stop("HttpClient needs a transport");
}

}  // namespace kavora::net
