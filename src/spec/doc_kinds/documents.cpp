/*
 * Holds pairs, basket, multi-asset and portfolio documents behind the common `KindDocument`
 * interface, and supplies their readers for the check pass. A small traits struct per kind names
 * the document type, the wrapper type and the kind, and may add `strict`, `build` or `owned`; the
 * templates detect those optional members at compile time and fall back to a default without them.
 * A tree goes through `read_many_symbol_document` into a `ManySymbolDocument`, while check-pass
 * input goes through a registered reader into the same class and on to `checked_document`.
 * `register_many_symbol_readers` has to run before the check pass can find these readers.
 */
#include "spec/doc_kinds/documents.hpp"

#include "spec/basket/document.hpp"
#include "spec/multi_asset/document.hpp"
#include "spec/shape/check_kinds.hpp"
#include "spec/pairs/document.hpp"
#include "spec/portfolio/document.hpp"
#include "strategies/basket.hpp"
#include "strategies/multi_asset.hpp"
#include "strategies/pairs.hpp"

namespace kavora::spec {

namespace {

using roads::Road;

// The symbols of a strict universe; a lax one or none names nothing traded for sure.
std::vector<std::string> strict_of(const std::optional<UniverseSpec>& universe) {
  // Only an `AllOf` universe counts as strict; with any other kind, or no universe, the empty list
  // means no symbol is promised, not that nothing is traded.
  if (!universe || universe->kind != UniverseSpec::Kind::AllOf) return {};
  return universe->texts();
}

// What each kind's document and wrapper are.
struct PairsKind {
  using Doc = PairsStrategySpec;
  using Wrapper = strategies::DynPairsStrategy;
  static constexpr DocumentKind kind = DocumentKind::Pairs;
  // The pointers lead into the document itself, so they must not outlive it. This struct has no
  // `strict`, which makes `strict_universe` answer with an empty list for pairs.
  static std::vector<const RootSpec*> roots(const Doc& d) { return {&d.left, &d.right}; }
};
struct BasketKind {
  using Doc = BasketStrategySpec;
  using Wrapper = strategies::DynBasketStrategy;
  static constexpr DocumentKind kind = DocumentKind::Basket;
  static std::vector<const RootSpec*> roots(const Doc&) { return {}; }
  static std::vector<std::string> strict(const Doc& d) { return strict_of(d.universe); }
};
struct MultiKind {
  using Doc = MultiAssetStrategySpec;
  using Wrapper = strategies::DynMultiAssetStrategy;
  static constexpr DocumentKind kind = DocumentKind::Multi;
  static std::vector<const RootSpec*> roots(const Doc&) { return {}; }
  static std::vector<std::string> strict(const Doc& d) { return strict_of(d.universe); }
};

// The one kind here with its own `build` and `owned`, so it bypasses both `many_build` and the
// `inner().book()` lookup.
struct PortfolioKind {
  using Doc = PortfolioSpec;
  using Wrapper = DynPortfolio;
  static constexpr DocumentKind kind = DocumentKind::Portfolio;
  static std::vector<const RootSpec*> roots(const Doc& d) { return d.roots(); }
  static std::vector<std::string> strict(const Doc& d) {
    // Gathers the strict symbols of those children that are themselves documents of another kind;
    // a child whose `other()` is null adds nothing. Symbols shared by two children appear twice,
    // since no duplicates are removed here.
    std::vector<std::string> out;
    for (const PortfolioChildSpec& c : d.children)
      if (const KindDocument* other = c.strategy.spec().other())
        for (auto& s : other->strict_universe()) out.push_back(std::move(s));
    return out;
  }
  // Passes the costs on to the portfolio's own build, unlike `many_build`, whose costs parameter
  // is unnamed and unused.
  static Result<Wrapper> build(const Doc& d, const market::SchemaPtr& schema, std::optional<wallet::TradingCosts> costs,
                               double initial_equity) {
    return d.try_build(schema, std::move(costs), initial_equity);
  }
  static std::vector<wallet::Units> owned(const Wrapper& w) { return w.owned_positions(); }
};

// A pairs, basket or multi-asset document builds its engine strategy and
// boxes it; the wrapper reads the positions of the strategy's own book.
template <class K>
Result<typename K::Wrapper> many_build(const typename K::Doc& d, const market::SchemaPtr& schema,
                                       std::optional<wallet::TradingCosts>, double initial_equity) {
  auto built = d.try_build(schema, initial_equity);
  if (!built) return fail(std::move(built).error());
  return typename K::Wrapper(std::move(*built));
}

// Its address is handed to `RunnableDocument` as the way to read positions, so its signature has
// to stay in step with what that wrapper takes.
template <class K>
std::vector<wallet::Units> many_owned(const typename K::Wrapper& w) {
  // Tests for the member by name only. Renaming `owned` in a traits struct would not fail here but
  // silently select the other branch.
  if constexpr (requires { &K::owned; }) {
    return K::owned(w);
  } else {
    return w.inner().book().owned_positions();
  }
}

// Adapts one document type to `KindDocument`. The document is owned by value and the building
// methods are const, so one instance can be built many times and each build yields a new strategy.
template <class K>
class ManySymbolDocument final : public KindDocument {
 public:
  explicit ManySymbolDocument(typename K::Doc doc) : doc_(std::move(doc)) {}
  DocumentKind kind() const noexcept override { return K::kind; }
  // Copies the held document, so the clone shares no `ManySymbolDocument` with the original.
  std::unique_ptr<KindDocument> clone() const override { return std::make_unique<ManySymbolDocument>(doc_); }
  std::string debug() const override { return doc_.debug(); }
  Result<std::unique_ptr<RunnableStrategy>> try_build(const market::SchemaPtr& schema,
                                                      std::optional<wallet::TradingCosts> costs,
                                                      double initial_equity) const override {
    // The lambda lets `if constexpr` choose the builder while both branches give the same result
    // type. `costs` is moved inside it and must not be used afterwards.
    Result<typename K::Wrapper> built = [&] {
      if constexpr (requires { &K::build; }) {
        return K::build(doc_, schema, std::move(costs), initial_equity);
      } else {
        return many_build<K>(doc_, schema, std::move(costs), initial_equity);
      }
    }();
    if (!built) return fail(std::move(built).error());
    return std::unique_ptr<RunnableStrategy>(
        std::make_unique<RunnableDocument<typename K::Wrapper>>(std::move(*built), kind_word(K::kind), &many_owned<K>));
  }
  std::vector<const RootSpec*> roots() const override { return K::roots(doc_); }
  std::vector<std::string> strict_universe() const override {
    // This requirement tests the call itself, so a `strict` that cannot take the document counts
    // as absent and the list is empty.
    if constexpr (requires { K::strict(doc_); }) {
      return K::strict(doc_);
    } else {
      return {};
    }
  }
  const std::optional<Json>& meta() const noexcept override { return doc_.meta; }

