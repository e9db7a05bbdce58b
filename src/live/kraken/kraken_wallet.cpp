/*
 * Talks to Kraken's spot REST API: signs private requests, places, cancels and looks up orders,
 * and reads balances, pair rules and fills. Private calls pass through one signing path that takes
 * a fresh nonce, builds a form body, signs it and sends it; the reply is then unwrapped from its
 * error/result envelope. The pair table is loaded on first need and serves both grids and base
 * balances. Fill reading walks the trade history from newest to oldest under a page cap, and
 * remembers per symbol how deep it got so that a later poll can resume.
 */
#include "live/kraken/kraken_wallet.hpp"

#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/sha.h>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace kavora::live::kraken {

namespace {

// A JSON integer without sign: 8 counts, 8.0 and -8 do not.
std::optional<std::uint64_t> plain_unsigned(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  if (v->is_number_unsigned()) return v->get<std::uint64_t>();
  // A Json value built from a signed integer can be positive yet not stored as unsigned, so the
  // sign is tested before the cast.
  const auto i = v->get<std::int64_t>();
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

// Turns a count of decimals into a step: 8 gives 1e-8 and 0 gives 1.
double pow10_neg(std::uint64_t d) { return std::pow(10.0, -static_cast<double>(d)); }

// Maps the standard Base64 alphabet to 0..63 and everything else to -1. That includes '=', which
// the decoder handles before calling this.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// A time before the epoch, possible with a large negative offset, becomes 0 because a cast to
// unsigned would turn it into a huge number.
std::uint64_t now_ms(std::chrono::milliseconds offset) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      (std::chrono::system_clock::now() + offset).time_since_epoch())
                      .count();
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

// Decodes four characters at a time into a 24-bit number and emits up to three bytes. Whitespace,
// missing padding and non-canonical endings are errors that name an offset, and empty text decodes
// to an empty string.
Result<std::string, std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0)
    return Err{fmt::format("length {} is not a multiple of 4 (padding is required)", text.size())};
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      // Padding is accepted only in the last two places of the final group; it counts as zero bits
      // and is tallied in pad.
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      // Once a '=' has been seen, an ordinary character after it is invalid too, hence the pad
      // test ahead of the look-up.
      if (pad > 0 || (v[k] = b64_value(c)) < 0)
        return Err{fmt::format("invalid byte at offset {}", i + static_cast<std::size_t>(k))};
    }
    if (pad == 1 && text[i + 2] == '=') return Err{fmt::format("invalid padding at offset {}", i + 2)};
    const std::uint32_t n = (static_cast<std::uint32_t>(v[0]) << 18) | (static_cast<std::uint32_t>(v[1]) << 12) |
                            (static_cast<std::uint32_t>(v[2]) << 6) | static_cast<std::uint32_t>(v[3]);
    // Bits that padding drops must be zero, so each byte string has one accepted spelling. "TWE="
    // gives n = 0x4D6100 and decodes to "Ma"; "TWF=" gives 0x4D6140, whose low byte is not zero,
    // and is refused at offset 2.
    if ((pad == 1 && (n & 0xFF) != 0) || (pad == 2 && (n & 0xFFFF) != 0))
      return Err{fmt::format("non-zero trailing bits at offset {}", i + 3 - static_cast<std::size_t>(pad))};
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xFF));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xFF));
  }
  return out;
}

// Keeps the RFC 3986 unreserved characters and escapes other bytes one by one, so a space becomes
// %20 and a two-byte UTF-8 character becomes two escapes.
std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    // Without the unsigned cast, bytes above 127 could be negative and index kHex out of range.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Errors win over a result present in the same reply. The error strings are joined with ", " into
// an Http error of status 200, the form status_unknown and cancel_venue_order look for. An empty
// error array falls through to the result.
JsonResult envelope_result(const Json& reply) {
  if (const Json* err = json_member(reply, "error"); err && err->is_array()) {
    std::string body;
    bool any = false;
    for (const Json& e : *err) {
      if (!e.is_string()) continue;
      if (any) body += ", ";
      body += e.get_ref<const std::string&>();
      any = true;
    }
    if (any) return Err{LiveError::http(200, std::move(body))};
  }
  if (const Json* r = json_member(reply, "result")) return *r;
  return Err{LiveError::decode("response carries neither `error` nor `result`")};
}

