#include "spec/check/check.hpp"

#include <fmt/format.h>

#include <array>
#include <mutex>

#include "spec/load/reads.hpp"
#include "spec/text/convert.hpp"
#include "spec/text/diagnostics.hpp"
#include "spec/undefined/holes.hpp"
#include "util/fork_mutex.hpp"

namespace kavora::spec::check {

using undefined::HoleTypes;
using undefined::RequiredType;
using undefined::UndefinedOrigin;

namespace {

// Must cover the values of DocumentKind, which are cast straight to an index into the readers
// without a range check.
constexpr std::size_t kKindCount = 5;

struct KindRegistry {
  ForkMutex mutex;
  std::array<std::shared_ptr<const KindReader>, kKindCount> readers;
};

KindRegistry& kind_registry() {
  // Built on first use, so a reader may be registered from another file's static initialiser.
  static KindRegistry r;
  return r;
}

// Whether a declared type admits a demanded one.
bool declared_admits(ParamType declared, RequiredType demand) {
  // A declared string admits a symbol or a frequency, and each of those admits a string, but a
  // symbol does not admit a frequency. A demand for an expression or a table is met by none of
  // these types.
  switch (declared) {
    case ParamType::Bool: return demand == RequiredType::Bool;
    case ParamType::Integer:
    case ParamType::Numeric: return demand == RequiredType::Number;
    case ParamType::String:
      return demand == RequiredType::String || demand == RequiredType::Symbol || demand == RequiredType::Frequency;
    case ParamType::Symbol: return demand == RequiredType::String || demand == RequiredType::Symbol;
    case ParamType::Frequency: return demand == RequiredType::Frequency || demand == RequiredType::String;
  }
  return false;
}

// Whether the trial build is skipped for what the read found.
bool skips_trial_build(bool mentions_get, bool stand_in, std::span<const HoleTypes> holes, const ReadDocument& doc) {
  // A !get needs the run's overlay columns, which the trial build is not given, so building could
  // fail on a document that is right.
  if (mentions_get || stand_in) return true;
  for (const HoleTypes& h : holes) {
    if (h.origin == UndefinedOrigin::Undefined) return true;
    for (RequiredType t : h.used)
      if (t == RequiredType::Expression) return true;
  }
  for (const RootSpec* root : doc.roots()) {
    if (root == nullptr) continue;
    const auto pick = root->as_pick();
    if (pick && !pick->symbol) return true;
    if (undefined::contains_hole(root->tree)) return true;
  }
  return false;
}

// Sets the calling thread's check-mode flag and clears it on every exit,
// a thrown exception included.
class CheckPassFlag {
 public:
  CheckPassFlag() noexcept { undefined::CHECK_MODE = true; }
  // Clears the flag without restoring an earlier value, so two passes must not nest on one thread:
  // the end of the inner one would end check mode for both.
  ~CheckPassFlag() { undefined::CHECK_MODE = false; }
  CheckPassFlag(const CheckPassFlag&) = delete;
  CheckPassFlag& operator=(const CheckPassFlag&) = delete;
};

// The pass from the read on; CHECK_MODE is set for its whole length.
Result<CheckOutcome, Error> read_and_judge(const Json& tree, const KindReader& reader, bool mentions_get,
                                           std::vector<std::string> reads) {
  const CheckPassFlag mode;
  auto doc = convert::json_to_yaml(tree);
  if (!doc) return Err{Error(std::move(doc).error())};
  ReadResult read = reader.read_document(std::move(*doc));
  if (read) read = reader.fold(std::move(*read));
  // Taken before the result of the read is tested, so that a failed read leaves no demands behind
  // for the next check. fold has run by now, so demands made there count too.
  std::vector<HoleTypes> holes = undefined::take_observations();
  // A whole strategy document read as a stand-in proves nothing when built.
  const bool stand_in = undefined::take_stand_in();
  if (!read) return Err{Error(std::move(read).error())};
  if (auto r = reject_contradictory(holes); !r) return Err{Error(std::move(r).error())};

  CheckOutcome out{std::move(*read), std::move(holes), std::move(reads), false};
  if (!skips_trial_build(mentions_get, stand_in, out.holes, *out.spec)) {
    Status built = out.spec->try_build();
    if (!built) return Err{Error(diagnostics::report(built.error()))};
    (void)undefined::take_observations();
    // False in the outcome means that the build was skipped; a failed build returns an error
    // instead.
    out.built = true;
  }
  return out;
}

}  // namespace

ReadResult KindReader::read_document(YamlValue doc) const {
  // A placeholder in place of the whole document is recorded as a demand for a table and then read
  // as an empty map, so that the reading can go on.
  if (undefined::undefined_parts(doc)) {
    undefined::observe(doc, RequiredType::Table);
    return read_checked(undefined::UndefinedMap());
  }
  if (doc.is_mapping()) return read_checked(undefined::UndefinedMap(std::move(doc.as_mapping())));
  return read_plain(std::move(doc));
}

ReadResult KindReader::fold(std::unique_ptr<ReadDocument> doc) const { return doc; }

void register_kind_reader(DocumentKind kind, std::shared_ptr<const KindReader> reader) {
  KindRegistry& r = kind_registry();
  const std::lock_guard lock(r.mutex);
  // Replaces an earlier reader of the same kind. A check already running keeps the old one alive
  // through the shared_ptr that kind_reader gave it.
  r.readers[static_cast<std::size_t>(kind)] = std::move(reader);
}

std::shared_ptr<const KindReader> kind_reader(DocumentKind kind) {
  KindRegistry& r = kind_registry();
  const std::lock_guard lock(r.mutex);
  return r.readers[static_cast<std::size_t>(kind)];
}

Result<CheckOutcome, Error> check_value(Json tree, DocumentKind kind, const params::ParamMap& params) {
  const std::shared_ptr<const KindReader> reader = kind_reader(kind);
  if (!reader) return Err{Error(fmt::format("no document reader for kind `{}` is built yet", kind_word(kind)))};
  return check_value(std::move(tree), *reader, params);
}

Result<CheckOutcome, Error> check_value(Json tree, const KindReader& reader, const params::ParamMap& params) {
  (void)undefined::take_observations();
  (void)undefined::take_stand_in();
  // The default goes in before substitution, so what it adds is substituted as well. The scans for
  // get and for symbols below use the substituted tree, so values that came from params count.
  tree = root::apply_check_default(std::move(tree), reader.kind());
  auto substituted = params::substitute_for_check(std::move(tree), params);
  if (!substituted) return Err{std::move(substituted).error()};
  const bool mentions_get = mentions_tag(*substituted, "get");
  reads::SymbolSet picked;
  reads::collect_field(*substituted, "symbol", true, picked);
  std::vector<std::string> reads(picked.begin(), picked.end());
  return read_and_judge(*substituted, reader, mentions_get, std::move(reads));
}

bool mentions_tag(const Json& tree, std::string_view tag) {
  if (tree.is_array()) {
    for (const Json& e : tree)
      if (mentions_tag(e, tag)) return true;
    return false;
  }
  if (!tree.is_object()) return false;
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    // Both !get and get match. A plain mapping key of that name matches too, at whatever depth,
    // and then the trial build is skipped.
    std::string_view key = it.key();
    while (!key.empty() && key.front() == '!') key.remove_prefix(1);
    if (key == tag || mentions_tag(it.value(), tag)) return true;
  }
  return false;
}

