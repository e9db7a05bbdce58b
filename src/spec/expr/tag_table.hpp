/*
 * Builds, at compile time, a constant array with one description per node tag of the expression
 * language, and declares the lookups made against it. Each row is put together by helpers in the
 * `rows` namespace: field helpers make FieldRow values, slot and output helpers refer to a field
 * by name, and strukt, newtype, unit or indicator assembles them and turns the names into indices.
 * Fields are stored before slots are resolved, and an unknown field name or too many entries stops
 * compilation through bad_row. Enumerator values, row positions, kTagCount and the index ranges in
 * kind_at all describe one order, so they have to change together.
 */
#pragma once
// The table of the expression language's node tags: one row per tag, in the
// language's declaration order (the order of the tag reader's list of known
// tags, of the catalogue and of every other list of tags). A row holds the
// tag's name, its variant name, its body shape, its fields in declared order
// with kind and absent-field behaviour, its static output rule, the type each
// child slot admits, and the catalogue columns (the prose and release of each
// tag sit beside the rows, in tag_docs.hpp). Readers, the check mode, the type
// rules, the catalogue and the builder all read this one table.
//
// An indicator's tag names the node of the node catalogue it builds; the
// defaults of its parameters are that node's (indicators/catalogue.hpp), read
// through default_count, default_number and default_leaf, never restated
// here.
#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string_view>

#include "runtime/payload_type.hpp"

namespace kavora::spec::expr {

using runtime::PayloadType;

// clang-format off: the tags as a list, as the table rows below.
enum class Tag : std::uint8_t {
  // No enumerator has an explicit value, so Close is 0 and each later tag is one more than the tag
  // before it. Inserting or moving a tag renumbers all that follow, which moves their table rows
  // and may carry them across a boundary in kind_at.
  Close,
  High,
  Low,
  Open,
  Volume,
  Typical,
  Median,
  // The row's output is a Candle, which is why this tag is the default `source` of resample,
  // volume_bars and dollar_bars, whose source slots admit exactly a Candle.
  Current,
  // Its output is an Atom, the type that the `source` slot of tags such as close, get and year
  // admits. All its fields may be absent, and none is a child, so it has no slots.
  Pick,
  Value,
  Entry,
  Peak,
  Trough,
  // The output type of the two book tags is unknown before build, so a slot that admits exactly
  // one type cannot be confirmed from this table alone when a book is its child.
  StrategyBook,
  PortfolioBook,
  // The tags from here to TradeReturn take an optional `source` child but list no slot for it, so
  // the type rules in the table place no constraint on that child.
  Equity,
  EquityPeak,
  Drawdown,
  ReturnPerBar,
  TradePnl,
  TradeReturn,
  // Index 21, the last tag of the first Source range in kind_at. Its output is unknown because the
  // type depends on what `key` selects, not on a child.
  Get,
  Ema,
  Sma,
  Rma,
  Wma,
  Hma,
  Rsi,
  StdDev,
  Skewness,
  Kurtosis,
  ZScore,
  Percentile,
  PercentileRank,
  // Built with strukt rather than indicator, so its row names no catalogue node although kind_at
  // puts it among the indicators. Its `source` is required and has to be Bool, unlike the Real
  // source of the tags around it.
  BarsSince,
  BarsSinceHigh,
  BarsSinceLow,
  Correlation,
  Covariance,
  Beta,
  // The four linreg tags name the same catalogue node, `linreg`, and take the same fields. A node
  // can therefore back several tags, and the node name does not identify the tag.
  LinregSlope,
  LinregIntercept,
  LinregValue,
  LinregR2,
  VarianceRatio,
  Cci,
  Stochastic,
  StochRsi,
  MacdLine,
  MacdSignal,
  MacdHistogram,
  BbUpper,
  BbMiddle,
  BbLower,
  KeltnerUpper,
  KeltnerMiddle,
  KeltnerLower,
  DonchianUpper,
  DonchianMiddle,
  DonchianLower,
  Adx,
  PlusDi,
  MinusDi,
  // The two dmi tags have the same fields and slots as PlusDi and MinusDi but name the node `dmi`
  // instead of `adx`, so their default period is looked up on a different node.
  DmiPlusDi,
  DmiMinusDi,
  AroonUp,
  AroonDown,
  AroonOscillator,
  Atr,
  Parkinson,
  GarmanKlass,
  RogersSatchell,
  Mfi,
  WilliamsR,
  Obv,
  Vwap,
  Ad,
  TrueRange,
  Sar,
  // Index 79, where kind_at switches from Indicator to Function; the range ends at
  // FractionalKelly, 83.
  VolTarget,
  AtrRisk,
  DrawdownThrottle,
  EquityVolTarget,
  FractionalKelly,
  // Index 84. From here to Calmar, 88, kind_at returns to Indicator. These rows embed a strategy
  // document instead of a child expression, so they have no slots and no catalogue node.
  Sharpe,
  Sortino,
  Volatility,
  MaxDrawdown,
  Calmar,
  // Index 89, the start of the Operator range that runs to Unstable, 119.
  Add,
  Sub,
  Mul,
  Div,
  Pow,
  Max,
  Min,
  Clamp,
  Abs,
  Sign,
  Sqrt,
  Tanh,
  Sigmoid,
  CumSum,
  CumMax,
  CumMin,
  // The row fixes the output to Real and demands Real branches, yet label_of lists this tag under
  // Any. The label is a catalogue column and not a substitute for the output rule.
  IfElse,
  // Its slots are checked as `on`, `default`, then the value of each case, which differs from the
  // field order `on`, `cases`, `default`. `on` may be Real or Str, while the results have to be
  // Real.
  Match,
  Lag,
  Diff,
  Ratio,
  Roc,
  RollingMax,
  RollingMin,
  // Log and Exp are built with indicator and so name a catalogue node, although kind_at calls them
  // Operators. Use the row's node, not its kind, to tell whether defaults come from the node
  // catalogue.
  Log,
  Exp,
  Latch,
  // Resample and the two bar tags after it output whatever type `inner` outputs. Their slots put
  // `source` before `inner`, the reverse of the field order, so the candle source is checked
  // first.
  Resample,
  VolumeBars,
  DollarBars,
  Unstable,
  // Index 120, the start of the second Source range in kind_at, which ends at Time, 132.
  Year,
  Month,
  Day,
  Hour,
  Minute,
  Second,
  DayOfWeek,
  DayOfYear,
  WeekOfYear,
  Quarter,
  UnixSeconds,
  UnixMillis,
  Time,
  // Index 133, where Predicates start. The range is split: And to Not, 143 to 148, counts as
  // Operator although those tags also output Bool.
  Gt,
  Lt,
  Ge,
  Le,
  // For Eq and Ne each side may be Real or Str. The slots are independent, so the table does not
  // express that both sides have the same type.
  Eq,
  Ne,
  // `level` is a plain number field and not a child, so Above and Below have one slot where Gt and
  // Lt have two.
  Above,
  Below,
  CrossesAbove,
  CrossesBelow,
  And,
  Or,
  Xor,
  // The body of All and Any is a list of children with one Bool slot repeated per element. An
  // empty list yields no slots, so the type rules have nothing to check in it.
  All,
  Any,
  Not,
  // Index 149, where Predicate resumes after the logical operators. Changed accepts Bool or Real,
  // while BecameTrue and BecameFalse accept Bool alone.
  Changed,
  BecameTrue,
  BecameFalse,
  Never,
  // The body is a count and not an expression, so the row has no slot even though its shape is
  // Newtype.
  Every,
  IsWeekday,
  IsWeekend,
  // Index 156, the last tag. A tag added after it also needs a row at the same position and a
  // larger kTagCount.
  HasColumn,
};
// clang-format on
inline constexpr std::size_t kTagCount = 157;

// The result serves directly as a position in kTagTable and kTagNames. This holds because the
// enumerators are contiguous from 0; a Tag cast from a number of kTagCount or more would index
// past both arrays.
constexpr std::size_t index_of(Tag t) { return static_cast<std::size_t>(t); }

// How a tag's body is written: nothing, one value, or a mapping of fields.
enum class Shape : std::uint8_t { Unit, Newtype, Struct };

// What one field (or a newtype body) holds.
enum class FieldKind : std::uint8_t {
  Child,      // one expression node
  // Absence stays visible here, unlike a Child with Need::Default, which becomes a leaf node. For
  // example `close` without `source` keeps an absent child, while `lag` without `source` gets a
  // bare `close`.
  OptChild,   // an expression node that may be absent
  ChildList,  // an ordered list of expression nodes
  // One field holds all the cases. The type rules reach their value expressions through a slot
  // marked `each`.
  Cases,      // the cases of `match`
  Count,      // a non-zero unsigned count
  Number,     // a 64-bit float
  OptNumber,  // a 64-bit float that may be absent
  Text,       // a string
  OptText,    // a string that may be absent
  Symbol,     // an asset name that may be absent
  Freq,       // a bar-cadence token that may be absent
  Literal,    // a constant literal
  // No slot refers to a field of this kind, so the child type rules do not descend into the
  // embedded document.
  Strategy,   // an embedded strategy document
};

// What an absent field becomes: an error, its default, or nothing (the
// optional kinds).
enum class Need : std::uint8_t { Required, Default, Optional };

// The default of a defaulted field: a count, a number, or a bare leaf node.
enum class DefaultKind : std::uint8_t { None, Count, Number, Leaf };

// Stands for the node of an indicator row until the row names it.
inline constexpr std::string_view kRowNode = "\x01";

// Describes one field of a struct-shaped tag. `need` says what absence means, `def` says which
// kind of default applies, and `node` says where that default is found; the other default members
// are filler unless `def` selects them.
struct FieldRow {
  std::string_view name;
  FieldKind kind = FieldKind::Child;
  Need need = Need::Required;
  // Has to agree with `need`: the helpers set it to something other than None exactly when `need`
  // is Default. It is the sole sign that an own default exists, since 0 and 0.0 can be real
  // defaults, as `risk_free_rate` shows.
  DefaultKind def = DefaultKind::None;
  // The document's own default, for a field of no catalogue node (read them
  // through default_count, default_number and default_leaf).
  std::uint64_t own_count = 0;  // DefaultKind::Count
  double own_number = 0.0;      // DefaultKind::Number
  // A tag and nothing more, so a default leaf cannot carry parameters of its own. With Tag::Close,
  // an absent `source` of `diff` acts as a `close` whose own `source` is absent.
  Tag own_leaf = Tag::Close;    // DefaultKind::Leaf: that leaf with no `source`
  // The catalogue node whose parameter of this name gives the default;
  // empty for the document's own defaults above.
  std::string_view node = {};
};

// What one child slot admits: exactly one type, or one of a list (an empty
// list admits anything).
struct Expect {
  // Separates an empty list that admits anything from an Expect never filled in. A
  // default-constructed one has count 0 but one_of false, so admits_anything() is false for it.
  bool one_of = false;
  // Number of valid entries at the front of `types`; entries past it are filler and have to be
  // ignored.
  std::uint8_t count = 0;
  std::array<PayloadType, 2> types{};

