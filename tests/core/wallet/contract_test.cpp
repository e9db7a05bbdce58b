// The vocabulary, marked_sum, trim_front and the behaviour the Wallet
// interface provides, driven over a fake that records every call.
#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <map>
#include <random>

#include "util/text.hpp"
#include "wallet_fixtures.hpp"

using namespace wallet_test;

namespace {

// The sum of each case as written is the reference, and 20 shuffles must reproduce it through
// marked_sum and through terms pushed one by one into MarkedTerms. Comparing bits matters: ==
// would accept +0.0 for -0.0 and would reject a NaN equal to itself.
TEST(MarkedSum, BitEqualUnderPermutation) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    double start;
    std::vector<double> terms;
  } cases[] = {
      {"empty", 5.0, {}},
      {"cancellation", 0.0, {1e16, 1.0, -1e16, 1.0, 3.0, -2.5}},
      {"signed zeros", -0.0, {0.0, -0.0, -0.0}},
      {"only negative zeros", -0.0, {-0.0, -0.0}},
      {"nan", 1.0, {2.0, nan, -3.0}},
      {"negative nan", 1.0, {2.0, -nan, -3.0, nan}},
      {"infinities", 0.0, {inf, 1.0, -2.0}},
      {"many terms", 100.0, {}},
  };
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1e6, 1e6);
  // Index 7 is the "many terms" row, so a row inserted before it would receive these terms
  // instead. Every third term is scaled by 1e-9, which spreads the magnitudes and makes rounding
  // depend on the order of addition.
  for (int i = 0; i < 100; ++i) cases[7].terms.push_back(u(rng) * (i % 3 == 0 ? 1e-9 : 1.0));
  for (auto& c : cases) {
    const double first = marked_sum(c.start, c.terms);
    for (int k = 0; k < 20; ++k) {
      // The shuffle works in place, so each pass permutes the previous permutation; first was
      // taken before any of them.
      std::shuffle(c.terms.begin(), c.terms.end(), rng);
      const double again = marked_sum(c.start, c.terms);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(first), std::bit_cast<std::uint64_t>(again)) << c.name;
      MarkedTerms t;
      for (double x : c.terms) t.push(x);
      const double collected = t.sum(c.start);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(first), std::bit_cast<std::uint64_t>(collected)) << c.name;
    }
  }
  // With no terms the start value comes back unchanged.
  EXPECT_EQ(marked_sum(5.0, std::vector<double>{}), 5.0);
  // -0.0 sorts before +0.0 and the sum starts from the start value.
  EXPECT_TRUE(std::signbit(marked_sum(-0.0, std::vector<double>{-0.0})));
  // Under round to nearest, -0.0 + -0.0 stays -0.0 but -0.0 + 0.0 is +0.0, so a single positive
  // zero clears the sign of the result.
  EXPECT_FALSE(std::signbit(marked_sum(-0.0, std::vector<double>{0.0, -0.0})));
  // Ascending order: 1e16 + 1 + 1 loses both ones, -1e16 first keeps them.
  EXPECT_EQ(marked_sum(0.0, std::vector<double>{1.0, 1e16, 1.0, -1e16}), 0.0);
  EXPECT_EQ(marked_sum(0.0, std::vector<double>{1.0, 2.0, 3.0}), 6.0);
  EXPECT_TRUE(std::isnan(marked_sum(0.0, std::vector<double>{nan, 1.0})));
}

