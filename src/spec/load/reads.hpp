#pragma once
// The asset names a document's expressions pick with !pick, beside the
// series its roots trade.
#include <set>
#include <string>
#include <string_view>

#include "spec/error.hpp"
#include "spec/params/params.hpp"
#include "util/json.hpp"

namespace kavora::spec::reads {

using SymbolSet = std::set<std::string>;

// Adds to `out` the text of `field` of every pick in `tree` (a mapping whose
// "pick" entry is a mapping holding `field` as a text), walking lists in
// order and mappings in key order. With `skip_roots` the entries "root",
// "left" and "right" are not entered, at any depth.
void collect_field(const Json& tree, std::string_view field, bool skip_roots, SymbolSet& out);

// The symbols a document picks but does not trade: the text loaded with its
// imports resolved (below `import_root`, relative paths from `base_dir`),
// its parameters substituted from `params`, then collected.
Result<SymbolSet, Error> picked_symbols_of(std::string_view text, std::string_view label, std::string_view base_dir,
                                           std::string_view import_root, const params::ParamMap& params);
// The same for a caller that grants no file access: an !import is refused.
Result<SymbolSet, Error> picked_symbols_of_no_imports(std::string_view text, std::string_view label,
                                                      const params::ParamMap& params);

}  // namespace kavora::spec::reads
