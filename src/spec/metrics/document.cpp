/*
 * Writes a metrics value as JSON. The sections with a field table go through one generic writer,
 * driven by for_each_section; the montecarlo section has no table, so its keys are spelled out by
 * hand and a new field there must be added here as well.
 */
#include "spec/metrics/document.hpp"

#include "spec/metrics/fields.hpp"

namespace kavora::spec {

namespace {

// The member's type picks the branch at compile time: plain reals and counts are always written,
// optional ones only when set. A drawdown section of a run without drawdowns thus has "count" 0
// but no "avg" key.
template <class S, std::size_t N>
Json section_json(const S& s, const std::array<fields::Field<S>, N>& table) {
  Json out = Json::object();
  for (const auto& f : table) {
    std::visit(
        [&](auto member) {
          const auto& v = s.*member;
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, double>) {
            out[std::string(f.name)] = json::from_f64(v);
          } else if constexpr (std::is_same_v<V, Count>) {
            out[std::string(f.name)] = v;
          } else if constexpr (std::is_same_v<V, OptReal>) {
            // An optional real that is set but not finite keeps its key, with null as its value;
            // only an unset one loses the key.
            if (v) out[std::string(f.name)] = json::from_f64(*v);
          } else {
            if (v) out[std::string(f.name)] = *v;
          }
        },
        f.member);
  }
  return out;
}

void opt_real(Json& obj, const char* key, const OptReal& v) {
  if (v) obj[key] = json::from_f64(*v);
}

Json montecarlo_json(const McSection& mc) {
  Json metrics = Json::array();
  for (const auto& m : mc.metrics) {
    Json o = Json::object();
    o["name"] = m.name;
    opt_real(o, "observed", m.observed);
    opt_real(o, "ci_lower", m.ci_lower);
    opt_real(o, "ci_upper", m.ci_upper);
    opt_real(o, "std_error", m.std_error);
    opt_real(o, "p_value_rerun", m.p_value_rerun);
    metrics.push_back(std::move(o));
  }
  Json out = Json::object();
  out["permutations"] = mc.permutations;
  out["scheme"] = mc.scheme;
  out["seed"] = mc.seed;
  out["ci_level"] = json::from_f64(mc.ci_level);
  out["metrics"] = std::move(metrics);
  return out;
}

}  // namespace

Json to_json(const Metrics& m) {
  Json out = Json::object();
  fields::for_each_section(&m, [&](std::string_view key, const auto& table, const auto* section) {
    // The pointer is null when the costs are absent, and then no key is written, not an empty
    // object.
    if (section) out[std::string(key)] = section_json(*section, table);
  });
  if (m.montecarlo) out["montecarlo"] = montecarlo_json(*m.montecarlo);
  return out;
}

}  // namespace kavora::spec
