/*
 * Shared plumbing for the REST clients. A request goes through `fetch`, which sends it with `send`
 * and hands a non-success reply to the caller's mapper; `rate_limit_or_http` is one such mapper
 * and builds on `error_reply`. Decoded bars then go through `settle_bars`, which works on indices
 * into the caller's vector and moves the atoms once, at the end. The functions keep no state
 * between calls.
 */
#include "sources/rest.hpp"

#include <algorithm>
#include <chrono>
#include <limits>

#include "net/text.hpp"
#include "util/text.hpp"

namespace kavora::sources {

std::int64_t system_clock_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

namespace rest {

SourceResult<net::Response> send(const net::HttpClient& client, const net::Request& request,
                                 const net::CancelToken& token) {
  auto resp = client.send(request, token);
  if (!resp) return Err(SourceError::network(std::move(resp.error().text)));
  return std::move(*resp);
}

SourceResult<net::Response> fetch(const net::HttpClient& client, const net::Request& request,
                                  const net::CancelToken& token, ErrorMapper map) {
  auto resp = send(client, request, token);
  // The mapper runs only when a reply arrived; a Network error from `send` has no response to map
  // and is returned as it is.
  if (resp && !resp->success()) return Err(map(*resp));
  return resp;
}

ErrorReply error_reply(const net::Response& response) {
  ErrorReply e;
  e.status = response.status;
  e.wait = net::retry_after_ms(response.header("retry-after"));
  if (!response.body_error) e.body = net::lossy_utf8(response.body);
  return e;
}

SourceError rate_limit_or_http(const net::Response& response) {
  ErrorReply e = error_reply(response);
  if (e.status == 429) return SourceError::rate_limited(e.wait.value_or(0));
  return SourceError::http(e.status, std::move(e.body));
}

void RowCells::assign(const Json& row) {
  // clear() keeps the vector's capacity, so refilling for rows of similar length seldom allocates.
  cells.clear();
  is_array = row.is_array();
  if (!is_array) {
    cells.push_back(Cell::of(row));
    return;
  }
  for (const Json& v : row) cells.push_back(Cell::of(v));
}

SourceResult<std::string> path_segment(std::string_view symbol, std::string_view what) {
  if (symbol.empty() || symbol == "." || symbol == "..")
    return Err(SourceError::unknown_symbol(text::debug_str(symbol) + " is not a " + std::string(what)));
  return net::percent_encode_segment(symbol);
}

Status read_text(const Json& j, std::string& out) {
  if (!j.is_string()) return fail(json::invalid_type(j, "a string"));
  out = j.get<std::string>();
  return {};
}

Status read_opt_text(const Json& j, std::optional<std::string>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  if (!j.is_string()) return fail(json::invalid_type(j, "a string"));
  out = j.get<std::string>();
  return {};
}

const char* find_token(std::span<const IntervalToken> table, Interval interval) noexcept {
  for (const IntervalToken& row : table)
    if (row.unit == interval.unit && row.n == interval.n) return row.token;
  return nullptr;
}

void settle_bars(std::vector<Atom>& atoms, Timestamp since, std::optional<Timestamp> until, BarOrder order,
                 std::span<const std::uint8_t> forming) {
  // Each atom must have its time set, since it is read here without a check.
  const auto time_of = [&](std::size_t i) { return atoms[i].time->ms; };
  // Flags go by the atom's original position, which is why the sorting below moves indices and not
  // atoms. A list shorter than `atoms` leaves the rest unmarked.
  const auto is_forming = [&](std::size_t i) { return i < forming.size() && forming[i] != 0; };
  std::vector<std::size_t> idx;
  idx.reserve(atoms.size());
  for (std::size_t i = 0; i < atoms.size(); ++i)
    if (time_of(i) >= since.ms && (!until || time_of(i) < until->ms)) idx.push_back(i);
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t a, std::size_t b) { return time_of(a) < time_of(b); });
  // One bar per time: `pick` holds the chosen index, `first` where its time first arrived.
  struct Kept {
    std::size_t pick, first;
  };
  std::vector<Kept> kept;
  kept.reserve(idx.size());
  for (std::size_t k = 0; k < idx.size();) {
    std::size_t end = k + 1;
    while (end < idx.size() && time_of(idx[end]) == time_of(idx[k])) ++end;
    // The sort is stable: idx[k] is the first of its time to arrive.
    std::size_t pick = idx[k];
    // Stops at the first bar not forming: flags 1, 0, 0 pick the second bar, while 1, 1 leave the
    // first in place.
    for (std::size_t j = k + 1; j < end && is_forming(pick); ++j)
      if (!is_forming(idx[j])) pick = idx[j];
    kept.push_back({pick, idx[k]});
    k = end;
  }
  // Times 2000, 1000, 2000 are kept as 1000 (first 1) and 2000 (first 0); sorting by `first` gives
  // 2000, 1000.
  if (order == BarOrder::Received)
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.first < b.first; });
  std::vector<Atom> out;
  out.reserve(kept.size());
  // Groups share no index, so no atom is moved from twice.
  for (const Kept& k : kept) out.push_back(std::move(atoms[k.pick]));
  atoms = std::move(out);
}

std::int64_t floor_div(std::int64_t a, std::int64_t b) noexcept {
  const std::int64_t q = a / b;
  // Division truncates toward zero: -7 / 2 gives q = -3 with remainder -1, the signs differ, so
  // the result is -4. `b` must not be 0.
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

std::int64_t sat_add(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  // A sum overflows only when both operands have the same sign, so the sign of `b` gives the
  // direction.
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? INT64_MAX : INT64_MIN;
  return r;
}

std::int64_t sat_mul(std::int64_t a, std::int64_t b) noexcept {
  std::int64_t r = 0;
  if (__builtin_mul_overflow(a, b, &r)) return ((a < 0) != (b < 0)) ? INT64_MIN : INT64_MAX;
  return r;
}

double nan() noexcept { return std::numeric_limits<double>::quiet_NaN(); }

}  // namespace rest
}  // namespace kavora::sources
