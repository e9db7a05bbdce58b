// The paper book's JSON document: its text, every restore message, a
// failed restore changing nothing, and save -> restore -> continue equal
// to an uninterrupted run.
#include <random>

#include "wallet_fixtures.hpp"

using namespace wallet_test;
namespace json = kavora::json;

namespace {

// Precondition: the text is valid JSON, because the parse result is dereferenced without a check.
Json parse(const std::string& text) { return *json::parse(text); }

// Builds a book that fills the positions, bars, pending, protective and limits sections of the
// document. Order matters: the first bar gives A and B a mark, the update then fills the 5 units
// of A, and the stop, limit and sell that follow stay working. The tests rely on the ids this
// order hands out.
PaperWallet traded() {
  PaperWallet w(1000.0);
  (void)w.advance({{sym("A"), flat_bar(10)}, {sym("B"), flat_bar(20)}});
  (void)w.set_position(Units{sym("A"), 5.0});
  (void)w.update(sym("A"), flat_bar(10));
  (void)w.set_stop(sym("A"), 9.0, Size::position_fraction(1.0));
  (void)w.set_limit(sym("B"), Side::Buy, Size::funds_fraction(0.5), 19.0);
  (void)w.set(sym("B"), Side::Sell, Size::units(1));
  return w;
}

TEST(Snapshot, Document) {
  PaperWallet fresh(500.0);
  // A wallet that has done nothing still writes its empty maps and a null bar time, so the
  // document has the same nine keys from the start.
  EXPECT_EQ(json::compact(fresh.snapshot_state()),
            "{\"bars\":{},\"funds\":500.0,\"initial_funds\":500.0,\"last_bar_time\":null,\"limits\":{},"
            "\"next_id\":0,\"pending\":{},\"positions\":{},\"protective\":{}}");
  PaperWallet w = traded();
  // Traced from the helper: 5 units of A bought at 10 cost 50, which leaves 1000 - 50 = 950 funds.
  // The filled order took id 0, then the stop took 1, the limit 2 and the pending sell 3, so
  // next_id is 4. Reordering the helper's calls changes this text.
  EXPECT_EQ(json::compact(w.snapshot_state()),
            "{\"bars\":{\"A\":{\"close\":10.0,\"high\":10.1,\"low\":9.9,\"open\":10.0,\"volume\":1000.0},"
            "\"B\":{\"close\":20.0,\"high\":20.2,\"low\":19.8,\"open\":20.0,\"volume\":1000.0}},"
            "\"funds\":950.0,\"initial_funds\":1000.0,\"last_bar_time\":null,"
            "\"limits\":{\"B\":{\"id\":2,\"limit\":19.0,\"side\":\"Buy\",\"size\":{\"FundsFraction\":0.5}}},"
            "\"next_id\":4,\"pending\":{\"B\":{\"Sized\":[\"Sell\",{\"Units\":1.0},3]}},\"positions\":{\"A\":5.0},"
            "\"protective\":{\"A\":{\"stop\":{\"id\":1,\"size\":{\"PositionFraction\":1.0},\"trigger\":9.0},"
            "\"take_profit\":null}}}");
  // Restoring into a wallet of the same configuration gives the same document.
  PaperWallet other(1.0);
  // The starting funds of 1.0 differ from the saved book on purpose: the equal documents below
  // show that the restore replaced them.
  ASSERT_TRUE(other.restore_state(w.snapshot_state()).ok());
  EXPECT_EQ(json::compact(other.snapshot_state()), json::compact(w.snapshot_state()));
}

TEST(Snapshot, MarksFollowARestoreACloneAndAReset) {
  // A wallet that knows as many symbols as the restored book, but others:
  // prices and requests read the restored marks only.
  PaperWallet w(1000.0);
  (void)w.advance({{sym("P"), flat_bar(30)}, {sym("Q"), flat_bar(40)}});
  ASSERT_TRUE(w.restore_state(traded().snapshot_state()).ok());
  EXPECT_EQ(w.price(sym("A")), 10.0);
  EXPECT_EQ(w.price(sym("B")), 20.0);
  // P was marked before the restore but is absent from the restored bars, so its old price must be
  // gone.
  EXPECT_EQ(w.price(sym("P")), std::nullopt);
  // With no mark left for Q the request is refused, which shows that requests look at the same
  // restored marks as price().
  EXPECT_FALSE(w.set(sym("Q"), Side::Buy, Size::units(1)).ok());
  // A symbol met after the restore is marked like the others.
  (void)w.advance({{sym("A"), flat_bar(11)}, {sym("C"), flat_bar(5)}});
  EXPECT_EQ(w.price(sym("A")), 11.0);
  EXPECT_EQ(w.price(sym("C")), 5.0);
  EXPECT_TRUE(w.set(sym("C"), Side::Buy, Size::units(1)).ok());

  // The clone is taken before the reset, so the checks below can tell a copy with its own marks
  // from one sharing them with the original.
  PaperWallet copy = w.clone();
  w.reset();
  EXPECT_EQ(w.price(sym("A")), std::nullopt);
  EXPECT_FALSE(w.set(sym("A"), Side::Buy, Size::units(1)).ok());
  EXPECT_EQ(copy.price(sym("A")), 11.0);
  // B was not in the bar that moved A to 11, so its mark is still the 20 that came from the
  // restored document.
  EXPECT_EQ(copy.price(sym("B")), 20.0);
  EXPECT_EQ(copy.price(sym("C")), 5.0);
  PaperWallet moved = std::move(copy);
  EXPECT_EQ(moved.price(sym("C")), 5.0);
}

TEST(Snapshot, RestoreForms) {
  const Json doc = traded().snapshot_state();
  // Extra keys are skipped; an integer funds reads as a double; no last bar time is fine.
  Json extra = doc;
  extra["v"] = 3;
  extra["funds"] = 1000;
  extra.erase("last_bar_time");
  PaperWallet w(1.0);
  ASSERT_TRUE(w.restore_state(extra).ok());
  EXPECT_EQ(w.funds(), 1000.0);
  EXPECT_FALSE(w.last_bar_time());

  // The positional form of the same state: an array whose elements follow this field order, not
  // the sorted key order of the object form. Index 8 is therefore last_bar_time.
  Json nine = Json::array();
  for (const char* k :
       {"positions", "bars", "pending", "protective", "limits", "funds", "initial_funds", "next_id", "last_bar_time"})
    nine.push_back(doc[k]);
  nine[8] = 1234;
  PaperWallet arr(1.0);
  ASSERT_TRUE(arr.restore_state(nine).ok());
  EXPECT_EQ(arr.last_bar_time(), kavora::time::Timestamp(1234));
  EXPECT_EQ(arr.snapshot_state()["pending"], doc["pending"]);
  Json eight = nine;
  // Dropping the last element leaves out last_bar_time, the one field that may be absent. The
  // wallet still holds 1234 from the restore before, so the check below shows that a missing time
  // clears the old one instead of keeping it.
  eight.erase(8);
  ASSERT_TRUE(arr.restore_state(eight).ok());
  EXPECT_FALSE(arr.last_bar_time());

  // A zero position stays an entry; a null (non-finite when written) reads as NaN.
  Json odd = doc;
  odd["positions"] = parse(R"({"Z": 0, "N": null})");
  odd["bars"]["A"]["volume"] = nullptr;
  ASSERT_TRUE(w.restore_state(odd).ok());
  // The check goes to the map itself, since position() alone could not tell a stored zero from a
  // symbol without an entry.
  EXPECT_EQ(w.position_map().count(sym("Z")), 1u);
  EXPECT_TRUE(std::isnan(w.position(sym("N")).units));
  EXPECT_TRUE(std::isnan(w.bars().at(sym("A")).volume));
  Json empty = doc;
  // An empty map replaces the Z and N entries of the previous restore; positions are not merged.
  empty["positions"] = Json::object();
  ASSERT_TRUE(w.restore_state(empty).ok());
  EXPECT_TRUE(w.positions().empty());
}

TEST(Snapshot, RestoreMessages) {
  const Json doc = traded().snapshot_state();
  // Applies f to a fresh copy of the good document, so a defect made for one case cannot leak into
  // another.
  auto edit = [&](auto f) {
    Json j = doc;
    f(j);
    return j;
  };
  Json nine = Json::array();
  for (const char* k :
       {"positions", "bars", "pending", "protective", "limits", "funds", "initial_funds", "next_id", "last_bar_time"})
    nine.push_back(doc[k]);
  // Builds a positional state of n elements: the first nine are valid fields and anything beyond
  // is null. Seven elements fail for being too few, while ten fail for the surplus one even though
  // the nine before it are good.
  auto first = [&](std::size_t n) {
    Json j = Json::array();
    for (std::size_t i = 0; i < n; ++i) j.push_back(i < 9 ? nine[i] : Json(nullptr));
    return j;
  };
  // Each case pairs a damaged state with the exact text of its error, so a change of wording
  // breaks the test. Near misses are included: 2.0 is refused as an id although it is a whole
  // number, and 1 << 63 is one more than the largest signed 64-bit value.
  struct Case {
    const char* name;
    Json state;
    const char* message;
  } cases[] = {
      {"null", Json(nullptr), "wallet: invalid type: null, expected struct WalletSnapshot"},
      {"string", Json("x"), "wallet: invalid type: string \"x\", expected struct WalletSnapshot"},
      {"number", Json(2.5), "wallet: invalid type: floating point `2.5`, expected struct WalletSnapshot"},
      {"Funds misspelt", edit([](Json& j) {
         j["Funds"] = j["funds"];
         j.erase("funds");
       }),
       "wallet: missing field `funds`"},
      {"positions and funds absent", edit([](Json& j) {
         // With two fields missing, the message names positions, which comes before funds in the
         // field order.
         j.erase("positions");
         j.erase("funds");
       }),
       "wallet: missing field `positions`"},
      {"bars before positions", edit([](Json& j) {
         // Both values are bad, and the error must be the one from bars. Values are read in the
         // document's sorted key order, where bars precedes positions, unlike the positional
         // order.
         j["bars"]["A"]["close"] = "high";
         j["positions"]["A"] = "x";
       }),
       "wallet: invalid type: string \"high\", expected f64"},
      {"seven elements", first(7), "wallet: invalid length 7, expected struct WalletSnapshot with 9 elements"},
      {"ten elements", first(10), "wallet: invalid length 10, expected fewer elements in array"},
      {"next_id -1", edit([](Json& j) { j["next_id"] = -1; }), "wallet: invalid value: integer `-1`, expected u64"},
      {"next_id 2.0", edit([](Json& j) { j["next_id"] = 2.0; }),
       "wallet: invalid type: floating point `2.0`, expected u64"},
      {"last_bar_time 1.5", edit([](Json& j) { j["last_bar_time"] = 1.5; }),
       "wallet: invalid type: floating point `1.5`, expected i64"},
      {"last_bar_time too large", edit([](Json& j) { j["last_bar_time"] = std::uint64_t{1} << 63; }),
       "wallet: invalid value: integer `9223372036854775808`, expected i64"},
      {"last_bar_time string", edit([](Json& j) { j["last_bar_time"] = "now"; }),
       "wallet: invalid type: string \"now\", expected i64"},
      {"positions array", edit([](Json& j) { j["positions"] = Json::array(); }),
       "wallet: invalid type: sequence, expected a map"},
      {"position a string", edit([](Json& j) { j["positions"]["A"] = "5"; }),
       "wallet: invalid type: string \"5\", expected f64"},
      {"bars not a map", edit([](Json& j) { j["bars"] = 3; }), "wallet: invalid type: integer `3`, expected a map"},
      {"candle missing close", edit([](Json& j) { j["bars"]["A"].erase("close"); }), "wallet: missing field `close`"},
      {"candle of the wrong kind", edit([](Json& j) { j["bars"]["A"] = "bar"; }),
       "wallet: invalid type: string \"bar\", expected struct Candle"},
      {"candle array short", edit([](Json& j) {
         j["bars"]["A"] = Json::array({1, 2});
       }),
       "wallet: invalid length 2, expected struct Candle with 5 elements"},
      {"bad pending", edit([](Json& j) { j["pending"]["B"] = "Sized"; }),
       "wallet: invalid type: unit variant, expected tuple variant"},
      {"bad leg", edit([](Json& j) { j["protective"]["A"]["stop"].erase("size"); }), "wallet: missing field `size`"},
      {"bad limit", edit([](Json& j) { j["limits"]["B"]["side"] = "buy"; }),
       "wallet: unknown variant `buy`, expected `Buy` or `Sell`"},
      {"funds a string", edit([](Json& j) { j["funds"] = "1"; }), "wallet: invalid type: string \"1\", expected f64"},
  };
  for (const auto& c : cases) {
    // A new wallet for each case, with a non-trivial book, so that a restore which had applied
    // some sections before failing would show up in the comparison.
    PaperWallet w = traded();
    (void)w.take_rejections();
    const std::string before = json::compact(w.snapshot_state());
    auto r = w.restore_state(c.state);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error(), c.message) << c.name;
    EXPECT_EQ(json::compact(w.snapshot_state()), before) << c.name;  // nothing changed
  }
}

