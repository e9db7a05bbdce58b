// Selection rules, ranked_take's total order, and the universes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "node_fixtures.hpp"
#include "strategies/selection.hpp"

namespace kavora::strategies {
namespace {

using wallet::Side;
using Names = std::vector<std::string>;

// A name given twice would keep its first score, since emplace does not overwrite, so the lists
// passed in name each symbol once.
ScoreMap scores_of(std::initializer_list<std::pair<const char*, double>> xs) {
  ScoreMap m;
  for (const auto& [n, v] : xs) m.emplace(Symbol(n), v);
  return m;
}

// Puts a set's names in byte order, so a test can compare them with a literal list whatever order
// the set iterates in. The expected list must itself be written in that order.
Names sorted(const SymbolSet& s) {
  Names out;
  for (const Symbol& x : s) out.push_back(x.text());
  std::sort(out.begin(), out.end());
  return out;
}

std::map<std::string, Side> picks(const PickMap& p) {
  std::map<std::string, Side> out;
  for (const auto& [s, side] : p) out.emplace(s.text(), side);
  return out;
}

// BTC and DOT tie in the middle, so taking two from either end cuts through the tie and the name
// has to decide.
const ScoreMap kFour = scores_of({{"ADA", 1.0}, {"BTC", 2.0}, {"DOT", 2.0}, {"ETH", 3.0}});

TEST(Selection, RuleTable) {
  const double nan = testing::kNaN;
  const ScoreMap with_nan = scores_of({{"ADA", nan}, {"BTC", 1.0}});
  ScoreMap ten, five, hundred;
  // Each score equals the number in the name, so the expected members can be read off: the top
  // three of ten are S7, S8 and S9.
  for (int i = 0; i < 10; ++i) ten.emplace(Symbol("S" + std::to_string(i)), i);
  for (int i = 0; i < 5; ++i) five.emplace(Symbol("S" + std::to_string(i)), i);
  for (int i = 0; i < 100; ++i) hundred.emplace(Symbol("S" + std::to_string(i)), i);
  // The NaN counts towards the size a quantile is taken of. The short side shows it: a fraction of
  // 1.0 gives 4, where counting just the numbers would give 3. The long side gives 2 either way,
  // as both 0.5 * 4 and 0.5 * 3 round up to 2.
  const ScoreMap four_nan = scores_of({{"A", 1.0}, {"B", 2.0}, {"C", 3.0}, {"D", nan}});
  struct Case {
    const char* what;
    DynSelection rule;
    const ScoreMap* scores;
    // Sizes are compared for every row. A row that leaves its names empty but has a nonzero size,
    // such as the quantile of 100, checks the count alone.
    std::size_t longs, shorts;      // sizes
    Names long_names, short_names;  // checked when non-empty
  };
  const ScoreMap empty;
  // In "tie by name" the longs are ETH at 3.0, then BTC ahead of DOT by name; the shorts are ADA
  // at 1.0, then BTC again, so one symbol may stand on both sides. Fractions round up: 0.25 of 10
  // is 2.5 and takes 3. A NaN bound or fraction selects nothing, while a NaN score can still be
  // taken by rank once the numbers run out.
  const std::vector<Case> cases = {
      {"empty map", TopBottom(Everything(), 2, 2), &empty, 0, 0, {}, {}},
      {"empty map quantile", Quantile(Everything(), 1.0, 1.0), &empty, 0, 0, {}, {}},
      {"tie by name", TopBottom(Everything(), 2, 2), &kFour, 2, 2, {"BTC", "ETH"}, {"ADA", "BTC"}},
      {"more than scored", TopBottom(Everything(), 3, 0), &with_nan, 2, 0, {"ADA", "BTC"}, {}},
      {"NaN last, highest", TopBottom(Everything(), 1, 1), &with_nan, 1, 1, {"BTC"}, {"BTC"}},
      {"NaN last, both of two", TopBottom(Everything(), 2, 0), &with_nan, 2, 0, {"ADA", "BTC"}, {}},
      {"threshold inclusive",
       Threshold(Everything(), 2.0, 2.0),
       &kFour,
       3,
       3,
       {"BTC", "DOT", "ETH"},
       {"ADA", "BTC", "DOT"}},
      {"threshold NaN score", Threshold(Everything(), -1e300, 1e300), &with_nan, 1, 1, {"BTC"}, {"BTC"}},
      {"threshold NaN bound", Threshold(Everything(), nan, nan), &kFour, 0, 0, {}, {}},
      {"quantile 0.25 of 10", Quantile(Everything(), 0.25, 0.2), &ten, 3, 2, {"S7", "S8", "S9"}, {"S0", "S1"}},
      {"quantile 0.5 of 5", Quantile(Everything(), 0.5, 0.5), &five, 3, 3, {"S2", "S3", "S4"}, {"S0", "S1", "S2"}},
      {"quantile 0.07 of 100", Quantile(Everything(), 0.07, 0.07), &hundred, 8, 8, {}, {}},
      {"quantile none", Quantile(Everything(), 0.0, -1.0), &ten, 0, 0, {}, {}},
      {"quantile NaN", Quantile(Everything(), nan, nan), &ten, 0, 0, {}, {}},
      {"quantile all", Quantile(Everything(), 1.0, 7.5), &ten, 10, 10, {}, {}},
      {"quantile counts NaN in m", Quantile(Everything(), 0.5, 1.0), &four_nan, 2, 4, {"B", "C"}, {}},
      {"everything", Everything(), &kFour, 4, 4, {"ADA", "BTC", "DOT", "ETH"}, {"ADA", "BTC", "DOT", "ETH"}},
  };
  for (const Case& c : cases) {
    const Sides s = c.rule.select(*c.scores);
    EXPECT_EQ(s.longs.size(), c.longs) << c.what;
    EXPECT_EQ(s.shorts.size(), c.shorts) << c.what;
    if (!c.long_names.empty()) {
      EXPECT_EQ(sorted(s.longs), c.long_names) << c.what;
    }
    if (!c.short_names.empty()) {
      EXPECT_EQ(sorted(s.shorts), c.short_names) << c.what;
    }
    // The one-sided calls must agree with the matching half of select, so a change to one path has
    // to be carried to the other.
    EXPECT_EQ(sorted(c.rule.long_set(*c.scores)), sorted(s.longs)) << c.what;
    EXPECT_EQ(sorted(c.rule.short_set(*c.scores)), sorted(s.shorts)) << c.what;
  }
  // In doubles 0.07 * 100 comes out just above 7, so rounding up gives 8.
  EXPECT_EQ(quantile_count(0.07, 100), 8u);
  // A product too large for the count type must saturate, because converting an out-of-range
  // double to an integer is undefined. The count is not capped at the number of symbols here; the
  // rule does that, as 7.5 of ten selects ten.
  EXPECT_EQ(quantile_count(1e300, 100), kCountMax);
  EXPECT_EQ(quantile_count(testing::kInf, 1), kCountMax);
}

TEST(Selection, PickLongWinsAndNesting) {
  // BTC is on both sides and ends as a Buy; DOT is on neither and is absent.
  EXPECT_EQ(picks(DynSelection(TopBottom(Everything(), 2, 2)).pick(kFour)),
            (std::map<std::string, Side>{{"ADA", Side::Sell}, {"BTC", Side::Buy}, {"ETH", Side::Buy}}));
  // The size is checked first because the loop below would also pass on an empty result.
  EXPECT_EQ(picks(Everything().pick(kFour)).size(), 4u);
  for (const auto& [s, side] : Everything().pick(kFour)) EXPECT_EQ(side, Side::Buy) << s.text();
  EXPECT_TRUE(Nothing().pick(kFour).empty());
  EXPECT_TRUE(Everything().pick({}).empty());

  // Ranks only what passed each side's threshold.
  const ScoreMap m = scores_of({{"A", 0.9}, {"B", 0.2}, {"C", -0.1}, {"D", -0.7}, {"E", 0.5}, {"F", -0.5}});
  const TopBottom nested(Threshold(Everything(), 0.5, -0.5), 2, 2);
  EXPECT_EQ(sorted(nested.long_set(m)), (Names{"A", "E"}));
  EXPECT_EQ(sorted(nested.short_set(m)), (Names{"D", "F"}));
  const ScoreMap one_high = scores_of({{"A", 0.9}, {"B", 0.2}, {"C", 0.1}});
  // A alone reaches 0.5, so asking for two longs yields one; B is not brought back to fill the
  // place.
  EXPECT_EQ(sorted(nested.long_set(one_high)), (Names{"A"}));
  // Three levels deep: the top half of the top two of the threshold survivors.
  const Quantile deep(TopBottom(Threshold(Everything(), 0.0, 0.0), 2, 1), 0.5, 1.0);
  // A, E and B are at least 0.0, the top two are A and E, and half of two is one: A. On the short
  // side C, F and D pass, and the lowest one is D.
  EXPECT_EQ(sorted(deep.long_set(m)), (Names{"A"}));
  EXPECT_EQ(sorted(deep.short_set(m)), (Names{"D"}));

  // A function object is a rule, and nests like one.
  const DynSelection fn = DynSelection::from_function([](const ScoreMap& s) {
    Sides out;
    for (const auto& [k, v] : s)
      if (k.text().size() == 1) out.longs.insert(k);
    out.shorts = out.longs;
    return out;
  });
  const ScoreMap mixed = scores_of({{"A", 1.0}, {"BB", 5.0}, {"C", 2.0}});
  EXPECT_EQ(sorted(TopBottom(fn, 1, 1).long_set(mixed)), (Names{"C"}));
  EXPECT_EQ(picks(TopBottom(fn, 1, 1).pick(mixed)), (std::map<std::string, Side>{{"A", Side::Sell}, {"C", Side::Buy}}));
}

TEST(Selection, TiesFollowByteOrder) {
  for (const auto& [a, b] :
       std::vector<std::pair<const char*, const char*>>{{"AB", "ABC"}, {"ABC", "AC"}, {"Z", "a"}}) {
    const ScoreMap m = scores_of({{a, 1.0}, {b, 1.0}});
    const SymbolSet all = Everything().long_set(m);
    // The name that sorts first wins whether the highest or the lowest is wanted: the direction
    // flips the scores, not the tie-break.
    EXPECT_EQ(sorted(ranked_take(all, m, 1, true)), (Names{a}));
    EXPECT_EQ(sorted(ranked_take(all, m, 1, false)), (Names{a}));
  }
  // 0.0 and -0.0 tie.
  const ScoreMap z = scores_of({{"B", 0.0}, {"A", -0.0}});
  // Ordering by bit pattern would put 0.0 above -0.0 and pick B; comparing by value leaves the
  // choice to the name.
  EXPECT_EQ(sorted(ranked_take(Everything().long_set(z), z, 1, true)), (Names{"A"}));
  // Candidates without a score are dropped.
  SymbolSet cands = {Symbol("A"), Symbol("Q")};
  EXPECT_EQ(sorted(ranked_take(cands, z, 5, true)), (Names{"A"}));
}

// ranked_take equals the first k of a full sort by the total order.
TEST(Selection, RankedTakeMatchesFullSort) {
  // A fixed seed repeats the same draws on each run, so a reported trial number can be reproduced.
  std::uint64_t rng = 99;
  const auto next = [&] {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    // The low bits of this kind of generator repeat with short periods, and the draws below use
    // small remainders, so just the upper 31 bits are kept.
    return rng >> 33;
  };
  const double pool[] = {testing::kNaN, -testing::kInf, testing::kInf, -1.0, 0.0, -0.0, 1.0, 2.5, 1e-300};
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t n = next() % 40;
    ScoreMap m;
    for (std::size_t i = 0; i < n; ++i)
      m.emplace(Symbol("s" + std::to_string(next() % 60)), next() % 3 == 0 ? pool[next() % 9] : double(next() % 7));
    SymbolSet cands = Everything().long_set(m);
    // The reference list is built from the map alone, so this candidate must be dropped for the
    // two to match.
    cands.insert(Symbol("unscored"));
    for (const bool highest : {true, false}) {
      std::vector<std::pair<double, std::string>> all;
      for (const auto& [s, v] : m) all.emplace_back(v, s.text());
      std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        // NaN is settled before any numeric comparison, since it compares false with everything
        // and would break the strict ordering std::sort requires. A NaN goes last in both
        // directions, and two NaNs fall through to the name.
        if (an != bn) return bn;
        if (!an && a.first != b.first) return highest ? a.first > b.first : a.first < b.first;
        return a.second < b.second;
      });
      // Ranges from 0 to n + 2, which covers taking nothing and asking for more than there is.
      const std::uint64_t k = next() % (n + 3);
      Names want;
      for (std::size_t i = 0; i < all.size() && i < k; ++i) want.push_back(all[i].second);
      std::sort(want.begin(), want.end());
      EXPECT_EQ(sorted(ranked_take(cands, m, k, highest)), want) << "trial " << trial;
    }
  }
}

