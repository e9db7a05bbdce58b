#pragma once
// Position: one net position of a strategy scope (signed size, entry price,
// extremes since entry), a shared mutex-guarded handle; copies refer to the
// same state. PositionField: the node through which expressions read its
// entry, peak and trough.
#include <cmath>
#include <memory>
#include <optional>
#include <string>

#include "market/candle.hpp"
#include "runtime/indicator.hpp"
#include "util/json.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "wallet/types.hpp"

namespace kavora::shadow {

struct PositionState {
  double size = 0.0;
  std::optional<double> entry;
  std::optional<double> peak;
  std::optional<double> trough;
  std::optional<double> peak_running;
  std::optional<double> trough_running;

  // One bar's step while a position is open (nothing while flat): the
  // running extremes so far become the peak and the trough, then take in
  // the bar's high and low. An absent or NaN running value takes the new
  // one; a NaN new one keeps the running value (it is greater or less than
  // nothing).
  void mark(const market::Candle& candle) noexcept {
    if (!entry) return;
    peak = peak_running;
    trough = trough_running;
    if (!peak_running || std::isnan(*peak_running)) {
      peak_running = candle.high;
    } else if (candle.high > *peak_running) {
      *peak_running = candle.high;
    }
    if (!trough_running || std::isnan(*trough_running)) {
      trough_running = candle.low;
    } else if (candle.low < *trough_running) {
      *trough_running = candle.low;
    }
  }

  friend bool operator==(const PositionState&, const PositionState&) = default;
};

// The JSON form (members sorted by key; non-finite floats recorded) and its reader.
Json position_state_to_json(const PositionState& s);
Result<PositionState> position_state_from_json(const Json& j);

enum class PositionProjection : std::uint8_t { Entry, Peak, Trough };

template <class In>
class PositionField;

extern const std::string kPositionPoisoned;  // "Position lock poisoned"

// Its operations that change the state and its per-bar update skip the lock
// while the handle is the state's only owner (see sole_owner); its reads
// take it.
class Position {
 public:
  using Cell = PoisonMutex<PositionState>;

  Position();

  void apply(wallet::Side side, double units, double price);
  // The per-bar step of the extremes (PositionState::mark).
  [[gnu::always_inline]] void update(const market::Candle& candle) {
    // The only owner of a sound cell steps it in place (nothing there throws).
    if (sole_owner(cell_) && !cell_->poisoned_alone()) {
      cell_->value_alone().mark(candle);
      return;
    }
    update_any(candle);
  }
  double size() const;
  void reset();
  Json snapshot() const;
  // "position: ..." on failure, leaving the state untouched.
  Status restore(const Json& state);

  // The whole state, read under the lock.
  PositionState state() const;
  // A projection read under the lock.
  std::optional<double> read(PositionProjection p) const;

  template <class In = snapshot::Snapshot>
  PositionField<In> entry() const {
    return PositionField<In>(*this, PositionProjection::Entry);
  }
  template <class In = snapshot::Snapshot>
  PositionField<In> peak() const {
    return PositionField<In>(*this, PositionProjection::Peak);
  }
  template <class In = snapshot::Snapshot>
  PositionField<In> trough() const {
    return PositionField<In>(*this, PositionProjection::Trough);
  }

  // Whether two handles refer to one state.
  bool shares_with(const Position& o) const noexcept { return cell_ == o.cell_; }
  // Borrowed from this handle: used on its holder's thread while it lives.
  Cell& cell() const noexcept { return *cell_; }

 private:
  [[gnu::noinline]] void update_any(const market::Candle& candle);

  std::shared_ptr<Cell> cell_;
};

// Reads one projection of a Position on every bar; ignores its input.
template <class In>
class PositionField {
 public:
  using Input = In;
  using Output = double;

  PositionField(Position position, PositionProjection projection)
      : position_(std::move(position)), projection_(projection) {}

  std::optional<double> update(const In&) { return position_.read(projection_); }
  std::optional<double> value() const { return position_.read(projection_); }
  bool is_ready() const { return value().has_value(); }
  Count warm_up_bars() const noexcept { return 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return 0; }
  void reset() noexcept {}
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const Position& position() const noexcept { return position_; }
  PositionProjection projection() const noexcept { return projection_; }

 private:
  Position position_;
  PositionProjection projection_;
};

}  // namespace kavora::shadow

extern template class ::kavora::shadow::PositionField<::kavora::snapshot::Snapshot>;
extern template class ::kavora::runtime::Erased<::kavora::shadow::PositionField<::kavora::snapshot::Snapshot>>;