// True when at least one text in a status-200 error is a listed code. Transport failures, decode
// errors and other HTTP statuses give false.
bool status_unknown(const LiveError& e) {
  if (e.kind != LiveError::Kind::Http || e.status != 200) return false;
  static constexpr std::string_view kUnknown[] = {"EService:Unavailable", "EService:Busy", "EService:Deadline elapsed",
                                                  "EGeneral:Internal error"};
  // The body joins the envelope's texts with ", "; each is matched whole.
  std::string_view rest = e.text;
  while (!rest.empty()) {
    const std::size_t cut = rest.find(", ");
    const std::string_view one = rest.substr(0, cut);
    // A code may be followed by ':' and detail: "EService:Busy:later" matches, while
    // "EService:Busyness" does not.
    for (std::string_view code : kUnknown)
      if (one == code || (one.size() > code.size() && one.substr(0, code.size()) == code && one[code.size()] == ':'))
        return true;
    // With no further separator, cut is npos and the last text has just been tested; cut + 2 would
    // wrap.
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 2);
  }
  return false;
}

// Computes HMAC-SHA512 over path followed by SHA-256(nonce + body), keyed with the decoded secret,
// and returns it in Base64. The digest goes in as 32 raw bytes, not hex, and body must be byte for
// byte what is sent.
std::string api_sign(std::string_view secret, std::string_view path, std::string_view nonce, std::string_view body) {
  std::string pre(nonce);
  pre += body;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(pre.data()), pre.size(), digest);
  std::string msg(path);
  msg.append(reinterpret_cast<const char*>(digest), sizeof digest);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha512(), secret.data(), static_cast<int>(secret.size()), reinterpret_cast<const unsigned char*>(msg.data()),
       msg.size(), mac, &len);
  return base64_encode(std::string_view(reinterpret_cast<const char*>(mac), len));
}

// Builds a fill from one history entry. Side, volume and price are required and fail the parse
// when missing or unreadable; a missing or unreadable fee counts as 0. A trade_id that is absent,
// not an integer or too large for int64 leaves sequence unset, which trade_page then handles.
Live<VenueFill> parse_trade(std::string_view txid, const Json& trade) {
  VenueFill f;
  if (const Json* id = json_member(trade, "trade_id"); id && id->is_number_integer()) {
    if (id->is_number_unsigned()) {
      const auto u = id->get<std::uint64_t>();
      // Casting a larger unsigned id would make it negative and break the ordering against the
      // watermark.
      if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        f.sequence = static_cast<std::int64_t>(u);
    } else {
      f.sequence = id->get<std::int64_t>();
    }
  }
  f.fill_id = std::string(txid);
  const Json* time = json_member(trade, "time");
  // The time is kept as its JSON text, with the transaction id standing in when there is none.
  f.sort_key = time ? json::compact(*time) : std::string(txid);
  if (const std::string* o = json_text(trade, "ordertxid")) f.venue_order_id = *o;
  const std::string* type = json_text(trade, "type");
  if (type && *type == "buy")
    f.side = Side::Buy;
  else if (type && *type == "sell")
    f.side = Side::Sell;
  else
    return Err{LiveError::decode(
        fmt::format("fill has unknown type {}", type ? text::some(text::debug_str(*type)) : text::none()))};
  const Json* vol = json_member(trade, "vol");
  const auto size = vol ? parse_num(*vol) : std::nullopt;
  if (!size) return Err{LiveError::decode("fill missing vol")};
  const Json* px = json_member(trade, "price");
  const auto price = px ? parse_num(*px) : std::nullopt;
  if (!price) return Err{LiveError::decode("fill missing price")};
  f.size = *size;
  f.price = *price;
  const Json* fee = json_member(trade, "fee");
  f.fee = (fee ? parse_num(*fee) : std::nullopt).value_or(0.0);
  return f;
}

// ---- the wallet ----

KrakenWallet::KrakenWallet(std::string base_url, std::string api_key, std::string api_secret, std::string quote_ccy,
                           net::HttpSettings settings)
    : SpotWallet(std::move(base_url), std::move(quote_ccy), std::move(settings)),
      api_key_(std::move(api_key)),
      api_secret_(std::move(api_secret)) {}

// Decodes the secret before the wallet exists, so a malformed one is reported here and api_secret_
// holds raw key bytes rather than Base64. Surrounding whitespace is trimmed first because the
// decoder rejects it.
Live<std::unique_ptr<KrakenWallet>> KrakenWallet::create(std::string base_url, std::string api_key,
                                                         std::string_view api_secret, std::string quote_ccy,
                                                         net::HttpSettings settings) {
  auto secret = decode_base64_strict(unicode::trim(api_secret));
  if (!secret) return Err{LiveError::decode(fmt::format("invalid base64 API secret: {}", secret.error()))};
  return std::unique_ptr<KrakenWallet>(new KrakenWallet(std::move(base_url), std::move(api_key), std::move(*secret),
                                                        std::move(quote_ccy), std::move(settings)));
}

