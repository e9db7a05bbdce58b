/*
 * Turns the checks held as data in a node's description into results. check_params pairs the
 * values with the count and number parameters and runs check_param on each pair, returning the
 * first failure; checked turns a failed status into a stop, so a constructor can test a count
 * inside an initializer.
 */
#include "indicators/node/description.hpp"

#include <cmath>

#include <fmt/format.h>

#include "indicators/node/window_size.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::indicators {

std::string window_message(const ParamDescription& p, std::uint64_t n) {
  return fmt::format("{} period {} is too large: its window would need more memory than this machine has", p.check.what,
                     n);
}

Status check_param(const ParamDescription& p, ParamValue v) {
  const ParamCheck& c = p.check;
  switch (c.kind) {
    case CheckKind::None: return {};
    case CheckKind::NonZero:
      if (v.count == 0) return fail(std::string(c.message));
      return {};
    case CheckKind::Window: {
      // n + extra_slots slots, wrapping to none past the largest count.
      const std::uint64_t slots = v.count + c.extra_slots;
      // With extra_slots 1, the count 2^64 - 1 wraps to 0 slots and gets this message, not the
      // too-large one.
      if (slots == 0) return fail(std::string(c.message));
      if (!window_fits(slots, c.slot_bytes)) return fail(window_message(p, v.count));
      return {};
    }
    case CheckKind::Positive:
      // Negating the passing test makes NaN fail, since its comparisons are false; v.number <= 0.0
      // would let it through.
      if (!(v.number > 0.0)) return fail(std::string(c.message));
      return {};
    case CheckKind::Finite:
      if (!(std::isfinite(v.number) && v.number > 0.0))
        return fail(std::string(c.message) + text::debug_float(v.number));
      return {};
    case CheckKind::Fraction:
      if (!(v.number >= 0.0 && v.number <= 1.0)) return fail(std::string(c.message) + text::plain_float(v.number));
      return {};
    case CheckKind::LogBase:
      if (!(std::isfinite(v.number) && v.number > 0.0 && v.number != 1.0))
        return fail(std::string(c.message) + text::plain_float(v.number));
      return {};
  }
  return {};
}

Count checked(const Status& status, Count value) {
  if (!status) stop(status.error());
  return value;
}

Status check_params(const NodeDescription& d, std::initializer_list<ParamValue> values) {
  const ParamValue* v = values.begin();
  for (const ParamDescription& p : d.params) {
    // Child and text parameters have no value in the list, so v must not advance for them.
    if (p.kind != ParamKind::Count && p.kind != ParamKind::Number) continue;
    // Parameters beyond the last value go unchecked.
    if (v == values.end()) break;
    KAVORA_TRY(check_param(p, *v));
    ++v;
  }
  return {};
}

}  // namespace kavora::indicators
