#include "constructors/leaves.hpp"

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "carriers/bare_leaf.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/str_source.hpp"
#include "classes/indicator.hpp"
#include "classes/selector.hpp"
#include "classes/str_source.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/pick.hpp"

namespace kavora::py::constructors {

using bind::Ref;
using carriers::AnySource;
using carriers::BareLeaf;
using carriers::FieldCode;

namespace {

indicators::CandleFieldId engine_field(FieldCode code) {
  using indicators::CandleFieldId;
  switch (code) {
    case FieldCode::Open: return CandleFieldId::Open;
    case FieldCode::High: return CandleFieldId::High;
    case FieldCode::Low: return CandleFieldId::Low;
    case FieldCode::Close: return CandleFieldId::Close;
    case FieldCode::Volume: return CandleFieldId::Volume;
    case FieldCode::Typical: return CandleFieldId::Typical;
    case FieldCode::Median: break;
  }
  return CandleFieldId::Median;
}

constexpr bind::Params<1> kOpen{"open", {"source"}, 0};
constexpr bind::Params<1> kHigh{"high", {"source"}, 0};
constexpr bind::Params<1> kLow{"low", {"source"}, 0};
constexpr bind::Params<1> kClose{"close", {"source"}, 0};
constexpr bind::Params<1> kVolume{"volume", {"source"}, 0};
constexpr bind::Params<1> kTypical{"typical", {"source"}, 0};
constexpr bind::Params<1> kMedian{"median", {"source"}, 0};

// Without a source: the bare candle-rooted leaf with its hint. Over an
// AtomSource: the field of the atoms a copy of its chain yields, in its root.
template <FieldCode Code, const bind::Params<1>& P>
Ref field_leaf(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = P.fast(args, nargs, kwnames);
  if (!a.given(0)) return classes::wrap_indicator(AnySource(carriers::field_chain(Code)), BareLeaf::field(Code));
  if (!classes::is_atom_source(a[0])) bind::raise_wrong_type(a[0], "AtomSource", "source");
  bind::SharedBorrow borrow(classes::atom_source_borrow(a[0]));
  carriers::AnyAtomSource copy = carriers::session_copy(classes::atom_source_data(a[0]));
  return std::visit(
      [](auto&& chain) { return classes::wrap_indicator(AnySource(indicators::field_chain(engine_field(Code), std::move(chain)))); },
      std::move(copy.variant()));
}

Ref identity(PyObject*) {
  return classes::wrap_indicator(AnySource(runtime::erase(indicators::Identity<double>())), BareLeaf::identity());
}

constexpr bind::Params<1> kValue{"value", {"value"}, 1};

Ref value(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kValue.fast(args, nargs, kwnames);
  return classes::wrap_indicator(AnySource::constant(bind::to_f64(a[0], "value")));
}

constexpr bind::Params<1> kValueStr{"value_str", {"s"}, 1};

Ref value_str(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kValueStr.fast(args, nargs, kwnames);
  const std::string_view text = bind::to_str(a[0], "s");
  return classes::wrap_str_source(carriers::AnyStrSource::constant(market::make_str(text)));
}

constexpr bind::Params<3> kPick{"pick", {"symbol", "freq", "stream"}, 0, 2};

Ref pick(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPick.fast(args, nargs, kwnames);
  const bool has_symbol = a.given(0), has_freq = a.given(1), has_stream = a.given(2);
  if (has_freq && has_stream)
    bind::raise_value_error(
        "pick() takes `freq` or `stream`, not both; they select the same thing                  (`freq` for a bar "
        "cadence, `stream` for any other series id)");
  market::Selector sel;
  if (!has_freq && !has_stream) {
    if (has_symbol) sel = classes::coerce_selector(a[0]);
  } else {
    market::StreamId stream =
        has_freq ? market::StreamId(classes::coerce_frequency(a[1])) : classes::coerce_stream(a[2]);
    if (has_symbol) {
      std::string_view text;
      if (!bind::str_view(a[0], text))
        bind::raise_type_error("when both `symbol` and `freq`/`stream` are given, `symbol` must be a str");
      sel.symbol = market::symbol(text);
    }
    sel.stream = std::move(stream);
  }
  carriers::AtomChain<Snapshot> chain = runtime::erase(indicators::Pick::matching(std::move(sel)));
  return classes::wrap_atom_source(carriers::AnyAtomSource(std::move(chain)));
}

}  // namespace

PyMethodDef open_def = bind::fast_method<field_leaf<FieldCode::Open, kOpen>>(
    "open", "open(source=None)\n--\n\nSource: the bar's open price.");
PyMethodDef high_def = bind::fast_method<field_leaf<FieldCode::High, kHigh>>(
    "high", "high(source=None)\n--\n\nSource: the bar's high price.");
PyMethodDef low_def = bind::fast_method<field_leaf<FieldCode::Low, kLow>>(
    "low", "low(source=None)\n--\n\nSource: the bar's low price.");
PyMethodDef close_def = bind::fast_method<field_leaf<FieldCode::Close, kClose>>(
    "close",
    "close(source=None)\n--\n\n"
    "Source: the bar's close price. Pass `source=ta.pick(key)` to read a specific asset's close out of a "
    "`Snapshot`.");
PyMethodDef volume_def = bind::fast_method<field_leaf<FieldCode::Volume, kVolume>>(
    "volume", "volume(source=None)\n--\n\nSource: the bar's volume.");
PyMethodDef typical_def = bind::fast_method<field_leaf<FieldCode::Typical, kTypical>>(
    "typical", "typical(source=None)\n--\n\nSource: the bar's typical price, (high + low + close) / 3.");
PyMethodDef median_def = bind::fast_method<field_leaf<FieldCode::Median, kMedian>>(
    "median", "median(source=None)\n--\n\nSource: the bar's median price, (high + low) / 2.");

PyMethodDef identity_def = bind::noargs_method<identity>(
    "identity",
    "identity()\n--\n\n"
    "Source: the raw value stream, passed straight through.\n\n"
    "The root of identity-rooted indicators: they are fed one `float` per\n"
    "`update` (or a 1-D numeric series per `feed`) instead of candles, e.g.\n"
    "`ta.identity().rolling_max(20)` over any value stream.");
PyMethodDef value_def = bind::fast_method<value>(
    "value",
    "value(value)\n--\n\n"
    "Source: a constant value, ignoring the input.\n\n"
    "Combined with another indicator it takes that indicator's root; on its\n"
    "own it is fed `Candle` or `Atom` samples and always reads `value`.");
PyMethodDef value_str_def = bind::fast_method<value_str>(
    "value_str",
    "value_str(s)\n--\n\n"
    "A constant string source — the string twin of `value(x)`.\n\n"
    "Compare a string overlay column against it with `eq` / `ne`.");
PyMethodDef pick_def = bind::fast_method<pick>(
    "pick",
    "pick(symbol=None, freq=None, *, stream=None)\n--\n\n"
    "An `AtomSource` that picks one asset's atom out of each `Snapshot`.\n\n"
    "`symbol` alone may be a `str` symbol, a `Selector`, a `Frequency` or a\n"
    "`(symbol, stream)` tuple; with `freq` (a `Frequency` or a cadence token\n"
    "such as \"1h\") or `stream` (any series id) it must be a `str`. With no\n"
    "argument the pick reads the bar's one candle-carrying entry.\n\n"
    "    btc = ta.close(source=ta.pick(\"BTC\"))\n"
    "    hourly = ta.close(source=ta.pick(\"BTC\", \"1h\"))");

}  // namespace kavora::py::constructors
