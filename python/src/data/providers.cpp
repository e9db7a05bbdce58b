// The provider classes and the module functions `fetch` and `tickers`.
//
// Each class is described by one traits struct below: its names, its
// docstrings, and the block that plugs in its engine client (the client
// type, how the constructor's settings make it, the overlay schema of its
// frames and its ticker listing).
#include "data/providers.hpp"

#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/box.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "data/download.hpp"
#include "data/frame.hpp"
#include "data/grammar.hpp"
#include "live/okx_wallet.hpp"
#include "sources/archive/archive.hpp"
#include "sources/archive/vision.hpp"
#include "sources/binance.hpp"
#include "sources/coinbase.hpp"
#include "sources/coingecko.hpp"
#include "sources/kraken.hpp"
#include "sources/okx.hpp"
#include "sources/yahoo.hpp"

namespace kavora::py::data {

using bind::Ref;
using market::Atom;
using market::SchemaPtr;

namespace providers_detail {

// ---- settings a constructor (or a default client) hands to its engine client

struct ClientSettings {
  // When empty, the client keeps the address it was constructed with; the build functions
  // overwrite it only when a value is present.
  std::optional<std::string> base_url;
  // Read by the Yahoo and CoinGecko builds alone.
  std::optional<std::string> user_agent;
  // This and vs_currency are read by the CoinGecko build alone.
  std::optional<std::string> api_key;
  std::optional<std::string> vs_currency;
  // BinanceVision's exchange-information address (set by data_hosts only).
  std::optional<std::string> exchange_info_url;
  // Read by the Yahoo build alone; true is also what the module functions use, since dispatch
  // leaves it untouched.
  bool adjusted = true;
  // Picks the BinanceVision market. It has to agree with the id passed to defaults_for, or the
  // client of one market would get the host set for the other.
  bool futures = false;
  // Filled in by defaults_for before a client is built from the settings, so the time-outs are in
  // force from its first request.
  net::HttpSettings http;
};

// ---- default hosts (kavora._testing.data_hosts); touched with the interpreter lock held

constexpr const char* kHostKeys[] = {
    "binance",
    "okx",
    "kraken",
    "coinbase",
    "yfinance",
    "cg",
    "binance-vision",
    "binance-vision-futures",
    "binance-vision:exchange-info",
    "binance-vision-futures:exchange-info",
};

// Empty until data_hosts fills it. It is shared by the class constructors and the module
// functions, which all reach it through defaults_for.
std::map<std::string, std::string>& hosts() {
  static std::map<std::string, std::string> m;
  return m;
}

std::optional<std::string> host_of(const std::string& key) {
  // A find, not operator[], which would insert an empty address that later counts as one that was
  // set. The text is copied out, so replacing the table affects only clients built afterwards.
  const auto it = hosts().find(key);
  if (it == hosts().end()) return std::nullopt;
  return it->second;
}

// The settings every client starts from: the time-outs of the environment
// and the hosts the tests set for its id.
ClientSettings defaults_for(const char* id) {
  // For "binance-vision" the second lookup asks for "binance-vision:exchange-info". An id such as
  // "okx" has no key of that form, and data_hosts refuses unknown keys, so the field stays empty
  // there. Callers apply explicit arguments on top of the result, which is what lets base_url= win
  // over the table.
  ClientSettings s;
  live::timeouts_from_env(s.http);
  s.base_url = host_of(id);
  s.exchange_info_url = host_of(std::string(id) + ":exchange-info");
  return s;
}

// A REST client with the connection settings and, when given, the base URL.
template <class Client>
Client rest_client(const ClientSettings& s) {
  // Works for any client type that can be default-constructed and has the members client and
  // base_url. The HTTP client is replaced because the default one knows nothing of the time-outs
  // in s.
  Client c;
  c.client = net::HttpClient(s.http);
  if (s.base_url) c.base_url = *s.base_url;
  return c;
}

// ---- the traits of each class

#define KAVORA_FETCH_SIG \
  "fetch($self, symbol, freq=\"1d\", since=\"2020-01-01\", until=None, *, output=\"polars\")\n--\n\n"
// Joined into the fetch docstrings by literal concatenation, so it must end in a newline for the
// text that follows. It restates the rules of parse_date_token and from_kwarg, and has to change
// along with them.
#define KAVORA_DATES                                                                           \
  "- since / until: dates as ISO \"YYYY-MM-DD\", EU \"D-M-YYYY\" or relative (\"today\",\n"    \
  "  \"yesterday\", \"Nd ago\", \"Nw ago\"), at 00:00 UTC. `until` is exclusive; None means\n" \
  "  up to now.\n"                                                                             \
  "- output: \"polars\" (default), \"pandas\" or \"numpy\" (the dict of columns).\n"
// CPython takes the part before the "--" line as the method's text signature and the rest as its
// docstring, so the name and that line must keep this exact form.
#define KAVORA_TICKERS_SIG "tickers($self)\n--\n\n"

// No object of a traits struct is made: the templates below take it as parameter C and read its
// static members. kId finds the default host, kCandles goes to fetch_frame, build makes the client
// from the settings, schema names the columns beyond OHLCV, and listing gives the ticker task. A
// new provider needs all of them, plus a branch in dispatch and a type accessor at the end.
struct BinanceClass {
  // Also the key by which settings_from finds the class's row in kBaseUrlOnly, so the two
  // spellings must match.
  static constexpr const char* kName = "Binance";
  // Must be one of kHostKeys for data_hosts to be able to redirect the class.
  static constexpr const char* kId = "binance";
  // Keeps the OHLCV columns in a frame whose window held no bars.
  static constexpr bool kCandles = true;
  static constexpr const char* kDoc =
      "Binance(base_url=None)\n--\n\n"
      "A Binance klines client.\n\n"
      "    import kavora\n"
      "    b = kavora.Binance()  # public endpoint, defaults\n"
      "    df = b.fetch(\"BTCUSDT\", \"1d\", since=\"2020-01-01\", until=\"today\")\n\n"
      "One call = one (symbol, freq) fetch = one DataFrame. Batch multiple symbols or\n"
      "frequencies by looping in Python.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch OHLCV candles for one `(symbol, freq)` window.\n\n"
      "- symbol: e.g. \"BTCUSDT\", \"ETHEUR\"; sent verbatim.\n"
      "- freq: \"1m\"/\"5m\"/\"1h\"/\"4h\"/\"1d\"/\"1w\"/\"1M\".\n" KAVORA_DATES
      "\nColumns: `time` (ISO 8601 UTC), `open`, `high`, `low`, `close`, `volume`, plus\n"
      "`quote_volume`, `n_trades`, `taker_buy_base_volume`, `taker_buy_quote_volume`\n"
      "(all floats).";
  static constexpr const char* kTickersDoc = KAVORA_TICKERS_SIG
      "Every spot symbol currently trading, sorted: the vocabulary `symbol` accepts,\n"
      "read from `/api/v3/exchangeInfo`.";

