// The portfolio state document: its form, its restore messages, and the
// refusal of documents that do not fit the portfolio.
#include <limits>

#include <gtest/gtest.h>

#include "fixtures.hpp"

namespace kavora::testing {
namespace {

// Checks the portfolio's JSON state in both directions. save_state writes the inner ledgers and
// flows, the children's own states and the counters; restore_state takes that text, or looser
// forms of it, into a freshly built portfolio, or returns an error that names the path to the
// offending part. The portfolio must be built with the same children first, because the document
// is matched against them by count, position, name and symbols. parse dereferences its result
// unchecked, so the literals given to it must be valid JSON.
Json parse(const char* text) { return *json::parse(text); }

// A portfolio of two script children "a" and "b" with one pending flow, an
// owner, a protective level and a mark.
struct Saved {
  ScriptPortfolio p{2, 200.0};
  Saved() {
    auto& in = p.in();
    in.marks[kA] = 10.5;
    in.ledgers[0].positions[kA] = 3.0;
    // 100 less 3 units at 10.5 is 68.5, so the child's equity is still its starting 100.
    in.ledgers[0].cash = 68.5;
    // The legs agree with the fields around them: market_delta is 2.0 - 0.5, ids 9 and 10 have
    // owners below, and next_pf_id is 11 so that a new request cannot reuse an id in flight.
    in.pending[kB] = portfolio::PendingFlow{kB, {{0, 2.0, OrderId(9)}, {1, -0.5, OrderId(10)}}, 1.5};
    in.owners = {{9, 0}, {10, 1}};
    in.next_pf_id = 11;
    in.protective[1][kA] = portfolio::ProtectiveIntent{std::nan(""), 12.0};
    in.protective_owner[kA] = portfolio::RestingLegs{std::nullopt, portfolio::RestingLeg{1, 2.5}};
  }
};

TEST(PortfolioState, TheDocument) {
  Saved s;
  const Json j = s.p.pf->save_state();
  // The comparison is on text, so key order counts. Owner ids are written as string keys and sort
  // as text, which puts "10" before "9".
  EXPECT_EQ(json::compact(j["inner"]),
            R"({"ledgers":[{"cash":68.5,"positions":{"A":3.0}},{"cash":100.0,"positions":{}}],"marks":{"A":10.5},)"
            R"("next_pf_id":11,"owners":{"10":1,"9":0},"pending":{"B":{"legs":[{"delta":2.0,"id":9,"idx":0},)"
            R"({"delta":-0.5,"id":10,"idx":1}],"market_delta":1.5,"symbol":"B"}},"protective":[{},{"A":{"stop":null,)"
            R"("take_profit":12.0}}],"protective_owner":{"A":{"stop":null,"take_profit":{"idx":1,"units":2.5}}}})");
  EXPECT_EQ(j["bars_seen"], 0u);
  EXPECT_EQ(json::compact(j["children"]), R"([{"name":"child_0","state":null},{"name":"child_1","state":null}])");
  EXPECT_TRUE(j["share_indicators"].is_array());
  EXPECT_TRUE(j.contains("agg_book") && j.contains("rebalance"));
  // Into a fresh build, and saved again: the same text; the NaN stop reads as no level.
  ScriptPortfolio fresh(2, 200.0);
  ASSERT_TRUE(fresh.pf->restore_state(j));
  // Text is compared because the two portfolios differ in memory: the NaN stop was written as
  // null, and null is read back as no level, which is written as null again.
  EXPECT_EQ(json::compact(fresh.pf->save_state()), json::compact(j));
  EXPECT_EQ(fresh.in().protective[1][kA].stop, std::nullopt);
  EXPECT_EQ(fresh.in().pending, s.p.in().pending);
}

TEST(PortfolioState, ArrayFormsAndNullNumbers) {
  ScriptPortfolio p(2, 200.0);
  // Structs may also come as arrays in field order: a ledger is cash then positions, a leg is idx,
  // delta, id, and a flow is symbol, legs, market_delta. Keys left out, such as owners and
  // next_pf_id, are no error.
  const Json j = parse(R"({"inner":{"ledgers":[[5.0,{"A":null}],{"cash":null,"positions":{}}],"marks":{"A":null},)"
                       R"("pending":{"A":["A",[[1,null,4]],2]},"protective":[{"A":[1.0,null]},{"A":{}}]}})");
  // The part after the shift is evaluated on failure alone, so restore_state runs a second time
  // just to fetch its message.
  ASSERT_TRUE(p.pf->restore_state(j)) << p.pf->restore_state(j).error();
  auto& in = p.in();
  EXPECT_EQ(in.ledgers[0].cash, 5.0);
  EXPECT_TRUE(std::isnan(in.ledgers[0].positions[kA]));
  EXPECT_TRUE(std::isnan(in.ledgers[1].cash));
  EXPECT_TRUE(std::isnan(in.marks[kA]));
  EXPECT_TRUE(std::isnan(in.pending[kA].legs[0].delta));
  EXPECT_EQ(in.pending[kA].legs[0].idx, 1u);
  // null means two things: in a plain number it becomes NaN, as in the marks above, but in a
  // protective level it means that no level is set.
  EXPECT_EQ(in.protective[0][kA], (portfolio::ProtectiveIntent{1.0, std::nullopt}));
  EXPECT_FALSE(in.protective[1].contains(kA)) << "a record without a level is dropped";
}

// The resting legs in their object and array forms, and the bare child
// index of states that recorded only the owner of one level: it stands for
// either kind, as large as that child's position.
TEST(PortfolioState, RestingLegForms) {
  using portfolio::RestingLeg;
  using portfolio::RestingLegs;
  // The size given to a bare child index. Such a state recorded no units, so the largest double
  // stands for no limit below the child's position.
  constexpr double kAny = std::numeric_limits<double>::max();
  struct Case {
    const char* value;
    RestingLegs legs;
  };
  // A key left out reads like null: the second case names no stop and gets none. The array form
  // lists the stop first, then the take-profit.
  const Case cases[] = {
      {R"({"stop":{"idx":1,"units":3.0},"take_profit":null})", {RestingLeg{1, 3.0}, std::nullopt}},
      {R"({"take_profit":[0,2]})", {std::nullopt, RestingLeg{0, 2.0}}},
      {R"([[0,1.5],[1,4]])", {RestingLeg{0, 1.5}, RestingLeg{1, 4.0}}},
      {R"(1)", {RestingLeg{1, kAny}, RestingLeg{1, kAny}}},
  };
  for (const auto& c : cases) {
    ScriptPortfolio p(2, 200.0);
    const std::string doc = std::string(R"({"inner":{"protective_owner":{"A":)") + c.value + "}}}";
    ASSERT_TRUE(p.pf->restore_state(parse(doc.c_str()))) << c.value;
    EXPECT_EQ(p.in().protective_owner.at(kA), c.legs) << c.value;
  }
  // Legs of neither kind stand for nothing: no record is kept, as the trade
  // step keeps none.
  for (const char* none : {R"({})", R"({"stop":null,"take_profit":null})"}) {
    ScriptPortfolio p(2, 200.0);
    const std::string doc = std::string(R"({"inner":{"protective_owner":{"A":)") + none + "}}}";
    ASSERT_TRUE(p.pf->restore_state(parse(doc.c_str()))) << none;
    EXPECT_TRUE(p.in().protective_owner.empty()) << none;
  }
}

// A child state naming the symbols its document traded resumes only a child
// trading the same; one naming none is not checked.
TEST(PortfolioState, ChildSymbols) {
  // Builds a new portfolio per call, so the one that saves and the one that restores share no
  // state.
  const auto built = [](std::vector<std::string> symbols) {
    return portfolio::PortfolioBuilder()
        .add_child("a", std::make_unique<ScriptChild>(), std::move(symbols))
        .with_initial_equity(100.0)
        .build();
  };
  const Json saved = built({"X", "Y"}).save_state();
  // The symbols key is written when the child was added with symbols; the children in TheDocument
  // were added without and have no such key.
  EXPECT_EQ(json::compact(saved["children"]), R"([{"name":"a","state":null,"symbols":["X","Y"]}])");
  EXPECT_TRUE(built({"X", "Y"}).restore_state(saved));
  EXPECT_EQ(built({"Y"}).restore_state(saved).error(),
            "children[0] `a`: state trades `X`, `Y` but this document trades `Y` — resuming continues the same "
            "strategy, so the document must not have changed");
  EXPECT_TRUE(built({"Z"}).restore_state(built({}).save_state()));
}

TEST(PortfolioState, Messages) {
  struct Case {
    const char* state;
    const char* message;
  };
  // The text before the colon is the path, joined with " > ", so an error deep in inner can be
  // located. A number of the wrong kind and one out of range read differently: 1.5 is an invalid
  // type, -1 an invalid value. Arrays must have the exact length, and too short and too long have
  // their own wording. Children are matched by position, so the right names in swapped order are
  // refused, and a name that is not a string counts as empty.
  const Case cases[] = {
      {"null", "portfolio: expected a state object, got null"},
      {R"({"inner":[]})", "inner > portfolio inner: expected a state object, got []"},
      {R"({"inner":{"ledgers":{}}})", "inner > ledgers: invalid type: map, expected a sequence"},
      {R"({"inner":{"ledgers":[{"cash":1,"positions":{}}, 3]}})",
       "inner > ledgers: invalid type: integer `3`, expected struct Ledger"},
      {R"({"inner":{"ledgers":[{"positions":{}}]}})", "inner > ledgers: missing field `cash`"},
      {R"({"inner":{"ledgers":[[1.0]]}})", "inner > ledgers: invalid length 1, expected struct Ledger with 2 elements"},
      {R"({"inner":{"ledgers":[[1.0,{},3]]}})", "inner > ledgers: invalid length 3, expected fewer elements in array"},
      {R"({"inner":{"marks":[]}})", "inner > marks: invalid type: sequence, expected a map"},
      {R"({"inner":{"next_pf_id":-1}})", "inner > next_pf_id: invalid value: integer `-1`, expected u64"},
      {R"({"inner":{"pending":{"A":["A",[]]}}})",
       "inner > pending: invalid length 2, expected struct PendingFlow with 3 elements"},
      {R"({"inner":{"pending":{"A":{"symbol":"A","legs":[[0,1.0]],"market_delta":1}}}})",
       "inner > pending: invalid length 2, expected struct Leg with 3 elements"},
      {R"({"inner":{"owners":{"+1":0}}})",
       R"(inner > owners: invalid value: string "+1", expected an order id (the decimal text of a u64))"},
      {R"({"inner":{"owners":{"1":1.5}}})", "inner > owners: invalid type: floating point `1.5`, expected u64"},
      {R"({"inner":{"protective":[{"A":[1.0]},{}]}})",
       "inner > protective: invalid length 1, expected struct ProtectiveIntent with 2 elements"},
      {R"({"inner":{"protective_owner":{"A":"x"}}})",
       R"(inner > protective_owner: invalid type: string "x", expected struct RestingLegs)"},
      {R"({"inner":{"protective_owner":{"A":{"stop":{"idx":0}}}}})", "inner > protective_owner: missing field `units`"},
      {R"({"inner":{"protective_owner":{"A":-1}}})",
       "inner > protective_owner: invalid value: integer `-1`, expected u64"},
      {R"({"agg_book":3})", "agg_book > book: invalid type: integer `3`, expected struct BookState"},
      {R"({"bars_seen":1.5})", "bars_seen: invalid type: floating point `1.5`, expected u64"},
      {R"({"bars_seen":-1})", "bars_seen: invalid value: integer `-1`, expected u64"},
      {R"({"share_indicators":{"a":1}})", R"(share_indicators: expected an array, got {"a":1})"},
      {R"({"share_indicators":[1]})", "share_indicators: state has 1, this document has 0"},
      {R"({"children":{}})", "children: expected an array, got {}"},
      {R"({"children":[{},{},{}]})", "children: state has 3 children, this document has 2"},
      {R"({"children":[{"name":"child_1"},{"name":"child_0"}]})",
       "children[0]: state is for child `child_1` but this document has `child_0` at that position"},
      {R"({"children":[{"name":3},{}]})",
       "children[0]: state is for child `` but this document has `child_0` at that position"},
  };
  // A new portfolio per case keeps a failed restore from influencing the next one. The messages
  // are compared whole, so a change of wording breaks this test.
  for (const auto& c : cases) {
    ScriptPortfolio p(2, 200.0);
    auto r = p.pf->restore_state(parse(c.state));
    ASSERT_FALSE(r) << c.state;
    EXPECT_EQ(r.error(), c.message) << c.state;
  }
}

TEST(PortfolioState, EmptyDocumentsAndChildStates) {
  ScriptPortfolio p(2, 200.0);
  const std::string before = json::compact(p.pf->save_state());
  ASSERT_TRUE(p.pf->restore_state(parse("{}")));
  // Unknown keys are ignored, and an empty inner leaves the present values alone instead of
  // clearing them.
  ASSERT_TRUE(p.pf->restore_state(parse(R"({"other":1,"inner":{}})")));
  EXPECT_EQ(json::compact(p.pf->save_state()), before);
  // Gives the second child a state that the restore must replace: its entry has no state key, and
  // the child is handed null rather than keeping the 5.
  p.kids[1]->state = 5;
  ASSERT_TRUE(p.pf->restore_state(parse(R"({"children":[{"name":"child_0","state":[1]},{"name":"child_1"}]})")));
  EXPECT_EQ(p.kids[0]->state, parse("[1]"));
  EXPECT_TRUE(p.kids[1]->state.is_null());
}

// Documents that do not fit the portfolio's children are refused whole:
// nothing is read past the end of a per-child list and no ledger changes.
TEST(PortfolioState, DocumentsThatDoNotFitTheChildren) {
  struct Case {
    const char* inner;
    const char* message;
  };
  // Valid ledgers with cash 1 and 2 instead of the 100 each child starts with. They go into each
  // document, so a restore that applied them before finding the bad part would show in the
  // comparison with before.
  const char* ledgers = R"("ledgers":[{"cash":1,"positions":{}},{"cash":2,"positions":{}}])";
  // The first case repeats the ledgers key, and the later list of three is the one that counts.
  // Child indices start at 0, so 2 is the first one out of range with two children. In the flow
  // with two legs the first is valid, and the message points to legs[1].
  const Case cases[] = {
      {R"("ledgers":[{"cash":1,"positions":{}},{"cash":2,"positions":{}},{"cash":3,"positions":{}}])",
       "portfolio inner: ledgers holds 3 entries, this portfolio has 2 children"},
      {R"("owners":{"4":99})", R"(portfolio inner: owners["4"] names child 99, this portfolio has 2 children)"},
      {R"("protective_owner":{"A":2})",
       R"(portfolio inner: protective_owner["A"] names child 2, this portfolio has 2 children)"},
      {R"("protective_owner":{"A":{"stop":null,"take_profit":[5,1]}})",
       R"(portfolio inner: protective_owner["A"] names child 5, this portfolio has 2 children)"},
      {R"("pending":{"A":{"symbol":"A","legs":[[0,1,1],[7,1,2]],"market_delta":2}})",
       R"(portfolio inner: pending["A"].legs[1] names child 7, this portfolio has 2 children)"},
      {R"("pending":{"A":{"symbol":"B","legs":[],"market_delta":0}})",
       R"(portfolio inner: pending["A"] is a flow for "B")"},
      {R"("protective":[{}])", "portfolio inner: protective holds 1 entries, this portfolio has 2 children"},
  };
  for (const auto& c : cases) {
    ScriptPortfolio p(2, 200.0);
    const std::string before = json::compact(p.pf->save_state());
    const std::string doc = std::string(R"({"inner":{)") + ledgers + "," + c.inner + "}}";
    auto r = p.pf->restore_state(parse(doc.c_str()));
    ASSERT_FALSE(r) << doc;
    EXPECT_EQ(r.error(), std::string("inner > ") + c.message);
    EXPECT_EQ(json::compact(p.pf->save_state()), before) << doc;
  }
}

TEST(PortfolioState, APoisonedInnerLockStopsSaveAndRestore) {
  ScriptPortfolio p(1);
  try {
    // An exception that leaves the callback poisons the lock, since the inner state may be half
    // changed. It still reaches the caller, so it is caught here to let the test go on.
    p.pf->inner()->with([](PortfolioInner&) { throw Stop("boom"); }, "x");
  } catch (const Stop&) {
  }
  // Save comes first, then restore. The second round also shows that the failed save did not clear
  // the poison. The restore document needs its inner key to reach the lock-guarded state.
  for (int i = 0; i < 2; ++i) {
    try {
      if (i == 0) {
        (void)p.pf->save_state();
      } else {
        (void)p.pf->restore_state(parse(R"({"inner":{}})"));
      }
      FAIL();
    } catch (const Stop& s) {
      EXPECT_EQ(s.message(), "Portfolio inner lock poisoned");
    }
  }
}

}  // namespace
}  // namespace kavora::testing
