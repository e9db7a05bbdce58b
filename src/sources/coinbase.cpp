/*
 * Fetches Coinbase bars window by window, and the ids of tradable products. A candles reply is
 * first read by CoinbaseCandleReader, which decodes rows while parsing; if it meets a shape it
 * does not handle, atoms() reads the same body again as a tree through coinbase_candles and
 * coinbase_decode. Both ways end in coinbase_decode_cells and apply the same range test in whole
 * seconds. Once the last window is in, settle_bars puts the collected bars in their final form.
 * The field order start, low, high, open, close, volume is shared by kOrder, kCoinbaseOrder and
 * kPlaces, which must change together.
 */
#include "sources/coinbase.hpp"

#include <algorithm>
#include <array>

namespace kavora::sources {

namespace coinbase {

// An interval outside the table, such as 4 hours, finds no token, and atoms() then reports it as
// unsupported before any request.
const char* granularity(Interval iv) noexcept {
  static constexpr rest::IntervalToken kGranularity[] = {
      {Unit::Minute, 1, "ONE_MINUTE"},     {Unit::Minute, 5, "FIVE_MINUTE"}, {Unit::Minute, 15, "FIFTEEN_MINUTE"},
      {Unit::Minute, 30, "THIRTY_MINUTE"}, {Unit::Hour, 1, "ONE_HOUR"},      {Unit::Hour, 2, "TWO_HOUR"},
      {Unit::Hour, 6, "SIX_HOUR"},         {Unit::Day, 1, "ONE_DAY"}};
  return rest::find_token(kGranularity, iv);
}

namespace {

constexpr std::string_view kCoinbaseCandle = "candle";

// The six fields of every row of a candles reply, in the order start, low,
// high, open, close, volume; the whole reply is checked before any row is
// decoded (a row that lacks a field makes the body unreadable).
using CoinbaseRow = std::array<const Json*, 6>;

// The rows returned are pointers into `body`, which must stay alive and unchanged until they are
// decoded. Object rows are matched by name and may carry other keys; array rows are matched by
// position and must hold exactly six values.
Result<std::vector<CoinbaseRow>> coinbase_candles(const Json& body) {
  static constexpr json::FieldSpec kEnvelope[] = {{"candles", false}};
  static constexpr std::string_view kOrder[] = {"start", "low", "high", "open", "close", "volume"};
  std::vector<CoinbaseRow> rows;
  const Status st = json::read_record(body, "CandlesEnvelope", kEnvelope, [&](std::size_t, const Json& v) -> Status {
    auto arr = json::to_array(v);
    if (!arr) return fail(arr.error());
    rows.reserve((*arr)->size());
    for (const Json& row : **arr) {
      CoinbaseRow& r = rows.emplace_back();
      r.fill(nullptr);
      if (row.is_object()) {
        for (const auto& [key, value] : row.items())
          for (std::size_t i = 0; i < 6; ++i)
            if (key == kOrder[i]) r[i] = &value;
        // A pointer still null means the key was absent. The first gap in kOrder is reported, so a
        // row without "low" and "close" names "low".
        for (std::size_t i = 0; i < 6; ++i)
          if (r[i] == nullptr) return fail(json::missing_field(kOrder[i]));
      } else if (row.is_array()) {
        if (row.size() < 6)
          return fail(json::invalid_length(row.size(), json::record_length_expectation("CandleRow", 6)));
        if (row.size() > 6) return fail(json::invalid_length(row.size(), "fewer elements in array"));
        for (std::size_t i = 0; i < 6; ++i) r[i] = &row[i];
      } else {
        return fail(json::invalid_type(row, "struct CandleRow"));
      }
    }
    return {};
  });
  if (!st) return Err(st.error());
  return rows;
}

// A number or numeric text read without copying the text.
SourceResult<double> coinbase_num(const Json& v, std::string_view name) {
  if (v.is_number()) return v.get<double>();
  if (v.is_string()) {
    auto r = parse_float_text(v.get_ref<const std::string&>());
    if (r) return *r;
  }
  return parse_num_str(Cell::of(v), name, kCoinbaseCandle);
}

SourceResult<Atom> coinbase_decode_cells(const std::array<Cell, 6>& c) {
  auto start = parse_int_str(c[0], "start", kCoinbaseCandle);
  if (!start) return Err(std::move(start).error());
  // Maps the reply's order to the candle's: open is cell 3, high 2, low 1, close 4, volume 5. The
  // position in this table is the index into v.
  static constexpr std::pair<std::size_t, const char*> kPlaces[] = {
      {3, "open"}, {2, "high"}, {1, "low"}, {4, "close"}, {5, "volume"}};
  double v[5];
  for (std::size_t k = 0; k < 5; ++k) {
    auto r = parse_num_str(c[kPlaces[k].first], kPlaces[k].second, kCoinbaseCandle);
    if (!r) return Err(std::move(r).error());
    v[k] = *r;
  }
  Atom a;
  a.candle = market::Candle{v[0], v[1], v[2], v[3], v[4]};
  // The reply gives seconds and atoms hold milliseconds: 1700000000 becomes 1700000000000. A start
  // too large for that saturates instead of wrapping.
  a.time = Timestamp(rest::sat_mul(*start, 1000));
  return a;
}

// Brings a tree row to the shared cell decoder. All six pointers must be set, which
// coinbase_candles ensures for the rows it returns.
SourceResult<Atom> coinbase_decode(const CoinbaseRow& row) {
  std::array<Cell, 6> cells;
  for (std::size_t i = 0; i < 6; ++i) cells[i] = Cell::of(*row[i]);
  return coinbase_decode_cells(cells);
}

// A candles reply read without building a tree: each row object's six
// fields are taken as cells and decoded at once. Replies of another shape
// (array forms, a field holding an array or object, candles not a list) set
// `fallback` and are read through the DOM path instead, which words their
// errors.
class CoinbaseCandleReader {
 public:
  CoinbaseCandleReader(std::vector<Atom>& out, std::int64_t since_s, std::int64_t until_s)
      : out_(out), since_s_(since_s), until_s_(until_s) {}

