// The Python class PaperWallet. Every member converts its arguments, takes
// the borrow it needs and drives one operation of the held account.
#include "strategy/paper_wallet.hpp"

#include <cmath>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/candle.hpp"
#include "classes/selector.hpp"
#include "errors/exceptions.hpp"
#include "spec/costs_arg.hpp"
#include "strategy/order.hpp"
#include "strategy/wallet_members.hpp"
#include "strategy/wallet_protocol.hpp"
#include "util/text.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using market::Symbol;
using wallet::paper::PaperSettings;
using wallet::paper::PaperWallet;

namespace paper_detail {

using Exclusive = bind::ExclusiveBorrow;
using Shared = bind::SharedBorrow;

// Gives the held account itself, not a copy, so what a caller does through it changes this Python
// object. It takes no borrow: the members below open a Shared or Exclusive one on flag(self)
// before they call it.
PaperWallet& account(PyObject* self) { return paper_account(self); }
bind::BorrowFlag& flag(PyObject* self) { return paper_borrow(self); }

// The symbol named by a str argument; the symbol `update` was last fed is
// shared rather than made again.
Symbol symbol_arg(PyObject* self, PyObject* obj) {
  const std::string_view text = bind::to_str(obj, "symbol");
  // Read from the holder rather than the account, so the caller must already hold a borrow;
  // `update` rewrites this bar.
  const wallet::Bar& last = bind::value_of<PaperHolder>(self).bar;
  // The empty test has to come first, because front() on an empty bar is undefined. Right after
  // update("BTC", ...), a call naming "BTC" gets the stored Symbol, and one naming "ETH" falls
  // through to a new one.
  if (!last.empty() && last.front().first.view() == text) return last.front().first;
  return Symbol(text);
}

void check_status(const wallet::WalletStatus& s) {
  // A status that holds no error passes silently; otherwise the engine's error is turned into its
  // message and thrown as a wallet failure, which Python code sees as WalletError.
  if (!s) throw errors::wallet_failure(wallet::error_message(s.error()));
}

// How the shared members reach the account.
struct Access {
  // Returned as the general wallet interface, because the shared member templates are written
  // against that and not against PaperWallet.
  static wallet::Wallet& account(PyObject* self) { return paper_account(self); }
  static bind::BorrowFlag& flag(PyObject* self) { return paper_borrow(self); }
  static Symbol symbol(PyObject* self, PyObject* obj) { return symbol_arg(self, obj); }
  // Here a refused cancel raises like any other refused request.
  static void cancel_status(const wallet::WalletStatus& s) { check_status(s); }
};

// ---- construction

[[noreturn]] void refuse_setting(const char* message, double value) {
  // The message is a run-time argument, so fmt cannot check it while compiling. Each message
  // passed in must contain exactly one pair of braces, for the value.
  bind::raise_value_error(fmt::format(fmt::runtime(message), text::plain_float(value)));
}

// One argument is required and one may be given by position, so only `funds` can be written
// without its name. The indexes in wallet_new follow this order.
constexpr bind::Params<7> kNew{"PaperWallet",
                               {"funds", "quote_ccy", "leverage", "max_gross", "margin_rate", "maintenance_margin",
                                "bar_freq"},
                               1,
                               1};

Ref wallet_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  const double funds = bind::to_f64(a[0], "funds");
  PaperSettings s;
  // given() is false for an omitted argument and for None alike, which suits settings whose
  // default is "not set". `leverage` and `margin_rate` are tested with a[i] instead: an explicit
  // None is not taken as the default there but goes to the number conversion.
  if (a.given(1)) s.quote_ccy = std::string(bind::to_str(a[1], "quote_ccy"));
  if (a[2]) s.leverage = bind::to_f64(a[2], "leverage");
  if (a.given(3)) s.max_gross = bind::to_f64(a[3], "max_gross");
  if (a[4]) s.margin_rate = bind::to_f64(a[4], "margin_rate");
  if (a.given(5)) s.maintenance_margin = bind::to_f64(a[5], "maintenance_margin");
  // An account whose cash is not a number can never trade or be valued.
  if (!std::isfinite(funds)) refuse_setting("funds must be finite, got {}", funds);
  // The range tests here are written as "not (valid)", so a NaN fails them and is refused along
  // with the values out of range. Leverage 0 is refused too, while 0.5 is accepted.
  if (!(std::isfinite(s.leverage) && s.leverage > 0.0))
    refuse_setting("leverage must be finite and > 0, got {}", s.leverage);
  // Checked only when given; left out, the setting stays empty and the leverage serves as the cap.
  if (s.max_gross && !(std::isfinite(*s.max_gross) && *s.max_gross > 0.0))
    refuse_setting("max_gross must be finite and > 0, got {}", *s.max_gross);
  // Zero is allowed, unlike for leverage, and means that borrowed cash costs nothing.
  if (!(std::isfinite(s.margin_rate) && s.margin_rate >= 0.0))
    refuse_setting("margin_rate must be finite and >= 0, got {}", s.margin_rate);
  // The two comparisons also cover NaN and infinity, so no separate finiteness test is needed: NaN
  // fails both, infinity fails the upper one. 1.0 is accepted, 0 is not.
  if (s.maintenance_margin && !(*s.maintenance_margin > 0.0 && *s.maintenance_margin <= 1.0))
    refuse_setting("maintenance_margin must be finite and in (0, 1], got {}", *s.maintenance_margin);
  // Converted after the numeric checks, so a bad number is reported before a bad frequency.
  if (a.given(6)) s.bar_frequency = classes::coerce_frequency(a[6]);
  // The holder starts with an empty bar, which makes the first `update` build its Symbol. The
  // construction runs inside catch_stop so that a stop raised by the engine reaches Python as an
  // exception.
  return errors::catch_stop([&] { return bind::make_box(type, PaperHolder{PaperWallet(funds, std::move(s)), {}}); });
}

