// Building a portfolio document: names resolved, the initial equity split
// by the seed weights, every child built with its share, one weight-share
// chain per child from the weights template, the gate and the policy, all
// assembled by the engine's PortfolioBuilder.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include <fmt/format.h>

#include "runtime/any_chain.hpp"
#include "spec/builder/context.hpp"
#include "spec/expr/parse.hpp"
#include "spec/portfolio/document.hpp"
#include "spec/portfolio/weights.hpp"
#include "spec/single/document.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

// Given to the build context in place of a root series where there is no single one: for the gate
// and for children that are not a single strategy.
constexpr std::string_view kKindWord = "portfolio";

constexpr std::string_view kNonConstantWeights =
    "PortfolioSpec::build: `weights:` is a non-constant expression but `rebalance_on:` is omitted, so it would never "
    "be read — weight expressions are consulted only on a rebalance-fire, and the portfolio would run the "
    "equal-split seed and drift with P&L. Give it a cadence (`rebalance_on: !every 28`), or write "
    "`rebalance_on: !never` to state that the drift is intended";

// The resolved names, or the duplicate-name message listing every repeat.
Result<std::vector<std::string>> resolved_names(const std::vector<PortfolioChildSpec>& children) {
  // Collects every repeat before failing. The names a, b, a, a report "a", "a": the first use is
  // accepted and each later one is listed.
  std::vector<std::string> names;
  std::set<std::string> met;
  std::string repeats;
  for (std::size_t i = 0; i < children.size(); ++i) {
    names.push_back(children[i].resolved_name(i));
    if (met.insert(names.back()).second) continue;
    if (!repeats.empty()) repeats += ", ";
    repeats += text::debug_str(names.back());
  }
  if (!repeats.empty())
    return fail(
        fmt::format("duplicate child name(s) after defaulting: [{}] — every child's resolved `name:` (or the "
                    "auto-generated `child_<index>` fallback) must be unique across the portfolio",
                    repeats));
  return names;
}

// The bindings a child's weight template sees.
Result<params::ParamMap> child_bindings(const PortfolioChildSpec& child, std::size_t index) {
  params::ParamMap b;
  b.emplace("CHILD_INDEX", Json(static_cast<std::uint64_t>(index)));
  // Bound only when the document writes a name; the generated fallback name is not offered to the
  // template.
  if (child.name) b.emplace("CHILD_NAME", Json(*child.name));
  if (child.group) b.emplace("CHILD_GROUP", Json(*child.group));
  // Only a single strategy has one symbol to bind. If it cannot be determined, the build fails
  // whether or not the template uses SYM.
  if (const StrategyRef* single = child.strategy.spec().single()) {
    auto sym = single->root().sole_symbol(RootKey::kRoot, single->is_preset() ? "preset" : "single-asset");
    if (!sym) return fail(std::move(sym).error());
    b.emplace("SYM", Json(std::move(*sym)));
  }
  return b;
}

// A list of weights read by position must hold one entry per child.
Status enough_weights(const Json& weights, const std::vector<std::string>& names) {
  const auto shortest = portfolio::shortest_value_list(weights);
  // Only too few entries are refused: 2 weights for 3 children fail, 4 for 3 pass. No value list
  // at all means there is nothing to count.
  if (!shortest || *shortest >= names.size()) return {};
  std::string listed;
  for (const auto& name : names) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", name);
  return fail(
      fmt::format("`weights:` lists {} weight{} for {} children ({}) — write one weight per child, in the "
                  "order of `children:`",
                  *shortest, *shortest == 1 ? "" : "s", names.size(), listed));
}

// Keeps the larger of each count, so the portfolio waits for its slowest part: 20 followed by 50
// gives 50, and a later 30 changes nothing.
void take_counts(Count& stable, Count& warm, Count s, Count w) {
  stable = std::max(stable, s);
  warm = std::max(warm, w);
}

}  // namespace

