/*
 * Builds, saves and restores the exp and log nodes; create and the constructor share one base
 * check, the first returning its failure and the second stopping on it.
 */
#include "indicators/operators/exp_log.hpp"

#include <string>

#include "runtime/state.hpp"
#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::indicators {

namespace {

Status base_check(const char* name, double base) {
  // Compares the text, not the pointers; any name but exp's gets log's description.
  const NodeDescription& node = std::string_view(name) == ExpOp::kName ? kExpNode : kLogNode;
  return check_params(node, {base});
}

double checked_base(const char* name, double base) {
  auto s = base_check(name, base);
  if (!s) stop(std::move(s).error());
  return base;
}

}  // namespace

Status exp_check(double base) { return base_check(ExpOp::kName, base); }
Status log_check(double base) { return base_check(LogOp::kName, base); }

// base_ is declared before factor_, so a refused base stops before prepare sees it.
template <class In, class Op>
ExpLog<In, Op>::ExpLog(Source source, double base)
    : source_(std::move(source)), base_(checked_base(Op::kName, base)), factor_(Op::prepare(base)) {}

template <class In, class Op>
Result<ExpLog<In, Op>> ExpLog<In, Op>::create(Source source, double base) {
  KAVORA_TRY(base_check(Op::kName, base));
  return ExpLog(std::move(source), base);
}

template <class In, class Op>
Json ExpLog<In, Op>::save_state() const {
  // factor_ is left out because the constructor derives it from base_.
  Json j = Json::object();
  j["source"] = source_.save_state();
  j["base"] = json::from_f64(base_);
  j["value"] = runtime::state::save(value_);
  return j;
}

template <class In, class Op>
Status ExpLog<In, Op>::load_state(const Json& doc) {
  auto l = runtime::state::Loader::open(doc);
  if (!l) return fail(std::move(l).error());
  KAVORA_TRY(l->child("source", source_));
  // Only the JSON form of base_ is handed over, so a load leaves base_ and factor_ as built.
  KAVORA_TRY(l->param("base", json::from_f64(base_)));
  return l->field("value", value_);
}

}  // namespace kavora::indicators

KAVORA_INSTANTIATE_NODES(ExpLog, ExpOp)
KAVORA_INSTANTIATE_NODES(ExpLog, LogOp)
