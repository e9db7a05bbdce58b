// feed_expression: one expression's text read through the tree form, built
// against a bare context (optionally rooted on one symbol, with a schema and
// a document kind word) and fed a series of bars, one output per bar.
#include <optional>
#include <string>
#include <vector>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "classes/atom.hpp"
#include "classes/schema.hpp"
#include "classes/snapshots.hpp"
#include "runtime/any_chain.hpp"
#include "runtime/payload.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/parse.hpp"
#include "spec/root/root.hpp"
#include "spec/text/input.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace expression_hooks_detail {

// Two required arguments, and two that may be given by position, so symbol, schema and kind are
// keyword only.
constexpr bind::Params<5> kFeedExpression{"feed_expression", {"text", "bars", "symbol", "schema", "kind"}, 2, 2};

// The bars: a list or tuple of atoms (one-entry snapshots), of Snapshot
// objects or dicts; anything else is a frame of candle columns.
std::vector<snapshot::Snapshot> bars_of(PyObject* bars, const std::optional<std::string>& symbol) {
  if (PyList_Check(bars) || PyTuple_Check(bars)) {
    // These macros work directly on a list or a tuple, which the test above has established. The
    // items are borrowed from the container.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(bars);
    PyObject** items = PySequence_Fast_ITEMS(bars);
    // The first item decides how the list is read. An empty list, or one that starts with
    // something other than an atom, goes to the general conversion below.
    if (n > 0 && classes::is_atom(items[0])) {
      std::vector<snapshot::Snapshot> out;
      out.reserve(static_cast<std::size_t>(n));
      for (Py_ssize_t i = 0; i < n; ++i) {
        // Once the first item was an atom, each later one has to be an atom too, because
        // atom_value is called on it without a further check.
        if (!classes::is_atom(items[i])) bind::raise_type_error("feed_expression: mix of atoms and other bars");
        out.push_back(snapshot::Snapshot::of_atom(classes::atom_value(items[i])));
      }
      return out;
    }
    return classes::snapshots_from_sequence(bars);
  }
  return classes::single_snapshots_from_frame(bars, market::Symbol(symbol ? *symbol : std::string()));
}

// Gives one payload its Python form. The switch is on the payload's type, so each std::get names
// the alternative that the type stands for.
Ref output_of(const runtime::PayloadValue& v) {
  switch (runtime::payload_type_of(v)) {
    case runtime::PayloadType::Real: return bind::py_float(std::get<double>(v));
    case runtime::PayloadType::Bool: return bind::py_bool(std::get<bool>(v));
    case runtime::PayloadType::Str: {
      const auto& s = std::get<market::SharedStr>(v);
      // A null shared string becomes an empty str and is not dereferenced.
      return bind::py_str(s ? std::string_view(*s) : std::string_view());
    }
    case runtime::PayloadType::Time: return bind::py_int(std::get<time::Timestamp>(v).ms);
    case runtime::PayloadType::Candle: {
      const market::Candle& c = std::get<market::Candle>(v);
      return bind::tuple_of({bind::py_float(c.open), bind::py_float(c.high), bind::py_float(c.low),
                             bind::py_float(c.close), bind::py_float(c.volume)});
    }
    // Payload types without a case above read as None, the same as a bar that produced no output.
    default: return bind::none();
  }
}

// feed_expression(text, bars, *, symbol=None, schema=None, kind=None) -> list
Ref feed_expression(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kFeedExpression.fast(args, nargs, kwnames);
  const std::string text(bind::to_str(a[0], "text"));
  std::optional<std::string> symbol;
  if (a.given(2) && a[2] != Py_None) symbol = std::string(bind::to_str(a[2], "symbol"));
  market::SchemaPtr schema = market::Schema::empty();
  if (a.given(3) && a[3] != Py_None) {
    if (!classes::is_schema(a[3])) bind::raise_type_error("feed_expression: schema must be a kavora Schema");
    schema = classes::schema_value(a[3]);
  }
  std::optional<std::string> kind;
  if (a.given(4) && a[4] != Py_None) kind = std::string(bind::to_str(a[4], "kind"));
  // Converted after the symbol is known, which the frame path needs, and while the interpreter
  // lock is still held.
  std::vector<snapshot::Snapshot> bars = bars_of(a[1], symbol);

  // Two separate outcomes: failure is a text that could not be read or built and becomes a
  // ValueError, while stopped is an engine stop during feeding and becomes a RuntimeError. Both
  // wait as text until the lock is back.
  std::optional<std::string> failure;
  std::optional<std::string> stopped;
  std::vector<std::optional<runtime::PayloadValue>> outputs;
  {
    bind::GilRelease unlocked;
    // Called on the spot, so that a return inside leaves at the first failed step and still
    // reaches the raising code below. The steps run from text to tree, from tree to node and from
    // node to chain.
    [&] {
      auto tree = spec::input::parse_value_at(text, "expression");
      if (!tree) {
        failure = tree.error().render();
        return;
      }
      auto node = spec::expr::node_from_json(*tree);
      if (!node) {
        failure = node.error();
        return;
      }
      // The context below takes only a raw pointer to this value, so it is declared first and has
      // to outlive the build.
      std::optional<spec::RootSpec> root;
      if (symbol) root.emplace(spec::RootSpec::for_series(*symbol));
      spec::BuildContext ctx = spec::BuildContext::bare();
      ctx.schema = schema;
      ctx.series.document_kind = kind;
      // A null pointer tells the build that there is no root series, which is the case when no
      // symbol was given.
      ctx.series.root = root ? &*root : nullptr;
      auto chain = node->try_build(ctx);
      if (!chain) {
        failure = chain.error();
        return;
      }
      // Consumes the chain, so from here on bars are fed through payload alone.
      auto payload = std::move(*chain).into_payload();
      outputs.reserve(bars.size());
      try {
        // Bars go in one after another on the same payload, so state left by earlier bars shapes
        // later outputs. A bar without an output is kept as an empty entry, which holds the
        // positions in line.
        for (const auto& b : bars) outputs.push_back(payload->update(runtime::PayloadValue(b)));
      } catch (const Stop& s) {
        // The text is copied because the exception is gone once the handler ends. Outputs
        // collected up to then are dropped, since the raise below comes before the list is built.
        stopped = s.what();
      }
    }();
  }
  if (failure) bind::raise_value_error(*failure);
  if (stopped) bind::raise(PyExc_RuntimeError, *stopped);
  Ref out = bind::new_list(0);
  // For three bars where only the last yields 2.0, the list is [None, None, 2.0].
  for (const auto& v : outputs) bind::list_append(out.get(), v ? output_of(*v) : bind::none());
  return out;
}

PyMethodDef functions[] = {
    bind::fast_method<feed_expression>("feed_expression",
                                       "feed_expression(text, bars, *, symbol=None, schema=None, kind=None)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace expression_hooks_detail

void fill_expression_hooks(PyObject* module) { add_hooks(module, expression_hooks_detail::functions); }

}  // namespace kavora::py::testing