// Long lists of mostly zero terms (flat positions) sum as a full sort in
// total order followed by a left-to-right sum does, signed zeros included.
TEST(MarkedSum, ManyZerosAsAFullSort) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const auto reference = [](double start, std::vector<double> terms) {
    // Maps a double to an integer whose order is the total order. For a set sign bit, the
    // arithmetic shift gives all ones and the mask becomes all bits but the sign, so larger
    // magnitudes get smaller keys. For example -0.0 becomes -1 and +0.0 stays 0, which puts the
    // two zeros next to each other.
    const auto key = [](double x) {
      const auto bits = std::bit_cast<std::int64_t>(x);
      return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
    };
    // Sorting by key rather than by the doubles is required: a NaN compares false with everything,
    // which breaks the strict weak ordering std::sort relies on.
    std::sort(terms.begin(), terms.end(), [&](double a, double b) { return key(a) < key(b); });
    for (double t : terms) start = start + t;
    return start;
  };
  std::mt19937_64 rng(5);
  const double others[] = {1.0, -1.0, 2.5, -2.5, 1e-300, -1e-300, nan, -nan};
  for (int round = 0; round < 300; ++round) {
    std::vector<double> terms;
    // Lengths run from 33 to 92.
    const int n = 33 + static_cast<int>(rng() % 60);
    const int others_in = static_cast<int>(rng() % 4);  // 0 to 3 non-zero terms
    for (int i = 0; i < n; ++i) terms.push_back(rng() % 2 ? 0.0 : -0.0);
    // Every fifth round begins with negative zeros alone, the one filling for which a start of
    // -0.0 can keep its sign.
    if (round % 5 == 0) std::fill(terms.begin(), terms.end(), -0.0);
    // The slot is drawn with repetition, so two draws may hit the same one and leave fewer
    // non-zero terms than others_in.
    for (int i = 0; i < others_in; ++i) terms[rng() % terms.size()] = others[rng() % 8];
    // The starts cover both zeros and values that a listed term can cancel exactly, such as 1.0
    // with -1.0 or -2.5 with 2.5, where the sign of the resulting zero matters.
    for (const double start : {-0.0, 0.0, 1.0, -1.0, -2.5}) {
      const double want = reference(start, terms);
      MarkedTerms t;
      for (double x : terms) t.push(x);
      // A NaN's sign depends on which NaN operand the processor passes on,
      // that is on the operand order the compiler picks: any NaN matches.
      const auto same = [&](double got) {
        return std::isnan(want) ? std::isnan(got)
                                : std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want);
      };
      EXPECT_TRUE(same(t.sum(start))) << "round " << round << " start " << start;
      EXPECT_TRUE(same(marked_sum(start, terms))) << "round " << round << " start " << start;
    }
  }
}

// One collected list must yield the signed sum and the sum of absolute values together, each bit
// for bit what marked_sum gives for it alone. The magnitudes sort differently from the signed
// terms, so the gross cannot simply follow the order of the net.
TEST(MarkedSum, NetAndGrossFromOneSort) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  const double specials[] = {0.0, -0.0, nan, -nan, inf, -inf, 1e-300, -1e-300};
  for (int round = 0; round < 200; ++round) {
    std::vector<double> terms;
    // Lengths cycle from 0 to 69, so the empty list is tested too.
    const int n = round % 70;
    for (int i = 0; i < n; ++i) terms.push_back(rng() % 5 == 0 ? specials[rng() % 8] : u(rng));
    std::vector<double> magnitudes;
    for (double t : terms) magnitudes.push_back(std::fabs(t));
    MarkedTerms collected;
    for (double t : terms) collected.push(t);
    // The two arguments are the separate start values of net and gross. A gross start of -0.0
    // survives only on an empty list, since every magnitude has its sign bit clear.
    const auto [net, gross] = collected.net_and_gross(0.5, -0.0);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(net), std::bit_cast<std::uint64_t>(marked_sum(0.5, terms))) << round;
    EXPECT_EQ(std::bit_cast<std::uint64_t>(gross), std::bit_cast<std::uint64_t>(marked_sum(-0.0, magnitudes))) << round;
  }
}

