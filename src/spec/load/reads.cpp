/*
 * Loads a text to a fully substituted tree, then walks it recursively into one sorted set, where
 * repeated symbols collapse. The two entry points differ in how they load the tree and end in the
 * same collecting call; a failed load or substitution returns its error and no partial set.
 */
#include "spec/load/reads.hpp"

#include "spec/load/loaders.hpp"

namespace kavora::spec::reads {

void collect_field(const Json& tree, std::string_view field, bool skip_roots, SymbolSet& out) {
  if (tree.is_array()) {
    for (const auto& e : tree) collect_field(e, field, skip_roots, out);
    return;
  }
  if (!tree.is_object()) return;
  // A "pick" that is not a mapping, or a field that is not a text, is passed over without an
  // error. The loop below still enters "pick" itself, so picks nested inside one are found too.
  if (auto pick = tree.find("pick"); pick != tree.end() && pick->is_object()) {
    if (auto f = pick->find(field); f != pick->end() && f->is_string()) out.insert(f->get<std::string>());
  }
  for (auto it = tree.begin(); it != tree.end(); ++it) {
    if (skip_roots && (it.key() == "root" || it.key() == "left" || it.key() == "right")) continue;
    collect_field(it.value(), field, skip_roots, out);
  }
}

Result<SymbolSet, Error> picked_symbols_of(std::string_view text, std::string_view label, std::string_view base_dir,
                                           std::string_view import_root, const params::ParamMap& params) {
  auto tree = load_value_pre_params(text, base_dir, import_root, label);
  if (!tree) return Err{std::move(tree).error()};
  // The loaded tree still holds its placeholders, so this has to come before collecting, or a
  // symbol given by a parameter would be missed.
  auto substituted = params::substitute(std::move(*tree), params);
  if (!substituted) return Err{std::move(substituted).error()};
  SymbolSet out;
  collect_field(*substituted, "symbol", true, out);
  return out;
}

Result<SymbolSet, Error> picked_symbols_of_no_imports(std::string_view text, std::string_view label,
                                                      const params::ParamMap& params) {
  auto tree = load_value_no_imports(text, params, label);
  if (!tree) return Err{std::move(tree).error()};
  SymbolSet out;
  collect_field(*tree, "symbol", true, out);
  return out;
}

}  // namespace kavora::spec::reads
