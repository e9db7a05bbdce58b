#pragma once
// The connection settings every provider and venue client carries: one place
// for the defaults, copied into each client when it is built.
#include <chrono>
#include <cstddef>
#include <string>

namespace kavora::net {

struct HttpSettings {
  // Time allowed to establish a connection (TCP and TLS).
  std::chrono::milliseconds connect_timeout{10'000};
  // Time allowed with no byte received, before the headers or inside the body.
  std::chrono::milliseconds read_timeout{30'000};
  // Largest body read into memory; a longer reply ends the transfer.
  std::size_t max_body = std::size_t{256} << 20;
  // Connections one client keeps open to one host at once.
  std::size_t max_host_connections = 8;
  // Certificate bundle to verify peers against; empty means the system store.
  std::string ca_file;
  // Speak HTTP/1.1 only (no HTTP/2 negotiation).
  bool http_1_1_only = false;
};

}  // namespace kavora::net