// Kept sorted while terms come and go, the sums leaving one term out (a
// +0.0 in its place) are bit for bit the sums of the list sorted afresh.
TEST(MarkedSum, SortedTermsAsASortEachTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  std::mt19937_64 rng(12);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  const double specials[] = {0.0, -0.0, nan, -nan, inf, -inf, 1e-300, -1e-300, 7.0};
  // Odd rounds draw no term with its sign bit set (a book of longs).
  int round = 0;
  // The lambda reads round by reference, which is why round is declared ahead of it and the loop
  // below has no initialiser of its own.
  auto draw = [&] {
    const double x = rng() % 4 == 0 ? specials[rng() % 9] : u(rng);
    // std::fabs clears the sign bit of -0.0 and of a negative NaN as well as that of ordinary
    // numbers.
    return round % 2 == 1 ? std::fabs(x) : x;
  };
  auto bits = [](std::pair<double, double> p) {
    return std::pair{std::bit_cast<std::uint64_t>(p.first), std::bit_cast<std::uint64_t>(p.second)};
  };
  for (; round < 60; ++round) {
    std::vector<double> terms;
    for (int i = 0, n = round % 45; i < n; ++i) terms.push_back(draw());
    SortedTerms kept;
    for (double t : terms) kept.push(t);
    // One sort follows the bulk push; after it only insert and erase touch the list, and they have
    // to keep it in order themselves.
    kept.sort();
    for (int step = 0; step < 40; ++step) {
      MarkedTerms all;
      for (double t : terms) all.push(t);
      // With false nothing is left out, so this checks the whole list after the insert and erase
      // of the previous step.
      ASSERT_EQ(bits(kept.net_and_gross_but(false, 0.0)), bits(all.net_and_gross(0.0, 0.0))) << round;
      // An empty list has no term to leave out, and rng() % 0 would be undefined, so this step
      // only adds one.
      if (terms.empty()) {
        terms.push_back(draw());
        kept.insert(terms.back());
        continue;
      }
      const std::size_t own = rng() % terms.size();
      MarkedTerms but;
      for (std::size_t i = 0; i < terms.size(); ++i) but.push(i == own ? 0.0 : terms[i]);
      ASSERT_EQ(bits(kept.net_and_gross_but(true, terms[own])), bits(but.net_and_gross(0.0, 0.0))) << round;
      // The term is named by value, and specials such as 7.0 can occur several times: exactly one
      // copy may go, or the full sum of the next step differs. The call must come before
      // terms[own] is overwritten or erased below.
      kept.erase(terms[own]);
      // About a third of the steps shrink the list; the others replace the term and keep the
      // length.
      if (rng() % 3 == 0) {
        terms.erase(terms.begin() + static_cast<std::ptrdiff_t>(own));
      } else {
        terms[own] = draw();
        kept.insert(terms[own]);
      }
    }
  }
}

