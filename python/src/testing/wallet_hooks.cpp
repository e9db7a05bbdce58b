// kavora._testing.paper_wallet_replay: drives a paper wallet through a
// list of {"op": ...} steps named after the wallet operations (plus
// "snapshot" and "restore") and returns each step's result as plain data.
// Sides and sizes come in the saved-book forms ("Buy", {"Units": 2.0}).
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/error.hpp"
#include "convert/json_value.hpp"
#include "errors/exceptions.hpp"
#include "live/okx_wallet.hpp"
#include "live/spot_wallets.hpp"
#include "market/candle.hpp"
#include "market/frequency.hpp"
#include "market/overlay.hpp"
#include "testing/hooks.hpp"
#include "util/json.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace wallet_hooks_detail {

using market::Candle;
using market::Symbol;
using namespace wallet;
using wallet::paper::PaperSettings;
using wallet::paper::PaperWallet;

// ---- reading a step

[[noreturn]] void bad_step(std::size_t i, const std::string& what) {
  // `i` counts from 0, so a fault in the first step reads "step 0: ...".
  bind::raise_value_error(fmt::format("step {}: {}", i, what));
}

// One step of the replay: its position, used only in error texts, and its dict. `j` is a reference
// into the `steps` document, so a Step must not outlive it. The readers below turn a missing or
// malformed field into a ValueError through bad_step, so run_step can use what they return without
// further tests.
struct Step {
  std::size_t index;
  const Json& j;

  // Returns a reference into the step's dict, not a copy. Only an absent key counts as missing: a
  // key set to None is found and handed on for the caller to judge.
  const Json& arg(const char* key) const {
    auto it = j.find(key);
    if (it == j.end()) bad_step(index, fmt::format("missing `{}`", key));
    return *it;
  }
  // Unwraps a conversion made by the caller, or raises with the step and field in front of the
  // converter's own message: a bad side in the third step gives "step 2: `side`: ...".
  template <class T>
  T read(const char* key, Result<T> r) const {
    if (!r) bad_step(index, fmt::format("`{}`: {}", key, r.error()));
    return std::move(*r);
  }
  Symbol symbol() const { return Symbol(read("symbol", json::to_string(arg("symbol")))); }
  // Uses another conversion than the to_f64 of the wallet settings, so that a NaN target or
  // trigger in a step can reach the wallet and its answer can be seen.
  double number(const char* key) const { return read(key, json::to_f64_or_nan(arg(key))); }
  Side side() const { return read("side", paper::side_from_json(arg("side"))); }
  Size size() const { return read("size", paper::size_from_json(arg("size"))); }
  // Takes the JSON value instead of a key because it serves both the `candle` field of "update"
  // and the second item of each `bar` pair. Either way the error names `candle`.
  Candle candle(const Json& c) const { return read("candle", market::candle_from_json(c)); }
  // Pairs are appended in list order with no check for a repeated symbol, and an empty list gives
  // an empty Bar.
  Bar bar() const {
    const Json& b = arg("bar");
    if (!b.is_array()) bad_step(index, "`bar` must be a list of [symbol, candle] pairs");
    Bar out;
    for (const Json& e : b) {
      // The order of these tests matters: the size and e[0] may be read only once `e` is known to
      // be a list, and e[1] below exists only because the size is 2.
      if (!e.is_array() || e.size() != 2 || !e[0].is_string())
        bad_step(index, "`bar` must be a list of [symbol, candle] pairs");
      out.emplace_back(Symbol(e[0].get<std::string>()), candle(e[1]));
    }
    return out;
  }
};

// ---- writing a result

Json order_json(const Order& o) {
  Json j = Json::object();
  j["symbol"] = o.symbol.text();
  j["side"] = side_text(o.side);
  j["units"] = o.units;
  j["price"] = o.price;
  j["kind"] = order_kind_text(o.kind);
  j["id"] = o.id.value;
  j["commission"] = o.commission;
  j["requested_units"] = o.requested_units;
  return j;
}

