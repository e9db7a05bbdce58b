/*
 * Fetches price bars from Yahoo's chart endpoint and turns them into atoms. `Yahoo::atoms` builds
 * a task that checks the interval, converts the time range to whole seconds, sends the request and
 * reads the body through `yahoo_parse` and `read_chart` into a `ChartResponse`. `decode_result`
 * then pairs the timestamps with the parallel quote lists and applies the adjustment if asked, and
 * `settle_bars` trims the outcome to the requested range. Errors named in the reply's own JSON go
 * through `map_chart_error`, whether the HTTP status was a success or not.
 */
#include "sources/yahoo.hpp"

#include <cmath>

#include "net/text.hpp"

namespace kavora::sources {

// The overlay carries the close that the candle does not: the raw one beside adjusted candles, the
// adjusted one beside raw candles. Both schemas are built once, so atoms from separate calls share
// the same pointer. `decode_result` supplies one value per atom, matching the single column.
const SchemaPtr& yahoo_schema(bool adjusted) {
  static const SchemaPtr kAdjusted = [] {
    market::SchemaBuilder b;
    b.add_typed("raw_close", market::OverlayType::Real);
    return std::move(b).finish();
  }();
  static const SchemaPtr kRaw = [] {
    market::SchemaBuilder b;
    b.add_typed("adj_close", market::OverlayType::Real);
    return std::move(b).finish();
  }();
  return adjusted ? kAdjusted : kRaw;
}

namespace yahoo {

// Intervals match by unit and count, not by length: 60 minutes gives "60m" and 1 hour gives "1h",
// while 2 hours has no row and gives nullptr.
const char* interval_token(Interval iv) noexcept {
  static constexpr rest::IntervalToken kTokens[] = {{Unit::Minute, 1, "1m"},   {Unit::Minute, 2, "2m"},
                                                    {Unit::Minute, 5, "5m"},   {Unit::Minute, 15, "15m"},
                                                    {Unit::Minute, 30, "30m"}, {Unit::Minute, 60, "60m"},
                                                    {Unit::Minute, 90, "90m"}, {Unit::Hour, 1, "1h"},
                                                    {Unit::Day, 1, "1d"},      {Unit::Day, 5, "5d"},
                                                    {Unit::Week, 1, "1wk"},    {Unit::Month, 1, "1mo"},
                                                    {Unit::Month, 3, "3mo"}};
  return rest::find_token(kTokens, iv);
}

std::string percent_encode_path_segment(std::string_view text) { return net::percent_encode_segment(text); }

namespace {

// A list whose entries are numbers or null (a null list is an error).
Status yahoo_values(const Json& j, Values& out) {
  auto arr = json::to_array(j);
  if (!arr) return fail(arr.error());
  out.clear();
  out.reserve((*arr)->size());
  for (const Json& v : **arr) {
    if (v.is_null()) {
      // A null keeps its place as an empty entry. Dropping it would shift the later values against
      // the timestamps: [1.5, null, 2] must stay three long.
      out.emplace_back();
    } else if (v.is_number()) {
      out.emplace_back(v.get<double>());
    } else {
      return fail(json::invalid_type(v, "f64"));
    }
  }
  return {};
}

template <class F>
Status yahoo_list(const Json& j, F&& each) {
  auto arr = json::to_array(j);
  if (!arr) return fail(arr.error());
  for (const Json& v : **arr) KAVORA_TRY(each(v));
  return {};
}

Status yahoo_quote(const Json& j, ChartQuote& q) {
  static constexpr json::FieldSpec kFields[] = {
      {"open", false}, {"high", false}, {"low", false}, {"close", false}, {"volume", false}};
  // Same order as `kFields`, because the field index selects the list; a change to one needs the
  // same change in the other.
  Values* lists[] = {&q.open, &q.high, &q.low, &q.close, &q.volume};
  return json::read_record(j, "ChartQuote", kFields,
                           [&](std::size_t i, const Json& v) { return yahoo_values(v, *lists[i]); });
}

Status yahoo_indicators(const Json& j, ChartResult& r) {
  static constexpr json::FieldSpec kFields[] = {{"quote", true}, {"adjclose", false}};
  static constexpr json::FieldSpec kAdj[] = {{"adjclose", false}};
  return json::read_record(j, "ChartIndicators", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) return yahoo_list(v, [&](const Json& e) { return yahoo_quote(e, r.quote.emplace_back()); });
    return yahoo_list(v, [&](const Json& e) {
      // The reference stays valid because this entry is read completely before the next
      // emplace_back can move the vector's elements.
      Values& out = r.adjclose.emplace_back();
      return json::read_record(e, "ChartAdjclose", kAdj,
                               [&](std::size_t, const Json& a) { return yahoo_values(a, out); });
    });
  });
}

Status yahoo_result(const Json& j, ChartResult& r) {
  static constexpr json::FieldSpec kFields[] = {{"timestamp", false}, {"indicators", true}};
  return json::read_record(j, "ChartResult", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 1) return yahoo_indicators(v, r);
    return yahoo_list(v, [&](const Json& t) -> Status {
      auto s = json::to_i64(t);
      if (!s) return fail(s.error());
      r.timestamp.push_back(*s);
      return {};
    });
  });
}