  // ---- engine client ----
  using Client = sources::Binance;
  // base_url is the one constructor argument, so the shared builder is enough.
  static Client build(const ClientSettings& s) { return rest_client<Client>(s); }
  // Every kline carries the Binance columns; an empty window keeps them too.
  static SchemaPtr schema(const Client&, const std::vector<Atom>& atoms) {
    // schema_of has no atoms to read the columns from when the window is empty, so the fixed
    // schema stands in and the frame keeps the same columns.
    return atoms.empty() ? sources::binance_schema() : sources::schema_of(atoms);
  }
  // Returns a task; it is list_of that runs it and waits.
  static sources::SourceTask<std::vector<std::string>> listing(const Client& c) { return c.tickers(); }
};

// Built like BinanceClass, except that its columns do not depend on the downloaded atoms.
struct OkxClass {
  static constexpr const char* kName = "Okx";
  static constexpr const char* kId = "okx";
  static constexpr bool kCandles = true;
  static constexpr const char* kDoc =
      "Okx(base_url=None)\n--\n\n"
      "An OKX candlesticks client (spot).\n\n"
      "    import kavora\n"
      "    df = kavora.Okx().fetch(\"BTC-USDT\", \"1d\", since=\"2020-01-01\", until=\"today\")\n\n"
      "One call = one (symbol, freq) fetch = one DataFrame. Batch multiple symbols or\n"
      "frequencies by looping in Python.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch OHLCV candles for one `(symbol, freq)` window.\n\n"
      "- symbol: a dash-separated instrument id (\"BTC-USDT\", \"ETH-USDT\"); sent verbatim.\n"
      "- freq: \"1m\"/\"5m\"/\"1h\"/\"4h\"/\"1d\"/\"1w\"/\"1M\"; day, week and month bars are\n"
      "  UTC-aligned.\n" KAVORA_DATES
      "\nColumns: `time` (ISO 8601 UTC), `open`, `high`, `low`, `close`, `volume`, plus\n"
      "`vol_ccy` and `quote_volume`.";
  static constexpr const char* kTickersDoc =
      KAVORA_TICKERS_SIG "Every spot instrument id OKX currently lists (those whose `state` is \"live\"), sorted.";

  // ---- engine client ----
  using Client = sources::Okx;
  static Client build(const ClientSettings& s) { return rest_client<Client>(s); }
  // One schema for full and empty windows alike, so both arguments are ignored.
  static SchemaPtr schema(const Client&, const std::vector<Atom>&) { return sources::okx_schema(); }
  static sources::SourceTask<std::vector<std::string>> listing(const Client& c) { return c.tickers(); }
};

// The limit on how far back the bars reach is told to the user in the docstring; nothing in the
// fetch path here compares the first bar with since.
struct KrakenClass {
  static constexpr const char* kName = "Kraken";
  static constexpr const char* kId = "kraken";
  static constexpr bool kCandles = true;
  static constexpr const char* kDoc =
      "Kraken(base_url=None)\n--\n\n"
      "A Kraken spot OHLC client.\n\n"
      "    import kavora\n"
      "    df = kavora.Kraken().fetch(\"XBTUSD\", \"1d\", since=\"2024-01-01\", until=\"today\")\n\n"
      "One call = one (symbol, freq) fetch = one DataFrame. Batch multiple symbols or\n"
      "frequencies by looping in Python.\n\n"
      "Warning: Kraken reaches back at most 720 bars and its API cannot page past them,\n"
      "so a `since` older than 720 x freq silently starts later than asked: roughly two\n"
      "years of daily bars, thirty days of hourly, twelve hours of 1-minute. Check the\n"
      "first `time` of the frame against the `since` passed when the distinction matters.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch OHLCV candles for one `(symbol, freq)` window.\n\n"
      "- symbol: a pair name (\"XBTUSD\", \"ETHEUR\"), sent verbatim; the venue accepts\n"
      "  several spellings of one pair.\n"
      "- freq: only \"1m\"/\"5m\"/\"15m\"/\"30m\"/\"1h\"/\"4h\"/\"1d\"/\"1w\" and the 15-day bar;\n"
      "  anything else raises.\n" KAVORA_DATES
      "\nColumns: `time` (ISO 8601 UTC), `open`, `high`, `low`, `close`, `volume`, plus\n"
      "`vwap` and `n_trades`. The bar currently forming is never included.";
  static constexpr const char* kTickersDoc = KAVORA_TICKERS_SIG
      "Every tradable pair name Kraken currently lists, sorted.\n\n"
      "Each pair is reported by its `altname` (\"XBTUSD\") rather than its internal id\n"
      "(\"XXBTZUSD\"), because the altname is the form `fetch` accepts back.";

