/*
 * Lists the node descriptions in one constant table and checks that table during compilation. A
 * repeated name or a description that breaks the rules of well_formed fails the build, so the
 * lookups can rely on both. node_catalogue gives a view of the table and find_node searches it by
 * name; neither needs any setup or changes anything.
 */
#include "indicators/catalogue.hpp"

#include "indicators/averages/ema.hpp"
#include "indicators/averages/hma.hpp"
#include "indicators/averages/rma.hpp"
#include "indicators/averages/sma.hpp"
#include "indicators/averages/wma.hpp"
#include "indicators/bands/bollinger.hpp"
#include "indicators/bands/donchian.hpp"
#include "indicators/bands/keltner.hpp"
#include "indicators/bar/ad_line.hpp"
#include "indicators/bar/mfi.hpp"
#include "indicators/bar/obv.hpp"
#include "indicators/bar/range_vol.hpp"
#include "indicators/bar/true_range.hpp"
#include "indicators/bar/vwap.hpp"
#include "indicators/control/bars_since.hpp"
#include "indicators/operators/exp_log.hpp"
#include "indicators/oscillators/cci.hpp"
#include "indicators/oscillators/macd.hpp"
#include "indicators/oscillators/rsi.hpp"
#include "indicators/oscillators/stochastic.hpp"
#include "indicators/oscillators/williams_r.hpp"
#include "indicators/stats/moments.hpp"
#include "indicators/stats/pairwise.hpp"
#include "indicators/stats/percentile.hpp"
#include "indicators/stats/stddev.hpp"
#include "indicators/stats/variance_ratio.hpp"
#include "indicators/trend/aroon.hpp"
#include "indicators/trend/dmi_adx.hpp"
#include "indicators/trend/linreg.hpp"
#include "indicators/trend/sar.hpp"

namespace kavora::indicators {

namespace {

// This order is the one callers of node_catalogue see. A node missing from the table can't be
// found by find_node, and the checks below don't cover it. Entries must point to constexpr
// descriptions, because the static asserts read through the pointers.
constexpr const NodeDescription* kCatalogue[] = {
    // moving averages
    &kSmaNode,
    &kEmaNode,
    &kRmaNode,
    &kWmaNode,
    &kHmaNode,
    // oscillators
    &kRsiNode,
    &kStdDevNode,
    &kCciNode,
    &kStochasticNode,
    &kStochRsiNode,
    &kWilliamsRNode,
    // macd
    &kMacdNode,
    // rolling statistics
    &kZScoreNode,
    &kSkewnessNode,
    &kKurtosisNode,
    &kPercentileNode,
    &kPercentileRankNode,
    &kCorrelationNode,
    &kCovarianceNode,
    &kBetaNode,
    &kVarianceRatioNode,
    // event timing
    &kBarsSinceHighNode,
    &kBarsSinceLowNode,
    // arithmetic operators
    &kLogNode,
    &kExpNode,
    // bar indicators
    &kAtrNode,
    &kMfiNode,
    &kVwapNode,
    &kTrueRangeNode,
    &kObvNode,
    &kAdNode,
    &kParkinsonNode,
    &kGarmanKlassNode,
    &kRogersSatchellNode,
    // trend / directional
    &kAdxNode,
    &kDmiNode,
    &kAroonNode,
    &kSarNode,
    // linear regression
    &kLinRegNode,
    // bands
    &kBollingerNode,
    &kKeltnerNode,
    &kDonchianNode,
};

// Compares each pair once by starting j after i. Uniqueness is what lets find_node return the
// first match.
constexpr bool names_unique() {
  for (std::size_t i = 0; i < std::size(kCatalogue); ++i)
    for (std::size_t j = i + 1; j < std::size(kCatalogue); ++j)
      if (kCatalogue[i]->name == kCatalogue[j]->name) return false;
  return true;
}

// Accepts ASCII lower-case letters, digits and underscores in any position: "stoch_2" passes,
// while "Rsi" and the empty string fail.
constexpr bool is_name(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  return true;
}

// Every description has a lower-case name, a category and a doc; its
// parameters have unique lower-case names and docs; a child's default names
// a node; a count or number default passes its own zero or sign check and
// is no less than the least count the languages take.
constexpr bool well_formed(const NodeDescription& d) {
  if (!is_name(d.name) || d.category.empty() || d.doc.empty()) return false;
  for (std::size_t i = 0; i < d.params.size(); ++i) {
    const ParamDescription& p = d.params[i];
    if (!is_name(p.name) || p.doc.empty()) return false;
    for (std::size_t j = i + 1; j < d.params.size(); ++j)
      if (d.params[j].name == p.name) return false;
    // A required child has no default to fall back on, so an empty one is accepted for it.
    if (p.kind == ParamKind::Child && !p.required && !is_name(p.child_default)) return false;
    if (p.kind != ParamKind::Child && !p.child_default.empty()) return false;
    const CheckKind k = p.check.kind;
    // These two check kinds belong to counts. Any other kind except None must sit on a number, as
    // the next tests enforce.
    const bool counted = k == CheckKind::NonZero || k == CheckKind::Window;
    if (counted && p.kind != ParamKind::Count) return false;
    if (!counted && k != CheckKind::None && p.kind != ParamKind::Number) return false;
    if (counted && p.check.message.empty()) return false;
    // The extra slots are added before the zero test: a default of 0 with one extra slot makes 1
    // and passes, while 0 with none fails.
    if (!p.required && counted && p.count_default + p.check.extra_slots == 0) return false;
    // Written as a negated comparison so that a NaN default fails too; `<= 0.0` would let it
    // through.
    if (!p.required && k == CheckKind::Positive && !(p.number_default > 0.0)) return false;
    // A window check must say how many bytes one slot takes; the period of vwap, for example,
    // gives 2 * sizeof(double).
    if (k == CheckKind::Window && p.check.slot_bytes == 0) return false;
    // A least of 0 means no lower bound. With a least of 2, an optional count defaulting to 1
    // fails, one defaulting to 2 passes, and a required count passes whatever its default field
    // holds.
    if (p.least != 0 && (p.kind != ParamKind::Count || (!p.required && p.count_default < p.least))) return false;
  }
  // An empty list of lines passes.
  for (std::string_view line : d.lines)
    if (!is_name(line)) return false;
  return true;
}

constexpr bool all_well_formed() {
  for (const NodeDescription* d : kCatalogue)
    if (!well_formed(*d)) return false;
  return true;
}

static_assert(names_unique(), "two nodes of the catalogue share a name");
static_assert(all_well_formed(), "a node description is malformed (see well_formed)");

}  // namespace

// The span refers to static storage, so it stays valid for the whole run.
std::span<const NodeDescription* const> node_catalogue() noexcept { return kCatalogue; }

// Scans the table for an exact, case-sensitive match: "vwap" is found, "VWAP" gives null, which
// callers must test for.
const NodeDescription* find_node(std::string_view name) noexcept {
  for (const NodeDescription* d : kCatalogue)
    if (d->name == name) return d;
  return nullptr;
}

}  // namespace kavora::indicators