Result<DynPortfolio> PortfolioSpec::try_build(const market::SchemaPtr& schema, std::optional<wallet::TradingCosts>,
                                              double initial_equity) const {
  KAVORA_TRY(check_initial_equity(initial_equity));
  if (children.empty()) return fail("PortfolioSpec::build: `children:` must have at least one entry");
  auto names = resolved_names(children);
  if (!names) return fail(std::move(names).error());
  // Has to precede the weight loop below, which picks an entry of the list by child index.
  if (weights) KAVORA_TRY(enough_weights(weights->tree(), *names));
  // Without a gate, constant weights still take effect through the seed split below. Writing
  // `!never` sets `rebalance_on`, so it passes this test.
  if (weights && !rebalance_on && !portfolio::is_constant_weights(weights->tree()))
    return fail(std::string(kNonConstantWeights));

  // The seed weights split the equity; every child must get some of it.
  const std::size_t n = children.size();
  // Starts as an equal split and stays so when the weights cannot be read as literal numbers.
  std::vector<double> seed(n, 1.0);
  if (weights)
    if (auto literal = portfolio::literal_weights(weights->tree(), n)) seed = std::move(*literal);
  double total = 0.0;
  for (double w : seed) total += w;
  std::vector<double> equity(n);
  for (std::size_t i = 0; i < n; ++i) {
    // Weights 3 and 1 with 10000 give a total of 4 and shares of 7500 and 2500. A total that is
    // not positive, such as 0 and 0, falls back to 5000 each, which also avoids dividing by zero.
    equity[i] = total > 0.0 ? (seed[i] * initial_equity) / total : initial_equity / static_cast<double>(n);
    // Written as a negated comparison so that a NaN is refused along with zero and negative
    // shares. Weights 1 and 0 fail here for the second child.
    if (!(equity[i] > 0.0))
      return fail(fmt::format("PortfolioSpec::build: child `{}` has weight {} and no capital to trade", (*names)[i],
                              text::plain_float(seed[i])));
  }

  const shadow::Book agg_book(initial_equity);
  Count stable = 0;
  Count warm = 0;
  std::vector<std::unique_ptr<RunnableStrategy>> built;
  built.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The child is built as if its share were its whole initial equity.
    auto child = children[i].strategy.spec().try_build(schema, std::nullopt, equity[i]);
    if (!child) return fail(std::move(child).error());
    take_counts(stable, warm, (*child)->stable_bars(), (*child)->warm_up_bars());
    built.push_back(std::move(*child));
  }

  std::vector<strategies::RealChain> shares;
  if (weights) {
    for (std::size_t i = 0; i < n; ++i) {
      auto bindings = child_bindings(children[i], i);
      if (!bindings) return fail(std::move(bindings).error());
      const auto template_failure = [&](const std::string& why) {
        return fmt::format("PortfolioSpec::build: weight_share template failed for child '{}' (index {}): {}",
                           (*names)[i], i, why);
      };
      // The order matters: the child's own entry is picked from a value list first, then the slots
      // are filled, and only the finished tree is parsed. Failures of filling and parsing are
      // wrapped with the child's name and index.
      auto filled = slots::substitute(portfolio::rewrite_value_list_by_index(weights->tree(), i), *bindings);
      if (!filled) return fail(template_failure(filled.error().render()));
      auto node = expr::node_from_json(*filled);
      if (!node) return fail(template_failure(node.error()));
      const StrategyRef* single = children[i].strategy.spec().single();
      // A single strategy lends its root as the default series for its weight expression; other
      // children have no one series to lend.
      const BlessedSeries series =
          single ? BlessedSeries{std::nullopt, &single->root()} : BlessedSeries{std::string(kKindWord), nullptr};
      // The weight chain reads the book the child itself has, if it has one; otherwise it gets a
      // new book opened with the child's share.
      const std::optional<shadow::Book> own = built[i]->own_book();
      const BuildContext ctx{shadow::Position(), own ? *own : shadow::Book(equity[i]), agg_book, schema, series};
      auto chain = node->try_build(ctx);
      if (!chain) return fail(std::move(chain).error());
      auto real = std::move(*chain).into_real();
      if (!real) return fail(std::move(real).error());
      // Weight chains and the gate count towards the warm-up as well as the children.
      take_counts(stable, warm, real->stable_bars(), real->warm_up_bars());
      shares.push_back(std::move(*real));
    }
  }

  std::optional<strategies::BoolChain> gate;
  if (rebalance_on) {
    // The gate judges the whole portfolio, so the aggregate book also fills the place where a
    // weight chain has the child's book.
    const BuildContext ctx{shadow::Position(), agg_book, agg_book, schema,
                           BlessedSeries{std::string(kKindWord), nullptr}};
    auto chain = rebalance_on->try_build(ctx);
    if (!chain) return fail(std::move(chain).error());
    auto b = std::move(*chain).into_bool();
    if (!b) return fail(std::move(b).error());
    take_counts(stable, warm, b->stable_bars(), b->warm_up_bars());
    gate.emplace(std::move(*b));
  }

  kavora::portfolio::PortfolioBuilder builder;
  for (std::size_t i = 0; i < n; ++i) {
    // Read in a statement of its own, before the next line moves `built[i]` away.
    std::vector<std::string> symbols = built[i]->traded_symbols().value_or(std::vector<std::string>{});
    builder = std::move(builder).add_child((*names)[i], std::move(built[i]), std::move(symbols));
  }
  if (weights) {
    // Takes the split equity, not the raw weights, so the equal fallback for a total of zero is
    // already in it.
    builder = std::move(builder).weight_policy(std::make_unique<kavora::portfolio::Fixed>(equity));
    builder = std::move(builder).weight_shares(std::move(shares));
  } else {
    // Matches the seed, which is all ones when there are no weights.
    builder = std::move(builder).weight_policy(std::make_unique<kavora::portfolio::EqualWeight>());
  }
  if (gate) builder = std::move(builder).rebalance_on(std::move(*gate));
  if (rebalance_policy == RebalancePolicySpec::LargestFirst)
    builder = std::move(builder).position_rebalancer(std::make_unique<kavora::portfolio::LargestFirst>());
  else
    builder = std::move(builder).position_rebalancer(std::make_unique<kavora::portfolio::Proportional>());
  // The equity passed here is the amount `agg_book` was opened with; the two have to agree.
  builder = std::move(builder).with_initial_equity(initial_equity).with_book(agg_book);
  return DynPortfolio(std::move(builder).build(), stable, warm);
}

std::vector<wallet::Units> DynPortfolio::owned_positions() const {
  // The keys are views taken from the ledgers' symbols, so the map is both filled and read inside
  // the one `with` call. Its order puts the result in symbol text order.
  std::map<std::string_view, std::pair<market::Symbol, double>> totals;
  return inner_.inner()->with(
      [&](kavora::portfolio::PortfolioInner& in) {
        for (const kavora::portfolio::Ledger& l : in.ledgers)
          for (const auto& [symbol, units] : l.positions) {
            // The first ledger holding a symbol creates a total of 0.0, and later ones find that
            // entry; the units are added in both cases.
            auto [it, fresh] = totals.try_emplace(symbol.view(), symbol, 0.0);
            it->second.second += units;
          }
        std::vector<wallet::Units> out;
        for (const auto& [text, entry] : totals)
          if (std::fabs(entry.second) > kavora::portfolio::kFlatUnits)
            out.push_back(wallet::Units{entry.first, entry.second});
        return out;
      },
      kavora::portfolio::kPortfolioPoisoned);
}

}  // namespace kavora::spec
