/*
 * Implements KindReader for a mapping of four fields and hands it out through probe_kind_reader.
 * Both read paths end in read_probe_pairs, which walks the pairs once, matches each key to an
 * index in kProbeFields and fills a ProbeDocument. That document then offers its root through
 * roots, and try_build builds its expressions with the root as their series. The first failure
 * ends a read or a build and is passed up as it stands.
 */
#include "spec/check/probe_kind.hpp"

#include <fmt/format.h>

#include <array>
#include <optional>

#include "runtime/any_chain.hpp"
#include "spec/builder/context.hpp"
#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/undefined/deserializer.hpp"

namespace kavora::spec::check {

namespace {

using expr::FieldKind;
using expr::FieldRow;
using expr::Need;

// The order is a contract: a row's index is its case number in read_probe_pairs, and index 1 is
// the one tested for a missing `enter`.
constexpr std::array<FieldRow, 4> kProbeFields = {
    expr::rows::field("root", FieldKind::Child, Need::Optional),
    expr::rows::field("enter", FieldKind::Child, Need::Required),
    expr::rows::field("exit", FieldKind::Child, Need::Optional),
    expr::rows::field("sizing", FieldKind::Child, Need::Optional),
};

class ProbeDocument final : public ReadDocument {
 public:
  std::optional<RootSpec> root;
  std::optional<BoolNode> enter, exit;
  std::optional<RealNode> sizing;

  std::vector<const RootSpec*> roots() const override {
    if (!root) return {};
    return {&*root};
  }

  Status try_build() const override {
    // The root is lent to the context by pointer, null when absent. It is not built here; only the
    // three expressions are.
    const BuildContext ctx = BuildContext::bare().with_series(BlessedSeries{std::nullopt, root ? &*root : nullptr});
    for (const NodeSpec* n :
         {enter ? &enter->node : nullptr, exit ? &exit->node : nullptr, sizing ? &sizing->node : nullptr}) {
      if (n == nullptr) continue;
      auto built = n->try_build(ctx);
      if (!built) return fail(std::move(built).error());
    }
    return {};
  }

  std::string debug() const override {
    auto opt = [](const auto& n) { return n ? n->node.debug() : std::string("None"); };
    return fmt::format("ProbeSpec {{ root: {}, enter: {}, exit: {}, sizing: {} }}",
                       root ? root->debug() : std::string("None"), opt(enter), opt(exit), opt(sizing));
  }
};

template <class T>
Status keep_probe_field(std::optional<T>& slot, Result<T> r) {
  if (!r) return fail(std::move(r).error());
  slot = std::move(*r);
  return {};
}

ReadResult read_probe_pairs(undefined::UndefinedMap pairs) {
  auto doc = std::make_unique<ProbeDocument>();
  std::array<bool, kProbeFields.size()> seen{};
  while (auto key = pairs.next_key()) {
    auto at = read::identify_field(std::move(*key), kProbeFields);
    if (!at) return fail(std::move(at).error());
    // Tested before the value is taken, and seen is set whatever the value, so a second `exit` is
    // refused even when the first was null.
    if (seen[*at]) return fail(texts::duplicate_field(kProbeFields[*at].name));
    seen[*at] = true;
    YamlValue v = pairs.next_value();
    Status r;
    switch (*at) {
      case 0: r = keep_probe_field(doc->root, root::read_yaml(std::move(v))); break;
      case 1: r = keep_probe_field(doc->enter, BoolNode::try_from(std::move(v))); break;
      // A null `exit` or `sizing` leaves its slot empty, as if the key were absent; a null `root`
      // or `enter` goes to its reader, which decides.
      case 2: r = v.is_null() ? Status() : keep_probe_field(doc->exit, BoolNode::try_from(std::move(v))); break;
      default: r = v.is_null() ? Status() : keep_probe_field(doc->sizing, RealNode::try_from(std::move(v))); break;
    }
    if (!r) return fail(std::move(r).error());
  }
  if (!seen[1]) return fail(texts::missing_field("enter"));
  return ReadResult(std::unique_ptr<ReadDocument>(std::move(doc)));
}

class ProbeKindReader final : public KindReader {
 public:
  DocumentKind kind() const noexcept override { return DocumentKind::Single; }
  ReadResult read_checked(undefined::UndefinedMap pairs) const override { return read_probe_pairs(std::move(pairs)); }
  ReadResult read_plain(YamlValue doc) const override {
    doc = read::untag(std::move(doc));
    // An empty document takes the path of an empty mapping, so it fails with the missing `enter`
    // message and not with one about its type.
    if (doc.is_null()) return read_probe_pairs(undefined::UndefinedMap());
    if (!doc.is_mapping()) return fail(texts::invalid_type(texts::describe(doc), "struct ProbeSpec"));
    return read_probe_pairs(undefined::UndefinedMap(std::move(doc.as_mapping())));
  }
};

}  // namespace

std::shared_ptr<const KindReader> probe_kind_reader() {
  static const std::shared_ptr<const KindReader> reader = std::make_shared<ProbeKindReader>();
  return reader;
}

}  // namespace kavora::spec::check
