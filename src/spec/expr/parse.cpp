/*
 * Turns a YAML value into an expression node in stages: NodeSpec::parse_unchecked gives loose
 * shapes a tag, parse_normalised expands the sugar words, and the tag reader builds the node. A
 * wrapper tag calls back into NodeSpec::try_from for its child, so reading recurses, and a
 * per-thread counter bounds the depth. NodeSpec::try_from adds a type check on the finished node;
 * RealNode and BoolNode also demand one output type. Failures come back as Result values, often
 * with the tag put in front. The JSON readers convert first and then take the same path.
 */
#include "spec/expr/parse.hpp"

#include <fmt/format.h>

#include <array>
#include <string_view>

#include "spec/expr/check_dispatch.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/deserializer.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

using expr::Tag;

// Tag names whose body is empty: the unit tags and the calendar sugar.
constexpr std::array<std::string_view, 14> kBodiless = {"entry",          "peak",    "trough",     "strategy_book",
                                                        "portfolio_book", "never",   "is_weekday", "is_weekend",
                                                        "daily",          "hourly",  "weekly",     "monthly",
                                                        "quarterly",      "annually"};

// One calendar word and the tag whose change it stands for. Both views point at string literals,
// so calendar_words can hand them out without copying.
struct CalendarSugar {
  std::string_view sugar;
  std::string_view tag;
};
// `weekly` becomes `!changed { source: !week_of_year {} }`, so it fires when that number changes,
// not after a fixed count of bars.
constexpr std::array<CalendarSugar, 6> kCalendarSugar = {{{"daily", "day"},
                                                          {"hourly", "hour"},
                                                          {"weekly", "week_of_year"},
                                                          {"monthly", "month"},
                                                          {"quarterly", "quarter"},
                                                          {"annually", "year"}}};

// The unary wrappers, in lookup order.
constexpr std::array<Tag, 4> kUnaryWrappers = {Tag::Changed, Tag::BecameTrue, Tag::BecameFalse, Tag::Unstable};

// Not in kBodiless, because it takes a count. Written bare it gets an empty mapping, which
// equal_weight_sugar refuses; it is not read as a string constant.
constexpr std::string_view kEqualWeight = "equal_weight";

bool is_bodiless_word(std::string_view name) {
  for (std::string_view w : kBodiless)
    if (w == name) return true;
  return false;
}

// Returns a pointer into the static table, or nullptr when the word is no sugar. The match is
// exact, so `Daily` is not found.
const CalendarSugar* calendar_sugar(std::string_view name) {
  for (const CalendarSugar& c : kCalendarSugar)
    if (c.sugar == name) return &c;
  return nullptr;
}

// A bool is no number here, so parse_unchecked does not turn a list such as [1, true] into a
// !value list.
bool is_yaml_number(const YamlValue& v) {
  const auto k = v.kind();
  return k == YamlValue::Kind::UInt || k == YamlValue::Kind::Int || k == YamlValue::Kind::Float;
}

bool is_empty_mapping(const YamlValue& v) { return v.is_mapping() && v.as_mapping().empty(); }

// The body as its tag expects it: an empty mapping under a bodiless word is
// no body, a missing body under any other tag an empty mapping.
YamlValue normalise_body(std::string_view name, YamlValue body) {
  if (is_bodiless_word(name)) {
    // `!daily {}` and a bare `daily` both end up with a null body.
    if (is_empty_mapping(body)) return YamlValue();
  } else if (body.is_null()) {
    return YamlValue::mapping();
  }
  // Any other body passes through untouched: `!never 5` keeps its 5, and the tag reader gets to
  // see it.
  return body;
}

YamlValue value_tagged(YamlValue body) { return YamlValue::tagged("value", std::move(body)); }

constexpr std::string_view kEmptyTag = "empty YAML tag is not allowed";

// Nesting of expressions on this thread: every parse_unchecked is one level.
thread_local int tl_expr_depth = 0;