 private:
  typename K::Doc doc_;
};

// Takes the whole result rather than a document, so a failed read and a good one go through the
// same call; the error is passed on unchanged and `checked_document` runs only on a document that
// was read.
template <class K>
check::ReadResult checked_read(Result<typename K::Doc> doc) {
  if (!doc) return fail(std::move(doc).error());
  return checked_document(StrategySpec(std::make_unique<ManySymbolDocument<K>>(std::move(*doc))));
}

// The check reader of a kind whose document needs no folding.
template <class K>
class ManySymbolReader final : public check::KindReader {
 public:
  DocumentKind kind() const noexcept override { return K::kind; }
  check::ReadResult read_checked(undefined::UndefinedMap pairs) const override {
    // Collects the streamed pairs into one mapping, because the document readers take a whole
    // value. Each key must be taken before its value, and entries keep their order, repeated keys
    // included, so that the reader can judge them.
    YamlMapping entries;
    while (auto key = pairs.next_key()) entries.emplace_back(std::move(*key), pairs.next_value());
    return checked_read<K>(K::Doc::read(YamlValue::mapping(std::move(entries)), Road::Check));
  }
  check::ReadResult read_plain(YamlValue doc) const override {
    return checked_read<K>(K::Doc::read(std::move(doc), Road::Plain));
  }
};

// The pairs reader reads the raw document, then validates it.
class PairsCheckReader final : public check::KindReader {
 public:
  DocumentKind kind() const noexcept override { return DocumentKind::Pairs; }
  check::ReadResult read_checked(undefined::UndefinedMap pairs) const override {
    YamlMapping entries;
    while (auto key = pairs.next_key()) entries.emplace_back(std::move(*key), pairs.next_value());
    // `Road::Check` is given explicitly here and `Road::Plain` below; the two entry points
    // otherwise share the same validation.
    return validated(PairsStrategySpecRaw::read(YamlValue::mapping(std::move(entries)), Road::Check));
  }
  check::ReadResult read_plain(YamlValue doc) const override {
    return validated(PairsStrategySpecRaw::read(std::move(doc), Road::Plain));
  }

