// The Python class OkxWallet. The members shared by every live wallet work on
// the held LiveWallet; only the constructors, leverage and refresh_leverage
// know the venue.
#include "live/okx_wallet.hpp"
#include "live/live_members.hpp"

#include <cmath>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/candle.hpp"
#include "errors/exceptions.hpp"
#include "strategy/order.hpp"
#include "strategy/wallet_members.hpp"
#include "strategy/wallet_protocol.hpp"
#include "util/json.hpp"

namespace kavora::py::live {

using bind::Ref;
using kavora::live::LiveWallet;
using kavora::live::okx::OkxWallet;
using market::Symbol;

namespace live_detail {

using Exclusive = bind::ExclusiveBorrow;
using Shared = bind::SharedBorrow;

LiveWallet& account(PyObject* self) { return *bind::value_of<LiveHolder>(self).wallet; }
// The flag sits in the box beside the holder, not in the engine wallet, so it stays with the
// Python object when the wallet inside is exchanged.
bind::BorrowFlag& flag(PyObject* self) { return bind::box_of<LiveHolder>(self)->borrow; }
// Access::symbol comes here too, so the shared order members and the methods below accept the same
// symbol arguments.
Symbol symbol_arg(PyObject* obj) { return Symbol(bind::to_str(obj, "symbol")); }

// ---- account members

constexpr bind::Params<1> kLeverage{"leverage", {"symbol"}, 1};
// Reads under a shared borrow, while refresh_leverage, which asks the venue, takes an exclusive
// one. The spot classes list this same function, so nothing in it may assume OKX.
Ref leverage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Shared b(flag(self));
  auto a = kLeverage.fast(args, nargs, kwnames);
  const auto l = account(self).leverage(symbol_arg(a[0]));
  // An empty result becomes None and not a number such as 0 or 1, which a caller could mistake for
  // a real setting.
  return l ? bind::py_float(*l) : bind::none();
}

// The log is read by reference but copied into new Python strings while the borrow lasts, so a
// list already returned does not change when later failures are logged.
Ref errors(PyObject* self) {
  Shared b(flag(self));
  const auto& list = account(self).core.log.errors;
  // Sized once from the log, then filled from index 0 to size - 1, so no slot stays unset. Two
  // logged errors give a list of length 2, and an empty log gives an empty list.
  Ref out = bind::new_list(static_cast<Py_ssize_t>(list.size()));
  for (std::size_t i = 0; i < list.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(list[i].display()));
  return out;
}

// Exclusive, because a refresh changes the account that the shared borrowers read.
Ref refresh_account(PyObject* self) {
  Exclusive b(flag(self));
  auto r = account(self).refresh_account();
  // A name before :: is looked up among namespaces and types, so this is the errors namespace and
  // not the errors function defined above.
  if (!r) throw errors::wallet_failure(r.error().display());
  return bind::none();
}

constexpr bind::Params<1> kRefreshLeverage{"refresh_leverage", {"symbol"}, 1};
// Listed in okx_methods and absent from the spot tables. It returns the figure just read, so the
// caller needs no second call to leverage.
Ref refresh_leverage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kRefreshLeverage.fast(args, nargs, kwnames);
  auto& okx = static_cast<OkxWallet&>(account(self));
  auto r = okx.refresh_leverage(symbol_arg(a[0]));
  if (!r) bind::raise_value_error(r.error().display());
  return bind::py_float(*r);
}

// Returns the JSON text null, four characters, and not Python's None, so that restore_state can
// parse what this method produced.
Ref snapshot_state(PyObject* self) {
  Shared b(flag(self));
  return bind::py_str("null");
}