// ---- the common surface

constexpr bind::Params<1> kLeverage{"leverage", {"symbol"}, 1};
Ref leverage(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // The borrow is a local opened before the arguments are read, and it is released on each way
  // out, an exception included. The other members follow the same pattern.
  Shared b(flag(self));
  auto a = kLeverage.fast(args, nargs, kwnames);
  (void)bind::to_str(a[0], "symbol");
  // The symbol above is converted only so that a wrong type still raises; its value plays no part,
  // as one cap applies to the whole account.
  return bind::py_float(account(self).gross_cap());
}

constexpr bind::Params<2> kUpdate{"update", {"symbol", "bar"}, 2};
Ref update(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  // Exclusive, because the call changes both the stored bar and the account; a reader cannot
  // overlap with it.
  Exclusive b(flag(self));
  auto a = kUpdate.fast(args, nargs, kwnames);
  const std::string_view symbol = bind::to_str(a[0], "symbol");
  // Both arguments are converted before the stored bar is touched, so a bad `bar` leaves the last
  // one in place and the account not advanced.
  const market::Candle candle = members::bar_arg(a[1]);
  // The one-entry bar is kept between calls so that feeding the same symbol again makes no new
  // Symbol and reuses the storage. BTC, BTC, BTC builds one Symbol; BTC, ETH, BTC builds three,
  // since only the last is remembered.
  wallet::Bar& bar = bind::value_of<PaperHolder>(self).bar;
  // The size test guards front(): on the first call the bar is empty and the right-hand side is
  // not evaluated. `symbol` views the caller's string, not the stored entry, so clearing the bar
  // does not invalidate it.
  if (bar.size() != 1 || bar.front().first.view() != symbol) {
    bar.clear();
    bar.emplace_back(Symbol(symbol), candle);
  } else {
    bar.front().second = candle;
  }
  // Only the fills of this one bar are returned; `orders` gives the blotter kept across bars.
  return wrap_orders(account(self).advance(bar));
}

// A shared borrow is enough, since saving reads the book without changing it.
Ref snapshot_state(PyObject* self) {
  Shared b(flag(self));
  std::string text;
  try {
    text = json::compact(account(self).snapshot_state());
  } catch (const std::bad_alloc&) {
    // bad_alloc is itself a std::exception, so it must be caught first; otherwise running out of
    // memory would be reported as a ValueError about serializing.
    throw;
  } catch (const std::exception& e) {
    bind::raise_value_error(fmt::format("serializing wallet state: {}", e.what()));
  }
  // Made outside the try block, so a failure to create the Python string is not relabelled as a
  // serializing error.
  return bind::py_str(text);
}

