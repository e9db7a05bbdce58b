#pragma once
// The shared projection of a multi-output indicator.
//
// A SharedMultiCell holds one indicator that any number of single-line
// projections read. It sits under a mutex (a chain holding projections may be
// driven by a strategy run with the interpreter lock released): the mutex is
// held for one names read, one count read or one projector operation.
//
// SharedProjector<I>: the single-output node (input I, output a float) that
// reads line `index` of a cell. Its cursor is the cell count it has caught
// up with. On update, when the cursor equals the cell's count it advances the
// cell's indicator (update_into into the cell's values, recording whether a
// record came out) and bumps the count; in every case the cursor becomes the
// count, and the output is the value at its line index when the last advance
// produced a record. So when every projection of a cell is updated once per
// bar, the first one on a bar pays for the indicator and the others read the
// same values; a projection that missed bars catches up by adopting the
// count. reset resets the indicator for every projection of the cell (the
// count keeps running). warm_up_bars is the indicator's but at least 1. A
// projector carries a SharedReadMark (runtime/shared_reads.hpp), as counting
// calls ties it to the order of the chains beside it.
//
// Copies: a projector copied outside a CopySession shares its cell (the
// engine's batch copies); one copied inside a session moves to the session's
// deep copy of the cell (see copy_session.hpp).
//
// AnySharedMulti: the carrier of a `SharedMultiIndicator`: a root domain and
// the reference-counted cell. `project(name)` makes an AnySource whose chain
// is a boxed projector of that line, cursor at the cell's current count.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "carriers/any_source.hpp"
#include "carriers/copy_session.hpp"
#include "carriers/multi.hpp"
#include "util/poison_mutex.hpp"

namespace kavora::py::carriers {

// The stops of a poisoned cell lock: projector update and reset, and the
// names and count reads of the handle.
inline const std::string kCellPoisoned = "shared multi-output cell mutex poisoned";
inline const std::string kMutexPoisoned = "mutex poisoned";

template <class I>
struct SharedMultiCell {
  std::vector<double> values;  // the last record's lines; empty until one came out
  MultiPtr<I> multi;
  std::vector<std::string> names;
  std::uint64_t count = 0;  // advances made through the cell
  bool produced = false;    // whether the last advance produced a record
};

template <class I>
using CellPtr = std::shared_ptr<PoisonMutex<SharedMultiCell<I>>>;

// The input type of a cell pointer.
template <class P>
struct CellInput;
template <class I>
struct CellInput<std::shared_ptr<PoisonMutex<SharedMultiCell<I>>>> {
  using type = I;
};

// A new cell over the indicator (taken as is), with empty values and count 0.
template <class I>
CellPtr<I> make_cell(MultiPtr<I> multi) {
  std::span<const std::string> n = multi->names();
  SharedMultiCell<I> cell{{}, std::move(multi), std::vector<std::string>(n.begin(), n.end()), 0, false};
  return std::make_shared<PoisonMutex<SharedMultiCell<I>>>(std::move(cell));
}

template <class I>
class SharedProjector {
 public:
  using Input = I;
  using Output = double;

  SharedProjector(CellPtr<I> cell, std::size_t index, std::uint64_t cursor)
      : cell_(std::move(cell)), index_(index), cursor_(cursor) {}
  SharedProjector(const SharedProjector& o)
      : cell_(remap(o.cell_)), index_(o.index_), cursor_(o.cursor_), value_(o.value_) {}
  SharedProjector(SharedProjector&&) noexcept = default;
  SharedProjector& operator=(const SharedProjector& o) {
    if (this != &o) *this = SharedProjector(o);
    return *this;
  }
  SharedProjector& operator=(SharedProjector&&) noexcept = default;

  std::optional<double> update(const I& in) {
    value_ = cell_->with(
        [&](SharedMultiCell<I>& c) -> std::optional<double> {
          if (cursor_ == c.count) {
            c.produced = c.multi->update_into(in, c.values);
            c.count += 1;
          }
          cursor_ = c.count;
          if (c.produced && index_ < c.values.size()) return c.values[index_];
          return std::nullopt;
        },
        kCellPoisoned);
    return value_;
  }
  std::optional<double> value() const noexcept { return value_; }
  bool is_ready() const noexcept { return value_.has_value(); }
  Count warm_up_bars() const {
    return cell_->with([](SharedMultiCell<I>& c) { return max_count(c.multi->warm_up_bars(), 1); }, kCellPoisoned);
  }
  Count unstable_bars() const {
    return cell_->with([](SharedMultiCell<I>& c) { return c.multi->unstable_bars(); }, kCellPoisoned);
  }
  Count stable_bars() const { return sat_add(warm_up_bars(), unstable_bars()); }
  void reset() {
    cell_->with(
        [&](SharedMultiCell<I>& c) {
          c.multi->reset();
          c.values.clear();
          c.produced = false;
          cursor_ = c.count;
        },
        kCellPoisoned);
    value_.reset();
  }

  const CellPtr<I>& cell() const noexcept { return cell_; }
  std::size_t index() const noexcept { return index_; }
  std::uint64_t cursor() const noexcept { return cursor_; }

 private:
  // The session's copy of the cell (values, indicator state, count and flag
  // copied), or the cell itself outside a session.
  static CellPtr<I> remap(const CellPtr<I>& cell) {
    return CopySession::remap(cell, [&] {
      return cell->with(
          [](SharedMultiCell<I>& c) {
            SharedMultiCell<I> copy{c.values, c.multi->clone_box(), c.names, c.count, c.produced};
            return std::make_shared<PoisonMutex<SharedMultiCell<I>>>(std::move(copy));
          },
          kCellPoisoned);
    });
  }

  CellPtr<I> cell_;
  std::size_t index_;
  std::uint64_t cursor_;
  std::optional<double> value_;
  [[no_unique_address]] runtime::SharedReadMark mark_;
};

class AnySharedMulti {
 public:
  using Variant = std::variant<CellPtr<Candle>, CellPtr<Atom>, CellPtr<double>, CellPtr<Snapshot>>;

  // A new cell over a deep copy (made in a CopySession) of the indicator.
  static AnySharedMulti share(const AnyMulti& multi);

  Root root() const noexcept { return static_cast<Root>(v_.index()); }
  // The cell's line names (a short lock; "mutex poisoned" on a poisoned one).
  std::vector<std::string> names() const;
  // A projection of the line `name`, or ValueError "component `{}` not found
  // on this multi-output (available: {})".
  AnySource project(std::string_view name) const;
  // The cell's bar count (a short lock).
  std::uint64_t count() const;

  const Variant& variant() const noexcept { return v_; }

 private:
  explicit AnySharedMulti(Variant v) : v_(std::move(v)) {}
  Variant v_;
};

// The available-names list of the projection error: ["a", "b"].
std::string quoted_names(const std::vector<std::string>& names);

}  // namespace kavora::py::carriers

extern template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<::kavora::market::Candle>>;
extern template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<::kavora::market::Atom>>;
extern template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<double>>;
extern template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<::kavora::snapshot::Snapshot>>;
