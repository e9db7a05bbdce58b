// The leaves: the candle fields, `identity`, the constants `value` and
// `value_str`, the atom pick `pick` and the bar clock `every`.
#include <string_view>

#include "bind/convert.hpp"
#include "carriers/bare_leaf.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/str_source.hpp"
#include "classes/indicator.hpp"
#include "classes/selector.hpp"
#include "classes/str_source.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "indicators/leaves/candle_field.hpp"
#include "indicators/leaves/constant.hpp"
#include "indicators/leaves/every.hpp"
#include "indicators/leaves/pick.hpp"

namespace kavora::py::constructors::leaves {

using carriers::BareLeaf;
using carriers::FieldCode;

namespace {

// Maps the binding's field code onto the engine's field id. `Median` breaks out of the switch and
// shares the final return, so the function ends in a return without a `default` label, and a
// compiler can still warn about an enumerator that has no case. A new field needs a case here, or
// it would silently read as `Median`.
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

struct FieldName {
  std::string_view name;
  FieldCode code;
};
// The lookup table of `field_named`. Its names must match the row names the candle constructors
// are called under, since the comparison is exact and case-sensitive.
constexpr FieldName kFieldNames[] = {
    {"open", FieldCode::Open},     {"high", FieldCode::High},     {"low", FieldCode::Low},
    {"close", FieldCode::Close},   {"volume", FieldCode::Volume}, {"typical", FieldCode::Typical},
    {"median", FieldCode::Median},
};

// Scans the table in order. A name that is not in it does not raise: it falls through to `Median`,
// so a missing row shows up as wrong values and not as an error.
FieldCode field_named(std::string_view name) {
  for (const FieldName& f : kFieldNames)
    if (f.name == name) return f.code;
  return FieldCode::Median;
}

}  // namespace

// Without a source: the bare candle-rooted leaf with its hint. Over an
// AtomSource: the field of the atoms a copy of its chain yields, in its root.
Ref field(const Call& c) {
  // The field comes from the name in the call's row and not from an argument, so one body can
  // serve several field constructors.
  const FieldCode code = field_named(c.row().name);
  if (!c.given(0)) return classes::wrap_indicator(AnySource(carriers::field_chain(code)), BareLeaf::field(code));
  // This test must precede the two calls below, which treat the object as an AtomSource.
  if (!classes::is_atom_source(c[0])) bind::raise_wrong_type(c[0], "AtomSource", "source");
  // Held until the function returns, so the chain is copied while the borrow is in force.
  bind::SharedBorrow borrow(classes::atom_source_borrow(c[0]));
  carriers::AnyAtomSource copy = carriers::session_copy(classes::atom_source_data(c[0]));
  // The variant is moved in, so `chain` binds to the alternative itself and is moved on into the
  // field node without a second copy. Unlike the branch without a source, no bare-leaf code is
  // passed along.
  return std::visit(
      [code](auto&& chain) {
        return classes::wrap_indicator(AnySource(indicators::field_chain(engine_field(code), std::move(chain))));
      },
      std::move(copy.variant()));
}

Ref identity() {
  return classes::wrap_indicator(AnySource(runtime::erase(indicators::Identity<double>())), BareLeaf::identity());
}

Ref value(const Call& c) { return classes::wrap_indicator(AnySource::constant(bind::to_f64(c[0], "value"))); }

Ref value_str(const Call& c) {
  const std::string_view text = bind::to_str(c[0], "s");
  return classes::wrap_str_source(carriers::AnyStrSource::constant(market::make_str(text)));
}

Ref every(const Call& c) {
  const std::uint64_t period = c.count(0);
  // A period of zero is refused before the node exists.
  convert::ensure_period(period);
  return classes::wrap_signal(carriers::box(indicators::Every<Atom>(period)));
}

Ref pick(const Call& c) {
  const bool has_symbol = c.given(0), has_freq = c.given(1), has_stream = c.given(2);
  if (has_freq && has_stream)
    bind::raise_value_error(
        "pick() takes `freq` or `stream`, not both; they select the same thing                  (`freq` for a bar "
        "cadence, `stream` for any other series id)");
  market::Selector sel;
  // With no argument at all `sel` stays default-constructed. A lone `symbol` goes through
  // `coerce_selector`, which decides what it accepts. Once `freq` or `stream` is given, the
  // selector is put together field by field below.
  if (!has_freq && !has_stream) {
    if (has_symbol) sel = classes::coerce_selector(c[0]);
  } else {
    // Converted before `symbol` is looked at, so if both are unusable the error is about `freq` or
    // `stream`.
    market::StreamId stream =
        has_freq ? market::StreamId(classes::coerce_frequency(c[1])) : classes::coerce_stream(c[2]);
    if (has_symbol) {
      std::string_view text;
      if (!bind::str_view(c[0], text))
        bind::raise_type_error("when both `symbol` and `freq`/`stream` are given, `symbol` must be a str");
      sel.symbol = market::symbol(text);
    }
    sel.stream = std::move(stream);
  }
  carriers::AtomChain<Snapshot> chain = runtime::erase(indicators::Pick::matching(std::move(sel)));
  return classes::wrap_atom_source(carriers::AnyAtomSource(std::move(chain)));
}

}  // namespace kavora::py::constructors::leaves
