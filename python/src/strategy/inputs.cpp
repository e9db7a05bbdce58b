#include "strategy/inputs.hpp"

#include <fmt/format.h>

#include <string>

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

template <class O>
runtime::Chain<Atom, O> over_atoms(const runtime::Chain<Candle, O>& c) {
  return runtime::erase(carriers::AtomOverCandle<O>(c));
}

// "Type: text" of the pending exception, which it takes.
std::string pending_error_text() {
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
      PyErr_Clear();
    }
  } else {
    PyErr_Clear();
  }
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
  std::string failure;
  std::optional<ChainT> made;
  {
    bind::GilEnsure locked;
    bind::apply_deferred_releases();
    const std::string_view name = symbol.view();
    Ref arg = Ref::steal(PyUnicode_FromStringAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
    Ref result;
    if (arg) result = Ref::steal(PyObject_CallOneArg(callable.get(), arg.get()));
    if (!result) {
      failure = fmt::format("{} factory raised for symbol '{}': {}", kind.word, name, pending_error_text());
    } else if (!is_kind(result.get())) {
      failure = fmt::format("{} factory for symbol '{}' must return a kavora.{}", kind.word, name, kind.class_name);
    } else {
      try {
        made.emplace(convert(result.get()));
      } catch (const bind::ErrorSet&) {
        failure = fmt::format("{} factory for symbol '{}': {}", kind.word, name, pending_error_text());
      }
    }
  }
  if (!made) stop(std::move(failure));
  return std::move(*made);
}

}  // namespace inputs_detail

strategies::BoolChain snapshot_signal(const AnySignal& signal) {
  return std::visit(
      [](const auto& chain) -> strategies::BoolChain {
        using I = typename std::decay_t<decltype(chain)>::Input;
        if constexpr (std::is_same_v<I, Snapshot>) {
          return chain;
        } else if constexpr (std::is_same_v<I, Atom>) {
          return strategies::lift_signal(chain);
        } else if constexpr (std::is_same_v<I, Candle>) {
          return strategies::lift_signal(inputs_detail::over_atoms(chain));
        } else {
          bind::raise_value_error(kBareSignal);
        }
      },
      signal.variant());
}

strategies::RealChain snapshot_source(const AnySource& source) {
  return std::visit(
      [](const auto& alt) -> strategies::RealChain {
        using A = std::decay_t<decltype(alt)>;
        if constexpr (std::is_same_v<A, double>) {
          return strategies::constant_real(alt);
        } else {
          using I = typename A::Input;
          if constexpr (std::is_same_v<I, Snapshot>) {
            return alt;
          } else if constexpr (std::is_same_v<I, Atom>) {
            return strategies::lift_source(alt);
          } else if constexpr (std::is_same_v<I, Candle>) {
            return strategies::lift_source(inputs_detail::over_atoms(alt));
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
  bind::raise_type_error(fmt::format(
      "{}() takes a per-symbol factory \xe2\x80\x94 a callable `sym -> {}` \xe2\x80\x94 but got {}. Each symbol needs "
      "its "
      "own chain, rooted on that symbol, so the argument has to be a function of the symbol: `.{}(lambda sym: "
      "rsi(close(pick(sym)), 14))`.",
      method, returns, std::string_view(s, static_cast<std::size_t>(n)), method));
}

strategies::SignalFactory signal_factory_from_callable(PyObject* callable) {
  bind::SharedPyRef held = bind::SharedPyRef::borrow(callable);
  return [held](const market::Symbol& symbol) {
    return inputs_detail::call_factory<strategies::BoolChain>(
        held, symbol, inputs_detail::kSignalKind, [](PyObject* o) { return classes::is_signal(o); },
        [](PyObject* o) {
          if (classes::signal_borrow(o).state < 0) stop("Already mutably borrowed");
          bind::SharedBorrow borrow(classes::signal_borrow(o));
          carriers::CopySession session;
          return snapshot_signal(classes::signal_data(o));
        });
  };
}

strategies::SourceFactory source_factory_from_callable(PyObject* callable) {
  bind::SharedPyRef held = bind::SharedPyRef::borrow(callable);
  return [held](const market::Symbol& symbol) {
    return inputs_detail::call_factory<strategies::RealChain>(
        held, symbol, inputs_detail::kSourceKind, [](PyObject* o) { return classes::is_indicator(o); },
        [](PyObject* o) {
          if (classes::indicator_borrow(o).state < 0) stop("Already mutably borrowed");
          bind::SharedBorrow borrow(classes::indicator_borrow(o));
          carriers::CopySession session;
          return snapshot_source(classes::indicator_data(o).source);
        });
  };
}

}  // namespace kavora::py::strategy
