// Building portfolio documents: the refusals in their order, the split of
// the initial equity, the weight shares per child, and the runnable wrapper.
#include <cmath>

#include "fixtures.hpp"
#include "spec/portfolio/document.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::testing::multi {
namespace {

using spec::PortfolioSpec;

constexpr const char* kSingleChild = "{root: AAA, long: {enter: !gt {lhs: !close, rhs: 1}}}";
constexpr const char* kBasketChild = "{selection: everything, score: !close, sizing: !value 0.1}";
constexpr const char* kNoCapitalText = "PortfolioSpec::build: child `{}` has weight {} and no capital to trade";

// A portfolio of `children` (each "name|strategy", name "" for none) and the rest of the document.
std::string portfolio_doc(const std::vector<std::string>& children, const std::string& rest = "") {
  std::string out = "children:\n";
  for (const std::string& c : children) {
    const auto bar = c.find('|');
    const std::string name = c.substr(0, bar);
    out += "  - {" + (name.empty() ? std::string() : "name: " + name + ", ") + "strategy: " + c.substr(bar + 1) + "}\n";
  }
  return out + rest;
}

Result<spec::DynPortfolio> build(const std::string& text, double equity = 1000.0) {
  auto doc = PortfolioSpec::from_json(tree(text));
  EXPECT_TRUE(doc.ok()) << text << ": " << error_of(doc);
  if (!doc) return fail(doc.error());
  return doc->try_build(market::Schema::empty(), std::nullopt, equity);
}

// The cash each child's ledger starts with.
std::vector<double> ledger_cash(const spec::DynPortfolio& p) {
  return p.inner().inner()->with(
      [](kavora::portfolio::PortfolioInner& in) {
        std::vector<double> out;
        for (const auto& l : in.ledgers) out.push_back(l.cash);
        return out;
      },
      "poisoned");
}

// The initial equity each child's own book opened with.
std::vector<double> child_equity(const spec::DynPortfolio& p) {
  std::vector<double> out;
  for (const auto& c : p.inner().children()) {
    const auto* r = dynamic_cast<const spec::RunnableStrategy*>(c.strategy.get());
    out.push_back(r && r->own_book() ? r->own_book()->state().initial_equity : NAN);
  }
  return out;
}

std::string fmt_no_capital(std::string_view name, std::string_view weight) {
  std::string s = kNoCapitalText;
  s.replace(s.find("{}"), 2, name);
  s.replace(s.find("{}"), 2, weight);
  return s;
}

TEST(PortfolioBuild, RefusalsInOrder) {
  struct Case {
    std::string text;
    double equity;
    std::string error;  // a prefix of the message
  };
  const std::string a = std::string("a|") + kSingleChild;
  const std::string unnamed = std::string("|") + kSingleChild;
  const std::vector<Case> cases = {
      {"children: []", 0.0, "initial equity must be strictly positive, but the account reports 0"},
      {portfolio_doc({a}), NAN, "initial equity must be strictly positive, but the account reports NaN"},
      {"children: []", 1000.0, "PortfolioSpec::build: `children:` must have at least one entry"},
      {portfolio_doc({a, unnamed}, "weights: !close {source: !pick {symbol: AAA}}"), 1000.0,
       "PortfolioSpec::build: `weights:` is a non-constant expression but `rebalance_on:` is omitted"},
      {portfolio_doc({"child_1|" + std::string(kSingleChild), unnamed}), 1000.0,
       "duplicate child name(s) after defaulting: [\"child_1\"] — every child's resolved `name:`"},
      {portfolio_doc(
           {"x|" + std::string(kSingleChild), "x|" + std::string(kSingleChild), "x|" + std::string(kSingleChild)}),
       1000.0, "duplicate child name(s) after defaulting: [\"x\", \"x\"]"},
      // Equity shares: every child needs capital of its own.
      {portfolio_doc({a, unnamed}, "weights: !fixed [1, 0]"), 1000.0, fmt_no_capital("child_1", "0")},
      {portfolio_doc({a, unnamed}, "weights: !fixed [2.5, -1]"), 1000.0, fmt_no_capital("child_1", "-1")},
      // A child's own build message arrives unlabelled.
      {portfolio_doc({a, "|{root: !pick {}, long: {enter: !never null}}"}), 1000.0, "`root:` names no symbol"},
      // A list shorter than the children is refused before any child is built,
      // wherever it stands in the expression; a bare list reads as `!fixed`.
      {portfolio_doc({a, unnamed, "c|" + std::string(kSingleChild)}, "weights: !fixed [1, 2]"), 1000.0,
       "`weights:` lists 2 weights for 3 children (`a`, `child_1`, `c`) — write one weight per child, in the order "
       "of `children:`"},
      {portfolio_doc({a, unnamed, "c|" + std::string(kSingleChild)}, "weights: [1]"), 1000.0,
       "`weights:` lists 1 weight for 3 children (`a`, `child_1`, `c`)"},
      {portfolio_doc({a, unnamed},
                     "weights: !mul {lhs: !value [1], rhs: !close {source: !pick {symbol: AAA}}}\nrebalance_on: !never "
                     "null"),
       1000.0, "`weights:` lists 1 weight for 2 children (`a`, `child_1`)"},
      {portfolio_doc({unnamed}, "weights: !slot CHILD_NAME\nrebalance_on: !never null"), 1000.0,
       "PortfolioSpec::build: weight_share template failed for child 'child_0' (index 0): slot `CHILD_NAME` was not "
       "supplied by the driver (add a `default:` to make it optional)"},
      {portfolio_doc({std::string("b|") + kBasketChild}, "weights: !slot SYM\nrebalance_on: !never null"), 1000.0,
       "PortfolioSpec::build: weight_share template failed for child 'b' (index 0): slot `SYM` was not supplied"},
      {portfolio_doc({a}, "weights: !never null\nrebalance_on: !never null"), 1000.0,
       "expected a Real expression, got Bool"},
      {portfolio_doc({a}, "rebalance_on: !close {source: !pick {symbol: AAA}}"), 1000.0,
       "expected a Bool expression, got Real"},
      // A leaf without `source:` has no series to read in the gate, nor in a
      // weight of a child that trades several symbols.
      {portfolio_doc({a}, "rebalance_on: !gt {lhs: !close null, rhs: 1}"), 1000.0,
       "!gt > !close > no `source:` and no blessed series to fall back on — a portfolio document holds more than "
       "one asset"},
      {portfolio_doc({std::string("b|") + kBasketChild}, "weights: !close null\nrebalance_on: !never null"), 1000.0,
       "!close > no `source:` and no blessed series to fall back on — a portfolio document"},
      {portfolio_doc({a},
                     "weights: !mul {lhs: !value 1, rhs: !drawdown {source: !portfolio_book null}}\n"
                     "rebalance_on: !never null"),
       1000.0, ""},
  };
  for (const Case& c : cases) {
    const std::string got = error_of(build(c.text, c.equity));
    if (c.error.empty()) {
      EXPECT_EQ(got, "") << c.text;
    } else {
      EXPECT_EQ(got.rfind(c.error, 0), 0u) << c.text << "\n got: " << got;
    }
  }
}

TEST(PortfolioBuild, EquitySplitAndWeightShares) {
  const std::string a = std::string("a|") + kSingleChild;
  const std::string b = std::string("b|") + kBasketChild;
  const std::string c = std::string("|") + kSingleChild;
  struct Case {
    std::string rest;
    std::vector<std::string> children;
    std::vector<double> split;  // each child's equity and ledger cash at E = 1000
  };
  const std::vector<Case> cases = {
      {"", {a, b}, {500.0, 500.0}},
      {"weights: !fixed [3, 1]", {a, b}, {750.0, 250.0}},
      {"weights: !value [3, 1]", {a, b}, {750.0, 250.0}},
      {"weights: !equal_weight", {a, b, c}, {1000.0 / 3, 1000.0 / 3, 1000.0 / 3}},
      {"weights: !fixed 0.5", {a, b}, {500.0, 500.0}},
      {"weights: !fixed [1, 2, 3, 4]", {a, b, c}, {1000.0 / 3, 1000.0 / 3, 1000.0 / 3}},
      {"weights: !mul {lhs: !slot CHILD_INDEX, rhs: 2}\nrebalance_on: !never null", {a, b}, {500.0, 500.0}},
      {"weights: !close {source: !pick {symbol: AAA}}\nrebalance_on: !never null", {a, b}, {500.0, 500.0}},
  };
  for (const Case& k : cases) {
    auto p = build(portfolio_doc(k.children, k.rest));
    ASSERT_TRUE(p.ok()) << k.rest << ": " << p.error();
    const std::vector<double> cash = ledger_cash(*p);
    const std::vector<double> own = child_equity(*p);
    ASSERT_EQ(cash.size(), k.split.size());
    for (std::size_t i = 0; i < cash.size(); ++i) {
      EXPECT_DOUBLE_EQ(cash[i], k.split[i]) << k.rest << " child " << i;
      EXPECT_DOUBLE_EQ(own[i], k.split[i]) << k.rest << " child " << i;
    }
  }
}

TEST(PortfolioBuild, WeightSharesAreReadPerChildAtARebalance) {
  // With shares 3 and 1 from the start, a rebalance on the first bar moves
  // an equal split to 750 / 250; the longer list's extra entry is never read.
  const auto bars = panel(3);
  for (const std::string weights : {"!fixed [3, 1, 9]", "!add {lhs: !value [2, 0], rhs: !value 1}"}) {
    auto p = build(portfolio_doc({std::string("a|") + kSingleChild, std::string("|") + kBasketChild},
                                 "weights: " + weights + "\nrebalance_on: !every 1"));
    ASSERT_TRUE(p.ok()) << weights << ": " << p.error();
    EXPECT_EQ(ledger_cash(*p), (std::vector<double>{500.0, 500.0}));
    p->update(bars[0]);
    wallet::paper::PaperWallet account(1000.0);
    p->trade(account);
    const std::vector<double> cash = ledger_cash(*p);
    EXPECT_DOUBLE_EQ(cash[0] + cash[1], 1000.0) << weights;
    EXPECT_DOUBLE_EQ(cash[0], 750.0) << weights;
  }
}

TEST(PortfolioBuild, CountsKindAndOwnedPositions) {
  auto p = build(portfolio_doc({std::string("a|{root: AAA, long: {enter: !gt {lhs: !close, rhs: !sma {period: 20}}}}"),
                                std::string("b|") + kBasketChild},
                               "weights: !fixed [1, 1]\nrebalance_on: !every 30"));
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_GE(p->warm_up_bars(), 19u);
  EXPECT_GE(p->stable_bars(), p->warm_up_bars());

  // Net units over the ledgers: a long and a short of the same size cancel,
  // a dust total is dropped, the rest comes once each by symbol text.
  p->inner().inner()->with(
      [](kavora::portfolio::PortfolioInner& in) {
        in.ledgers[0].positions[market::Symbol("BB")] = 5.0;
        in.ledgers[1].positions[market::Symbol("BB")] = -5.0;
        in.ledgers[0].positions[market::Symbol("AAA")] = 1e-9;
        in.ledgers[1].positions[market::Symbol("B")] = -2.0;
        in.ledgers[0].positions[market::Symbol("C")] = 1.0;
        in.ledgers[1].positions[market::Symbol("C")] = 0.5;
      },
      "poisoned");
  const auto owned = p->owned_positions();
  ASSERT_EQ(owned.size(), 2u);
  EXPECT_EQ(owned[0].symbol.view(), "B");
  EXPECT_EQ(owned[0].units, -2.0);
  EXPECT_EQ(owned[1].symbol.view(), "C");
  EXPECT_EQ(owned[1].units, 1.5);

  // As a document: kind word "portfolio", built with the costs dropped.
  auto doc = docs::load(portfolio_doc({std::string("a|") + kSingleChild}));
  ASSERT_TRUE(doc.ok()) << error_of(doc);
  auto run = doc->try_build(market::Schema::empty(), wallet::TradingCosts::frictionless(), 1000.0);
  ASSERT_TRUE(run.ok()) << error_of(run);
  EXPECT_EQ((*run)->spec_kind(), "portfolio");
  EXPECT_TRUE((*run)->owned_positions().empty());
}

}  // namespace
}  // namespace kavora::testing::multi
