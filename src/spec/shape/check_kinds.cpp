/*
 * Turns strategy documents into objects that the check pass can ask for their roots and
 * trial-build. The single kind's reader accepts its input in three forms (key/value pairs, a plain
 * YAML value, a strategy reference), wraps what it parsed as a StrategySpec and hands it over
 * through checked_document. A parse failure is passed on as the reader's own error.
 * register_document_readers is what gives these readers to the check pass.
 */
#include "spec/shape/check_kinds.hpp"

#include "spec/doc_kinds/documents.hpp"
#include "spec/shape/shape.hpp"

namespace kavora::spec {

namespace {

// A document the check pass read, trial-built against an empty schema.
class CheckedDocument final : public check::ReadDocument {
 public:
  explicit CheckedDocument(StrategySpec doc) : doc_(std::move(doc)) {}
  std::vector<const RootSpec*> roots() const override {
    // The order matters: other() is null for a single document, so that case must return before
    // the last line dereferences it.
    if (const StrategyRef* single = doc_.single()) return {&single->root()};
    // A portfolio has no root test: a child that names no symbol fails the trial build.
    if (doc_.kind() == DocumentKind::Portfolio) return {};
    return doc_.other()->roots();
  }
  Status try_build() const override {
    auto built = doc_.try_build(market::Schema::empty(), std::nullopt, 100000.0);
    if (!built) return fail(std::move(built).error());
    return {};
  }
  std::string debug() const override { return doc_.debug(); }

 private:
  StrategySpec doc_;
};

check::ReadResult checked_single(Result<StrategyRef> ref) {
  if (!ref) return fail(std::move(ref).error());
  return checked_document(StrategySpec(std::move(*ref)));
}

class SingleKindReader final : public check::KindReader {
 public:
  DocumentKind kind() const noexcept override { return DocumentKind::Single; }
  check::ReadResult read_checked(undefined::UndefinedMap pairs) const override {
    // The pairs go into a list in the order read, each key taken before its value, so nothing here
    // merges a repeated key.
    YamlMapping entries;
    while (auto key = pairs.next_key()) entries.emplace_back(std::move(*key), pairs.next_value());
    auto doc = SingleStrategySpec::from_check(std::move(entries));
    if (!doc) return fail(std::move(doc).error());
    return checked_single(StrategyRef(std::move(*doc)));
  }
  check::ReadResult read_plain(YamlValue doc) const override {
    auto d = SingleStrategySpec::from_yaml(std::move(doc));
    if (!d) return fail(std::move(d).error());
    return checked_single(StrategyRef(std::move(*d)));
  }
  // Presets and inline documents alike, holes tolerated.
  check::ReadResult read_document(YamlValue doc) const override {
    return checked_single(StrategyRef::try_from(std::move(doc)));
  }
};

}  // namespace

check::ReadResult checked_document(StrategySpec doc) {
  // Converted to the base pointer first, so the return only has to wrap it in a result.
  return std::unique_ptr<check::ReadDocument>(std::make_unique<CheckedDocument>(std::move(doc)));
}

std::shared_ptr<const check::KindReader> single_kind_reader() { return std::make_shared<SingleKindReader>(); }

void register_document_readers() {
  check::register_kind_reader(DocumentKind::Single, single_kind_reader());
  register_many_symbol_readers();
}

}  // namespace kavora::spec