  // ---- engine client ----
  using Client = sources::Kraken;
  static Client build(const ClientSettings& s) { return rest_client<Client>(s); }
  // Fixed like the OKX one: a window without bars still shows the extra columns.
  static SchemaPtr schema(const Client&, const std::vector<Atom>&) { return sources::kraken_schema(); }
  static sources::SourceTask<std::vector<std::string>> listing(const Client& c) { return c.tickers(); }
};

// Differs from the other candle classes in taking its schema from the atoms in every case.
struct CoinbaseClass {
  static constexpr const char* kName = "Coinbase";
  static constexpr const char* kId = "coinbase";
  static constexpr bool kCandles = true;
  static constexpr const char* kDoc =
      "Coinbase(base_url=None)\n--\n\n"
      "A Coinbase Advanced Trade candles client (spot).\n\n"
      "    import kavora\n"
      "    df = kavora.Coinbase().fetch(\"BTC-USD\", \"1d\", since=\"2020-01-01\", until=\"today\")\n\n"
      "One call = one (symbol, freq) fetch = one DataFrame. Batch multiple symbols or\n"
      "frequencies by looping in Python.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch OHLCV candles for one `(symbol, freq)` window.\n\n"
      "- symbol: a dash-separated product id (\"BTC-USD\", \"ETH-USD\"); sent verbatim.\n"
      "- freq: only \"1m\"/\"5m\"/\"15m\"/\"30m\", \"1h\"/\"2h\"/\"6h\", \"1d\"; other cadences\n"
      "  raise ValueError.\n" KAVORA_DATES
      "\nColumns: `time` (ISO 8601 UTC), `open`, `high`, `low`, `close`, `volume`; OHLCV\n"
      "only, no extras.";
  static constexpr const char* kTickersDoc =
      KAVORA_TICKERS_SIG "Every spot product id Coinbase currently lists as online + tradable, sorted.";

  // ---- engine client ----
  using Client = sources::Coinbase;
  static Client build(const ClientSettings& s) { return rest_client<Client>(s); }
  // The schema covers extra columns alone. open to volume are laid out by build_series_frame
  // because kCandles is true, and so do not depend on what comes back here.
  static SchemaPtr schema(const Client&, const std::vector<Atom>& atoms) { return sources::schema_of(atoms); }
  static sources::SourceTask<std::vector<std::string>> listing(const Client& c) { return c.tickers(); }
};

// Yahoo publishes no listing: the provider's own refusal, with no request.
sources::SourceTask<std::vector<std::string>> yahoo_listing() {
  // The refusal is returned as the task's result, not thrown. It therefore takes the same path as
  // a failed download, through block_on_released to list_of, which raises the FetchError.
  return sources::SourceTask<std::vector<std::string>>(
      [](const net::CancelToken&) -> sources::SourceResult<std::vector<std::string>> {
        return Err(sources::SourceError::unsupported("yfinance", "ticker enumeration"));
      });
}

// Has its own build instead of rest_client, because an HTTP setting must change before the
// connection client is made and two more settings have to be carried over.
struct YahooClass {
  static constexpr const char* kName = "Yahoo";
  // Differs from the class name: this is the id that fetch, tickers and data_hosts know the
  // provider by.
  static constexpr const char* kId = "yfinance";
  static constexpr bool kCandles = true;
  static constexpr const char* kDoc =
      "Yahoo(*, adjusted=True, base_url=None, user_agent=None)\n--\n\n"
      "A Yahoo Finance chart-API client (stocks, ETFs, indices, FX).\n\n"
      "    import kavora\n"
      "    df = kavora.Yahoo().fetch(\"AAPL\", \"1d\", since=\"2020-01-01\", until=\"today\")\n\n"
      "One call = one (symbol, freq) fetch = one DataFrame. Batch multiple symbols or\n"
      "frequencies by looping in Python.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch OHLCV candles for one `(symbol, freq)` window.\n\n"
      "- symbol: e.g. \"AAPL\", \"^GSPC\", \"EURUSD=X\"; sent verbatim.\n"
      "- freq: \"1m\"/\"5m\"/\"1h\"/\"4h\"/\"1d\"/\"1w\"/\"1M\".\n" KAVORA_DATES
      "\nColumns: `time` (ISO 8601 UTC), `open`, `high`, `low`, `close`, `volume`, plus one\n"
      "extra: with `adjusted=True` (default) the OHLCV are split- and dividend-adjusted\n"
      "and the extra is `raw_close`; with `adjusted=False` the OHLCV are raw and the\n"
      "extra is `adj_close`.";
  static constexpr const char* kTickersDoc = KAVORA_TICKERS_SIG
      "Always raises `FetchError`.\n\n"
      "Yahoo publishes no endpoint that enumerates its universe, as most retail equity\n"
      "APIs do not, so there is nothing to return. The method exists so that every\n"
      "provider answers `.tickers()` the same way and a caller can handle \"this one\n"
      "cannot\" as an exception instead of an AttributeError special-cased by class.";

