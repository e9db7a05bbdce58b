// The builder functions of the arms whose building is more than one
// constructor call: the default source of leaves, picks, book selectors,
// overlay reads, polymorphic equality, match, and the parameter checks.
#include <fmt/format.h>

#include "indicators/catalogue.hpp"
#include "indicators/control/match.hpp"
#include "indicators/leaves/get.hpp"
#include "indicators/leaves/pick.hpp"
#include "indicators/operators/compare.hpp"
#include "market/frequency.hpp"
#include "spec/builder/arms.hpp"
#include "spec/load/reads.hpp"
#include "util/text.hpp"

namespace kavora::spec {

using build::behind;
using build::Built;

namespace build {
namespace {

// An empty selector names nothing to match, so it becomes the plain Pick. Otherwise implied
// separates a selector whose symbol was not written at this place (from_root) from one whose
// symbol was (matching).
Result<AtomChain> pick_chain(market::Selector sel, bool implied) {
  if (!sel.symbol && !sel.stream) return AtomChain(runtime::erase(indicators::Pick()));
  return AtomChain(runtime::erase(implied ? indicators::Pick::from_root(std::move(sel))
                                          : indicators::Pick::matching(std::move(sel))));
}

market::Selector selector_of(std::optional<std::string> symbol, std::optional<std::string> stream) {
  market::Selector sel;
  if (symbol) sel.symbol = market::symbol(*symbol);
  if (stream) sel.stream = market::StreamId(*stream);
  return sel;
}

// Whether the root's pick names its cadence under `freq` (a bar cadence,
// read as a Frequency) rather than under `stream` (taken as written).
bool cadence_is_freq(const Json& tree) {
  const auto pick = tree.find("pick");
  if (pick == tree.end() || !pick->is_object()) return false;
  const auto freq = pick->find("freq");
  return freq != pick->end() && freq->is_string();
}

}  // namespace
}  // namespace build

// Three outcomes: an error, a Pick, or an empty optional. The empty one is a success that says the
// root is composite; it arises only after the null check on the root, and root_source relies on
// that when it dereferences the root.
Result<std::optional<indicators::Pick>> root_pick(const BuildContext& ctx) {
  using Found = std::optional<indicators::Pick>;
  const RootSpec* root = ctx.series.root;
  if (!root) {
    // Without a root the document kind decides. If set, there are several assets and no way to
    // choose, so the leaf must name its source; if unset, the leaf gets a plain Pick.
    if (ctx.series.document_kind)
      return fail(fmt::format(
          "no `source:` and no blessed series to fall back on — a {} document holds more than one asset, so which "
          "one this reads is ambiguous. Name it explicitly, e.g. `!close {{ source: !pick {{ symbol: BTCUSDT }} }}`",
          *ctx.series.document_kind));
    return Found(indicators::Pick());
  }
  const std::optional<PickParts> parts = root->as_pick();
  if (!parts) return Found();
  std::optional<std::string> token;
  if (parts->cadence) {
    const std::string cadence(*parts->cadence);
    // A freq is turned into its token through resolve_stream, the same way as one written in a
    // !pick, so both spell a cadence alike. A stream id is kept verbatim.
    if (build::cadence_is_freq(root->tree)) {
      KAVORA_BUILD_LET(t, resolve_stream(&cadence, nullptr));
      token = std::move(t);
    } else {
      token = cadence;
    }
  }
  std::optional<std::string> symbol;
  if (parts->symbol) symbol = std::string(*parts->symbol);
  if (!symbol && !token) return Found(indicators::Pick());
  return Found(indicators::Pick::from_root(build::selector_of(std::move(symbol), std::move(token))));
}

// For a composite root the context is passed on with an empty series. A leaf without a source
// inside the root's own expression then gets a plain Pick; with the root still set it would build
// the root again, and so on without end.
Result<AtomChain> root_source(const BuildContext& ctx) {
  KAVORA_BUILD_LET(pick, root_pick(ctx));
  if (pick) return AtomChain(runtime::erase(std::move(*pick)));
  // A composite root, built afresh for every leaf that reads it.
  return build::atom_child(*ctx.series.root->node, ctx.with_series({}));
}

Result<runtime::AnyChain> build_pick(const std::string* symbol, std::optional<std::string> stream,
                                     const BuildContext& ctx) {
  std::optional<std::string> sym;
  bool implied = false;
  if (symbol) {
    if (symbol->empty())
      return fail("`symbol` is empty; give an asset name, or omit the key to read the blessed series");
    sym = *symbol;
  } else {
    implied = true;
    // A root that mentions exactly one symbol lends it to the pick: over a root on BTCUSDT, a
    // !pick with just a stream selects BTCUSDT and that stream. With two symbols there is no
    // single choice, and the symbol stays unset.
    if (ctx.series.root) {
      reads::SymbolSet picked;
      reads::collect_field(ctx.series.root->tree, "symbol", true, picked);
      if (picked.size() == 1) sym = *picked.begin();
    }
  }
  // Nothing to select by, so fall back on the whole root source, including its error for a
  // multi-asset document. A root with one symbol does not get here, as that symbol was filled in
  // above.
  if (!sym && !stream) {
    KAVORA_BUILD_LET(src, root_source(ctx));
    return runtime::AnyChain(std::move(src));
  }
  KAVORA_BUILD_LET(chain, build::pick_chain(build::selector_of(std::move(sym), std::move(stream)), implied));
  return runtime::AnyChain(std::move(chain));
}

Result<std::optional<std::string>> resolve_stream(const std::string* freq, const std::string* stream) {
  if (freq && stream)
    return fail(
        "names both `freq` and `stream`; they select the same thing, so give one (`freq` for a bar cadence, "
        "`stream` for any other series id)");
  if (freq) {
    Result<market::Frequency> f = market::Frequency::from_str(*freq);
    if (!f) return fail(fmt::format("invalid frequency {}: {}", text::debug_str(*freq), f.error()));
    return std::optional<std::string>(f->as_token());
  }
  if (stream) return std::optional<std::string>(*stream);
  return std::optional<std::string>();
}

// The returned pointer refers into ctx and is good only while that context lives; a node that
// outlasts it must keep its own Book handle.
Result<const shadow::Book*> resolve_book_source(const NodeSpec* source, const BuildContext& ctx) {
  if (!source || source->tag() == expr::Tag::StrategyBook) return &ctx.book;
  if (source->tag() == expr::Tag::PortfolioBook) {
    if (ctx.portfolio_book) return &*ctx.portfolio_book;
    return fail(
        "!portfolio_book: not inside a portfolio weight scope — this source only makes sense in a portfolio's "
        "`weights:` expression");
  }
  return fail(fmt::format(
      "expected a book source (!strategy_book or !portfolio_book) in the `source:` slot of a book-reading node, got {}",
      expr::snake_tag(source->variant())));
}

Result<runtime::AnyChain> build_get(const market::SchemaPtr& schema, std::string_view key, AtomChain source) {
  // A null schema and an unknown key both leave the type empty. The test below separates the
  // messages: with columns registered it lists them, and with a null or empty schema it says that
  // no overlay is bound.
  const std::optional<market::OverlayType> type = schema ? schema->type_of_key(key) : std::nullopt;
  if (!type) {
    if (schema && schema->size() > 0)
      return fail(fmt::format("overlay column {} is not registered. Registered columns: {}", text::debug_str(key),
                              fmt::join(schema->keys(), ", ")));
    return fail(fmt::format(
        "overlay column {}: no overlay side channel is bound — feed `--series` data or a `file:` source that "
        "carries additional (non-OHLCV) columns to attach overlays",
        text::debug_str(key)));
  }
  using indicators::SnapAtomChain;
  switch (*type) {
    case market::OverlayType::Real:
      return runtime::chain::any(indicators::GetReal<SnapAtomChain>::of(std::move(source), schema, key));
    case market::OverlayType::Bool:
      return runtime::chain::any(indicators::GetBool<SnapAtomChain>::of(std::move(source), schema, key));
    case market::OverlayType::Str:
      return runtime::chain::any(indicators::GetStr<SnapAtomChain>::of(std::move(source), schema, key));
  }
  return fail("unknown overlay column type");
}

Result<runtime::AnyChain> build_polymorphic_eq(const NodeSpec& lhs, const NodeSpec& rhs, std::optional<double> epsilon,
                                               bool ne, const BuildContext& ctx) {
  using namespace indicators;
  // The left side is built first and its kind fixes the comparison; the right side must then
  // match. A text compared with a number on its left therefore fails on the right side, with that
  // side's tag in the path.
  Built l = lhs.try_build_inner(ctx);
  if (!l) return behind(lhs, std::move(l).error());
  switch (l->kind()) {
    case runtime::ChainKind::Real: {
      KAVORA_BUILD_LET(r, build::real_child(rhs, ctx));
      // kind() has already said Real, so the conversion is dereferenced without a test. The Str
      // branch does the same for its left side.
      RealChain<snapshot::Snapshot> a = std::move(*std::move(*l).into_real());
      const Tolerance tol = Tolerance::of(epsilon);
      if (ne) return runtime::chain::any(CompareNode<snapshot::Snapshot, NeOp>(std::move(a), std::move(r), NeOp{tol}));
      return runtime::chain::any(CompareNode<snapshot::Snapshot, EqOp>(std::move(a), std::move(r), EqOp{tol}));
    }
    case runtime::ChainKind::Str: {
      // typed_child has no Str case, so its steps are written out here: build, convert, and add
      // the child's tag to either error.
      Built rb = rhs.try_build_inner(ctx);
      if (!rb) return behind(rhs, std::move(rb).error());
      auto r = std::move(*rb).into_str();
      if (!r) return behind(rhs, std::move(r).error());
      auto a = std::move(*std::move(*l).into_str());
      if (ne) return runtime::chain::any(StrCompareNode<snapshot::Snapshot, StrNeOp>(std::move(a), std::move(*r)));
      return runtime::chain::any(StrCompareNode<snapshot::Snapshot, StrEqOp>(std::move(a), std::move(*r)));
    }
    default:
      return fail(fmt::format(
          "lhs must produce Real or Str, got {} — Bool / Candle / Atom / Snapshot / Time outputs have no defined "
          "equality semantics here",
          l->kind_name()));
  }
}

namespace build {
namespace {

// This text and the next are formatted through fmt::runtime, so the compiler does not check their
// placeholders: each must keep exactly one, for the case index.
constexpr std::string_view kBoolCase =
    "case {} `when:` is a bool — a match dispatches on a number or a string, not a boolean";
constexpr std::string_view kListCase =
    "case {} `when:` is a `!value <list>` — list literals have no defined equality against `on` and aren't a valid "
    "match pattern";

// Key is the type dispatched on, double or a shared string; the branch results are Real in both.
// The fallback is built first, then on, then the cases in order, so a broken fallback is reported
// ahead of a broken case.
template <class Key>
Result<runtime::AnyChain> match_over(const NodeSpec& on, const std::vector<MatchCase>& cases, const NodeSpec& fallback,
                                     const BuildContext& ctx) {
  using M = indicators::Match<Key>;
  KAVORA_BUILD_LET(dflt, build::real_child(fallback, ctx));
  typename M::On on_chain;
  if constexpr (std::is_same_v<Key, double>) {
    KAVORA_BUILD_LET(o, build::real_child(on, ctx));
    on_chain = std::move(o);
  } else {
    // try_build has already put the tag of on in its error, so that error passes unchanged and
    // behind is kept for the wrong output type.
    Built ob = on.try_build(ctx);
    if (!ob) return fail(std::move(ob).error());
    auto o = std::move(*ob).into_str();
    if (!o) return behind(on, std::move(o).error());
    on_chain = std::move(*o);
  }
  std::vector<typename M::Case> built;
  built.reserve(cases.size());
  for (const MatchCase& c : cases) {
    KAVORA_BUILD_LET(v, build::real_child(*c.value, ctx));
    // as_real and as_str are called without a look at the kind, because build_match has already
    // established that the cases share one.
    if constexpr (std::is_same_v<Key, double>) {
      built.push_back({c.when.as_real(), std::move(v)});
    } else {
      built.push_back({market::make_str(c.when.as_str()), std::move(v)});
    }
  }
  return runtime::chain::any(M(std::move(on_chain), std::move(built), std::move(dflt)));
}

}  // namespace
}  // namespace build

Result<runtime::AnyChain> build_match(const NodeSpec& on, const std::vector<MatchCase>& cases, const NodeSpec& fallback,
                                      const BuildContext& ctx) {
  using K = ValueLit::Kind;
  if (cases.empty())
    return fail(
        "`cases` must not be empty (use `!if_else` for a single branch, or reduce to `default` if there's nothing to "
        "match)");
  // Placeholders are looked for in the whole list before kinds are compared, so one in case 3 is
  // reported even when case 0 is a bool.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].when.kind() == K::Hole) {
      const std::string& name = cases[i].when.hole_name();
      return fail(
          fmt::format("case {} `when:` is the placeholder `{}`, which has no value yet — pass `params={{'{}': …}}`", i,
                      name, name));
    }
  }
  const K first = cases[0].when.kind();
  if (first == K::Bool) return fail(fmt::format(fmt::runtime(build::kBoolCase), 0));
  if (first == K::List) return fail(fmt::format(fmt::runtime(build::kListCase), 0));
  // Case 0 sets the type. With when values 1, 2 and "a", case 1 passes and case 2 fails as a
  // string against a number. A bool or a list gets its own message, since it would be refused in
  // case 0 as well.
  for (std::size_t i = 1; i < cases.size(); ++i) {
    const K k = cases[i].when.kind();
    if (k == first) continue;
    if (k == K::Bool) return fail(fmt::format(fmt::runtime(build::kBoolCase), i));
    if (k == K::List) return fail(fmt::format(fmt::runtime(build::kListCase), i));
    if (first == K::Real)
      return fail(
          fmt::format("case {} `when:` is a string but case 0 is a number — all cases must dispatch on the same type",
                      i));
    return fail(
        fmt::format("case {} `when:` is a number but case 0 is a string — all cases must dispatch on the same type",
                    i));
  }
  if (first == K::Real) return build::match_over<double>(on, cases, fallback, ctx);
  return build::match_over<market::SharedStr>(on, cases, fallback, ctx);
}

