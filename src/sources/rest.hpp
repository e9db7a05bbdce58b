#pragma once
// What the REST clients of OKX, Kraken, Coinbase, Yahoo and CoinGecko share:
// the clock that stands in for an absent end, sending a request, the parts of
// a non-success reply, rows read out of a parsed reply, and integer helpers.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"
#include "sources/mod.hpp"
#include "sources/rows.hpp"

namespace kavora::sources {

// The current time in Unix milliseconds. Clients that read the time (an
// absent `until`) hold one, the system clock by default, so tests fix it.
using WallClock = std::function<std::int64_t()>;
std::int64_t system_clock_ms();

namespace rest {

// Sends the request; no response at all is Network with the client's text.
SourceResult<net::Response> send(const net::HttpClient& client, const net::Request& request,
                                 const net::CancelToken& token);

// Sends the request and keeps only a success: no response is Network, any
// other status the error `map` makes of the reply.
using ErrorMapper = SourceError (*)(const net::Response&);
SourceResult<net::Response> fetch(const net::HttpClient& client, const net::Request& request,
                                  const net::CancelToken& token, ErrorMapper map);

// A non-success reply as the error mappings read it: the advised wait of its
// "retry-after" header (absent or unusable: nothing) and its body as text
// (empty when the body could not be read).
struct ErrorReply {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> wait;
  std::string body;
};
ErrorReply error_reply(const net::Response& response);
// 429 RateLimited with the wait (or 0), every other status Http with the body.
SourceError rate_limit_or_http(const net::Response& response);

// One JSON value as the cells a row decoder reads.
struct RowCells {
  bool is_array = true;
  std::vector<Cell> cells;
  RowCells() = default;
  explicit RowCells(const Json& row) { assign(row); }
  // Refills the cells (kept from row to row) from another value.
  void assign(const Json& row);
  RowView view() const { return RowView{is_array, cells}; }
};

// A symbol put into a URL path as one percent-encoded segment; "", "." and
// ".." (which would name another path) are refused as UnknownSymbol.
SourceResult<std::string> path_segment(std::string_view symbol, std::string_view what);

// Text reading for records: a string, else "invalid type: ..., expected a string".
Status read_text(const Json& j, std::string& out);
// A string or null (null and absence alike leave `out` empty).
Status read_opt_text(const Json& j, std::optional<std::string>& out);

// One row of a client's interval table: the unit, the multiplier and the
// service's text for it.
struct IntervalToken {
  Unit unit;
  std::uint32_t n;
  const char* token;
};
// The token of the interval, or nullptr when the table has no row for it.
const char* find_token(std::span<const IntervalToken> table, Interval interval) noexcept;

// How a series keeps its bars: ascending by time, or in the order received.
enum class BarOrder : std::uint8_t { Ascending, Received };
// Keeps the bars with time in [since, until) (no upper bound without
// `until`), each time once: of the bars of one time the first not marked
// forming (one flag per atom in `forming`, or none), else the first
// received. In received order each kept bar stands where the first bar of
// its time arrived.
void settle_bars(std::vector<Atom>& atoms, Timestamp since, std::optional<Timestamp> until, BarOrder order,
                 std::span<const std::uint8_t> forming = {});

// Floor division and remainder-free helpers on i64.
std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept;
std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept;
std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept;

// NaN, for values that are absent or unreadable.
double nan() noexcept;

}  // namespace rest
}  // namespace kavora::sources
