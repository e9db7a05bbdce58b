#pragma once
// The asset names a document's expressions pick with !pick, beside the
// series its roots trade.
#include <set>
#include <string>
#include <string_view>

#include "util/json.hpp"

namespace kavora::spec::reads {

using SymbolSet = std::set<std::string>;

// Adds to `out` the text of `field` of every pick in `tree` (a mapping whose
// "pick" entry is a mapping holding `field` as a text), walking lists in
// order and mappings in key order. With `skip_roots` the entries "root",
// "left" and "right" are not entered, at any depth.
void collect_field(const Json& tree, std::string_view field, bool skip_roots, SymbolSet& out);

}  // namespace kavora::spec::reads