  // atoms() looks at these three in order: fallback first, then body_error, then row_error.
  bool fallback = false;
  std::optional<std::string> body_error;  // a repeated key, a missing field, a syntax error
  std::optional<SourceError> row_error;   // the first row that failed to decode

  // Like the other value handlers, this only records a cell; whether null is acceptable for the
  // field is left to the decoder. Returning true lets the parse go on, false stops it.
  bool null() {
    return scalar([](Cell& c) { c.kind = Cell::Kind::Null; });
  }
  bool boolean(bool v) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Bool;
      c.b = v;
    });
  }
  bool number_integer(std::int64_t v) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Int;
      c.i = v;
    });
  }
  bool number_unsigned(std::uint64_t v) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Uint;
      c.u = v;
    });
  }
  bool number_float(double v, const std::string&) {
    return scalar([v](Cell& c) {
      c.kind = Cell::Kind::Float;
      c.f = v;
    });
  }
  bool string(std::string& v) {
    return scalar([&v](Cell& c) {
      c.kind = Cell::Kind::String;
      c.s.assign(v);
    });
  }
  bool binary(Json::binary_t&) { return false; }
  bool start_object(std::size_t) {
    // Pushed before the skip test because end_object pops one list for every object, skipped ones
    // included.
    keys_.emplace_back();
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (depth_) {
      case 0:  // the reply
      case 2:  // a row
        ++depth_;
        seen_.fill(false);
        field_ = -1;
        return true;
      case 1:  // the value of a top-level key
        if (top_key_candles_) return give_up();
        ++skip_;
        return true;
      default:  // the value of a row's key
        if (field_ >= 0) return give_up();
        ++skip_;
        return true;
    }
  }
  // A repeated key ends the parse even inside a part that is otherwise skipped. Beyond that check,
  // a key matters only at depth 1, where it may open the candles, and at depth 3, where it selects
  // a cell.
  bool key(std::string& k) {
    auto& seen = keys_.back();
    for (const std::string& x : seen)
      if (x == k) {
        body_error = json::duplicate_field(k);
        return false;
      }
    seen.push_back(k);
    if (skip_ > 0) return true;
    if (depth_ == 1) {
      top_key_candles_ = k == "candles";
    } else if (depth_ == 3) {
      // Stays -1 for a key outside the six, and its value is then passed over.
      field_ = -1;
      for (int i = 0; i < 6; ++i)
        if (k == kCoinbaseOrder[i]) field_ = i;
    }
    return true;
  }
  bool end_object() {
    keys_.pop_back();
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    --depth_;
    // Going from 3 to 2 closes a row; going from 1 to 0 closes the reply and decodes nothing.
    if (depth_ == 2) finish_row();
    return true;
  }
  bool start_array(std::size_t) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    // The candles list is the one array that is entered. Arrays under other keys are skipped,
    // while a reply or row in array form, or an array in one of the six fields, goes to the tree
    // reader.
    if (depth_ == 1 && top_key_candles_) {
      in_candles_ = true;
      depth_ = 2;
      return true;
    }
    if (depth_ == 1 || (depth_ == 3 && field_ < 0)) {
      ++skip_;
      return true;
    }
    return give_up();
  }
  bool end_array() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    // With nothing being skipped, the array that closes can only be the candles list, so reading
    // resumes among the top-level keys.
    in_candles_ = false;
    depth_ = 1;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // The first reason found is kept, so a later parser message does not replace it.
    if (!fallback && !body_error) body_error = ex.what();
    return false;
  }
  // After a complete parse.
  void end() {
    // A missing field counts only once the whole text has parsed. A syntax error further on
    // therefore wins, as it does in the tree path, where parsing comes before the row checks.
    if (!body_error && missing_) body_error = json::missing_field(*missing_);
  }

 private:
  static constexpr std::string_view kCoinbaseOrder[] = {"start", "low", "high", "open", "close", "volume"};

  // Stops the parser at once. Rows already added to the list stay there until atoms() removes
  // them.
  bool give_up() {
    fallback = true;
    return false;
  }
  template <class F>
  bool scalar(F&& set) {
    // Values inside a skipped container are dropped. In a row the value goes to the cell chosen by
    // the last key and marks it as seen.
    if (skip_ > 0) return true;
    if (depth_ == 3) {
      if (field_ >= 0) {
        set(cells_[static_cast<std::size_t>(field_)]);
        seen_[static_cast<std::size_t>(field_)] = true;
      }
      return true;
    }
    if (depth_ == 1 && !top_key_candles_) return true;
    return give_up();  // a top-level scalar, candles not a list, a row not an object
  }
  void finish_row() {
    // cells_ still holds the previous row's values, so without this test a row lacking "close"
    // would silently take the close of the row before.
    for (std::size_t i = 0; i < 6; ++i)
      if (!seen_[i]) {
        if (!missing_) missing_ = std::string(kCoinbaseOrder[i]);
        return;
      }
    // After a failure no more rows are decoded, but the check above still runs on them, because a
    // missing field anywhere outranks a row that failed to decode.
    if (row_error || missing_) return;
    auto a = coinbase_decode_cells(cells_);
    if (!a) {
      row_error = std::move(a).error();
      return;
    }
    // The range is half-open: with bounds 100 and 200, a bar at 100 s is kept and one at 200 s is
    // dropped.
    const std::int64_t sec = rest::floor_div(a->time->ms, 1000);
    if (sec >= since_s_ && sec < until_s_) out_.push_back(std::move(*a));
  }

  std::vector<Atom>& out_;
  std::int64_t since_s_, until_s_;
  // depth_ is 0 before the reply, 1 among its keys, 2 in the candles list and 3 in a row. skip_
  // counts the open containers being ignored; while it is above zero depth_ does not move.
  std::size_t depth_ = 0, skip_ = 0;
  bool in_candles_ = false, top_key_candles_ = false;
  int field_ = -1;
  std::array<Cell, 6> cells_;
  std::array<bool, 6> seen_{};
  // One list of keys for each open object, innermost last, so the same key may appear in different
  // objects.
  std::vector<std::vector<std::string>> keys_;
  std::optional<std::string> missing_;
};