// No fills gives an empty list, never None, so a caller can loop over the result without a test.
Json fills_json(const Fills& f) {
  Json out = Json::array();
  for (const Order& o : f) out.push_back(order_json(o));
  return out;
}

// A refusal by the wallet is a result, not an exception: the step yields {"error": text} and the
// replay goes on to the next step. Malformed input raises instead and ends the replay.
Json error_json(WalletError e) {
  Json j = Json::object();
  j["error"] = error_message(e);
  return j;
}

// Gives one of three shapes: {"error": text}, {"filled": order} or {"working": id}. The error is
// tested first because the request may be dereferenced only when it succeeded.
Json request_json(const Request& r) {
  if (!r) return error_json(r.error());
  Json j = Json::object();
  if (r->is_filled()) {
    j["filled"] = order_json(*r->order());
  } else {
    // Relies on a request that is not filled having a working id. The id goes out as a bare
    // number, the form a "cancel" step takes in `id`.
    j["working"] = r->working_id()->value;
  }
  return j;
}

// Success carries no value, so it becomes None; a failure has the same shape as a refused request.
Json status_json(const WalletStatus& s) { return s ? Json(nullptr) : error_json(s.error()); }

// Keeps an absent value apart from a real 0.0.
Json opt_json(const std::optional<double>& x) { return x ? Json(*x) : Json(nullptr); }

// ---- settings and costs

// {"commission_rate", "commission_fixed", "spread_bps", "slippage_bps",
// "stop_multiplier", "funding_column", "annual_rate"}: the models of a bundle.
TradingCosts costs_of(const Json& c, const std::string& where) {
  // raise_value_error throws, so the code after a call to `bad` runs only when the check has
  // passed. `where` tells the two callers apart: the wallet settings or a numbered step.
  auto bad = [&](const std::string& what) { bind::raise_value_error(where + ": " + what); };
  if (!c.is_object()) bad("costs must be a dict");
  // Starts from the frictionless bundle and replaces only the models named, so an empty dict
  // leaves it as it is.
  TradingCosts t = TradingCosts::frictionless();
  double stop_multiplier = 1.0;
  // Two passes, because the slippage model takes the stop multiplier in its constructor and the
  // keys may come in any order. With slippage_bps 2 and stop_multiplier 3, this pass finds the 3
  // and the next builds FixedBpsSlippage(2, 3); a single pass that met slippage_bps first would
  // build it with 1.
  for (const auto& [k, v] : c.items()) {
    if (k == "funding_column") {
      if (!v.is_string()) bad("funding_column must be a str");
      t.carry = std::make_unique<FundingRate>(v.get<std::string>());
      continue;
    }
    if (!v.is_number()) bad(fmt::format("cost `{}` must be a number", k));
    if (k == "stop_multiplier") stop_multiplier = v.get<double>();
  }
  for (const auto& [k, v] : c.items()) {
    // Both keys were dealt with in the first pass. The funding column must be skipped before the
    // read below, since it is a string and not a number.
    if (k == "funding_column" || k == "stop_multiplier") continue;
    const double x = v.get<double>();
    if (k == "commission_rate") {
      t.commission = std::make_unique<PercentageCommission>(x);
    } else if (k == "commission_fixed") {
      t.commission = std::make_unique<FixedCommission>(x);
    } else if (k == "spread_bps") {
      t.spread = std::make_unique<FixedBpsSpread>(x);
    } else if (k == "slippage_bps") {
      // The multiplier has an effect only here: given without slippage_bps, it is read and then
      // not used.
      t.slippage = std::make_unique<FixedBpsSlippage>(x, stop_multiplier);
    } else if (k == "annual_rate") {
      // One number fills both arguments, so this form cannot set them apart. The carry slot is
      // shared with funding_column; this pass runs later, so annual_rate replaces that model when
      // both are given.
      t.carry = std::make_unique<AnnualRate>(x, x);
    } else {
      // A misspelt key stops the call instead of leaving a cost out unnoticed. Its value is a
      // number by now, as the first pass refuses other types with its own message.
      bad(fmt::format("unknown cost `{}`", k));
    }
  }
  return t;
}

