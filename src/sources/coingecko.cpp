/*
 * Turns CoinGecko market charts into atoms and lists the coin ids. An atoms task walks the range
 * window by window; every reply goes through read_market_chart into three sample lists, and fill
 * sorts them into the maps of one Samples value that lives across the windows. After the last
 * window, into_rows joins the maps by bucket start and derives the fourth column. Both tasks build
 * their requests with prepare and share map_http_error, and the first failure ends a task without
 * partial rows.
 */
#include "sources/coingecko.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "util/sat.hpp"
#include "util/unicode.hpp"

namespace kavora::sources {

// Built on the first call and shared from then on, so rows of different requests carry the same
// schema. The key order is the column order that into_rows must follow when it pushes its values.
const SchemaPtr& coingecko_schema() {
  static const SchemaPtr schema = [] {
    market::SchemaBuilder b;
    for (const char* key : {"price", "market_cap", "total_volume", "circulating_supply"})
      b.add_typed(key, market::OverlayType::Real);
    return std::move(b).finish();
  }();
  return schema;
}

namespace coingecko {

namespace {

// The LL suffix makes the product 64-bit: 6,912,000,000 ms does not fit in 32 bits.
constexpr std::int64_t kCgWindowMs = 80 * 86'400'000LL;

// Relies on decode to advance i past what it read, as the loop has no step of its own. Empty text
// counts as valid, so the caller tests for blank text separately.
bool cg_valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    bool valid = true;
    unicode::decode(s, i, valid);
    if (!valid) return false;
  }
  return true;
}

// Appends one sample per two-element array; the first element that cannot be read fails the whole
// list. Samples read before it stay in out, so the caller must drop out on error, as
// read_market_chart does.
Status cg_samples(const Json& j, std::vector<Sample>& out) {
  auto arr = json::to_array(j);
  if (!arr) return fail(arr.error());
  out.reserve((*arr)->size());
  for (const Json& s : **arr) {
    auto pair = json::to_tuple(s, 2);
    if (!pair) return fail(pair.error());
    auto t = json::to_f64((**pair)[0]);
    if (!t) return fail(t.error());
    auto v = json::to_f64((**pair)[1]);
    if (!v) return fail(v.error());
    out.push_back(Sample{*t, *v});
  }
  return {};
}

// A bucket absent from one series reads as NaN, so a time with a price but no market cap still
// gets its row.
double cg_get(const BucketMap& m, std::int64_t k) {
  auto it = m.find(k);
  return it == m.end() ? rest::nan() : it->second;
}

}  // namespace

std::optional<std::string> api_key_from_env() {
  const char* v = std::getenv("COINGECKO_API_KEY");
  if (v == nullptr) return std::nullopt;
  std::string key(v);
  // The UTF-8 test comes first, so trim sees valid text only. The trimmed copy serves just the
  // blank test.
  if (!cg_valid_utf8(key) || unicode::trim(key).empty()) return std::nullopt;
  return key;
}

net::Request prepare(net::Request request, const std::string& user_agent, const std::optional<std::string>& key) {
  request.headers.emplace_back("user-agent", user_agent);
  if (key) request.headers.emplace_back("x-cg-demo-api-key", *key);
  return request;
}