struct CoinbaseErrorBody {
  std::optional<std::string> error, message;
};

// Gives nothing when the body is not JSON or not such a record; the caller then works from the
// status and the raw text.
std::optional<CoinbaseErrorBody> coinbase_error_body(const std::string& body) {
  auto parsed = parse_reply(body);
  if (!parsed) return std::nullopt;
  static constexpr json::FieldSpec kFields[] = {{"error", false}, {"message", false}};
  CoinbaseErrorBody e;
  const Status st = json::read_record(*parsed, "ErrorBody", kFields, [&](std::size_t i, const Json& v) {
    return rest::read_opt_text(v, i == 0 ? e.error : e.message);
  });
  if (!st) return std::nullopt;
  return e;
}

}  // namespace

SourceResult<double> parse_num(const Json& value, std::string_view name) { return coinbase_num(value, name); }

// Wraps the row in a one-row reply so that it passes the same shape checks as a fetched one. The
// pointers in `rows` refer to `wrapped`, which lives until the return.
SourceResult<Atom> decode_row(const Json& row) {
  Json wrapped = Json::object();
  wrapped["candles"] = Json::array({row});
  auto rows = coinbase_candles(wrapped);
  if (!rows) return Err(SourceError::decode("candle JSON: " + rows.error()));
  return coinbase_decode(rows->front());
}