Status yahoo_error(const Json& j, YahooError& e) {
  static constexpr json::FieldSpec kFields[] = {{"code", true}, {"description", true}};
  return json::read_record(j, "YahooError", kFields, [&](std::size_t i, const Json& v) {
    return rest::read_text(v, i == 0 ? e.code : e.description);
  });
}

// A parsed reply body as a ChartResponse, or nothing.
std::optional<ChartResponse> yahoo_parse(const std::string& body) {
  // Both kinds of failure become nullopt and their texts are dropped: `map_http_error` falls back
  // to the plain HTTP error, and `atoms` reports a fixed message.
  auto parsed = parse_reply(body);
  if (!parsed) return std::nullopt;
  auto chart = read_chart(*parsed);
  if (!chart) return std::nullopt;
  return std::move(*chart);
}

// NaN stands for a null entry as well as for an index past the end, so a short or absent adjclose
// list needs no check of its own.
double yahoo_at(const Values& v, std::size_t i) { return i < v.size() && v[i] ? *v[i] : rest::nan(); }

}  // namespace

Result<ChartResponse> read_chart(const Json& body) {
  ChartResponse out;
  static constexpr json::FieldSpec kTop[] = {{"chart", true}};
  static constexpr json::FieldSpec kChart[] = {{"result", false}, {"error", false}};
  const Status st = json::read_record(body, "ChartResponse", kTop, [&](std::size_t, const Json& chart) {
    return json::read_record(chart, "Chart", kChart, [&](std::size_t i, const Json& v) -> Status {
      // A null member counts as absent. With "error": null the optional stays unset, which is what
      // callers test to tell a good reply from a failed one.
      if (v.is_null()) return {};
      if (i == 0) return yahoo_list(v, [&](const Json& r) { return yahoo_result(r, out.result.emplace_back()); });
      return yahoo_error(v, out.error.emplace());
    });
  });
  if (!st) return Err(st.error());
  return out;
}

SourceError map_chart_error(YahooError error) {
  if (error.code == "Not Found") return SourceError::unknown_symbol(std::move(error.description));
  return SourceError::decode("yahoo error " + error.code + ": " + error.description);
}

SourceError map_http_error(const net::Response& response) {
  rest::ErrorReply e = rest::error_reply(response);
  // Decided by the status before the body is looked at, so a 429 stays a rate limit whatever its
  // body says.
  if (e.status == 429) return SourceError::rate_limited(e.wait.value_or(0));
  // A failed status may still carry a chart error, and that is more precise: a 404 whose code is
  // "Not Found" becomes an unknown symbol and not a bare HTTP error.
  if (auto chart = yahoo_parse(e.body); chart && chart->error) return map_chart_error(std::move(*chart->error));
  return SourceError::http(e.status, std::move(e.body));
}

SourceResult<std::vector<Atom>> decode_result(ChartResult result, bool adjusted) {
  if (result.quote.empty()) return Err(SourceError::decode("indicators.quote empty"));
  const ChartQuote& q = result.quote.front();
  // Static so that the reference `adj` has something lasting to bind to when the reply has no
  // adjusted closes.
  static const Values kNoAdj;
  const Values& adj = result.adjclose.empty() ? kNoAdj : result.adjclose.front();
  const std::size_t n = result.timestamp.size();
  // The lists are parallel and indexed together below, so a shorter one would be read past its
  // end. The adjusted closes are left out of the check because `yahoo_at` handles a missing entry.
  if (q.open.size() != n || q.high.size() != n || q.low.size() != n || q.close.size() != n || q.volume.size() != n)
    return Err(SourceError::decode(
        "quote array length mismatch: times=" + std::to_string(n) + ", open=" + std::to_string(q.open.size()) +
        ", high=" + std::to_string(q.high.size()) + ", low=" + std::to_string(q.low.size()) +
        ", close=" + std::to_string(q.close.size()) + ", volume=" + std::to_string(q.volume.size())));
  const SchemaPtr& schema = yahoo_schema(adjusted);
  std::vector<Atom> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // One missing value drops the whole bar, so the result can be shorter than the list of
    // timestamps.
    if (!q.open[i] || !q.high[i] || !q.low[i] || !q.close[i] || !q.volume[i]) continue;
    double o = *q.open[i], h = *q.high[i], l = *q.low[i], c = *q.close[i], v = *q.volume[i];
    const double a = yahoo_at(adj, i);
    double extra = a;
    if (adjusted) {
      // Taken before `c` is replaced below. When no factor can be formed the bar stays raw, and
      // raw_close then equals its close.
      extra = c;
      if (std::isfinite(a) && std::isfinite(c) && c != 0.0) {
        // With open 100, high 110, low 90, close 100, volume 1000 and adjusted close 50, the
        // factor is 0.5. The bar becomes 50, 55, 45, 50 with volume 2000, so close times volume is
        // still 100000.
        const double f = a / c;
        o *= f;
        h *= f;
        l *= f;
        c = a;
        // An adjusted close of 0 makes the factor 0; the prices become 0 and the volume is left as
        // it was, since dividing would give infinity or NaN.
        if (f != 0.0) v /= f;
      }
    }
    Atom atom;
    atom.candle = market::Candle{o, h, l, c, v};
    // Seconds to milliseconds. The saturating product pins an absurd timestamp to the end of the
    // range, where plain signed overflow would be undefined.
    atom.time = Timestamp(rest::sat_mul(result.timestamp[i], 1000));
    std::vector<market::OverlaySlot> values;
    values.emplace_back(extra);
    atom.overlays.emplace(schema, std::move(values));
    out.push_back(std::move(atom));
  }
  return out;
}

}  // namespace yahoo

