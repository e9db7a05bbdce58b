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

// Whether pair (a, sa) comes before pair (b, sb) in the ranking order.
bool ranks_before(double a, const Symbol& sa, double b, const Symbol& sb, bool highest) noexcept {
  const bool a_nan = std::isnan(a), b_nan = std::isnan(b);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a != b) return highest ? a > b : a < b;
  return sa < sb;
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
    return ranks_before(a.score, *a.symbol, b.score, *b.symbol, highest);
  };
  const auto kth = pairs.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(pairs.begin(), kth, pairs.end(), before);
  out.reserve(k);
  for (auto it = pairs.begin(); it != kth; ++it) out.insert(*it->symbol);
  return out;
}

void ranked_take_flat(std::vector<Scored>& list, std::uint64_t k, bool highest) {
  if (k >= list.size()) return;
  const auto kth = list.begin() + static_cast<std::ptrdiff_t>(k);
  std::nth_element(list.begin(), kth, list.end(), [highest](const Scored& a, const Scored& b) {
    return ranks_before(a.score, *a.symbol, b.score, *b.symbol, highest);
  });
  list.erase(kth, list.end());
}

bool Selection::select_flat(std::span<const Scored>, FlatSides&) const { return false; }

bool Nothing::select_flat(std::span<const Scored>, FlatSides& out) const {
  out.longs.clear();
  out.shorts.clear();
  return true;
}

bool Everything::select_flat(std::span<const Scored> scored, FlatSides& out) const {
  out.longs.assign(scored.begin(), scored.end());
  out.shorts.assign(scored.begin(), scored.end());
  return true;
}

bool TopBottom::select_flat(std::span<const Scored> scored, FlatSides& out) const {
  if (!of_.select_flat(scored, out)) return false;
  ranked_take_flat(out.longs, longs_, true);
  ranked_take_flat(out.shorts, shorts_, false);
  return true;
}

bool Threshold::select_flat(std::span<const Scored> scored, FlatSides& out) const {
  if (!of_.select_flat(scored, out)) return false;
  std::erase_if(out.longs, [&](const Scored& x) { return !(x.score >= long_min_); });
  std::erase_if(out.shorts, [&](const Scored& x) { return !(x.score <= short_max_); });
  return true;
}

bool Quantile::select_flat(std::span<const Scored> scored, FlatSides& out) const {
  if (!of_.select_flat(scored, out)) return false;
  ranked_take_flat(out.longs, quantile_count(long_q_, out.longs.size()), true);
  ranked_take_flat(out.shorts, quantile_count(short_q_, out.shorts.size()), false);
  return true;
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

ListedSymbols::ListedSymbols(const std::vector<Symbol>& symbols) {
  if (symbols.size() <= kScanned) return;
  table_.reserve(symbols.size());
  for (const Symbol& s : symbols) table_.try_emplace(s);
}

bool ListedSymbols::contains(const std::vector<Symbol>& symbols, const Symbol& s) const noexcept {
  if (symbols.size() <= kScanned) return std::find(symbols.begin(), symbols.end(), s) != symbols.end();
  return table_.contains(s);
}

bool AnyOf::admits(const Symbol& symbol) const { return listed_.contains(symbols_, symbol); }
bool AllOf::admits(const Symbol& symbol) const { return listed_.contains(symbols_, symbol); }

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