// 429 is settled before the body is looked at. A 404, or a body naming one of the two error codes
// under another status, means an unknown symbol, described by the message, else the error code,
// else the raw body.
SourceError map_http_error(const net::Response& response) {
  rest::ErrorReply e = rest::error_reply(response);
  if (e.status == 429) return SourceError::rate_limited(e.wait.value_or(0));
  const auto body = coinbase_error_body(e.body);
  const bool named = body && body->error && (*body->error == "INVALID_ARGUMENT" || *body->error == "NOT_FOUND");
  if (e.status == 404 || named) {
    if (body && body->message) return SourceError::unknown_symbol(*body->message);
    if (body && body->error) return SourceError::unknown_symbol(*body->error);
    return SourceError::unknown_symbol(std::move(e.body));
  }
  return SourceError::http(e.status, std::move(e.body));
}

}  // namespace coinbase

Coinbase::Coinbase() : client(net::HttpSettings{}) {}

SourceTask<std::vector<Atom>> Coinbase::atoms(std::string_view symbol, Interval interval, Timestamp since,
                                              std::optional<Timestamp> until) const {
  using Out = SourceResult<std::vector<Atom>>;
  return SourceTask<std::vector<Atom>>([base = base_url, sym = std::string(symbol), client = client, pause = pause,
                                        limit = page_limit, clock = clock, interval, since,
                                        until](const net::CancelToken& token) -> Out {
    const char* gran = coinbase::granularity(interval);
    if (gran == nullptr) return Err(SourceError::unsupported_interval(interval));
    // The symbol becomes part of the URL path rather than a query value, so it must first be made
    // into a single path segment; if that fails, no request is sent.
    auto segment = rest::path_segment(sym, "product id");
    if (!segment) return Err(std::move(segment).error());
    const std::int64_t since_s = rest::floor_div(since.ms, 1000);
    // Without `until` the range ends at the current time, taken once, so the end does not move
    // while windows are fetched. Bounds are floored to seconds: 1500 ms gives 1.
    const std::int64_t until_s = until ? rest::floor_div(until->ms, 1000) : std::max<std::int64_t>(clock() / 1000, 0);
    const std::int64_t bar_s = *interval.length_ms() / 1000;
    const std::int64_t limit_i =
        limit > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(limit);
    // A window spans `limit` bars: 5-minute bars with a limit of 300 give 300 * 300 = 90000 s. The
    // lower bound of one bar keeps the cursor moving when the limit is 0.
    const std::int64_t window_s = std::max(rest::sat_mul(bar_s, limit_i), bar_s);
    const std::string path = "/api/v3/brokerage/market/products/" + *segment + "/candles";
    std::vector<Atom> atoms;
    std::int64_t cursor = since_s;
    bool first = true;
    while (cursor < until_s) {
      if (!first) client.pause(pause, token);
      first = false;
      const std::int64_t end = std::min(until_s, rest::sat_add(cursor, window_s));
      const net::Request req = net::Request::get(base, path,
                                                 {{"start", std::to_string(cursor)},
                                                  {"end", std::to_string(end)},
                                                  {"granularity", gran},
                                                  {"limit", std::to_string(limit)}});
      auto resp = rest::fetch(client, req, token, &coinbase::map_http_error);
      if (!resp) return Err(std::move(resp).error());
      if (resp->body_error) return Err(SourceError::decode("candle JSON: " + *resp->body_error));
      const std::size_t before = atoms.size();
      // Nesting is checked on the raw text before either parser walks it.
      if (auto deep = too_deep(resp->body, "candle JSON")) return Err(std::move(*deep));
      coinbase::CoinbaseCandleReader reader(atoms, since_s, until_s);
      bool parsed = false;
      try {
        // The last argument asks for strict parsing: text after the JSON value is an error.
        parsed = Json::sax_parse(resp->body.begin(), resp->body.end(), &reader, nlohmann::detail::input_format_t::json,
                                 true);
      } catch (const Json::exception& e) {
        return Err(SourceError::decode(std::string("candle JSON: ") + e.what()));
      }
      if (parsed) reader.end();
      if (reader.fallback) {
        // Another shape: the tree reader gives its rows or its error.
        atoms.resize(before);
        auto tree = parse_reply(resp->body);
        if (!tree) return Err(SourceError::decode("candle JSON: " + tree.error()));
        auto rows = coinbase::coinbase_candles(*tree);
        if (!rows) return Err(SourceError::decode("candle JSON: " + rows.error()));
        for (const coinbase::CoinbaseRow& row : *rows) {
          auto a = coinbase::coinbase_decode(row);
          if (!a) return Err(std::move(a).error());
          const std::int64_t sec = rest::floor_div(a->time->ms, 1000);
          if (sec >= since_s && sec < until_s) atoms.push_back(std::move(*a));
        }
      } else {
        if (reader.body_error) return Err(SourceError::decode("candle JSON: " + *reader.body_error));
        // Reached when the parse stopped without leaving a reason, so that a partly read page is
        // not taken as complete.
        if (!parsed) return Err(SourceError::decode("candle JSON: not JSON"));
        if (reader.row_error) return Err(std::move(*reader.row_error));
      }
      // Moves by the window, not by the last bar received, so an empty stretch of history does not
      // end the loop. Neighbouring windows share an edge, and a bar served by both is reduced to
      // one below.
      cursor = end;
    }
    // The range is kept in whole seconds above; of equal times the first received stays.
    rest::settle_bars(atoms, Timestamp(INT64_MIN), std::nullopt, rest::BarOrder::Ascending);
    return atoms;
  });
}

