#pragma once
// SharedComponent<T>: one line reader of a multi-output indicator T that
// several readers share. T lives in one mutex-guarded cell (SharedInner)
// and is advanced once per bar by whichever reader is updated first; every
// reader projects its own line out of the one stored record.
//
// The cursor protocol: the cell counts its advances; a reader whose cursor
// equals that count advances T (and moves its cursor to the new count), any
// other reader only catches its cursor up and reads the stored record. With
// every reader updated once per bar, in any order, T runs once per bar. The
// protocol counts calls, not bars, so a reader carries a SharedReadMark:
// nodes with two legs learn from it that the legs must advance row by row
// (runtime/shared_reads.hpp).
//
// Shared<T> is the owning handle of one cell; it makes the readers.
//
// A reader's state carries the cell (T's state and the stored record) and
// how far the reader lags the cell, so the readers of a resumed run stay in
// step; every reader carries the cell, and loading it again is harmless. A
// copy of a reader gets its own cell (a copy of the shared one), so a copied
// strategy never drives the original's indicator.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "indicators/control/component.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "runtime/indicator.hpp"
#include "runtime/state.hpp"
#include "util/json.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"
#include "util/stop.hpp"

namespace kavora::indicators {

using kavora::Count;

inline constexpr const char* kSharedPoisoned = "Shared lock poisoned";

template <runtime::Indicator T>
struct SharedInner {
  T inner;
  std::optional<typename T::Output> output;  // what T yielded when last advanced
  Count count = 0;                           // advances since the cell was made; never reset
  Count depth = 0;                           // the levels of T's chain, T included
};

template <runtime::Indicator T>
using SharedCell = PoisonMutex<SharedInner<T>>;

namespace detail {
// A record's lines as an object {name: number or null}, and back (null
// reads as NaN; every line is required).
template <class R, std::size_t... K>
Json record_to_json(const R& r, std::index_sequence<K...>) {
  Json j = Json::object();
  ((j[std::string(R::kLines[K])] = runtime::state::save(record_line<R, K>(r))), ...);
  return j;
}
template <class R, std::size_t... K>
Result<R> record_from_json(const Json& j, std::index_sequence<K...>) {
  if (!j.is_object()) return fail(json::invalid_type(j, "a map of lines"));
  std::array<double, sizeof...(K)> v{};
  for (std::size_t k = 0; k < sizeof...(K); ++k) {
    const std::string name(R::kLines[k]);
    auto it = j.find(name);
    if (it == j.end()) return fail(json::missing_field(name));
    auto x = json::to_f64_or_nan(*it);
    if (!x) return fail(std::move(x).error());
    v[k] = *x;
  }
  return R{v[K]...};
}
}  // namespace detail

template <runtime::Indicator T>
class SharedComponent {
 public:
  using Input = typename T::Input;
  using Output = double;
  using Record = typename T::Output;
  using Project = LineProjection<Record>;
  using Cell = SharedCell<T>;

  // A reader of `cell`: starts in step with it, with no value, and takes
  // T's accounting once. Stops with "Shared lock poisoned" on a poisoned cell.
  SharedComponent(std::shared_ptr<Cell> cell, Project project) : cell_(std::move(cell)), project_(project) {
    if (!cell_) stop("shared component needs a cell");
    if (!project_) stop("component projection is missing");
    cell_->with(
        [&](SharedInner<T>& s) {
          cursor_ = s.count;
          depth_ = s.depth;
          warm_up_ = s.inner.warm_up_bars();
          unstable_ = s.inner.unstable_bars();
        },
        kSharedPoisoned);
  }

  // A copy reads a cell of its own, a copy of this one.
  SharedComponent(const SharedComponent& o)
      : cell_(o.copy_cell()),
        project_(o.project_),
        cursor_(o.cursor_),
        value_(o.value_),
        warm_up_(o.warm_up_),
        unstable_(o.unstable_),
        depth_(o.depth_) {}
  SharedComponent& operator=(const SharedComponent& o) {
    if (this != &o) *this = SharedComponent(o);
    return *this;
  }
  SharedComponent(SharedComponent&&) noexcept = default;
  SharedComponent& operator=(SharedComponent&&) noexcept = default;

  std::optional<double> update(const Input& in) {
    return cell_->with(
        [&](SharedInner<T>& s) {
          if (cursor_ == s.count) {
            s.output = s.inner.update(in);
            // Only equality with the cursors matters, so the count may wrap.
            s.count = s.count + 1;
          }
          cursor_ = s.count;
          if (s.output) {
            value_ = project_(*s.output);
          } else {
            value_.reset();
          }
          return value_;
        },
        kSharedPoisoned);
  }

  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const noexcept { return warm_up_; }
  Count unstable_bars() const noexcept { return unstable_; }
  // The levels of the shared chain (see runtime::erase).
  Count child_depth() const noexcept { return depth_; }
  Count stable_bars() const noexcept { return sat_add(warm_up_, unstable_); }

  // Restarts T for every reader of the cell; the count goes on.
  void reset() {
    cell_->with(
        [&](SharedInner<T>& s) {
          s.inner.reset();
          s.output.reset();
          cursor_ = s.count;
          value_.reset();
        },
        kSharedPoisoned);
  }