// Counts one level for as long as it lives, so early returns in parse_unchecked give the level
// back too.
class DepthLevel {
 public:
  // The counter rises even past the limit, because the destructor lowers it in either case. With a
  // limit of 256, level 256 is within and level 257 is not.
  DepthLevel() noexcept : within_(++tl_expr_depth <= expr::kMaxExprDepth) {}
  ~DepthLevel() { --tl_expr_depth; }
  // A copy would lower the counter a second time for a single increment and leave the thread's
  // depth too small.
  DepthLevel(const DepthLevel&) = delete;
  DepthLevel& operator=(const DepthLevel&) = delete;
  bool within() const noexcept { return within_; }

 private:
  bool within_;
};

// Each enclosing tag adds its own prefix, so a nested failure reads outermost first, as in `!sma >
// !ema > message`.
std::string tag_breadcrumb(std::string_view name, std::string_view message) {
  return fmt::format("!{} > {}", name, message);
}

// Unstable keeps its child in field 0, while the other three wrappers hold it as their whole
// payload, so the two kinds are built differently.
Result<NodeSpec> wrap_unary(Tag wrapper, NodeSpec child) {
  if (wrapper == Tag::Unstable) {
    NodeSpec n(Tag::Unstable);
    n.set(0, Box<NodeSpec>(std::move(child)));
    return n;
  }
  return NodeSpec::newtype(wrapper, Box<NodeSpec>(std::move(child)));
}

// The leg-count sugar: !equal_weight N is !value 1/N.
Result<YamlValue> equal_weight_sugar(YamlValue body) {
  switch (body.kind()) {
    case YamlValue::Kind::UInt:
      // Checked before the division below, which would otherwise give an infinite weight.
      if (body.as_uint() == 0) return fail("!equal_weight: leg count must be strictly positive");
      // A count of 4 gives `!value 0.25`.
      return value_tagged(YamlValue::number(1.0 / static_cast<double>(body.as_uint())));
    // Only the UInt kind is taken as a count; an Int or a Float is refused whatever its value, so
    // 4.0 fails as well.
    case YamlValue::Kind::Int:
      return fail(fmt::format("!equal_weight: expected a positive integer leg count, got {}", body.as_int()));
    case YamlValue::Kind::Float:
      return fail(fmt::format("!equal_weight: expected a positive integer leg count, got {}",
                              text::plain_float(body.as_float())));
    default:
      return fail(
          undefined::noted_refusal(body, fmt::format("!equal_weight: expected a positive integer leg count, got {}",
                                                     yaml_debug(body))));
  }
}

// The unary sugar of a tagged value whose tag (every leading "!" removed)
// names a wrapper; nullopt when it names none.
std::optional<Result<NodeSpec>> unary_sugar(YamlTagged& t) {
  std::string_view bare = t.tag;
  while (!bare.empty() && bare.front() == '!') bare.remove_prefix(1);
  const Tag* wrapper = nullptr;
  for (const Tag& w : kUnaryWrappers)
    if (expr::row(w).name == bare) wrapper = &w;
  // Nothing has been moved out of t yet, so the caller can go on using the value after a nullopt.
  if (wrapper == nullptr) return std::nullopt;

  YamlValue& body = *t.value;
  // The keyed form is a mapping with exactly one entry whose key is the string `source`; with a
  // second key the body is read as a bare child.
  const bool keyed = body.is_mapping() && body.as_mapping().size() == 1 && body.as_mapping().front().key.is_string() &&
                     body.as_mapping().front().key.as_string() == "source";
  if (keyed) {
    auto child = NodeSpec::try_from(std::move(body.as_mapping().front().value));
    // The child's error is passed on as it is, with no tag in front; the caller returns this
    // result directly.
    if (!child) return Result<NodeSpec>(fail(std::move(child).error()));
    return wrap_unary(*wrapper, std::move(*child));
  }

  // The bare form: the whole body is the child. When it fails, the tag is
  // read in its ordinary form instead, whose error is returned.
  const std::string_view name = convert::tag_name(t.tag);
  // tag_name and the loop above disagree only when further "!" signs are left, as in `!!changed`.
  if (name != bare) {
    // More than one "!": the ordinary form names no tag.
    auto child = NodeSpec::try_from(std::move(body));
    if (child) return wrap_unary(*wrapper, std::move(*child));
    // The child's own error is dropped here. Calling error() needs the lookup to fail, which holds
    // because this name still begins with "!".
    return Result<NodeSpec>(fail(tag_breadcrumb(name, read::lookup_node_tag(name).error())));
  }
  if (*wrapper == Tag::Unstable) {
    YamlValue kept = body;  // the struct reading of the body needs it whole
    auto child = NodeSpec::try_from(std::move(body));
    if (child) return wrap_unary(*wrapper, std::move(*child));
    // Second attempt, with the body read as the fields of the tag. If it fails too, its error is
    // reported and the first one is lost.
    auto plain = read::read_variant(Tag::Unstable, std::move(kept));
    if (!plain) return Result<NodeSpec>(fail(tag_breadcrumb(name, plain.error())));
    return plain;
  }
  // !changed, !became_true, !became_false: their ordinary body is the same
  // expression read the same way, so its error is this one behind the tag
  // (reading it twice would double the work at every level of nesting).
  auto child = NodeSpec::try_from(std::move(body));
  if (!child) return Result<NodeSpec>(fail(tag_breadcrumb(name, child.error())));
  return wrap_unary(*wrapper, std::move(*child));
}