constexpr bind::Params<1> kRestore{"restore_state", {"state"}, 1};
Ref restore_state(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kRestore.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "state");
  // Parsing and restoring are separate steps with separate messages: text that is not JSON fails
  // here, before the account is involved, while JSON that does not describe a book is refused by
  // the account itself.
  const auto state = json::parse(text);
  if (!state) bind::raise_value_error(fmt::format("parsing wallet state: {}", state.error()));
  // Only the account is replaced. The holder's last bar stays as it was, which does no harm
  // because `update` overwrites its candle before using it.
  const Status restored = account(self).restore_state(*state);
  if (!restored) bind::raise_value_error(fmt::format("restoring wallet state: {}", restored.error()));
  return bind::none();
}

// ---- the paper-only members

Ref positions(PyObject* self) {
  Shared b(flag(self));
  Ref out = bind::check(PyDict_New());
  // PyDict_SetItem takes its own references to key and value, so the temporary Refs may release
  // theirs at the end of the statement. The dict is a new object, and editing it in Python does
  // not move a position.
  for (const wallet::Units& u : account(self).positions())
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(u.symbol.text()).get(), bind::py_float(u.units).get()));
  return out;
}

// The list and its Order objects are built afresh on each read, so a caller may keep or change the
// list without affecting the blotter.
Ref orders(PyObject* self) {
  Shared b(flag(self));
  return wrap_orders(account(self).fills());
}

Ref carry_coverage(PyObject* self) {
  Shared b(flag(self));
  // An account that reports no coverage reads as (0, 0), so Python code can unpack two numbers
  // without testing for None.
  const auto c = account(self).carry_coverage().value_or(wallet::Coverage{0, 0});
  return bind::tuple_of({bind::py_uint(c.first), bind::py_uint(c.second)});
}

Ref get_deployment(PyObject* self) {
  Shared b(flag(self));
  return bind::py_float(account(self).deployment());
}

Ref get_margin_rate(PyObject* self) {
  Shared b(flag(self));
  return bind::py_float(account(self).margin_rate());
}

// An unset margin is given as None rather than 0, so "no margin call" cannot be mistaken for a
// ratio.
Ref get_maintenance_margin(PyObject* self) {
  Shared b(flag(self));
  const auto m = account(self).maintenance_margin();
  return m ? bind::py_float(*m) : bind::none();
}

// None means that the logs are not bounded; a number is the count of entries in force.
Ref get_retention(PyObject* self) {
  Shared b(flag(self));
  const auto r = account(self).retention();
  return r ? bind::py_uint(*r) : bind::none();
}

// CPython calls this directly, without a getter-style wrapper, so no C++ exception may leave it.
// guard_value turns one into a Python error and returns -1, the failure value of a setter; 0 means
// success.
int set_retention(PyObject* self, PyObject* value, void*) noexcept {
  return bind::guard_value<int>(
      [&] {
        // CPython signals `del wallet.retention` by a null value, which has to be caught before
        // the value is compared or converted.
        if (!value) bind::raise(PyExc_AttributeError, "can't delete attribute");
        Exclusive b(flag(self));
        // Stays empty for None, which lifts the bound. The conversion is done before the account
        // is called, so a value that is not a valid count leaves the old retention in place.
        std::optional<std::size_t> r;
        if (value != Py_None) r = static_cast<std::size_t>(bind::to_u64(value, "entries"));
        account(self).set_retention(r);
        return 0;
      },
      -1);
}

constexpr bind::Params<1> kAdjust{"adjust_funds", {"delta"}, 1};
// The sign carries the direction: 250.0 credits and -250.0 debits. Whether a debit is allowed is
// for the account to decide; its refusal comes back as a status and is raised here.
Ref adjust_funds(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kAdjust.fast(args, nargs, kwnames);
  check_status(account(self).adjust_funds(bind::to_f64(a[0], "delta")));
  return bind::none();
}

// Resets the account but not the holder's last bar. That bar serves only as a cache for symbol_arg
// and `update`, so a leftover symbol changes no result.
Ref reset(PyObject* self) {
  Exclusive b(flag(self));
  account(self).reset();
  return bind::none();
}

// Turns the Python costs into the bundle for one symbol. `freq` may be null (omitted) or None, and
// both resolve without an interval; otherwise the stream's text selects the entries.
wallet::TradingCosts resolve_costs(std::string_view symbol, PyObject* costs, PyObject* freq) {
  const auto config = spec::coerce_cost_config(costs);
  // Declared outside the if so that it outlives the resolve call below, which receives only a view
  // of its text.
  std::optional<market::StreamId> stream;
  if (freq && freq != Py_None) stream = classes::coerce_stream(freq);
  return config.resolve(symbol, stream ? std::optional<std::string_view>(stream->text()) : std::nullopt);
}