constexpr bind::Params<1> kRestore{"restore_state", {"state"}, 1};
// The state is parsed to prove that it is JSON and then dropped; the account is not touched. The
// text null passes, and so does an object such as {"cash": 5}, while a cut-off {"cash": raises
// ValueError.
Ref restore_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kRestore.fast(args, nargs, kwnames);
  const auto state = json::parse(bind::to_str(a[0], "state"));
  if (!state) bind::raise_value_error(fmt::format("parsing wallet state: {}", state.error()));
  return bind::none();
}

// ---- order members

constexpr bind::Params<2> kUpdate{"update", {"symbol", "bar"}, 2};
// Both arguments are converted before the account is called, the symbol first. A bad bar therefore
// leaves the wallet as it was, and a call with two bad arguments reports the symbol.
Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kUpdate.fast(args, nargs, kwnames);
  Symbol symbol = symbol_arg(a[0]);
  const market::Candle candle = strategy::members::bar_arg(a[1]);
  return strategy::wrap_orders(account(self).update(std::move(symbol), candle));
}

// ---- construction

net::HttpSettings settings_from_env(std::string ca_file) {
  // Begins with the defaults of HttpSettings, which stay in force for a variable that is unset or
  // empty. The make functions of all three wallet classes get their settings here, and a malformed
  // variable leaves as an exception before the engine wallet is constructed.
  net::HttpSettings settings;
  timeouts_from_env(settings);
  settings.ca_file = std::move(ca_file);
  return settings;
}

// The 3 is the number of required arguments, which leaves td_mode optional; an omitted one reaches
// make_okx_wallet as a null pointer.
constexpr bind::Params<4> kDemo{"demo", {"api_key", "api_secret", "passphrase", "td_mode"}, 3};
constexpr bind::Params<4> kMainnet{"mainnet", {"api_key", "api_secret", "passphrase", "td_mode"}, 3};

// The shared body of demo and mainnet. Both use the same base URL, so the demo flag is the one
// thing that separates simulated from real trading.
Ref okx_ctor(const bind::Args<4>& a, bool demo) {
  // The credentials are copied into strings of their own, because the engine wallet outlives the
  // Python arguments of this call.
  std::string key(bind::to_str(a[0], "api_key"));
  std::string secret(bind::to_str(a[1], "api_secret"));
  std::string pass(bind::to_str(a[2], "passphrase"));
  // The td_mode object is passed on unconverted, since make_okx_wallet is where null, None and
  // text are told apart.
  return make_okx_wallet(kavora::live::okx::kDefaultBaseUrl, std::move(key), std::move(secret), std::move(pass), a[3],
                         demo, "", 0);
}

// A static method has no instance, so the first parameter is left unnamed and must not be used.
Ref demo(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return okx_ctor(kDemo.fast(args, nargs, kwnames), true);
}
// The false here selects real funds; swapping it with the true in demo would still compile and
// run.
Ref mainnet(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  return okx_ctor(kMainnet.fast(args, nargs, kwnames), false);
}

// ---- the tables

