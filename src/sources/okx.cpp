/*
 * Downloads OKX spot candles and lists its live instruments, turning replies into atoms or a
 * SourceError. Candle pages are streamed row by row through a sink that decodes and filters them,
 * while the rest of the reply is read as an envelope whose code decides success. The oldest time
 * of a page becomes the cursor of the next request, so paging runs from new to old and the
 * collected bars are settled into ascending order at the end. The instrument list is a single
 * reply parsed as a whole. Both paths share the envelope reader and the error mapping.
 */
#include "sources/okx.hpp"

#include <algorithm>

#include "sources/rest.hpp"

namespace kavora::sources {

// The column order here must match the order in which decode_row() fills its overlay values.
const SchemaPtr& okx_schema() {
  static const SchemaPtr schema = [] {
    market::SchemaBuilder b;
    b.add_typed("vol_ccy", market::OverlayType::Real);
    b.add_typed("quote_volume", market::OverlayType::Real);
    return std::move(b).finish();
  }();
  return schema;
}

namespace okx {

const char* interval_token(Interval iv) noexcept {
  // From six hours up the tokens carry OKX's utc suffix, so that those bars open on UTC
  // boundaries.
  static constexpr rest::IntervalToken kTokens[] = {
      {Unit::Minute, 1, "1m"},   {Unit::Minute, 3, "3m"},    {Unit::Minute, 5, "5m"},   {Unit::Minute, 15, "15m"},
      {Unit::Minute, 30, "30m"}, {Unit::Hour, 1, "1H"},      {Unit::Hour, 2, "2H"},     {Unit::Hour, 4, "4H"},
      {Unit::Hour, 6, "6Hutc"},  {Unit::Hour, 12, "12Hutc"}, {Unit::Day, 1, "1Dutc"},   {Unit::Day, 2, "2Dutc"},
      {Unit::Day, 3, "3Dutc"},   {Unit::Week, 1, "1Wutc"},   {Unit::Month, 1, "1Mutc"}, {Unit::Month, 3, "3Mutc"}};
  return rest::find_token(kTokens, iv);
}

namespace {

constexpr std::string_view kOkxCandle = "candle";

// An unreadable overlay becomes NaN instead of failing the row, unlike the OHLCV values. The
// caller must have checked that pos is within the row.
double okx_overlay(const RowView& row, std::size_t pos, std::string_view name) {
  auto r = parse_num_str(row.cells[pos], name, kOkxCandle);
  return r ? *r : rest::nan();
}

// The envelope every reply comes in: code, msg and the rows of data.
struct OkxEnvelope {
  std::string code;
  std::string msg;
  // Points into the Json given to okx_envelope(), so that value must outlive the envelope. Stays
  // null when data is missing or its rows were already taken out.
  const Json::array_t* data = nullptr;
};

// `rows`: the reply was read with its data rows taken out (null in its place).
Result<OkxEnvelope> okx_envelope(const Json& j, const EnvelopeOutcome* rows = nullptr) {
  // The callback below tells the fields apart by their position in this list, so the two must
  // change together.
  static constexpr json::FieldSpec kFields[] = {{"code", true}, {"msg", false}, {"data", false}};
  OkxEnvelope env;
  const Status st = json::read_record(j, "OkxEnvelope", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) return rest::read_text(v, env.code);
    if (i == 1) return rest::read_text(v, env.msg);
    // A null here is the placeholder left after the rows went to a sink, which the non-empty
    // row_keys shows. Without that sign a null goes through the array conversion like any other
    // value.
    if (rows != nullptr && v.is_null() && !rows->row_keys.empty()) return {};
    auto arr = json::to_array(v);
    if (!arr) return fail(arr.error());
    env.data = *arr;
    return {};
  });
  if (!st) return Err(st.error());
  return env;
}

// A row the service still reports as forming: its `confirm` (position 8) is "0".
bool okx_forming(const RowView& row) {
  // A row too short to have the mark counts as finished.
  if (row.cells.size() <= 8) return false;
  const Cell& c = row.cells[8];
  return (c.kind == Cell::Kind::String && c.s == "0") || (c.is_number() && c.number() == 0.0);
}

// Decodes each candle row, keeps those in [since, upper) with their forming
// marks and notes the oldest time of the page.
class OkxCandleSink final : public RowSink {
 public:
  OkxCandleSink(std::vector<Atom>& out, std::vector<std::uint8_t>& forming, const SchemaPtr& schema, std::int64_t since,
                std::int64_t upper)
      : out_(out), forming_(forming), schema_(schema), since_(since), upper_(upper) {}
  std::optional<SourceError> row(const RowView& row) override {
    auto a = okx::decode_row(row, schema_);
    if (!a) return std::move(a).error();
    const std::int64_t t = a->time->ms;
    // Taken before the range test, so rows outside the range still move the paging cursor and can
    // end the loop.
    oldest = std::min(oldest, t);
    if (t >= since_ && t < upper_) {
      out_.push_back(std::move(*a));
      // Pushed together with the atom: entry i of forming describes atom i, and settling the bars
      // relies on that pairing.
      forming_.push_back(okx_forming(row) ? 1 : 0);
    }
    return std::nullopt;
  }
  std::int64_t oldest = INT64_MAX;

