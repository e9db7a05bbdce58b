/*
 * Answers requests from a queue filled beforehand and keeps a log of what was asked. A call to
 * send logs the request, then takes the next queued result, falling back to the handler and
 * finally to an error. One mutex guards the queue, its cursor, the handler and the log.
 */
#include "net/scripted.hpp"

namespace kavora::net {

void ScriptedTransport::reply(std::uint16_t status, std::string body, Headers headers) {
  Response r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  reply(std::move(r));
}

void ScriptedTransport::reply(Response response) {
  std::lock_guard<std::mutex> l(m_);
  queue_.emplace_back(std::move(response));
}

void ScriptedTransport::fail(std::string text) {
  std::lock_guard<std::mutex> l(m_);
  queue_.emplace_back(Err(NetError{std::move(text)}));
}

void ScriptedTransport::set_handler(Handler h) {
  std::lock_guard<std::mutex> l(m_);
  handler_ = std::move(h);
}

Result<Response, NetError> ScriptedTransport::send(const Request& request, const CancelToken& token) {
  token.check();
  Handler h;
  {
    std::lock_guard<std::mutex> l(m_);
    events_.push_back(Event{false, request, {}});
    // Answered replies stay in the queue and only the cursor moves, so a reply added later still
    // comes before the handler.
    if (next_ < queue_.size()) return queue_[next_++];
    h = handler_;
  }
  // Runs on a copy with the lock released, so a handler may call reply() or events() without
  // deadlocking.
  if (h) return h(request);
  return Err(NetError{"no scripted reply for " + request.url});
}

void ScriptedTransport::pause(std::chrono::nanoseconds duration, const CancelToken& token) {
  token.check();
  std::lock_guard<std::mutex> l(m_);
  events_.push_back(Event{true, {}, duration});
}

std::vector<ScriptedTransport::Event> ScriptedTransport::events() const {
  std::lock_guard<std::mutex> l(m_);
  return events_;
}

std::vector<Request> ScriptedTransport::requests() const {
  std::lock_guard<std::mutex> l(m_);
  std::vector<Request> out;
  for (const auto& e : events_)
    if (!e.is_pause) out.push_back(e.request);
  return out;
}

}  // namespace kavora::net