  // The type is written twice because the array holds two, but count is 1. exactly(Real) therefore
  // stores {Real, Real} and list() yields a single Real.
  static constexpr Expect exactly(PayloadType t) { return Expect{false, 1, {t, t}}; }
  // Both entries count, so either(Real, Str) gives a list of two and accepts a child of one or the
  // other type.
  static constexpr Expect either(PayloadType a, PayloadType b) { return Expect{true, 2, {a, b}}; }
  // The zero count is what admits_anything() tests. Code that looks for a type in list() has to
  // test that first, or an unrestricted slot would seem to match nothing.
  static constexpr Expect any() { return Expect{true, 0, {}}; }
  // The span points into this object, so it must not outlive it. Calling this on a temporary
  // Expect and keeping the span would leave it dangling; slots of kTagTable live as long as the
  // program.
  constexpr std::span<const PayloadType> list() const { return {types.data(), count}; }
  constexpr bool admits_anything() const { return one_of && count == 0; }
};

// One child slot of the type rules, in checking order. `field` is the index
// of the field that holds the child (0 for a newtype body); `each` makes one
// slot per element of a list or per case (the case's value expression).
struct SlotRow {
  // The label of the slot, which need not be a field name: `match` uses "case value" for its
  // `cases` field, and `all` uses "item" for its body.
  std::string_view name;
  std::uint8_t field = 0;
  bool each = false;
  Expect expect;
};

// The static output type: fixed, unknown before build, from the literal of
// `value`, or that of the child in `field` (resample, volume and dollar bars,
// unstable).
enum class OutputRule : std::uint8_t { Fixed, Unknown, FromLiteral, Through };
// `rule` has to be read first: `type` carries meaning for Fixed alone, and `field` for Through
// alone. Under the other rules the helpers leave Real and 0 there as filler.
struct OutputRow {
  OutputRule rule = OutputRule::Unknown;
  PayloadType type = PayloadType::Real;
  std::uint8_t field = 0;
};

// Catalogue columns.
enum class CatalogueKind : std::uint8_t { Source, Indicator, Function, Operator, Predicate };
// Coarser than PayloadType. Scalar is also the fallback for outputs whose type comes from a child,
// so it does not prove that a tag yields Real.
enum class OutputLabel : std::uint8_t { Scalar, Bool, Any, Book, Candle, Atom, Time };
// A second spelling: `unstable` also takes its child bare; `changed`,
// `became_true` and `became_false` also take it under the key `source`.
enum class AltForm : std::uint8_t { None, BareNewtype, KeyedSource };

// Capacity of each row's field array. Rows such as `keltner_upper` fill it, with two counts, a
// multiplier and two children, so a sixth field on a row needs a larger value here.
inline constexpr std::size_t kMaxFields = 5;
// Capacity of each row's slot array, filled by `clamp`, `if_else` and `match`. A slot that repeats
// per case or per element takes one entry, however many children it covers.
inline constexpr std::size_t kMaxSlots = 3;

struct TagRow {
  // Has to equal the row's own position in kTagTable, because row() finds a row by position and
  // does not compare this member.
  Tag tag = Tag::Close;
  std::string_view name;     // as written after "!"
  std::string_view variant;  // upper camel case; StdDev and ZScore are the two exceptions
  Shape shape = Shape::Struct;
  // Meaningful when shape is Newtype. Struct and Unit rows keep the initial Child, so test the
  // shape before reading it.
  FieldKind payload = FieldKind::Child;  // the body of a newtype tag
  std::array<FieldRow, kMaxFields> field_rows{};
  // Number of filled entries at the front of field_rows. It stays 0 for unit and newtype rows,
  // whose body has no named fields.
  std::uint8_t field_count = 0;
  // For Through, the helpers have already turned the field name into an index into field_rows.
  OutputRow output;
  // Stored in checking order, which may differ from field order; each entry points back to its
  // field by index.
  std::array<SlotRow, kMaxSlots> slot_rows{};
  std::uint8_t slot_count = 0;
  CatalogueKind kind = CatalogueKind::Source;
  OutputLabel label = OutputLabel::Scalar;
  AltForm alt = AltForm::None;
  // The node of the node catalogue an indicator tag builds ("bollinger" for
  // `bb_upper`); empty for every other tag.
  std::string_view node = {};

