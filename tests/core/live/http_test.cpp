// The REST sender against a loopback server that answers each connection
// with scripted raw bytes (or holds it open without a word).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "live/venue/rest.hpp"

namespace kavora::live {
namespace {

// Answers one connection with `reply` (nothing, and holds it, when `stall`).
class RawServer {
 public:
  // The socket is bound and listening before the thread starts, so the port is known when the
  // constructor returns and a client that connects before accept runs waits in the backlog.
  RawServer(std::string reply, bool stall = false) : reply_(std::move(reply)), stall_(stall) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below; tests running
    // side by side cannot collide on a fixed number.
    a.sin_port = 0;
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // One connection is accepted and then the thread ends, so a test needs a new server for each
    // request it wants answered.
    thread_ = std::thread([this] {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      ::recv(c, buf, sizeof buf, 0);
      // A stalled connection stays open until the destructor sets done_; polling every 10 ms keeps
      // the later join short.
      if (stall_) {
        while (!done_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      } else {
        ::send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    });
  }
  // The order matters: done_ ends a stalled answer, and shutdown wakes an accept that no client
  // ever reached (on Linux). Without these two the join could wait forever.
  ~RawServer() {
    done_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  // The text before the port is 17 characters long, and RefusedAndStalled cuts the port out at
  // that offset.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string reply_;
  bool stall_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the test's thread writes it while the server thread reads it.
  std::atomic<bool> done_{false};
  std::thread thread_;
};

std::string reply(int status, const std::string& body, bool close_early = false) {
  // With close_early the header promises 50 bytes more than are sent, so the client sees the
  // connection close in the middle of the body.
  const std::size_t declared = close_early ? body.size() + 50 : body.size();
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(declared) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// Loopback never goes through a proxy, whatever the environment names.
const bool kNoProxy = [] {
  ::setenv("no_proxy", "127.0.0.1,localhost", 1);
  ::setenv("NO_PROXY", "127.0.0.1,localhost", 1);
  // Returning a value lets the lambda initialise a namespace-scope constant, which sets both
  // variables during static initialisation, ahead of the tests' requests.
  return true;
}();

std::string outcome(const JsonResult& r) { return r ? "json " + json::compact(*r) : r.error().display(); }

TEST(HttpCore, Outcomes) {
  // An empty 200 body is a success holding null, while a body of blanks is a decode error. In the
  // 500 row the byte 0xff is not valid UTF-8 and comes back as U+FFFD.
  const std::tuple<std::string, std::string> rows[] = {
      {reply(200, ""), "json null"},
      {reply(200, "  "), "decode error: "},  // prefix: the reader's message follows
      {reply(200, R"( {"a":1} )"), R"(json {"a":1})"},
      {reply(200, R"({"a":1} x)"), "decode error: "},
      {reply(404, "<html>no</html>"), "http 404: <html>no</html>"},
      {reply(500,
             "a\xff"
             "b"),
       "http 500: a\xef\xbf\xbd"
       "b"},
      {reply(200, R"({"a":1)", true), "network error: "},
  };
  for (const auto& [raw, want] : rows) {
    RawServer s(raw);
    HttpCore core(s.url() + "//", {});
    const std::string got = outcome(core.public_get("/p", {}));
    // The comparison stops at the length of want, so rows ending in ": " check the kind of error
    // and leave the rest of the message open.
    EXPECT_EQ(got.substr(0, want.size()), want) << raw;
  }
}

TEST(HttpCore, RefusedAndStalled) {
  int port;
  {
    // This server exists to obtain a port that was free a moment ago. Once the scope closes
    // nothing listens there, and the next connect is refused.
    RawServer s(reply(200, ""));
    port = std::stoi(s.url().substr(17));
    HttpCore warm(s.url(), {});
    (void)warm.public_get("/", {});
  }
  HttpCore refused("http://127.0.0.1:" + std::to_string(port), {});
  auto r = refused.public_get("/p", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, LiveError::Kind::Network);

  RawServer stall("", true);
  net::HttpSettings settings;
  settings.read_timeout = std::chrono::milliseconds(500);
  HttpCore core(stall.url(), settings);
  const auto t0 = std::chrono::steady_clock::now();
  auto s = core.public_get("/p", {});
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().display(), "network error: no data received for 500 ms (read time-out)");
  // The server never answers, so only the time-out can end the call: the
  // bound guards a hang, far above the 500 ms.
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_TRUE(s.error().unclear());
}

// A line feed in a header value would start a new header line. The request is refused before
// sending, and the local flag is what makes such an error a definite failure, not an unclear one.
TEST(HttpCore, HeaderWithControlByteFailsLocally) {
  HttpCore core("http://127.0.0.1:9", {});
  HttpRequest req;
  req.url = "http://127.0.0.1:9/";
  req.headers = {{"X", "a\nb"}};
  auto r = core.send(req);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().local);
}

}  // namespace
}  // namespace kavora::live