// The restored document comes from a wallet with default settings and costs. Funds must follow the
// document, while settings, cost models, fills and rejections must stay those of the receiving
// wallet.
TEST(Snapshot, RestoreKeepsConfigurationAndLogs) {
  PaperSettings s;
  s.leverage = 3.0;
  s.maintenance_margin = 0.2;
  PaperWallet w(10.0, s, costs_with(std::make_unique<FixedCommission>(1.0)));
  (void)w.set_position(Units{sym("Q"), 1.0});  // refused, logged
  (void)w.update(sym("A"), flat_bar(10));
  (void)w.settle_position(sym("A"), 1.0);
  // Makes sure there is a fill in the log before the restore; without it the later count would
  // prove nothing.
  ASSERT_EQ(w.fills().size(), 1u);
  ASSERT_TRUE(w.restore_state(PaperWallet(77.0).snapshot_state()).ok());
  EXPECT_EQ(w.funds(), 77.0);
  EXPECT_EQ(w.deployment(), 3.0);
  EXPECT_EQ(w.maintenance_margin(), 0.2);
  EXPECT_EQ(w.fills().size(), 1u);
  EXPECT_EQ(w.rejections().size(), 1u);
  // A commission of 1.0 shows that the fixed model passed at construction is still in use.
  EXPECT_EQ(w.costs_of(sym("A")).commission->commission(1, 1), 1.0);
}