std::unique_ptr<KrakenWallet> KrakenWallet::placeholder() {
  return std::unique_ptr<KrakenWallet>(new KrakenWallet(kDefaultBaseUrl, "", "", "USD", {}));
}

// Returns one more than the larger of the last nonce and the adjusted clock, so nonces rise even
// within one millisecond or after the clock steps back. With last_nonce 1000, a clock of 5000
// gives 5001 and a clock of 900 gives 1001. At the uint64 maximum it stays there instead of
// wrapping to 0.
std::uint64_t KrakenWallet::next_nonce() {
  const std::uint64_t base = last_nonce > now_ms(clock_offset) ? last_nonce : now_ms(clock_offset);
  last_nonce = base == std::numeric_limits<std::uint64_t>::max() ? base : base + 1;
  return last_nonce;
}

// Assembles the request without sending it or touching the nonce state. The same digits go into
// the body and the signature, since a difference between them would invalidate the signature.
HttpRequest KrakenWallet::build_signed(std::string_view path, const Pairs& params, std::uint64_t nonce) const {
  const std::string digits = std::to_string(nonce);
  std::string body = "nonce=" + digits;
  for (const auto& [k, v] : params) {
    body += '&';
    body += percent_encode(k);
    body += '=';
    body += percent_encode(v);
  }
  HttpRequest req;
  req.method = "POST";
  req.url = join_url(core.transport.base_url(), path);
  req.headers = {{"API-Key", api_key_},
                 {"API-Sign", api_sign(api_secret_, path, digits, body)},
                 {"Content-Type", "application/x-www-form-urlencoded"}};
  // The body is moved only now because the signature above still reads it.
  req.body = std::move(body);
  return req;
}

// Each call uses up a nonce, even when the credential check then refuses to send. The result is
// the raw reply, which callers pass to envelope_result themselves.
JsonResult KrakenWallet::signed_request(std::string_view path, const Pairs& params) {
  const std::uint64_t nonce = next_nonce();
  // The key is sent as a header value, where a control byte such as a line break could corrupt the
  // request.
  if (!printable_credential(api_key_)) return Err{LiveError::network_local("the API key holds a control byte")};
  return core.transport.send(build_signed(path, params, nonce));
}

// Does nothing once the table has entries. A new table is built aside and installed only after the
// whole reply has been read, so a failure leaves pairs as it was.
LiveStatus KrakenWallet::load_pairs() {
  if (!pairs.empty()) return {};
  auto reply = core.transport.public_get("/0/public/AssetPairs", {});
  if (!reply) return Err{std::move(reply).error()};
  auto result = envelope_result(*reply);
  if (!result) return Err{std::move(result).error()};
  if (!result->is_object()) return Err{LiveError::decode("AssetPairs `result` is not an object")};
  std::map<std::string, PairMeta, std::less<>> table;
  for (const auto& [name, entry] : result->items()) {  // nlohmann's object map walks in byte order
    const std::string* base = json_text(entry, "base");
    const auto lot = plain_unsigned(json_member(entry, "lot_decimals"));
    const auto pxd = plain_unsigned(json_member(entry, "pair_decimals"));
    // An entry without a base or without both decimal counts cannot give a usable grid; it is
    // skipped and the rest still load.
    if (!base || !lot || !pxd) continue;
    PairMeta meta;
    meta.base = *base;
    meta.grid.size_step = pow10_neg(*lot);
    const Json* ordermin = json_member(entry, "ordermin");
    meta.grid.min_size = (ordermin ? parse_num(*ordermin) : std::nullopt).value_or(0.0);
    const Json* tick = json_member(entry, "tick_size");
    // Without a readable tick_size the price step follows the decimals: pair_decimals of 2 gives
    // 0.01.
    meta.grid.price_step = (tick ? parse_num(*tick) : std::nullopt).value_or(pow10_neg(*pxd));
    meta.grid.contract_value = 1.0;
    meta.grid.size_decimals = *lot;
    meta.grid.price_decimals = *pxd;
    // Each pair is stored under its altname and its full name, so either finds it. The copy for
    // altname has to come before meta is moved.
    if (const std::string* alt = json_text(entry, "altname")) table.insert_or_assign(*alt, meta);
    table.insert_or_assign(name, std::move(meta));
  }
  pairs = std::move(table);
  return {};
}