// The tag reader while the check-mode flag is set: the value read as an
// enum (tag and body, a bare string as a tag without body) and handed to the
// hole-tolerant dispatch.
Result<NodeSpec> check_mode_read(YamlValue v) {
  auto e = undefined::enum_read(std::move(v));
  if (!e) return fail(std::move(e).error());
  // A missing body is handed on as a null value, since the dispatch takes a value and not an
  // optional.
  return expr::check_mode_dispatch(e->name, e->body ? std::move(*e->body) : YamlValue());
}

}  // namespace

namespace expr {

Result<NodeSpec> parse_normalised(YamlValue v) {
  if (v.is_tagged()) {
    YamlTagged& t = v.as_tagged();
    const std::string_view name = convert::tag_name(t.tag);
    if (name == kEqualWeight) {
      auto r = equal_weight_sugar(std::move(*t.value));
      // Returned without a breadcrumb because the sugar's messages already begin with
      // `!equal_weight`.
      if (!r) return fail(std::move(r).error());
      // Replacing v ends the life of the tag that `name` views, so neither `name` nor `t` may be
      // used after this.
      v = std::move(*r);
    } else if (const CalendarSugar* c = calendar_sugar(name)) {
      // Built in the keyed form, so unary_sugar below takes its `source` branch and reads the
      // inner tag as an ordinary child.
      YamlMapping source;
      source.emplace_back(YamlValue::string("source"), YamlValue::tagged(std::string(c->tag), YamlValue::mapping()));
      v = YamlValue::tagged("changed", YamlValue::mapping(std::move(source)));
    }
  }
  if (v.is_tagged()) {
    if (auto sugared = unary_sugar(v.as_tagged())) return std::move(*sugared);
  }
  const bool tagged = v.is_tagged();
  // Read again because the sugar may have changed the tag, and copied because v is moved away
  // before the error message needs the name.
  std::string name = tagged ? std::string(convert::tag_name(v.as_tagged().tag)) : std::string();
  // The flag picks the reader for each call, so the same document can be read strictly or with
  // holes allowed.
  auto r = undefined::CHECK_MODE ? check_mode_read(std::move(v)) : read::deserialize(std::move(v));
  if (!r && tagged) return fail(tag_breadcrumb(name, r.error()));
  return r;
}

std::vector<std::string_view> calendar_words() {
  std::vector<std::string_view> out;
  for (const CalendarSugar& c : kCalendarSugar) out.push_back(c.sugar);
  return out;
}

Result<NodeSpec> node_from_json(const Json& j) {
  auto v = convert::json_to_yaml(j);
  if (!v) return fail(std::move(v).error());
  return NodeSpec::try_from(std::move(*v));
}

Result<std::optional<NodeSpec>> opt_node_from_json(const Json& j) {
  // A JSON null means the field is absent and counts as success; node_from_json would pass the
  // null on to be read as an expression.
  if (j.is_null()) return std::optional<NodeSpec>();
  auto r = node_from_json(j);
  if (!r) return fail(std::move(r).error());
  return std::optional<NodeSpec>(std::move(*r));
}

Result<RealNode> real_from_json(const Json& j) {
  auto v = convert::json_to_yaml(j);
  if (!v) return fail(std::move(v).error());
  return RealNode::try_from(std::move(*v));
}

Result<std::optional<RealNode>> opt_real_from_json(const Json& j) {
  if (j.is_null()) return std::optional<RealNode>();
  auto r = real_from_json(j);
  if (!r) return fail(std::move(r).error());
  return std::optional<RealNode>(std::move(*r));
}

Result<std::vector<SymbolName>> symbols_from_json(const Json* body) {
  // A null pointer means the variant was written without a body, which is a different error from a
  // body of the wrong type.
  if (body == nullptr) return fail(json::invalid_type_text("unit variant", "newtype variant"));
  if (!body->is_array()) return fail(json::invalid_type(*body, texts::kSequence));
  std::vector<SymbolName> out;
  out.reserve(body->size());
  for (const Json& e : *body) {
    // The first element that is not a string ends the read and the names gathered so far are
    // dropped. An empty array gives an empty list, and duplicates are kept.
    if (!e.is_string()) return fail(json::invalid_type(e, texts::kString));
    out.push_back(SymbolName{e.get<std::string>()});
  }
  return out;
}

}  // namespace expr

