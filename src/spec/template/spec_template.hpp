#pragma once
// Expression templates: one expression written for many assets (a
// multi-asset document's per-symbol rules, a portfolio's weights), whose
// `!slot` placeholders the driver fills for each asset. A template is
// checked when its document is read, with every slot standing in as a hole,
// and built once per asset from the driver's bindings.
#include <string>

#include "spec/error.hpp"
#include "spec/expr/node.hpp"
#include "spec/params/params.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

namespace slots {

// Every `!slot` (a one-entry mapping under "slot", its body a key text or a
// `{key, default, type}` mapping) filled from `bindings`, else from its
// default, each applied to its declared type; otherwise "slot `{}` was not
// supplied by the driver (add a `default:` to make it optional)". The first
// failure in walk order ends the walk.
Result<Json, Error> substitute(Json tree, const params::ParamMap& bindings);

// Every `!slot` replaced by the slot hole of its name: the body when it is a
// text, the body's `key` when that is a text, else "slot". Nothing is
// validated or recorded.
Json substitute_for_check(Json tree);

}  // namespace slots

class SpecTemplate {
 public:
  // The template of `tree` once it reads as a well-formed, well-typed
  // expression with its slots as holes; a failure raised at a hole does not
  // count. Leaves the thread's check-mode state as it found it.
  static Result<SpecTemplate> checked(Json tree);

  // The expression for one asset: the slots filled from `bindings`, the
  // result read and type-checked. The template stays usable.
  Result<NodeSpec> build(const params::ParamMap& bindings) const;

  // The tree as written, slots included.
  const Json& tree() const noexcept { return tree_; }

  // SpecTemplate { tree: {...}, _t: PhantomData<NodeSpec> }
  std::string debug() const;

 private:
  explicit SpecTemplate(Json tree) noexcept : tree_(std::move(tree)) {}
  Json tree_;
};

}  // namespace kavora::spec