// Loads the pair table first, because base_balance needs it to turn a pair into an asset. Balances
// are replaced as a whole, so assets absent from the reply disappear, while a failed request keeps
// the previous ones.
LiveStatus KrakenWallet::refresh_account() {
  if (auto r = load_pairs(); !r) return r;
  auto reply = signed_request("/0/private/Balance", {});
  if (!reply) return Err{std::move(reply).error()};
  auto result = envelope_result(*reply);
  if (!result) return Err{std::move(result).error()};
  if (!result->is_object()) return Err{LiveError::decode("Balance `result` is not an object")};
  std::map<std::string, double, std::less<>> fresh;
  for (const auto& [code, v] : result->items()) {
    if (auto x = parse_num(v)) fresh.insert_or_assign(code, *x);
  }
  balances = std::move(fresh);
  return {};
}

// Tries the code as given, then with Kraken's older prefixes: "USD" can be found as "ZUSD" and
// "XBT" as "XXBT". The first match is returned, amounts under several codes are not added up, and
// an unknown asset gives 0.
double KrakenWallet::balance_of(std::string_view asset) const {
  if (auto it = balances.find(asset); it != balances.end()) return it->second;
  for (const char* prefix : {"Z", "X"}) {
    const std::string key = prefix + std::string(asset);
    if (auto it = balances.find(key); it != balances.end()) return it->second;
  }
  return 0.0;
}

double KrakenWallet::base_balance(std::string_view pair) const {
  const auto it = pairs.find(pair);
  return it == pairs.end() ? 0.0 : balance_of(it->second.base);
}

// Shared by limit, market and protective orders. The client id travels as cl_ord_id, which
// lookup_order later searches by. Success requires a non-empty first txid; a reply without one is
// a decode error even though the venue reported none.
Live<std::string> KrakenWallet::add_order(std::string_view pair, Side side, std::string_view order_type,
                                          std::string volume, std::optional<std::string> price,
                                          const std::string& client_id) {
  Pairs params{{"pair", std::string(pair)},
               {"type", side == Side::Buy ? "buy" : "sell"},
               {"ordertype", std::string(order_type)},
               {"volume", std::move(volume)},
               {"cl_ord_id", client_id}};
  if (price) params.emplace_back("price", std::move(*price));
  auto reply = signed_request("/0/private/AddOrder", params);
  if (!reply) return Err{std::move(reply).error()};
  auto result = envelope_result(*reply);
  if (!result) return Err{std::move(result).error()};
  if (const Json* txid = json_member(*result, "txid"); txid && txid->is_array() && !txid->empty()) {
    const Json& first = txid->front();
    if (first.is_string() && !first.get_ref<const std::string&>().empty()) return first.get<std::string>();
  }
  return Err{LiveError::decode("order response missing txid")};
}

// Answers from the cached table, reloading at most once for an unknown symbol. The table is
// cleared first because load_pairs returns early while it has entries; if the reload fails it
// stays empty and the next call tries again.
Live<InstrumentGrid> KrakenWallet::fetch_grid(std::string_view symbol) {
  if (auto r = load_pairs(); !r) return Err{std::move(r).error()};
  if (auto it = pairs.find(symbol); it != pairs.end()) return it->second.grid;
  // A listing newer than the table: one reload.
  pairs.clear();
  if (auto r = load_pairs(); !r) return Err{std::move(r).error()};
  if (auto it = pairs.find(symbol); it != pairs.end()) return it->second.grid;
  return Err{LiveError::decode(fmt::format("no asset pair for {}", symbol))};
}

// Reads one page starting ofs trades below the newest. One trade that fails to parse fails the
// whole page, and a result without a trades object counts as an empty page.
Live<std::vector<VenueFill>> KrakenWallet::trade_page(std::string_view symbol, std::size_t ofs, std::size_t& rows) {
  Pairs params{{"pair", std::string(symbol)}, {"limit", std::to_string(kFillPageLimit)}, {"without_count", "true"}};
  if (ofs > 0) params.emplace_back("ofs", std::to_string(ofs));
  rows = 0;
  auto reply = signed_request("/0/private/TradesHistory", params);
  if (!reply) return Err{std::move(reply).error()};
  auto result = envelope_result(*reply);
  if (!result) return Err{std::move(result).error()};
  std::vector<VenueFill> out;
  const Json* trades = json_member(*result, "trades");
  if (!trades || !trades->is_object()) return out;
  for (const auto& [txid, trade] : trades->items()) {
    auto f = parse_trade(txid, trade);
    if (!f) return Err{std::move(f).error()};
    // Counts rows before unnumbered trades are dropped, since the venue's offsets include them.
    // Using out.size() instead would shift the next offset and could make a full page look like
    // the last one.
    ++rows;
    if (!f->sequence) {
      // Not orderable against the cursor: said once, never reported as a fill.
      if (unnumbered_.insert(txid))
        core.log.log(LiveError::decode(
            fmt::format("trade {} of {} carries no integer trade_id; it is not reported as a fill", txid, symbol)));
      continue;
    }
    out.push_back(std::move(*f));
  }
  return out;
}