Result<MarketChart> read_market_chart(const Json& body) {
  MarketChart out;
  // This order ties both reply forms together: i is the position in the array form and the index
  // into kFields in the object form, so the two lists must change together.
  std::vector<Sample>* lists[] = {&out.prices, &out.market_caps, &out.total_volumes};
  if (body.is_array()) {
    // A shorter array is accepted and leaves the remaining series empty: [[[0, 5]]] gives one
    // price, no caps and no volumes.
    if (body.size() > 3) return Err(json::invalid_length(body.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < body.size(); ++i) {
      const Status st = cg_samples(body[i], *lists[i]);
      if (!st) return Err(st.error());
    }
    return out;
  }
  static constexpr json::FieldSpec kFields[] = {{"prices", false}, {"market_caps", false}, {"total_volumes", false}};
  const Status st = json::read_record(body, "MarketChart", kFields,
                                      [&](std::size_t i, const Json& v) { return cg_samples(v, *lists[i]); });
  if (!st) return Err(st.error());
  return out;
}

void fill(BucketMap& map, const std::vector<Sample>& samples, Interval interval) {
  for (const Sample& s : samples) {
    // Tested before the integer cast and before emplace, so a non-finite value leaves its bucket
    // open for a later finite sample.
    if (!std::isfinite(s.time) || !std::isfinite(s.value)) continue;
    const Timestamp bucket = floor_to_bucket(Timestamp(sat_cast<std::int64_t>(s.time)), interval);
    // emplace does not overwrite: hourly samples at 3,605,000 and 3,900,000 ms both fall in bucket
    // 3,600,000, and the first one stays. Samples repeated where two windows meet are absorbed the
    // same way.
    map.emplace(bucket.ms, s.value);
  }
}

std::vector<Atom> Samples::into_rows(const SchemaPtr& schema, Timestamp since, Timestamp until) && {
  std::vector<std::int64_t> starts;
  // One start can be listed by up to three maps; unique drops the repeats, which needs the sort
  // first. The bounds apply to bucket starts: with since at 10:30 and hourly bars, a sample from
  // 10:40 sits in bucket 10:00 and is left out.
  for (const BucketMap* m : {&prices, &market_caps, &total_volumes})
    for (auto it = m->lower_bound(since.ms); it != m->end() && it->first < until.ms; ++it) starts.push_back(it->first);
  std::sort(starts.begin(), starts.end());
  starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
  std::vector<Atom> out;
  out.reserve(starts.size());
  for (const std::int64_t t : starts) {
    const double price = cg_get(prices, t), cap = cg_get(market_caps, t), vol = cg_get(total_volumes, t);
    // A cap of 1,000 at a price of 50 gives a supply of 20. A zero price or an absent input gives
    // NaN.
    const double supply = std::isfinite(price) && std::isfinite(cap) && price != 0.0 ? cap / price : rest::nan();
    std::vector<market::OverlaySlot> values;
    values.reserve(4);
    values.emplace_back(price);
    values.emplace_back(cap);
    values.emplace_back(vol);
    values.emplace_back(supply);
    Atom a;
    a.time = Timestamp(t);
    a.overlays.emplace(schema, std::move(values));
    out.push_back(std::move(a));
  }
  return out;
}

SourceError map_http_error(const net::Response& response) {
  rest::ErrorReply e = rest::error_reply(response);
  if (e.status == 404)
    return SourceError::unknown_symbol(
        "CoinGecko has no such coin id (ids look like `bitcoin`, not `BTC` \xE2\x80\x94 see "
        "`kavora.tickers(\"cg\")`): " +
        e.body);
  if (e.status == 429) return SourceError::rate_limited(e.wait.value_or(0));
  return SourceError::http(e.status, std::move(e.body));
}

}  // namespace coingecko

CoinGecko::CoinGecko() : api_key(coingecko::api_key_from_env()), client(net::HttpSettings{}) {}