constexpr bind::Params<3> kSetCosts{"set_costs_for", {"symbol", "costs", "freq"}, 2};
Ref set_costs_for(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kSetCosts.fast(args, nargs, kwnames);
  // The Symbol is made first because its text is also the key the costs are resolved under.
  Symbol symbol = symbol_arg(self, a[0]);
  // Has to finish before the next statement, which moves the symbol away together with the costs.
  wallet::TradingCosts costs = resolve_costs(symbol.view(), a[1], a[2]);
  check_status(account(self).set_costs_for(std::move(symbol), std::move(costs)));
  return bind::none();
}

constexpr bind::Params<3> kSetCostsAll{"set_costs_for_all", {"symbols", "costs", "freq"}, 2};
Ref set_costs_for_all(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  Exclusive b(flag(self));
  auto a = kSetCostsAll.fast(args, nargs, kwnames);
  const std::vector<std::string> symbols = bind::to_str_list(a[0], "symbols");
  // The set holds views into `symbols`, which is const and outlives it, so no name is copied. For
  // ["BTC", "ETH", "BTC"] the third insert reports the name as present, and the call is refused
  // before any costs are resolved.
  std::set<std::string_view> seen;
  for (const std::string& s : symbols)
    if (!seen.insert(s).second)
      bind::raise_value_error(fmt::format("set_costs_for_all: symbol {} appears more than once", text::debug_str(s)));
  // Resolve every symbol before installing any, so a failure installs nothing.
  std::vector<wallet::TradingCosts> bundles;
  bundles.reserve(symbols.size());
  // Resolved for each symbol in turn, because one config can hold different entries for different
  // symbols. The bundles end up in list order.
  for (const std::string& s : symbols) bundles.push_back(resolve_costs(s, a[1], a[2]));
  // bundles[i] belongs to symbols[i]. Each bundle is moved out once, which is correct because the
  // indexes do not repeat.
  for (std::size_t i = 0; i < symbols.size(); ++i)
    check_status(account(self).set_costs_for(Symbol(symbols[i]), std::move(bundles[i])));
  return bind::none();
}

// ---- the tables

template <bind::FastFn F>
constexpr PyMethodDef m(const char* name, const char* doc) {
  // Shortens the rows of the table: the function is a template argument, so each row gets an entry
  // point of its own with the C signature CPython expects.
  return bind::fast_method<F>(name, doc);
}
// The same for methods that take no arguments besides `self`.
template <bind::UnaryFn F>
constexpr PyMethodDef m0(const char* name, const char* doc) {
  return bind::noargs_method<F>(name, doc);
}