// Terms revalued bar after bar (drifting a little, jumping far, crowding
// one value, an outlier, specials) while terms come and go: each sum is
// marked_sum's and the terms stand in total order.
TEST(MarkedSum, OrderedTermsAsASortEachTime) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const double specials[] = {0.0, -0.0, nan, inf, -inf, 1e-300, -1e-300, 1e300};
  std::mt19937_64 rng(13);
  std::normal_distribution<double> step(0.0, 0.01);
  std::uniform_real_distribution<double> u(-100.0, 100.0);
  enum class Move { Drift, Jump, Crowd, Outlier, Special };
  for (const Move move : {Move::Drift, Move::Jump, Move::Crowd, Move::Outlier, Move::Special}) {
    for (const int n : {0, 1, 2, 7, 40, 300}) {
      std::map<int, double> values;  // id -> its value
      // Holds ids only. A value reaches it when revalue asks the callback for it, so an id added
      // here has no value to sum until then.
      OrderedTerms<int> ordered;
      int next_id = 0;
      for (; next_id < n; ++next_id) {
        // In the crowded run all terms start equal, so ties are present from the first bar.
        values[next_id] = move == Move::Crowd ? 5.0 : u(rng);
        ordered.add(next_id);
      }
      for (int bar = 0; bar < 30; ++bar) {
        for (auto& [id, v] : values) {
          switch (move) {
            // The factor is positive and close to 1, so a value keeps its sign and the previous
            // order stays nearly right.
            case Move::Drift: v *= std::exp(step(rng)); break;
            case Move::Jump: v = u(rng); break;
            // About half of the values are exactly 5.0 and the rest at most 3e-12 above it, which
            // gives many ties and very small gaps.
            case Move::Crowd: v = rng() % 3 == 0 ? 5.0 : 5.0 + 1e-12 * static_cast<double>(rng() % 4); break;
            // Id 0 stays at 1e200 for as long as it is present, so all other terms crowd into a
            // tiny part of the whole range.
            case Move::Outlier: v = id == 0 ? 1e200 : v * std::exp(step(rng)); break;
            case Move::Special: v = rng() % 5 == 0 ? specials[rng() % 8] : u(rng); break;
          }
        }
        // Removals fall on bars 1, 5, 9 and so on, additions on bars 2, 5, 8 and so on; bar 5
        // therefore does both before a single revalue.
        if (!values.empty() && bar % 4 == 1) {
          const auto gone = std::next(values.begin(), static_cast<std::ptrdiff_t>(rng() % values.size()));
          // The id is read through the iterator, so this has to precede the erase that invalidates
          // it.
          ordered.remove(gone->first);
          values.erase(gone);
        }
        if (bar % 3 == 2) {
          values[next_id] = u(rng);
          // Ids only grow, so the id of a removed term is not handed out again.
          ordered.add(next_id++);
        }
        // Runs after the changes in membership so that new ids get a value. The callback uses
        // at(), which throws if ordered still asks for an id that values no longer has.
        ordered.revalue([&](int id) { return values.at(id); });
        std::vector<double> terms;
        for (const auto& [id, v] : values) terms.push_back(v);
        ASSERT_EQ(ordered.size(), terms.size());
        const double got = ordered.sum(1.5), want = marked_sum(1.5, terms);
        // The special values can bring inf and -inf into one list, whose sum is NaN without any
        // NaN term; any NaN then matches.
        ASSERT_TRUE(std::isnan(want) ? std::isnan(got)
                                     : std::bit_cast<std::uint64_t>(got) == std::bit_cast<std::uint64_t>(want))
            << static_cast<int>(move) << " n " << n << " bar " << bar;
        // Equal keys may stand in either order, as is_sorted with < only rejects a key smaller
        // than the one before it.
        const auto& kept = ordered.terms();
        ASSERT_TRUE(
            std::is_sorted(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.key < b.key; }));
      }
    }
  }
}

