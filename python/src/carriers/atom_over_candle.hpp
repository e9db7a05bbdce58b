#pragma once
// AtomOverCandle<O>: a candle-fed chain lifted onto atoms. On an atom that
// carries a candle it advances the inner chain with that candle and yields
// the inner output; on an atom without a candle it yields nothing and leaves
// the inner chain untouched. Counts and reset forward to the inner chain;
// the saved state is the inner chain's own.
//
// This is how a candle-rooted operand meets an atom-rooted one (`pair`), and
// how nodes that read whole bars take a candle-rooted source.
#include <optional>
#include <utility>

#include "market/atom.hpp"
#include "runtime/candle_columns.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"

namespace kavora::py::carriers {

// What a probe of a chain over atoms found it reads of an asset's candle:
// while `active` (on this thread), an atom without a candle that reaches a
// candle-fed chain sets `hit` and adds the fields that chain reads. The
// builders probe a copy so with an atom that carries no candle.
struct CandleReadProbe {
  bool active = false;
  bool hit = false;
  runtime::CandleFields fields = 0;
};
inline thread_local CandleReadProbe candle_read_probe;

template <class O>
class AtomOverCandle {
 public:
  using Input = market::Atom;
  using Output = O;
  using Inner = runtime::Chain<market::Candle, O>;

  explicit AtomOverCandle(Inner inner) : inner_(std::move(inner)) {}

  std::optional<O> update(const market::Atom& a) {
    if (a.candle) {
      last_ = inner_.update(*a.candle);
    } else {
      if (candle_read_probe.active) [[unlikely]] {
        candle_read_probe.hit = true;
        candle_read_probe.fields =
            static_cast<runtime::CandleFields>(candle_read_probe.fields | inner_.candle_fields());
      }
      last_.reset();
    }
    return last_;
  }
  std::optional<O> value() const { return last_; }
  bool is_ready() const noexcept { return last_.has_value(); }
  Count warm_up_bars() const { return inner_.warm_up_bars(); }
  Count unstable_bars() const { return inner_.unstable_bars(); }
  Count stable_bars() const { return inner_.stable_bars(); }
  void reset() {
    inner_.reset();
    last_.reset();
  }
  Json save_state() const { return inner_.save_state(); }
  Status load_state(const Json& j) {
    last_.reset();
    return inner_.load_state(j);
  }

  const Inner& inner() const noexcept { return inner_; }

 private:
  Inner inner_;
  std::optional<O> last_;
};

}  // namespace kavora::py::carriers

extern template class ::kavora::runtime::Erased<::kavora::py::carriers::AtomOverCandle<double>>;
extern template class ::kavora::runtime::Erased<::kavora::py::carriers::AtomOverCandle<bool>>;
extern template class ::kavora::runtime::Erased<::kavora::py::carriers::AtomOverCandle<::kavora::market::SharedStr>>;