PyMethodDef okx_methods[] = {
    static_m<demo>("demo",
                   "demo(api_key, api_secret, passphrase, td_mode=None)\n--\n\n"
                   "A wallet against OKX **demo trading** (production host, requests carry the\n"
                   "simulated-trading header).\n\n"
                   "`td_mode` is the margin mode sent on orders and leverage queries: \"cross\" (the default) or "
                   "\"isolated\". Nothing is sent while the wallet is built."),
    static_m<mainnet>("mainnet",
                      "mainnet(api_key, api_secret, passphrase, td_mode=None)\n--\n\n"
                      "A wallet against OKX **production** (`https://www.okx.com`).\n\n"
                      "It trades real funds. `td_mode` is the margin mode sent on orders and leverage queries: "
                      "\"cross\" (the default) or \"isolated\". Nothing is sent while the wallet is built."),
    m<strategy::members::position<Access>>(
        "position",
        "position($self, symbol)\n--\n\nThe signed position in `symbol` (positive long, negative short), in "
        "base\nunits, from the cache."),
    m<strategy::members::price<Access>>(
        "price",
        "price($self, symbol)\n--\n\nThe last price fed for `symbol` via `update`, or `None` if never "
        "fed."),
    m<leverage>("leverage",
                "leverage($self, symbol)\n--\n\nThe leverage OKX has `symbol` configured at, from cache — or `None` "
                "when\nthis wallet has not been able to ask.\n\n"
                "It is filled for every symbol the account holds a position in (the positions payload carries it) "
                "and for other symbols only through `refresh_leverage`. `None` never means 1x; the number is "
                "configured at the venue, never set by this wallet."),
    m0<errors>("errors",
               "errors($self)\n--\n\nThe live errors this wallet has recorded, in order — every REST failure\n(the "
               "detail behind a raised `ValueError`, plus best-effort refresh /\nfill-poll failures that have no "
               "return channel), as strings."),
    m0<refresh_account>("refresh_account",
                        "refresh_account($self)\n--\n\nForce an account-state refresh (balance + positions) now.\n\n"
                        "Raises `ValueError` (a `WalletError`) on a REST failure; `update` calls it each bar."),
    m<refresh_leverage>("refresh_leverage",
                        "refresh_leverage($self, symbol)\n--\n\nRead `symbol`'s leverage from the venue now and cache "
                        "it for\n`leverage(symbol)`.\n\nRaises `ValueError` on a venue error. It is the only path that "
                        "fetches the leverage of a symbol the account is flat in; a failure is cached as \"asked and "
                        "did not get an answer\", so a broken endpoint costs one request, not one per call."),
    m0<snapshot_state>("snapshot_state",
                       "snapshot_state($self)\n--\n\n`\"null\"` — a live account's book is **not** snapshotted.\n\n"
                       "The venue owns positions and cash, so they are re-read instead of replayed; this value is "
                       "what the `wallet` part of a run state holds for a live run."),
    m<restore_state>("restore_state",
                     "restore_state($self, state)\n--\n\nAccepts and ignores, for the same reason\n`snapshot_state` "
                     "produces nothing: the account is\nre-read from the venue on the next call, which is the only "
                     "source that\ncan be trusted about it."),
    m<update>("update",
              "update($self, symbol, bar)\n--\n\nFeed `symbol`'s current bar (whose `close` marks price) and return "
              "any fills\npolled for it.\n\n`bar` is a `Candle` or a bare price float. The account cache is "
              "refreshed first."),
    m0<strategy::members::poll_fills<Access>>(
        "poll_fills",
        "poll_fills($self)\n--\n\nPoll every traded symbol for fills booked out of band (not on a "
        "specific\n`update`) and return them — a fill on a symbol that didn't tick this bar\nstill reaches "
        "the caller here."),
    m<strategy::members::set<Access>>(
        "set",
        "set($self, symbol, side, size)\n--\n\nSend a market order targeting `side` `size` of `symbol`.\n\n"
        "Returns `None` (working); the fill surfaces from a later `update` or `poll_fills`."),
    m<strategy::members::close<Access>>(
        "close",
        "close($self, symbol)\n--\n\nSend a market order flattening `symbol`.\n\nReturns `None` "
        "(working); the fill surfaces from a later `update` or `poll_fills`."),
    m<strategy::members::set_position<Access>>(
        "set_position",
        "set_position($self, symbol, target)\n--\n\nSend a market order driving `symbol` to `target` "
        "signed base units.\n\nReturns `None` (working); the fill surfaces from a later `update` or "
        "`poll_fills`."),
    m<strategy::members::set_stop<Access>>(
        "set_stop",
        "set_stop($self, symbol, trigger, size=None)\n--\n\nRest a `reduceOnly` stop-loss on `symbol` at "
        "`trigger`.\n\nIdempotent and latest-wins per symbol (re-submit a stop to trail it). `size` is how "
        "much of the position the leg takes off, all of it by default. Returns `None` (working until the leg "
        "triggers)."),
    m<strategy::members::set_take_profit<Access>>(
        "set_take_profit",
        "set_take_profit($self, symbol, trigger, size=None)\n--\n\nRest a `reduceOnly` take-profit on "
        "`symbol` at `trigger` — the favourable\ntwin of `set_stop`, same reduce-only `size` "
        "semantics.\n\nIdempotent and latest-wins per symbol; returns `None` (working until the leg "
        "triggers)."),
    m<strategy::members::set_limit<Access>>(
        "set_limit",
        "set_limit($self, symbol, side, size, limit)\n--\n\nRest a limit order on `symbol`: drive the "
        "position to `side · size` once the\nmarket trades through `limit`, filling at that price or "
        "better.\n\nIdempotent and latest-wins per symbol; returns `None` (working)."),
    m<strategy::members::cancel<Access>>(
        "cancel",
        "cancel($self, id)\n--\n\nCancel a working order by its `id` (see `Order.id`).\n\nA no-op for "
        "an id that matches no working order."),
    m<strategy::members::cancel_limit<Access>>(
        "cancel_limit",
        "cancel_limit($self, symbol)\n--\n\nCancel any resting limit order on `symbol`.\n\nA no-op when "
        "no limit rests."),
    m<strategy::members::cancel_protective<Access>>(
        "cancel_protective",
        "cancel_protective($self, symbol)\n--\n\nCancel both resting protective legs (stop and "
        "take-profit) on `symbol`."),
    {nullptr, nullptr, 0, nullptr},
};

