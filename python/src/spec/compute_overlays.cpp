// compute_overlays(series, overlays, *, params=None).
//
// The call reads `overlays` (the YAML form's columns, or the dict form's
// chains, each a clone of the Python object's chain), then `series` (read
// once into a list; its first element picks the road), then builds the
// columns against the one shared input schema and runs them. A single series
// runs every column over its atoms in order; a snapshot series runs the YAML
// columns once per (symbol, stream) series, rooted on it and fed the whole
// bar, and the dict columns once per series, fed that series' bars alone.
#include "spec/compute_overlays.hpp"

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/box.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/error.hpp"
#include "carriers/copy_session.hpp"
#include "classes/atom.hpp"
#include "classes/extract_atom.hpp"
#include "classes/indicator.hpp"
#include "classes/schema.hpp"
#include "classes/selector.hpp"
#include "classes/signal.hpp"
#include "classes/snapshot.hpp"
#include "classes/snapshots.hpp"
#include "classes/str_source.hpp"
#include "runtime/payload.hpp"
#include "spec/load/loaders.hpp"
#include "spec/overlay/overlay.hpp"
#include "spec/params/params.hpp"
#include "spec/params_arg.hpp"
#include "util/text.hpp"

namespace kavora::py::spec {

using bind::Ref;
using carriers::AtomOverCandle;
using market::Atom;
using market::SchemaPtr;
using runtime::PayloadIndicator;
using snapshot::Snapshot;
namespace ov = kavora::spec::overlay;

namespace {

constexpr const char* kLabel = "(overlays)";

// The column definitions after argument conversion.
using OverlayInput = std::variant<std::vector<kavora::spec::OverlayColumn>, std::vector<kavora::spec::NamedChain>>;

// Failures in the content of a spec surface as ValueError, while arguments of the wrong Python
// type raise TypeError.
[[noreturn]] void raise_spec_failure(const std::string& message) { bind::raise_value_error(message); }

// ---- the dict form: a Python chain as a PayloadIndicator ----

template <class I, class O>
std::unique_ptr<PayloadIndicator> payload_of(runtime::Chain<I, O> chain) {
  // Columns are fed atoms, so a chain that takes candles is wrapped in an adapter that takes
  // atoms. Other chains go in as they are. The chain is taken by value and consumed, so callers
  // pass a copy.
  if constexpr (std::is_same_v<I, market::Candle>) {
    return runtime::into_payload(runtime::Chain<Atom, O>(runtime::erase(AtomOverCandle<O>(std::move(chain)))));
  } else {
    return runtime::into_payload(std::move(chain));
  }
}

[[noreturn]] void raise_identity_rooted(std::string_view name) {
  bind::raise_type_error(
      fmt::format("overlay column {} is rooted on plain numbers (identity()); an overlay column "
                  "is fed bars \xe2\x80\x94 root it on candles, atoms or snapshots",
                  text::debug_str(name)));
}

std::unique_ptr<PayloadIndicator> indicator_payload(PyObject* obj, std::string_view name) {
  // The borrow is taken before the object's data is looked at and lasts until the function
  // returns, so the whole copy is made under it.
  bind::SharedBorrow borrow(classes::indicator_borrow(obj));
  const carriers::AnySource& src = classes::indicator_data(obj).source;
  // This test and the next one must come before the visit. Between them they deal with the
  // alternatives the visitor answers with null, and a null chain would be dereferenced later when
  // prepared_set clones it.
  if (src.root() == carriers::Root::Identity) raise_identity_rooted(name);
  // A constant has no chain to feed, so the bare number is wrapped and no copy is needed.
  if (src.is_constant()) return std::make_unique<runtime::ConstAdapter<double>>(std::get<double>(src.variant()));
  carriers::CopySession session;
  return std::visit(
      [](const auto& alt) -> std::unique_ptr<PayloadIndicator> {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, double> || std::is_same_v<A, carriers::RealChain<double>>) {
          return nullptr;  // refused above
        } else {
          // The variant is seen as const, so this copies the chain and leaves the Python object's
          // own chain, with whatever state it has, untouched.
          return payload_of(A(alt));
        }
      },
      src.variant());
}

// Follows indicator_payload, but has no constant to handle apart: each chain that is not rooted on
// plain numbers is copied and converted in the visitor.
std::unique_ptr<PayloadIndicator> signal_payload(PyObject* obj, std::string_view name) {
  bind::SharedBorrow borrow(classes::signal_borrow(obj));
  const carriers::AnySignal& sig = classes::signal_data(obj);
  if (sig.root() == carriers::Root::Identity) raise_identity_rooted(name);
  carriers::CopySession session;
  return std::visit(
      [](const auto& chain) -> std::unique_ptr<PayloadIndicator> {
        using C = std::decay_t<decltype(chain)>;
        if constexpr (std::is_same_v<C, carriers::BoolChain<double>>) {
          return nullptr;  // refused above
        } else {
          return payload_of(C(chain));
        }
      },
      sig.variant());
}

// Needs no column name because it refuses nothing: a fixed string becomes a constant column and
// any other source is copied as a chain.
std::unique_ptr<PayloadIndicator> str_payload(PyObject* obj) {
  bind::SharedBorrow borrow(classes::str_source_borrow(obj));
  const carriers::AnyStrSource& src = classes::str_source_data(obj);
  carriers::CopySession session;
  return std::visit(
      [](const auto& alt) -> std::unique_ptr<PayloadIndicator> {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, market::SharedStr>) {
          return std::make_unique<runtime::ConstAdapter<market::SharedStr>>(alt);
        } else {
          return payload_of(A(alt));
        }
      },
      src.variant());
}

