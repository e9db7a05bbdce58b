// The check pass over the probe document kind: holes and their order, the
// contradiction messages, the trial build run, skipped or failing, and the
// check-mode flag lowered on every exit.
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>

#include "spec/check/check.hpp"
#include "spec/check/probe_kind.hpp"
#include "spec/text/input.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::check {
namespace {

using undefined::HoleTypes;
using undefined::RequiredType;

// A text that does not parse marks the test as failed but does not stop it. The caller then goes
// on with a default `Json`.
Json tree_of(std::string_view text) {
  auto t = input::parse_value_at(text, "test");
  // The message asks for the error only when there is one, since a successful result holds none to
  // render.
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error().render());
  return t.ok() ? std::move(*t) : Json();
}

// "origin name declared used1,used2" per hole, joined by "; ".
std::string holes_text(const std::vector<HoleTypes>& holes) {
  // The uses of one hole are joined by a bare comma and the holes by "; ", so `param SYM none
  // symbol,expression` is one undeclared hole used in two ways.
  std::string out;
  for (const HoleTypes& h : holes) {
    if (!out.empty()) out += "; ";
    out += std::string(undefined::origin_name(h.origin)) + " " + h.name + " " +
           (h.declared ? std::string(h.declared->name()) : "none") + " ";
    for (std::size_t i = 0; i < h.used.size(); ++i) out += (i ? "," : "") + std::string(required_name(h.used[i]));
  }
  return out;
}

// Hands the probe reader over directly, so no registered reader is needed for the tests that go
// through here.
Result<CheckOutcome, Error> probe_check(std::string_view text, const params::ParamMap& params = {}) {
  return check_value(tree_of(text), *probe_kind_reader(), params);
}

TEST(CheckPass, UnregisteredKindFails) {
  for (DocumentKind k : {DocumentKind::Basket, DocumentKind::Portfolio}) {
    // A kind that has a reader is passed over, so the test does not have to change when one of
    // these two gains it.
    if (kind_reader(k)) continue;
    auto r = check_value(tree_of("{}"), k, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().render(), fmt::format("no document reader for kind `{}` is built yet", kind_word(k)));
    EXPECT_FALSE(undefined::CHECK_MODE);
  }
}

// The holes do not come in document order: `SYM` stands first in the text but `FAST` is listed
// first. An `!undefined` hole has no name of its own and is listed by its path, here
// `exit.lt.rhs`. One hole can gather several uses, as `SYM` does at the root.
TEST(CheckPass, HolesInOrderAndNoTrialBuild) {
  auto r = probe_check(
      "root: !param SYM\nenter: !gt {lhs: !close, rhs: !sma {period: !param {key: FAST, type: integer}}}\n"
      "exit: !lt {lhs: !close, rhs: !undefined }");
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_EQ(holes_text(r->holes),
            "param FAST integer number; param SYM none symbol,expression; undefined exit.lt.rhs none expression");
  EXPECT_FALSE(r->built);
  EXPECT_FALSE(undefined::CHECK_MODE);
}

// The value 3 given for `N` takes the place of the parameter, so the reader meets no hole and the
// document is complete enough to be built.
TEST(CheckPass, ConcreteDocumentIsTrialBuilt) {
  auto r = probe_check("root: BTC\nenter: !gt {lhs: !close, rhs: !sma {period: !param N}}\nsizing: !value 1",
                       {{"N", Json(3)}});
  ASSERT_TRUE(r.ok()) << r.error().render();
  EXPECT_TRUE(r->holes.empty());
  EXPECT_TRUE(r->built);
}

TEST(CheckPass, TrialBuildSkips) {
  struct Case {
    const char* doc;
    const char* why;
  };
  // In each row the check succeeds but the build is left out, which a caller can tell only from
  // `built`. Having no holes is not enough for a build: the last row has neither `!param` nor
  // `!undefined`, but its root names no symbol.
  const Case cases[] = {
      {"root: BTC\nenter: !gt {lhs: !get {key: x}, rhs: 1}", "mentions get"},
      {"root: BTC\nenter: !gt {lhs: !close, rhs: !undefined }", "an undefined hole"},
      {"root: BTC\nenter: !gt {lhs: !close, rhs: !param X}", "a hole demanded as an expression"},
      {"root: {pick: {freq: 1h}}\nenter: !gt {lhs: !close, rhs: 1}", "a root pick without symbol"},
  };
  for (const Case& c : cases) {
    auto r = probe_check(c.doc);
    ASSERT_TRUE(r.ok()) << c.why << ": " << r.error().render();
    EXPECT_FALSE(r->built) << c.why;
  }
}

TEST(CheckPass, FailingTrialBuildReportsItsTrail) {
  // A period of 1 is nonzero and so passes the reader, which would refuse 0. The failure comes
  // from the build, which gives its path after "at:", where a read error puts the path in front of
  // the message.
  auto r = probe_check("root: BTC\nenter: !gt {lhs: !linreg_slope {period: 1}, rhs: 0}");
  ASSERT_FALSE(r.ok());
  const std::string m = r.error().render();
  EXPECT_NE(m.find("\n  at: !gt > !linreg_slope"), std::string::npos) << m;
  EXPECT_FALSE(undefined::CHECK_MODE);
}

