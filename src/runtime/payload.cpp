/*
 * Names payload types and widens a dynamically typed value to the Snapshot or Atom a chain takes,
 * returning the given value's own type as the error when no conversion fits. The adapters in the
 * header pass that error to payload_mismatch, which stops with both type names.
 */
#include "runtime/payload.hpp"

#include <fmt/format.h>

namespace kavora::runtime {

const char* payload_type_name(PayloadType t) noexcept {
  switch (t) {
    case PayloadType::Real: return "Real";
    case PayloadType::Bool: return "Bool";
    case PayloadType::Atom: return "Atom";
    case PayloadType::Candle: return "Candle";
    case PayloadType::Str: return "Str";
    case PayloadType::Time: return "Time";
    case PayloadType::Snapshot: return "Snapshot";
  }
  // Reached when the value is none of the enumerators, such as one cast from an integer above 6.
  return "?";
}

Result<snapshot::Snapshot, PayloadType> payload_to_snapshot(const PayloadValue& v) {
  if (auto* s = std::get_if<snapshot::Snapshot>(&v)) return *s;
  if (auto* a = std::get_if<market::Atom>(&v)) return snapshot::Snapshot::of_atom(*a);
  // Goes through the same Atom that payload_to_atom would give, so a Candle means one thing to
  // both kinds of chain.
  if (auto* c = std::get_if<market::Candle>(&v)) return snapshot::Snapshot::of_atom(market::Atom::of_candle(*c));
  return Err<PayloadType>{payload_type_of(v)};
}

Result<market::Atom, PayloadType> payload_to_atom(const PayloadValue& v) {
  if (auto* a = std::get_if<market::Atom>(&v)) return *a;
  if (auto* c = std::get_if<market::Candle>(&v)) return market::Atom::of_candle(*c);
  return Err<PayloadType>{payload_type_of(v)};
}

void payload_mismatch(PayloadType expected, PayloadType got) {
  stop(fmt::format("PayloadIndicator input type mismatch: expected {}, got {}", payload_type_name(expected),
                   payload_type_name(got)));
}

}  // namespace kavora::runtime