SourceTask<std::vector<std::string>> Coinbase::tickers() const {
  using Out = SourceResult<std::vector<std::string>>;
  return SourceTask<std::vector<std::string>>([base = base_url, client = client](const net::CancelToken& token) -> Out {
    const net::Request req = net::Request::get(base, "/api/v3/brokerage/market/products");
    auto resp = rest::fetch(client, req, token, &coinbase::map_http_error);
    if (!resp) return Err(std::move(resp).error());
    if (resp->body_error) return Err(SourceError::decode("products JSON: " + *resp->body_error));
    auto parsed = parse_reply(resp->body);
    if (!parsed) return Err(SourceError::decode("products JSON: " + parsed.error()));
    static constexpr json::FieldSpec kProducts[] = {{"products", false}};
    // Only the id is marked true here; the switch below follows this order, so a field added to
    // the table needs its own case.
    static constexpr json::FieldSpec kProduct[] = {{"product_id", true},
                                                   {"product_type", false},
                                                   {"status", false},
                                                   {"trading_disabled", false}};
    std::vector<std::string> out;
    const Status st = json::read_record(*parsed, "Products", kProducts, [&](std::size_t, const Json& list) -> Status {
      auto arr = json::to_array(list);
      if (!arr) return fail(arr.error());
      for (const Json& p : **arr) {
        std::string id;
        std::optional<std::string> type, status;
        bool disabled = false;
        KAVORA_TRY(json::read_record(p, "Product", kProduct, [&](std::size_t i, const Json& v) -> Status {
          switch (i) {
            case 0: return rest::read_text(v, id);
            case 1: return rest::read_opt_text(v, type);
            case 2: return rest::read_opt_text(v, status);
            default: {
              auto b = json::to_bool(v);
              if (!b) return fail(b.error());
              disabled = *b;
              return {};
            }
          }
        }));
        // An absent type passes and an absent trading_disabled counts as false, but an absent
        // status does not equal "online" and drops the product.
        if (status == "online" && !disabled && (!type || *type == "SPOT")) out.push_back(std::move(id));
      }
      return {};
    });
    if (!st) return Err(SourceError::decode("products JSON: " + st.error()));
    std::stable_sort(out.begin(), out.end());
    return out;
  });
}

}  // namespace kavora::sources