// Settings that are null or leave a key out keep the PaperSettings defaults and frictionless
// costs, so a test names only what it changes.
PaperWallet make_wallet(double funds, const Json& s) {
  PaperSettings settings;
  TradingCosts costs = TradingCosts::frictionless();
  if (!s.is_null()) {
    if (!s.is_object()) bind::raise_type_error("settings must be a dict");
    for (const auto& [k, v] : s.items()) {
      // Converts the current entry only when a branch calls it, so entries that hold text, a dict
      // or None are not forced through the number conversion.
      auto number = [&, key = k]() {
        auto x = json::to_f64(v);
        if (!x) bind::raise_value_error(fmt::format("settings `{}`: {}", key, x.error()));
        return *x;
      };
      if (k == "leverage") {
        settings.leverage = number();
      } else if (k == "max_gross") {
        settings.max_gross = number();
      } else if (k == "margin_rate") {
        settings.margin_rate = number();
      } else if (k == "maintenance_margin") {
        settings.maintenance_margin = number();
      } else if (k == "bar_year_fraction") {
        settings.bar_year_fraction = number();
      } else if (k == "retention") {
        // None and an absent key differ: None clears the limit, while an absent key keeps the
        // default of PaperSettings.
        if (v.is_null()) {
          settings.retention.reset();
        } else {
          auto n = json::to_u64(v);
          if (!n) bind::raise_value_error("settings `retention`: " + n.error());
          settings.retention = static_cast<std::size_t>(*n);
        }
      } else if (k == "quote_ccy") {
        if (!v.is_string()) bind::raise_type_error("settings `quote_ccy` must be a str");
        settings.quote_ccy = v.get<std::string>();
      } else if (k == "bar_frequency") {
        if (!v.is_string()) bind::raise_type_error("settings `bar_frequency` must be a str");
        auto f = market::Frequency::from_str(v.get<std::string>());
        if (!f) bind::raise_value_error(f.error());
        settings.bar_frequency = *f;
      } else if (k == "costs") {
        costs = costs_of(v, "settings `costs`");
      } else {
        bind::raise_value_error(fmt::format("unknown setting `{}`", k));
      }
    }
  }
  return errors::catch_stop([&] { return PaperWallet(funds, std::move(settings), std::move(costs)); });
}

// Both parts are optional, but they treat None differently: a null `time` counts as absent, while
// null `overlays` is refused because it is not a dict.
market::Atom atom_of(const Step& st) {
  market::Atom a;
  if (auto t = st.j.find("time"); t != st.j.end() && !t->is_null()) {
    auto ms = json::to_i64(*t);
    if (!ms) bad_step(st.index, "`time`: " + ms.error());
    a.time = market::Timestamp(*ms);
  }
  if (auto o = st.j.find("overlays"); o != st.j.end()) {
    if (!o->is_object()) bad_step(st.index, "`overlays` must be a dict of numbers");
    // The schema and the values are filled in the same loop, so each value sits at the position of
    // its name. With {"a": 1.0, "b": 2.0}, 1.0 lands beside "a" and 2.0 beside "b"; adding to one
    // without the other would shift the pairs.
    market::SchemaBuilder b;
    std::vector<market::OverlaySlot> values;
    for (const auto& [k, v] : o->items()) {
      if (!v.is_number()) bad_step(st.index, "`overlays` must be a dict of numbers");
      b.add_typed(k, market::OverlayType::Real);
      values.emplace_back(v.get<double>());
    }
    a.overlays = market::OverlayInfo(std::move(b).finish(), std::move(values));
  }
  return a;
}