// Rows written as members::name<Access> are shared wallet members bound to this class through
// Access; the plain names are the functions above. Descriptors point into the table for as long as
// the type lives, so it must be static, and the all-null row ends it.
PyMethodDef methods[] = {
    m<members::position<Access>>(
        "position",
        "position($self, symbol)\n--\n\nThe signed position in `symbol` (positive long, negative short).\n\n"
        "0.0 for a symbol never held or flat."),
    m<members::price<Access>>("price",
                              "price($self, symbol)\n--\n\nThe last price fed for `symbol`, or `None` if never fed.\n\n"
                              "The close of the last bar `update` fed for it."),
    m<leverage>("leverage",
                "leverage($self, symbol)\n--\n\nThe gross-exposure multiple this wallet enforces — the `max_gross` it "
                "was\nbuilt with, the same for every symbol, so `symbol` is accepted and\nignored.\n\n"
                "Without `max_gross` it is the `leverage=` the wallet was built with."),
    m<update>("update",
              "update($self, symbol, bar)\n--\n\nFeed `symbol`'s current bar and return the orders that filled on it "
              "(the\nfill stream — a queued market order at this bar's `open`, and any resting\nstop / take-profit "
              "this bar triggers).\n\n`bar` is a `Candle`, or a number for a flat bar at that price (volume 0). "
              "Each call is one whole bar of the account: carry and margin interest, queued orders, protective legs, "
              "limits and the maintenance-margin check."),
    m<members::set<Access>>(
        "set",
        "set($self, symbol, side, size)\n--\n\nQueue a market order targeting `side` `size` of `symbol`; it fills "
        "on the\nnext `update`, at that bar's `open` (where the `size` is resolved, so an\nall-in stays "
        "exact).\n\n`side` is \"buy\" or \"sell\" (\"long\" / \"short\" too, in any case); `size` is a number of "
        "units or a `Size`. Raises `WalletError` when the wallet refuses the request."),
    m<members::set_position<Access>>(
        "set_position",
        "set_position($self, symbol, target)\n--\n\nQueue a market order driving `symbol` to `target` "
        "signed units; it fills on\nthe next `update`, at that bar's `open`."),
    m<members::close<Access>>(
        "close",
        "close($self, symbol)\n--\n\nQueue a market order flattening `symbol`; it fills on the next "
        "`update`, at\nthat bar's `open`."),
    m<members::set_stop<Access>>(
        "set_stop",
        "set_stop($self, symbol, trigger, size=None)\n--\n\nRest a stop-loss on `symbol` at `trigger` — an "
        "adverse level the wallet\nfills when a bar trades through it (the side is read from the "
        "current\nposition).\n\n`size` is a `Size` (reduce-only); `None` closes the whole position. A gap "
        "through the trigger fills at the bar's open."),
    m<members::set_take_profit<Access>>(
        "set_take_profit",
        "set_take_profit($self, symbol, trigger, size=None)\n--\n\nRest a take-profit on `symbol` at "
        "`trigger` — the favourable twin of\n`set_stop`, with the same reduce-only `size` semantics."),
    m<members::set_limit<Access>>(
        "set_limit",
        "set_limit($self, symbol, side, size, limit)\n--\n\nRest a limit order on `symbol`: drive the "
        "position to `side · size` once\nthe market trades through `limit`, filling at that price **or "
        "better**\nand never worse.\n\nOne limit rests per symbol; a new one replaces it."),
    m<members::cancel<Access>>(
        "cancel",
        "cancel($self, id)\n--\n\nCancel a working order by its `id` (see `Order.id`): a queued market\norder or "
        "a resting protective leg is dropped.\n\nResting limits are cancelled with `cancel_limit`; an unknown "
        "id changes nothing."),
    m<members::cancel_limit<Access>>("cancel_limit",
                                     "cancel_limit($self, symbol)\n--\n\nCancel any resting limit order on `symbol`."),
    m<members::cancel_protective<Access>>(
        "cancel_protective",
        "cancel_protective($self, symbol)\n--\n\nCancel both resting protective legs (stop and "
        "take-profit) on `symbol`."),
    m0<members::poll_fills<Access>>(
        "poll_fills",
        "poll_fills($self)\n--\n\nDrain fills booked out of band (not on a specific `update`).\n\n"
        "Always empty here: a paper wallet fills only on `update`."),
    m0<snapshot_state>("snapshot_state",
                       "snapshot_state($self)\n--\n\nSerialize the book — cash, positions, queued and resting orders "
                       "— as\nJSON.\n\nThe blotter, the rejection log, the settings and the installed costs are not "
                       "part of it."),
    m<restore_state>("restore_state",
                     "restore_state($self, state)\n--\n\nReplace the book with one saved by `snapshot_state`.\n\n"
                     "The book is restored into this wallet's own configuration (leverage, margin, costs, "
                     "retention), which the snapshot does not carry. A state that does not read changes nothing."),
    m0<positions>("positions", "positions($self)\n--\n\nThe held positions as a `{symbol: quantity}` dict."),
    m0<orders>("orders",
               "orders($self)\n--\n\nThe most recent executed orders, oldest first (the trade blotter).\n\n"
               "Bounded by `retention`; not part of a snapshot."),
    m0<carry_coverage>("carry_coverage",
                       "carry_coverage($self)\n--\n\n`(bars that wanted a carry rate, bars that got one)`."),
    m<adjust_funds>("adjust_funds",
                    "adjust_funds($self, delta)\n--\n\nCredit (positive) or debit (negative) the cash balance with no "
                    "order\nflow — an external funding event, or the cash leg of a rebalance.\n\nA debit below zero "
                    "cash, or a delta that is not a finite number, raises `WalletError`."),
    m0<reset>("reset",
              "reset($self)\n--\n\nRestore the wallet to its freshly-constructed state — the seed funds it\nwas built "
              "with, no positions, no fed prices, no pending or resting\norders, and an empty blotter.\n\n"
              "Order ids restart at 0; the settings and the installed costs stay."),
    m<set_costs_for>("set_costs_for",
                     "set_costs_for($self, symbol, costs, freq=None)\n--\n\nInstall the trading costs applied to "
                     "`symbol`'s fills — commission,\nspread and slippage.\n\n`costs` is a `TradingCostsConfig`, a "
                     "costs dict or `None` (no costs); `freq` picks the interval entries that apply."),
    m<set_costs_for_all>("set_costs_for_all",
                         "set_costs_for_all($self, symbols, costs, freq=None)\n--\n\n`set_costs_for` over a whole "
                         "universe: the costs are resolved separately for each symbol.\n\nA symbol listed twice is "
                         "refused and nothing is installed."),
    {nullptr, nullptr, 0, nullptr},
};

