// and / or / xor in their boxed and SignalBox forms, and the string
// comparisons.
#include <gtest/gtest.h>

#include "indicators/operators/compare.hpp"
#include "indicators/operators/logic.hpp"
#include "fixtures.hpp"

namespace kavora::indicators {
namespace {

using namespace kavora::testing::ops;
using OptB = std::optional<bool>;

// A present false and an absent value are different results: F holds a value, A holds none, and
// the two compare unequal.
const OptB T = true, F = false, A = std::nullopt;

// Runs six bars whatever the length of the scripts. A script that has run out yields absent, so
// shorter operand lists are in effect padded with A at the end.
template <class Op>
std::vector<OptB> boxed(std::vector<OptB> l, std::vector<OptB> r) {
  Combine<BoolScript, BoolScript, Op> n(BoolScript(std::move(l)), BoolScript(std::move(r)));
  std::vector<OptB> out;
  for (std::size_t i = 0; i < 6; ++i) out.push_back(n.update(0));
  return out;
}

// Same six bars as boxed, but each script is first erased to a chain and wrapped in a SignalBox.
// The operator then sees false where the script yields nothing, including after the script has run
// out.
template <class Op>
std::vector<OptB> signal(std::vector<OptB> l, std::vector<OptB> r) {
  using Box = SignalBox<double>;
  Combine<Box, Box, Op> n(Box(runtime::erase(BoolScript(std::move(l)))), Box(runtime::erase(BoolScript(std::move(r)))));
  std::vector<OptB> out;
  for (std::size_t i = 0; i < 6; ++i) out.push_back(n.update(0));
  return out;
}

// Every pair: (T,T) (T,F) (F,T) (F,F) (A,T) (F,A), bar by bar.
const std::vector<OptB> kL = {T, T, F, F, A, F};
// Bars 5 and 6 separate the two forms. Bar 6 pairs F with A, where a short-circuiting AND would
// answer false without looking at the right side; the boxed form must answer absent.
const std::vector<OptB> kR = {T, F, T, F, T, A};

TEST(Logic, BoxedFormKeepsAMissingOperandMissing) {
  EXPECT_EQ(boxed<AndOp>(kL, kR), (std::vector<OptB>{T, F, F, F, A, A}));
  EXPECT_EQ(boxed<OrOp>(kL, kR), (std::vector<OptB>{T, T, T, F, A, A}));
  EXPECT_EQ(boxed<XorOp>(kL, kR), (std::vector<OptB>{F, T, T, F, A, A}));
  // true OR absent and absent OR absent are absent too.
  EXPECT_EQ(boxed<OrOp>({T, A}, {A, A}), (std::vector<OptB>{A, A, A, A, A, A}));
}

TEST(Logic, SignalBoxFormReadsAMissingOutputAsFalse) {
  EXPECT_EQ(signal<AndOp>(kL, kR), (std::vector<OptB>{T, F, F, F, F, F}));
  // Bar 5 reads as false OR true, which is true, and bar 6 as false OR false, which is false. No
  // output is absent in this form.
  EXPECT_EQ(signal<OrOp>(kL, kR), (std::vector<OptB>{T, T, T, F, T, F}));
  EXPECT_EQ(signal<XorOp>(kL, kR), (std::vector<OptB>{F, T, T, F, T, F}));
  EXPECT_EQ(signal<OrOp>({A, T}, {A, A}), (std::vector<OptB>{F, T, F, F, F, F}));
  EXPECT_EQ(signal<AndOp>({T, F}, {A, A}), (std::vector<OptB>{F, F, F, F, F, F}));
}

// The left operand is false on the first three bars, which would already settle an AND. The right
// child must still be updated on them, or its script would lag behind and bar 4 would meet an
// absent value instead of T.
TEST(Logic, RightChildAdvancesOnEveryBar) {
  // The right child is absent on the first three bars.
  Combine<BoolScript, BoolScript, AndOp> n(BoolScript({F, F, F, T}), BoolScript({A, A, A, T}));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(n.update(0), A);
  EXPECT_EQ(n.rhs().bars(), 3u);
  EXPECT_EQ(n.update(0), T);

  using Box = SignalBox<double>;
  Combine<Box, Box, AndOp> s(Box(runtime::erase(BoolScript({T, T, T, T}))),
                             Box(runtime::erase(BoolScript({A, A, A, T}))));
  // The combined node is not ready until its first update, although with these boxes that first
  // update already yields a value.
  EXPECT_FALSE(s.is_ready());
  EXPECT_EQ(s.update(0), F);
  EXPECT_TRUE(s.is_ready());
  EXPECT_EQ(s.update(0), F);
  EXPECT_EQ(s.update(0), F);
  EXPECT_EQ(s.update(0), T);
}

TEST(Logic, FlatBatches) {
  using Box = SignalBox<double>;
  auto sig = runtime::erase(
      Combine<Box, Box, OrOp>(Box(runtime::erase(BoolScript({A, T, F}))), Box(runtime::erase(BoolScript({A, A, F})))));
  auto box = runtime::erase(Combine<BoolScript, BoolScript, OrOp>(BoolScript({A, T, F}), BoolScript({A, A, F})));
  const std::vector<double> in(3, 0.0);
  std::vector<double> s(3), b(3);
  sig.update_slice_flat(std::span<const double>(in), std::span<double>(s));
  box.update_slice_flat(std::span<const double>(in), std::span<double>(b));
  // The same operands give different flat output. Bar 2 is true OR absent: 1.0 here, where the gap
  // reads as false, but NaN in the boxed form. Bar 3 is false in both forms and gives 0.0.
  EXPECT_EQ(s, (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_TRUE(std::isnan(b[0]));
  EXPECT_TRUE(std::isnan(b[1]));
  EXPECT_EQ(b[2], 0.0);
}

TEST(Logic, SignalBoxAccounting) {
  using Box = SignalBox<double>;
  // The chains' own stable counts (here 99) are not consulted.
  Box l(runtime::erase(Flag<double>({.warm = 10, .unstable = 0, .stable = 99})));
  Box r(runtime::erase(Flag<double>({.warm = 3, .unstable = 20, .stable = 99})));
  // Derived as warm-up plus unstable: 10 + 0 for the left box and 3 + 20 for the right one.
  EXPECT_EQ(l.stable_bars(), 10u);
  EXPECT_EQ(r.stable_bars(), 23u);
  EXPECT_TRUE(l.is_ready());
  Combine<Box, Box, AndOp> n(l, r);
  EXPECT_EQ(n.warm_up_bars(), 10u);
  // The node's warm-up is the larger one, max(10, 3) = 10, and its stable count is max(10, 23) =
  // 23. The unstable count is the distance between them, 13, not the larger child value of 20.
  EXPECT_EQ(n.unstable_bars(), 13u);
  EXPECT_EQ(n.stable_bars(), 23u);
  Box big(runtime::erase(Flag<double>({.warm = 5, .unstable = kCountMax})));
  EXPECT_EQ(big.stable_bars(), kCountMax);
}

TEST(Logic, SignalBoxFormSavesAndRestoresItsChains) {
  using Box = SignalBox<double>;
  auto make = [] {
    return Combine<Box, Box, AndOp>(Box(runtime::erase(Flag<double>({.warm = 3}))),
                                    Box(runtime::erase(Flag<double>({.warm = 1}))));
  };
  const auto in = inputs<double>({1, 2, 3, -1, 4, 5});
  auto a = make();
  for (int i = 0; i < 2; ++i) a.update(in[i]);
  EXPECT_EQ(json::compact(a.save_state()), R"({"lhs":{"bars":2},"rhs":{"bars":2}})");
  auto b = make();
  ASSERT_TRUE(b.load_state(a.save_state()).ok());
  // Bar 3 is where a lost counter would show. With the count restored to 2, the left flag reaches
  // its warm-up of 3 and the node answers true; starting again from 0 it would still read as
  // false.
  for (std::size_t i = 2; i < in.size(); ++i) EXPECT_EQ(a.update(in[i]), b.update(in[i])) << i;

  // Nothing saved (null) starts a chain fresh; a non-object is still refused.
  auto c = make();
  for (int i = 0; i < 4; ++i) c.update(in[i]);
  ASSERT_TRUE(c.load_state(Json::object()).ok());
  EXPECT_EQ(json::compact(c.save_state()), R"({"lhs":{"bars":0},"rhs":{"bars":0}})");
  auto st = c.load_state(Json(5));
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error(), "expected a state object, got 5");
  // A bad child state is reported with the path of the field in front, whereas a bad top-level
  // state, as above, has no prefix.
  auto bad = c.load_state(*json::parse(R"({"lhs": 5})"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "field `lhs` > expected a state object, got 5");
}

TEST(StringCompare, ByteEquality) {
  struct Case {
    const char* a;
    const char* b;
    bool eq;
  };
  const Case cases[] = {
      {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false},
      {"", "", true},       {"BTC", "btc", false}, {"\xC3\xA9", "e\xCC\x81", false},  // é precomposed vs decomposed
  };
  for (const auto& c : cases) {
    // Separate objects make the comparison depend on the bytes: testing for the same object would
    // call "abc" and "abc" unequal.
    const auto a = market::make_str(c.a);
    const auto b = market::make_str(c.b);  // two different objects
    EXPECT_EQ(*BinaryRule<StrEqOp>::apply({}, a, b), c.eq) << c.a << " / " << c.b;
    EXPECT_EQ(*BinaryRule<StrNeOp>::apply({}, a, b), !c.eq) << c.a << " / " << c.b;
  }
}

TEST(StringCompare, AbsentTextGivesNoValue) {
  const std::vector<std::string> table = {"abc", "abd"};
  auto eq =
      StrCompareNode<Atom, StrEqOp>(text<Atom>(table), runtime::erase(ValueStr<Atom>::from_text("abc")), StrEqOp{});
  auto ne =
      StrCompareNode<Atom, StrNeOp>(text<Atom>(table), runtime::erase(ValueStr<Atom>::from_text("abc")), StrNeOp{});
  // Each number is an index into the table: bar 1 reads "abc", bar 2 has no text and bar 3 reads
  // "abd". On bar 2 the not-equal node must answer absent too, not true.
  const auto in = inputs<Atom>({0, std::nullopt, 1});
  EXPECT_EQ(eq.update(in[0]), T);
  EXPECT_EQ(ne.update(in[0]), F);
  EXPECT_EQ(eq.update(in[1]), A);
  EXPECT_EQ(ne.update(in[1]), A);
  EXPECT_EQ(eq.update(in[2]), F);
  EXPECT_EQ(ne.update(in[2]), T);
  // The constant saves null.
  EXPECT_EQ(json::compact(eq.save_state()), R"({"lhs":{"bars":3},"rhs":null})");
}

}  // namespace
}  // namespace kavora::indicators
