#pragma once
// Component<T>: one line of a multi-output indicator T as an ordinary Real
// node. It owns T, advances it on every update and projects T's output
// record onto one line; a bar on which T yields no record yields nothing
// (the last line is not carried over). Two lines of one indicator are two
// Components, each with its own copy of T; SharedComponent lets several
// line readers share one T.
//
// A projection is a plain function of the record; line_selector gives the
// one that reads line k of any record (k in the order of the record's
// kLines table).
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "indicators/trend/aroon.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/node/instances.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/oscillators/macd.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/result.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

using kavora::Count;

// A record of lines: a static kLines table of names, and line k read either
// through line(k) or through lines()[k].
template <class R>
inline constexpr std::size_t kLineCount = std::tuple_size_v<std::decay_t<decltype(R::kLines)>>;

template <class R, std::size_t K>
double record_line(R r) noexcept {
  static_assert(K < kLineCount<R>);
  if constexpr (requires { r.line(K); }) {
    return r.line(K);
  } else {
    return r.lines()[K];
  }
}

template <class R>
using LineProjection = double (*)(R);

namespace detail {
template <class R, std::size_t... K>
constexpr std::array<LineProjection<R>, sizeof...(K)> line_table(std::index_sequence<K...>) {
  return {&record_line<R, K>...};
}
}  // namespace detail

// The projection of line k (k < kLineCount<R>); nullptr past the end.
template <class R>
LineProjection<R> line_selector(std::size_t k) noexcept {
  static constexpr auto table = detail::line_table<R>(std::make_index_sequence<kLineCount<R>>{});
  return k < table.size() ? table[k] : nullptr;
}

// The position of the line called `name` in R's kLines table.
template <class R>
std::optional<std::size_t> line_index(std::string_view name) noexcept {
  for (std::size_t k = 0; k < kLineCount<R>; ++k)
    if (std::string_view(R::kLines[k]) == name) return k;
  return std::nullopt;
}

template <runtime::Indicator T>
class Component {
 public:
  using Input = typename T::Input;
  using Output = double;
  using Record = typename T::Output;
  using Project = LineProjection<Record>;

  Component(T source, Project project) : source_(std::move(source)), project_(project) {
    if (!project_) stop("component projection is missing");
  }
  // The component of line k of T's record; stops past the last line.
  static Component line(T source, std::size_t k) {
    const Project p = line_selector<Record>(k);
    if (!p) stop("component line index out of range");
    return Component(std::move(source), p);
  }

  std::optional<double> update(const Input& in) {
    const std::optional<Record> r = source_.update(in);
    if (r) {
      value_ = project_(*r);
    } else {
      value_.reset();
    }
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const { return source_.warm_up_bars(); }
  Count unstable_bars() const { return source_.unstable_bars(); }
  Count stable_bars() const { return runtime::stable_bars_of(source_); }
  void reset() {
    source_.reset();
    value_.reset();
  }

  // {"source": T's state, "value"}.
  Json save_state() const {
    Json j = Json::object();
    j["source"] = runtime::save_state_of(source_);
    j["value"] = runtime::state::save(value_);
    return j;
  }
  Status load_state(const Json& state) {
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(doc->child("source", source_));
    return doc->field("value", value_);
  }

  const T& source() const noexcept { return source_; }
  Project project() const noexcept { return project_; }

 private:
  T source_;
  Project project_;
  std::optional<double> value_;
};

// The lines of a LinReg, each a Component over a copy of it.
template <class In>
Component<LinReg<In>> linreg_slope(const LinReg<In>& l) {
  return Component<LinReg<In>>(l, &record_line<LinRegValue, 0>);
}
template <class In>
Component<LinReg<In>> linreg_intercept(const LinReg<In>& l) {
  return Component<LinReg<In>>(l, &record_line<LinRegValue, 1>);
}
template <class In>
Component<LinReg<In>> linreg_value(const LinReg<In>& l) {
  return Component<LinReg<In>>(l, &record_line<LinRegValue, 2>);
}
template <class In>
Component<LinReg<In>> linreg_r2(const LinReg<In>& l) {
  return Component<LinReg<In>>(l, &record_line<LinRegValue, 3>);
}

// The multi-output indicators and the expression tags that read their lines.
enum class MultiOutput : std::uint8_t { Macd, Bollinger, Keltner, Donchian, Adx, Dmi, Aroon, LinReg };

struct LineTag {
  std::string_view tag;
  MultiOutput indicator;
  std::size_t line;  // position in the record's kLines
};

inline constexpr std::array<LineTag, 24> kLineTags = {{
    {"macd_line", MultiOutput::Macd, 0},
    {"macd_signal", MultiOutput::Macd, 1},
    {"macd_histogram", MultiOutput::Macd, 2},
    {"bb_upper", MultiOutput::Bollinger, 0},
    {"bb_middle", MultiOutput::Bollinger, 1},
    {"bb_lower", MultiOutput::Bollinger, 2},
    {"keltner_upper", MultiOutput::Keltner, 0},
    {"keltner_middle", MultiOutput::Keltner, 1},
    {"keltner_lower", MultiOutput::Keltner, 2},
    {"donchian_upper", MultiOutput::Donchian, 0},
    {"donchian_middle", MultiOutput::Donchian, 1},
    {"donchian_lower", MultiOutput::Donchian, 2},
    {"adx", MultiOutput::Adx, 2},
    {"plus_di", MultiOutput::Adx, 0},
    {"minus_di", MultiOutput::Adx, 1},
    {"dmi_plus_di", MultiOutput::Dmi, 0},
    {"dmi_minus_di", MultiOutput::Dmi, 1},
    {"aroon_up", MultiOutput::Aroon, 0},
    {"aroon_down", MultiOutput::Aroon, 1},
    {"aroon_oscillator", MultiOutput::Aroon, 2},
    {"linreg_slope", MultiOutput::LinReg, 0},
    {"linreg_intercept", MultiOutput::LinReg, 1},
    {"linreg_value", MultiOutput::LinReg, 2},
    {"linreg_r2", MultiOutput::LinReg, 3},
}};

// The entry of a line tag (its name without the "!").
const LineTag* line_tag(std::string_view tag) noexcept;

}  // namespace kavora::indicators

// The instances: each indicator over boxed chains from a Snapshot.
#define KAVORA_COMPONENT_NODES(M)                                                                   \
  M(::kavora::indicators::Component<::kavora::indicators::Macd<::kavora::snapshot::Snapshot>>)      \
  M(::kavora::indicators::Component<::kavora::indicators::Bollinger<::kavora::snapshot::Snapshot>>) \
  M(::kavora::indicators::Component<::kavora::indicators::Keltner<::kavora::snapshot::Snapshot>>)   \
  M(::kavora::indicators::Component<::kavora::indicators::Donchian<::kavora::snapshot::Snapshot>>)  \
  M(::kavora::indicators::Component<::kavora::indicators::Adx<::kavora::snapshot::Snapshot>>)       \
  M(::kavora::indicators::Component<::kavora::indicators::Dmi<::kavora::snapshot::Snapshot>>)       \
  M(::kavora::indicators::Component<::kavora::indicators::Aroon<::kavora::snapshot::Snapshot>>)     \
  M(::kavora::indicators::Component<::kavora::indicators::LinReg<::kavora::snapshot::Snapshot>>)

#define KAVORA_COMPONENT_EXTERN_(...) \
  extern template class __VA_ARGS__;  \
  KAVORA_EXTERN_NODE(__VA_ARGS__)
KAVORA_COMPONENT_NODES(KAVORA_COMPONENT_EXTERN_)
#undef KAVORA_COMPONENT_EXTERN_
