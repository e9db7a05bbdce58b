#pragma once
// An in-memory transport for tests: replies given in advance (or by a
// handler), every request and pause recorded, no time passing.
#include <functional>
#include <mutex>
#include <vector>

#include "net/http.hpp"

namespace kavora::net {

class ScriptedTransport final : public Transport {
 public:
  struct Event {
    bool is_pause = false;
    Request request;                   // a request sent
    std::chrono::nanoseconds pause{};  // a pause taken
  };
  using Handler = std::function<Result<Response, NetError>(const Request&)>;

  // The reply to the next request not yet answered, in order.
  void reply(std::uint16_t status, std::string body, Headers headers = {});
  void reply(Response response);
  void fail(std::string text);
  // Answers every request once the queued replies are used up.
  void set_handler(Handler h);

  Result<Response, NetError> send(const Request& request, const CancelToken& token) override;
  void pause(std::chrono::nanoseconds duration, const CancelToken& token) override;

  std::vector<Event> events() const;
  std::vector<Request> requests() const;

 private:
  mutable std::mutex m_;
  std::vector<Result<Response, NetError>> queue_;
  std::size_t next_ = 0;
  Handler handler_;
  std::vector<Event> events_;
};

}  // namespace kavora::net