 private:
  // A shape error from the raw read is returned first; `try_from` sees only a raw document that
  // was read in full, and its own refusal travels through `checked_read`.
  static check::ReadResult validated(Result<PairsStrategySpecRaw> raw) {
    if (!raw) return fail(std::move(raw).error());
    return checked_read<PairsKind>(PairsStrategySpec::try_from(std::move(*raw)));
  }
};

// The loading counterpart of `checked_read`: it boxes the document but does not call
// `checked_document`.
template <class K>
Result<std::unique_ptr<KindDocument>> held(Result<typename K::Doc> doc) {
  if (!doc) return fail(std::move(doc).error());
  return std::unique_ptr<KindDocument>(std::make_unique<ManySymbolDocument<K>>(std::move(*doc)));
}

}  // namespace

Result<std::unique_ptr<KindDocument>> read_many_symbol_document(const Json& tree, DocumentKind kind) {
  switch (kind) {
    case DocumentKind::Pairs: return held<PairsKind>(PairsStrategySpec::from_json(tree));
    case DocumentKind::Basket: return held<BasketKind>(BasketStrategySpec::from_json(tree));
    case DocumentKind::Multi: return held<MultiKind>(MultiAssetStrategySpec::from_json(tree));
    case DocumentKind::Portfolio: return held<PortfolioKind>(PortfolioSpec::from_json(tree));
    // Any kind outside the four is refused with a message naming it, so a caller may pass a kind
    // without testing it first.
    default:
      return fail(std::string("reading a ") + std::string(kind_word(kind)) +
                  " document is not supported by this build yet");
  }
}

std::shared_ptr<const check::KindReader> pairs_kind_reader() { return std::make_shared<PairsCheckReader>(); }
std::shared_ptr<const check::KindReader> basket_kind_reader() {
  return std::make_shared<ManySymbolReader<BasketKind>>();
}
std::shared_ptr<const check::KindReader> multi_kind_reader() { return std::make_shared<ManySymbolReader<MultiKind>>(); }
std::shared_ptr<const check::KindReader> portfolio_kind_reader() {
  return std::make_shared<ManySymbolReader<PortfolioKind>>();
}

// Each reader is registered under the same kind that its `kind()` reports; the two have to agree
// when a kind is added.
void register_many_symbol_readers() {
  check::register_kind_reader(DocumentKind::Pairs, pairs_kind_reader());
  check::register_kind_reader(DocumentKind::Basket, basket_kind_reader());
  check::register_kind_reader(DocumentKind::Multi, multi_kind_reader());
  check::register_kind_reader(DocumentKind::Portfolio, portfolio_kind_reader());
}

}  // namespace kavora::spec