 private:
  std::vector<Atom>& out_;
  std::vector<std::uint8_t>& forming_;
  const SchemaPtr& schema_;
  std::int64_t since_, upper_;
};

// The reply of one request, read as an envelope; `what` names the body in
// decode errors ("candle JSON", "instruments JSON").
SourceResult<Json> okx_body(const net::Response& resp, const std::string& url, std::string_view what) {
  if (resp.body_error) return Err(SourceError::decode(std::string(what) + ": " + *resp.body_error));
  // The nesting depth is checked on the raw text, ahead of the parse.
  if (auto deep = too_deep(resp.body, what)) return Err(std::move(*deep));
  auto parsed = parse_reply(resp.body);
  // The envelope is built here only as a check and then dropped, because its data pointer would
  // refer to the local value. The caller builds it again from the returned Json.
  if (!parsed || !okx_envelope(*parsed))
    return Err(SourceError::decode(std::string(what) + ": error decoding response body for url (" + url + ")"));
  return std::move(*parsed);
}

}  // namespace

// The time and the five OHLCV values are mandatory, and the first unreadable one fails the whole
// row. On success the atom's time is set, which the sink relies on when it dereferences it.
SourceResult<Atom> decode_row(const RowView& row, const SchemaPtr& schema) {
  if (!row.is_array) return Err(SourceError::decode("candle is not a JSON array"));
  const auto& c = row.cells;
  if (c.size() < 6)
    return Err(SourceError::decode("candle row has " + std::to_string(c.size()) + " fields, expected at least 6"));
  auto ts = parse_int_str(c[0], "ts", kOkxCandle);
  if (!ts) return Err(std::move(ts).error());
  double ohlcv[5];
  static constexpr const char* kNames[] = {"open", "high", "low", "close", "volume"};
  for (std::size_t k = 0; k < 5; ++k) {
    // Cell 0 holds the time, so value k sits at k + 1: open at 1, volume at 5.
    auto r = parse_num_str(c[k + 1], kNames[k], kOkxCandle);
    if (!r) return Err(std::move(r).error());
    ohlcv[k] = *r;
  }
  std::vector<market::OverlaySlot> values;
  values.reserve(2);
  // Two values are added whatever the row's length, to match the schema's two columns; a row of 6
  // cells gives NaN for both.
  values.emplace_back(c.size() > 6 ? okx_overlay(row, 6, "vol_ccy") : rest::nan());
  values.emplace_back(c.size() > 7 ? okx_overlay(row, 7, "quote_volume") : rest::nan());
  Atom a;
  a.candle = market::Candle{ohlcv[0], ohlcv[1], ohlcv[2], ohlcv[3], ohlcv[4]};
  a.time = Timestamp(*ts);
  a.overlays.emplace(schema, std::move(values));
  return a;
}

// Wraps the parsed value as cells so that both overloads share one decoder and its checks.
SourceResult<Atom> decode_row(const Json& row, const SchemaPtr& schema) {
  const rest::RowCells cells(row);
  return okx::decode_row(cells.view(), schema);
}

// The candle and ticker tasks pass neither status nor wait for a reply that arrived as a success,
// so an unlisted code then reads as Http 200 and a rate limit as a wait of 0.
SourceError map_api_error(std::string_view code, std::string_view msg, std::uint16_t status,
                          std::optional<std::uint64_t> wait) {
  if (code == "51001") return SourceError::unknown_symbol(std::string(msg));
  if (code == "50011" || code == "50013") return SourceError::rate_limited(wait.value_or(0));
  return SourceError::http(status, "OKX code " + std::string(code) + ": " + std::string(msg));
}

SourceError map_http_error(const net::Response& response) {
  // The service states its code at a failure status too; that code decides.
  if (!response.body_error) {
    if (auto parsed = parse_reply(response.body)) {
      // A body that is no envelope, or one with code "0", falls through to the plain status
      // mapping. A 429 whose code is "51001" becomes UnknownSymbol, not RateLimited.
      if (auto env = okx_envelope(*parsed); env && env->code != "0") {
        const rest::ErrorReply e = rest::error_reply(response);
        return map_api_error(env->code, env->msg, e.status, e.wait);
      }
    }
  }
  return rest::rate_limit_or_http(response);
}

}  // namespace okx

Okx::Okx() : client(net::HttpSettings{}) {}