  // ---- engine client ----
  using Client = sources::Yahoo;
  static Client build(const ClientSettings& s) {
    // A copy, since s is const; the flag has to be set before HttpClient is constructed from it.
    net::HttpSettings http = s.http;
    http.http_1_1_only = true;  // as the client's own constructor builds it
    Client c;
    c.client = net::HttpClient(http);
    // Also decides the columns: schema reads it back from the client, so the extra column named in
    // the frame matches the kind of prices that were asked for.
    c.adjusted = s.adjusted;
    if (s.base_url) c.base_url = *s.base_url;
    // Without the argument the client keeps its own default agent.
    if (s.user_agent) c.user_agent = *s.user_agent;
    return c;
  }
  // Takes the client for its adjusted flag; the atoms are not needed.
  static SchemaPtr schema(const Client& c, const std::vector<Atom>&) { return sources::yahoo_schema(c.adjusted); }
  // The provider has no listing: its refusal, without a request.
  static sources::SourceTask<std::vector<std::string>> listing(const Client&) { return yahoo_listing(); }
};

// The one provider here without price bars, and the only one whose build reads an API key and a
// currency.
struct CoinGeckoClass {
  static constexpr const char* kName = "CoinGecko";
  static constexpr const char* kId = "cg";
  // With false, an empty window yields time and the overlay columns alone; OHLCV would appear only
  // if some atom carried a candle.
  static constexpr bool kCandles = false;  // overlay columns only
  static constexpr const char* kDoc =
      "CoinGecko(*, api_key=None, vs_currency=None, base_url=None, user_agent=None)\n--\n\n"
      "A CoinGecko client \xe2\x80\x94 market-cap / volume / supply columns, **no OHLCV**.\n\n"
      "    import kavora\n"
      "    df = kavora.CoinGecko().fetch(\"bitcoin\", \"1d\", since=\"30d ago\", until=\"today\")\n\n"
      "Every provider fetches through the same `.fetch(...)`, but this one carries no\n"
      "price bar: the frame has `time` plus `price`, `market_cap`, `total_volume` and\n"
      "`circulating_supply` and no `open`/`high`/`low`/`close`; join it onto a price\n"
      "frame on `time`. `symbol` is a CoinGecko coin id (\"bitcoin\", \"ethereum\"), not a\n"
      "ticker or exchange pair. The public tier serves only the last 365 days; the\n"
      "client does not cap windows, so a wider `since` is sent as asked and the service's\n"
      "refusal comes back as a `FetchError`. The service picks the sampling granularity\n"
      "from the window length, so sub-hourly `freq` values are rejected.\n"
      "`COINGECKO_API_KEY` or `api_key=` supplies a demo key.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch overlay columns for one `(symbol, freq)` window.\n\n"
      "- symbol: a coin id (\"bitcoin\", \"ethereum\", \"solana\"); `tickers()` gives the full\n"
      "  vocabulary.\n"
      "- freq: \"1h\"/\"4h\"/\"1d\"/\"1w\"/\"1M\"; sub-hourly values are rejected.\n" KAVORA_DATES
      "\nColumns: `time` (ISO 8601 UTC), `price`, `market_cap`, `total_volume`,\n"
      "`circulating_supply` (all floats), the last derived as `market_cap / price` and\n"
      "NaN on any bar where either input is missing. No OHLCV columns.";
  static constexpr const char* kTickersDoc = KAVORA_TICKERS_SIG
      "Every coin id CoinGecko exposes, sorted: the vocabulary `symbol` accepts.\n\n"
      "The ids are slugs (\"bitcoin\"), not exchange tickers, but the method is spelled\n"
      "`tickers` on every provider so that a caller holding one of these clients need\n"
      "not know which it has.";

  // ---- engine client ----
  using Client = sources::CoinGecko;
  // The key from COINGECKO_API_KEY, read at each construction; api_key= wins.
  static Client build(const ClientSettings& s) {
    // The client is constructed first and the settings are laid over it, so an argument that was
    // not given leaves the constructed value in place, the key from the environment included.
    Client c = rest_client<Client>(s);
    if (s.api_key) c.api_key = *s.api_key;
    if (s.vs_currency) c.vs_currency = *s.vs_currency;
    if (s.user_agent) c.user_agent = *s.user_agent;
    return c;
  }
  // Fixed, so an empty window still names the overlay columns.
  static SchemaPtr schema(const Client&, const std::vector<Atom>&) { return sources::coingecko_schema(); }
  static sources::SourceTask<std::vector<std::string>> listing(const Client& c) { return c.tickers(); }
};

// One class for two provider ids. The futures flag chosen at construction stays in the client, and
// schema reads it from there.
struct BinanceVisionClass {
  static constexpr const char* kName = "BinanceVision";
  // The spot id. settings_from and dispatch pass the futures id themselves when that market is
  // chosen, so this constant is not what selects the host for this class.
  static constexpr const char* kId = "binance-vision";
  static constexpr bool kCandles = true;
  static constexpr const char* kDoc =
      "BinanceVision(market=\"spot\", *, base_url=None)\n--\n\n"
      "Binance's public historical archive as a candle provider.\n\n"
      "    import kavora\n"
      "    df = kavora.BinanceVision(\"futures\").fetch(\"BTCUSDT\", \"1h\", since=\"2023-01-01\")\n\n"
      "The exchange publishes dated ZIP-of-CSV files at its archive site, addressed by\n"
      "path. For multi-year ranges this is deeper and cheaper than the REST endpoint (one\n"
      "request per month instead of one per thousand rows, no rate limit), at the cost\n"
      "of a lag of about two days: a fetch running to now stops at the last published\n"
      "file.\n\n"
      "`market` picks one of two trees, which are different instruments:\n"
      "- \"spot\" (default): the cash market, OHLCV plus the kline's order-flow extras\n"
      "  `quote_volume`, `n_trades`, `taker_buy_base_volume`, `taker_buy_quote_volume`\n"
      "  (the same columns as the live `Binance` client), any cadence from \"1m\" to \"1M\";\n"
      "- \"futures\" (or \"um\"): USD-M perpetuals, everything spot carries plus\n"
      "  `funding_rate`, `premium_index`, `open_interest`, `open_interest_value` and the\n"
      "  long/short ratios, cadences \"1h\" to \"1d\" only (the range premiumIndexKlines\n"
      "  publishes).\n"
      "Both return an ordinary OHLCV frame with the extra columns alongside. Within a bar\n"
      "funding is summed (the three 8-hourly settlements of a day add up to the day's\n"
      "carry) and every other column keeps the last sample seen (levels: basis, open\n"
      "interest, ratios). A bar may carry some columns and not others (at \"1h\" only every\n"
      "eighth bar sees a settlement; the `metrics` archive starts years after\n"
      "`fundingRate`), and an absent column reads as an absent sample, never as zero.\n\n"
      "`symbol` follows `market` (spot symbols versus perpetual contract symbols;\n"
      "\"BTCUSDT\" names both but the lists differ), and `.tickers()` enumerates the list\n"
      "of this client's market from the live exchange, since the archive has no index.";
  static constexpr const char* kFetchDoc = KAVORA_FETCH_SIG
      "Fetch one `(symbol, freq)` window from the archive.\n\n"
      "- symbol: a contract symbol (\"BTCUSDT\", \"ETHUSDT\").\n"
      "- freq: spot admits \"1m\" through \"1M\", futures \"1h\" through \"1d\"; a cadence\n"
      "  outside that is rejected rather than handed back part-empty.\n" KAVORA_DATES
      "  None for `until` in practice stops at the last published archive.\n"
      "\nColumns: `time` (ISO 8601 UTC), the OHLCV block, then the market's own columns.";
  static constexpr const char* kTickersDoc = KAVORA_TICKERS_SIG
      "Every symbol currently trading in this client's market, sorted: spot symbols for\n"
      "market \"spot\", perpetual contract symbols for market \"futures\". The archive\n"
      "publishes no index, so the list comes from the matching live-exchange endpoint.";

