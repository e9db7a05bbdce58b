/*
 * Fetches Binance spot bars and tradable symbols over REST and turns the JSON into atoms and
 * names. Both public calls return a task holding copies of the settings, and its work runs when it
 * is given a cancel token. For bars, read_row_page feeds each page to a KlineSink, which decodes
 * row by row onto the result list; the loop then trims that page in place and takes the next start
 * time from the last bar kept. Overlay values are matched by position, so decode_row and
 * binance_schema must agree on their order. Non-success replies go through map_http_error.
 */
#include "sources/binance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "net/text.hpp"

namespace kavora::sources {

// The key order is the slot order decode_row fills, so adding or moving a key means changing both.
// The static is built on first use, and the reference stays valid for later callers.
const SchemaPtr& binance_schema() {
  static const SchemaPtr schema = [] {
    market::SchemaBuilder b;
    for (const char* key : {"quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume"})
      b.add_typed(key, market::OverlayType::Real);
    return std::move(b).finish();
  }();
  return schema;
}

// Case matters in these tokens: "1m" is a minute and "1M" a month. A count outside the lists, such
// as 10 minutes, leaves its switch and reaches the final nullptr, which atoms() reports as
// unsupported before sending a request.
const char* binance_interval_token(Interval iv) noexcept {
  switch (iv.unit) {
    case Unit::Minute:
      switch (iv.n) {
        case 1: return "1m";
        case 3: return "3m";
        case 5: return "5m";
        case 15: return "15m";
        case 30: return "30m";
      }
      break;
    case Unit::Hour:
      switch (iv.n) {
        case 1: return "1h";
        case 2: return "2h";
        case 4: return "4h";
        case 6: return "6h";
        case 8: return "8h";
        case 12: return "12h";
      }
      break;
    case Unit::Day:
      if (iv.n == 1) return "1d";
      if (iv.n == 3) return "3d";
      break;
    case Unit::Week:
      if (iv.n == 1) return "1w";
      break;
    case Unit::Month:
      if (iv.n == 1) return "1M";
      break;
  }
  return nullptr;
}

namespace {

constexpr std::string_view kKline = "kline";

// A short row or an unreadable value costs only this overlay, while a bad price or volume in
// decode_row fails the whole row.
double overlay_num(const RowView& row, std::size_t pos, std::string_view name) {
  if (row.cells.size() <= pos) return std::numeric_limits<double>::quiet_NaN();
  auto r = parse_num_str(row.cells[pos], name, kKline);
  return r ? *r : std::numeric_limits<double>::quiet_NaN();
}

// Decodes each row of a page into the list; the first bad row's error ends it.
class KlineSink final : public RowSink {
 public:
  KlineSink(std::vector<Atom>& out, const SchemaPtr& schema) : out_(out), schema_(schema) {}
  std::optional<SourceError> row(const RowView& row) override {
    auto a = decode_row(row, schema_);
    if (!a) return std::move(a).error();
    out_.push_back(std::move(*a));
    return std::nullopt;
  }

