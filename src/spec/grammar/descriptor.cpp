/*
 * Builds the list of grammar records that describes the tags of the document language.
 * spec_grammar() starts from the records NodeSpec supplies, appends twelve hand-written ones for
 * selection, universe, weighting and document tags, then goes over the whole list to set the
 * category and, for node tags, the output labels of their child slots. The helpers in
 * document_grammar_tags make the plain records and forms; callers then fill in what differs, such
 * as an output or a default. The category lists and the prose are constants, so nothing here
 * changes between calls.
 */
#include "spec/grammar/descriptor.hpp"

#include "spec/expr/node.hpp"
#include "spec/grammar/node_catalogue.hpp"
#include "spec/typecheck/demand_table.hpp"

namespace kavora::spec::grammar {

namespace {

// Each list holds the tag names of one category, spelled as in the tag's `name`, because
// category_of() compares them exactly. No name stands in two lists; were one repeated, the earlier
// category in kCategories would win.
constexpr std::string_view kCat1[] = {"add", "sub",  "mul", "div",  "pow",  "log",
                                      "exp", "sqrt", "abs", "sign", "tanh", "sigmoid"};
constexpr std::string_view kCat2[] = {"bb_upper",       "bb_middle",       "bb_lower",
                                      "keltner_upper",  "keltner_middle",  "keltner_lower",
                                      "donchian_upper", "donchian_middle", "donchian_lower"};
constexpr std::string_view kCat3[] = {"atr", "mfi",       "vwap",         "true_range",     "obv",
                                      "ad",  "parkinson", "garman_klass", "rogers_satchell"};
// The records for these four tags, and for those of kCat5, kCat18 and kCat25, are added by
// append_hand_written(). A change of spelling there has to be made here too, or the tag ends up
// with an empty category.
constexpr std::string_view kCat4[] = {"everything", "top_bottom", "threshold", "quantile"};
constexpr std::string_view kCat5[] = {"all_of", "any_of"};
constexpr std::string_view kCat6[] = {"and", "or", "xor", "all", "any", "not"};
constexpr std::string_view kCat7[] = {"year",         "month",       "day",         "hour",         "minute",
                                      "second",       "day_of_week", "day_of_year", "week_of_year", "quarter",
                                      "unix_seconds", "unix_millis", "time",        "is_weekday",   "is_weekend"};
constexpr std::string_view kCat8[] = {"close", "high", "low", "open", "volume", "typical", "median", "current", "pick"};
constexpr std::string_view kCat9[] = {"gt", "lt", "ge", "le", "eq", "ne"};
constexpr std::string_view kCat10[] = {"if_else", "match"};
constexpr std::string_view kCat11[] = {"value", "never", "every"};
constexpr std::string_view kCat12[] = {"resample", "volume_bars", "dollar_bars", "latch"};
constexpr std::string_view kCat13[] = {"crosses_above", "crosses_below"};
constexpr std::string_view kCat14[] = {"changed", "became_true", "became_false"};
constexpr std::string_view kCat15[] = {"bars_since", "bars_since_high", "bars_since_low"};
constexpr std::string_view kCat16[] = {"above", "below"};
constexpr std::string_view kCat17[] = {"linreg_slope", "linreg_intercept", "linreg_value", "linreg_r2"};
constexpr std::string_view kCat18[] = {"param", "slot", "import", "undefined"};
constexpr std::string_view kCat19[] = {"lag", "diff", "ratio", "roc"};
constexpr std::string_view kCat20[] = {"macd_line", "macd_signal", "macd_histogram"};
constexpr std::string_view kCat21[] = {"sma", "ema", "rma", "wma", "hma"};
constexpr std::string_view kCat22[] = {"rsi", "stddev", "cci", "stochastic", "stoch_rsi", "williams_r"};
constexpr std::string_view kCat23[] = {"get", "has_column"};
constexpr std::string_view kCat24[] = {"min", "max", "clamp"};
constexpr std::string_view kCat25[] = {"equal_weight", "fixed"};
constexpr std::string_view kCat26[] = {"entry", "peak", "trough"};
constexpr std::string_view kCat27[] = {"rolling_max", "rolling_min"};
constexpr std::string_view kCat28[] = {"beta",     "correlation",    "covariance",
                                       "kurtosis", "percentile",     "percentile_rank",
                                       "skewness", "variance_ratio", "zscore"};
constexpr std::string_view kCat29[] = {"cum_sum", "cum_max", "cum_min"};
constexpr std::string_view kCat30[] = {"vol_target", "atr_risk", "drawdown_throttle", "equity_vol_target",
                                       "fractional_kelly"};
constexpr std::string_view kCat31[] = {"equity",    "equity_peak",  "drawdown",      "return_per_bar",
                                       "trade_pnl", "trade_return", "strategy_book", "portfolio_book"};
constexpr std::string_view kCat32[] = {"sharpe", "sortino", "volatility", "max_drawdown", "calmar"};
constexpr std::string_view kCat33[] = {"adx",      "plus_di",    "minus_di",         "dmi_plus_di", "dmi_minus_di",
                                       "aroon_up", "aroon_down", "aroon_oscillator", "sar"};
constexpr std::string_view kCat34[] = {"unstable"};
// The entries stand in alphabetical order of the category name, and the kCat numbers follow that
// order. The array size is written out: one entry too many doesn't compile, while a size larger
// than the list leaves empty categories at the end, which categories() would hand out.
constexpr std::array<Category, 34> kCategories{{
    {"arithmetic operators", kCat1},
    {"bands", kCat2},
    {"bar indicators", kCat3},
    {"basket selection", kCat4},
    {"basket universe", kCat5},
    {"boolean logic", kCat6},
    {"calendar", kCat7},
    {"candle leaves", kCat8},
    {"comparisons", kCat9},
    {"conditional", kCat10},
    {"constants", kCat11},
    {"cross-timeframe composition", kCat12},
    {"crossovers", kCat13},
    {"edge detectors", kCat14},
    {"event timing", kCat15},
    {"level comparisons", kCat16},
    {"linear regression", kCat17},
    {"load-time placeholders", kCat18},
    {"lookback operators", kCat19},
    {"macd", kCat20},
    {"moving averages", kCat21},
    {"oscillators", kCat22},
    {"overlay side channel", kCat23},
    {"pairwise extrema", kCat24},
    {"portfolio weighting", kCat25},
    {"position anchors", kCat26},
    {"rolling extrema", kCat27},
    {"rolling statistics", kCat28},
    {"running accumulators", kCat29},
    {"sizing helpers", kCat30},
    {"strategy book", kCat31},
    {"trailing strategy risk", kCat32},
    {"trend / directional", kCat33},
    {"unstable pass-through", kCat34},
}};

// The prose of the hand-written records: their keys, their second
// spellings and the records themselves.
constexpr std::string_view kFieldLongs = "Number of top-ranked symbols to hold long.";
constexpr std::string_view kFieldShorts = "Number of bottom-ranked symbols to hold short.";
constexpr std::string_view kFieldLongMin = "Minimum score to hold a symbol long.";
constexpr std::string_view kFieldShortMax = "Maximum score to hold a symbol short.";
constexpr std::string_view kFieldLongQ = "Top score-quantile held long, a fraction in `[0, 1]`.";
constexpr std::string_view kFieldShortQ = "Bottom score-quantile held short, a fraction in `[0, 1]`.";
constexpr std::string_view kFieldOf = "Inner rule to rank within; defaults to the full universe (`!everything`).";
constexpr std::string_view kFieldPath =
    "The document to splice in, resolved against the importing document's own directory.";
constexpr std::string_view kFieldParams =
    "A `NAME: value` mapping the imported subtree's own `!param` placeholders resolve against **first**. A key not "
    "listed here falls through to the outer document's `params=`, so one fragment can be imported N times with N "
    "parameterizations.";
// This and the next two texts serve both `param` and `slot`, which are built from one
// placeholder_keys array, so the wording has to hold for either.
constexpr std::string_view kFieldKey =
    "The placeholder's name — what a `params={'NAME': …}` key (or the driver's per-symbol binding) is matched against.";
constexpr std::string_view kFieldDefault =
    "The value to fall back to when the name is unset. Any value tree, not just a scalar. Omitting it makes the "
    "placeholder **required**: an unset one is an error at load (`check_spec` holds it as a typed hole instead). "
    "Checked against `type:` like any supplied value.";
constexpr std::string_view kFieldType =
    "The value's declared type — `string`, `numeric`, `integer` or `bool`. The resolved value is coerced to it "
    "(`params={'SYM': 123}` reaches a `symbol:` slot as the string `\"123\"`) or refused naming the placeholder "
    "(`params={'FAST': 3.5}` under `integer`). Omitted — or written `type: null` — the value keeps whatever type the "
    "`params=` value or the YAML parse gave it, which is how every placeholder behaved before this key existed. Under "
    "`check_spec` a declaration is what the unresolved placeholder reports as needing, and a position demanding a "
    "different type is a hard error.";
constexpr std::string_view kFormEqualWeight =
    "The sizing spelling, and a different tag entirely in meaning: `!equal_weight <N>` lowers to `!value <1/N>`, a "
    "constant fraction for a known leg count, and is accepted wherever a node is. The bare form lowers to `!value 1.0` "
    "and only means anything in a portfolio `weights:` template, where every child's 1.0 normalises to 1/N at "
    "rebalance.";
constexpr std::string_view kFormImport =
    "The only spelling that can carry inline `params:` — the shape a portfolio-of-strategies document needs, where the "
    "same fragment is imported once per child with different values.";
constexpr std::string_view kFormParam =
    "The only spelling that can carry a `default:`. The bare form is exactly `{ key: NAME }` — always required, never "
    "defaulted.";
constexpr std::string_view kFormSlot =
    "The only spelling that can carry a `default:` — what a template falls back to when the driver doesn't bind that "
    "name.";
// The kTag texts become the `doc` of a whole tag, while the kForm texts sit on one form and the
// kField texts on one key.
constexpr std::string_view kTagEverything =
    "The leaf: every scored symbol eligible for either side (the full universe). The implicit `of:` default; rarely "
    "written explicitly. See Everything.";
constexpr std::string_view kTagTopBottom =
    "Take the `longs` highest-scoring symbols long, the `shorts` lowest-scoring short — ranked within of (default the "
    "full universe). See top_bottom.";
constexpr std::string_view kTagThreshold =
    "Long every symbol scoring at/above `long_min`; short at/below `short_max` — applied within of (default the full "
    "universe). See threshold.";
constexpr std::string_view kTagQuantile =
    "Long the top `long_q` fraction, short the bottom `short_q` — of of's per-side candidate sets (default the full "
    "universe). See quantile.";
constexpr std::string_view kTagAllOf =
    "Strict declared universe: every listed symbol must be present on every bar (absence panics); readiness gates on "
    "all listed symbols scoring `Some`. Wraps AllOf.";
constexpr std::string_view kTagAnyOf =
    "Lax declared universe: restrict to the listed subset but silently skip absent or still-unready members. Wraps "
    "AnyOf.";
constexpr std::string_view kTagFixed =
    "Portfolio `weights:` sugar. `!fixed [w0, w1, …]` assigns a literal weight per child by position; rewritten to "
    "`!value [w0, w1, …]` (per-child indexed) at load.";
constexpr std::string_view kTagEqualWeight =
    "Equal-weight sugar. Bare `!equal_weight` in a portfolio `weights:` template lowers to `!value 1.0` (each child "
    "normalises to 1/N at rebalance); as sizing, `!equal_weight <N>` lowers to `!value <1/N>`. Resolved before the "
    "typed parse.";
constexpr std::string_view kTagImport =
    "Document composition. `!import <path>` splices another YAML spec at load time (the `!import { path, params }` "
    "form passes inline params); resolved by `imports::resolve` before parse, confined to the loader's `base_dir` — or "
    "refused outright by a caller that disables imports.";
constexpr std::string_view kTagParam =
    "Load-time substitution placeholder, legal in any value position — an expression slot, a scalar field like "
    "`period:`, a string field like `symbol:`, a list element. Replaced from the `params=` argument (or an import's "
    "`params:`) by "
    "`params::substitute` before the typed parse.";
constexpr std::string_view kTagSlot =
    "Build-time substitution placeholder. `!slot SYM` / `!slot CHILD_NAME` / `!slot CHILD_INDEX` is substituted per "
    "symbol or child by `slots::substitute` when a per-leg template is built. Unlike `!param` it is **not** legal "
    "everywhere: nothing substitutes it outside a deferred template body, so one written elsewhere is a parse error.";
constexpr std::string_view kTagUndefined =
    "Internal check-mode stand-in for a not-yet-substituted `!slot` / `!param`, letting a `SpecTemplate` type-check "
    "with its placeholders held undefined. Never authored by hand — a document still carrying one is refused at run.";

// One word serves as group, kind and output of the selection tags and as the type of their `of`
// key. As the group isn't "node", attach_outputs() is not run on these tags.
constexpr std::string_view kSelection = "selection";

// A tag written with nothing after it: neither payload nor fields are set. A `scope` of nullopt
// leaves form.scope at its default, unlike an empty string, which would be stored as a scope.
GrammarForm unit_form(std::optional<std::string_view> scope) {
  GrammarForm form;
  form.shape = "unit";
  if (scope) form.scope = std::string(*scope);
  return form;
}

GrammarForm seq_form(std::string_view payload, std::optional<std::string_view> scope) {
  GrammarForm form;
  form.shape = "seq";
  form.payload = std::string(payload);
  if (scope) form.scope = std::string(*scope);
  return form;
}

// A selection rule with two required keys of `type` and the inner rule
// `of`, which defaults to the rule an omitted `of` stands for (everything).
GrammarTag selection_rule(std::string_view name, std::string_view doc,
                          std::array<document_grammar_tags::FieldEntry, 2> keys) {
  // `of` must stay third, because its default is set below by index. The entries only need to live
  // until map() returns, which copies their text into strings.
  const std::array<document_grammar_tags::FieldEntry, 3> entries{keys[0], keys[1],
                                                                 document_grammar_tags::FieldEntry{"of", kSelection,
                                                                                                   false, kFieldOf}};
  GrammarForm form = document_grammar_tags::map(entries, std::nullopt, std::nullopt);
  // The default is derived from the variant name rather than written out by hand. When
  // default_expr_of() gives nothing, the key is still listed as optional but gets no default here.
  if (auto fragment = default_expr_of(VariantShape{"Everything"}))
    form.fields[2].default_value = GrammarDefault::of_expr(std::move(*fragment));
  std::vector<GrammarForm> forms;
  forms.push_back(std::move(form));
  GrammarTag tag = document_grammar_tags::tag(name, kSelection, kSelection, std::move(forms), doc);
  // Has to follow tag(), which sets the output to "none".
  tag.output = std::string(kSelection);
  return tag;
}

// Moves the forms into the vector one by one, in argument order. A braced vector would copy them
// instead, since the elements of an initializer list are const.
template <class... F>
std::vector<GrammarForm> forms_of(F&&... forms) {
  std::vector<GrammarForm> out;
  out.reserve(sizeof...(F));
  (out.push_back(std::forward<F>(forms)), ...);
  return out;
}

void append_hand_written(std::vector<GrammarTag>& out) {
  namespace dg = document_grammar_tags;
  {
    // This is the one selection tag that takes no keys, so it bypasses selection_rule() and has to
    // set its output itself.
    GrammarTag everything =
        dg::tag("everything", kSelection, kSelection, forms_of(unit_form(std::nullopt)), kTagEverything);
    everything.output = std::string(kSelection);
    out.push_back(std::move(everything));
  }
  out.push_back(
      selection_rule("top_bottom", kTagTopBottom,
                     {dg::FieldEntry{"longs", "uint", true, kFieldLongs}, {"shorts", "uint", true, kFieldShorts}}));
  out.push_back(selection_rule("threshold", kTagThreshold,
                               {dg::FieldEntry{"long_min", "number", true, kFieldLongMin},
                                {"short_max", "number", true, kFieldShortMax}}));
  out.push_back(selection_rule("quantile", kTagQuantile,
                               {dg::FieldEntry{"long_q", "number", true, kFieldLongQ},
                                {"short_q", "number", true, kFieldShortQ}}));
  out.push_back(dg::tag("all_of", "universe", "universe", forms_of(seq_form("symbol_list", std::nullopt)), kTagAllOf));
  out.push_back(dg::tag("any_of", "universe", "universe", forms_of(seq_form("symbol_list", std::nullopt)), kTagAnyOf));
  out.push_back(
      dg::tag("fixed", "weighting", "weighting", forms_of(seq_form("number_list", "portfolio_weights")), kTagFixed));
  // The two forms differ in scope: the bare one is marked `portfolio_weights`, as `fixed` is,
  // while the one with a count has no scope. The order given here is the order in tag.forms.
  out.push_back(
      dg::tag("equal_weight", "weighting", "weighting",
              forms_of(unit_form("portfolio_weights"), dg::newtype("positive_uint", std::nullopt, kFormEqualWeight)),
              kTagEqualWeight));
  const std::array<dg::FieldEntry, 2> import_keys{dg::FieldEntry{"path", "str", true, kFieldPath},
                                                  dg::FieldEntry{"params", "other", false, kFieldParams}};
  // Held in a variable so that host_affecting can be set before the record is moved into the list.
  // Of the records added here, it is the only one marked so.
  GrammarTag import =
      dg::tag("import", "document", "document",
              forms_of(dg::newtype("str", std::nullopt, std::nullopt), dg::map(import_keys, std::nullopt, kFormImport)),
              kTagImport);
  import.host_affecting = true;
  out.push_back(std::move(import));
  // Only `key` is required. Both tags below take their map form from this array, so a key added
  // here shows up in both.
  const std::array<dg::FieldEntry, 3> placeholder_keys{dg::FieldEntry{"key", "str", true, kFieldKey},
                                                       dg::FieldEntry{"default", "other", false, kFieldDefault},
                                                       dg::FieldEntry{"type", "str", false, kFieldType}};
  out.push_back(dg::tag("param", "document", "document",
                        forms_of(dg::newtype("str", std::nullopt, std::nullopt),
                                 dg::map(placeholder_keys, std::nullopt, kFormParam)),
                        kTagParam));
  out.push_back(
      dg::tag("slot", "document", "document",
              forms_of(dg::newtype("str", "template", std::nullopt), dg::map(placeholder_keys, "template", kFormSlot)),
              kTagSlot));
  out.push_back(dg::tag("undefined", "document", "document", forms_of(unit_form("internal")), kTagUndefined));
}

// A plain search, category by category, for an exact match: `atr` is found in the third list and
// gives "bar indicators". An unlisted name gives an empty view, which spec_grammar() stores as an
// empty category without any error, so a new tag has to be added to a list above.
std::string_view category_of(std::string_view name) {
  for (const Category& c : kCategories)
    for (std::string_view member : c.members)
      if (member == name) return c.name;
  return {};
}

// The output labels of the tag's first demand entry named `slot`, or nothing.
std::optional<std::vector<std::string>> outputs_of_slot(std::string_view tag, std::string_view slot) {
  // A missing entry gives nullopt, which differs from an entry with no types, whose result is an
  // empty list. The search stops at the first match, so a later entry of the same name has no
  // effect.
  for (auto& [name, types] : typecheck::slot_demands(tag))
    if (name == slot) return demand_labels(std::move(types));
  return std::nullopt;
}

// Works on the tag in place and looks up demands by tag.name, so the name has to be set first.
// Fields of other types, such as numbers or strings, are left as they were.
void attach_outputs(GrammarTag& tag) {
  for (GrammarForm& form : tag.forms) {
    for (GrammarField& field : form.fields) {
      // A child field is looked up under its own name, while a `match_cases` field uses the fixed
      // entry name "case value" whatever the field is called. That string has to agree with the
      // demand table, or node_output ends up unset.
      if (field.type == "node" || field.type == "node_list")
        field.node_output = outputs_of_slot(tag.name, field.name);
      else if (field.type == "match_cases")
        field.node_output = outputs_of_slot(tag.name, "case value");
    }
    // A payload has no field name to look up, so the first demand of the tag stands for it. A tag
    // with no demands has its payload_output cleared rather than set to an empty list.
    if (form.payload && (*form.payload == "node" || *form.payload == "node_list")) {
      auto demands = typecheck::slot_demands(tag.name);
      if (demands.empty())
        form.payload_output.reset();
      else
        form.payload_output = demand_labels(std::move(demands.front().second));
    }
  }
}

}  // namespace

// The span points at constants with static storage, so it stays valid for the whole run.
std::span<const Category> categories() noexcept { return kCategories; }

// The labels don't always follow the enumerator: Real is "scalar". The switch has no default, so a
// compiler can warn when a new type lacks a label; a value that matches no case falls to the empty
// string.
std::string_view output_label(runtime::PayloadType t) noexcept {
  switch (t) {
    case runtime::PayloadType::Real: return "scalar";
    case runtime::PayloadType::Bool: return "bool";
    case runtime::PayloadType::Atom: return "atom";
    case runtime::PayloadType::Candle: return "candle";
    case runtime::PayloadType::Str: return "str";
    case runtime::PayloadType::Time: return "time";
    case runtime::PayloadType::Snapshot: return "snapshot";
  }
  return "";
}

// Gives one label per type, in the same order and with repeats kept: {Real, Bool} becomes
// {"scalar", "bool"}. An empty input gives an empty list.
std::vector<std::string> demand_labels(std::vector<runtime::PayloadType> types) {
  std::vector<std::string> out;
  out.reserve(types.size());
  for (runtime::PayloadType t : types) out.emplace_back(output_label(t));
  return out;
}

// Builds a new list on each call, which the caller owns. Categories and outputs are set last
// because both are looked up by the finished name.
std::vector<GrammarTag> spec_grammar() {
  std::vector<GrammarTag> out = NodeSpec::grammar_tags();
  // Twelve is the number of records append_hand_written() adds. It only spares reallocations: a
  // wrong count would change no result.
  out.reserve(out.size() + 12);
  append_hand_written(out);
  for (GrammarTag& tag : out) {
    tag.category = std::string(category_of(tag.name));
    // The hand-written records belong to other groups, so the demand table isn't asked about them.
    // They still get a category, since that step runs for each tag.
    if (tag.group == "node") attach_outputs(tag);
  }
  return out;
}

namespace document_grammar_tags {

// Besides the arguments, this sets two fixed values: `output` as "none", which callers replace
// where a tag has one, and the same `since` for each record made here. The category is left for
// spec_grammar() to fill in.
GrammarTag tag(std::string_view name, std::string_view group, std::string_view kind, std::vector<GrammarForm> forms,
               std::string_view doc) {
  GrammarTag out;
  out.name = std::string(name);
  out.group = std::string(group);
  out.kind = std::string(kind);
  out.forms = std::move(forms);
  out.output = "none";
  out.doc = std::string(doc);
  out.since = "0.46";
  return out;
}

GrammarForm newtype(std::string_view payload, std::optional<std::string_view> scope,
                    std::optional<std::string_view> doc) {
  GrammarForm form;
  form.shape = "newtype";
  form.payload = std::string(payload);
  if (scope) form.scope = std::string(*scope);
  if (doc) form.doc = std::string(*doc);
  return form;
}

// Keeps the fields in the order given, which selection_rule() relies on to find `of`. No default
// value is set here; selection_rule() adds one to the finished form.
GrammarForm map(std::span<const FieldEntry> fields, std::optional<std::string_view> scope,
                std::optional<std::string_view> doc) {
  GrammarForm form;
  form.shape = "map";
  form.fields.reserve(fields.size());
  for (const FieldEntry& e : fields) {
    GrammarField f;
    f.name = std::string(e.name);
    f.type = std::string(e.type);
    f.required = e.required;
    f.doc = std::string(e.doc);
    form.fields.push_back(std::move(f));
  }
  if (scope) form.scope = std::string(*scope);
  if (doc) form.doc = std::string(*doc);
  return form;
}

}  // namespace document_grammar_tags

}  // namespace kavora::spec::grammar