  // ---- engine client ----
  using Client = sources::archive::BinanceVision;
  static Client build(const ClientSettings& s) {
    // The market and the HTTP settings are constructor arguments here, which is why rest_client,
    // with its default construction, does not fit.
    Client c(s.futures, s.http);
    if (s.base_url) c.base_url = *s.base_url;
    // Set apart from base_url: a caller's base_url= redirects the archive and leaves this address
    // as it was.
    if (s.exchange_info_url) c.exchange_info_url = *s.exchange_info_url;
    return c;
  }
  static SchemaPtr schema(const Client& c, const std::vector<Atom>&) {
    // Reads the flag from the client, so the columns follow the market that the client downloads
    // from.
    return sources::archive::binance_vision_schema(c.futures);
  }
  static sources::SourceTask<std::vector<std::string>> listing(const Client& c) { return c.tickers(); }
};

// ---- downloads and listings through a class's client

// A checked download request: the texts converted and parsed in the
// entry points' order.
struct FetchArgs {
  // A view of the Python argument's text, not a copy; the argument must stay alive as long as this
  // struct, which holds for the length of one call.
  std::string_view symbol;
  sources::Interval interval;
  Window window;
  CandlesOutput output;
};

// symbol, freq, since, until and output converted in that order (a missing
// one takes its default), then freq, the dates and output judged.
FetchArgs fetch_args(PyObject* symbol, PyObject* freq, PyObject* since, PyObject* until, PyObject* output) {
  FetchArgs f;
  // All type checks come before the value checks, so with freq="x" and output=5 the caller hears
  // about output first. Changing the order changes which error is raised when several arguments
  // are wrong.
  f.symbol = bind::to_str(symbol, "symbol");
  const std::string_view freq_text = freq ? bind::to_str(freq, "freq") : std::string_view("1d");
  const std::string_view since_text = since ? bind::to_str(since, "since") : std::string_view("2020-01-01");
  std::optional<std::string_view> until_text;
  // Both a missing until and an explicit None mean an open end. For the other arguments only a
  // missing one takes the default; None goes on to to_str.
  if (until && until != Py_None) until_text = bind::to_str(until, "until");
  const std::string_view output_text = output ? bind::to_str(output, "output") : std::string_view("polars");
  // value_or_raise throws on a refusal, so the lines below run only with a valid interval.
  f.interval = value_or_raise(parse_interval_token(freq_text));
  // No clock is passed, so relative dates count from today's UTC day.
  f.window = value_or_raise(resolve_since_until(since_text, until_text));
  f.output = value_or_raise(CandlesOutput::from_kwarg(output_text));
  return f;
}

template <class C>
Ref fetch_with(const typename C::Client& client, const FetchArgs& f) {
  // Stays empty for an open end; the end is passed on as absent, not replaced by the current time.
  std::optional<time::Timestamp> until;
  if (f.window.until_ms) until = time::Timestamp(*f.window.until_ms);
  // The symbol goes to the client as typed, neither trimmed nor changed in case.
  auto download = client.atoms(f.symbol, f.interval, time::Timestamp(f.window.since_ms), until);
  // The lambda holds client by reference. That works because fetch_frame calls it before returning
  // and does not keep it.
  return fetch_frame(
      std::move(download), [&client](const std::vector<Atom>& atoms) { return C::schema(client, atoms); }, f.output,
      C::kCandles);
}

template <class C>
Ref tickers_with(const typename C::Client& client) {
  // list_of returns only after the listing has ended, so client needs to live no longer than this
  // call.
  return list_of(C::listing(client));
}

// ---- the classes

template <class C>
struct Holder {
  // Set once by class_new and handed out as const by client_of. The lock is released during a
  // download, so several threads may be inside methods of the same object at once; a method that
  // changed the client would need its own protection.
  typename C::Client client;
};

template <class C>
const typename C::Client& client_of(PyObject* self) {
  // Returns a reference into the Python object, valid while self is alive; the caller of a method
  // holds self for the whole call.
  return bind::value_of<Holder<C>>(self).client;
}

// The counts mirror the signature in KAVORA_FETCH_SIG: symbol is required, the first four may be
// given by position, and output goes by keyword. The names are in the order in which fetch_args
// takes them.
constexpr bind::Params<5> kFetchMethod{"fetch", {"symbol", "freq", "since", "until", "output"}, 1, 4};

template <class C>
Ref class_fetch(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // An argument that was not given arrives as a null pointer, which fetch_args turns into its
  // default.
  auto a = kFetchMethod.fast(args, nargs, kwnames);
  // Everything is parsed before the client is touched, so a malformed argument costs no request.
  const FetchArgs f = fetch_args(a[0], a[1], a[2], a[3], a[4]);
  return fetch_with<C>(client_of<C>(self), f);
}

template <class C>
Ref class_tickers(PyObject* self) {
  // Takes no arguments; the market or address was settled when the object was constructed.
  return tickers_with<C>(client_of<C>(self));
}

std::optional<std::string> optional_str(PyObject* obj, const char* name) {
  // Not given and None mean the same: the setting stays empty. Otherwise the text is copied,
  // because it will live on in the settings and the client after the argument is gone.
  if (obj == nullptr || obj == Py_None) return std::nullopt;
  return std::string(bind::to_str(obj, name));
}

// The constructors' arguments into settings over the defaults of the class.
constexpr bind::Params<1> kBaseUrlOnly[] = {
    {"Binance", {"base_url"}, 0, 1},
    {"Okx", {"base_url"}, 0, 1},
    {"Kraken", {"base_url"}, 0, 1},
    {"Coinbase", {"base_url"}, 0, 1},
};
// All three are keyword-only, as the "*" in the class docstring says. Their order fixes the
// indexes used in settings_from.
constexpr bind::Params<3> kYahooParams{"Yahoo", {"adjusted", "base_url", "user_agent"}, 0, 0};
// Keyword-only like Yahoo's; the order of the names again fixes the indexes a[0] to a[3].
constexpr bind::Params<4> kCoinGeckoParams{"CoinGecko", {"api_key", "vs_currency", "base_url", "user_agent"}, 0, 0};
// market may be given by position, as in BinanceVision("futures"); base_url goes by keyword.
constexpr bind::Params<2> kVisionParams{"BinanceVision", {"market", "base_url"}, 0, 1};

template <class C>
ClientSettings settings_from(PyObject* args, PyObject* kwargs) {
  // Chosen at compile time, so each class gets just its own branch. The branches share one order:
  // convert the arguments, fetch the defaults, then lay the given values over them.
  if constexpr (std::is_same_v<C, YahooClass>) {
    auto a = kYahooParams.tuple(args, kwargs);
    const bool adjusted = a[0] ? bind::to_bool(a[0], "adjusted") : true;
    auto base = optional_str(a[1], "base_url");
    auto agent = optional_str(a[2], "user_agent");
    ClientSettings s = defaults_for(C::kId);
    s.adjusted = adjusted;
    // Guarded, because defaults_for may already have put a host from the table here, and an absent
    // argument must not erase it.
    if (base) s.base_url = std::move(base);
    // Needs no guard, as defaults_for leaves user_agent empty.
    s.user_agent = std::move(agent);
    return s;
  } else if constexpr (std::is_same_v<C, CoinGeckoClass>) {
    auto a = kCoinGeckoParams.tuple(args, kwargs);
    // Empty when api_key is not given; the build then leaves the client's own key alone.
    auto key = optional_str(a[0], "api_key");
    auto currency = optional_str(a[1], "vs_currency");
    auto base = optional_str(a[2], "base_url");
    auto agent = optional_str(a[3], "user_agent");
    ClientSettings s = defaults_for(C::kId);
    // Plain assignment is enough for the key, the currency and the agent, since the defaults carry
    // none of them; base_url below needs its test.
    s.api_key = std::move(key);
    s.vs_currency = std::move(currency);
    if (base) s.base_url = std::move(base);
    s.user_agent = std::move(agent);
    return s;
  } else if constexpr (std::is_same_v<C, BinanceVisionClass>) {
    auto a = kVisionParams.tuple(args, kwargs);
    // Copied into a string because the letters are lowered in place, which a view of the Python
    // text would not allow.
    std::string market(a[0] ? bind::to_str(a[0], "market") : std::string_view("spot"));
    auto base = optional_str(a[1], "base_url");
    for (char& ch : market)
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    bool futures = false;
    // "um" is a second spelling of futures. Because of the lowering above, "Futures" and "UM" work
    // too, and the refusal quotes the lowered text.
    if (market == "futures" || market == "um")
      futures = true;
    else if (market != "spot")
      bind::raise_value_error(fmt::format("market must be 'spot' or 'futures' (got {})", quoted_form(market)));
    // The market selects the host key, so the two markets can be redirected separately; the flag
    // on the next line must go with it.
    ClientSettings s = defaults_for(futures ? "binance-vision-futures" : "binance-vision");
    s.futures = futures;
    if (base) s.base_url = std::move(base);
    return s;
  } else {
    // Starts at the first row only so that p is never null. Binance, Okx, Kraken and Coinbase each
    // have a row; another class with this constructor needs one too, or its argument errors would
    // carry the name Binance.
    const bind::Params<1>* p = &kBaseUrlOnly[0];
    for (const auto& row : kBaseUrlOnly)
      if (std::string_view(row.name) == C::kName) p = &row;
    auto a = p->tuple(args, kwargs);
    auto base = optional_str(a[0], "base_url");
    ClientSettings s = defaults_for(C::kId);
    if (base) s.base_url = std::move(base);
    return s;
  }
}

template <class C>
Ref class_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Arguments are converted and the client is built before the Python object is made, so a failure
  // in either leaves no half-made object behind.
  const ClientSettings s = settings_from<C>(args, kwargs);
  return bind::make_box(type, Holder<C>{C::build(s)});
}

template <class C>
struct ClassType {
  // Each class C has its own set of the statics below. They are static because CPython keeps
  // pointers into them, the method table above all, for as long as the type exists.
  static PyTypeObject* get() {
    static PyMethodDef methods[] = {
        bind::fast_method<class_fetch<C>>("fetch", C::kFetchDoc),
        bind::noargs_method<class_tickers<C>>("tickers", C::kTickersDoc),
        {nullptr, nullptr, 0, nullptr},
    };
    // The dealloc entry is made for the same Holder<C> that class_new puts in the box and must
    // stay paired with it, since it has to destroy the client held inside.
    static PyType_Slot slots[] = {
        {Py_tp_doc, const_cast<char*>(C::kDoc)},
        {Py_tp_new, bind::slot(&bind::new_entry<class_new<C>>)},
        {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Holder<C>>)},
        {Py_tp_methods, methods},
        {0, nullptr},
    };
    // Declared before spec, which points into it. CPython splits the name at the last dot:
    // "kavora.Binance" gives the module kavora and the class name Binance.
    static const std::string qualified = std::string("kavora.") + C::kName;
    // The size covers the object together with its client. Without the base-type flag Python code
    // cannot subclass the type, and the immutable flag keeps its attributes from being reassigned.
    static PyType_Spec spec = {qualified.c_str(), sizeof(bind::Box<Holder<C>>), 0,
                               Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};
    static bind::OnceCell cell;
    // The lambda needs no capture, since spec is static. The cell keeps the type, so that later
    // calls hand out the same object.
    return reinterpret_cast<PyTypeObject*>(cell.get([] { return bind::make_heap_type(&spec); }));
  }
};

