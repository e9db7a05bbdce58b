/*
 * Builds an exponential average from a period or an explicit factor and converts it to and from
 * JSON. Both ways of building meet in one private constructor, which holds the range check. A
 * restore starts from the configured average and takes over only the saved value.
 */
#include "indicators/kernels/ema_state.hpp"

#include <fmt/format.h>

#include "indicators/kernels/kernel_io.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"
#include "runtime/state.hpp"

namespace kavora::indicators {

namespace {
// The period becomes a double before the 1 is added, so the largest period cannot wrap. Period 9
// gives 2 / 10 = 0.2.
double alpha_of(std::size_t period) {
  if (period == 0) stop("EMA period must be greater than zero");
  return 2.0 / (static_cast<double>(period) + 1.0);
}
}  // namespace

EmaState::EmaState(AlphaTag, double alpha) : alpha_(alpha) {
  if (!(alpha > 0.0 && alpha <= 1.0)) stop("alpha must be in (0, 1]");
}

EmaState::EmaState(std::size_t period) : EmaState(AlphaTag{}, alpha_of(period)) {}

EmaState EmaState::with_alpha(double alpha) { return EmaState(AlphaTag{}, alpha); }

Json EmaState::save_state() const {
  Json j = Json::object();
  j["alpha"] = json::from_f64(alpha_);
  j["value"] = runtime::state::save(value_);
  return j;
}

Result<EmaState> EmaState::load_core(const EmaState& configured, const Json& saved) {
  double alpha = 0.0;
  std::optional<double> value;
  KAVORA_TRY(
      detail::read_record(saved, "EmaState", {"alpha", "value"}, 0b10, [&](std::size_t i, const Json* v) -> Status {
        if (i == 0) return detail::put(detail::to_sample(*v), alpha);
        if (v == nullptr) return {};  // no value
        return detail::put(json::to_opt_f64(*v), value);
      }));
  // Negated equality also refuses a null alpha, which was read as NaN.
  if (!(alpha == configured.alpha_))
    return fail(
        fmt::format("state was saved with a smoothing factor of {} but this run is configured with {} — resuming "
                    "continues the same strategy, so the document must not have changed",
                    text::plain_float(alpha), text::plain_float(configured.alpha_)));
  EmaState k = configured;
  k.value_ = value;
  return k;
}

}  // namespace kavora::indicators