// ---- save -> restore -> continue equals an uninterrupted run

struct Script {
  // The sole source of randomness for a run. Two scripts with the same seed give the same draws as
  // long as the same calls are made in the same order.
  std::mt19937_64 rng;
  explicit Script(std::uint64_t seed) : rng(seed) {}
  // The distribution is built anew for each draw, so no state is kept outside rng.
  double uniform(double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); }
  // Gives 0 to n - 1; n must be positive. For example, pick(3) gives 0, 1 or 2.
  int pick(int n) { return static_cast<int>(rng() % static_cast<std::uint64_t>(n)); }
};

// Shares its index with the prices vector, so prices[i] is the latest close of kSymbols[i].
const char* kSymbols[] = {"AAA", "BBB", "CCC", "DDD"};

// One bar of the script: requests against the current book, then the bar.
Fills step(PaperWallet& w, Script& s, std::vector<double>& prices, std::int64_t t) {
  // Makes zero to two requests. The draws depend on the script and never on the wallet's answers,
  // so two runs stay in step even when a request is refused; results are discarded for that
  // reason.
  for (int k = 0, n = s.pick(3); k < n; ++k) {
    const Symbol sy(kSymbols[s.pick(4)]);
    switch (s.pick(7)) {
      case 0: (void)w.set_position(Units{sy, s.uniform(-20, 20)}); break;
      case 1: (void)w.set(sy, s.pick(2) ? Side::Buy : Side::Sell, Size::value_fraction(s.uniform(0, 1))); break;
      case 2: (void)w.set(sy, Side::Buy, Size::funds_fraction(s.uniform(0, 1))); break;
      case 3: (void)w.set_stop(sy, s.uniform(50, 150), Size::position_fraction(s.uniform(0, 1))); break;
      case 4: (void)w.set_take_profit(sy, s.uniform(50, 150), Size::units(s.uniform(0, 5))); break;
      case 5:
        (void)w.set_limit(sy, s.pick(2) ? Side::Buy : Side::Sell, Size::units(s.uniform(0, 10)), s.uniform(50, 150));
        break;
      default: (void)w.close(sy); break;
    }
  }
  Bar bar;
  for (std::size_t i = 0; i < 4; ++i) {
    // A skipped symbol keeps its previous price and is left out of the bar, which exercises
    // working orders and marks that outlive a gap. If all four are skipped, advance still gets an
    // empty bar.
    if (s.pick(5) == 0) continue;  // some bars miss a symbol
    const double open = prices[i] * (1.0 + s.uniform(-0.05, 0.05));
    const double close = open * (1.0 + s.uniform(-0.05, 0.05));
    // Starting from the larger of open and close keeps high at or above both, and low mirrors this
    // below them. With open 100, close 104 and a draw of 0.03, high is 107.12.
    const double high = std::max(open, close) * (1.0 + s.uniform(0, 0.03));
    const double low = std::min(open, close) * (1.0 - s.uniform(0, 0.03));
    // The next bar's open is drawn within 5% of this close, so prices form a continuing walk.
    prices[i] = close;
    kavora::market::Atom a = kavora::market::Atom::of_candle(Candle{open, high, low, close, 100.0});
    a.time = kavora::time::Timestamp(t);
    // The pairs handed to advance carry no timestamp, so the bar's time reaches the wallet through
    // this atom, which must come first.
    w.observe(Symbol(kSymbols[i]), a);
    bar.emplace_back(Symbol(kSymbols[i]), Candle{open, high, low, close, 100.0});
  }
  return w.advance(bar);
}