// A log may outgrow its retention for a while: with 3 to keep, 5 entries stay whole and 6 are cut
// to the newest 3. A retention of 0 empties the log, and no retention leaves it alone.
TEST(TrimFront, Retention) {
  struct Case {
    std::size_t len;
    std::optional<std::size_t> retention;
    std::size_t removed;
    std::vector<int> kept;
  } cases[] = {
      {5, 3, 0, {0, 1, 2, 3, 4}},         {6, 3, 3, {3, 4, 5}}, {4, 0, 4, {}},
      {4, std::nullopt, 0, {0, 1, 2, 3}}, {0, 0, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<int> log;
    // Each entry holds its own index, so the kept list shows which end was cut.
    for (std::size_t i = 0; i < c.len; ++i) log.push_back(static_cast<int>(i));
    EXPECT_EQ(trim_front(log, c.retention), c.removed);
    EXPECT_EQ(log, c.kept);
  }
}

TEST(Vocabulary, Texts) {
  const std::pair<WalletError, const char*> messages[] = {
      {WalletError::NoPrice, "no price has been fed for this symbol"},
      {WalletError::NonPositivePrice, "the fed price is not strictly positive"},
      {WalletError::NotFinite, "the requested quantity is not a finite number"},
      {WalletError::OutsideCandle, "the fill price is outside the current candle's range"},
      {WalletError::InsufficientFunds, "insufficient funds for this buy"},
      {WalletError::GrossLimit, "this fill would exceed the account's gross exposure limit"},
      {WalletError::Unsupported, "the operation is not supported by this wallet implementation"},
      {WalletError::VenueFailure, "the live venue could not carry out the operation"},
  };
  for (const auto& [e, text] : messages) EXPECT_STREQ(error_message(e), text);
  EXPECT_STREQ(side_text(Side::Buy), "buy");
  EXPECT_STREQ(side_text(Side::Sell), "sell");
  const char* kinds[] = {"market", "stop", "take_profit", "limit", "liquidation"};
  // The names are listed by the numeric value of OrderKind, 0 to 4, so reordering the enumerators
  // breaks this check.
  for (int i = 0; i < 5; ++i) EXPECT_STREQ(order_kind_text(static_cast<OrderKind>(i)), kinds[i]);
}

// Implements only what the interface requires, recording each call.
class Recorder final : public FakeBook {
 public:
  std::vector<std::string> calls;
  // Returned by equity() as it stands, independent of cash, holdings and marks, so a test can set
  // any equity directly.
  double marked = 100.0;
  // While set, set_position refuses every target with this error.
  std::optional<WalletError> refuse_targets;
  std::vector<Rejection> logged;

  Recorder() { cash = 100.0; }
  double equity() const override { return marked; }
  Fills update(Symbol s, const Candle&) override {
    calls.push_back("update " + s.text());
    // The call is recorded first, so the order id is the number of calls so far, this one
    // included.
    return {Order{s, Side::Buy, 1.0, 1.0, OrderKind::Market, OrderId(calls.size()), 0.0, 1.0}};
  }
  Request set_position(Units t) override {
    // Recorded before the refusal below, so a refused target still shows up in calls.
    calls.push_back("set_position " + t.symbol.text() + " " + kavora::text::debug_float(t.units));
    if (refuse_targets) return refuse(*refuse_targets);
    return Ack::working(OrderId(7));
  }
  // Refused without a record, so it leaves no trace in calls.
  Request set_stop(Symbol, double, Size) override { return refuse(WalletError::Unsupported); }
  Request set_take_profit(Symbol, double, Size) override { return refuse(WalletError::Unsupported); }
  WalletStatus cancel_protective(const Symbol& s) override {
    calls.push_back("cancel_protective " + s.text());
    return {};
  }
  bool can_short() const override { return true; }
  std::optional<std::string> quote_ccy() const override { return std::nullopt; }
  std::vector<std::string> data_sources() const override { return {}; }
  // Hands the list over and leaves an empty one, so each rejection is returned once.
  std::vector<Rejection> take_rejections() override { return std::exchange(logged, {}); }

 protected:
  void log_refusal(const Symbol& s, WalletError e, OrderKind k) override {
    logged.push_back(Rejection{OrderId(99), s, e, k});
  }
};

// Cash and equity are both 100 and the price is 20. Half the funds is 0.5 x 100 / 20 = 2.5 units,
// the whole value is 5 units, and half of a short of 4 is 2. The sign of the size is dropped and
// the side alone decides the direction.
TEST(ProvidedBehaviour, SetResolvesTheSizeAtSubmission) {
  struct Case {
    const char* name;
    Side side;
    Size size;
    double held;
    const char* call;
  } cases[] = {
      {"sell units", Side::Sell, Size::units(-2.0), 0.0, "set_position A -2.0"},
      {"buy negative units", Side::Buy, Size::units(-2.0), 0.0, "set_position A 2.0"},
      {"position fraction of a short", Side::Buy, Size::position_fraction(0.5), -4.0, "set_position A 2.0"},
      {"funds fraction", Side::Buy, Size::funds_fraction(0.5), 0.0, "set_position A 2.5"},
      {"value fraction", Side::Sell, Size::value_fraction(-1.0), 0.0, "set_position A -5.0"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.marks[sym("A")] = 20.0;
    if (c.held != 0.0) r.held[sym("A")] = c.held;
    auto ack = r.set(sym("A"), c.side, c.size);
    EXPECT_EQ(working_id(ack), OrderId(7)) << c.name;
    // Fatal on failure, since calls[0] is read next.
    ASSERT_EQ(r.calls.size(), 1u) << c.name;
    EXPECT_EQ(r.calls[0], c.call) << c.name;
  }
}

// A missing price and a price of zero are separate errors, and both are raised before set_position
// is reached, which is why calls stays empty.
TEST(ProvidedBehaviour, SetRefusalsAndNegativeEquity) {
  Recorder r;
  auto no_price = r.set(sym("A"), Side::Buy, Size::units(1.0));
  ASSERT_FALSE(no_price.ok());
  EXPECT_EQ(no_price.error(), WalletError::NoPrice);
  EXPECT_TRUE(r.calls.empty());
  r.marks[sym("A")] = 0.0;
  auto zero = r.set(sym("A"), Side::Buy, Size::units(1.0));
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.error(), WalletError::NonPositivePrice);
  EXPECT_TRUE(r.calls.empty());
  // A value fraction of a negative equity is nothing, not a sale.
  r.marks[sym("A")] = 10.0;
  // Without a floor at zero, 1.0 x -50 / 10 would give a target of -5.0 units.
  r.marked = -50.0;
  (void)r.set(sym("A"), Side::Buy, Size::value_fraction(1.0));
  EXPECT_EQ(r.calls.back(), "set_position A 0.0");
}

TEST(ProvidedBehaviour, CloseFlattenAdvanceAndUnsupported) {
  Recorder r;
  r.refuse_targets = WalletError::GrossLimit;
  // Nothing is held and no price is fed for this symbol, yet close still asks set_position and
  // passes its answer on.
  auto closed = r.close(sym("FLAT"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error(), WalletError::GrossLimit);  // whatever set_position answers
  // Otherwise the targets sent by flatten below would be refused too.
  r.refuse_targets.reset();

  // A holding of 5e-9 counts as flat, so B gets neither a cancel nor a target.
  r.held = {{sym("A"), 2.0}, {sym("B"), 5e-9}, {sym("C"), -1.0}};
  r.calls.clear();
  EXPECT_TRUE(r.flatten().empty());
  // For each symbol the protective orders go before the position is closed.
  const std::vector<std::string> flatten_calls = {"cancel_protective A", "set_position A 0.0", "cancel_protective C",
                                                  "set_position C 0.0"};
  EXPECT_EQ(r.calls, flatten_calls);

  r.calls.clear();
  // Calls update once per bar in the order given and joins the returned fills, one from each call
  // here.
  Fills f = r.advance({{sym("X"), flat_bar(1.0)}, {sym("Y"), flat_bar(2.0)}});
  ASSERT_EQ(f.size(), 2u);
  EXPECT_EQ(r.calls, (std::vector<std::string>{"update X", "update Y"}));

  EXPECT_EQ(r.cancel(OrderId(1)).error(), WalletError::Unsupported);
  EXPECT_EQ(r.set_limit(sym("A"), Side::Buy, Size::units(1.0), 1.0).error(), WalletError::Unsupported);
  EXPECT_EQ(r.adjust_funds(1.0).error(), WalletError::Unsupported);
  EXPECT_EQ(r.set_costs_for(sym("A"), TradingCosts::frictionless()).error(), WalletError::Unsupported);
  // Cancelling a limit succeeds even though placing one is unsupported.
  EXPECT_TRUE(r.cancel_limit(sym("A")).ok());
  EXPECT_EQ(r.deployment(), 1.0);
  EXPECT_FALSE(r.carry_coverage().has_value());
  EXPECT_TRUE(r.poll_fills().empty());
  EXPECT_TRUE(r.settle_pending().empty());
}

// The refusal is not returned to the caller: settle_position gives back no fills and passes the
// error to log_refusal as a market order, where take_rejections picks it up.
TEST(ProvidedBehaviour, SettlePositionLogsTheRefusedTarget) {
  Recorder r;
  r.refuse_targets = WalletError::InsufficientFunds;
  EXPECT_TRUE(r.settle_position(sym("A"), 3.0).empty());
  EXPECT_EQ(r.calls, (std::vector<std::string>{"cancel_protective A", "set_position A 3.0"}));
  auto taken = r.take_rejections();
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].error, WalletError::InsufficientFunds);
  EXPECT_EQ(taken[0].kind, OrderKind::Market);
  EXPECT_EQ(taken[0].symbol, sym("A"));
}

}  // namespace
