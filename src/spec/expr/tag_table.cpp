/*
 * Checks the tag table at compile time, then answers run-time questions about it. The first half
 * folds the rows into totals and tests their cross-field rules in static assertions, so an
 * inconsistent edit to the table stops the build. The second half resolves field defaults, finds a
 * tag by name through a sorted copy of the names, and turns the table's enums into display text.
 * The default lookups prefer the indicator catalogue and fall back to the value stored in the
 * field row. Nothing here is mutable, so calls need no order among themselves.
 */
#include "spec/expr/tag_table.hpp"

#include <algorithm>

#include "indicators/catalogue.hpp"

namespace kavora::spec::expr {

namespace {

// Running totals over the whole table. The zero initialisers let a constant expression start from
// a plain local and increment it.
struct Counts {
  std::size_t structs = 0, newtypes = 0, units = 0;
  std::size_t fields = 0, required = 0, literal_defaults = 0, leaf_defaults = 0;
  std::size_t node_fields = 0, count_fields = 0, number_fields = 0, text_fields = 0, strategy_fields = 0;
  std::size_t sources = 0, indicators = 0, functions = 0, operators = 0, predicates = 0;
  std::size_t scalar = 0, boolean = 0, any = 0, book = 0, candle = 0, atom = 0, time = 0;
};

// Each row adds one to a shape, a kind and a label counter, so each of those groups must sum to
// the row count: 141 + 8 + 8 = 157 for the shapes.
constexpr Counts count_table() {
  Counts c;
  for (const TagRow& r : kTagTable) {
    (r.shape == Shape::Struct ? c.structs : r.shape == Shape::Newtype ? c.newtypes : c.units)++;
    for (const FieldRow& f : r.fields()) {
      ++c.fields;
      if (f.need == Need::Required) ++c.required;
      // Count and Number defaults are values held as numbers, while a Leaf default names another
      // tag, hence the separate totals.
      if (f.def == DefaultKind::Count || f.def == DefaultKind::Number) ++c.literal_defaults;
      if (f.def == DefaultKind::Leaf) ++c.leaf_defaults;
      switch (f.kind) {
        case FieldKind::Child:
        case FieldKind::OptChild: ++c.node_fields; break;
        case FieldKind::Count: ++c.count_fields; break;
        case FieldKind::Number:
        case FieldKind::OptNumber: ++c.number_fields; break;
        case FieldKind::Text:
        case FieldKind::OptText: ++c.text_fields; break;
        case FieldKind::Strategy: ++c.strategy_fields; break;
        // Child lists, cases, symbols, frequencies and literals have no counter of their own. The
        // five counted groups give 169 + 79 + 37 + 3 + 5 = 293 of the 296 fields, leaving three
        // here.
        default: break;
      }
    }
    switch (r.kind) {
      case CatalogueKind::Source: ++c.sources; break;
      case CatalogueKind::Indicator: ++c.indicators; break;
      case CatalogueKind::Function: ++c.functions; break;
      case CatalogueKind::Operator: ++c.operators; break;
      case CatalogueKind::Predicate: ++c.predicates; break;
    }
    switch (r.label) {
      case OutputLabel::Scalar: ++c.scalar; break;
      case OutputLabel::Bool: ++c.boolean; break;
      case OutputLabel::Any: ++c.any; break;
      case OutputLabel::Book: ++c.book; break;
      case OutputLabel::Candle: ++c.candle; break;
      case OutputLabel::Atom: ++c.atom; break;
      case OutputLabel::Time: ++c.time; break;
    }
  }
  return c;
}

constexpr Counts kCounts = count_table();
// Adding or removing a tag or a field means updating the affected totals below in the same change.
static_assert(kTagTable.size() == 157);
static_assert(kCounts.structs == 141 && kCounts.newtypes == 8 && kCounts.units == 8);
static_assert(kCounts.fields == 296);
static_assert(kCounts.required == 127);
static_assert(kCounts.literal_defaults == 58 && kCounts.leaf_defaults == 69);
static_assert(kCounts.node_fields == 169 && kCounts.count_fields == 79 && kCounts.number_fields == 37 &&
              kCounts.text_fields == 3 && kCounts.strategy_fields == 5);
static_assert(kCounts.sources == 35 && kCounts.indicators == 62 && kCounts.functions == 5 && kCounts.operators == 37 &&
              kCounts.predicates == 18);
static_assert(kCounts.scalar == 122 && kCounts.boolean == 24 && kCounts.any == 6 && kCounts.book == 2 &&
              kCounts.candle == 1 && kCounts.atom == 1 && kCounts.time == 1);

// Rows sit at their tag's place; names are unique; variant names are the
// upper camel case of the name, but for the two fixed exceptions.
constexpr bool camel_matches(std::string_view name, std::string_view variant) {
  // The general rule capitalises only after an underscore and would produce "Stddev" and "Zscore",
  // so these two are compared directly.
  if (name == "stddev") return variant == "StdDev";
  if (name == "zscore") return variant == "ZScore";
  std::size_t j = 0;
  // Starts true so that the first letter is capitalised too: "has_column" yields H, a, s, then the
  // underscore is dropped and the next letter becomes C, matching "HasColumn".
  bool upper = true;
  for (char c : name) {
    if (c == '_') {
      upper = true;
      continue;
    }
    const char want = upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (j >= variant.size() || variant[j++] != want) return false;
    upper = false;
  }
  // Rejects a variant with characters left over after the name has run out.
  return j == variant.size();
}

constexpr bool rows_consistent() {
  for (std::size_t i = 0; i < kTagCount; ++i) {
    const TagRow& r = kTagTable[i];
    // A row's position must equal its tag's index, which is what makes indexing the table by tag
    // valid.
    if (index_of(r.tag) != i || !camel_matches(r.name, r.variant)) return false;
    // Comparing with earlier rows only is enough, since each pair is met once when the later row
    // is reached.
    for (std::size_t k = 0; k < i; ++k)
      if (kTagTable[k].name == r.name) return false;
    // Holds both ways: a struct has at least one field row, and units and newtypes have none.
    if ((r.shape == Shape::Struct) != (r.field_count > 0)) return false;
    for (const FieldRow& f : r.fields()) {
      const bool optional_kind = f.kind == FieldKind::OptChild || f.kind == FieldKind::OptNumber ||
                                 f.kind == FieldKind::OptText || f.kind == FieldKind::Symbol ||
                                 f.kind == FieldKind::Freq;
      // These five kinds and Need::Optional imply each other, so a symbol or frequency key can be
      // neither required nor defaulted.
      if (optional_kind != (f.need == Need::Optional)) return false;
      if ((f.need == Need::Default) != (f.def != DefaultKind::None)) return false;
      // A count default of zero is refused unless the field names a catalogue node, because then
      // the number is taken from the catalogue and the row's own count is just the fallback.
      if (f.def == DefaultKind::Count && (f.kind != FieldKind::Count || (f.node.empty() && f.own_count == 0)))
        return false;
      // A catalogue default belongs to a named node of an indicator row.
      if (!f.node.empty() && (f.node != r.node || f.def == DefaultKind::None)) return false;
      if (f.def == DefaultKind::Number && f.kind != FieldKind::Number) return false;
      if (f.def == DefaultKind::Leaf && f.kind != FieldKind::Child) return false;
    }
  }
  return true;
}
static_assert(rows_consistent());

// The tag must have at least one field and the name should be one of its keys: an unmatched name
// yields the tag's first field row, not an error.
constexpr const FieldRow& field_of(Tag t, std::string_view name) {
  for (const FieldRow& f : row(t).fields())
    if (f.name == name) return f;
  return row(t).field_rows[0];
}
static_assert(field_of(Tag::Lag, "period").own_count == 1 && field_of(Tag::Sharpe, "risk_free_rate").own_number == 0.0);
static_assert(field_of(Tag::Sar, "step").node == "sar" && field_of(Tag::BbLower, "k").node == "bollinger");
// Pins absolute positions, which the consistency check cannot do: moving a tag and its row
// together would still pass there.
static_assert(kTagTable[0].name == "close" && kTagTable[21].name == "get" && kTagTable[22].name == "ema" &&
              kTagTable[119].name == "unstable" && kTagTable[156].name == "has_column");

// Sorted names for the lookup.
struct NameAt {
  std::string_view name;
  Tag tag;
};
// Sorted during compilation, so lookups need no start-up work. Names are already proven unique, so
// the order is fully determined.
constexpr std::array<NameAt, kTagCount> kSorted = [] {
  std::array<NameAt, kTagCount> out{};
  for (std::size_t i = 0; i < kTagCount; ++i) out[i] = {kTagTable[i].name, kTagTable[i].tag};
  std::sort(out.begin(), out.end(), [](const NameAt& a, const NameAt& b) { return a.name < b.name; });
  return out;
}();

// The catalogue parameter that gives `f` its default, or null.
const indicators::ParamDescription* node_param(const FieldRow& f) noexcept {
  // Null results from an empty node, a node the catalogue lacks, or a node without a parameter of
  // this name. The callers treat all three alike and use the row's own value.
  if (f.node.empty()) return nullptr;
  const indicators::NodeDescription* d = indicators::find_node(f.node);
  return d ? d->param(f.name) : nullptr;
}

}  // namespace

std::uint64_t default_count(const FieldRow& f) noexcept {
  const indicators::ParamDescription* p = node_param(f);
  return p ? p->count_default : f.own_count;
}

double default_number(const FieldRow& f) noexcept {
  const indicators::ParamDescription* p = node_param(f);
  return p ? p->number_default : f.own_number;
}

Tag default_leaf(const FieldRow& f) noexcept {
  const indicators::ParamDescription* p = node_param(f);
  if (!p) return f.own_leaf;
  // The catalogue gives the child as a name, so it goes through the tag lookup. A name that is no
  // tag falls back to the row's own leaf.
  return find_tag(p->child_default).value_or(f.own_leaf);
}

std::optional<Tag> find_tag(std::string_view name) noexcept {
  // Must order names exactly as the sort did. The search lands on the first name not less than the
  // one sought, in at most 8 comparisons for 157 entries.
  auto it = std::lower_bound(kSorted.begin(), kSorted.end(), name,
                             [](const NameAt& a, std::string_view n) { return a.name < n; });
  // Landing on an entry does not mean a match: an absent name stops at its next larger neighbour,
  // or at the end, which must be tested before dereferencing.
  if (it == kSorted.end() || it->name != name) return std::nullopt;
  return it->tag;
}

std::string_view shape_text(Shape s) noexcept {
  switch (s) {
    case Shape::Unit: return "unit";
    case Shape::Newtype: return "newtype";
    case Shape::Struct: return "struct";
  }
  // Reached only by a value outside the listed enumerators. With no default case in the switch,
  // compilers can warn when a new enumerator is left out; the same holds for the functions below.
  return "";
}

std::string_view kind_text(FieldKind k) noexcept {
  switch (k) {
    case FieldKind::Child: return "child";
    case FieldKind::OptChild: return "optional child";
    case FieldKind::ChildList: return "child list";
    case FieldKind::Cases: return "cases";
    case FieldKind::Count: return "count";
    case FieldKind::Number: return "number";
    case FieldKind::OptNumber: return "optional number";
    case FieldKind::Text: return "text";
    case FieldKind::OptText: return "optional text";
    case FieldKind::Symbol: return "symbol name";
    case FieldKind::Freq: return "frequency token";
    case FieldKind::Literal: return "literal";
    case FieldKind::Strategy: return "strategy";
  }
  return "";
}

std::string_view need_text(Need n) noexcept {
  switch (n) {
    case Need::Required: return "required";
    case Need::Default: return "default";
    case Need::Optional: return "optional";
  }
  return "";
}

std::string_view catalogue_kind_text(CatalogueKind k) noexcept {
  switch (k) {
    case CatalogueKind::Source: return "source";
    case CatalogueKind::Indicator: return "indicator";
    case CatalogueKind::Function: return "function";
    case CatalogueKind::Operator: return "operator";
    case CatalogueKind::Predicate: return "predicate";
  }
  return "";
}

std::string_view label_text(OutputLabel l) noexcept {
  switch (l) {
    case OutputLabel::Scalar: return "scalar";
    case OutputLabel::Bool: return "bool";
    case OutputLabel::Any: return "any";
    case OutputLabel::Book: return "book";
    case OutputLabel::Candle: return "candle";
    case OutputLabel::Atom: return "atom";
    case OutputLabel::Time: return "time";
  }
  return "";
}

}  // namespace kavora::spec::expr