// The flat decision of a tree of named rules names the same members as the
// set decision; a tree over a function rule has no flat decision.
TEST(Selection, FlatDecisionMatchesTheSets) {
  std::uint64_t rng = 7;
  const auto next = [&] {
    rng = rng * 6364136223846793005ULL + 1442695040888963407ULL;
    return rng >> 33;
  };
  const double pool[] = {testing::kNaN, -testing::kInf, testing::kInf, -0.0, 0.0, 1e-300, 0.5};
  // The rule builder captures this by reference, so each trial must set it before building its
  // rule.
  std::uint64_t count_cap = 6;
  // A lambda cannot call itself by name, so it is handed itself as an argument. Depth 0 forces the
  // leaf rule, which ends the recursion.
  const auto random_rule = [&](auto&& self, int depth) -> DynSelection {
    const std::uint64_t kind = depth == 0 ? 0 : next() % 4;
    // Both run from -1.0 to 1.0 in quarters, the same grid as most scores, so thresholds often
    // equal a score exactly. As quantile fractions they also cover negative values and zero.
    const double a = static_cast<double>(next() % 9) / 4.0 - 1.0, b = static_cast<double>(next() % 9) / 4.0 - 1.0;
    switch (kind) {
      case 1: return TopBottom(self(self, depth - 1), next() % count_cap, next() % count_cap);
      case 2: return Threshold(self(self, depth - 1), a, b);
      case 3: return Quantile(self(self, depth - 1), a, b);
      default: return Everything();
    }
  };
  const auto flat_names = [](const std::vector<Scored>& side) {
    Names out;
    for (const Scored& x : side) out.push_back(x.symbol->text());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Shared by all trials, so members left over from an earlier one would show up as a mismatch.
  FlatSides flat;
  for (int trial = 0; trial < 500; ++trial) {
    ScoreMap m;
    // Small lists, then long ones (the ranking partitions those, ties and
    // NaN included).
    const bool small = trial < 400;
    count_cap = small ? 6 : 300;
    const std::size_t n = small ? next() % 30 : next() % 400;
    for (std::size_t i = 0; i < n; ++i)
      m.emplace(Symbol("s" + std::to_string(next() % (small ? 40 : 500))),
                next() % 4 == 0 ? pool[next() % 7] : static_cast<double>(next() % 9) / 4.0 - 1.0);
    std::vector<Scored> scored;
    // Each entry points at a key inside the map, so the map must outlive the list.
    for (const auto& [sym, v] : m) scored.push_back(Scored{&sym, v, 0, 0});
    // Ranks in symbol order, the list itself left in the map's order.
    std::vector<Scored*> by_symbol;
    // These pointers are into the list, which must not grow from here on, or a reallocation would
    // leave them dangling.
    for (Scored& x : scored) by_symbol.push_back(&x);
    std::sort(by_symbol.begin(), by_symbol.end(),
              [](const Scored* a, const Scored* b) { return *a->symbol < *b->symbol; });
    for (std::uint32_t r = 0; r < by_symbol.size(); ++r) by_symbol[r]->rank = r;
    const DynSelection rule = random_rule(random_rule, static_cast<int>(next() % 4));
    ASSERT_TRUE(rule.select_flat(scored, flat)) << "trial " << trial;
    const Sides sets = rule.select(m);
    EXPECT_EQ(flat_names(flat.longs), sorted(sets.longs)) << "trial " << trial;
    EXPECT_EQ(flat_names(flat.shorts), sorted(sets.shorts)) << "trial " << trial;
  }
  const DynSelection fn = DynSelection::from_function([](const ScoreMap&) { return Sides{}; });
  // Refusal depends on the rule and not on the scores: it comes even for an empty list, and from a
  // function nested under a named rule.
  EXPECT_FALSE(fn.select_flat({}, flat));
  EXPECT_FALSE(TopBottom(fn, 1, 1).select_flat({}, flat));
  EXPECT_TRUE(DynSelection(Nothing()).select_flat({}, flat));
  EXPECT_TRUE(flat.longs.empty() && flat.shorts.empty());
}

TEST(Selection, Universes) {
  const Floating f;
  EXPECT_TRUE(f.admits(Symbol("anything")));
  EXPECT_TRUE(f.required().empty());
  const AnyOf none({}), any({Symbol("A"), Symbol("B")});
  const AllOf all_none({}), all({Symbol("A"), Symbol("B"), Symbol("A")});
  // An empty list admits nothing, for either kind of universe; it does not mean no restriction.
  EXPECT_FALSE(none.admits(Symbol("A")));
  EXPECT_FALSE(all_none.admits(Symbol("A")));
  EXPECT_TRUE(any.admits(Symbol("B")));
  EXPECT_FALSE(any.admits(Symbol("C")));
  EXPECT_FALSE(any.admits(Symbol("a")));
  // AnyOf requires none of its symbols, whereas AllOf reports its whole list as required.
  EXPECT_TRUE(any.required().empty());
  ASSERT_EQ(all.required().size(), 3u);  // as built, duplicates included
  EXPECT_EQ(all.required()[2], Symbol("A"));
  EXPECT_TRUE(all.admits(Symbol("B")));
  // A long list admits the same way.
  std::vector<Symbol> many;
  for (int i = 0; i < 40; ++i) many.emplace_back("L" + std::to_string(i));
  const AnyOf any_many(many);
  const AllOf all_many(many);
  // The casts give both elements one type, which the braced list needs to deduce, and the calls
  // then go through the base class.
  for (const Universe* u : {static_cast<const Universe*>(&any_many), static_cast<const Universe*>(&all_many)}) {
    EXPECT_TRUE(u->admits(Symbol("L0")));
    EXPECT_TRUE(u->admits(Symbol("L39")));
    EXPECT_FALSE(u->admits(Symbol("L40")));
    EXPECT_FALSE(u->admits(Symbol("")));
  }
  EXPECT_EQ(all_many.required().size(), 40u);
  const std::string names[] = {"X", "Y"};
  EXPECT_EQ(symbols_of(names), (std::vector<Symbol>{Symbol("X"), Symbol("Y")}));
}

}  // namespace
}  // namespace kavora::strategies
