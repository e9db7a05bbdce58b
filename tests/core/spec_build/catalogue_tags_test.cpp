// Every node of the node catalogue against the document tags that build it:
// the tags' parameters are the node's, a document that leaves one out gets
// the node's default, and a value the node's check refuses is refused by the
// document with the node's message (the document's own where it words it).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "fixtures.hpp"
#include "indicators/catalogue.hpp"
#include "spec/expr/trail.hpp"
#include "util/text.hpp"

namespace kavora::testing {
namespace {

namespace ind = indicators;
using spec::expr::FieldKind;
using spec::expr::FieldRow;
using spec::expr::Need;
using spec::expr::TagRow;

// The tags that build `node`, in table order.
std::vector<const TagRow*> tags_of(std::string_view node) {
  std::vector<const TagRow*> out;
  for (const TagRow& r : spec::expr::kTagTable)
    if (r.node == node) out.push_back(&r);
  return out;
}

// Parameters a document must give though the node has a default for them:
// `exp` reads no default source.
bool document_requires(const TagRow& r, std::string_view field) { return r.name == "exp" && field == "source"; }

// The document's text of a value its node refuses, where the document words
// it itself; empty where it is the node's own message.
std::string document_text(const TagRow& r, std::string_view field, double value) {
  if ((r.name == "log" || r.name == "exp") && field == "base")
    return "`base` must be a finite positive number distinct from 1.0, got " + text::plain_float(value);
  return {};
}

// A node of the tag read from YAML text, as a document holds it.
Result<NodeSpec> read(const std::string& yaml) {
  auto v = spec::input::parse_yaml_at(yaml, "test");
  if (!v) return fail(v.error().render());
  return NodeSpec::try_from(std::move(*v));
}

// "!tag { required: 5, ..., name: value }": every other required count 5,
// number 0.5, child !close.
std::string text_of(const TagRow& r, std::string_view name = {}, std::string_view value = {}) {
  std::string body;
  for (const FieldRow& f : r.fields()) {
    if (f.need != Need::Required || f.name == name) continue;
    if (!body.empty()) body += ", ";
    body += std::string(f.name) + (f.kind == FieldKind::Count    ? ": 5"
                                   : f.kind == FieldKind::Number ? ": 0.5"
                                                                 : ": !close");
  }
  if (!name.empty()) body += (body.empty() ? "" : ", ") + std::string(name) + ": " + std::string(value);
  return "!" + std::string(r.name) + " { " + body + " }";
}

TEST(CatalogueTags, EveryNodeHasTagsAndEveryIndicatorTagANode) {
  for (const ind::NodeDescription* d : ind::node_catalogue())
    EXPECT_FALSE(tags_of(d->name).empty()) << d->name << " has no document tag";
  for (const TagRow& r : spec::expr::kTagTable)
    EXPECT_TRUE(r.node.empty() || ind::find_node(r.node)) << r.name << " names " << r.node;
}

// The same parameters: names, kinds, required or defaulted; every default a
// document leaves out is the node's.
TEST(CatalogueTags, SameParametersAndDefaults) {
  for (const ind::NodeDescription* d : ind::node_catalogue()) {
    for (const TagRow* r : tags_of(d->name)) {
      std::set<std::string_view> seen;
      for (const FieldRow& f : r->fields()) {
        const ind::ParamDescription* p = d->param(f.name);
        ASSERT_NE(p, nullptr) << r->name << "." << f.name << " is no parameter of " << d->name;
        seen.insert(f.name);
        const ind::ParamKind want = f.kind == FieldKind::Count    ? ind::ParamKind::Count
                                    : f.kind == FieldKind::Number ? ind::ParamKind::Number
                                                                  : ind::ParamKind::Child;
        EXPECT_EQ(p->kind, want) << r->name << "." << f.name;
        const bool required = p->required || document_requires(*r, f.name);
        EXPECT_EQ(f.need == Need::Required, required) << r->name << "." << f.name;
        // A default is the node's, not the row's own.
        EXPECT_TRUE(f.need != Need::Default || f.node == d->name) << r->name << "." << f.name;
      }
      for (const ind::ParamDescription& p : d->params)
        EXPECT_TRUE(p.kind == ind::ParamKind::Text || seen.count(p.name)) << r->name << " lacks " << p.name;

      // What the reader fills in for the parameters left out.
      auto n = read(text_of(*r));
      ASSERT_TRUE(n) << r->name << ": " << n.error();
      for (std::size_t i = 0; i < r->field_count; ++i) {
        const FieldRow& f = r->field_rows[i];
        if (f.need != Need::Default) continue;
        const ind::ParamDescription& p = *d->param(f.name);
        const spec::FieldValue& v = n->field(i);
        if (p.kind == ind::ParamKind::Count) {
          EXPECT_EQ(std::get<std::uint64_t>(v), p.count_default) << r->name << "." << f.name;
        } else if (p.kind == ind::ParamKind::Number) {
          const double x = std::get<double>(v);
          EXPECT_EQ(std::memcmp(&x, &p.number_default, sizeof x), 0) << r->name << "." << f.name << " = " << x;
        } else {
          EXPECT_EQ(std::get<spec::Box<NodeSpec>>(v)->debug(), NodeSpec(*spec::expr::find_tag(p.child_default)).debug())
              << r->name << "." << f.name;
        }
      }
      EXPECT_TRUE(n->try_build(BuildContext::bare())) << r->name << " with its defaults";
    }
  }
}

struct Probe {
  std::string yaml;
  ind::ParamValue value;
};

// Values the check of `p` refuses, as a document writes them. A count of 0
// is the reader's own refusal (a count is never 0), so the counts probed are
// the ones only the window rule refuses.
std::vector<Probe> refused(const ind::ParamDescription& p) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  switch (p.check.kind) {
    case ind::CheckKind::Window: return {{"1152921504606846976", Count{1} << 60}, {"18446744073709551615", ~Count{0}}};
    case ind::CheckKind::Positive: return {{"0", 0.0}, {"-1", -1.0}, {".nan", nan}};
    case ind::CheckKind::Finite: return {{"0", 0.0}, {".inf", inf}};
    case ind::CheckKind::Fraction: return {{"-0.5", -0.5}, {"1.5", 1.5}, {".nan", nan}};
    case ind::CheckKind::LogBase: return {{"1", 1.0}, {"0", 0.0}, {"-2", -2.0}, {".inf", inf}};
    case ind::CheckKind::None:
    case ind::CheckKind::NonZero: return {};
  }
  return {};
}

// The document's text of a count below the least its node's languages take.
std::string below_least_text(const TagRow& r, std::string_view field, Count least, Count value) {
  if (r.node == "linreg")
    return fmt::format("`{}` must be at least {}, got {} — a single point has no slope", field, least, value);
  return fmt::format("`{}` must be at least {}, got {}", field, least, value);
}

// A count the languages take from a least value up: refused just below it
// (in the document's words), built at it.
TEST(CatalogueTags, LeastCountsAreTheNodes) {
  for (const ind::NodeDescription* d : ind::node_catalogue()) {
    for (const TagRow* r : tags_of(d->name)) {
      for (const ind::ParamDescription& p : d->params) {
        if (p.least == 0) continue;
        if (p.least > 1) {
          auto below = read(text_of(*r, p.name, std::to_string(p.least - 1)));
          ASSERT_TRUE(below) << r->name << ": " << below.error();
          auto built = below->try_build(BuildContext::bare());
          ASSERT_FALSE(built) << r->name << "." << p.name << " = " << p.least - 1 << " was built";
          EXPECT_EQ(built.error(),
                    spec::expr::snake_tag(r->variant) + " > " + below_least_text(*r, p.name, p.least, p.least - 1));
        }
        auto at = read(text_of(*r, p.name, std::to_string(p.least)));
        ASSERT_TRUE(at) << r->name << ": " << at.error();
        EXPECT_TRUE(at->try_build(BuildContext::bare())) << r->name << "." << p.name << " = " << p.least;
      }
    }
  }
}

// The same refusals with the same texts.
TEST(CatalogueTags, SameRefusalsAndTexts) {
  for (const ind::NodeDescription* d : ind::node_catalogue()) {
    for (const TagRow* r : tags_of(d->name)) {
      for (const ind::ParamDescription& p : d->params) {
        if (p.kind == ind::ParamKind::Count) {
          // A count of 0: refused by the reader, as the node's check refuses
          // it (but aroon's, whose window of period + 1 slots is never
          // empty).
          const bool zero_refused = p.check.kind != ind::CheckKind::None && p.check.extra_slots == 0;
          EXPECT_TRUE(!zero_refused || !ind::check_param(p, Count{0}).ok()) << d->name;
          auto zero = read(text_of(*r, p.name, "0"));
          ASSERT_FALSE(zero) << r->name << "." << p.name;
          EXPECT_EQ(zero.error(),
                    "!" + std::string(r->name) + " > invalid value: integer `0`, expected a nonzero usize");
        }
        for (const Probe& probe : refused(p)) {
          const Status want = ind::check_param(p, probe.value);
          ASSERT_FALSE(want.ok()) << d->name << "." << p.name << " = " << probe.yaml;
          auto n = read(text_of(*r, p.name, probe.yaml));
          ASSERT_TRUE(n) << r->name << "." << p.name << " = " << probe.yaml << ": " << n.error();
          auto built = n->try_build(BuildContext::bare());
          ASSERT_FALSE(built) << r->name << "." << p.name << " = " << probe.yaml << " was built";
          std::string text = document_text(*r, p.name, probe.value.number);
          if (text.empty()) text = want.error();
          EXPECT_EQ(built.error(), spec::expr::snake_tag(r->variant) + " > " + text)
              << r->name << "." << p.name << " = " << probe.yaml;
        }
      }
    }
  }
}

}  // namespace
}  // namespace kavora::testing