// Settings and costs are not part of the snapshot, so the resumed wallet has to be built here
// exactly like the others. Commission, spread, slippage and carry are all non-zero, so state lost
// in any of these paths can change funds or fills.
PaperWallet configured() {
  PaperSettings s;
  s.leverage = 2.0;
  s.margin_rate = 0.05;
  s.maintenance_margin = 0.1;
  s.bar_year_fraction = 1.0 / 365.25;
  TradingCosts c = costs_with(std::make_unique<PercentageCommission>(0.001), std::make_unique<FixedBpsSpread>(2.0),
                              std::make_unique<VolumeParticipationSlippage>(0.1, 0.5, 2.0),
                              std::make_unique<AnnualRate>(0.03, 0.06));
  return PaperWallet(10000.0, s, std::move(c));
}

TEST(Snapshot, ResumeEqualsUninterrupted) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    const int bars = 60;
    // Varies the save point with the seed: seed 1 cuts after 6 bars and seed 40 after 45, which
    // leaves at least 15 of the 60 bars to run after the restore.
    const int cut = 5 + static_cast<int>(seed % 50);
    PaperWallet whole = configured();
    PaperWallet first = configured();
    // Separate scripts with one seed, and separate price vectors, feed both runs the same market
    // and requests.
    Script sw(seed), sf(seed);
    std::vector<double> pw(4, 100.0), pf(4, 100.0);
    Fills whole_fills, resumed_fills;
    for (int b = 0; b < cut; ++b) {
      Fills a = step(whole, sw, pw, 1000 * (b + 1));
      Fills c = step(first, sf, pf, 1000 * (b + 1));
      whole_fills.insert(whole_fills.end(), a.begin(), a.end());
      resumed_fills.insert(resumed_fills.end(), c.begin(), c.end());
    }
    // Resume through the text form, into a new wallet of the same configuration.
    const std::string saved = json::compact(first.snapshot_state());
    // Only the wallet is replaced. The script sf and prices pf carry on from the cut, because they
    // stand for the outside world and are not in the saved state; restarting them would make the
    // runs diverge.
    PaperWallet second = configured();
    ASSERT_TRUE(second.restore_state(parse(saved)).ok());
    for (int b = cut; b < bars; ++b) {
      Fills a = step(whole, sw, pw, 1000 * (b + 1));
      Fills c = step(second, sf, pf, 1000 * (b + 1));
      whole_fills.insert(whole_fills.end(), a.begin(), a.end());
      resumed_fills.insert(resumed_fills.end(), c.begin(), c.end());
    }
    // The second list joins the fills from before the cut with those of the resumed wallet, so a
    // fill lost, repeated or renumbered across the restore shows here.
    EXPECT_EQ(whole_fills, resumed_fills) << "seed " << seed;
    EXPECT_EQ(json::compact(whole.snapshot_state()), json::compact(second.snapshot_state())) << "seed " << seed;
    // Exact equality of doubles is intended: a number that lost digits in the text form could
    // surface as a small difference in equity.
    EXPECT_EQ(whole.equity(), second.equity()) << "seed " << seed;
  }
}

}  // namespace