 private:
  // Rows land directly in the caller's list; both the list and the schema must outlive the sink.
  std::vector<Atom>& out_;
  const SchemaPtr& schema_;
};

Result<std::string, std::string> read_record_text(const Json& j, std::string_view field) {
  if (!j.is_string()) return Err(json::invalid_type(j, "a string"));
  return j.get<std::string>();
}

}  // namespace

SourceResult<Atom> decode_row(const RowView& row, const SchemaPtr& schema) {
  if (!row.is_array) return Err(SourceError::decode("kline is not a JSON array"));
  const auto& c = row.cells;
  if (c.size() < 6)
    return Err(SourceError::decode("kline row has " + std::to_string(c.size()) + " fields, expected at least 6"));
  // The parser may deliver the time as a signed or an unsigned cell. An unsigned one is taken only
  // up to INT64_MAX, so the cast cannot turn it into a negative time.
  std::int64_t open_time = 0;
  if (c[0].kind == Cell::Kind::Int) {
    open_time = c[0].i;
  } else if (c[0].kind == Cell::Kind::Uint && c[0].u <= static_cast<std::uint64_t>(INT64_MAX)) {
    open_time = static_cast<std::int64_t>(c[0].u);
  } else {
    return Err(SourceError::decode("kline openTime is not an integer"));
  }
  double ohlcv[5];
  static constexpr const char* kNames[] = {"open", "high", "low", "close", "volume"};
  // Cell 0 is the open time, so the names are shifted by one: k = 3 reads cell 4 as "close".
  for (std::size_t k = 0; k < 5; ++k) {
    auto r = parse_num_str(c[k + 1], kNames[k], kKline);
    if (!r) return Err(std::move(r).error());
    ohlcv[k] = *r;
  }
  // Index 8 needs at least 9 cells. Only a JSON number counts here; text gives NaN, unlike the
  // other three overlays, which go through parse_num_str.
  const double n_trades = c.size() >= 9 && c[8].is_number() ? c[8].number() : std::numeric_limits<double>::quiet_NaN();
  std::vector<market::OverlaySlot> values;
  values.reserve(4);
  values.emplace_back(overlay_num(row, 7, "quote_volume"));
  values.emplace_back(n_trades);
  values.emplace_back(overlay_num(row, 9, "taker_buy_base_volume"));
  values.emplace_back(overlay_num(row, 10, "taker_buy_quote_volume"));
  Atom a;
  a.candle = market::Candle{ohlcv[0], ohlcv[1], ohlcv[2], ohlcv[3], ohlcv[4]};
  a.time = Timestamp(open_time);
  a.overlays.emplace(schema, std::move(values));
  return a;
}

// Tree form of the decoder above. A value that is not an array is passed on with is_array false,
// so that error is worded in one place.
SourceResult<Atom> decode_row(const Json& row, const SchemaPtr& schema) {
  std::vector<Cell> cells;
  if (!row.is_array()) {
    cells.push_back(Cell::of(row));
    return decode_row(RowView{false, cells}, schema);
  }
  for (const Json& v : row) cells.push_back(Cell::of(v));
  return decode_row(RowView{true, cells}, schema);
}

// Rate limiting is decided by status alone, before the body is parsed. A body that could not be
// read counts as empty, fails to parse and ends as an Http error that still carries the status.
SourceError map_http_error(const net::Response& response) {
  const std::uint16_t status = response.status;
  const auto wait = net::retry_after_ms(response.header("retry-after"));
  std::string body = response.body_error ? std::string() : net::lossy_utf8(response.body);
  if (status == 429 || status == 418) return SourceError::rate_limited(wait.value_or(0));
  if (auto parsed = json::parse_unique_keys(body)) {
    static constexpr json::FieldSpec kFields[] = {{"code", true}, {"msg", true}};
    std::int64_t code = 0;
    std::string msg;
    const Status st = json::read_record(*parsed, "BinanceError", kFields, [&](std::size_t i, const Json& v) -> Status {
      if (i == 0) {
        auto r = json::to_i64(v);
        if (!r) return fail(r.error());
        code = *r;
      } else {
        auto r = read_record_text(v, "msg");
        if (!r) return fail(r.error());
        msg = std::move(*r);
      }
      return {};
    });
    // The code can be stored before "msg" turns out not to be text; testing st keeps such a
    // half-read record from counting as an unknown symbol.
    if (st && code == -1121) return SourceError::unknown_symbol(std::move(msg));
  }
  return SourceError::http(status, std::move(body));
}

Binance::Binance() : client(net::HttpSettings{}) {}

SourceTask<std::vector<Atom>> Binance::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                             std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  // The symbol is copied into a string because the task may run after the caller's text is gone;
  // the settings are copied so that later changes to the object do not reach it.
  return SourceTask<std::vector<Atom>>([base = base_url, sym = std::string(symbol), client = client, pause = pause,
                                        limit = page_limit, interval, since,
                                        until](const net::CancelToken& token) -> Out {
    const char* token_text = binance_interval_token(interval);
    if (token_text == nullptr) return Err(SourceError::unsupported_interval(interval));
    const SchemaPtr& schema = binance_schema();
    std::vector<Atom> atoms;
    // A bounded range holds at most one bar per interval: the list is sized
    // once, so it is not copied while it grows (memory follows the atoms;
    // pages untouched by bars are never resident).
    if (until && until->ms > since.ms) {
      // A month has no fixed length, so the shortest, 28 days, is used and the estimate errs high.
      // The span is subtracted unsigned because far-apart bounds would overflow a signed value.
      // Ten hours of 1h bars reserve 10 + 1 = 11 atoms; the cap is 4194304.
      const std::int64_t len = interval.unit == Unit::Month ? 28 * Interval::unit_ms(Unit::Day) : *interval.length_ms();
      const auto span = static_cast<std::uint64_t>(until->ms) - static_cast<std::uint64_t>(since.ms);
      atoms.reserve(static_cast<std::size_t>(
          std::min<std::uint64_t>(span / static_cast<std::uint64_t>(len) + 1, std::uint64_t{1} << 22)));
    }
    std::int64_t cursor = since.ms;
    const std::int64_t end = until ? until->ms : INT64_MAX;
    bool first = true;
    for (;;) {
      if (cursor >= end) break;
      if (!first) client.pause(pause, token);
      first = false;
      net::Pairs q{{"symbol", sym},
                   {"interval", token_text},
                   {"startTime", std::to_string(cursor)},
                   {"limit", std::to_string(limit)}};
      // `until` is exclusive but the service includes endTime, hence one millisecond less: 7200000
      // is sent as 7199999, which leaves out the bar opening at `until`.
      if (until) q.emplace_back("endTime", std::to_string(until->ms == INT64_MIN ? until->ms : until->ms - 1));
      const net::Request req = net::Request::get(base, "/api/v3/klines", q);
      auto resp = client.send(req, token);
      if (!resp) return Err(SourceError::network(std::move(resp.error().text)));
      if (!resp->success()) return Err(map_http_error(*resp));
      if (resp->body_error) return Err(SourceError::decode("kline JSON: " + *resp->body_error));
      const std::size_t before = atoms.size();
      KlineSink sink(atoms, schema);
      PageOutcome page = read_row_page(resp->body, sink);
      if (page.json_error) return Err(SourceError::decode("kline JSON: " + *page.json_error));
      if (page.row_error) return Err(std::move(*page.row_error));
      // Rows before the cursor were asked for already (a page served
      // again, a row out of order): each bar is kept once, in time order,
      // and none at or after `until`.
      std::size_t kept = before;
      // With cursor 100, times 90, 100, 100, 110 leave 100 and 110: 90 lies before the cursor and
      // the second 100 is not later than the last bar kept. That last bar may belong to an earlier
      // page.
      for (std::size_t i = before; i < atoms.size(); ++i) {
        const std::int64_t t = atoms[i].time->ms;
        if (t < cursor || (until && t >= until->ms) || (kept > 0 && t <= atoms[kept - 1].time->ms)) continue;
        if (kept != i) atoms[kept] = std::move(atoms[i]);
        ++kept;
      }
      // Counted before the erase, because the end test below needs the number of rows the service
      // sent. Otherwise a full page with one dropped row would pass for the last page.
      const std::size_t received = atoms.size() - before;
      atoms.erase(atoms.begin() + static_cast<std::ptrdiff_t>(kept), atoms.end());
      const std::size_t rows = kept - before;
      // Without a new bar the cursor could not move and the same request would repeat. Past this
      // test atoms.back() is a bar of this page.
      if (rows == 0) break;
      const std::int64_t last = atoms.back().time->ms;
      // The next page starts one millisecond after the last open time, so that bar is not asked
      // for again; the step stops at INT64_MAX instead of overflowing.
      const std::int64_t next = last == INT64_MAX ? last : last + 1;
      if (next <= cursor) break;
      cursor = next;
      if (received < limit) break;
    }
    return atoms;
  });
}