// `retention` is the only row with a setter; assigning to another attribute raises AttributeError.
// set_retention stands there bare because it does its own exception handling.
PyGetSetDef getset[] = {
    {"funds", &bind::getter_entry<members::get_funds<Access>>, nullptr, "The available cash balance.", nullptr},
    {"equity", &bind::getter_entry<members::get_equity<Access>>, nullptr,
     "Mark-to-market equity: funds plus each position valued at its fed price.", nullptr},
    {"can_short", &bind::getter_entry<members::get_can_short<Access>>, nullptr,
     "Whether this wallet can carry a short (negative) position — `True` here:\na paper sell credits cash, so a "
     "position may go as negative as the\nstrategy asks.",
     nullptr},
    {"quote_ccy", &bind::getter_entry<members::get_quote_ccy<Access>>, nullptr,
     "The currency `funds` and `equity` are counted in, or `None` when nobody\nsaid — which is the default for a "
     "paper wallet, since simulated money has\nno venue to ask.",
     nullptr},
    {"data_sources", &bind::getter_entry<members::get_data_sources<Access>>, nullptr,
     "The market-data providers this wallet names: none for a paper wallet. An empty list means the wallet does "
     "not say, not that nothing quotes the market.",
     nullptr},
    {"deployment", &bind::getter_entry<get_deployment>, nullptr,
     "The deployment multiple this wallet applies to fractional sizings — the\n`leverage=` it was built with.",
     nullptr},
    {"margin_rate", &bind::getter_entry<get_margin_rate>, nullptr,
     "The annualized rate charged on a negative cash balance — what a margin\naccount bills for the cash it lent "
     "you.",
     nullptr},
    {"maintenance_margin", &bind::getter_entry<get_maintenance_margin>, nullptr,
     "The equity/gross ratio below which this wallet force-closes the book, or\n`None` when no margin call is "
     "modelled (the default).",
     nullptr},
    {"retention", &bind::getter_entry<get_retention>, &set_retention,
     "How many blotter / rejection entries this wallet keeps, or `None` if it\nkeeps every one.\n\nSetting it "
     "trims both logs at once: a log of at least twice the count keeps its newest entries.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No repr slot is given, so a wallet prints in the default object form and its balances do not
// show up in it.
PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("PaperWallet(funds, *, quote_ccy=None, leverage=1.0, max_gross=None, margin_rate=0.0, "
                       "maintenance_margin=None, bar_freq=None)\n--\n\n"
                       "A paper-trading wallet a strategy trades into: funds, per-symbol positions,\nthe prices fed "
                       "to it, and a blotter of executed orders.\n\n"
                       "Market orders queue and fill at the next bar's open; stops, take-profits and limits rest "
                       "until a bar trades through them. `leverage` is the multiple applied to fractional sizes and, "
                       "without `max_gross`, the gross-exposure cap; `margin_rate` is charged on a negative cash "
                       "balance; `maintenance_margin` force-closes the book; `bar_freq` says how long a bar is when "
                       "bars carry no times. Carry the book across processes with `snapshot_state` / "
                       "`restore_state`.")},
    {Py_tp_new, bind::slot(&bind::new_entry<wallet_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<PaperHolder>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The instance size is that of the whole box, so account, last bar and borrow flag live inside the
// Python object. Without the base-type flag the class cannot be subclassed, which keeps that
// layout the only one.
PyType_Spec spec = {"kavora.PaperWallet", sizeof(bind::Box<PaperHolder>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, slots};

bind::OnceCell cell;

}  // namespace paper_detail

// Builds the type on the first request and gives the stored one afterwards, so instance checks and
// construction agree on a single type object.
PyTypeObject* paper_wallet_type() {
  return reinterpret_cast<PyTypeObject*>(
      paper_detail::cell.get([] { return bind::make_heap_type(&paper_detail::spec); }));
}

}  // namespace kavora::py::strategy