// ---- the module functions

constexpr const char* kKnownProviders =
    "binance, okx, kraken, coinbase, yfinance, cg, binance-vision, binance-vision-futures";

// Being noreturn, it lets dispatch end without a return value. The id is quoted as the caller
// typed it.
[[noreturn]] void unknown_provider(std::string_view id) {
  bind::raise_value_error(fmt::format("unknown provider {}. Known providers: {}", quoted_form(id), kKnownProviders));
}

// Runs `f.template operator()<C>(settings)` for the class of the id, with the
// default settings of that id.
template <class F>
Ref dispatch(std::string_view id, F&& f) {
  // The client is a temporary that lives until f returns. As f waits for the download and builds
  // the result, the references it takes to the client stay valid throughout.
  auto run = [&]<class C>(const char* key, bool futures) {
    ClientSettings s = defaults_for(key);
    // Must come before C::build, which hands the flag to the BinanceVision constructor; the other
    // builds ignore it.
    s.futures = futures;
    return f.template operator()<C>(C::build(s));
  };
  // Ids are compared exactly, with no trimming or change of case, so "Binance" is unknown. A new
  // id belongs here, in kKnownProviders and in kHostKeys.
  if (id == "binance") return run.template operator()<BinanceClass>("binance", false);
  if (id == "okx") return run.template operator()<OkxClass>("okx", false);
  if (id == "kraken") return run.template operator()<KrakenClass>("kraken", false);
  if (id == "coinbase") return run.template operator()<CoinbaseClass>("coinbase", false);
  if (id == "yfinance") return run.template operator()<YahooClass>("yfinance", false);
  if (id == "cg") return run.template operator()<CoinGeckoClass>("cg", false);
  // This id and the next share a class; the host key and the flag have to change together.
  if (id == "binance-vision") return run.template operator()<BinanceVisionClass>("binance-vision", false);
  if (id == "binance-vision-futures")
    return run.template operator()<BinanceVisionClass>("binance-vision-futures", true);
  unknown_provider(id);
}