// Makes the wallet call named by `op` and turns its answer into JSON. All steps of a replay share
// `w`, so each one sees the effects of those before it.
Json run_step(PaperWallet& w, const Step& st) {
  const Json& opj = st.arg("op");
  if (!opj.is_string()) bad_step(st.index, "`op` must be a str");
  // Refers to the text inside the step's document without a copy; the string test above must come
  // first, since get_ref throws on another type.
  const std::string& op = opj.get_ref<const std::string&>();
  if (op == "funds") return w.funds();
  if (op == "position") return w.position(st.symbol()).units;
  if (op == "price") return opt_json(w.price(st.symbol()));
  if (op == "equity") return w.equity();
  // "update" feeds one candle for one symbol, while "advance" hands over the whole list of pairs
  // in a single call.
  if (op == "update") return fills_json(w.update(st.symbol(), st.candle(st.arg("candle"))));
  if (op == "advance") return fills_json(w.advance(st.bar()));
  if (op == "set_position") return request_json(w.set_position(Units{st.symbol(), st.number("target")}));
  // C++ leaves the evaluation order of these arguments open, so a step with two bad fields may
  // report either one. A test of an error text should break one field at a time.
  if (op == "set") return request_json(w.set(st.symbol(), st.side(), st.size()));
  if (op == "close") return request_json(w.close(st.symbol()));
  if (op == "settle_position") return fills_json(w.settle_position(st.symbol(), st.number("target")));
  if (op == "flatten") return fills_json(w.flatten());
  if (op == "settle_pending") return fills_json(w.settle_pending());
  if (op == "set_stop") return request_json(w.set_stop(st.symbol(), st.number("trigger"), st.size()));
  if (op == "set_take_profit") return request_json(w.set_take_profit(st.symbol(), st.number("trigger"), st.size()));
  if (op == "cancel_protective") return status_json(w.cancel_protective(st.symbol()));
  if (op == "set_limit") return request_json(w.set_limit(st.symbol(), st.side(), st.size(), st.number("limit")));
  if (op == "cancel_limit") return status_json(w.cancel_limit(st.symbol()));
  if (op == "adjust_funds") return status_json(w.adjust_funds(st.number("delta")));
  if (op == "positions") {
    Json out = Json::array();
    for (const Units& u : w.positions()) out.push_back(Json::array({u.symbol.text(), u.units}));
    return out;
  }
  if (op == "can_short") return w.can_short();
  if (op == "carry_coverage") {
    auto c = w.carry_coverage();
    return c ? Json::array({c->first, c->second}) : Json(nullptr);
  }
  if (op == "deployment") return w.deployment();
  if (op == "leverage") return opt_json(w.leverage(st.symbol()));
  if (op == "quote_ccy") {
    auto q = w.quote_ccy();
    return q ? Json(*q) : Json(nullptr);
  }
  if (op == "data_sources") return Json(w.data_sources());
  if (op == "observe") {
    w.observe(st.symbol(), atom_of(st));
    return nullptr;
  }
  // Costs are checked by costs_of and not by Step::read, so the step number is passed in as the
  // prefix: an unknown key `foo` with a numeric value in step 4 gives "step 4: unknown cost
  // `foo`".
  if (op == "set_costs_for")
    return status_json(w.set_costs_for(st.symbol(), costs_of(st.arg("costs"), fmt::format("step {}", st.index))));
  // Here `error` is one field of each entry, next to the id, symbol and kind of the order
  // concerned, and does not mean that this step failed.
  if (op == "take_rejections") {
    Json out = Json::array();
    for (const Rejection& r : w.take_rejections()) {
      Json j = Json::object();
      j["id"] = r.id.value;
      j["symbol"] = r.symbol.text();
      j["error"] = error_message(r.error);
      j["kind"] = order_kind_text(r.kind);
      out.push_back(std::move(j));
    }
    return out;
  }
  if (op == "poll_fills") return fills_json(w.poll_fills());
  if (op == "cancel") {
    auto id = json::to_u64(st.arg("id"));
    if (!id) bad_step(st.index, "`id`: " + id.error());
    return status_json(w.cancel(OrderId(*id)));
  }
  // The state is returned as it is, in the form "restore" takes as `state`. As the whole step list
  // is fixed before the replay starts, a snapshot can be restored only by a later call, not
  // further down the same list.
  if (op == "snapshot") return w.snapshot_state();
  if (op == "restore") {
    // The error is already a text here, not a WalletError, so error_json cannot be used; the shape
    // is kept the same by hand.
    auto r = w.restore_state(st.arg("state"));
    if (r) return nullptr;
    Json j = Json::object();
    j["error"] = r.error();
    return j;
  }
  // Ends the function without a return, which is allowed because bad_step never returns. A new
  // operation needs its own test above this line.
  bad_step(st.index, fmt::format("unknown op `{}`", op));
}

