/*
 * Both functions parse the text first and pass a parse failure on unchanged. After that one
 * resolves imports under the default byte budget, and the other checks for imports before it
 * substitutes.
 */
#include "spec/load/loaders.hpp"

#include "spec/load/imports.hpp"
#include "spec/text/input.hpp"

namespace kavora::spec {

Result<Json, Error> load_value_pre_params(std::string_view text, std::string_view base_dir,
                                          std::string_view import_root, std::string_view label) {
  auto tree = input::parse_value_at(text, label);
  if (!tree) return tree;
  return imports::resolve(std::move(*tree), std::filesystem::path(base_dir), std::filesystem::path(import_root));
}

Result<Json, Error> load_value_no_imports(std::string_view text, const params::ParamMap& params,
                                          std::string_view label) {
  auto tree = input::parse_value_at(text, label);
  if (!tree) return tree;
  // This runs before substitution, so a document with an import gets the import error even if its
  // parameters are wrong too.
  if (auto refused = imports::refuse(*tree)) return Err{std::move(*refused)};
  return params::substitute(std::move(*tree), params);
}

}  // namespace kavora::spec
