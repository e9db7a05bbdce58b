#pragma once
// The two roads from a document's text to a tree ready for reading: with
// imports resolved (placeholders left for the caller, who may first add a
// default root), or, for a caller without file access, with imports refused
// and placeholders substituted.
#include <string_view>

#include "spec/error.hpp"
#include "spec/params/params.hpp"
#include "util/json.hpp"

namespace kavora::spec {

// The text read under `label`, every !import resolved below `import_root`
// (relative paths from `base_dir`); every !param still in place.
Result<Json, Error> load_value_pre_params(std::string_view text, std::string_view base_dir,
                                          std::string_view import_root, std::string_view label);
// The text read under `label`, any !import refused, placeholders substituted.
Result<Json, Error> load_value_no_imports(std::string_view text, const params::ParamMap& params,
                                          std::string_view label);

}  // namespace kavora::spec