// Without a watermark only the newest page is returned. With one, pages are read until the lowest
// wanted trade is reached, a short page marks the end of the history, or the cap stops the walk;
// after a capped walk the ranges not yet read go back in batch.unread.
Live<FillBatch> KrakenWallet::fetch_fills(std::string_view symbol, const Watermark* since) {
  FillBatch batch;
  std::size_t rows = 0;
  if (since == nullptr) {
    auto page = trade_page(symbol, 0, rows);
    if (!page) return Err{std::move(page).error()};
    batch.fills = std::move(*page);
    return batch;
  }
  // Newest first, one offset page after another, down to the lowest part of
  // the stream still wanted: the watermark, or the floor of its lowest gap.
  std::int64_t floor = since->mark;
  // With mark 100 and gaps starting at 40 and 70, the floor is 40, so reading continues past the
  // mark down to 40.
  for (const FillGap& g : since->gaps) floor = g.lo < floor ? g.lo : floor;
  auto wanted = [&](std::int64_t v) {
    if (v > since->mark) return true;
    // Both ends of a gap are exclusive: {40, 50} wants 41 to 49.
    for (const FillGap& g : since->gaps)
      if (g.lo < v && v < g.hi) return true;
    return false;
  };
  // Offsets count from the newest trade, so a poll that stopped at the cap
  // notes how deep it read; the next one, once it finds the watermark's own
  // trade at offset p, resumes the gaps at p plus that depth instead of
  // reading again what it already holds.
  const auto resume = resume_ofs_.find(symbol);
  // A stored depth is used only while gaps remain, since otherwise there is nothing below the mark
  // to resume.
  const std::optional<std::size_t> depth =
      resume != resume_ofs_.end() && !since->gaps.empty() ? std::optional<std::size_t>(resume->second) : std::nullopt;
  // The oldest trade read, when one was (INT64_MAX: none).
  std::int64_t oldest = INT64_MAX;
  std::size_t ofs = 0;
  bool located = false;
  bool capped = false;
  for (int pages = 0;; ++pages) {
    // Tested before each request, so exactly kFillPageCap pages are read at most; a page read just
    // before a jump counts too.
    if (pages == kFillPageCap) {
      capped = true;
      break;
    }
    auto page = trade_page(symbol, ofs, rows);
    if (!page) return Err{std::move(page).error()};
    bool reached = false;
    std::size_t above = 0;
    for (VenueFill& f : *page) {
      const std::int64_t v = *f.sequence;
      if (v < oldest) oldest = v;
      if (v <= floor) reached = true;
      // With the newest first, this count is the position within the page of the first trade at or
      // below the mark.
      if (v > since->mark) ++above;
      if (wanted(v)) batch.fills.push_back(std::move(f));
    }
    const std::size_t next = ofs + rows;
    // The first page holding a trade at or below the mark fixes its offset p = ofs + above. With
    // ofs 100, above 3 and depth 500, reading resumes at 603, provided this page ended before
    // that.
    if (!located && above < page->size()) {
      located = true;
      if (depth && ofs + above + *depth > next) {
        ofs = ofs + above + *depth;
        // Starting oldest afresh ties it to the resumed stretch. Keeping the value from above the
        // jump would cut the gaps at a trade that says nothing about how far they have been read.
        oldest = INT64_MAX;  // what lies between was read before
        continue;
      }
    }
    ofs = next;
    // Fewer rows than the limit means the history has ended, so the walk stops even if the floor
    // was not seen.
    if (reached || rows < static_cast<std::size_t>(kFillPageLimit)) break;
  }
  // ofs is now the first offset not read, counted from the newest trade of this poll. A walk that
  // finished leaves nothing to resume, so its entry is removed.
  if (capped)
    resume_ofs_.insert_or_assign(std::string(symbol), ofs);
  else
    resume_ofs_.erase(std::string(symbol));
  std::vector<FillGap> unread;
  if (capped && oldest != INT64_MAX) {
    // What lies below the oldest trade read stays to be read next time.
    if (oldest > since->mark && oldest - 1 > since->mark) unread.push_back({since->mark, oldest});
    for (const FillGap& g : since->gaps) {
      // Each old gap is cut at the oldest trade read: {50, 90} with oldest 70 becomes {50, 70},
      // stays whole with oldest 95, and vanishes with oldest 51 or lower.
      const std::int64_t hi = g.hi < oldest ? g.hi : oldest;
      if (hi > g.lo && hi - 1 > g.lo) unread.push_back({g.lo, hi});
    }
    batch.note = LiveError::decode(
        fmt::format("fills of {}: read {} fills in {} pages, the page cap; the older ones follow at the next poll",
                    symbol, batch.fills.size(), kFillPageCap));
  } else if (capped) {
    // The cap struck with no numbered trade read since oldest was last reset, so the gaps cannot
    // be narrowed and are passed on unchanged.
    unread = since->gaps;
  }
  batch.unread = std::move(unread);
  return batch;
}