// The chains come out in the dict's insertion order. The first bad key or value raises, and the
// chains built up to then are freed with the vector.
std::vector<kavora::spec::NamedChain> chains_from_dict(PyObject* dict) {
  std::vector<kavora::spec::NamedChain> out;
  const Py_ssize_t size = PyDict_Size(dict);
  Py_ssize_t pos = 0;
  PyObject *key = nullptr, *value = nullptr;
  // Nothing below runs Python code, so the dict cannot change under the walk.
  while (PyDict_Next(dict, &pos, &key, &value)) {
    std::string_view name;
    if (!PyUnicode_Check(key)) bind::raise_type_error("overlay column names (dict keys) must be strings");
    if (!bind::str_view(key, name)) {
      // Asks for the UTF-8 form again so that Python sets its own error, for example for a key
      // with a lone surrogate, and that error is then raised.
      if (!PyUnicode_AsUTF8AndSize(key, nullptr)) bind::throw_error_set();
    }
    std::unique_ptr<PayloadIndicator> chain;
    if (classes::is_indicator(value)) {
      chain = indicator_payload(value, name);
    } else if (classes::is_signal(value)) {
      chain = signal_payload(value, name);
    } else if (classes::is_str_source(value)) {
      chain = str_payload(value);
    } else {
      bind::raise_type_error(
          fmt::format("overlay column {} must be an Indicator, Signal, or StrSource (or pass the "
                      "whole overlay set as a YAML string)",
                      text::debug_str(name)));
    }
    // `name` is a view into the key object's buffer, so the text is copied to stay valid after the
    // dict is gone.
    out.emplace_back(std::string(name), std::move(chain));
  }
  // PyDict_Next requires the dict to keep its size during the walk. Comparing with the size taken
  // at the start turns a change into the error Python itself gives.
  if (PyDict_Size(dict) != size) bind::raise(PyExc_RuntimeError, "dictionary changed size during iteration");
  return out;
}

// ---- the YAML form ----

std::vector<kavora::spec::OverlayColumn> columns_from_yaml(std::string_view text, PyObject* params) {
  // The tree is loaded with its placeholders still in place, because the names in `params` are
  // checked against them. After substitution there would be nothing left to compare with. So for a
  // text whose one placeholder is n, passing n and m raises ValueError instead of dropping m.
  const kavora::spec::params::ParamMap map = extract_params(params);
  auto tree = kavora::spec::load_value_pre_params(text, ".", ".", kLabel);
  if (!tree) raise_spec_failure(tree.error().render());
  if (auto unknown = kavora::spec::params::unknown_key("`params`", map, kavora::spec::params::placeholder_keys(*tree)))
    bind::raise_value_error(*unknown);
  // The tree has been checked by now and is not needed again, so it is given up to the
  // substitution instead of copied.
  auto substituted = kavora::spec::params::substitute(std::move(*tree), map);
  if (!substituted) raise_spec_failure(substituted.error().render());
  auto columns = ov::columns_from_value(std::move(*substituted), kLabel);
  if (!columns) raise_spec_failure(columns.error());
  return std::move(*columns);
}

