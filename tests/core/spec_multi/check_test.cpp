// The check pass over the many-symbol kinds: every position a placeholder
// can take reports what it demands there.
#include "fixtures.hpp"

namespace kavora::testing::multi {
namespace {

using spec::DocumentKind;
using RT = RequiredType;

// What the placeholder `name` was used as ("unused" when not recorded).
std::vector<RT> used_as(const spec::check::CheckOutcome& out, std::string_view name) {
  // The first hole with this name wins, and its raw `used` list is returned, not `demanded()` as
  // in the fixtures' `demands`. An empty result means either a hole without a demand or no hole of
  // that name.
  for (const auto& h : out.holes)
    if (h.name == name) return h.used;
  return {};
}

TEST(ManySymbolCheck, EveryHolePositionReportsItsDemand) {
  struct Case {
    DocumentKind kind;
    std::string text;
    std::string name;
    // Compared as a whole vector, so order and repeats count: `{Symbol, Expression}` does not
    // equal `{Expression, Symbol}`. Empty for a position that demands nothing, such as one under
    // `meta`.
    std::vector<RT> used;
  };
  constexpr const char* kShort = "short_spread: {enter: !never null}\n";
  // The text `selection: everything` is exactly 21 characters long, 11 up to the space and 10
  // after it. The case for `R` relies on this: `replace(0, 21, ...)` swaps that text and leaves
  // the newline, so `score:` still starts its own line. Changing the first line means changing
  // that count.
  constexpr const char* kBasket = "selection: everything\nscore: !close\nsizing: !value 1\n";
  // What a key demands depends on how deep the placeholder stands. A leg written `!param L`
  // records two uses, while inside `!pick {symbol: ...}` only the symbol is left. In the same way
  // `universe:` wants a table, its `all_of` body a list, and one entry of `any_of` a symbol.
  const std::vector<Case> cases = {
      {DocumentKind::Pairs, std::string(kShort) + "left: !param L\nright: B", "L", {RT::Symbol, RT::Expression}},
      {DocumentKind::Pairs, std::string(kShort) + "left: !pick {symbol: !param L}\nright: B", "L", {RT::Symbol}},
      {DocumentKind::Pairs, std::string(kShort) + "left: A\nright: B\nenter: !param E", "E", {RT::Expression}},
      {DocumentKind::Pairs, std::string(kShort) + "left: A\nright: B\nsizing: !param Z", "Z", {RT::Expression}},
      {DocumentKind::Pairs, std::string(kShort) + "left: A\nright: B\nrebalance_on: !param G", "G", {RT::Expression}},
      {DocumentKind::Pairs,
       "left: A\nright: B\nlong_spread: {enter: !gt {lhs: !close {source: !pick {symbol: A}}, rhs: !param X}}",
       "X",
       {RT::Expression}},
      {DocumentKind::Pairs, std::string(kShort) + "left: A\nright: B\nmeta: {note: !param M}", "M", {}},
      // A leg left out stands as its placeholder, which must name a symbol.
      {DocumentKind::Pairs, std::string(kShort) + "right: B", "LEFT", {RT::Symbol}},
      {DocumentKind::Pairs, std::string(kShort) + "left: A", "RIGHT", {RT::Symbol}},
      {DocumentKind::Basket, std::string(kBasket).replace(0, 21, "selection: !param R"), "R", {RT::Table}},
      {DocumentKind::Basket,
       "selection: !top_bottom {longs: !param N, shorts: 1}\nscore: !close\nsizing: !value 1",
       "N",
       {RT::Number}},
      {DocumentKind::Basket,
       "selection: !quantile {long_q: !param Q, short_q: 1}\nscore: !close\nsizing: !value 1",
       "Q",
       {RT::Number}},
      {DocumentKind::Basket, std::string(kBasket) + "universe: !param U", "U", {RT::Table}},
      {DocumentKind::Basket, std::string(kBasket) + "universe: {all_of: !param L}", "L", {RT::List}},
      {DocumentKind::Basket, std::string(kBasket) + "universe: {any_of: [A, !param S]}", "S", {RT::Symbol}},
      {DocumentKind::Basket, std::string(kBasket) + "balance_sides: !param B", "B", {RT::Bool}},
      {DocumentKind::Basket, std::string(kBasket) + "short: !param SH", "SH", {RT::Table}},
      {DocumentKind::Basket, std::string(kBasket) + "long: {stop_loss: !param SL}", "SL", {RT::Expression}},
      {DocumentKind::Basket, std::string(kBasket) + "rebalance_on: !param G", "G", {RT::Expression}},
      {DocumentKind::Basket, "selection: everything\nscore: !param S\nsizing: !value 1", "S", {RT::Expression}},
      {DocumentKind::Basket, std::string(kBasket) + "meta: [!param M]", "M", {}},
      {DocumentKind::Multi, "!param DOC", "DOC", {RT::Table}},
      {DocumentKind::Multi, "long: {enter: !param E}", "E", {RT::Expression}},
      {DocumentKind::Multi, "long: {enter: !never null, exit: !param X, take_profit: !param T}", "T", {RT::Expression}},
      {DocumentKind::Multi, "sizing: !param Z", "Z", {RT::Expression}},
      {DocumentKind::Multi, "universe: {any_of: !param U}", "U", {RT::List}},
      {DocumentKind::Multi, "universe: !param U", "U", {RT::Table}},
      {DocumentKind::Multi, "rebalance_on: !param G", "G", {RT::Expression}},
  };
  for (const Case& c : cases) {
    // The fixture's `check` registers the many-symbol readers on its first call, so the loop needs
    // no set-up.
    auto out = check(c.text, c.kind);
    ASSERT_TRUE(out.ok()) << c.text << ": " << check_error(out);
    EXPECT_EQ(used_as(*out, c.name), c.used) << c.text;
  }
}

// A check passes exactly what loads: what loading refuses the check refuses
// too, with loading's text.
TEST(ManySymbolCheck, RefusesWhatLoadingRefuses) {
  // The `universe` texts give `all_of` no body, a null body and a second key beside it. The
  // baskets give `everything` a body and name two selections at once.
  const std::vector<std::pair<std::string, DocumentKind>> docs = {
      {"universe: all_of", DocumentKind::Multi},
      {"universe: {all_of: null}", DocumentKind::Multi},
      {"universe: {all_of: [A], any_of: [B]}", DocumentKind::Multi},
      {"selection: {everything: {a: 1}}\nscore: !close\nsizing: !value 1", DocumentKind::Basket},
      {"selection: {top_bottom: {longs: 1, shorts: 1}, threshold: {long_min: 0, short_max: 0}}\nscore: !close\n"
       "sizing: !value 1",
       DocumentKind::Basket},
  };
  for (const auto& [text, kind] : docs) {
    EXPECT_FALSE(check(text, kind).ok()) << text;
    // The kind is passed by its word, so loading reads the text as the same kind as the check
    // above instead of working it out from the keys.
    EXPECT_FALSE(docs::load(text, {}, spec::kind_word(kind)).ok()) << text;
  }
  // The loop asks only for a failure; the wording is pinned here. A bare `all_of` reads as a
  // variant name without content, where the variant needs some.
  EXPECT_EQ(check_error(check("universe: all_of", DocumentKind::Multi)),
            "invalid type: unit variant, expected newtype variant");
}

}  // namespace
}  // namespace kavora::testing::multi