SourceTask<std::vector<std::string>> Binance::tickers() const {
  using Out = SourceResult<std::vector<std::string>>;
  return SourceTask<std::vector<std::string>>([base = base_url, client = client](const net::CancelToken& token) -> Out {
    const net::Request req = net::Request::get(base, "/api/v3/exchangeInfo");
    auto resp = client.send(req, token);
    if (!resp) return Err(SourceError::network(std::move(resp.error().text)));
    if (!resp->success()) return Err(map_http_error(*resp));
    if (resp->body_error) return Err(SourceError::decode("exchangeInfo JSON: " + *resp->body_error));
    auto parsed = json::parse_unique_keys(resp->body);
    if (!parsed) return Err(SourceError::decode("exchangeInfo JSON: " + parsed.error()));
    std::vector<std::string> out;
    static constexpr json::FieldSpec kInfo[] = {{"symbols", true}};
    static constexpr json::FieldSpec kSymbol[] = {{"symbol", true}, {"status", true}};
    const Status st = json::read_record(*parsed, "ExchangeInfo", kInfo, [&](std::size_t, const Json& list) -> Status {
      auto arr = json::to_array(list);
      if (!arr) return fail(arr.error());
      for (const Json& s : **arr) {
        std::string symbol, status;
        // Index i follows the order of kSymbol. One entry that cannot be read fails the whole call
        // rather than being left out of the list.
        KAVORA_TRY(json::read_record(s, "ExchangeSymbol", kSymbol, [&](std::size_t i, const Json& v) -> Status {
          auto r = read_record_text(v, i == 0 ? "symbol" : "status");
          if (!r) return fail(r.error());
          (i == 0 ? symbol : status) = std::move(*r);
          return {};
        }));
        if (status == "TRADING") out.push_back(std::move(symbol));
      }
      return {};
    });
    if (!st) return Err(SourceError::decode("exchangeInfo JSON: " + st.error()));
    std::stable_sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace kavora::sources