  // {"behind": how many advances the reader lags the cell, "cell": {"inner":
  // T's state, "output": the stored record or null}, "value"}.
  Json save_state() const {
    Json j = Json::object();
    cell_->with(
        [&](SharedInner<T>& s) {
          Json cell = Json::object();
          cell["inner"] = runtime::save_state_of(s.inner);
          cell["output"] = s.output ? record_json(*s.output) : Json(nullptr);
          j["cell"] = std::move(cell);
          j["behind"] = Json(Count(s.count - cursor_));
        },
        kSharedPoisoned);
    j["value"] = runtime::state::save(value_);
    return j;
  }

  // Null (nothing saved) puts the reader in step with the cell with no
  // value, the cell untouched. An absent or null "cell" leaves the cell as it
  // is (another reader carries it).
  Status load_state(const Json& state) {
    if (cell_->poisoned()) return fail(kSharedPoisoned);
    if (state.is_null()) {
      return cell_->with(
          [&](SharedInner<T>& s) -> Status {
            cursor_ = s.count;
            value_.reset();
            return {};
          },
          kSharedPoisoned);
    }
    auto doc = runtime::state::Loader::open(state);
    if (!doc) return fail(std::move(doc).error());
    KAVORA_TRY(cell_->with([&](SharedInner<T>& s) { return load_cell(doc->member("cell"), s); }, kSharedPoisoned));
    Count behind = 0;
    KAVORA_TRY(doc->field("behind", behind));
    cell_->with([&](SharedInner<T>& s) { cursor_ = s.count - behind; }, kSharedPoisoned);
    return doc->field("value", value_);
  }

  const std::shared_ptr<Cell>& cell() const noexcept { return cell_; }
  Count cursor() const noexcept { return cursor_; }
  Project project() const noexcept { return project_; }

 private:
  static Json record_json(const Record& r) {
    return detail::record_to_json(r, std::make_index_sequence<kLineCount<Record>>{});
  }

  static Status load_cell(const Json& cell, SharedInner<T>& s) {
    if (cell.is_null()) return {};
    auto doc = runtime::state::Loader::open(cell);
    if (!doc) return fail(fmt::format("field `cell` > {}", std::move(doc).error()));
    if (auto r = doc->child("inner", s.inner); !r) return fail(fmt::format("field `cell` > {}", r.error()));
    const Json& out = doc->member("output");
    if (out.is_null()) {
      s.output.reset();
      return {};
    }
    auto rec = detail::record_from_json<Record>(out, std::make_index_sequence<kLineCount<Record>>{});
    if (!rec) return fail(fmt::format("field `cell` > field `output`: {}", rec.error()));
    s.output = *rec;
    return {};
  }

  std::shared_ptr<Cell> copy_cell() const {
    return cell_->with([](SharedInner<T>& s) { return std::make_shared<Cell>(s); }, kSharedPoisoned);
  }

  std::shared_ptr<Cell> cell_;
  Project project_;
  Count cursor_ = 0;
  std::optional<double> value_;
  Count warm_up_ = 0;
  Count unstable_ = 0;
  Count depth_ = 0;
  [[no_unique_address]] runtime::SharedReadMark mark_;
};

// The owning handle of one cell.
template <runtime::Indicator T>
class Shared {
 public:
  using Record = typename T::Output;
  using Cell = SharedCell<T>;
  using Reader = SharedComponent<T>;

  explicit Shared(T inner) : cell_(make_cell(std::move(inner))) {}
  Shared(Shared&&) noexcept = default;
  Shared& operator=(Shared&&) noexcept = default;
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;

  Reader reader(typename Reader::Project project) const { return Reader(cell_, project); }
  // The readers of line k of the record, and of the band lines.
  Reader line(std::size_t k) const {
    auto p = line_selector<Record>(k);
    if (!p) stop("component line index out of range");
    return Reader(cell_, p);
  }
  Reader upper() const requires requires(Record r) { r.upper; }
  { return line(0); }
  Reader middle() const requires requires(Record r) { r.middle; }
  { return line(1); }
  Reader lower() const requires requires(Record r) { r.lower; }
  { return line(2); }

  const std::shared_ptr<Cell>& cell() const noexcept { return cell_; }

 private:
  static std::shared_ptr<Cell> make_cell(T inner) {
    Count depth = 0;
    std::shared_ptr<Cell> cell;
    {
      runtime::detail::DepthProbe probe;
      cell = std::make_shared<Cell>(SharedInner<T>{std::move(inner), std::nullopt, 0, 0});
      depth = sat_add(probe.deepest(), Count{1});
    }
    cell->with([&](SharedInner<T>& s) { s.depth = depth; }, kSharedPoisoned);
    return cell;
  }

  std::shared_ptr<Cell> cell_;
};

// The two cells of the breakout presets.
using SharedKeltner = Shared<Keltner<snapshot::Snapshot>>;
using SharedDonchian = Shared<Donchian<snapshot::Snapshot>>;

}  // namespace kavora::indicators

extern template class ::kavora::indicators::SharedComponent<
    ::kavora::indicators::Keltner<::kavora::snapshot::Snapshot>>;
extern template class ::kavora::indicators::SharedComponent<
    ::kavora::indicators::Donchian<::kavora::snapshot::Snapshot>>;
