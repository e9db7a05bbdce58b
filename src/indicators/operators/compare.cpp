#include "indicators/operators/compare.hpp"

namespace kavora::indicators {

Json tolerance_to_json(const Tolerance& t) {
  Json j = Json::object();
  j["abs"] = json::from_f64(t.abs);
  j["rel"] = json::from_f64(t.rel);
  return j;
}

Result<Tolerance> tolerance_from_json(const Json& j) {
  auto rec = json::Record::open(j, "Tolerance", {"abs", "rel"});
  if (!rec) return fail(std::move(rec).error());
  Tolerance t;
  double* slots[2] = {&t.abs, &t.rel};
  for (std::size_t i = 0; i < 2; ++i) {
    auto m = rec->require(i);
    if (!m) return fail(std::move(m).error());
    auto v = json::to_f64_or_nan(**m);
    if (!v) return fail(std::move(v).error());
    *slots[i] = *v;
  }
  return t;
}

}  // namespace kavora::indicators

#define KAVORA_COMPARE_INSTANTIATE(I) \
  KAVORA_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, I) KAVORA_LEVEL_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, I)
KAVORA_FOR_EACH_ROOT(KAVORA_COMPARE_INSTANTIATE)
KAVORA_STR_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, ::kavora::snapshot::Snapshot)
KAVORA_STR_COMPARE_NODES(KAVORA_INSTANTIATE_NODE, ::kavora::market::Atom)