  // Covers the filled entries and leaves out the default ones behind them, which would otherwise
  // look like required children with empty names. The span borrows from the row, so a copied row
  // has to outlive it.
  constexpr std::span<const FieldRow> fields() const { return {field_rows.data(), field_count}; }
  // Borrows from the row in the same way. An empty span means that the table sets no child types,
  // not that the tag has no child: `equity` has a child and no slot.
  constexpr std::span<const SlotRow> slots() const { return {slot_rows.data(), slot_count}; }
};

namespace rows {

inline constexpr double kEuler = 2.718281828459045;

// Field declarations.
constexpr FieldRow field(std::string_view n, FieldKind k, Need need) {
  // Starts from the member defaults, so `def` stays None and `node` stays empty. Helpers for
  // defaulted fields have to set `def` afterwards; passing Need::Default here alone would leave a
  // field with no default to read.
  FieldRow f;
  f.name = n;
  f.kind = k;
  f.need = need;
  return f;
}
constexpr FieldRow child(std::string_view n) { return field(n, FieldKind::Child, Need::Required); }
// The default leaf has to output a type that the slot of this field admits. The rows follow this:
// Close, a Real, for the Real source of `lag`, and Current, a Candle, for the Candle source of
// `resample`.
constexpr FieldRow child_or(std::string_view n, Tag leaf) {
  FieldRow f = field(n, FieldKind::Child, Need::Default);
  f.def = DefaultKind::Leaf;
  f.own_leaf = leaf;
  return f;
}
// Pairs the optional kind with Need::Optional. The optional helpers keep these two together, so
// the kind alone tells a reader that the value may be missing.
constexpr FieldRow opt_child(std::string_view n) { return field(n, FieldKind::OptChild, Need::Optional); }
// For a period with no sensible fallback, such as that of `ema`. Use count_or or node_count where
// an absent value is allowed.
constexpr FieldRow count(std::string_view n) { return field(n, FieldKind::Count, Need::Required); }
constexpr FieldRow number(std::string_view n) { return field(n, FieldKind::Number, Need::Required); }
constexpr FieldRow opt_number(std::string_view n) { return field(n, FieldKind::OptNumber, Need::Optional); }
constexpr FieldRow text(std::string_view n) { return field(n, FieldKind::Text, Need::Required); }
constexpr FieldRow opt_text(std::string_view n) { return field(n, FieldKind::OptText, Need::Optional); }
constexpr FieldRow symbol(std::string_view n) { return field(n, FieldKind::Symbol, Need::Optional); }
constexpr FieldRow freq(std::string_view n) { return field(n, FieldKind::Freq, Need::Optional); }
constexpr FieldRow cases(std::string_view n) { return field(n, FieldKind::Cases, Need::Required); }
constexpr FieldRow strategy(std::string_view n) { return field(n, FieldKind::Strategy, Need::Required); }

// A field with the document's own default.
constexpr FieldRow count_or(std::string_view n, std::uint64_t d) {
  // Leaves `node` empty, which marks own_count as the source of the default: count_or("period",
  // 14) on `atr_risk` yields 14 without a catalogue lookup.
  FieldRow f = field(n, FieldKind::Count, Need::Default);
  f.def = DefaultKind::Count;
  f.own_count = d;
  return f;
}
constexpr FieldRow number_or(std::string_view n, double d) {
  // A default of 0.0 is recorded through `def`, not through the number, since own_number is 0.0 in
  // fields that have no default too.
  FieldRow f = field(n, FieldKind::Number, Need::Default);
  f.def = DefaultKind::Number;
  f.own_number = d;
  return f;
}
// A field of an indicator row whose default is its node's parameter of that
// name (indicator() names the node).
constexpr FieldRow node_default(std::string_view n, FieldKind k, DefaultKind d) {
  FieldRow f = field(n, k, Need::Default);
  f.def = d;
  // A placeholder, because this helper does not know which row it will be part of. It is resolved
  // in indicator(); used in a row built with strukt directly, it would stay in the table as if it
  // were a node name.
  f.node = kRowNode;
  return f;
}
// Field kind and default kind are fixed together in these three helpers, so a count field cannot
// end up with a number or leaf default.
constexpr FieldRow node_count(std::string_view n) { return node_default(n, FieldKind::Count, DefaultKind::Count); }
constexpr FieldRow node_number(std::string_view n) { return node_default(n, FieldKind::Number, DefaultKind::Number); }
// The leaf itself is not named here, since it belongs to the node. The row's slot still states
// which type is admitted, for example Real for `source` and Candle for `candle_source` of
// `keltner_upper`.
constexpr FieldRow node_child(std::string_view n) { return node_default(n, FieldKind::Child, DefaultKind::Leaf); }

// Leaves `field` at 0. A Through rule gets its true index later, in the strukt overload that takes
// an OutputRef.
constexpr OutputRow output(OutputRule rule, PayloadType t) {
  OutputRow o;
  o.rule = rule;
  o.type = t;
  return o;
}
constexpr OutputRow fixed(PayloadType t) { return output(OutputRule::Fixed, t); }
// The Real passed here, and in from_literal and through, merely fills the member; it does not
// claim that the output is Real.
constexpr OutputRow unknown() { return output(OutputRule::Unknown, PayloadType::Real); }
constexpr OutputRow from_literal() { return output(OutputRule::FromLiteral, PayloadType::Real); }

// Slots and the output rule name their field; the row resolves the name.
struct SlotRef {
  // Looked up in the row's fields when the slot is added. Left empty for payload slots, for which
  // no lookup takes place.
  std::string_view field;
  std::string_view name;
  bool each = false;
  // Tells add_slots that the child is the newtype body. It is needed because a newtype row has no
  // fields, so any name lookup there would fail.
  bool payload = false;
  Expect expect;
};
// A type distinct from OutputRow, so that passing through(...) selects the strukt overload that
// resolves the field name. A plain OutputRow with rule Through would leave the index at 0.
struct OutputRef {
  OutputRow row;
  std::string_view field;
};
constexpr Expect exactly(PayloadType t) { return Expect::exactly(t); }
constexpr Expect one_of(PayloadType a, PayloadType b) { return Expect::either(a, b); }
constexpr Expect any() { return Expect::any(); }
// The two adjacent bool arguments, each and payload, are easy to swap without a compile error; the
// wrappers below pass them in one place each, and rows should use those.
constexpr SlotRef slot_ref(std::string_view field, std::string_view name, bool each, bool payload, Expect e) {
  SlotRef s;
  s.field = field;
  s.name = name;
  s.each = each;
  s.payload = payload;
  s.expect = e;
  return s;
}
// One child under its own field name, as for `lhs` and `rhs`. The same string serves as lookup key
// and as label.
constexpr SlotRef slot(std::string_view field, Expect e) { return slot_ref(field, field, false, false, e); }
// One entry that the checker repeats over the field's contents. Key and label differ, as in
// each("cases", "case value", ...) for `match`.
constexpr SlotRef each(std::string_view field, std::string_view name, Expect e) {
  return slot_ref(field, name, true, false, e);
}
constexpr SlotRef payload_slot(std::string_view name, Expect e) { return slot_ref({}, name, false, true, e); }
constexpr SlotRef each_payload(std::string_view name, Expect e) { return slot_ref({}, name, true, true, e); }
// Carries the name until the fields are known. For `resample`, whose fields are `every`, `inner`,
// `source`, through("inner") ends as output.field = 1.
constexpr OutputRef through(std::string_view field) { return {output(OutputRule::Through, PayloadType::Real), field}; }

// Not being constexpr, a call to it cannot be part of a constant expression, so reaching it while
// kTagTable is initialised fails the build. The noreturn attribute also lets field_index end
// without a value after the call.
[[noreturn]] inline void bad_row(const char*) { throw 0; }  // a compile-time error in a constant expression

// Linear search that returns the first match, so field names within a row have to be unique. It
// sees only fields already stored in the row, which is why slots are added after them.
constexpr std::uint8_t field_index(const TagRow& r, std::string_view name) {
  for (std::uint8_t i = 0; i < r.field_count; ++i)
    if (r.field_rows[i].name == name) return i;
  bad_row("no such field");
}

// The catalogue's coarse role, by place in the table.
constexpr CatalogueKind kind_at(std::size_t i) {
  // The ranges are positions in Tag: 0 to 21 is Close to Get, and 120 to 132 is Year to Time. The
  // tests run in order and later ones rely on earlier ones having returned, so reordering them
  // changes the result.
  if (i <= 21 || (i >= 120 && i <= 132)) return CatalogueKind::Source;
  // Indices up to 21 have already returned, so this covers Ema to Sar, 22 to 78, and Sharpe to
  // Calmar, 84 to 88.
  if (i <= 78 || (i >= 84 && i <= 88)) return CatalogueKind::Indicator;
  // What remains at or below 83 is VolTarget to FractionalKelly, 79 to 83. VolTarget, for
  // instance, fails both tests above and ends here.
  if (i <= 83) return CatalogueKind::Function;
  // Covers Add to Unstable, 89 to 119, and And to Not, 143 to 148. Sharpe to Calmar would also
  // satisfy i <= 119, but they returned two lines earlier.
  if (i <= 119 || (i >= 143 && i <= 148)) return CatalogueKind::Operator;
  // Left over are the comparisons, 133 to 142, and Changed to HasColumn, 149 to 156. A tag
  // appended to the end of the enum becomes a Predicate unless a range above is extended.
  return CatalogueKind::Predicate;
}

// Special cases go by tag, since the output rule cannot express them; the rest follow from the
// rule. A new tag with, say, a Candle output is labelled Scalar unless it is listed here.
constexpr OutputLabel label_of(Tag t, OutputRow out) {
  switch (t) {
    case Tag::Value:
    case Tag::Get:
    case Tag::IfElse:
    case Tag::Match:
    case Tag::Latch:
    case Tag::Unstable: return OutputLabel::Any;
    case Tag::StrategyBook:
    case Tag::PortfolioBook: return OutputLabel::Book;
    case Tag::Current: return OutputLabel::Candle;
    case Tag::Pick: return OutputLabel::Atom;
    case Tag::Time: return OutputLabel::Time;
    default:
      // The comparison binds tighter than the conditional, so both conditions have to hold for
      // Bool. `gt` is Fixed Bool and gives Bool; `resample` is Through and gives Scalar whatever
      // its inner child yields.
      return out.rule == OutputRule::Fixed && out.type == PayloadType::Bool ? OutputLabel::Bool : OutputLabel::Scalar;
  }
}

// Common start of all row builders. Kind and label are derived here from the tag and its output,
// so rows do not state them; fields, slots, payload and node are still empty and are filled by the
// caller.
constexpr TagRow base(Tag t, std::string_view name, std::string_view variant, Shape shape, OutputRow out, AltForm alt) {
  TagRow r;
  r.tag = t;
  r.name = name;
  r.variant = variant;
  r.shape = shape;
  r.output = out;
  r.kind = kind_at(index_of(t));
  r.label = label_of(t, out);
  r.alt = alt;
  return r;
}

// Appends slots in the order given, which becomes the checking order. The row's fields have to be
// in place already, because each slot that is not a payload slot is resolved against them.
constexpr void add_slots(TagRow& r, std::initializer_list<SlotRef> slots) {
  // Checked before the loop, so the writes below cannot run past slot_rows. This relies on
  // slot_count being 0 on entry, as it is for a row fresh from base().
  if (slots.size() > kMaxSlots) bad_row("too many slots");
  for (const SlotRef& s : slots) {
    // For `resample`, slot("source", ...) resolves to 2 and slot("inner", ...) to 1. A payload
    // slot takes 0 without a lookup and means the body itself.
    const std::uint8_t f = s.payload ? 0 : field_index(r, s.field);
    SlotRow& row = r.slot_rows[r.slot_count++];
    row.name = s.name;
    row.field = f;
    row.each = s.each;
    row.expect = s.expect;
  }
}

constexpr TagRow strukt(Tag t, std::string_view name, std::string_view variant, std::initializer_list<FieldRow> fields,
                        OutputRow out, std::initializer_list<SlotRef> slots, AltForm alt = AltForm::None) {
  TagRow r = base(t, name, variant, Shape::Struct, out, alt);
  // A struct needs at least one field; a tag with no body is written with unit() instead. The
  // upper bound protects the copy into field_rows on the next line.
  if (fields.size() == 0 || fields.size() > kMaxFields) bad_row("field count");
  // Declared order becomes the field index that slots and output refer to, so reordering a row's
  // fields is harmless to them: the names are resolved again.
  for (const FieldRow& f : fields) r.field_rows[r.field_count++] = f;
  // Has to follow the loop above. With the fields not yet stored, field_index would find nothing
  // and each named slot would fail the build.
  add_slots(r, slots);
  return r;
}
constexpr TagRow strukt(Tag t, std::string_view name, std::string_view variant, std::initializer_list<FieldRow> fields,
                        OutputRef out, std::initializer_list<SlotRef> slots, AltForm alt = AltForm::None) {
  // Calls the other overload, since out.row is an OutputRow, and so builds the complete row first.
  // Its output.field is still 0 at this point and is corrected on the next line.
  TagRow r = strukt(t, name, variant, fields, out.row, slots, alt);
  r.output.field = field_index(r, out.field);
  return r;
}
// The row of an indicator tag that builds the catalogue node `node`.
constexpr TagRow indicator(std::string_view node, Tag t, std::string_view name, std::string_view variant,
                           std::initializer_list<FieldRow> fields, std::initializer_list<SlotRef> slots) {
  // Indicator rows output a single Real. A node with several results, such as `macd`, is therefore
  // exposed as separate tags for line, signal and histogram.
  TagRow r = strukt(t, name, variant, fields, fixed(PayloadType::Real), slots);
  r.node = node;
  // Gives the node's name to fields made by node_count, node_number and node_child. In `bb_upper`,
  // `period`, `k` and `source` all become fields of "bollinger"; in `ema`, the required `period`
  // keeps an empty node and `source` gets "ema".
  for (std::uint8_t i = 0; i < r.field_count; ++i)
    if (r.field_rows[i].node == kRowNode) r.field_rows[i].node = node;
  return r;
}
// The body has a kind but no name, so field_count stays 0. Slots have to be made with payload_slot
// or each_payload, because a named slot would find no field and fail the build.
constexpr TagRow newtype(Tag t, std::string_view name, std::string_view variant, FieldKind payload, OutputRow out,
                         std::initializer_list<SlotRef> slots, AltForm alt = AltForm::None) {
  TagRow r = base(t, name, variant, Shape::Newtype, out, alt);
  r.payload = payload;
  add_slots(r, slots);
  return r;
}
// With no body there is nothing to resolve, so the row from base() is already complete, apart from
// a payload kind that has no meaning for this shape.
constexpr TagRow unit(Tag t, std::string_view name, std::string_view variant, OutputRow out) {
  return base(t, name, variant, Shape::Unit, out, AltForm::None);
}

}  // namespace rows

// clang-format off: one row per line.
inline constexpr std::array<TagRow, kTagCount> kTagTable = [] {
  using namespace rows;
  // Rows have to stand in enum order. Surplus rows do not compile, but missing ones would leave
  // default rows with empty names at the end, and two swapped rows would make row() return the
  // wrong description for both tags.
  return std::array<TagRow, kTagCount>{{
      strukt(Tag::Close, "close", "Close", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::High, "high", "High", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Low, "low", "Low", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Open, "open", "Open", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Volume, "volume", "Volume", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Typical, "typical", "Typical", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Median, "median", "Median", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Current, "current", "Current", {opt_child("source")}, fixed(PayloadType::Candle),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Pick, "pick", "Pick", {symbol("symbol"), freq("freq"), opt_text("stream")}, fixed(PayloadType::Atom),
             {}),
      newtype(Tag::Value, "value", "Value", FieldKind::Literal, from_literal(), {}),
      unit(Tag::Entry, "entry", "Entry", fixed(PayloadType::Real)),
      unit(Tag::Peak, "peak", "Peak", fixed(PayloadType::Real)),
      unit(Tag::Trough, "trough", "Trough", fixed(PayloadType::Real)),
      unit(Tag::StrategyBook, "strategy_book", "StrategyBook", unknown()),
      unit(Tag::PortfolioBook, "portfolio_book", "PortfolioBook", unknown()),
      strukt(Tag::Equity, "equity", "Equity", {opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::EquityPeak, "equity_peak", "EquityPeak", {opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::Drawdown, "drawdown", "Drawdown", {opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::ReturnPerBar, "return_per_bar", "ReturnPerBar", {opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::TradePnl, "trade_pnl", "TradePnl", {opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::TradeReturn, "trade_return", "TradeReturn", {opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::Get, "get", "Get", {text("key"), opt_child("source")}, unknown(),
             {slot("source", exactly(PayloadType::Atom))}),
      indicator("ema", Tag::Ema, "ema", "Ema", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("sma", Tag::Sma, "sma", "Sma", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("rma", Tag::Rma, "rma", "Rma", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("wma", Tag::Wma, "wma", "Wma", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("hma", Tag::Hma, "hma", "Hma", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("rsi", Tag::Rsi, "rsi", "Rsi", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("stddev", Tag::StdDev, "stddev", "StdDev", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("skewness", Tag::Skewness, "skewness", "Skewness", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("kurtosis", Tag::Kurtosis, "kurtosis", "Kurtosis", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("zscore", Tag::ZScore, "zscore", "ZScore", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("percentile", Tag::Percentile, "percentile", "Percentile",
                {count("period"), node_number("pct"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("percentile_rank", Tag::PercentileRank, "percentile_rank", "PercentileRank",
                {count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::BarsSince, "bars_since", "BarsSince", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Bool))}),
      indicator("bars_since_high", Tag::BarsSinceHigh, "bars_since_high", "BarsSinceHigh",
                {count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Real))}),
      indicator("bars_since_low", Tag::BarsSinceLow, "bars_since_low", "BarsSinceLow",
                {count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Real))}),
      indicator("correlation", Tag::Correlation, "correlation", "Correlation",
                {child("lhs"), child("rhs"), count("period")},
                {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      indicator("covariance", Tag::Covariance, "covariance", "Covariance",
                {child("lhs"), child("rhs"), count("period")},
                {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      indicator("beta", Tag::Beta, "beta", "Beta", {child("lhs"), child("rhs"), count("period")},
                {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      indicator("linreg", Tag::LinregSlope, "linreg_slope", "LinregSlope", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("linreg", Tag::LinregIntercept, "linreg_intercept", "LinregIntercept",
                {count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Real))}),
      indicator("linreg", Tag::LinregValue, "linreg_value", "LinregValue", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("linreg", Tag::LinregR2, "linreg_r2", "LinregR2", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("variance_ratio", Tag::VarianceRatio, "variance_ratio", "VarianceRatio",
                {count("period"), node_count("lag"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("cci", Tag::Cci, "cci", "Cci", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("stochastic", Tag::Stochastic, "stochastic", "Stochastic", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("stoch_rsi", Tag::StochRsi, "stoch_rsi", "StochRsi",
                {node_count("rsi_period"), node_count("stoch_period"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("macd", Tag::MacdLine, "macd_line", "MacdLine",
                {node_count("fast"), node_count("slow"), node_count("signal"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("macd", Tag::MacdSignal, "macd_signal", "MacdSignal",
                {node_count("fast"), node_count("slow"), node_count("signal"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("macd", Tag::MacdHistogram, "macd_histogram", "MacdHistogram",
                {node_count("fast"), node_count("slow"), node_count("signal"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("bollinger", Tag::BbUpper, "bb_upper", "BbUpper",
                {node_count("period"), node_number("k"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("bollinger", Tag::BbMiddle, "bb_middle", "BbMiddle",
                {node_count("period"), node_number("k"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("bollinger", Tag::BbLower, "bb_lower", "BbLower",
                {node_count("period"), node_number("k"), node_child("source")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("keltner", Tag::KeltnerUpper, "keltner_upper", "KeltnerUpper",
                {node_count("ema_period"), node_count("atr_period"), node_number("multiplier"), node_child("source"),
                 node_child("candle_source")},
                {slot("source", exactly(PayloadType::Real)), slot("candle_source", exactly(PayloadType::Candle))}),
      indicator("keltner", Tag::KeltnerMiddle, "keltner_middle", "KeltnerMiddle",
                {node_count("ema_period"), node_count("atr_period"), node_number("multiplier"), node_child("source"),
                 node_child("candle_source")},
                {slot("source", exactly(PayloadType::Real)), slot("candle_source", exactly(PayloadType::Candle))}),
      indicator("keltner", Tag::KeltnerLower, "keltner_lower", "KeltnerLower",
                {node_count("ema_period"), node_count("atr_period"), node_number("multiplier"), node_child("source"),
                 node_child("candle_source")},
                {slot("source", exactly(PayloadType::Real)), slot("candle_source", exactly(PayloadType::Candle))}),
      indicator("donchian", Tag::DonchianUpper, "donchian_upper", "DonchianUpper",
                {node_count("period"), node_child("high"), node_child("low")},
                {slot("high", exactly(PayloadType::Real)), slot("low", exactly(PayloadType::Real))}),
      indicator("donchian", Tag::DonchianMiddle, "donchian_middle", "DonchianMiddle",
                {node_count("period"), node_child("high"), node_child("low")},
                {slot("high", exactly(PayloadType::Real)), slot("low", exactly(PayloadType::Real))}),
      indicator("donchian", Tag::DonchianLower, "donchian_lower", "DonchianLower",
                {node_count("period"), node_child("high"), node_child("low")},
                {slot("high", exactly(PayloadType::Real)), slot("low", exactly(PayloadType::Real))}),
      indicator("adx", Tag::Adx, "adx", "Adx", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("adx", Tag::PlusDi, "plus_di", "PlusDi", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("adx", Tag::MinusDi, "minus_di", "MinusDi", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("dmi", Tag::DmiPlusDi, "dmi_plus_di", "DmiPlusDi", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("dmi", Tag::DmiMinusDi, "dmi_minus_di", "DmiMinusDi", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("aroon", Tag::AroonUp, "aroon_up", "AroonUp", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("aroon", Tag::AroonDown, "aroon_down", "AroonDown", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("aroon", Tag::AroonOscillator, "aroon_oscillator", "AroonOscillator",
                {node_count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Candle))}),
      indicator("atr", Tag::Atr, "atr", "Atr", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("parkinson", Tag::Parkinson, "parkinson", "Parkinson", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("garman_klass", Tag::GarmanKlass, "garman_klass", "GarmanKlass",
                {count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Candle))}),
      indicator("rogers_satchell", Tag::RogersSatchell, "rogers_satchell", "RogersSatchell",
                {count("period"), node_child("source")}, {slot("source", exactly(PayloadType::Candle))}),
      indicator("mfi", Tag::Mfi, "mfi", "Mfi", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("williams_r", Tag::WilliamsR, "williams_r", "WilliamsR", {node_count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("obv", Tag::Obv, "obv", "Obv", {node_child("source")}, {slot("source", exactly(PayloadType::Candle))}),
      indicator("vwap", Tag::Vwap, "vwap", "Vwap", {count("period"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("ad", Tag::Ad, "ad", "Ad", {node_child("source")}, {slot("source", exactly(PayloadType::Candle))}),
      indicator("true_range", Tag::TrueRange, "true_range", "TrueRange", {node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      indicator("sar", Tag::Sar, "sar", "Sar", {node_number("step"), node_number("max"), node_child("source")},
                {slot("source", exactly(PayloadType::Candle))}),
      strukt(Tag::VolTarget, "vol_target", "VolTarget",
             {number("target"), count("window"), number("bars_per_year"), opt_child("source")},
             fixed(PayloadType::Real), {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::AtrRisk, "atr_risk", "AtrRisk",
             {number("risk_frac"), count_or("period", 14), number("atr_multiple"), opt_child("source")},
             fixed(PayloadType::Real), {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::DrawdownThrottle, "drawdown_throttle", "DrawdownThrottle",
             {number("max_drawdown"), opt_child("source")}, fixed(PayloadType::Real), {}),
      strukt(Tag::EquityVolTarget, "equity_vol_target", "EquityVolTarget",
             {number("target"), count("window"), number("bars_per_year"), number_or("seed", 1.0), opt_child("source")},
             fixed(PayloadType::Real), {}),
      strukt(Tag::FractionalKelly, "fractional_kelly", "FractionalKelly",
             {number("kelly_fraction"), count("window"), number_or("seed", 1.0), opt_child("source")},
             fixed(PayloadType::Real), {}),
      strukt(Tag::Sharpe, "sharpe", "Sharpe",
             {strategy("strategy"), count("period"), number("bars_per_year"), number_or("risk_free_rate", 0.0)},
             fixed(PayloadType::Real), {}),
      strukt(Tag::Sortino, "sortino", "Sortino",
             {strategy("strategy"), count("period"), number("bars_per_year"), number_or("risk_free_rate", 0.0)},
             fixed(PayloadType::Real), {}),
      strukt(Tag::Volatility, "volatility", "Volatility",
             {strategy("strategy"), count("period"), number("bars_per_year")}, fixed(PayloadType::Real), {}),
      strukt(Tag::MaxDrawdown, "max_drawdown", "MaxDrawdown", {strategy("strategy"), count("period")},
             fixed(PayloadType::Real), {}),
      strukt(Tag::Calmar, "calmar", "Calmar", {strategy("strategy"), count("period"), number("bars_per_year")},
             fixed(PayloadType::Real), {}),
      strukt(Tag::Add, "add", "Add", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Sub, "sub", "Sub", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Mul, "mul", "Mul", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Div, "div", "Div", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Pow, "pow", "Pow", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Max, "max", "Max", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Min, "min", "Min", {child("lhs"), child("rhs")}, fixed(PayloadType::Real),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Clamp, "clamp", "Clamp", {child("source"), child("lower"), child("upper")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real)), slot("lower", exactly(PayloadType::Real)),
              slot("upper", exactly(PayloadType::Real))}),
      strukt(Tag::Abs, "abs", "Abs", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Sign, "sign", "Sign", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Sqrt, "sqrt", "Sqrt", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Tanh, "tanh", "Tanh", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Sigmoid, "sigmoid", "Sigmoid", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::CumSum, "cum_sum", "CumSum", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::CumMax, "cum_max", "CumMax", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::CumMin, "cum_min", "CumMin", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::IfElse, "if_else", "IfElse", {child("cond"), child("then"), child("otherwise")},
             fixed(PayloadType::Real),
             {slot("cond", exactly(PayloadType::Bool)), slot("then", exactly(PayloadType::Real)),
              slot("otherwise", exactly(PayloadType::Real))}),
      strukt(Tag::Match, "match", "Match", {child("on"), cases("cases"), child("default")}, fixed(PayloadType::Real),
             {slot("on", one_of(PayloadType::Real, PayloadType::Str)), slot("default", exactly(PayloadType::Real)),
              each("cases", "case value", exactly(PayloadType::Real))}),
      strukt(Tag::Lag, "lag", "Lag", {count_or("period", 1), child_or("source", Tag::Close)}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Diff, "diff", "Diff", {count_or("period", 1), child_or("source", Tag::Close)},
             fixed(PayloadType::Real), {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Ratio, "ratio", "Ratio", {count_or("period", 1), child_or("source", Tag::Close)},
             fixed(PayloadType::Real), {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Roc, "roc", "Roc", {count_or("period", 1), child_or("source", Tag::Close)}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::RollingMax, "rolling_max", "RollingMax", {count("period"), child_or("source", Tag::Close)},
             fixed(PayloadType::Real), {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::RollingMin, "rolling_min", "RollingMin", {count("period"), child_or("source", Tag::Close)},
             fixed(PayloadType::Real), {slot("source", exactly(PayloadType::Real))}),
      indicator("log", Tag::Log, "log", "Log", {node_child("source"), node_number("base")},
                {slot("source", exactly(PayloadType::Real))}),
      indicator("exp", Tag::Exp, "exp", "Exp", {child("source"), node_number("base")},
                {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Latch, "latch", "Latch", {child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Resample, "resample", "Resample", {count("every"), child("inner"), child_or("source", Tag::Current)},
             through("inner"), {slot("source", exactly(PayloadType::Candle)), slot("inner", any())}),
      strukt(Tag::VolumeBars, "volume_bars", "VolumeBars",
             {number("threshold"), child("inner"), child_or("source", Tag::Current)}, through("inner"),
             {slot("source", exactly(PayloadType::Candle)), slot("inner", any())}),
      strukt(Tag::DollarBars, "dollar_bars", "DollarBars",
             {number("threshold"), child("inner"), child_or("source", Tag::Current)}, through("inner"),
             {slot("source", exactly(PayloadType::Candle)), slot("inner", any())}),
      strukt(Tag::Unstable, "unstable", "Unstable", {child("source")}, through("source"), {slot("source", any())},
             AltForm::BareNewtype),
      strukt(Tag::Year, "year", "Year", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Month, "month", "Month", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Day, "day", "Day", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Hour, "hour", "Hour", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Minute, "minute", "Minute", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Second, "second", "Second", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::DayOfWeek, "day_of_week", "DayOfWeek", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::DayOfYear, "day_of_year", "DayOfYear", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::WeekOfYear, "week_of_year", "WeekOfYear", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Quarter, "quarter", "Quarter", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::UnixSeconds, "unix_seconds", "UnixSeconds", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::UnixMillis, "unix_millis", "UnixMillis", {opt_child("source")}, fixed(PayloadType::Real),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Time, "time", "Time", {opt_child("source")}, fixed(PayloadType::Time),
             {slot("source", exactly(PayloadType::Atom))}),
      strukt(Tag::Gt, "gt", "Gt", {child("lhs"), child("rhs"), opt_number("epsilon")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Lt, "lt", "Lt", {child("lhs"), child("rhs"), opt_number("epsilon")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Ge, "ge", "Ge", {child("lhs"), child("rhs"), opt_number("epsilon")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Le, "le", "Le", {child("lhs"), child("rhs"), opt_number("epsilon")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::Eq, "eq", "Eq", {child("lhs"), child("rhs"), opt_number("epsilon")}, fixed(PayloadType::Bool),
             {slot("lhs", one_of(PayloadType::Real, PayloadType::Str)),
              slot("rhs", one_of(PayloadType::Real, PayloadType::Str))}),
      strukt(Tag::Ne, "ne", "Ne", {child("lhs"), child("rhs"), opt_number("epsilon")}, fixed(PayloadType::Bool),
             {slot("lhs", one_of(PayloadType::Real, PayloadType::Str)),
              slot("rhs", one_of(PayloadType::Real, PayloadType::Str))}),
      strukt(Tag::Above, "above", "Above", {child("source"), number("level")}, fixed(PayloadType::Bool),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::Below, "below", "Below", {child("source"), number("level")}, fixed(PayloadType::Bool),
             {slot("source", exactly(PayloadType::Real))}),
      strukt(Tag::CrossesAbove, "crosses_above", "CrossesAbove", {child("lhs"), child("rhs")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::CrossesBelow, "crosses_below", "CrossesBelow", {child("lhs"), child("rhs")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Real)), slot("rhs", exactly(PayloadType::Real))}),
      strukt(Tag::And, "and", "And", {child("lhs"), child("rhs")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Bool)), slot("rhs", exactly(PayloadType::Bool))}),
      strukt(Tag::Or, "or", "Or", {child("lhs"), child("rhs")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Bool)), slot("rhs", exactly(PayloadType::Bool))}),
      strukt(Tag::Xor, "xor", "Xor", {child("lhs"), child("rhs")}, fixed(PayloadType::Bool),
             {slot("lhs", exactly(PayloadType::Bool)), slot("rhs", exactly(PayloadType::Bool))}),
      newtype(Tag::All, "all", "All", FieldKind::ChildList, fixed(PayloadType::Bool),
              {each_payload("item", exactly(PayloadType::Bool))}),
      newtype(Tag::Any, "any", "Any", FieldKind::ChildList, fixed(PayloadType::Bool),
              {each_payload("item", exactly(PayloadType::Bool))}),
      newtype(Tag::Not, "not", "Not", FieldKind::Child, fixed(PayloadType::Bool),
              {payload_slot("source", exactly(PayloadType::Bool))}),
      newtype(Tag::Changed, "changed", "Changed", FieldKind::Child, fixed(PayloadType::Bool),
              {payload_slot("source", one_of(PayloadType::Bool, PayloadType::Real))}, AltForm::KeyedSource),
      newtype(Tag::BecameTrue, "became_true", "BecameTrue", FieldKind::Child, fixed(PayloadType::Bool),
              {payload_slot("source", exactly(PayloadType::Bool))}, AltForm::KeyedSource),
      newtype(Tag::BecameFalse, "became_false", "BecameFalse", FieldKind::Child, fixed(PayloadType::Bool),
              {payload_slot("source", exactly(PayloadType::Bool))}, AltForm::KeyedSource),
      unit(Tag::Never, "never", "Never", fixed(PayloadType::Bool)),
      newtype(Tag::Every, "every", "Every", FieldKind::Count, fixed(PayloadType::Bool), {}),
      unit(Tag::IsWeekday, "is_weekday", "IsWeekday", fixed(PayloadType::Bool)),
      unit(Tag::IsWeekend, "is_weekend", "IsWeekend", fixed(PayloadType::Bool)),
      strukt(Tag::HasColumn, "has_column", "HasColumn", {text("name")}, fixed(PayloadType::Bool), {}),
  }};
}();
// clang-format on

constexpr const TagRow& row(Tag t) { return kTagTable[index_of(t)]; }

// Every tag name in table order.
inline constexpr std::array<std::string_view, kTagCount> kTagNames = [] {
  std::array<std::string_view, kTagCount> out{};
  // Copies views, not characters; they refer to the string literals in the rows, which live for
  // the whole program. Since the order is that of the table, kTagNames[index_of(t)] is the name of
  // t.
  for (std::size_t i = 0; i < kTagCount; ++i) out[i] = kTagTable[i].name;
  return out;
}();

// The tag written `name` (exact, case-sensitive), if any.
std::optional<Tag> find_tag(std::string_view name) noexcept;

// The default of a defaulted field: its catalogue node's parameter of that
// name (an indicator's period, band width, source, ...), or the document's
// own default.
std::uint64_t default_count(const FieldRow& f) noexcept;
// Meant for a field whose `def` is Number. `k` of `bb_upper` names the node "bollinger" and takes
// that node's parameter, while `seed` of `equity_vol_target` has an empty node and its own 1.0.
double default_number(const FieldRow& f) noexcept;
// Gives the tag of the leaf, not a node, so the caller has to make the node itself, with the
// leaf's own `source` absent. For `source` of `lag` the tag is Close.
Tag default_leaf(const FieldRow& f) noexcept;

// Texts of the enums, as the catalogue writes them.
std::string_view shape_text(Shape s) noexcept;                   // "unit", "newtype", "struct"
std::string_view kind_text(FieldKind k) noexcept;                // "child", "optional child", ...
std::string_view need_text(Need n) noexcept;                     // "required", "default", "optional"
std::string_view catalogue_kind_text(CatalogueKind k) noexcept;  // "source", "indicator", ...
// Takes the label stored in the row, which base() derived through label_of; for `gt` that is Bool,
// and for `if_else` it is Any.
std::string_view label_text(OutputLabel l) noexcept;             // "scalar", "bool", ...

}  // namespace kavora::spec::expr