SourceTask<std::vector<Atom>> CoinGecko::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                               std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  // The settings and the symbol are copied into the closure, so the task does not depend on this
  // object or on the buffer behind symbol, and later changes to the fields do not reach it.
  return SourceTask<std::vector<Atom>>([base = base_url, vs = vs_currency, ua = user_agent, key = api_key,
                                        pause = pause, client = client, clock = clock, sym = std::string(symbol),
                                        interval, since, until](const net::CancelToken& token) -> Out {
    // Any nonzero count of hours is accepted, since fill does the bucketing on this side; days,
    // weeks and months must be single. The test comes before any request.
    const bool hourly = interval.unit == Unit::Hour && interval.n != 0;
    const bool single =
        interval.n == 1 && (interval.unit == Unit::Day || interval.unit == Unit::Week || interval.unit == Unit::Month);
    if (!hourly && !single) return Err(SourceError::unsupported_interval(interval));
    const SchemaPtr& schema = coingecko_schema();
    // The clock is read when the task runs, not when atoms is called.
    const std::int64_t upper = until ? until->ms : clock();
    auto segment = rest::path_segment(sym, "coin id");
    if (!segment) return Err(std::move(segment).error());
    const std::string path = "/api/v3/coins/" + *segment + "/market_chart/range";
    coingecko::Samples samples;
    std::int64_t cursor = since.ms;
    bool first = true;
    // An empty or reversed range sends no request and yields no rows. Hourly bars over 200 days
    // take windows of 80, 80 and 40 days, with a pause before the second and the third.
    while (cursor < upper) {
      if (!first) client.pause(pause, token);
      first = false;
      // The sum saturates, so a cursor near the 64-bit limit cannot wrap round to an end that lies
      // before it.
      const std::int64_t end = hourly ? std::min(upper, rest::sat_add(cursor, coingecko::kCgWindowMs)) : upper;
      // The query takes whole seconds: from is rounded down, and to is rounded down plus one. A
      // range of 1,500 to 2,500 ms asks for 1 to 3 and so covers both ends; into_rows later cuts
      // what lies outside.
      const net::Request req =
          coingecko::prepare(net::Request::get(base, path,
                                               {{"vs_currency", vs},
                                                {"from", std::to_string(rest::floor_div(cursor, 1000))},
                                                {"to", std::to_string(rest::floor_div(end, 1000) + 1)}}),
                             ua, key);
      auto resp = rest::fetch(client, req, token, &coingecko::map_http_error);
      if (!resp) return Err(std::move(resp).error());
      if (resp->body_error) return Err(SourceError::decode("market_chart JSON: " + *resp->body_error));
      auto parsed = parse_reply(resp->body);
      if (!parsed) return Err(SourceError::decode("market_chart JSON: " + parsed.error()));
      auto chart = coingecko::read_market_chart(*parsed);
      if (!chart) return Err(SourceError::decode("market_chart JSON: " + chart.error()));
      coingecko::fill(samples.prices, chart->prices, interval);
      coingecko::fill(samples.market_caps, chart->market_caps, interval);
      coingecko::fill(samples.total_volumes, chart->total_volumes, interval);
      // Intervals other than hourly leave here after their one window, as their end is upper
      // itself.
      if (end >= upper) break;
      cursor = end;
    }
    return std::move(samples).into_rows(schema, since, Timestamp(upper));
  });
}

SourceTask<std::vector<std::string>> CoinGecko::tickers() const {
  using Out = SourceResult<std::vector<std::string>>;
  return SourceTask<std::vector<std::string>>(
      [base = base_url, ua = user_agent, key = api_key, client = client](const net::CancelToken& token) -> Out {
        const net::Request req = coingecko::prepare(net::Request::get(base, "/api/v3/coins/list"), ua, key);
        auto resp = rest::fetch(client, req, token, &coingecko::map_http_error);
        if (!resp) return Err(std::move(resp).error());
        if (resp->body_error) return Err(SourceError::decode("coins/list JSON: " + *resp->body_error));
        auto parsed = parse_reply(resp->body);
        if (!parsed) return Err(SourceError::decode("coins/list JSON: " + parsed.error()));
        auto arr = json::to_array(*parsed);
        if (!arr) return Err(SourceError::decode("coins/list JSON: " + arr.error()));
        static constexpr json::FieldSpec kEntry[] = {{"id", true}};
        std::vector<std::string> out;
        out.reserve((*arr)->size());
        for (const Json& e : **arr) {
          std::string id;
          // One entry that cannot be read fails the whole listing. Ids that occur twice both stay
          // in the result.
          const Status st = json::read_record(e, "CoinListEntry", kEntry,
                                              [&](std::size_t, const Json& v) { return rest::read_text(v, id); });
          if (!st) return Err(SourceError::decode("coins/list JSON: " + st.error()));
          out.push_back(std::move(id));
        }
        std::stable_sort(out.begin(), out.end());
        return out;
      });
}

}  // namespace kavora::sources