Status reject_contradictory(std::span<const HoleTypes> holes) {
  std::string messages;
  for (const HoleTypes& h : holes) {
    if (h.origin != UndefinedOrigin::Param) continue;
    const std::vector<RequiredType> demanded = h.demanded();
    std::string message;
    // A placeholder yields at most one message. Declared integer but demanded as a number and as a
    // string, it is reported for the string against its declaration, and the list of uses below is
    // left out; with no declaration the two uses are named together.
    if (h.declared && !demanded.empty()) {
      for (RequiredType t : demanded) {
        if (declared_admits(*h.declared, t)) continue;
        message = fmt::format("`{}` is declared `{}` but used where a {} is required", h.name, h.declared->name(),
                              undefined::required_name(t));
        break;
      }
    }
    if (message.empty() && demanded.size() >= 2) {
      message = fmt::format("`{}` is used as {}", h.name, undefined::required_name(demanded[0]));
      for (std::size_t i = 1; i < demanded.size(); ++i)
        message += fmt::format(" and as {}", undefined::required_name(demanded[i]));
    }
    if (message.empty()) continue;
    if (!messages.empty()) messages += "; ";
    messages += message;
  }
  if (messages.empty()) return {};
  return fail(fmt::format(
      "contradictory placeholder types: {}. No single placeholder value can satisfy the document as written — "
      "correct the declaration, or use a separate placeholder name per position.",
      messages));
}

}  // namespace kavora::spec::check