// provider and symbol are required. Unlike the method of the classes, output may also be given by
// position here, as the docstring's signature shows.
constexpr bind::Params<6> kFetch{"fetch", {"provider", "symbol", "freq", "since", "until", "output"}, 2};

Ref fetch(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kFetch.fast(args, nargs, kwnames);
  // Only the type is checked here. The id is looked up in dispatch, after the other arguments are
  // judged, so a bad freq is reported before an unknown provider.
  const std::string_view id = bind::to_str(a[0], "provider");
  const FetchArgs f = fetch_args(a[1], a[2], a[3], a[4], a[5]);
  // C appears only inside C::Client and cannot be deduced from the argument, which is why dispatch
  // names it explicitly when it calls the lambda.
  return dispatch(id, [&]<class C>(const typename C::Client& client) { return fetch_with<C>(client, f); });
}

constexpr bind::Params<1> kTickers{"tickers", {"provider"}, 1};

Ref tickers(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The parsed argument list is a temporary, but the object taken from it belongs to the caller
  // and outlives the call, and so does the view of its text.
  const std::string_view id = bind::to_str(kTickers.fast(args, nargs, kwnames)[0], "provider");
  // A fresh client is built for each call, so environment time-outs and hosts set since the last
  // one take effect.
  return dispatch(id, [&]<class C>(const typename C::Client& client) { return tickers_with<C>(client); });
}

constexpr bind::Params<1> kDataHosts{"data_hosts", {"mapping"}, 1};

