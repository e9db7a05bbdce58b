#pragma once
// A fake service of tests/fakes run as `python3 -m tests.fakes.serve NAME`,
// with its control paths (faults, log, configuration) reached over HTTP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "net/http.hpp"
#include "util/json.hpp"
#include "util/stop.hpp"

namespace kavora::testing {

// The checkout: KAVORA_SOURCE_DIR, else the first folder above the test
// executable that holds tests/fakes/serve.py.
inline std::filesystem::path source_dir() {
  if (const char* env = std::getenv("KAVORA_SOURCE_DIR")) return env;
  auto p = std::filesystem::read_symlink("/proc/self/exe").parent_path();
  for (; !p.empty() && p != p.root_path(); p = p.parent_path())
    if (std::filesystem::exists(p / "tests/fakes/serve.py")) return p;
  stop("cannot find tests/fakes/serve.py above the test executable; set KAVORA_SOURCE_DIR");
}

class FakeProcess {
 public:
  explicit FakeProcess(std::string service, bool tls = false) {
    char tmpl[] = "/tmp/kavora-fake-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) stop("mkdtemp failed");
    dir_ = tmpl;
    const std::string port_file = (dir_ / "port").string();
    const std::string tls_dir = (dir_ / "tls").string();
    const std::string src = source_dir().string();
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(src.c_str()) != 0) _exit(127);
      if (tls)
        execlp("python3", "python3", "-m", "tests.fakes.serve", service.c_str(), "--port-file", port_file.c_str(),
               "--tls-dir", tls_dir.c_str(), static_cast<char*>(nullptr));
      else
        execlp("python3", "python3", "-m", "tests.fakes.serve", service.c_str(), "--port-file", port_file.c_str(),
               static_cast<char*>(nullptr));
      _exit(127);
    }
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(port_file)) {
      if (std::chrono::steady_clock::now() > until) stop("the fake server did not start");
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::ifstream(port_file) >> port_;
    if (tls) ca_file_ = tls_dir + "/ca.pem";
    base_ = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
    control_url_ = base_;
  }
  ~FakeProcess() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      waitpid(pid_, &st, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FakeProcess(const FakeProcess&) = delete;
  FakeProcess& operator=(const FakeProcess&) = delete;

  const std::string& url() const { return base_; }
  int port() const { return port_; }
  const std::string& ca_file() const { return ca_file_; }

  // The schedule (a JSON list of faults), replacing the previous one.
  void faults(const std::string& json_list) { post("/__fake/faults", json_list); }
  void reset() { post("/__fake/reset", "{}"); }
  void config(const std::string& json_object) { post("/__fake/config", json_object); }
  Json log() { return get("/__fake/log"); }
  Json info(const std::string& query) { return get("/__fake/info?" + query); }

 private:
  net::HttpClient& control() {
    if (!control_) {
      net::HttpSettings s;
      s.ca_file = ca_file_;
      control_.emplace(s);
    }
    return *control_;
  }
  Json call(net::Request r) {
    auto resp = control().send(r, net::CancelToken());
    if (!resp) stop("fake control: " + resp.error().text);
    if (resp->status != 200) stop("fake control: status " + std::to_string(resp->status));
    return Json::parse(resp->body);
  }
  void post(const std::string& path, const std::string& body) {
    net::Request r;
    r.method = "POST";
    r.url = control_url_ + path;
    r.body = body;
    r.headers = {{"Content-Type", "application/json"}};
    call(std::move(r));
  }
  Json get(const std::string& path) {
    net::Request r;
    r.url = control_url_ + path;
    return call(std::move(r));
  }

  std::filesystem::path dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  std::string base_, control_url_, ca_file_;
  std::optional<net::HttpClient> control_;
};

// A loopback port with nothing listening.
inline int closed_port() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    stop("closed_port: bind failed");
  close(fd);
  return ntohs(a.sin_port);
}

}  // namespace kavora::testing