SourceTask<std::vector<Atom>> Okx::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                         std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  // The settings are captured by value, so changing base_url, pause or page_limit later does not
  // affect a task already created.
  return SourceTask<std::vector<Atom>>([base = base_url, sym = std::string(symbol), client = client, pause = pause,
                                        limit = page_limit, interval, since,
                                        until](const net::CancelToken& token) -> Out {
    // Checked when the task runs, before any request is sent.
    const char* bar = okx::interval_token(interval);
    if (bar == nullptr) return Err(SourceError::unsupported_interval(interval));
    const SchemaPtr& schema = okx_schema();
    std::vector<Atom> atoms;
    std::vector<std::uint8_t> forming;
    const std::int64_t upper = until ? until->ms : INT64_MAX;
    std::optional<std::int64_t> cursor;
    // Without an end the first request has no "after" and starts from the newest bars.
    if (until) cursor = until->ms;
    bool first = true;
    for (;;) {
      // Waits between pages only; the first request goes out at once.
      if (!first) client.pause(pause, token);
      first = false;
      net::Pairs q{{"instId", sym}, {"bar", bar}, {"limit", std::to_string(limit)}};
      if (cursor) q.emplace_back("after", std::to_string(*cursor));
      const net::Request req = net::Request::get(base, "/api/v5/market/history-candles", q);
      auto resp = rest::fetch(client, req, token, &okx::map_http_error);
      if (!resp) return Err(std::move(resp).error());
      if (resp->body_error) return Err(SourceError::decode("candle JSON: " + *resp->body_error));
      if (auto deep = too_deep(resp->body, "candle JSON")) return Err(std::move(*deep));
      // A new sink for each page restarts the oldest time, while atoms and forming keep growing
      // across pages.
      okx::OkxCandleSink sink(atoms, forming, schema, since.ms, upper);
      static constexpr std::string_view kDataPath[] = {"data"};
      EnvelopeOutcome page = read_enveloped_rows(resp->body, kDataPath, sink);
      // After a JSON error the rest of the page is not read as an envelope; the empty error text
      // is never shown, since the next line builds its own message.
      auto env = page.json_error ? Result<okx::OkxEnvelope>(Err(std::string())) : okx::okx_envelope(page.rest, &page);
      if (!env) return Err(SourceError::decode("candle JSON: error decoding response body for url (" + req.url + ")"));
      // The code comes before any row error, so a refusal by the service is reported as such even
      // if its rows could not be decoded.
      if (env->code != "0") return Err(okx::map_api_error(env->code, env->msg));
      if (page.row_error) return Err(std::move(*page.row_error));
      if (page.rows == 0) break;
      const std::int64_t oldest = sink.oldest;
      // A page shorter than the limit is taken as the last one.
      if (page.rows < limit) break;
      // With since 1,000, a full page whose oldest row is 5,000 leads to a request after 5,000;
      // one reaching back to 900 ends the loop, as older rows would be out of range.
      if (oldest <= since.ms) break;
      // The cursor must move strictly back; otherwise the same page could be requested forever.
      if (cursor && oldest >= *cursor) break;
      cursor = oldest;
    }
    // A time served twice (the service's own example has a forming row
    // beside the finished one): the finished row stays.
    rest::settle_bars(atoms, since, until, rest::BarOrder::Ascending, forming);
    return atoms;
  });
}

SourceTask<std::vector<std::string>> Okx::tickers() const {
  using Out = SourceResult<std::vector<std::string>>;
  return SourceTask<std::vector<std::string>>([base = base_url, client = client](const net::CancelToken& token) -> Out {
    const net::Request req = net::Request::get(base, "/api/v5/public/instruments", {{"instType", "SPOT"}});
    auto resp = rest::fetch(client, req, token, &okx::map_http_error);
    if (!resp) return Err(std::move(resp).error());
    const std::string bad = "instruments JSON: error decoding response body for url (" + req.url + ")";
    auto body = okx::okx_body(*resp, req.url, "instruments JSON");
    if (!body) return Err(std::move(body).error());
    // Can be dereferenced unchecked because okx_body() has already read this same value as an
    // envelope. Its data pointer refers into body, which lives until the task returns.
    const okx::OkxEnvelope env = *okx::okx_envelope(*body);
    // The rows must all be instruments before the code is looked at.
    static constexpr json::FieldSpec kInstrument[] = {{"instId", true}, {"state", false}};
    std::vector<std::string> out;
    if (env.data != nullptr) {
      for (const Json& rec : *env.data) {
        std::string id, state;
        const Status st = json::read_record(rec, "Instrument", kInstrument, [&](std::size_t i, const Json& v) {
          return rest::read_text(v, i == 0 ? id : state);
        });
        // One unreadable record fails the whole list instead of being skipped.
        if (!st) return Err(SourceError::decode(bad));
        // An instrument whose state was not given keeps the empty text and is left out.
        if (state == "live") out.push_back(std::move(id));
      }
    }
    if (env.code != "0") return Err(okx::map_api_error(env.code, env.msg));
    std::stable_sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace kavora::sources
