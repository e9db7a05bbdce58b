#include "spec/trailing/metric_node.hpp"

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "indicators/node/window_size.hpp"
#include "runtime/chain.hpp"
#include "spec/shape/shape.hpp"
#include "spec/text/convert.hpp"
#include "trailing/engine.hpp"
#include "trailing/metrics.hpp"
#include "util/stop.hpp"

namespace kavora::spec::trailing {

namespace {

namespace tr = kavora::trailing;

// A whole embedded document.
class EmbeddedDocument final : public AnyStrategyRef::Document {
 public:
  explicit EmbeddedDocument(StrategySpec spec) : spec_(std::move(spec)) {}
  std::unique_ptr<Document> clone() const override { return std::make_unique<EmbeddedDocument>(spec_); }
  std::string debug() const override {
    const std::string_view variant = spec_.single()                         ? "Single"
                                     : spec_.kind() == DocumentKind::Pairs  ? "Pairs"
                                     : spec_.kind() == DocumentKind::Basket ? "Basket"
                                                                            : "Multi";
    const std::string inner = spec_.single() ? spec_.single()->debug() : spec_.other()->debug();
    return fmt::format("{}({})", variant, inner);
  }
  const StrategySpec& spec() const noexcept { return spec_; }

 private:
  StrategySpec spec_;
};

Result<AnyStrategyRef> embedded(StrategySpec spec) {
  return AnyStrategyRef(std::make_unique<EmbeddedDocument>(std::move(spec)));
}

// The reader is installed when this file is linked, which the builder's
// trailing arms guarantee.
const bool kEmbeddedReaderInstalled = (AnyStrategyRef::install_reader(&read_embedded), true);

// The recipe of the embedded run, immutable and shared by the node and its copies.
struct MetricRecipe {
  market::Symbol symbol;
  StrategySpec doc;
  market::SchemaPtr schema;
  std::uint64_t period;
  double risk_free_rate;
  double bars_per_year;
  MetricKind kind;

  Result<std::unique_ptr<tr::TrailingMetric>> operator()() const {
    auto built = doc.try_build(schema, std::nullopt, tr::kEngineEquity);
    if (!built) return fail(std::move(built).error());
    std::unique_ptr<strategy::Strategy> boxed = std::move(*built);
    auto engine = tr::make_engine(std::move(boxed), symbol);
    const auto p = static_cast<std::size_t>(period);
    switch (kind) {
      case MetricKind::Sharpe: return tr::sharpe(std::move(engine), p, bars_per_year, risk_free_rate);
      case MetricKind::Sortino: return tr::sortino(std::move(engine), p, bars_per_year, risk_free_rate);
      case MetricKind::Volatility: return tr::volatility(std::move(engine), p, bars_per_year);
      case MetricKind::MaxDrawdown: return tr::max_drawdown(std::move(engine), p);
      case MetricKind::Calmar: return tr::calmar(std::move(engine), p, bars_per_year);
    }
    return fail("unknown trailing metric");
  }

  std::unique_ptr<tr::TrailingMetric> rebuild() const {
    auto m = (*this)();
    if (!m) stop(fmt::format("trailing metric rebuild failed after a successful first build: {}", m.error()));
    return std::move(*m);
  }
};

// The node: the shared recipe and the current metric. A copy is built
// afresh from the recipe and loads the current metric's state, so a copy
// (and a batch, which runs on one) continues where this node stands.
class RebuildIndicator {
 public:
  using Input = snapshot::Snapshot;
  using Output = double;

  RebuildIndicator(std::shared_ptr<const MetricRecipe> recipe, std::unique_ptr<tr::TrailingMetric> inner)
      : recipe_(std::move(recipe)), inner_(std::move(inner)) {}
  RebuildIndicator(const RebuildIndicator& o) : recipe_(o.recipe_), inner_(recipe_->rebuild()) {
    if (auto st = inner_->load_state(o.inner_->save_state()); !st)
      stop(fmt::format("trailing metric copy could not load its state: {}", st.error()));
  }
  RebuildIndicator(RebuildIndicator&&) noexcept = default;
  RebuildIndicator& operator=(RebuildIndicator&&) noexcept = default;
  RebuildIndicator& operator=(const RebuildIndicator& o) {
    if (this != &o) *this = RebuildIndicator(o);
    return *this;
  }

  std::optional<double> update(const snapshot::Snapshot& bar) { return inner_->update(bar); }
  std::optional<double> value() const { return inner_->value(); }
  bool is_ready() const { return inner_->is_ready(); }
  Count warm_up_bars() const { return inner_->warm_up_bars(); }
  Count unstable_bars() const { return inner_->unstable_bars(); }
  Count stable_bars() const { return inner_->stable_bars(); }
  void reset() { inner_->reset(); }
  Json save_state() const { return inner_->save_state(); }
  Status load_state(const Json& state) { return inner_->load_state(state); }

 private:
  std::shared_ptr<const MetricRecipe> recipe_;
  std::unique_ptr<tr::TrailingMetric> inner_;
};

// The symbol an embedded run gives to entries that name none: the one
// symbol of a single-asset or preset root, or of a pairs document's left
// root; else the empty symbol (the shape's builder reports a missing one).
market::Symbol run_symbol(const StrategySpec& doc) {
  if (const StrategyRef* single = doc.single()) {
    auto s = single->root().sole_symbol(RootKey::kRoot, "embedded");
    return s ? market::symbol(*s) : market::symbol("");
  }
  if (doc.kind() == DocumentKind::Pairs) {
    const auto roots = doc.other()->roots();
    if (!roots.empty()) {
      auto s = roots.front()->sole_symbol(RootKey::kLeft, "embedded");
      if (s) return market::symbol(*s);
    }
  }
  return market::symbol("");
}

}  // namespace

Result<AnyStrategyRef> read_embedded(YamlValue value) {
  (void)kEmbeddedReaderInstalled;
  auto spec = read_strategy_value(std::move(value));
  if (!spec) return fail(std::move(spec).error());
  return embedded(std::move(*spec));
}

const StrategySpec* embedded_spec(const AnyStrategyRef& ref) noexcept {
  const auto* doc = dynamic_cast<const EmbeddedDocument*>(&ref.document());
  return doc ? &doc->spec() : nullptr;
}

Result<runtime::AnyChain> build(MetricKind kind, const AnyStrategyRef& doc, std::uint64_t period,
                                const market::SchemaPtr& schema, double risk_free_rate, double bars_per_year) {
  const StrategySpec* spec = embedded_spec(doc);
  std::optional<AnyStrategyRef> read_now;
  if (!spec) {
    // A value kept unread (while another reader was installed) is read now.
    const auto* kept = dynamic_cast<const KeptStrategyValue*>(&doc.document());
    if (!kept) return fail("the embedded strategy document was not read");
    auto r = read_embedded(kept->value());
    if (!r) return fail(std::move(r).error());
    read_now.emplace(std::move(*r));
    spec = embedded_spec(*read_now);
  }
  // The window of returns (or marks) is refused before anything is allocated.
  if (!indicators::window_fits(sat_add(period, std::uint64_t{1}), sizeof(double)))
    return fail(
        fmt::format("window period {} is too large: its window would need more memory than this machine has", period));
  auto recipe = std::make_shared<const MetricRecipe>(
      MetricRecipe{run_symbol(*spec), *spec, schema, period, risk_free_rate, bars_per_year, kind});
  auto first = (*recipe)();
  if (!first) return fail(std::move(first).error());
  return runtime::chain::any(RebuildIndicator(std::move(recipe), std::move(*first)));
}

}  // namespace kavora::spec::trailing
