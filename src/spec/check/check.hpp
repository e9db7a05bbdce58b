#pragma once
// The check pass: is a document well formed, and what must each of its
// unbound placeholders be? The placeholders become hole markers, the
// document is read by its kind's readers with hole tolerance, the holes'
// uses are gathered and contradictory ones refused, and a document concrete
// enough is built once as a trial.
//
// Each document kind plugs its readers in through KindReader and
// register_kind_reader; a kind nobody has registered fails the pass.
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spec/error.hpp"
#include "spec/params/params.hpp"
#include "spec/root/document_kind.hpp"
#include "spec/root/root.hpp"
#include "spec/text/yaml_value.hpp"
#include "spec/undefined/observations.hpp"
#include "spec/undefined/walkers.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec::check {

// A document as its kind's readers read it, held whole.
class ReadDocument {
 public:
  virtual ~ReadDocument() = default;
  // The roots the trial-build decision looks at, in order: a single
  // document's root (a preset's: the root inside its body), a pairs
  // document's left then right; none for the other kinds.
  virtual std::vector<const RootSpec*> roots() const = 0;
  // The document built once against an empty schema, with no trading costs
  // and an initial equity of 100000.0, the result dropped. A failure is the
  // builder's message with its "!tag > " trail; the pass formats it.
  virtual Status try_build() const = 0;
  // The debug rendering of the document.
  virtual std::string debug() const = 0;
};

using ReadResult = Result<std::unique_ptr<ReadDocument>>;

// The readers of one document kind.
class KindReader {
 public:
  virtual ~KindReader() = default;
  // The kind whose default roots the document receives.
  virtual DocumentKind kind() const noexcept = 0;
  // The check-mode reader over the document's pairs (none where a hole
  // stands for the whole document).
  virtual ReadResult read_checked(undefined::UndefinedMap pairs) const = 0;
  // The plain reader, for a document that is neither a hole nor an untagged
  // mapping (an empty or tagged document, a scalar); it decides.
  virtual ReadResult read_plain(YamlValue doc) const = 0;
  // The whole document: a hole is observed as a table and read as no pairs,
  // an untagged mapping by read_checked over its pairs, anything else by
  // read_plain. A kind with its own entry (a single document read as a
  // strategy reference) overrides it.
  virtual ReadResult read_document(YamlValue doc) const;
  // What follows the read (a pairs document is folded); unchanged by
  // default.
  virtual ReadResult fold(std::unique_ptr<ReadDocument> doc) const;
};

// Registers the readers of a kind, replacing any earlier ones. The kinds
// register themselves when the module starts; safe from any thread.
void register_kind_reader(DocumentKind kind, std::shared_ptr<const KindReader> reader);
// The readers of a kind, or null when none is registered.
std::shared_ptr<const KindReader> kind_reader(DocumentKind kind);

struct CheckOutcome {
  std::unique_ptr<ReadDocument> spec;       // holes read as typed zeros
  std::vector<undefined::HoleTypes> holes;  // params first, each group by name
  std::vector<std::string> reads;           // the symbols picked outside the roots, ascending
  bool built = false;                       // the trial build ran and succeeded
};

// The pass over one loaded document (imports resolved) of `kind` with the
// caller's parameters, on the calling thread; its check-mode flag is clear
// on every exit. A kind without readers fails with "no document reader for
// kind `{}` is built yet".
Result<CheckOutcome, Error> check_value(Json tree, DocumentKind kind, const params::ParamMap& params);
// The same over the given readers.
Result<CheckOutcome, Error> check_value(Json tree, const KindReader& reader, const params::ParamMap& params);

// Whether some mapping anywhere in `tree` has a key that, with every leading
// "!" removed, equals `tag`.
bool mentions_tag(const Json& tree, std::string_view tag);

// Refuses the param placeholders no single value can satisfy: "contradictory
// placeholder types: {messages}. No single placeholder value can satisfy the
// document as written — ...".
Status reject_contradictory(std::span<const undefined::HoleTypes> holes);

}  // namespace kavora::spec::check