constexpr bind::Params<3> kReplay{"paper_wallet_replay", {"funds", "steps", "settings"}, 2};

// The result list runs parallel to the steps: results[i] answers steps[i]. The wallet lives only
// for this call, so when a malformed step raises, the results of the steps before it are lost too.
// An empty list still builds the wallet, and so still checks the funds and settings.
Ref paper_wallet_replay(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kReplay.fast(args, nargs, kwnames);
  const double funds = bind::to_f64(a[0], "funds");
  // NaN and inf pass through as they are: the wallet judges them.
  const Json steps = convert::json_from_py(a[1], true);
  if (!steps.is_array()) bind::raise_type_error("steps must be a list of dicts");
  const Json settings = a.given(2) ? convert::json_from_py(a[2], true) : Json(nullptr);
  PaperWallet w = make_wallet(funds, settings);
  Json results = Json::array();
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!steps[i].is_object()) bad_step(i, "a step is a dict with an `op`");
    results.push_back(run_step(w, Step{i, steps[i]}));
  }
  return convert::py_from_json(results);
}

// An OkxWallet over any base URL (the public constructors name the venue's own).
constexpr bind::Params<8> kOkx{"okx_wallet",
                               {"base_url", "api_key", "api_secret", "passphrase", "td_mode", "demo", "ca_file",
                                "clock_offset_ms"},
                               4,
                               5};

// The first four arguments are required, and those after td_mode are keyword-only. td_mode is
// passed on as the raw Python object, without a given() test, so its absence and its type are left
// to make_okx_wallet.
Ref okx_wallet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kOkx.fast(args, nargs, kwnames);
  std::string base(bind::to_str(a[0], "base_url"));
  std::string key(bind::to_str(a[1], "api_key"));
  std::string secret(bind::to_str(a[2], "api_secret"));
  std::string pass(bind::to_str(a[3], "passphrase"));
  const bool demo = a.given(5) && bind::to_bool(a[5], "demo");
  std::string ca = a.given(6) ? std::string(bind::to_str(a[6], "ca_file")) : std::string();
  const long long offset = a.given(7) ? bind::to_i64(a[7], "clock_offset_ms") : 0;
  return live::make_okx_wallet(std::move(base), std::move(key), std::move(secret), std::move(pass), a[4], demo,
                               std::move(ca), offset);
}

// A KrakenWallet / CoinbaseWallet over any base URL.
constexpr bind::Params<6> kKraken{"kraken_wallet",
                                  {"base_url", "api_key", "api_secret", "quote_ccy", "ca_file", "clock_offset_ms"},
                                  3,
                                  4};
// quote_ccy is handed on unread, as td_mode is above. The secret stays a view that owns nothing,
// so it is good only while the caller's argument lives, whereas the URL and key are copied and
// moved in.
Ref kraken_wallet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kKraken.fast(args, nargs, kwnames);
  std::string base(bind::to_str(a[0], "base_url"));
  std::string key(bind::to_str(a[1], "api_key"));
  std::string_view secret = bind::to_str(a[2], "api_secret");
  std::string ca = a.given(4) ? std::string(bind::to_str(a[4], "ca_file")) : std::string();
  const long long offset = a.given(5) ? bind::to_i64(a[5], "clock_offset_ms") : 0;
  return live::make_kraken_wallet(std::move(base), std::move(key), secret, a[3], std::move(ca), offset);
}