Result<NodeSpec> NodeSpec::parse_unchecked(YamlValue v) {
  const DepthLevel level;
  const undefined::FieldScope in_expression({});
  // Stops the recursion with an ordinary error before a deeply nested document can use up the
  // stack.
  if (!level.within()) return fail(fmt::format("expression nests deeper than {} levels", expr::kMaxExprDepth));

  // Must come before the switch, so that a hole becomes a placeholder !value node and is not
  // looked up as a tag or word.
  if (const auto hole = undefined::undefined_parts(v)) {
    undefined::observe(v, undefined::RequiredType::Expression);
    return NodeSpec::newtype(Tag::Value, ValueLit::hole(std::string(hole->name)));
  }

  switch (v.kind()) {
    case YamlValue::Kind::Bool:
    case YamlValue::Kind::UInt:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float: return expr::parse_normalised(value_tagged(std::move(v)));
    case YamlValue::Kind::String: {
      std::string word = std::move(v.as_string());
      if (word.empty()) return fail(std::string(kEmptyTag));
      // A word that names no tag and no sugar is a string constant; the tag
      // reader would refuse it with its unknown-variant message, which is
      // not worth building only to be dropped.
      if (!expr::find_tag(word) && !calendar_sugar(word) && word != kEqualWeight)
        return expr::parse_normalised(value_tagged(YamlValue::string(std::move(word))));
      // `close` gets an empty mapping and `entry` gets null, the same bodies normalise_body gives
      // to the tagged spelling.
      YamlValue body = is_bodiless_word(word) ? YamlValue() : YamlValue::mapping();
      return expr::parse_normalised(YamlValue::tagged(std::move(word), std::move(body)));
    }
    case YamlValue::Kind::Sequence: {
      bool numbers = true;
      // An empty list leaves this true, so `[]` becomes a !value with an empty list. One element
      // that is no number sends the whole list to the tag reader untagged.
      for (const YamlValue& e : v.as_sequence()) numbers = numbers && is_yaml_number(e);
      if (numbers) return expr::parse_normalised(value_tagged(std::move(v)));
      return expr::parse_normalised(std::move(v));
    }
    case YamlValue::Kind::Mapping: {
      YamlMapping& m = v.as_mapping();
      // `{ sma: { period: 5 } }` is the same as `!sma { period: 5 }`. An empty mapping, one with
      // several keys or one with a non-string key goes to the reader as it stands.
      if (m.size() == 1 && m.front().key.is_string()) {
        std::string key = std::move(m.front().key.as_string());
        if (key.empty()) return fail(std::string(kEmptyTag));
        YamlValue body = normalise_body(key, std::move(m.front().value));
        return expr::parse_normalised(YamlValue::tagged(std::move(key), std::move(body)));
      }
      return expr::parse_normalised(std::move(v));
    }
    case YamlValue::Kind::Tagged: {
      YamlTagged& t = v.as_tagged();
      *t.value = normalise_body(convert::tag_name(t.tag), std::move(*t.value));
      return expr::parse_normalised(std::move(v));
    }
    case YamlValue::Kind::Null: break;
  }
  return expr::parse_normalised(std::move(v));
}