Live<std::string> KrakenWallet::place_limit(std::string_view symbol, Side side, const InstrumentGrid& grid, double size,
                                            double price, const std::string& client_id) {
  return add_order(symbol, side, "limit", decimal_text(size, grid.size_decimals),
                   decimal_text(price, grid.price_decimals), client_id);
}

// Passing no price keeps the price field out of the request altogether.
Live<std::string> KrakenWallet::place_market(std::string_view symbol, Side side, const InstrumentGrid& grid,
                                             double size, const std::string& client_id) {
  return add_order(symbol, side, "market", decimal_text(size, grid.size_decimals), std::nullopt, client_id);
}

// The trigger travels in the same price field a limit order uses for its limit. Every kind other
// than TakeProfit is sent as a stop-loss.
Live<std::string> KrakenWallet::place_protective(std::string_view symbol, OrderKind kind, Side side, double size,
                                                 double trigger, const InstrumentGrid& grid,
                                                 const std::string& client_id, bool) {
  // A spot order never sells more than is held, so there is no flag to send.
  return add_order(symbol, side, kind == OrderKind::TakeProfit ? "take-profit" : "stop-loss",
                   decimal_text(size, grid.size_decimals), decimal_text(trigger, grid.price_decimals), client_id);
}

// An order the venue does not know counts as cancelled, so repeating a cancel, or cancelling one
// already gone, succeeds. Other errors are returned to the caller.
LiveStatus KrakenWallet::cancel_venue_order(std::string_view, std::string_view venue_id, bool) {
  auto reply = signed_request("/0/private/CancelOrder", {{"txid", std::string(venue_id)}});
  if (!reply) return Err{std::move(reply).error()};
  auto result = envelope_result(*reply);
  if (result) return {};
  if (result.error().kind == LiveError::Kind::Http &&
      result.error().text.find("EOrder:Unknown order") != std::string::npos)
    return {};
  return Err{std::move(result).error()};
}

// Finds the venue's id for a client id. An empty optional means both lists were read and neither
// had it, whereas a failed request or a reply without the expected list is an error, so a bad
// reply is not taken for a missing order.
Live<std::optional<std::string>> KrakenWallet::lookup_order(std::string_view, const std::string& client_id, bool) {
  // Open first, then closed (a market order is closed at once).
  for (const auto& [path, key] :
       {std::pair{"/0/private/OpenOrders", "open"}, std::pair{"/0/private/ClosedOrders", "closed"}}) {
    auto reply = signed_request(path, {{"cl_ord_id", client_id}});
    if (!reply) return Err{std::move(reply).error()};
    auto result = envelope_result(*reply);
    if (!result) return Err{std::move(result).error()};
    const Json* orders = json_member(*result, key);
    if (!orders || !orders->is_object())
      return Err{LiveError::decode(fmt::format("order look-up reply missing `{}`", key))};
    for (const auto& [txid, order] : orders->items()) {
      const std::string* cl = json_text(order, "cl_ord_id");
      // The request already filters by client id, so an entry that does not repeat the id is
      // accepted; one that carries a different id is passed over.
      if (cl == nullptr || *cl == client_id) return std::optional<std::string>(txid);
    }
  }
  return std::optional<std::string>();
}

}  // namespace kavora::live::kraken
