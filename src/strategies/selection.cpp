#include "strategies/selection.hpp"

#include <algorithm>
#include <cmath>

#include "util/sat.hpp"

namespace kavora::strategies {

namespace {

class FunctionRule final : public Selection {
 public:
  explicit FunctionRule(std::function<Sides(const ScoreMap&)> f) : f_(std::move(f)) {}
  Sides select(const ScoreMap& scores) const override { return f_(scores); }

 private:
  std::function<Sides(const ScoreMap&)> f_;
};

bool listed(const std::vector<Symbol>& list, const Symbol& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

PickMap Selection::pick(const ScoreMap& scores) const {
  Sides sides = select(scores);
  PickMap out;
  out.reserve(sides.longs.size() + sides.shorts.size());
  for (const Symbol& s : sides.shorts)
    if (!sides.longs.contains(s)) out.emplace(s, wallet::Side::Sell);
  for (const Symbol& s : sides.longs) out.emplace(s, wallet::Side::Buy);
  return out;
}

DynSelection::DynSelection() : rule_(std::make_shared<const Everything>()) {}

DynSelection DynSelection::from_function(std::function<Sides(const ScoreMap&)> f) {
  return DynSelection(std::shared_ptr<const Selection>(std::make_shared<const FunctionRule>(std::move(f))));
}

Sides Everything::select(const ScoreMap& scores) const {
  Sides out;
  out.longs.reserve(scores.size());
  for (const auto& [s, v] : scores) out.longs.insert(s);
  out.shorts = out.longs;
  return out;
}

SymbolSet ranked_take(const SymbolSet& candidates, const ScoreMap& scores, std::uint64_t k, bool highest) {
  struct Ranked {
    const Symbol* symbol;
    double score;
  };
  std::vector<Ranked> pairs;
  pairs.reserve(candidates.size());
  for (const Symbol& s : candidates)
    if (auto it = scores.find(s); it != scores.end()) pairs.push_back({&it->first, it->second});
  SymbolSet out;
  if (k >= pairs.size()) {
    out.reserve(pairs.size());
    for (const Ranked& p : pairs) out.insert(*p.symbol);
    return out;
  }
  const auto before = [highest](const Ranked& a, const Ranked& b) {
    const bool a_nan = std::isnan(a.score), b_nan = std::isnan(b.score);
    if (a_nan != b_nan) return b_nan;
    if (!a_nan && a.score != b.score) return highest ? a.score > b.score : a.score < b.score;
    return *a.symbol < *b.symbol;
  };
  const auto kth = pairs.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(pairs.begin(), kth, pairs.end(), before);
  out.reserve(k);
  for (auto it = pairs.begin(); it != kth; ++it) out.insert(*it->symbol);
  return out;
}

Sides TopBottom::select(const ScoreMap& scores) const {
  const Sides inner = of_.select(scores);
  return {ranked_take(inner.longs, scores, longs_, true), ranked_take(inner.shorts, scores, shorts_, false)};
}

Sides Threshold::select(const ScoreMap& scores) const {
  Sides inner = of_.select(scores);
  const auto keep = [&](SymbolSet& set, auto passes) {
    std::erase_if(set, [&](const Symbol& s) {
      auto it = scores.find(s);
      return it == scores.end() || !passes(it->second);
    });
  };
  keep(inner.longs, [&](double v) { return v >= long_min_; });
  keep(inner.shorts, [&](double v) { return v <= short_max_; });
  return inner;
}

std::uint64_t quantile_count(double q, std::size_t m) {
  if (!(q > 0.0)) return 0;
  return sat_cast<std::uint64_t>(std::ceil(q * static_cast<double>(m)));
}

Sides Quantile::select(const ScoreMap& scores) const {
  const Sides inner = of_.select(scores);
  return {ranked_take(inner.longs, scores, quantile_count(long_q_, inner.longs.size()), true),
          ranked_take(inner.shorts, scores, quantile_count(short_q_, inner.shorts.size()), false)};
}

bool AnyOf::admits(const Symbol& symbol) const { return listed(symbols_, symbol); }
bool AllOf::admits(const Symbol& symbol) const { return listed(symbols_, symbol); }

UniversePtr floating_universe() {
  static const UniversePtr f = std::make_shared<const Floating>();
  return f;
}

std::vector<Symbol> symbols_of(std::span<const std::string> names) {
  std::vector<Symbol> out;
  out.reserve(names.size());
  for (const std::string& n : names) out.push_back(market::symbol(n));
  return out;
}

}  // namespace kavora::strategies
