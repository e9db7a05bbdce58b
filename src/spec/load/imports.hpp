#pragma once
// !import: a document takes part of its tree from another YAML file, read
// only below one directory (the import root), never in a cycle, and bound
// to parameter values at the point of import if the import says so. Every
// import is replaced by the tree of its file before placeholders are
// substituted. For callers that grant no file access, `refuse` turns any
// import away.
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "spec/error.hpp"
#include "util/json.hpp"

namespace kavora::spec::imports {

// What one composition shares across its recursion: the canonical paths of
// the files whose trees are being walked (outermost first; the top-level
// document is not among them) and the values the composed document holds so
// far (every file read, every value an import's parameters put in).
//
// It also holds the files read so far, each parsed once: an import of a file
// already read reuses its tree when the file is still the same one (the same
// canonical path, device, inode, size and modification time), and the bytes
// every import splices in, read or reused, counted against the byte budget.
struct ImportStack {
  // Which file a tree was read from.
  struct FileIdentity {
    std::filesystem::path path;
    std::uint64_t device = 0, inode = 0, size = 0;
    std::int64_t mtime_ns = 0;
    auto operator<=>(const FileIdentity&) const = default;
  };
  struct Parsed {
    Json tree;
    std::uint64_t values = 0;
  };

  std::vector<std::filesystem::path> files;
  std::uint64_t values = 0;
  std::uint64_t bytes = 0;
  std::uint64_t byte_budget = kDefaultImportByteBudget;
  std::map<FileIdentity, Parsed> parsed;

  // The import byte budget of one load, by default.
  static constexpr std::uint64_t kDefaultImportByteBudget = 64u << 20;
};

// The nesting limit of the composed document, in levels.
inline constexpr int kMaxNesting = 256;

// One import object's body, read.
struct ImportRequest {
  std::string path;
  std::optional<Json> params;  // a mapping of name to value, when given
};

// Every import in `tree` (a value at composed depth `depth`) replaced by the
// tree of its file, relative paths read from `base_dir`.
Result<Json, Error> walk(Json tree, const std::filesystem::path& base_dir, const std::filesystem::path& import_root,
                         ImportStack& stack, int depth);
// The tree that replaces one import object.
Result<Json, Error> load(const ImportRequest& request, const std::filesystem::path& base_dir,
                         const std::filesystem::path& import_root, ImportStack& stack, int depth);
// `walk` with a new stack, at depth 0, the imports of this load allowed
// `byte_budget` bytes in all.
Result<Json, Error> resolve(Json tree, const std::filesystem::path& base_dir, const std::filesystem::path& import_root,
                            std::uint64_t byte_budget = ImportStack::kDefaultImportByteBudget);
// "!import is disabled for this caller ..." when the tree holds an import.
std::optional<Error> refuse(const Json& tree);

// The values a tree holds: every null, boolean, number, text, list and
// mapping counts one.
std::uint64_t count_values(const Json& tree);

namespace testing {
// Called with the canonical path of every import file after it is
// canonicalised and before it is opened (tests swap a link there); empty by
// default. Not for use outside tests: it is one process-wide slot.
void set_before_open(std::function<void(const std::filesystem::path&)> hook);
}  // namespace testing

}  // namespace kavora::spec::imports
