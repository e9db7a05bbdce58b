// The control constructors: `if_else`, `unstable`, `bars_since` and the
// bars since a rolling extreme. Each builds over copies of its arguments'
// chains (made in one CopySession) and leaves the argument objects
// unchanged.
#include <optional>
#include <variant>

#include "bind/error.hpp"
#include "carriers/atom_over_candle.hpp"
#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/control/if_else.hpp"
#include "indicators/node/signal_box.hpp"

namespace kavora::py::constructors::control {

using carriers::BoolChain;

namespace {

template <class I>
AnySource if_else_over(BoolChain<I> cond, RealChain<I> then, RealChain<I> otherwise) {
  return carriers::box(
      indicators::SignalIfElse<I>(indicators::SignalBox<I>(std::move(cond)), std::move(then), std::move(otherwise)));
}

auto extreme_check() {
  return [](Count p) { refuse(indicators::bars_since_extreme_check(p)); };
}

}  // namespace

Ref if_else(const Call& c) {
  SignalArg cond(c[0], "cond");
  IndicatorArg then(c[1], "then");
  IndicatorArg otherwise(c[2], "otherwise");
  // The three copies in one session: projections of one shared cell in
  // several arguments stay on one copied cell.
  std::optional<AnySource> t, o;
  std::optional<AnySignal> s;
  {
    carriers::CopySession session;
    t.emplace(then.source());
    o.emplace(otherwise.source());
    s.emplace(cond.signal());
  }
  carriers::Pair branches = carriers::pair(std::move(*t), std::move(*o));
  return classes::wrap_indicator(std::visit(
      [](auto&& cc, auto&& sides) -> AnySource {
        using CI = typename std::decay_t<decltype(cc)>::Input;
        using SI = typename std::decay_t<decltype(sides.left)>::Input;
        if constexpr (std::is_same_v<CI, SI>) {
          return if_else_over<CI>(std::move(cc), std::move(sides.left), std::move(sides.right));
        } else if constexpr (std::is_same_v<CI, Candle> && std::is_same_v<SI, Atom>) {
          return if_else_over<Atom>(runtime::erase(carriers::AtomOverCandle<bool>(std::move(cc))),
                                    std::move(sides.left), std::move(sides.right));
        } else if constexpr (std::is_same_v<CI, Atom> && std::is_same_v<SI, Candle>) {
          return if_else_over<Atom>(std::move(cc), lift(std::move(sides.left)), lift(std::move(sides.right)));
        } else {
          carriers::raise_domain_error();
        }
      },
      std::move(s->variant()), std::move(branches.variant())));
}

Ref unstable(const Call& c) {
  if (!classes::is_indicator(c[0]) && !classes::is_signal(c[0]))
    bind::raise_type_error("unstable() expects a kavora Indicator or Signal");
  // Exactly what the object's own `unstable()` returns (the classes cannot
  // be subclassed, so this is their method).
  return bind::check(PyObject_CallMethod(c[0], "unstable", nullptr));
}

Ref bars_since(const Call& c) {
  SignalArg src(c[0], "source");
  return classes::wrap_indicator(carriers::box_signal(carriers::session_copy(src.signal()), [](auto chain) {
    using I = typename decltype(chain)::Input;
    return indicators::BarsSince<I>(runtime::erase(indicators::SignalBox<I>(std::move(chain))));
  }));
}

Ref bars_since_high(const Call& c) {
  return source_period(c, extreme_check(), [](auto chain, Count p) {
    return indicators::BarsSinceHigh<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

Ref bars_since_low(const Call& c) {
  return source_period(c, extreme_check(), [](auto chain, Count p) {
    return indicators::BarsSinceLow<InputOf<decltype(chain)>>(std::move(chain), p);
  });
}

}  // namespace kavora::py::constructors::control
