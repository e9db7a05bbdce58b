/*
 * Gives table tests a client whose replies are queued through t and whose requests are read back
 * from it; atoms() turns plain millisecond numbers into timestamps and runs the call at once.
 */
#pragma once
// A provider client wired to a scripted transport, for the table tests.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/scripted.hpp"
#include "sources/mod.hpp"

namespace kavora::sources::scripted {

template <class Client>
struct ScriptedFixture {
  // Shared with the client's HttpClient, so replies queued here are the ones it gets.
  std::shared_ptr<net::ScriptedTransport> t = std::make_shared<net::ScriptedTransport>();
  Client c;
  std::string symbol;
  explicit ScriptedFixture(std::string sym) : symbol(std::move(sym)) {
    c.base_url = "http://fake.invalid";
    c.client = net::HttpClient(t);
  }
  SourceResult<std::vector<Atom>> atoms(Interval iv, std::int64_t since, std::optional<std::int64_t> until) {
    std::optional<Timestamp> u;
    if (until) u = Timestamp(*until);
    return c.atoms(symbol, iv, Timestamp(since), u).run();
  }
};

inline std::vector<std::int64_t> times_ms(const std::vector<Atom>& atoms) {
  std::vector<std::int64_t> out;
  for (const Atom& a : atoms) out.push_back(a.time->ms);
  // Each atom must carry a time, as it is dereferenced unchecked.
  return out;
}

}  // namespace kavora::sources::scripted
