/*
 * Fetches Kraken candles with a single request and lists the pairs that are online. For candles,
 * the rows of the reply go to a KrakenSeriesSink, and read_envelope turns the remaining document
 * into an error list and a result. The error list is checked before the shape of the result and
 * before row errors, so a refusal by the service is reported as such. Bars past the reply's last
 * marker are then dropped and the range is applied. The pair listing uses the same envelope and
 * error check, without a sink.
 */
#include "sources/kraken.hpp"

#include <algorithm>
#include <map>

#include "sources/rest.hpp"

namespace kavora::sources {

// Built once and shared. The key order is the order in which decode_row pushes its values, and the
// static lifetime lets the sink hold a plain reference to the schema.
const SchemaPtr& kraken_schema() {
  static const SchemaPtr schema = [] {
    market::SchemaBuilder b;
    b.add_typed("vwap", market::OverlayType::Real);
    b.add_typed("n_trades", market::OverlayType::Real);
    return std::move(b).finish();
  }();
  return schema;
}

namespace kraken {

// The service's interval text, in minutes: 4 hours is 4 * 60 = 240 and 15 days is 15 * 1440 =
// 21600. An interval outside the table gives nullptr, which atoms turns into an
// unsupported-interval error before any request.
const char* interval_minutes(Interval iv) noexcept {
  static constexpr rest::IntervalToken kMinutes[] = {{Unit::Minute, 1, "1"},   {Unit::Minute, 5, "5"},
                                                     {Unit::Minute, 15, "15"}, {Unit::Minute, 30, "30"},
                                                     {Unit::Hour, 1, "60"},    {Unit::Hour, 4, "240"},
                                                     {Unit::Day, 1, "1440"},   {Unit::Day, 15, "21600"},
                                                     {Unit::Week, 1, "10080"}};
  return rest::find_token(kMinutes, iv);
}

namespace {

constexpr std::string_view kKrakenCandle = "candle";

// One unreadable entry fails the whole list, and with it the envelope.
Status kraken_error_list(const Json& v, std::vector<std::string>& out) {
  auto arr = json::to_array(v);
  if (!arr) return fail(arr.error());
  for (const Json& e : **arr) {
    std::string text;
    KAVORA_TRY(rest::read_text(e, text));
    out.push_back(std::move(text));
  }
  return {};
}

// substr clips to the length of the text, so a text shorter than the prefix compares unequal
// instead of being read past its end.
bool kraken_starts(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

// Seconds to milliseconds, saturating.
std::int64_t kraken_ms(std::int64_t seconds) { return rest::sat_mul(seconds, 1000); }

// The rows of each array member of `result`, decoded, by member name; a
// member's first bad row is kept as its error.
class KrakenSeriesSink final : public RowSink {
 public:
  // Once error is set, no more atoms are added. Those decoded before it remain, so error must be
  // tested before atoms is used.
  struct Series {
    std::vector<Atom> atoms;
    std::optional<SourceError> error;
  };
  explicit KrakenSeriesSink(const SchemaPtr& schema) : schema_(schema) {}
  // operator[] creates the entry even when no row follows, so an empty array still counts as a
  // found series. Map nodes do not move, so at_ stays valid while other names are added. This must
  // run before the first row, as at_ starts out null.
  void begin_rows(std::string_view key) override { at_ = &series[std::string(key)]; }
  // Returns no error even for a bad row. The error is kept in the series instead, so that the
  // envelope's error list can be checked first and a series that goes unused cannot fail the
  // request.
  std::optional<SourceError> row(const RowView& row) override {
    if (at_->error) return std::nullopt;
    auto a = kraken::decode_row(row, schema_);
    if (!a) {
      at_->error = std::move(a).error();
    } else {
      at_->atoms.push_back(std::move(*a));
    }
    return std::nullopt;
  }
  std::map<std::string, Series> series;

 private:
  const SchemaPtr& schema_;
  Series* at_ = nullptr;
};

// The body of a reply as an envelope; `what` names it in decode errors.
SourceResult<KrakenEnvelope> kraken_body(const net::Response& resp, std::string_view what) {
  if (resp.body_error) return Err(SourceError::decode(std::string(what) + ": " + *resp.body_error));
  auto parsed = parse_reply(resp.body);
  if (!parsed) return Err(SourceError::decode(std::string(what) + ": " + parsed.error()));
  auto env = read_envelope(*parsed);
  if (!env) return Err(SourceError::decode(std::string(what) + ": " + env.error()));
  return std::move(*env);
}

}  // namespace

// Both forms allow absent members. Without an error member the list stays empty, which check_error
// takes as success; without a result the callers find no object there and report a decode error.
Result<KrakenEnvelope> read_envelope(const Json& body) {
  KrakenEnvelope env;
  if (body.is_array()) {
    // [error, result]: missing trailing members take their defaults.
    if (body.size() > 2) return Err(json::invalid_length(body.size(), "fewer elements in array"));
    if (!body.empty()) {
      const Status st = kraken_error_list(body[0], env.error);
      if (!st) return Err(st.error());
    }
    if (body.size() > 1) env.result = body[1];
    return env;
  }
  static constexpr json::FieldSpec kFields[] = {{"error", false}, {"result", false}};
  const Status st = json::read_record(body, "KrakenEnvelope", kFields, [&](std::size_t i, const Json& v) -> Status {
    // The index follows kFields: 0 is error, 1 is result.
    if (i == 0) return kraken_error_list(v, env.error);
    env.result = v;
    return {};
  });
  if (!st) return Err(st.error());
  return env;
}

// A non-empty list means failure even if a result came with it. The first recognised entry
// decides: an unrecognised text followed by "EAPI:Rate limit exceeded" still gives a rate-limited
// error.
std::optional<SourceError> KrakenEnvelope::check_error() const {
  if (error.empty()) return std::nullopt;
  for (const std::string& e : error) {
    if (kraken_starts(e, "EQuery:Unknown asset pair")) return SourceError::unknown_symbol(e);
    if (kraken_starts(e, "EAPI:Rate limit exceeded") || kraken_starts(e, "EService:Throttled"))
      return SourceError::rate_limited(0);
  }
  std::string joined;
  for (const std::string& e : error) {
    if (!joined.empty()) joined += ", ";
    joined += e;
  }
  // Kraken reports these failures inside a successful HTTP reply, hence the fixed 200. Entries A
  // and B give "Kraken error A, B".
  return SourceError::http(200, "Kraken error " + joined);
}

SourceResult<Atom> decode_row(const RowView& row, const SchemaPtr& schema) {
  if (!row.is_array) return Err(SourceError::decode("candle is not a JSON array"));
  const auto& c = row.cells;
  // Seven cells are enough because the eighth, the trade count, is optional.
  if (c.size() < 7)
    return Err(SourceError::decode("candle row has " + std::to_string(c.size()) + " fields, expected at least 7"));
  auto secs = parse_int_str(c[0], "time", kKrakenCandle);
  if (!secs) return Err(std::move(secs).error());
  double v[6];
  static constexpr const char* kNames[] = {"open", "high", "low", "close", "vwap", "volume"};
  // Cell 0 is the time, so value k comes from cell k + 1: vwap is cell 5 and lands in v[4], volume
  // is cell 6 and lands in v[5]. The first unreadable value rejects the row.
  for (std::size_t k = 0; k < 6; ++k) {
    auto r = parse_num_str(c[k + 1], kNames[k], kKrakenCandle);
    if (!r) return Err(std::move(r).error());
    v[k] = *r;
  }
  double n_trades = rest::nan();
  // Unlike the prices, a count that is absent or unreadable becomes NaN and the row is kept.
  if (c.size() > 7) {
    auto r = parse_num_str(c[7], "n_trades", kKrakenCandle);
    if (r) n_trades = *r;
  }
  std::vector<market::OverlaySlot> values;
  values.reserve(2);
  values.emplace_back(v[4]);
  values.emplace_back(n_trades);
  Atom a;
  // v[4] is passed over because vwap stands between close and volume in the row; it goes to the
  // overlay instead.
  a.candle = market::Candle{v[0], v[1], v[2], v[3], v[5]};
  a.time = Timestamp(kraken_ms(*secs));
  a.overlays.emplace(schema, std::move(values));
  return a;
}

// Lets a row held as Json share the decoder above. cells must outlive the call, as the view is
// taken from it.
SourceResult<Atom> decode_row(const Json& row, const SchemaPtr& schema) {
  const rest::RowCells cells(row);
  return kraken::decode_row(cells.view(), schema);
}

// An unknown pair is recognised later, by its text in check_error.
SourceError map_http_error(const net::Response& response) { return rest::rate_limit_or_http(response); }

}  // namespace kraken

Kraken::Kraken() : client(net::HttpSettings{}) {}

SourceTask<std::vector<Atom>> Kraken::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                            std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  return SourceTask<std::vector<Atom>>([base = base_url, sym = std::string(symbol), client = client, interval, since,
                                        until](const net::CancelToken& token) -> Out {
    const char* minutes = kraken::interval_minutes(interval);
    if (minutes == nullptr) return Err(SourceError::unsupported_interval(interval));
    const SchemaPtr& schema = kraken_schema();
    // Rounded down to whole seconds, so 1,500 ms is sent as 1. The request has no parameter for
    // until; the exact bounds are applied at the end, by settle_bars.
    const std::int64_t start_s = rest::floor_div(since.ms, 1000);
    const net::Request req =
        net::Request::get(base, "/0/public/OHLC",
                          {{"pair", sym}, {"interval", minutes}, {"since", std::to_string(start_s)}});
    auto resp = rest::fetch(client, req, token, &kraken::map_http_error);
    if (!resp) return Err(std::move(resp).error());
    if (resp->body_error) return Err(SourceError::decode("candle JSON: " + *resp->body_error));
    kraken::KrakenSeriesSink sink(schema);
    static constexpr std::string_view kSeriesPath[] = {"result", "*"};
    EnvelopeOutcome page = read_enveloped_rows(resp->body, kSeriesPath, sink);
    if (page.json_error) return Err(SourceError::decode("candle JSON: " + *page.json_error));
    // The rows arrays were taken out of `result`, which is an object then.
    auto env = kraken::read_envelope(page.rest);
    if (!env) return Err(SourceError::decode("candle JSON: " + env.error()));
    // Comes before the checks on result, because a refused request may carry no result object and
    // would otherwise be reported as a decode error.
    if (auto e = env->check_error()) return Err(std::move(*e));
    const Json& result = env->result;
    if (!result.is_object()) return Err(SourceError::decode("OHLC `result` is not an object"));
    // The time of the last finished bar: an integer, or a text holding one
    // (general clients record it so); bars after it are still forming.
    std::optional<std::int64_t> last;
    // A reply without last keeps its bars uncut here, while a last that cannot be read as an
    // integer fails the request.
    if (auto it = result.find("last"); it != result.end()) {
      auto secs = parse_int_str(Cell::of(*it), "last", "OHLC");
      if (!secs) return Err(std::move(secs).error());
      last = kraken::kraken_ms(*secs);
    }
    const std::string* name = nullptr;
    // Takes the first member other than last without comparing it with sym, since Kraken may
    // answer under its own name for the pair, such as XXBTZUSD for XBTUSD.
    for (const auto& [key, value] : result.items()) {
      if (key == "last") continue;
      name = &key;
      break;
    }
    if (name == nullptr) return Err(SourceError::decode("OHLC `result` carries no candle series"));
    auto series = sink.series.find(*name);
    if (series == sink.series.end()) {
      // The array form keeps its rows in the DOM.
      const Json& value = result.at(*name);
      if (!value.is_array()) return Err(SourceError::decode("OHLC candle series is not an array"));
      series = sink.series.emplace(*name, kraken::KrakenSeriesSink::Series{}).first;
      rest::RowCells cells;
      for (const Json& row : value) {
        cells.assign(row);
        auto a = kraken::decode_row(cells.view(), schema);
        // A bad row can fail at once here, since the envelope's errors have already been checked.
        if (!a) return Err(std::move(a).error());
        series->second.atoms.push_back(std::move(*a));
      }
    }
    // Raised for the chosen series alone; errors kept for other members are ignored.
    if (series->second.error) return Err(std::move(*series->second.error));
    std::vector<Atom> atoms = std::move(series->second.atoms);
    // A bar whose time equals last stays. With last at 1,699,999,200 s, the next hourly bar at
    // 1,700,002,800 s is removed. decode_row sets a time on each atom it returns, so reading it
    // here is valid.
    if (last) std::erase_if(atoms, [&](const Atom& a) { return a.time->ms > *last; });
    // An absent until becomes the largest timestamp, which leaves the upper end open. No clock is
    // needed for it, as last has already cut off the bars still forming.
    rest::settle_bars(atoms, since, until.value_or(Timestamp(INT64_MAX)), rest::BarOrder::Ascending);
    return atoms;
  });
}

SourceTask<std::vector<std::string>> Kraken::tickers() const {
  using Out = SourceResult<std::vector<std::string>>;
  return SourceTask<std::vector<std::string>>([base = base_url, client = client](const net::CancelToken& token) -> Out {
    const net::Request req = net::Request::get(base, "/0/public/AssetPairs");
    auto resp = rest::fetch(client, req, token, &kraken::map_http_error);
    if (!resp) return Err(std::move(resp).error());
    auto env = kraken::kraken_body(*resp, "asset pairs JSON");
    if (!env) return Err(std::move(env).error());
    if (auto e = env->check_error()) return Err(std::move(*e));
    if (!env->result.is_object()) return Err(SourceError::decode("asset pairs `result` is not an object"));
    std::vector<std::string> out;
    for (const auto& [name, pair] : env->result.items()) {
      if (!pair.is_object()) continue;
      // A pair whose status is absent or not text is kept; a text other than "online" leaves it
      // out.
      if (auto st = pair.find("status"); st != pair.end() && st->is_string() && st->get<std::string>() != "online")
        continue;
      // The listed name is altname, not the member's key. A pair without a text altname is skipped
      // and does not fail the listing.
      auto alt = pair.find("altname");
      if (alt == pair.end() || !alt->is_string()) continue;
      out.push_back(alt->get<std::string>());
    }
    std::stable_sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace kavora::sources
