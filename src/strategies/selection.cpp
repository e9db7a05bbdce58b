#include "strategies/selection.hpp"

#include <algorithm>
#include <bit>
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

// The ranking order of one direction as an integer key: numbers by score
// (0.0 and -0.0 equal), descending when `highest`, and every NaN last.
inline std::uint64_t rank_key(double score, bool highest) noexcept {
  if (std::isnan(score)) return UINT64_MAX;
  const auto bits = std::bit_cast<std::uint64_t>(score == 0.0 ? 0.0 : score);
  // The numbers' order as unsigned integers; the largest key a number takes
  // (-inf's when highest, +inf's else) lies below UINT64_MAX.
  const std::uint64_t up = (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  return highest ? ~up : up;
}

// Makes the compiler forget what it knows of a value, so that it cannot
// branch on one comparison to skip another it would infer from it and keeps
// both as data: on scores that move every bar a branch is a guess the
// processor loses half the time.
#define KAVORA_OPAQUE(...) asm("" : __VA_ARGS__)

// The k-th smallest (from 0) of the n values at `a`, with `b` room for n
// more; both are left in any order. A quickselect whose partition takes no
// branch on the values: each value is written both after the smaller ones
// and before the larger ones, and the side it belongs to keeps it. Values
// equal to the pivot drop out, counted, so every round shrinks the range;
// a range that shrinks slowly goes to std::nth_element, and a short one is
// settled by counting.
std::uint64_t kth_smallest(std::uint64_t* a, std::uint64_t* b, std::size_t n, std::size_t k) {
  constexpr std::size_t kCounted = 8;
  for (int rounds = 0; n > kCounted; ++rounds) {
    if (rounds == 64) {
      std::nth_element(a, a + k, a + n);
      return a[k];
    }
    const std::uint64_t x = a[0], y = a[n / 2], z = a[n - 1];
    const std::uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    std::size_t lo = 0, hi = n - 1;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t v = a[i];
      b[lo] = v;
      b[hi] = v;
      std::uint64_t p = pivot;
      lo += v < p ? 1 : 0;
      KAVORA_OPAQUE("+r"(p));
      hi -= v > p ? 1 : 0;
    }
    // b[0, lo) below the pivot, b(hi, n) above it, hi - lo + 1 equal to it.
    if (k < lo) {
      n = lo;
    } else if (k <= hi) {
      return pivot;
    } else {
      b += hi + 1;
      k -= hi + 1;
      n -= hi + 1;
    }
    std::swap(a, b);
  }
  // The smallest value with more than k values at or below it.
  std::uint64_t best = UINT64_MAX;
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t v = a[i];
    std::size_t at_or_below = 0;
    for (std::size_t j = 0; j < n; ++j) at_or_below += a[j] <= v ? 1 : 0;
    best = at_or_below > k && v < best ? v : best;
  }
  return best;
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

void ranked_take_flat(std::vector<Scored>& list, std::uint64_t k, bool highest, std::vector<std::uint64_t>& scratch) {
  const std::size_t n = list.size();
  if (k >= n) return;
  if (k == 0) {
    list.clear();
    return;
  }
  // The ranking order by score as integer keys; the edge is the k-th
  // smallest key. Every member below it is taken, and of those at it (one,
  // unless scores tie there) as many as there is room for, by rank.
  scratch.resize(3 * n);
  std::uint64_t* const key = scratch.data();
  std::uint64_t* const work = key + n;
  for (std::size_t i = 0; i < n; ++i) work[i] = key[i] = rank_key(list[i].score, highest);
  const std::uint64_t edge = kth_smallest(work, work + n, n, k - 1);
  std::size_t below = 0, at = 0;
  std::uint64_t e = edge;
  for (std::size_t i = 0; i < n; ++i) {
    below += key[i] < e ? 1 : 0;
    KAVORA_OPAQUE("+r"(e));
    at += key[i] == e ? 1 : 0;
  }
  const std::size_t room = k - below;  // at least 1, at most `at`
  std::uint64_t last_rank = UINT64_MAX;
  if (at > room) {
    std::size_t m = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (key[i] == edge) work[m++] = list[i].rank;
    last_rank = kth_smallest(work, work + m, m, room - 1);
  }
  // Kept in place without a branch on the keys: every member is written at
  // the next free place, which moves on only past a member taken.
  std::size_t out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    std::size_t taken = (key[i] < edge) | ((key[i] == edge) & (list[i].rank <= last_rank)) ? 1 : 0;
    KAVORA_OPAQUE("+r"(taken));
    list[out] = list[i];
    out += taken;
  }
  list.resize(out);
}
#undef KAVORA_OPAQUE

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
  ranked_take_flat(out.longs, longs_, true, out.scratch);
  ranked_take_flat(out.shorts, shorts_, false, out.scratch);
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
  ranked_take_flat(out.longs, quantile_count(long_q_, out.longs.size()), true, out.scratch);
  ranked_take_flat(out.shorts, quantile_count(short_q_, out.shorts.size()), false, out.scratch);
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