// The null after each getter is the missing setter, which makes the properties read-only from
// Python. The all-null row ends the table, so new rows go above it.
PyGetSetDef okx_getset[] = {
    {"funds", &bind::getter_entry<strategy::members::get_funds<Access>>, nullptr,
     "The available cash balance (the quote-currency `availBal`), from the cache.", nullptr},
    {"equity", &bind::getter_entry<strategy::members::get_equity<Access>>, nullptr,
     "Mark-to-market account equity (`totalEq`), from the cache.", nullptr},
    {"can_short", &bind::getter_entry<strategy::members::get_can_short<Access>>, nullptr,
     "`True` — these are perpetual swaps in net position mode, so the venue\ncarries one signed position per "
     "instrument and a short is an ordinary\nnegative target.",
     nullptr},
    {"quote_ccy", &bind::getter_entry<strategy::members::get_quote_ccy<Access>>, nullptr,
     "`\"USDT\"` — the margin currency a linear USDⓈ-M swap settles in, and what\n`funds` reports.", nullptr},
    {"data_sources", &bind::getter_entry<strategy::members::get_data_sources<Access>>, nullptr,
     "`[\"okx\"]` — the venue this wallet trades, whose candlesticks the `okx`\nprovider fetches.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The type keeps pointers into the method and getset tables, so those must have static storage, as
// they do here. The deallocator is instantiated for LiveHolder and has to match the box type whose
// size the spec gives.
PyType_Slot okx_slots[] = {
    {Py_tp_doc,
     const_cast<char*>(
         "A live `Wallet` over OKX V5 perpetual swaps — the same order-flow surface as\n`PaperWallet`, but routed to "
         "OKX's REST API instead of an in-memory\nbook.\n\n"
         "Build one with `OkxWallet.demo(...)` or `OkxWallet.mainnet(...)`. Positions are signed swap positions in "
         "base units (contracts times the contract value); a short is a negative target. Drive it like the paper "
         "wallet, calling `update` each bar: submitting an order returns `None`, and its fill lands later through "
         "`update` or `poll_fills`. A REST failure surfaces as a `ValueError` whose detail is also on `errors()`. "
         "The wallet blocks on each request, so it must be driven from synchronous Python.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<LiveHolder>)},
    {Py_tp_methods, okx_methods},
    {Py_tp_getset, okx_getset},
    {0, nullptr},
};

// Calling OkxWallet() from Python raises TypeError, so no object can appear without a wallet in
// its holder; demo, mainnet and make_okx_wallet are the ways in. Without the base-type flag the
// class cannot be subclassed, and the immutable flag stops attributes from being set on it.
PyType_Spec okx_spec = {"kavora.OkxWallet", sizeof(bind::Box<LiveHolder>), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, okx_slots};

// Keeps the one type object, so that is_okx_wallet compares against the same type that the
// existing wallets were created with.
bind::OnceCell okx_cell;

}  // namespace live_detail

// The type is built on the first request and reused afterwards. Building it anew on each call
// would make is_okx_wallet reject objects of an earlier type.
PyTypeObject* okx_wallet_type() {
  return reinterpret_cast<PyTypeObject*>(
      live_detail::okx_cell.get([] { return bind::make_heap_type(&live_detail::okx_spec); }));
}

namespace {

// A time-out from the environment, in seconds.
void timeout_from_env(const char* name, std::chrono::milliseconds& out) {
  // Unset and empty mean the same: out keeps the value it came with.
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return;
  char* end = nullptr;
  // The end pointer shows how much of the text was a number, which the next test needs: for 5s it
  // stops at the s, and for abc it never leaves the start.
  const double s = std::strtod(v, &end);
  // Rejects text without a number, trailing characters, infinity and NaN, zero and negatives, and
  // more than a day. The bound also keeps the product below small: 86400 seconds is 86,400,000 ms,
  // far inside long long.
  if (end == v || *end != '\0' || !std::isfinite(s) || !(s > 0.0) || s > 86'400.0)
    bind::raise_value_error(fmt::format("{} must be a positive number of seconds, got {}", name, v));
  // Rounded up, so a tiny positive value does not become a time-out of zero: 0.0001 s is 0.1 ms
  // and gives 1 ms, while 2.5 s gives exactly 2500 ms.
  out = std::chrono::milliseconds(static_cast<long long>(std::ceil(s * 1000.0)));
}

}  // namespace

// The connect time-out is written before the read time-out is parsed, so after an exception the
// settings may be half updated and should be discarded.
void timeouts_from_env(net::HttpSettings& settings) {
  timeout_from_env("KAVORA_CONNECT_TIMEOUT", settings.connect_timeout);
  timeout_from_env("KAVORA_READ_TIMEOUT", settings.read_timeout);
}

// Unlike the Python constructors, this takes the base URL, a CA file and a clock offset, so C++
// callers can set them.
Ref make_okx_wallet(std::string base_url, std::string api_key, std::string api_secret, std::string passphrase,
                    PyObject* td_mode, bool demo, std::string ca_file, long long clock_offset_ms) {
  std::optional<std::string> mode;
  // An omitted argument is null and an explicit None is Py_None. Both leave the mode empty, and
  // the engine wallet then keeps its own default.
  if (td_mode && td_mode != Py_None) mode = std::string(bind::to_str(td_mode, "td_mode"));
  // Read on each construction, so a changed variable affects wallets built later and not those
  // that already exist.
  net::HttpSettings settings = live_detail::settings_from_env(std::move(ca_file));
  {
    auto w = std::make_unique<OkxWallet>(std::move(base_url), std::move(api_key), std::move(api_secret),
                                         std::move(passphrase), std::move(settings));
    if (mode) w->td_mode = std::move(*mode);
    // Set before the object is handed out, so no request can leave the wallet with the wrong mode
    // flag.
    w->simulated = demo;
    w->clock_offset = std::chrono::milliseconds(clock_offset_ms);
    // Ownership passes from the local pointer to the holder inside the new box, and from then on
    // the wallet lives as long as the Python object unless it is swapped out.
    return bind::make_box(okx_wallet_type(), LiveHolder{std::move(w)});
  }
}

}  // namespace kavora::py::live
