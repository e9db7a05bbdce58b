/*
 * Signs and sends private requests to OKX for its SWAP instruments, and turns the replies into
 * cached account state, fills, order ids and leg states. A call runs through signed_request, which
 * builds and sends, and then through ok_data or a reader that also judges the first row, because a
 * 200 reply can still state a failure. Error texts are a contract between these functions: they
 * are written as "code N:" and "sCode N:", and names_code searches for just those forms.
 * refresh_account fills position_cache and leverage_cache, which held, positions and leverage read
 * without a request, so their answers are as old as the last refresh.
 */
#include "live/okx/okx_wallet.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "util/json.hpp"
#include "util/text.hpp"

namespace kavora::live::okx {

namespace {

// The sCode values that cancel_result takes as a finished cancel; any other value in the row
// becomes an error.
constexpr const char* kOrderDone[] = {"0", "51400", "51401", "51402", "51503"};
// The venue's answer to a look-up of an order it does not hold.
constexpr std::string_view kNoSuchOrder = "51603";
// Codes after which the venue does not say whether it carried a request out:
// service temporarily unavailable, request timed out at the endpoint, system
// error.
constexpr std::string_view kOutcomeUnknown[] = {"50001", "50004", "50026"};

// Gives null both for a missing key and for a value that is not an object, so callers can probe a
// reply of any shape. The pointer points into `obj` and must not outlive it. A key that holds JSON
// null still gives a pointer.
const Json* member(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  const auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// A value of another type counts as absent: a reply with the number 0 under "code" has no code as
// far as ok_data is concerned.
const std::string* text_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Empty both when the key is missing and when parse_num cannot read the value, so each caller
// picks its own fallback or error.
std::optional<double> num_member(const Json& obj, const char* key) {
  const Json* v = member(obj, key);
  return v ? parse_num(*v) : std::nullopt;
}

// Credentials travel as header values, where a line break would end the header early. The cast to
// unsigned matters where char is signed: a byte of 0x80 or more would otherwise be negative and be
// refused as a control byte.
bool credential_ok(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Reads a whole text as a signed integer. from_chars does not take a leading plus, so one is
// dropped first.
std::optional<std::int64_t> decimal_i64(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  if (t.empty()) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The end pointer check refuses trailing characters: "12a" parses as 12 but stops one short of
  // the end. A value beyond 64 bits fails through `ec`.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

}  // namespace

// UTC with exactly three decimals of a second, the form that build_signed puts into both the
// signature and the timestamp header.
std::string iso_timestamp(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ms / 1000, milli = ms % 1000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder. For -1
  // ms, secs is 0 and milli -1; they become -1 and 999, which prints as 23:59:59.999 of the day
  // before the epoch.
  if (milli < 0) milli += 1000, secs -= 1;
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

// The MAC is encoded from its raw bytes, not from a hex text of them.
std::string hmac_sha256_base64(std::string_view secret, std::string_view text) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), mac, &len);
  // Four characters for each started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock writes. SHA-256 gives 32 bytes: 4 * (34 / 3) + 1 = 45, and the resize below
  // cuts that to the 44 characters of the encoding.
  std::string out(4 * ((len + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits the envelope from its rows. A missing `data`, or one that is not an array, still succeeds
// with no rows, so each caller has to decide what an empty list means for its request.
Live<std::vector<Json>> ok_data(const Json& reply) {
  const std::string* code = text_member(reply, "code");
  // A reply that does not say it succeeded is not taken as success: an empty
  // body must never read as an empty account.
  if (code == nullptr) return Err{LiveError::decode("reply carried no code")};
  // The failure gets status 200 because it was stated inside a successful reply.
  // LiveError::unclear() is therefore false for it, and only the code in the text can tell that
  // the outcome is open.
  if (*code != "0") {
    const std::string* msg = text_member(reply, "msg");
    return Err{LiveError::http(200, fmt::format("code {}: {}", *code, msg ? *msg : ""))};
  }
  std::vector<Json> rows;
  if (const Json* data = member(reply, "data"); data && data->is_array()) rows.assign(data->begin(), data->end());
  return rows;
}

// Reads the id of a single placed order; `id_key` is "ordId" for plain orders and "algoId" for
// protective ones. Success needs three things: an accepted envelope, a row that states no failure,
// and an id that is not empty.
Live<std::string> order_result_id(const Json& reply, std::string_view id_key) {
  auto rows = ok_data(reply);
  if (!rows) {
    // A refused placement names its row's code under the envelope's.
    LiveError e = std::move(rows).error();
    // Taken from the reply itself, since ok_data hands back no rows when the envelope states a
    // failure.
    const Json* data = member(reply, "data");
    if (e.kind == LiveError::Kind::Http && data && data->is_array() && !data->empty()) {
      const Json& row = data->front();
      if (const std::string* s = text_member(row, "sCode"); s && *s != "0") {
        const std::string* msg = text_member(row, "sMsg");
        // The leading "; " is what names_code looks for. A text may then read "code 1: failed;
        // sCode 51603: no order", and both codes can be found in it.
        e.text += fmt::format("; sCode {}: {}", *s, msg ? *msg : "order rejected");
      }
    }
    return Err{std::move(e)};
  }
  if (rows->empty()) return Err{LiveError::decode("order response carried no data row")};
  const Json& row = rows->front();
  // The envelope may say "0" while the row still refuses the order, so the row's own code is
  // checked before its id is used.
  if (const std::string* s = text_member(row, "sCode"); s && *s != "0") {
    const std::string* msg = text_member(row, "sMsg");
    return Err{LiveError::http(200, fmt::format("sCode {}: {}", *s, msg ? *msg : "order rejected"))};
  }
  // A string_view need not end in a NUL, which text_member's `const char*` key requires.
  const std::string key(id_key);
  if (const std::string* id = text_member(row, key.c_str()); id && !id->empty()) return *id;
  return Err{LiveError::decode(fmt::format("order response missing {}", id_key))};
}

// Rewrites the body of a failed HTTP reply into the text form that ok_data uses, so names_code
// works on both. Kind and status stay as they were, so a 5xx still counts as unclear. A body that
// is not JSON, or that names no failure code, is left whole.
LiveError read_error_envelope(LiveError e) {
  if (e.kind != LiveError::Kind::Http || (e.status >= 200 && e.status <= 299)) return e;
  auto parsed = json::parse(e.text);
  if (!parsed) return e;
  const std::string* code = text_member(*parsed, "code");
  if (code == nullptr || *code == "0") return e;
  const std::string* msg = text_member(*parsed, "msg");
  e.text = fmt::format("code {}: {}", *code, msg ? *msg : "");
  return e;
}

// Finds a code in an error text, whether it came from the envelope or from a row.
bool names_code(const LiveError& e, std::string_view code) {
  if (e.kind != LiveError::Kind::Http) return false;
  // The colon closes the number, so "5160" does not match a text with "code 51603:". `row` is
  // tried in two ways: without its "; " at the start, for a row refused under a successful
  // envelope, and in full anywhere, for one appended to an envelope error.
  const std::string envelope = fmt::format("code {}:", code), row = fmt::format("; sCode {}:", code);
  return e.text.starts_with(envelope) || e.text.starts_with(row.substr(2)) || e.text.find(row) != std::string::npos;
}

// Complements LiveError::unclear(), which looks at kind and status and so takes a 200 reply with
// one of these codes for a definite refusal.
bool outcome_unknown(const LiveError& e) {
  return std::any_of(std::begin(kOutcomeUnknown), std::end(kOutcomeUnknown),
                     [&](std::string_view code) { return names_code(e, code); });
}

LiveStatus cancel_result(const Json& reply) {
  // Done only when the venue says so, for the first row.
  auto rows = ok_data(reply);
  if (!rows) return Err{std::move(rows).error()};
  // An answer without a row or without an sCode is a Decode error, which unclear() reports as an
  // open outcome rather than as a refused cancel.
  if (rows->empty()) return Err{LiveError::decode("cancel response carried no data row")};
  const std::string* code = text_member(rows->front(), "sCode");
  if (code == nullptr) return Err{LiveError::decode("cancel response missing sCode")};
  for (const char* done : kOrderDone)
    if (*code == done) return {};
  const std::string* msg = text_member(rows->front(), "sMsg");
  return Err{LiveError::http(200, msg ? *msg : "cancel failed")};
}

// Makes a fill from one row. Every fill returned has a sequence, and fetch_fills depends on that
// when it pages and compares by it.
Live<VenueFill> parse_fill(const Json& row) {
  const std::string* bill = text_member(row, "billId");
  const std::optional<std::int64_t> seq = bill ? decimal_i64(*bill) : std::nullopt;
  if (!seq) return Err{LiveError::decode("fill missing billId")};
  VenueFill f;
  f.sequence = *seq;
  // Written back from the parsed number, so the id has one spelling even if the venue's text had
  // leading zeros.
  f.fill_id = std::to_string(*seq);
  f.sort_key = f.fill_id;
  if (const std::string* o = text_member(row, "ordId")) f.venue_order_id = *o;
  const std::string* side = text_member(row, "side");
  f.side = side && *side == "buy" ? Side::Buy : Side::Sell;
  const auto sz = num_member(row, "fillSz");
  if (!sz) return Err{LiveError::decode("fill missing fillSz")};
  const auto px = num_member(row, "fillPx");
  if (!px) return Err{LiveError::decode("fill missing fillPx")};
  f.size = *sz;
  f.price = *px;
  // OKX reports a charged fee as a negative number and a rebate as a positive one. "-0.05" becomes
  // a cost of 0.05, while a rebate of "0.02" becomes -0.02 and is then set to 0.
  const double fee = -num_member(row, "fee").value_or(0.0);
  f.fee = fee > 0.0 ? fee : 0.0;  // NaN gives 0
  return f;
}

// Maps the look-up of a protective order to a leg phase. Gone is given only when the venue does
// not know the order, returns no row or states that it ended; whatever cannot be read is an error,
// so a leg is not dropped on a guess.
Live<LegState> algo_leg_state(const Json& reply, std::string_view algo_id) {
  // Has to come before ok_data, which would turn this answer into an error.
  if (const std::string* code = text_member(reply, "code"); code && *code == kNoSuchOrder)
    return LegState{LegState::Phase::Gone, {}};
  auto rows = ok_data(reply);
  if (!rows) return Err{std::move(rows).error()};
  if (rows->empty()) return LegState{LegState::Phase::Gone, {}};
  const Json& row = rows->front();
  const std::string* id = text_member(row, "algoId");
  // The state of another order must not decide this leg's phase.
  if (!id || *id != algo_id)
    return Err{LiveError::decode(fmt::format("algo order {} look-up answered for another order", algo_id))};
  const std::string* st = text_member(row, "state");
  const std::string_view state = st ? std::string_view(*st) : std::string_view();
  // The state alone says whether the order is still armed: a live row may
  // carry ids under `ordId` or `ordIdList` all the same.
  if (state == "live" || state == "pause") return LegState{LegState::Phase::Resting, {}};
  if (state == "canceled" || state == "order_failed") return LegState{LegState::Phase::Gone, {}};
  if (state == "effective" || state == "partially_effective") {
    LegState out;
    // Partly triggered: armed still, for the rest of its size.
    out.phase = state == "effective" ? LegState::Phase::Triggered : LegState::Phase::Resting;
    if (const Json* list = member(row, "ordIdList"); list && list->is_array())
      for (const Json& o : *list)
        if (o.is_string() && !o.get_ref<const std::string&>().empty()) out.orders.push_back(o.get<std::string>());
    // Both fields may name the same order. With ordIdList ["7", "8"] and ordId "8" the result is 7
    // and 8, with 8 listed once.
    if (const std::string* o = text_member(row, "ordId"); o && !o->empty())
      if (std::find(out.orders.begin(), out.orders.end(), *o) == out.orders.end()) out.orders.push_back(*o);
    if (!out.orders.empty()) return out;
    // Triggered without naming its order: the leg stays tracked and is
    // asked about again.
    return Err{LiveError::decode(
        fmt::format("algo order {} reported state {} and no order id", algo_id, text::debug_str(state)))};
  }
  // A missing state also ends here, as an empty text.
  return Err{LiveError::decode(
      fmt::format("algo order {} reported a state this wallet does not know: {}", algo_id, text::debug_str(state)))};
}

OkxWallet::OkxWallet(std::string base_url, std::string api_key, std::string api_secret, std::string passphrase,
                     net::HttpSettings settings)
    : LiveWallet(std::move(base_url), std::move(settings)),
      api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)),
      passphrase_(std::move(passphrase)) {}

// Builds the request without sending it. A fault is reported only by filling `error`, which is
// left untouched on success, so the caller must pass in an empty string.
HttpRequest OkxWallet::build_signed(std::string_view method, std::string_view path, const Pairs& query,
                                    const std::optional<Json>& body, std::string& error) const {
  HttpRequest req;
  if (!credential_ok(api_key_) || !credential_ok(api_secret_) || !credential_ok(passphrase_)) {
    error = "an API credential holds a control byte";
    return req;
  }
  req.method = std::string(method);
  // Serialised once, and the same string is signed and sent. Serialising again for either use
  // could change a byte and spoil the signature.
  if (body) req.body = json::compact(*body);
  const std::string target = with_query(path, query);
  const std::string ts = iso_timestamp(std::chrono::system_clock::now() + clock_offset);
  // The signed text is timestamp, method, path with query, and body, joined without separators.
  // `ts` is read from the clock once, because the header has to repeat the very value that was
  // signed.
  std::string prehash = ts;
  prehash += req.method;
  prehash += target;
  prehash += req.body;
  req.url = join_url(core.transport.base_url(), target);
  req.headers = {{"OK-ACCESS-KEY", api_key_},
                 {"OK-ACCESS-SIGN", hmac_sha256_base64(api_secret_, prehash)},
                 {"OK-ACCESS-TIMESTAMP", ts},
                 {"OK-ACCESS-PASSPHRASE", passphrase_},
                 {"Content-Type", "application/json"}};
  if (simulated) req.headers.emplace_back("x-simulated-trading", "1");
  return req;
}

// Success here means only that a reply arrived. The envelope is not looked at, so callers must
// pass the reply on to ok_data or one of the readers.
JsonResult OkxWallet::signed_request(std::string_view method, std::string_view path, const Pairs& query,
                                     const std::optional<Json>& body) {
  std::string error;
  HttpRequest req = build_signed(method, path, query, body, error);
  // Marked local because nothing was sent; unclear() is then false and the venue cannot have
  // acted.
  if (!error.empty()) return Err{LiveError::network_local(std::move(error))};
  auto reply = core.transport.send(req);
  if (!reply) return Err{read_error_envelope(std::move(reply).error())};
  return reply;
}

// ---- account ----

LiveStatus OkxWallet::refresh_account() {
  // Put back when a held position has no grid, so that the old position_cache is not paired with
  // newer equity and funds.
  const double equity_before = total_equity, funds_before = available_usdt;
  auto balance = signed_request("GET", "/api/v5/account/balance", {}, std::nullopt);
  if (!balance) return Err{std::move(balance).error()};
  auto rows = ok_data(*balance);
  if (!rows) return Err{std::move(rows).error()};
  if (!rows->empty() && rows->front().is_object()) {
    const Json& row = rows->front();
    // A figure the reply leaves out keeps its earlier value instead of falling to zero.
    if (auto eq = num_member(row, "totalEq")) total_equity = *eq;
    if (const Json* details = member(row, "details"); details && details->is_array()) {
      for (const Json& d : *details) {
        const std::string* ccy = text_member(d, "ccy");
        if (!ccy || *ccy != "USDT") continue;
        if (auto avail = num_member(d, "availBal")) available_usdt = *avail;
      }
    }
  }
  auto positions = signed_request("GET", "/api/v5/account/positions", {{"instType", "SWAP"}}, std::nullopt);
  if (!positions) return Err{std::move(positions).error()};
  auto prow = ok_data(*positions);
  if (!prow) return Err{std::move(prow).error()};
  // A held position that cannot be sized fails the whole refresh: reading it
  // as flat would have a flatten leave it open.
  SymbolMap<double> held_now;
  for (const Json& row : *prow) {
    const std::string* inst = text_member(row, "instId");
    if (!inst) continue;
    // Noted before the size is looked at, so a row with no open position still updates the
    // leverage.
    if (auto lever = num_member(row, "lever")) leverage_cache.insert_or_assign(Symbol(*inst), lever);
    const double pos = num_member(row, "pos").value_or(0.0);
    if (!(std::fabs(pos) > 1e-8)) continue;
    auto grid = grid_of(*inst);
    if (!grid) {
      total_equity = equity_before;
      available_usdt = funds_before;
      return Err{
          LiveError::decode(fmt::format("the position in {} ({} contracts) cannot be read: no instrument grid ({})",
                                        *inst, text::plain_float(pos), grid.error().display()))};
    }
    // The venue counts contracts, the cache counts units, and the sign is kept: -3 contracts of
    // 0.01 each are stored as -0.03.
    held_now.insert_or_assign(Symbol(*inst), pos * grid->contract_value);
  }
  // Replaced in one step once every row has been read. A failure above leaves the previous
  // positions standing, and a symbol the venue no longer lists drops out.
  position_cache = std::move(held_now);
  return {};
}

// The inner function gathers all ways to fail, so the cache is written in one place. A failure
// stores an empty value over the old one: a stale leverage must not pass for a current one.
Live<double> OkxWallet::refresh_leverage(const Symbol& symbol) {
  auto result = [&]() -> Live<double> {
    auto reply = signed_request("GET", "/api/v5/account/leverage-info",
                                {{"instId", symbol.text()}, {"mgnMode", td_mode}}, std::nullopt);
    if (!reply) return Err{std::move(reply).error()};
    auto rows = ok_data(*reply);
    if (!rows) return Err{std::move(rows).error()};
    if (!rows->empty()) {
      if (auto lever = num_member(rows->front(), "lever")) return *lever;
    }
    return Err{LiveError::decode(fmt::format("no leverage reported for {}", symbol.view()))};
  }();
  if (result)
    leverage_cache.insert_or_assign(symbol, std::optional<double>(*result));
  else
    leverage_cache.insert_or_assign(symbol, std::nullopt);
  return result;
}

// Signed units from the last refresh; a symbol without an entry counts as flat.
double OkxWallet::held(std::string_view symbol) const {
  const auto it = position_cache.find(symbol);
  return it == position_cache.end() ? 0.0 : it->second;
}

std::vector<Units> OkxWallet::positions() const {
  std::vector<Units> out;
  out.reserve(position_cache.size());
  for (const auto& [s, u] : position_cache) out.push_back(Units{s, u});
  return out;
}

// A symbol never asked about and one whose last query failed look the same here: both give an
// empty value.
std::optional<double> OkxWallet::leverage(const Symbol& symbol) const {
  const auto it = leverage_cache.find(symbol.view());
  return it == leverage_cache.end() ? std::nullopt : it->second;
}

// ---- venue operations ----

Live<InstrumentGrid> OkxWallet::fetch_grid(std::string_view symbol) {
  auto reply =
      core.transport.public_get("/api/v5/public/instruments", {{"instType", "SWAP"}, {"instId", std::string(symbol)}});
  if (!reply) return Err{read_error_envelope(std::move(reply).error())};
  const Json* data = member(*reply, "data");
  if (data && data->is_array()) {
    for (const Json& row : *data) {
      const std::string* inst = text_member(row, "instId");
      if (!inst || *inst != symbol) continue;
      // Kept as text because decimals_of works on the written form, not on the parsed number. If
      // either step is missing or unreadable, the search ends in the error below.
      const std::string* lot = text_member(row, "lotSz");
      const std::string* tick = text_member(row, "tickSz");
      const auto lot_v = lot ? parse_num_text(*lot) : std::nullopt;
      const auto tick_v = tick ? parse_num_text(*tick) : std::nullopt;
      if (!lot_v || !tick_v) break;
      InstrumentGrid g;
      g.size_step = *lot_v;
      g.price_step = *tick_v;
      g.min_size = num_member(row, "minSz").value_or(0.0);
      // Without a ctVal one contract counts as one unit when refresh_account converts positions.
      g.contract_value = num_member(row, "ctVal").value_or(1.0);
      g.size_decimals = decimals_of(*lot);
      g.price_decimals = decimals_of(*tick);
      return g;
    }
  }
  return Err{LiveError::decode(fmt::format("no instrument spec for {}", symbol))};
}

// Reads one page of fills older than the bill id `after`, or the newest page when it is empty.
Live<std::vector<VenueFill>> OkxWallet::fill_page(std::string_view symbol, const std::optional<std::int64_t>& after) {
  Pairs q{{"instType", "SWAP"}, {"instId", std::string(symbol)}};
  if (after) q.emplace_back("after", std::to_string(*after));
  q.emplace_back("limit", std::to_string(kFillPageLimit));
  auto reply = signed_request("GET", "/api/v5/trade/fills", q, std::nullopt);
  if (!reply) return Err{std::move(reply).error()};
  auto rows = ok_data(*reply);
  if (!rows) return Err{std::move(rows).error()};
  std::vector<VenueFill> out;
  out.reserve(rows->size());
  for (const Json& row : *rows) {
    auto f = parse_fill(row);
    // One unreadable row fails the page. Leaving it out would also shorten the page, and
    // fetch_fills takes a short page as the end of the history.
    if (!f) return Err{std::move(f).error()};
    out.push_back(std::move(*f));
  }
  return out;
}

Live<FillBatch> OkxWallet::fetch_fills(std::string_view symbol, const Watermark* since) {
  FillBatch batch;
  // Without a watermark there is no floor to read down to, so the newest page alone is returned.
  if (since == nullptr) {
    auto page = fill_page(symbol, std::nullopt);
    if (!page) return Err{std::move(page).error()};
    batch.fills = std::move(*page);
    return batch;
  }
  // Newest first down to the watermark, then each gap from its top down.
  struct Segment {
    // Both bounds are exclusive: `stop` is the floor already covered, and `start` is the ceiling
    // from which an earlier poll has read upwards. An empty `start` begins at the newest fill.
    std::int64_t stop;
    std::optional<std::int64_t> start;
  };
  // With mark 100 and a gap of lo 40 and hi 70, the segments are everything above 100 and then 41
  // to 69.
  std::vector<Segment> segments{{since->mark, std::nullopt}};
  for (const FillGap& g : since->gaps) segments.push_back({g.lo, g.hi});
  std::vector<FillGap> unread;
  // Counted across all segments, so the cap bounds the whole poll and not each gap.
  int pages = 0;
  bool capped = false;
  for (const Segment& seg : segments) {
    std::optional<std::int64_t> after = seg.start;
    bool done = false;
    while (!done) {
      // Once the cap is reached, every later segment also lands here before its first read, with
      // `after` still at its start, and is carried over whole.
      if (pages == kFillPageCap) {
        capped = true;
        // What lies between the segment's floor and the oldest fill read stays to be read.
        const std::int64_t hi = after ? *after : std::numeric_limits<std::int64_t>::max();
        // `hi` has been read already, so a gap needs at least one number strictly between the
        // bounds: 100 and 102 leave 101, 100 and 101 leave nothing. The first test keeps hi - 1
        // from overflowing at the lowest value.
        if (hi > seg.stop && hi - 1 > seg.stop) unread.push_back({seg.stop, hi});
        break;
      }
      auto page = fill_page(symbol, after);
      // Fills gathered so far are dropped with the error, so no batch goes out with a hole that
      // `unread` does not name.
      if (!page) return Err{std::move(page).error()};
      ++pages;
      std::optional<std::int64_t> oldest;
      for (VenueFill& f : *page) {
        const std::int64_t v = *f.sequence;
        // Taken over all rows, including those skipped below, because it is the cursor for the
        // next page.
        if (!oldest || v < *oldest) oldest = v;
        if (v <= seg.stop) {
          done = true;
          // Goes on instead of leaving the loop, so newer fills further down the page are kept
          // whatever the order of its rows.
          continue;
        }
        if (seg.start && v >= *seg.start) continue;
        batch.fills.push_back(std::move(f));
      }
      // A page below the limit means nothing older is left, and an empty page gives no cursor to
      // go on with.
      if (page->size() < static_cast<std::size_t>(kFillPageLimit) || !oldest) done = true;
      after = oldest;
    }
  }
  batch.unread = std::move(unread);
  // Reaching the cap is not a failure: the fills are returned, with the rest named in `unread` and
  // this note beside them.
  if (capped) {
    batch.note = LiveError::decode(
        fmt::format("fills of {}: read {} fills in {} pages, the page cap; the older ones follow at the next poll",
                    symbol, batch.fills.size(), kFillPageCap));
  }
  return batch;
}

Live<std::string> OkxWallet::place_limit(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                         double price, const std::string& client_id) {
  // Size and price go out as text with the grid's decimals. `clOrdId` is the caller's own id, by
  // which lookup_order can find the order if the reply is lost.
  Json body = {{"instId", std::string(symbol)},
               {"tdMode", td_mode},
               {"side", wallet::side_text(side)},
               {"ordType", "limit"},
               {"sz", decimal_text(size, grid.size_decimals)},
               {"px", decimal_text(price, grid.price_decimals)},
               {"clOrdId", client_id}};
  auto reply = signed_request("POST", "/api/v5/trade/order", {}, body);
  if (!reply) return Err{std::move(reply).error()};
  return order_result_id(*reply, "ordId");
}

Live<std::string> OkxWallet::place_market(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                          const std::string& client_id) {
  // Goes to the same endpoint as a limit order and is answered in the same way, but names no
  // price.
  Json body = {{"instId", std::string(symbol)},
               {"tdMode", td_mode},
               {"side", wallet::side_text(side)},
               {"ordType", "market"},
               {"sz", decimal_text(size, grid.size_decimals)},
               {"clOrdId", client_id}};
  auto reply = signed_request("POST", "/api/v5/trade/order", {}, body);
  if (!reply) return Err{std::move(reply).error()};
  return order_result_id(*reply, "ordId");
}

Live<std::string> OkxWallet::place_protective(std::string_view symbol, OrderKind kind, Side side, double size,
                                              double trigger, const InstrumentGrid& grid, const std::string& client_id,
                                              bool reduce_only) {
  // Protective orders live at separate algo endpoints under their own ids. The id returned here is
  // an algoId, so later cancels and look-ups must pass is_protective as true.
  Json body = {{"instId", std::string(symbol)},
               {"tdMode", td_mode},
               {"side", wallet::side_text(side)},
               {"ordType", "conditional"},
               {"sz", decimal_text(size, grid.size_decimals)},
               {"algoClOrdId", client_id}};
  if (reduce_only) body["reduceOnly"] = "true";
  const std::string level = decimal_text(trigger, grid.price_decimals);
  // Any kind other than TakeProfit is sent as a stop loss.
  if (kind == OrderKind::TakeProfit) {
    body["tpTriggerPx"] = level;
    body["tpOrdPx"] = "-1";
  } else {
    body["slTriggerPx"] = level;
    body["slOrdPx"] = "-1";
  }
  auto reply = signed_request("POST", "/api/v5/trade/order-algo", {}, body);
  if (!reply) return Err{std::move(reply).error()};
  return order_result_id(*reply, "algoId");
}

LiveStatus OkxWallet::cancel_venue_order(std::string_view symbol, std::string_view venue_id, bool is_protective) {
  // The algo endpoint takes a list even for a single order, the plain one a bare object. Both
  // replies are judged by their first row.
  JsonResult reply =
      is_protective
          ? signed_request("POST", "/api/v5/trade/cancel-algos", {},
                           Json::array({{{"instId", std::string(symbol)}, {"algoId", std::string(venue_id)}}}))
          : signed_request("POST", "/api/v5/trade/cancel-order", {},
                           Json{{"instId", std::string(symbol)}, {"ordId", std::string(venue_id)}});
  if (!reply) return Err{std::move(reply).error()};
  return cancel_result(*reply);
}

// Has three outcomes: an id when the venue holds the order, an empty value when it says it does
// not, and an error when the question stays open. A caller must not read the error as "not
// placed".
Live<std::optional<std::string>> OkxWallet::lookup_order(std::string_view symbol, const std::string& client_id,
                                                         bool is_protective) {
  JsonResult reply = is_protective
                         ? signed_request("GET", "/api/v5/trade/order-algo", {{"algoClOrdId", client_id}}, std::nullopt)
                         : signed_request("GET", "/api/v5/trade/order",
                                          {{"instId", std::string(symbol)}, {"clOrdId", client_id}}, std::nullopt);
  if (!reply) {
    // The same answer can come with a failure status, where it is found in the error text, or
    // inside a successful reply, where it is caught below before ok_data makes an error of it.
    if (names_code(reply.error(), kNoSuchOrder)) return std::optional<std::string>();
    return Err{std::move(reply).error()};
  }
  if (const std::string* code = text_member(*reply, "code"); code && *code == kNoSuchOrder)
    return std::optional<std::string>();
  auto rows = ok_data(*reply);
  if (!rows) return Err{std::move(rows).error()};
  if (rows->empty()) return std::optional<std::string>();
  const std::string* id = text_member(rows->front(), is_protective ? "algoId" : "ordId");
  // A row without an id shows that something was found, so it must not pass for an absent order.
  if (!id || id->empty()) return Err{LiveError::decode("order look-up reply missing its id")};
  return std::optional<std::string>(*id);
}

Live<LegState> OkxWallet::leg_state(std::string_view /*symbol*/, std::string_view venue_id) {
  auto reply = signed_request("GET", "/api/v5/trade/order-algo", {{"algoId", std::string(venue_id)}}, std::nullopt);
  if (!reply) {
    // An unknown order is a normal answer here and ends the leg; other failures are passed on and
    // say nothing about its phase.
    if (names_code(reply.error(), kNoSuchOrder)) return LegState{LegState::Phase::Gone, {}};
    return Err{std::move(reply).error()};
  }
  return algo_leg_state(*reply, venue_id);
}

}  // namespace kavora::live::okx