constexpr bind::Params<6> kCoinbase{
    "coinbase_wallet", {"base_url", "key_name", "private_key_pem", "quote_ccy", "ca_file", "clock_offset_ms"}, 3, 4};
// Follows the same pattern as kraken_wallet: the PEM text is passed as a view, and quote_ccy as
// the raw object.
Ref coinbase_wallet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCoinbase.fast(args, nargs, kwnames);
  std::string base(bind::to_str(a[0], "base_url"));
  std::string name(bind::to_str(a[1], "key_name"));
  std::string_view pem = bind::to_str(a[2], "private_key_pem");
  std::string ca = a.given(4) ? std::string(bind::to_str(a[4], "ca_file")) : std::string();
  const long long offset = a.given(5) ? bind::to_i64(a[5], "clock_offset_ms") : 0;
  return live::make_coinbase_wallet(std::move(base), std::move(name), pem, a[3], std::move(ca), offset);
}

// What a live wallet believes rests at the venue, and what it sent.
Ref live_book(PyObject*, PyObject* obj) {
  // Must come before value_of, which reads the object as a LiveHolder and so needs its type
  // settled.
  if (!live::is_live_wallet(obj)) bind::raise_type_error("live_book takes a live wallet");
  const auto& core = bind::value_of<live::LiveHolder>(obj).wallet->core;
  Json limits = Json::object(), stops = Json::object(), tps = Json::object(), unresolved = Json::array();
  for (const auto& [s, o] : core.limits) limits[s.text()] = o.venue_id;
  // A bracket may hold either leg or both, so the legs go into separate dicts: a symbol with only
  // a stop shows up in `stops` and not in `take_profits`.
  for (const auto& [s, b] : core.brackets) {
    if (b.stop) stops[s.text()] = b.stop->venue_id;
    if (b.take_profit) tps[s.text()] = b.take_profit->venue_id;
  }
  // Named by client id, whereas the limits and legs above are named by venue id.
  for (const auto& u : core.unresolved) unresolved.push_back(u.client_id);
  // The JSON library makes an object of this list because each inner list is a string followed by
  // one value; an entry of another form would turn the whole into an array. Only the number of
  // cursors is given, not their content.
  Json out = {{"limits", limits},
              {"stops", stops},
              {"take_profits", tps},
              {"unresolved", unresolved},
              {"next_id", core.next_id},
              {"requests", core.transport.requests()},
              {"cursors", core.cursors.size()}};
  return convert::py_from_json(out);
}

// live_book takes a single object, so it is registered by hand with METH_O, while the others
// accept keywords through fast_method. The row of nulls must stay last: Python finds the end of
// the table by it.
PyMethodDef functions[] = {
    {"live_book", &bind::binary_entry<live_book>, METH_O,
     "live_book(wallet)\n--\n\nThe limits, legs and unresolved placements a live wallet tracks."},
    bind::fast_method<paper_wallet_replay>("paper_wallet_replay",
                                           "paper_wallet_replay(funds, steps, settings=None)\n--\n\n"),
    bind::fast_method<okx_wallet>("okx_wallet",
                                  "okx_wallet(base_url, api_key, api_secret, passphrase, td_mode=None, *, demo=False, "
                                  "ca_file=None, clock_offset_ms=0)\n--\n\n"),
    bind::fast_method<kraken_wallet>("kraken_wallet",
                                     "kraken_wallet(base_url, api_key, api_secret, quote_ccy=None, *, ca_file=None, "
                                     "clock_offset_ms=0)\n--\n\n"),
    bind::fast_method<coinbase_wallet>("coinbase_wallet",
                                       "coinbase_wallet(base_url, key_name, private_key_pem, quote_ccy=None, *, "
                                       "ca_file=None, clock_offset_ms=0)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace wallet_hooks_detail

// The only way in from outside the detail namespace. A new hook needs just a row in `functions`.
void fill_wallet_hooks(PyObject* module) { add_hooks(module, wallet_hooks_detail::functions); }

}  // namespace kavora::py::testing