Result<NodeSpec> NodeSpec::try_from(YamlValue v) {
  auto n = parse_unchecked(std::move(v));
  if (!n) return n;
  // Runs on the finished node only. Children read through unary_sugar have already passed it,
  // since they come through this function as well.
  KAVORA_TRY(typecheck::check_immediate(*n));
  return n;
}

Result<RealNode> RealNode::try_from(YamlValue v) {
  auto n = NodeSpec::try_from(std::move(v));
  if (!n) return fail(std::move(n).error());
  KAVORA_TRY(typecheck::expect_output(*n, runtime::PayloadType::Real));
  return RealNode{std::move(*n)};
}

Result<BoolNode> BoolNode::try_from(YamlValue v) {
  auto n = NodeSpec::try_from(std::move(v));
  if (!n) return fail(std::move(n).error());
  KAVORA_TRY(typecheck::expect_output(*n, runtime::PayloadType::Bool));
  return BoolNode{std::move(*n)};
}

Result<ValueLit> ValueLit::try_from(YamlValue v) {
  if (const auto hole = undefined::undefined_parts(v)) {
    undefined::observe(v, undefined::RequiredType::Expression);
    return ValueLit::hole(std::string(hole->name));
  }
  switch (v.kind()) {
    case YamlValue::Kind::Bool: return ValueLit::boolean(v.as_bool());
    // All numbers are stored as double, so integers beyond 2^53 may be rounded.
    case YamlValue::Kind::UInt: return ValueLit::real(static_cast<double>(v.as_uint()));
    case YamlValue::Kind::Int: return ValueLit::real(static_cast<double>(v.as_int()));
    case YamlValue::Kind::Float: return ValueLit::real(v.as_float());
    case YamlValue::Kind::String: return ValueLit::str(std::move(v.as_string()));
    case YamlValue::Kind::Sequence: {
      const YamlSequence& items = v.as_sequence();
      std::vector<double> xs;
      xs.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        const YamlValue& e = items[i];
        switch (e.kind()) {
          case YamlValue::Kind::UInt: xs.push_back(static_cast<double>(e.as_uint())); break;
          case YamlValue::Kind::Int: xs.push_back(static_cast<double>(e.as_int())); break;
          case YamlValue::Kind::Float: xs.push_back(e.as_float()); break;
          default:
            // In a check pass a placeholder element stands for a number.
            if (undefined::CHECK_MODE && undefined::undefined_parts(e)) {
              undefined::observe(e, undefined::RequiredType::Number);
              // The zero keeps the list as long as it was written, so later elements keep their
              // positions.
              xs.push_back(0.0);
              break;
            }
            // The index counts from zero: in [1, 2, x] the message names element 2.
            return fail(undefined::noted_refusal(e, fmt::format("!value list element {}: expected number, got {}", i,
                                                                yaml_debug(e))));
        }
      }
      return ValueLit::list(std::move(xs));
    }
    default: break;
  }
  return fail(fmt::format(
      "!value takes a number (a constant scalar), a bool (a constant signal), a string (a constant string, for !eq / "
      "!ne), or a list of numbers (a per-child weight vector), got {}",
      yaml_debug(v)));
}

}  // namespace kavora::spec