Result<double> checked_base(const NodeSpec& node, double base) {
  const indicators::NodeDescription* d = indicators::find_node(node.row().node);
  const indicators::ParamDescription* p = d ? d->param("base") : nullptr;
  // A node without a catalogued base is a mismatch between builder and catalogue, not a bad
  // parameter from the document, hence a stop.
  if (!p) stop("no catalogued `base` of " + expr::snake_tag(node.variant()));
  if (indicators::check_param(*p, base)) return base;
  return fail(
      fmt::format("`base` must be a finite positive number distinct from 1.0, got {}", text::plain_float(base)));
}

Result<double> positive_threshold(std::string_view tag_word, double threshold) {
  // isfinite is needed beside the comparison because infinity is greater than zero; NaN fails both
  // tests.
  if (std::isfinite(threshold) && threshold > 0.0) return threshold;
  return fail(
      fmt::format("`{}` needs a finite threshold greater than zero, got {}", tag_word, text::plain_float(threshold)));
}

}  // namespace kavora::spec

namespace kavora::spec::expr {

Result<indicators::LinReg<snapshot::Snapshot>> linreg(runtime::SnapChain<double> source, Count period) {
  // The least period is read from the catalogue at compile time, so this check follows the
  // catalogue, and a period entry missing there would fail to compile.
  constexpr Count kLeast = indicators::kLinRegNode.param("period")->least;
  if (period < kLeast)
    return fail(fmt::format("`period` must be at least {}, got {} — a single point has no slope", kLeast, period));
  return indicators::LinReg<snapshot::Snapshot>::create(std::move(source), period);
}

}  // namespace kavora::spec::expr
