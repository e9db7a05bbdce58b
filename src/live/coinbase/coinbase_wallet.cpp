/*
 * Talks to the venue's REST API for a spot wallet: signs requests, reads balances and fills page
 * by page, and places, cancels and looks up orders. Account calls go through signed_request, which
 * has build_signed make a fresh token and then hands the request to the shared transport; the
 * product grid is read by a public call instead. The free functions turn JSON replies into values
 * or typed errors, so an HTTP success alone does not count as an accepted or cancelled order. The
 * three order methods differ only in the configuration they pass to place. Balance queries answer
 * from the map that the last complete refresh_account stored.
 */
#include "live/coinbase/coinbase_wallet.hpp"

#include <set>

#include <fmt/format.h>

#include "util/stop.hpp"

namespace kavora::live::coinbase {

namespace {

// An absent member and an unreadable number both come back as nullopt; each caller decides whether
// that is an error (a fill's size) or a default (a fill's commission).
std::optional<double> cb_num(const Json& obj, const char* key) {
  const Json* v = json_member(obj, key);
  return v ? parse_num(*v) : std::nullopt;
}

// Strict on purpose: a null pointer, the text "true" or the number 1 all count as not true.
bool is_true(const Json* v) { return v && v->is_boolean() && v->get<bool>(); }

std::string one_segment(std::string_view s) {
  // with_query's escaping of one key, without the query around it.
  std::string q = with_query("", {{std::string(s), ""}});
  // Cuts the leading "?" and the trailing "=": for BTC-USD the query "?BTC-USD=" has 9 characters,
  // and substr(1, 7) leaves "BTC-USD".
  return q.substr(1, q.size() - 2);
}

// Lowercases A to Z only, independent of the locale; other bytes pass through unchanged.
std::string ieq_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string host_of(std::string_view base_url) {
  std::string_view s = base_url;
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  const auto at = s.find("://");
  if (at == std::string_view::npos) return std::string(base_url);
  return std::string(s.substr(at + 3));
}

Live<std::string> order_result_id(const Json& reply) {
  const Json* success = json_member(reply, "success");
  if (is_true(success)) {
    if (const Json* ok = json_member(reply, "success_response"))
      if (const std::string* id = json_text(*ok, "order_id"); id && !id->empty()) return *id;
    // The nested id is preferred and the top-level one is the fallback. An empty id counts as
    // missing, since nothing could be cancelled or matched by it later.
    if (const std::string* id = json_text(reply, "order_id"); id && !id->empty()) return *id;
    return Err{LiveError::decode("order response missing order_id")};
  }
  // Only a stated `success` false refuses; any other reply (an empty body
  // among them) leaves open whether the order exists, so it reads as
  // undecodable and the order is looked up by its client id.
  if (success == nullptr || !success->is_boolean())
    return Err{LiveError::decode(reply.is_null() ? "order response was empty"
                                                 : "order response carried no boolean `success`")};
  // The reason is taken from the first source that has one: the error response's message, its
  // error member if there is no message, then failure_reason, and finally this default text.
  std::string message = "order rejected";
  const Json* er = json_member(reply, "error_response");
  const Json* msg = er ? json_member(*er, "message") : nullptr;
  if (er && msg == nullptr) msg = json_member(*er, "error");
  if (msg && msg->is_string())
    message = msg->get<std::string>();
  else if (const std::string* why = json_text(reply, "failure_reason"))
    message = *why;
  return Err{LiveError::http(200, std::move(message))};
}

Live<VenueFill> parse_fill(const Json& fill) {
  const std::string* trade = json_text(fill, "trade_id");
  if (!trade) return Err{LiveError::decode("fill missing trade_id")};
  VenueFill f;
  f.fill_id = *trade;
  if (const std::string* o = json_text(fill, "order_id")) f.venue_order_id = *o;
  const std::string* ts = json_text(fill, "sequence_timestamp");
  // The trade id stands in as sort key when the row has no timestamp, so the key is set either
  // way.
  f.sort_key = ts ? *ts : *trade;
  const std::string* side = json_text(fill, "side");
  f.side = side && ieq_lower(*side) == "sell" ? Side::Sell : Side::Buy;
  const auto size = cb_num(fill, "size");
  // Size and price are required, so a row without a readable one fails as a whole; a missing
  // commission merely counts as no fee.
  if (!size) return Err{LiveError::decode("fill missing size")};
  const auto price = cb_num(fill, "price");
  if (!price) return Err{LiveError::decode("fill missing price")};
  f.size = *size;
  f.price = *price;
  const double fee = cb_num(fill, "commission").value_or(0.0);
  // A negative commission is also recorded as 0, so the fee is never below zero.
  f.fee = fee > 0.0 ? fee : 0.0;  // NaN gives 0
  return f;
}

LiveStatus cancel_result(const Json& reply, std::string_view venue_id) {
  const Json* results = json_member(reply, "results");
  if (!results || !results->is_array() || results->empty())
    return Err{LiveError::decode("cancel response carried no per-order result")};
  const Json* row = &results->front();
  for (const Json& r : *results)
    if (const std::string* id = json_text(r, "order_id"); id && *id == venue_id) row = &r;
  // Only a boolean true confirms the cancel; a row lacking the member is reported as failed, with
  // the venue's reason if it gave one.
  if (is_true(json_member(*row, "success"))) return {};
  const std::string* why = json_text(*row, "failure_reason");
  return Err{LiveError::http(200, why ? *why : "cancel failed")};
}

CoinbaseWallet::CoinbaseWallet(std::string base_url, std::string key_name, SigningKey key, std::string quote_ccy,
                               net::HttpSettings settings)
    : SpotWallet(std::move(base_url), std::move(quote_ccy), std::move(settings)),
      key_name_(std::move(key_name)),
      key_(std::move(key)) {
  // The parameter has been moved from by now, so the URL is read back from the transport. Tokens
  // then name the same host the requests go to.
  host = host_of(core.transport.base_url());
}

std::unique_ptr<CoinbaseWallet> CoinbaseWallet::placeholder(std::string_view key_hex) {
  SigningKey key;
  if (key_hex.empty()) {
    key = random_key();
  } else {
    // Must start at zero, because the loop builds each byte from what is already there.
    unsigned char s[32] = {0};
    bool ok = key_hex.size() == 64;
    // Two digits make a byte, high one first: "a7" gives 0 * 16 + 10 = 10, then 10 * 16 + 7 = 167.
    // The loop stops at the first bad digit.
    for (std::size_t i = 0; ok && i < 64; ++i) {
      const char c = key_hex[i];
      const int v = c >= '0' && c <= '9'   ? c - '0'
                    : c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                           : -1;
      if (v < 0)
        ok = false;
      else
        s[i / 2] = static_cast<unsigned char>(s[i / 2] * 16 + v);
    }
    // A wrong length, a non-hex digit and a scalar that key_from_scalar turns down all end in the
    // same Stop below.
    auto k = ok ? key_from_scalar(s) : std::nullopt;
    if (!k) throw Stop("the placeholder signing key is not a valid P-256 scalar");
    key = std::move(*k);
  }
  return std::make_unique<CoinbaseWallet>(kDefaultBaseUrl, "", std::move(key), "USD");
}

HttpRequest CoinbaseWallet::build_signed(std::string_view method, std::string_view path, const Pairs& query,
                                         const std::optional<Json>& body) {
  const std::string full = std::string(kPrefix) + std::string(path);
  // One clock reading serves both the seconds and the nanoseconds, so the two token times cannot
  // disagree.
  const auto now = std::chrono::system_clock::now() + clock_offset;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  TokenInputs in;
  in.key_name = key_name_;
  // The signed text is the method, host and path, such as "GET
  // api.coinbase.com/api/v3/brokerage/accounts". The query is left out here and joins only the
  // URL.
  in.uri = fmt::format("{} {}{}", method, host, full);
  in.now_s = s > 0 ? s : 0;
  // Clamped before the cast: a time before the epoch is negative and would wrap to a huge unsigned
  // value.
  in.now_ns = ns > 0 ? static_cast<std::uint64_t>(ns) : 0;
  // The token takes the counter's value from before the increment, so successive requests carry
  // different counters.
  in.counter = request_counter++;
  HttpRequest req;
  req.method = std::string(method);
  req.url = join_url(core.transport.base_url(), with_query(full, query));
  req.headers = {{"Authorization", "Bearer " + build_jwt(key_, in)}, {"Content-Type", "application/json"}};
  if (body) req.body = json::compact(*body);
  return req;
}

JsonResult CoinbaseWallet::signed_request(std::string_view method, std::string_view path, const Pairs& query,
                                          const std::optional<Json>& body) {
  // Checked before anything is signed or sent. The counter still advances, so a call moves it by
  // one whether it is refused here or goes through build_signed.
  if (!printable_credential(key_name_)) {
    ++request_counter;
    return Err{LiveError::network_local("the API key name holds a control byte")};
  }
  return core.transport.send(build_signed(method, path, query, body));
}

LiveStatus CoinbaseWallet::refresh_account() {
  // Pages collect here and replace the balances only after the last one, so an error on the way
  // leaves the previous balances whole.
  std::map<std::string, double, std::less<>> fresh;
  std::optional<std::string> cursor;
  std::set<std::string> cursors_seen;
  for (int page = 0;; ++page) {
    // Tested before the request, so pages 0 to 39 are read and a 41st is refused. A cut-off list
    // is an error here because currencies on the unread pages would look like zero balances.
    if (page == kAccountPageCap)
      return Err{LiveError::decode(fmt::format("accounts: more than {} pages; balances kept", kAccountPageCap))};
    Pairs q{{"limit", "250"}};
    if (cursor) q.emplace_back("cursor", *cursor);
    auto reply = signed_request("GET", "/accounts", q, std::nullopt);
    if (!reply) return Err{std::move(reply).error()};
    // An empty or malformed reply must never read as an empty account.
    const Json* accounts = json_member(*reply, "accounts");
    if (!accounts || !accounts->is_array()) return Err{LiveError::decode("accounts reply carried no `accounts` array")};
    for (const Json& a : *accounts) {
      const std::string* ccy = json_text(a, "currency");
      if (!ccy) continue;
      const Json* avail = json_member(a, "available_balance");
      const double v = avail && avail->is_object() ? cb_num(*avail, "value").value_or(0.0) : 0.0;
      // A currency whose available balance can't be read is stored as 0, and a currency listed
      // twice keeps the later row.
      fresh.insert_or_assign(*ccy, v);
    }
    const std::string* next = json_text(*reply, "cursor");
    // Going on takes both has_next true and a non-empty cursor.
    if (!is_true(json_member(*reply, "has_next")) || !next || next->empty()) break;
    // A cursor seen before would lead round the same pages again until the cap, so it ends the
    // refresh at once.
    if (!cursors_seen.insert(*next).second)
      return Err{LiveError::decode("accounts: the venue repeated a page cursor; balances kept")};
    cursor = *next;
  }
  balances = std::move(fresh);
  return {};
}

double CoinbaseWallet::base_balance(std::string_view product) const {
  // "BTC-USD" looks up "BTC"; a name without a dash is used whole. A currency absent from the map
  // reads as 0.
  const auto dash = product.find('-');
  const std::string_view base = dash == std::string_view::npos ? product : product.substr(0, dash);
  const auto it = balances.find(base);
  return it == balances.end() ? 0.0 : it->second;
}

double CoinbaseWallet::quote_balance() const {
  const auto it = balances.find(quote);
  return it == balances.end() ? 0.0 : it->second;
}

Live<InstrumentGrid> CoinbaseWallet::fetch_grid(std::string_view symbol) {
  // The symbol becomes part of the path, so it is escaped as one segment. This call needs no token
  // and leaves the request counter alone.
  auto reply = core.transport.public_get(std::string(kPrefix) + "/market/products/" + one_segment(symbol), {});
  if (!reply) return Err{std::move(reply).error()};
  const std::string* base_inc = json_text(*reply, "base_increment");
  const std::string* quote_inc = json_text(*reply, "quote_increment");
  const auto size_step = base_inc ? parse_num_text(*base_inc) : std::nullopt;
  const auto price_step = quote_inc ? parse_num_text(*quote_inc) : std::nullopt;
  // A step is set only when its text was present, so past this check both text pointers are
  // non-null and can be dereferenced for the decimals.
  if (!size_step || !price_step) return Err{LiveError::decode(fmt::format("no product spec for {}", symbol))};
  InstrumentGrid g;
  g.size_step = *size_step;
  g.price_step = *price_step;
  g.min_size = cb_num(*reply, "base_min_size").value_or(0.0);
  g.contract_value = 1.0;
  // Decimals come from the increment's text, not the parsed number; the order methods later format
  // sizes and prices with them.
  g.size_decimals = decimals_of(*base_inc);
  g.price_decimals = decimals_of(*quote_inc);
  return g;
}

Live<FillBatch> CoinbaseWallet::fetch_fills(std::string_view symbol, const Watermark* since) {
  // Newest first, page after page by the venue's cursor, until a page
  // reaches a fill already seen, a short page, or the page cap.
  const SeenFills* seen = nullptr;
  // The seen-set is consulted only when the caller has a watermark; get_if gives null if the
  // stored cursor is of another kind. Without a seen-set there is nothing to page back to, and one
  // page is read.
  if (since != nullptr)
    if (auto it = core.cursors.find(symbol); it != core.cursors.end()) seen = std::get_if<SeenFills>(&it->second);
  FillBatch batch;
  std::optional<std::string> cursor;
  std::set<std::string> cursors_seen;
  for (int page = 0;; ++page) {
    // Unlike the account refresh, hitting the cap keeps what was read, at most 20 full pages of
    // 100 rows, and attaches a note about the rest.
    if (page == kFillPageCap) {
      batch.note = LiveError::decode(
          fmt::format("fills of {}: read {} fills in {} pages, the page cap; the older ones are not read", symbol,
                      batch.fills.size(), kFillPageCap));
      break;
    }
    Pairs q{{"product_id", std::string(symbol)}, {"limit", std::to_string(kFillPageLimit)}};
    if (cursor) q.emplace_back("cursor", *cursor);
    auto reply = signed_request("GET", "/orders/historical/fills", q, std::nullopt);
    if (!reply) return Err{std::move(reply).error()};
    const Json* fills = json_member(*reply, "fills");
    if (!fills || !fills->is_array()) break;
    bool reached = false;
    for (const Json& row : *fills) {
      auto f = parse_fill(row);
      if (!f) return Err{std::move(f).error()};
      // Reaching a known fill does not cut the page short: the remaining rows are still added, so
      // the batch can contain fills that are already in the seen-set.
      if (seen && seen->contains(f->fill_id)) reached = true;
      batch.fills.push_back(std::move(*f));
    }
    const std::string* next = json_text(*reply, "cursor");
    // The order matters: next is tested for null before it is dereferenced, and the cursor is
    // recorded only when another page is really wanted. A repeated cursor ends the paging with the
    // fills read so far.
    if (since == nullptr || seen == nullptr || reached || fills->size() < static_cast<std::size_t>(kFillPageLimit) ||
        !next || next->empty() || !cursors_seen.insert(*next).second)
      break;
    cursor = *next;
  }
  return batch;
}

Live<std::string> CoinbaseWallet::place(std::string_view symbol, Side side, const std::string& client_id,
                                        Json configuration) {
  // The client id travels with the order so that lookup_order can find it again when the reply
  // leaves its fate open.
  const Json body = {{"client_order_id", client_id},
                     {"order_configuration", std::move(configuration)},
                     {"product_id", std::string(symbol)},
                     {"side", side == Side::Buy ? "BUY" : "SELL"}};
  auto reply = signed_request("POST", "/orders", {}, body);
  if (!reply) return Err{std::move(reply).error()};
  return order_result_id(*reply);
}

Live<std::string> CoinbaseWallet::place_market(std::string_view symbol, Side side, const InstrumentGrid& grid,
                                               double size, const std::string& client_id) {
  return place(symbol, side, client_id,
               Json{{"market_market_ioc", {{"base_size", decimal_text(size, grid.size_decimals)}}}});
}

Live<std::string> CoinbaseWallet::place_limit(std::string_view symbol, Side side, const InstrumentGrid& grid,
                                              double size, double price, const std::string& client_id) {
  return place(symbol, side, client_id,
               Json{{"limit_limit_gtc",
                     {{"base_size", decimal_text(size, grid.size_decimals)},
                      {"limit_price", decimal_text(price, grid.price_decimals)}}}});
}

Live<std::string> CoinbaseWallet::place_protective(std::string_view symbol, OrderKind kind, Side side, double size,
                                                   double trigger, const InstrumentGrid& grid,
                                                   const std::string& client_id, bool) {
  // Formatted once and sent as both stop and limit price, so the two can't differ by rounding.
  const std::string level = decimal_text(trigger, grid.price_decimals);
  // A sell's stop triggers on the way down and its take-profit on the way
  // up; a buy's the other way round.
  const bool up = (kind == OrderKind::TakeProfit) == (side == Side::Sell);
  // A selling take-profit compares true with true and a buying stop false with false, so both
  // trigger upward; the other two pairings trigger downward.
  return place(symbol, side, client_id,
               Json{{"stop_limit_stop_limit_gtc",
                     {{"base_size", decimal_text(size, grid.size_decimals)},
                      {"limit_price", level},
                      {"stop_direction", up ? "STOP_DIRECTION_STOP_UP" : "STOP_DIRECTION_STOP_DOWN"},
                      {"stop_price", level}}}});
}

LiveStatus CoinbaseWallet::cancel_venue_order(std::string_view, std::string_view venue_id, bool) {
  // The batch endpoint is used with a single id, and its reply is judged by that order's own
  // result.
  auto reply =
      signed_request("POST", "/orders/batch_cancel", {}, Json{{"order_ids", Json::array({std::string(venue_id)})}});
  if (!reply) return Err{std::move(reply).error()};
  return cancel_result(*reply, venue_id);
}

// Three outcomes stay apart: an error means the answer is unknown, an empty optional means no
// matching order was listed, and a value is the venue's id. A reply without the array is therefore
// an error and not "no order".
Live<std::optional<std::string>> CoinbaseWallet::lookup_order(std::string_view symbol, const std::string& client_id,
                                                              bool) {
  auto reply = signed_request("GET", "/orders/historical/batch",
                              {{"product_ids", std::string(symbol)}, {"client_order_id", client_id}}, std::nullopt);
  if (!reply) return Err{std::move(reply).error()};
  const Json* orders = json_member(*reply, "orders");
  if (!orders || !orders->is_array()) return Err{LiveError::decode("order look-up reply carried no `orders` array")};
  for (const Json& o : *orders) {
    const std::string* cl = json_text(o, "client_order_id");
    const std::string* id = json_text(o, "order_id");
    // A row that names a different client id is passed over, as is one without a usable venue id.
    if (id && !id->empty() && (cl == nullptr || *cl == client_id)) return std::optional<std::string>(*id);
  }
  return std::optional<std::string>();
}

}  // namespace kavora::live::coinbase
