/*
 * Applies fills and bars to the state behind a shared cell, and moves that state to and from JSON.
 * A fill sets the size and, on an opening or a reversal, the entry; later bars move the extremes
 * from there. Changes go through with_owned and reads through the cell's lock, with one poison
 * message for both.
 */
#include "shadow/position.hpp"

#include <cmath>
#include <fmt/format.h>

#include "shadow/float_fields.hpp"

namespace kavora::shadow {

const std::string kPositionPoisoned = "Position lock poisoned";

namespace {

// The order is tied to the pointer table in position_state_from_json, which uses the same index:
// add or move a field in both.
constexpr json::FieldSpec kFields[] = {{"size", true},    {"entry", false},        {"peak", false},
                                       {"trough", false}, {"peak_running", false}, {"trough_running", false}};

}  // namespace

Json position_state_to_json(const PositionState& s) {
  Json j = Json::object();
  FloatWriter w(j);
  w.put("size", s.size);
  w.put("entry", s.entry);
  w.put("peak", s.peak);
  w.put("trough", s.trough);
  w.put("peak_running", s.peak_running);
  w.put("trough_running", s.trough_running);
  w.finish();
  return j;
}

Result<PositionState> position_state_from_json(const Json& j) {
  PositionState s;
  // Slot 0 stays null because size is not optional and the callback returns before reaching this
  // table.
  std::optional<double>* optional[] = {nullptr, &s.entry, &s.peak, &s.trough, &s.peak_running, &s.trough_running};
  const Json* record = j.is_object() ? &j : nullptr;
  KAVORA_TRY(json::read_record(j, "PositionState", kFields, [&](std::size_t i, const Json& v) -> Status {
    if (i == 0) {
      auto r = read_float(v, record, kFields[i].name);
      if (!r) return fail(std::move(r).error());
      s.size = *r;
      return {};
    }
    auto r = read_opt_float(v, record, kFields[i].name);
    if (!r) return fail(std::move(r).error());
    *optional[i] = *r;
    return {};
  }));
  return s;
}

Position::Position() : cell_(std::make_shared<Cell>()) {}

void Position::apply(wallet::Side side, double units, double price) {
  with_owned(
      cell_,
      [&](PositionState& s) {
        const double signed_units = side == wallet::Side::Buy ? units : -units;
        const double next = signed_units + s.size;
        // A remainder within kFlat counts as closed: the whole state is dropped, so rounding
        // residue cannot keep an old entry and its extremes alive.
        if (std::fabs(next) <= kFlat) {
          s = PositionState{};
          return;
        }
        const double previous = s.size;
        s.size = next;
        // A reversal starts a new position: from +2, selling 5 gives -3, the product is -6 and the
        // entry becomes this price. Adding or reducing keeps the first entry and averages nothing:
        // +2 at 100 and then +1 at 110 still has entry 100.
        if (previous * next < 0.0 || !s.entry) {
          s.entry = price;
          // Peak and trough read as absent until the next bar, when mark copies the running values
          // that start at the fill price.
          s.peak.reset();
          s.trough.reset();
          s.peak_running = price;
          s.trough_running = price;
        }
      },
      kPositionPoisoned);
}

void Position::update_any(const market::Candle& candle) {
  with_owned(
      cell_, [&](PositionState& s) { s.mark(candle); }, kPositionPoisoned);
}

double Position::size() const {
  return cell_->with([](PositionState& s) { return s.size; }, kPositionPoisoned);
}

void Position::reset() {
  with_owned(
      cell_, [](PositionState& s) { s = PositionState{}; }, kPositionPoisoned);
}

PositionState Position::state() const {
  return cell_->with([](PositionState& s) { return s; }, kPositionPoisoned);
}

std::optional<double> Position::read(PositionProjection p) const {
  return cell_->with(
      [p](PositionState& s) -> std::optional<double> {
        switch (p) {
          case PositionProjection::Entry: return s.entry;
          case PositionProjection::Peak: return s.peak;
          case PositionProjection::Trough: return s.trough;
        }
        return std::nullopt;
      },
      kPositionPoisoned);
}

// Works on a copy taken under the lock, so the JSON is built from one consistent state without
// holding it.
Json Position::snapshot() const { return position_state_to_json(state()); }

Status Position::restore(const Json& state) {
  auto r = position_state_from_json(state);
  if (!r) return fail(fmt::format("position: {}", r.error()));
  with_owned(
      cell_, [&](PositionState& s) { s = *r; }, kPositionPoisoned);
  return {};
}

}  // namespace kavora::shadow

template class ::kavora::shadow::PositionField<::kavora::snapshot::Snapshot>;
template class ::kavora::runtime::Erased<::kavora::shadow::PositionField<::kavora::snapshot::Snapshot>>;