namespace {

net::HttpClient yahoo_client() {
  net::HttpSettings s;
  s.http_1_1_only = true;
  try {
    return net::HttpClient(s);
  } catch (const std::exception&) {
    stop("failed to build Yahoo HTTP client");
  }
}

}  // namespace

Yahoo::Yahoo() : client(yahoo_client()) {}

SourceTask<std::vector<Atom>> Yahoo::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                           std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  // The task captures copies of the members it uses and an owned string of the symbol, because
  // `symbol` is only a view of the caller's text.
  return SourceTask<std::vector<Atom>>([base = base_url, ua = user_agent, sym = std::string(symbol), client = client,
                                        adjusted = adjusted, clock = clock, interval, since,
                                        until](const net::CancelToken& token) -> Out {
    const char* token_text = yahoo::interval_token(interval);
    // Refused before a request is built, so an unsupported interval costs no network call.
    if (token_text == nullptr) return Err(SourceError::unsupported_interval(interval));
    // Whole seconds, truncated toward zero, never below 0.
    const std::int64_t p1 = since.ms / 1000 < 1 ? 0 : since.ms / 1000;
    std::int64_t p2 = 0;
    if (until) {
      // `until` is exclusive, so the last second asked for is the one before it: 10000 ms gives 9.
      // Below 2000 ms the result is held at 0.
      p2 = until->ms / 1000 < 2 ? 0 : until->ms / 1000 - 1;
    } else {
      // The clock is read when the task runs, not when it was created.
      const std::int64_t now = clock() / 1000;
      p2 = now < 1 ? 0 : now;
    }
    // An empty range is an empty success without a request: `since` and `until` both at 5000 ms
    // give 5 and 4.
    if (p2 < p1) return std::vector<Atom>{};
    net::Request req = net::Request::get(base, "/v8/finance/chart/" + yahoo::percent_encode_path_segment(sym),
                                         {{"interval", token_text},
                                          {"period1", std::to_string(p1)},
                                          {"period2", std::to_string(p2)},
                                          {"includePrePost", "false"},
                                          {"events", "div,split"}});
    req.headers.emplace_back("User-Agent", ua);
    auto resp = rest::fetch(client, req, token, &yahoo::map_http_error);
    if (!resp) return Err(std::move(resp).error());
    if (resp->body_error) return Err(SourceError::decode("chart JSON: " + *resp->body_error));
    // Tested separately because `yahoo_parse` would reject such a body as well, but without saying
    // why.
    if (auto deep = too_deep(resp->body, "chart JSON")) return Err(std::move(*deep));
    auto chart = yahoo::yahoo_parse(resp->body);
    if (!chart) return Err(SourceError::decode("chart JSON: error decoding response body"));
    // Looked at before the results, since a reply with a success status can still report an error,
    // and that says more than "chart.result missing".
    if (chart->error) return Err(yahoo::map_chart_error(std::move(*chart->error)));
    if (chart->result.empty()) return Err(SourceError::decode("chart.result missing"));
    // If there are several results, the last one is used; the check above makes sure there is one.
    auto atoms = yahoo::decode_result(std::move(chart->result.back()), adjusted);
    // The service answers in whole seconds and may add the bar of `until`
    // (or repeat one): the bars of [since, until), each once, as sent.
    if (atoms) rest::settle_bars(*atoms, since, until, rest::BarOrder::Received);
    return atoms;
  });
}

}  // namespace kavora::sources
