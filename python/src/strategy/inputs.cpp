/*
 * Turns the chains held by Python Signal and Indicator objects into chains over snapshots,
 * choosing the route at compile time from the input type of the variant's active alternative. A
 * candle chain is wrapped to take atoms and then lifted like an atom chain, while a snapshot chain
 * is only copied. The gate conversion first updates a throwaway copy to learn whether the chain
 * reads an asset it does not name. The factories made from callables defer all of this: each call
 * takes the lock, calls Python, converts the result, and throws a stop only after the lock is
 * released.
 */
#include "strategy/inputs.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bind/deferred.hpp"
#include "bind/error.hpp"
#include "bind/gil.hpp"
#include "carriers/copy_session.hpp"
#include "classes/indicator.hpp"
#include "classes/signal.hpp"
#include "indicators/leaves/constant.hpp"
#include "strategies/atom_lift.hpp"
#include "util/stop.hpp"

namespace kavora::py::strategy {

using bind::Ref;
using carriers::AnySignal;
using carriers::AnySource;
using market::Atom;
using market::Candle;
using snapshot::Snapshot;

namespace inputs_detail {

// First of the two steps for a candle chain: this makes it take atoms, and the atom lift in the
// callers then makes it take snapshots.
template <class O>
runtime::Chain<Atom, O> over_atoms(const runtime::Chain<Candle, O>& c) {
  return runtime::erase(carriers::AtomOverCandle<O>(c));
}

// "Type: text" of the pending exception, which it takes.
std::string pending_error_text() {
  // Fetching leaves no exception pending, and each failure further down is cleared, so building
  // the text never leaves a new one behind. ValueError("bad") gives "ValueError: bad".
  bind::FetchedError e = bind::FetchedError::fetch();
  std::string out = "<unknown error>";
  PyObject* v = e.value();
  if (!v) return out;
  Ref qual = Ref::steal(PyType_GetQualName(Py_TYPE(v)));
  if (qual) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(qual.get(), &n);
    if (s) {
      out.assign(s, static_cast<std::size_t>(n));
    } else {
      // Clears the failed lookup, because PyObject_Str below must not run with an exception set;
      // the type then reads "<unknown error>".
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
  // str() can run Python code of the exception's class and may itself raise; text is then null and
  // the placeholder is appended instead.
  Ref text = Ref::steal(PyObject_Str(v));
  Py_ssize_t n = 0;
  const char* s = text ? PyUnicode_AsUTF8AndSize(text.get(), &n) : nullptr;
  if (s) {
    out += ": ";
    out.append(s, static_cast<std::size_t>(n));
  } else {
    PyErr_Clear();
    out += ": <exception str() failed>";
  }
  return out;
}

// The words of one factory kind.
struct FactoryKind {
  const char* word;        // "signal" / "source"
  const char* class_name;  // "Signal" / "Indicator"
};
constexpr FactoryKind kSignalKind{"signal", "Signal"};
constexpr FactoryKind kSourceKind{"source", "Indicator"};

// One call of a factory: the lock taken, the callable called with the
// symbol's name, its result checked and converted; a failure stops.
template <class ChainT, class IsKind, class Convert>
ChainT call_factory(const bind::SharedPyRef& callable, const market::Symbol& symbol, const FactoryKind& kind,
                    IsKind&& is_kind, Convert&& convert) {
  // Both live outside the locked block, so that the stop is thrown only after the Python
  // references are dropped and the lock is released.
  std::string failure;
  std::optional<ChainT> made;
  {
    // Declared before arg and result, so it is destroyed after them and their references are
    // dropped with the lock still held.
    bind::GilEnsure locked;
    bind::apply_deferred_releases();
    const std::string_view name = symbol.view();
    Ref arg = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref result;
    // If the name could not be made into a string, result stays null too, so both failures take
    // the branch below with their exception pending.
    if (arg) result = Ref::steal(PyObject_CallOneArg(callable.get(), arg.get()));
    if (!result) {
      failure = fmt::format("{} factory raised for symbol '{}': {}", kind.word, name, pending_error_text());
    } else if (!is_kind(result.get())) {
      failure = fmt::format("{} factory for symbol '{}' must return a kavora.{}", kind.word, name, kind.class_name);
    } else {
      // A conversion that leaves a Python exception set, such as the ValueError for a bare signal,
      // becomes part of the factory's message; pending_error_text takes the exception, so none is
      // left pending when the stop is thrown.
      try {
        made.emplace(convert(result.get()));
      } catch (const bind::ErrorSet&) {
        failure = fmt::format("{} factory for symbol '{}': {}", kind.word, name, pending_error_text());
      }
    }
  }
  // Each branch above either fills made or sets failure, so an empty made always comes with a
  // message.
  if (!made) throw InputStop(std::move(failure));
  return std::move(*made);
}

// The candle leaves that read `fields`, as the message names them.
std::string candle_leaves(runtime::CandleFields fields) {
  // No field or every field points at no particular leaf, so the message falls back to a general
  // description.
  if (fields == 0 || fields == runtime::kAllCandleFields)
    return "a candle (a leaf such as `close()`, or an indicator over whole bars such as `atr()`)";
  constexpr std::pair<runtime::CandleFields, const char*> kLeaves[] = {{runtime::kOpenField, "open()"},
                                                                       {runtime::kHighField, "high()"},
                                                                       {runtime::kLowField, "low()"},
                                                                       {runtime::kCloseField, "close()"},
                                                                       {runtime::kVolumeField, "volume()"}};
  std::vector<const char*> named;
  for (const auto& [bit, leaf] : kLeaves)
    if (fields & bit) named.push_back(leaf);
  std::string out;
  for (std::size_t k = 0; k < named.size(); ++k) {
    // The last name is joined with "and", the others with commas: for open, high and close, k = 1
    // adds ", " and k = 2 adds " and ", giving "`open()`, `high()` and `close()`".
    if (k != 0) out += k + 1 == named.size() ? " and " : ", ";
    out += fmt::format("`{}`", named[k]);
  }
  return out;
}

// `what`: the leaf the signal reads, as the message names it.
[[noreturn]] void raise_unnamed_asset(std::string_view owner, std::string_view what) {
  bind::raise_value_error(fmt::format(
      "{}: the signal reads {} without naming the asset, and the bars of a strategy over several assets carry "
      "more than one, so which one it reads is ambiguous. Name the asset on the leaf \xe2\x80\x94 "
      "`close(pick(\"BTC\"))` rather than `close()`. Clocks and calendar leaves (`every(20)`, `day_of_week()`) "
      "need no asset: they read only the bar's time.",
      owner, what));
}

// Whether one update of a copy of `chain`, given a bar of two priced
// entries, stops for want of a named asset (an unnamed `pick()`). The
// entries name no symbol, so no strategy inside the chain takes one up.
bool reads_unnamed_pick(const runtime::Chain<Snapshot, bool>& chain) {
  // An update advances a chain's state, so the trial runs on a copy and the caller's chain stays
  // where it was.
  runtime::Chain<Snapshot, bool> probe = carriers::session_copy(chain);
  Snapshot two;
  // The prices do not matter; what counts is that two entries are priced, so a lookup of the sole
  // one cannot succeed.
  const market::Candle c{1.0, 1.0, 1.0, 1.0, 1.0};
  two.push(std::nullopt, std::nullopt, Atom::of_candle(c));
  two.push(std::nullopt, std::nullopt, Atom::of_candle(c));
  try {
    (void)probe.update(two);
  } catch (const Stop& s) {
    // The cause is told apart only by the start of the message, so this text must stay in step
    // with the one the snapshot lookup throws. A stop for another reason returns false and does
    // not refuse the signal here.
    return s.message().starts_with("Snapshot::sole_atom_or_panic");
  }
  return false;
}

// Whether one update of a copy of `chain`, given an atom without a candle,
// reaches a candle-fed part of it; the fields that part reads.
std::optional<runtime::CandleFields> candle_read_by(const runtime::Chain<Atom, bool>& chain) {
  runtime::Chain<Atom, bool> probe = carriers::session_copy(chain);
  carriers::CandleReadProbe& seen = carriers::candle_read_probe;
  // The record lives outside this function, so it is armed just before the update and reset on
  // both ways out; otherwise later updates would run with it still armed.
  seen = carriers::CandleReadProbe{true, false, 0};
  try {
    (void)probe.update(Atom{});
  } catch (...) {
    seen = {};
    throw;
  }
  // Copied before the reset, since seen is a reference and would read as empty afterwards.
  const carriers::CandleReadProbe found = seen;
  seen = {};
  if (!found.hit) return std::nullopt;
  return found.fields;
}

}  // namespace inputs_detail

// The probes run before anything is returned, so a refused chain never reaches a strategy. A
// candle chain needs no probe: its input is already an asset's bar, and the fields for the message
// come from the chain itself.
strategies::BoolChain unrooted_signal(const AnySignal& signal, std::string_view owner) {
  return std::visit(
      [owner](const auto& chain) -> strategies::BoolChain {
        using I = typename std::decay_t<decltype(chain)>::Input;
        using namespace inputs_detail;
        if constexpr (std::is_same_v<I, Snapshot>) {
          if (reads_unnamed_pick(chain)) raise_unnamed_asset(owner, "`pick()`");
          return chain;
        } else if constexpr (std::is_same_v<I, Atom>) {
          // A chain of clocks alone gives no value here and passes; one that reads only the close
          // gives kCloseField, and the message names `close()`.
          if (const auto fields = candle_read_by(chain)) raise_unnamed_asset(owner, candle_leaves(*fields));
          return strategies::lift_shared_time(chain);
        } else if constexpr (std::is_same_v<I, Candle>) {
          raise_unnamed_asset(owner, candle_leaves(chain.candle_fields()));
        } else {
          bind::raise_value_error(kBareSignal);
        }
      },
      signal.variant());
}

strategies::BoolChain snapshot_signal(const AnySignal& signal, const market::Symbol* root) {
  // Taking the chain by value makes the copy at the call, which is then moved into the lift; the
  // Python object's own chain is not changed.
  const auto lift = [root](runtime::Chain<Atom, bool> chain) {
    return root ? strategies::lift_signal_at(*root, std::move(chain)) : strategies::lift_signal(std::move(chain));
  };
  return std::visit(
      [&lift](const auto& chain) -> strategies::BoolChain {
        using I = typename std::decay_t<decltype(chain)>::Input;
        if constexpr (std::is_same_v<I, Snapshot>) {
          return chain;
        } else if constexpr (std::is_same_v<I, Atom>) {
          return lift(chain);
        } else if constexpr (std::is_same_v<I, Candle>) {
          return lift(inputs_detail::over_atoms(chain));
        } else {
          bind::raise_value_error(kBareSignal);
        }
      },
      signal.variant());
}

// Works as snapshot_signal does, except that the variant may also hold a plain number.
strategies::RealChain snapshot_source(const AnySource& source, const market::Symbol* root) {
  const auto lift = [root](runtime::Chain<Atom, double> chain) {
    return root ? strategies::lift_source_at(*root, std::move(chain)) : strategies::lift_source(std::move(chain));
  };
  return std::visit(
      [&lift](const auto& alt) -> strategies::RealChain {
        using A = std::decay_t<decltype(alt)>;
        // Tested before the input type is named, because double has no Input member and the code
        // below would not compile for it.
        if constexpr (std::is_same_v<A, double>) {
          return strategies::constant_real(alt);
        } else {
          using I = typename A::Input;
          if constexpr (std::is_same_v<I, Snapshot>) {
            return alt;
          } else if constexpr (std::is_same_v<I, Atom>) {
            return lift(alt);
          } else if constexpr (std::is_same_v<I, Candle>) {
            return lift(inputs_detail::over_atoms(alt));
          } else {
            bind::raise_value_error(kBareSource);
          }
        }
      },
      source.variant());
}

void require_factory(PyObject* value, std::string_view method, std::string_view returns) {
  if (PyCallable_Check(value)) return;
  Ref name = bind::check(PyType_GetName(Py_TYPE(value)));
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
  if (!s) bind::throw_error_set();
  // For position_sizing(5) the text starts "position_sizing() takes a per-symbol factory" and ends
  // its first sentence with "but got int"; method is passed again to fill the usage example.
  bind::raise_type_error(fmt::format(
      "{}() takes a per-symbol factory \xe2\x80\x94 a callable `sym -> {}` \xe2\x80\x94 but got {}. Each symbol needs "
      "its "
      "own chain, rooted on that symbol, so the argument has to be a function of the symbol: `.{}(lambda sym: "
      "rsi(close(pick(sym)), 14))`.",
      method, returns, std::string_view(s, static_cast<std::size_t>(n)), method));
}

// The returned function keeps its own hold on the callable, so it may outlive the builder it came
// from. Nothing is called here; Python runs only when a symbol is asked for.
strategies::SignalFactory signal_factory_from_callable(PyObject* callable) {
  bind::SharedPyRef held = bind::SharedPyRef::borrow(callable);
  return [held](const market::Symbol& symbol) {
    return inputs_detail::call_factory<strategies::BoolChain>(
        held, symbol, inputs_detail::kSignalKind, [](PyObject* o) { return classes::is_signal(o); },
        [](PyObject* o) {
          // A negative state means the object is being changed, so its chain cannot be read; this
          // is tested before the shared borrow is taken.
          if (classes::signal_borrow(o).state < 0) throw InputStop("Already mutably borrowed");
          bind::SharedBorrow borrow(classes::signal_borrow(o));
          carriers::CopySession session;
          // The borrow and the session both last until the copy is complete. No root is passed, so
          // a chain that does not name its symbol reads the bar's sole priced entry, not the entry
          // of the symbol the factory was called for.
          return snapshot_signal(classes::signal_data(o));
        });
  };
}

// Differs from the signal factory only in the type it accepts and in converting the indicator's
// source, which may be a constant.
strategies::SourceFactory source_factory_from_callable(PyObject* callable) {
  bind::SharedPyRef held = bind::SharedPyRef::borrow(callable);
  return [held](const market::Symbol& symbol) {
    return inputs_detail::call_factory<strategies::RealChain>(
        held, symbol, inputs_detail::kSourceKind, [](PyObject* o) { return classes::is_indicator(o); },
        [](PyObject* o) {
          if (classes::indicator_borrow(o).state < 0) throw InputStop("Already mutably borrowed");
          bind::SharedBorrow borrow(classes::indicator_borrow(o));
          carriers::CopySession session;
          return snapshot_source(classes::indicator_data(o).source);
        });
  };
}

}  // namespace kavora::py::strategy