// Replaces the whole table and returns the former one, so passing the returned dict back restores
// it; an empty dict clears all redirections.
Ref data_hosts(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  PyObject* mapping = kDataHosts.fast(args, nargs, kwnames)[0];
  // PyDict_Next works on dicts alone, so other mappings are turned away first.
  if (!PyDict_Check(mapping)) bind::raise_wrong_type(mapping, "dict", "mapping");
  // The new table is gathered aside and put in place at the end; a bad key or value midway leaves
  // the current one as it was.
  std::map<std::string, std::string> next;
  PyObject *key, *value;
  Py_ssize_t pos = 0;
  // key and value are borrowed references, and the dict must not be changed while it is walked;
  // the body only reads them.
  while (PyDict_Next(mapping, &pos, &key, &value)) {
    std::string k(bind::to_str(key, "mapping"));
    bool known = false;
    // A misspelt key has to be refused, since otherwise the client would quietly go on using its
    // ordinary address.
    for (const char* h : kHostKeys) known = known || k == h;
    if (!known) bind::raise_value_error(fmt::format("data_hosts: unknown key {}", quoted_form(k)));
    next.emplace(std::move(k), std::string(bind::to_str(value, "mapping")));
  }
  // The old entries are copied out before the table is overwritten. Creating the dict can fail,
  // and at this point that still leaves the table untouched.
  Ref previous = bind::check(PyDict_New());
  for (const auto& [k, v] : hosts())
    bind::check_status(PyDict_SetItemString(previous.get(), k.c_str(), bind::py_str(v).get()));
  hosts() = std::move(next);
  return previous;
}

}  // namespace providers_detail

using namespace providers_detail;

// The accessors create their type on the first call and return the same one later; they create
// Python objects, so the interpreter lock must be held.
PyTypeObject* binance_type() { return ClassType<BinanceClass>::get(); }
PyTypeObject* okx_type() { return ClassType<OkxClass>::get(); }
PyTypeObject* kraken_type() { return ClassType<KrakenClass>::get(); }
PyTypeObject* coinbase_type() { return ClassType<CoinbaseClass>::get(); }
PyTypeObject* yahoo_type() { return ClassType<YahooClass>::get(); }
PyTypeObject* coingecko_type() { return ClassType<CoinGeckoClass>::get(); }
PyTypeObject* binance_vision_type() { return ClassType<BinanceVisionClass>::get(); }

// At namespace scope because CPython keeps a pointer to the definition for as long as the function
// object exists. The defaults in the signature text are informative only; the ones that apply are
// in fetch_args.
PyMethodDef fetch_def = bind::fast_method<providers_detail::fetch>(
    "fetch",
    "fetch(provider, symbol, freq=\"1d\", since=\"2020-01-01\", until=None, output=\"polars\")\n--\n\n"
    "Fetch a series from a named provider and return a DataFrame.\n\n"
    "    import kavora\n"
    "    df = kavora.fetch(\"binance\", \"BTCUSDT\", \"1d\", since=\"2020-01-01\", until=\"today\",\n"
    "                      output=\"polars\")\n\n"
    "The result has the same shape as the provider classes' `fetch`; `provider` only\n"
    "picks the client, built with its defaults. Every provider fetches the same way: a\n"
    "candle provider yields an OHLCV frame, the overlay provider \"cg\" a price-less one\n"
    "(`time` plus its own columns), because the frame builder omits the OHLCV block\n"
    "when no row carries a bar.\n\n"
    "Providers:\n"
    "- \"binance\": Binance spot klines\n"
    "- \"okx\": OKX spot candlesticks\n"
    "- \"kraken\": Kraken spot OHLC\n"
    "- \"coinbase\": Coinbase spot candles\n"
    "- \"yfinance\": Yahoo Finance, adjusted prices, default user agent\n"
    "- \"cg\": CoinGecko, overlay-only columns; vs_currency and key as the CoinGecko\n"
    "  class sets them (the key from COINGECKO_API_KEY when set)\n"
    "- \"binance-vision\": the public archive's spot tree\n"
    "- \"binance-vision-futures\": the same archive's USD-M tree, which adds the funding\n"
    "  rate and positioning columns\n\n"
    "The archive's market rides in the provider id rather than in a `market` argument;\n"
    "the `market=` argument of the class `BinanceVision` remains for the explicit form\n"
    "and for base URL overrides.\n\n"
    "since / until are dates as ISO \"YYYY-MM-DD\", EU \"D-M-YYYY\" or relative (\"today\",\n"
    "\"yesterday\", \"Nd ago\", \"Nw ago\"); `until` is exclusive, None means up to now.\n"
    "Connection time-outs come from KAVORA_CONNECT_TIMEOUT and KAVORA_READ_TIMEOUT\n"
    "(seconds) when set. A provider failure raises FetchError; Ctrl-C stops the download.");

// Takes the same ids as fetch because both go through dispatch; the refusal for "yfinance" comes
// from yahoo_listing and not from the lookup of the id.
PyMethodDef tickers_def = bind::fast_method<providers_detail::tickers>(
    "tickers",
    "tickers(provider)\n--\n\n"
    "Every symbol a named provider exposes, sorted.\n\n"
    "    import kavora\n"
    "    kavora.tickers(\"binance\")                 # ['1000CATUSDT', ..., 'ZRXUSDT']\n"
    "    kavora.tickers(\"binance-vision-futures\")\n\n"
    "The counterpart of `fetch`, with the same dispatch: every id `fetch` accepts is\n"
    "enumerable, and a caller never maps an id onto a client class. The same instrument\n"
    "is written differently per venue (\"BTCUSDT\" on Binance, \"BTC-USDT\" on OKX,\n"
    "\"BTC-USD\" on Coinbase, \"bitcoin\" on CoinGecko), and a wrong name is not an error\n"
    "but an empty series.\n\n"
    "Every id enumerates except \"yfinance\", which `fetch` accepts but which raises\n"
    "FetchError here: Yahoo publishes no endpoint that enumerates its universe. It is a\n"
    "FetchError rather than a ValueError because the id is real and the provider only\n"
    "declines this request.");

// The text holds a signature and nothing after it, so the function has a text signature but an
// empty docstring.
PyMethodDef data_hosts_def =
    bind::fast_method<providers_detail::data_hosts>("data_hosts", "data_hosts(mapping)\n--\n\n");

}  // namespace kavora::py::data