// A string is taken as YAML and a dict as ready-made chains; `params` plays a part in the YAML
// form alone, since chains hold no placeholders.
OverlayInput read_overlays(PyObject* overlays, PyObject* params) {
  std::string_view text;
  if (bind::str_view(overlays, text)) return columns_from_yaml(text, params);
  if (PyDict_Check(overlays)) return chains_from_dict(overlays);
  bind::raise_type_error("`overlays` must be a YAML string or a dict of {name: Indicator|Signal|StrSource}");
}

// ---- the prepared set ----

kavora::spec::PreparedSet prepared_set(const SchemaPtr& input, const OverlayInput& overlays) {
  // Binds the columns to the input schema and leaves `overlays` unchanged. The returned set
  // carries the schema that the results must be bound to.
  Result<kavora::spec::PreparedSet> set = std::visit(
      [&](const auto& form) -> Result<kavora::spec::PreparedSet> {
        using F = std::decay_t<decltype(form)>;
        if constexpr (std::is_same_v<F, std::vector<kavora::spec::OverlayColumn>>) {
          return ov::prepare_for(input, form, {});
        } else {
          std::vector<kavora::spec::NamedChain> chains;
          chains.reserve(form.size());
          // prepare_built takes ownership of the chains, and `overlays` is const, so it is given
          // clones. The chains are held by unique_ptr and cannot be copied any other way here.
          for (const auto& [name, chain] : form) chains.emplace_back(name, chain->dyn_clone());
          return ov::prepare_built(input, std::move(chains));
        }
      },
      overlays);
  if (!set) raise_spec_failure(set.error());
  return std::move(*set);
}

// ---- the series ----

// Every element of `series`, read once.
std::vector<Ref> read_series(PyObject* series) {
  // An object that cannot be iterated raises the one TypeError below, whatever error its own
  // __iter__ gave. Keeping the elements in a vector lets a generator be used as `series`, though
  // it can be read just once.
  PyObject* it = PyObject_GetIter(series);
  if (!it) {
    bind::discard_error();
    bind::raise_type_error("`series` must be a sequence of Atom or Snapshot");
  }
  const Ref iter = Ref::steal(it);
  std::vector<Ref> out;
  while (PyObject* raw = PyIter_Next(iter.get())) out.push_back(Ref::steal(raw));
  // PyIter_Next returns null both at the end and on failure; the error indicator tells the two
  // apart. Without this test, a generator that raises halfway would pass for a shorter series.
  if (PyErr_Occurred()) bind::throw_error_set();
  return out;
}

// The one schema every atom carrying overlays is bound to (by identity).
class SharedSchema {
 public:
  // Pointers are compared, not contents: two schemas with the same columns but built separately
  // are refused. Atoms without overlays are skipped, so a series may mix bare atoms with atoms of
  // one schema.
  void take(const Atom& a) {
    if (!a.overlays) return;
    const SchemaPtr& s = a.overlays->schema();
    if (!schema_) {
      schema_ = s;
    } else if (schema_ != s) {
      bind::raise_value_error(
          "input atoms carry overlays bound to different schemas; compute_overlays needs one "
          "shared input schema");
    }
  }
  // Without any overlays in the input the empty schema is used, so callers always have a schema to
  // ask for its size.
  SchemaPtr get() const { return schema_ ? schema_ : market::Schema::empty(); }

 private:
  SchemaPtr schema_;
};

Ref wrap_result(const SchemaPtr& schema, Ref list) {
  return bind::tuple_of({classes::wrap_schema(schema), std::move(list)});
}