TEST(CheckPass, ContradictionsInHoleOrder) {
  // `b` appears first in the document, but `a` is reported first. Within `b` the number is named
  // before the string, although the string use comes first in the text. Both contradictions share
  // one message with a single closing sentence.
  auto r = probe_check(
      "root: BTC\nenter: !and {lhs: !has_column {name: !param b}, rhs: !gt {lhs: !sma {period: !param b}, rhs: "
      "!ema {period: !param {key: a, type: bool}}}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(),
            "contradictory placeholder types: `a` is declared `bool` but used where a number is required; `b` is used "
            "as number and as string. No single placeholder value can satisfy the document as written — correct the "
            "declaration, or use a separate placeholder name per position.");
}

TEST(CheckPass, RejectContradictory) {
  using R = RequiredType;
  using undefined::UndefinedOrigin;
  struct Case {
    std::optional<ParamType> declared;
    std::vector<R> used;
    const char* want;  // the hole's message, or "" for none
  };
  // Being used as an expression never conflicts in these rows, and a string use gives way beside a
  // symbol or a frequency. With a declared type, the message names the first use that does not
  // fit: `string` with number and table reports the number alone.
  const Case cases[] = {
      {ParamType::Integer, {R::String}, "`p` is declared `integer` but used where a string is required"},
      {ParamType::Numeric, {R::Number, R::Expression}, ""},
      {ParamType::Bool, {R::Bool}, ""},
      {ParamType::String, {R::String, R::Symbol}, ""},  // string gives way beside symbol
      {ParamType::Symbol, {R::Symbol, R::Frequency}, "`p` is declared `symbol` but used where a frequency is required"},
      {ParamType::Frequency, {R::String, R::Frequency}, ""},
      {std::nullopt, {R::Number, R::String}, "`p` is used as number and as string"},
      {std::nullopt, {R::Number, R::Symbol, R::List}, "`p` is used as number and as symbol and as list"},
      {std::nullopt, {R::Expression}, ""},
      {ParamType::String, {R::Number, R::Table}, "`p` is declared `string` but used where a number is required"},
  };
  for (const Case& c : cases) {
    // The second hole has the same uses but is of `Undefined` origin. The expected text never
    // mentions `u`, even where its uses clash, so such holes are left out of the comparison.
    const std::vector<HoleTypes> holes = {HoleTypes{UndefinedOrigin::Param, "p", c.declared, c.used},
                                          HoleTypes{UndefinedOrigin::Undefined, "u", std::nullopt, c.used}};
    const Status r = reject_contradictory(holes);
    // The view compares the characters. Comparing the pointer with a literal would not tell
    // whether the text is empty.
    if (std::string_view(c.want).empty()) {
      EXPECT_TRUE(r.ok()) << r.error();
      continue;
    }
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error(), std::string("contradictory placeholder types: ") + c.want +
                             ". No single placeholder value can satisfy the document as written — correct the "
                             "declaration, or use a separate placeholder name per position.");
  }
}

TEST(CheckPass, ReadErrorsPassThroughAndLowerTheFlag) {
  auto r = probe_check("root: BTC\nenter: !gt {lhs: !close, rhs: !sma {period: 0}}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().render(), "!gt > !sma > invalid value: integer `0`, expected a nonzero usize");
  EXPECT_FALSE(undefined::CHECK_MODE);
  // A failed read must not leave observations behind either, or the next check would list them as
  // its own.
  EXPECT_TRUE(undefined::take_observations().empty());
}

// A kind whose reader throws: the flag is lowered all the same.
class ThrowingKind final : public KindReader {
 public:
  DocumentKind kind() const noexcept override { return DocumentKind::Basket; }
  // Both reads throw, so the exception leaves `check_value` whichever of the two it calls.
  ReadResult read_checked(undefined::UndefinedMap) const override { throw std::runtime_error("reader broke"); }
  ReadResult read_plain(YamlValue) const override { throw std::runtime_error("reader broke"); }
};

TEST(CheckPass, FlagLoweredAfterAThrownException) {
  const ThrowingKind kind;
  // The exception skips any code after the read, so the flag can be down afterwards only if it is
  // lowered during unwinding and not just on a normal return.
  EXPECT_THROW((void)check_value(tree_of("{a: 1}"), kind, {}), std::runtime_error);
  EXPECT_FALSE(undefined::CHECK_MODE);
}

// Mapping keys count, at any depth and inside lists, and so does a key spelled with leading
// exclamation marks such as `!!get`. A plain string value `get` does not count, nor does a longer
// word such as `getter`.
TEST(CheckPass, MentionsTag) {
  EXPECT_TRUE(mentions_tag(tree_of("{a: [1, {'!!get': 2}]}"), "get"));
  EXPECT_TRUE(mentions_tag(tree_of("{a: {get: {key: x}}}"), "get"));
  EXPECT_FALSE(mentions_tag(tree_of("{a: get, b: [getter]}"), "get"));
}

}  // namespace
}  // namespace kavora::spec::check