// Converts every item before any column is built, since the schema can be settled only once all
// atoms have been seen.
Ref single_series(const std::vector<Ref>& items, const OverlayInput& overlays) {
  std::vector<Atom> atoms;
  atoms.reserve(items.size());
  // The caller looked at the first item's type alone, so each of the others gets its check here.
  for (const Ref& item : items) atoms.push_back(classes::extract_atom(item.get()));
  SharedSchema shared;
  for (const Atom& a : atoms) shared.take(a);
  const SchemaPtr input = shared.get();
  kavora::spec::PreparedSet set = prepared_set(input, overlays);
  // A bare atom series has no symbol, hence nullopt. The input size is the number of columns
  // already there, and the new ones follow them: with 2 existing and 3 computed, the new ones take
  // indexes 2 to 4.
  std::vector<Atom> out = ov::compute_series(std::nullopt, atoms, set.schema, input->size(), set.columns);
  std::vector<Atom>().swap(atoms);  // the input copies are done with; free them before the objects are made
  Ref list = bind::new_list(static_cast<Py_ssize_t>(out.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    bind::list_set(list.get(), static_cast<Py_ssize_t>(i), classes::wrap_atom(std::move(out[i])));
  }
  return wrap_result(set.schema, std::move(list));
}

using Target = std::pair<std::optional<market::Symbol>, std::optional<market::StreamId>>;

// The dict form over snapshots: one clone of the columns per series, fed
// that series' atoms alone, then every bar rebuilt from the results.
std::vector<Snapshot> per_series(const std::vector<Snapshot>& snaps, const SchemaPtr& input,
                                 const OverlayInput& overlays, SchemaPtr& schema_out) {
  // This set serves as a template. Its own columns are never run; each series gets clones of them.
  kavora::spec::PreparedSet set = prepared_set(input, overlays);
  schema_out = set.schema;
  // The map gives each (symbol, stream) its index in `groups`, which keeps the series in the order
  // they are first seen. Bars {A, B} and {A} give A two atoms and B one.
  std::map<Target, std::size_t> group_of;
  std::vector<std::pair<Target, std::vector<Atom>>> groups;
  for (const Snapshot& s : snaps) {
    for (const snapshot::Entry& e : s.entries()) {
      Target key{e.symbol, e.stream};
      // groups.size() is the index the series will have if it is new. For a known series emplace
      // changes nothing and returns the old index. The map stores its own copy of the key, so the
      // key can be moved into `groups` on the next line.
      auto [it, fresh] = group_of.emplace(key, groups.size());
      if (fresh) groups.emplace_back(std::move(key), std::vector<Atom>{});
      groups[it->second].second.push_back(e.atom);
    }
  }
  std::vector<std::vector<Atom>> computed;
  computed.reserve(groups.size());
  for (const auto& [key, atoms] : groups) {
    // Columns keep running state, so series must not share them: B's first values would otherwise
    // be computed from A's bars.
    std::vector<kavora::spec::PreparedColumn> clones;
    clones.reserve(set.columns.size());
    for (const auto& c : set.columns) clones.push_back(c.clone());
    computed.push_back(ov::compute_series(key.first, atoms, set.schema, input->size(), clones));
  }
  // next[g] counts how many results of series g have been used. This walk visits the entries in
  // the same order as the first, so a series' nth entry gets its nth result. For bars {A, B} and
  // {A}, next goes from {0, 0} to {1, 1} to {2, 1}.
  std::vector<std::size_t> next(groups.size(), 0);
  std::vector<Snapshot> out;
  out.reserve(snaps.size());
  for (const Snapshot& s : snaps) {
    Snapshot rebuilt;
    for (const snapshot::Entry& e : s.entries()) {
      // The lookup cannot miss, because the first walk entered every key found in these same
      // snapshots.
      const std::size_t g = group_of.find(Target{e.symbol, e.stream})->second;
      // Relies on compute_series giving one atom per input atom; fewer would push this index past
      // the end. Each result is used once and can be moved.
      rebuilt.push(e.symbol, e.stream, std::move(computed[g][next[g]++]));
    }
    out.push_back(std::move(rebuilt));
  }
  return out;
}

Ref multi_series(PyObject* list, const OverlayInput& overlays) {
  const std::vector<Snapshot> snaps = classes::snapshots_from_sequence(list);
  SharedSchema shared;
  for (std::size_t b = 0; b < snaps.size(); ++b) {
    // A second entry for the same series in one snapshot would count as a further bar in time and
    // shift that series' later values, so it is refused before anything is computed.
    if (auto dup = ov::repeated_target(snaps[b])) {
      const snapshot::Entry& e = snaps[b].entries()[*dup];
      bind::raise_value_error(
          fmt::format("snapshot {} holds more than one entry for {}; compute_overlays takes at "
                      "most one bar per series and snapshot",
                      b, classes::selector_repr_text(market::Selector{e.symbol, e.stream})));
    }
    for (const snapshot::Entry& e : snaps[b].entries()) shared.take(e.atom);
  }
  const SchemaPtr input = shared.get();
  SchemaPtr schema;
  std::vector<Snapshot> out;
  // Both branches must set `schema` and `out` as a pair, because the rebuilt atoms are bound to
  // that very schema object and the caller receives it with them.
  if (const auto* columns = std::get_if<std::vector<kavora::spec::OverlayColumn>>(&overlays)) {
    auto r = ov::compute_snapshots(input, *columns, snaps);
    if (!r) raise_spec_failure(r.error());
    schema = std::move(r->schema);
    out = std::move(r->snapshots);
  } else {
    out = per_series(snaps, input, overlays, schema);
  }
  Ref result = bind::new_list(static_cast<Py_ssize_t>(out.size()));
  for (std::size_t i = 0; i < out.size(); ++i) {
    bind::list_set(result.get(), static_cast<Py_ssize_t>(i), classes::wrap_snapshot(std::move(out[i])));
  }
  return wrap_result(schema, std::move(result));
}

constexpr bind::Params<3> kComputeOverlays{"compute_overlays", {"series", "overlays", "params"}, 2, 2};

Ref compute_overlays(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  const bind::Args<3> a = kComputeOverlays.fast(args, nargs, kwnames);
  // Overlays are read before the series, so a mistake in them raises before a generator passed as
  // `series` has been drained.
  const OverlayInput overlays = read_overlays(a[1], a[2]);
  const std::vector<Ref> items = read_series(a[0]);
  // With no first element there is no telling atoms from snapshots. The columns are still
  // prepared, so a bad column raises here too, and the returned schema lists the new columns
  // beside an empty list.
  if (items.empty()) {
    kavora::spec::PreparedSet set = prepared_set(market::Schema::empty(), overlays);
    return wrap_result(set.schema, bind::new_list(0));
  }
  PyObject* first = items.front().get();
  if (classes::is_atom(first)) return single_series(items, overlays);
  // A plain dict is accepted as a snapshot, so it leads to the multi-series road as well.
  if (classes::is_snapshot(first) || PyDict_Check(first)) {
    // The elements are put into a new list because `series` may be an iterator that read_series
    // has already used up.
    Ref list = bind::new_list(static_cast<Py_ssize_t>(items.size()));
    for (std::size_t i = 0; i < items.size(); ++i) bind::list_set(list.get(), static_cast<Py_ssize_t>(i), items[i]);
    return multi_series(list.get(), overlays);
  }
  bind::raise_type_error("`series` must be a sequence of Atom or Snapshot");
}

}  // namespace

PyMethodDef compute_overlays_def = bind::fast_method<compute_overlays>(
    "compute_overlays",
    "compute_overlays(series, overlays, *, params=None)\n--\n\n"
    "Compute derived overlay columns from indicator specs and attach them onto a\n"
    "series of `Atom`s (single series) or `Snapshot`s (multi-symbol), returning\n"
    "`(schema, augmented)`.\n\n"
    "`overlays` is a YAML doc (`name: !expr { ... }`) or a dict `{name:\n"
    "Indicator|Signal|StrSource}`. Existing overlay columns are preserved (same\n"
    "indexes) and the new columns appended; a computed column reads `None` while\n"
    "it warms up. **Use the returned schema for downstream `get(...)`** \xe2\x80\x94 the\n"
    "augmented atoms are bound to it by identity.");

}  // namespace kavora::py::spec
