/*
 * Checks an expression template once and builds it for each set of bindings. Both paths walk a
 * copy of the tree and replace its slots in place: checked puts holes there and runs the parse and
 * the immediate type check under check mode, while build puts in bound or default values and hands
 * the result to expr::node_from_json. The tree with holes is thrown away after the check; the
 * template keeps the tree as written, so each build starts from the original slots.
 */
#include "spec/template/spec_template.hpp"

#include <fmt/format.h>

#include <optional>

#include "spec/expr/parse.hpp"
#include "spec/expr/typecheck.hpp"
#include "spec/text/convert.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec {

namespace slots {

namespace {

constexpr std::string_view kSlotTag = "slot";

// Works in place and depth first, returning the first error or nullopt when done. After an error
// the tree may be partly filled, so substitute drops it and returns only the error.
std::optional<Error> fill_slots(Json& v, const params::ParamMap& bindings) {
  if (v.is_array()) {
    for (Json& e : v)
      if (auto r = fill_slots(e, bindings)) return r;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  if (const Json* body = params::tag_body(v, kSlotTag)) {
    auto p = params::placeholder_of(kSlotTag, *body);
    if (!p) return std::move(p).error();
    // A starting value that is never reported: both branches that reach the check below overwrite
    // it.
    Result<Json, Error> r = Err{Error("")};
    // A binding wins over the default, and either one goes through the placeholder's apply. A slot
    // with neither is an error.
    if (auto it = bindings.find(p->key); it != bindings.end())
      r = p->apply(it->second);
    else if (p->default_value)
      r = p->apply(*p->default_value);
    else
      return Error(
          fmt::format("slot `{}` was not supplied by the driver (add a `default:` to make it optional)", p->key));
    if (!r) return std::move(r).error();
    v = std::move(*r);  // the bound value is not walked again
    return std::nullopt;
  }
  for (auto& e : v.items())
    if (auto r = fill_slots(e.value(), bindings)) return r;
  return std::nullopt;
}

// The result borrows from the body's text, so it must be used before the body is changed or
// destroyed.
std::string_view slot_name(const Json& body) {
  if (body.is_string()) return body.get_ref<const std::string&>();
  if (body.is_object()) {
    auto key = body.find("key");
    if (key != body.end() && key->is_string()) return key->get_ref<const std::string&>();
  }
  return kSlotTag;
}

void hole_slots(Json& v) {
  if (v.is_array()) {
    for (Json& e : v) hole_slots(e);
    return;
  }
  if (!v.is_object()) return;
  if (const Json* body = params::tag_body(v, kSlotTag)) {
    // Built before v is overwritten, because the slot name is a view into the body that v holds.
    Json hole = undefined::slot_sentinel(slot_name(*body));
    v = std::move(hole);
    return;
  }
  for (auto& e : v.items()) hole_slots(e.value());
}

}  // namespace

Result<Json, Error> substitute(Json tree, const params::ParamMap& bindings) {
  if (auto e = fill_slots(tree, bindings)) return Err{std::move(*e)};
  return tree;
}

Json substitute_for_check(Json tree) {
  hole_slots(tree);
  return tree;
}

}  // namespace slots

namespace {

// The first failure of reading the template with its slots as holes, if any.
std::optional<std::string> template_failure(const Json& holed) {
  auto v = convert::json_to_yaml(holed);
  if (!v) return std::move(v).error();
  auto node = NodeSpec::parse_unchecked(std::move(*v));
  if (!node) return std::move(node).error();
  if (auto c = typecheck::check_immediate(*node); !c) return std::move(c).error();
  return std::nullopt;
}

// Forgets the failures noted at holes on every exit.
class HoleFailureScope {
 public:
  // Clearing on entry as well keeps failures noted by earlier work from being matched against this
  // check.
  HoleFailureScope() noexcept { undefined::clear_hole_failures(); }
  ~HoleFailureScope() { undefined::clear_hole_failures(); }
  HoleFailureScope(const HoleFailureScope&) = delete;
  HoleFailureScope& operator=(const HoleFailureScope&) = delete;
};

}  // namespace

Result<SpecTemplate> SpecTemplate::checked(Json tree) {
  Json holed = slots::substitute_for_check(tree);
  std::optional<std::string> failure;
  {
    const undefined::CheckModeGuard mode;  // set when clear; then drained and cleared on every exit
    const HoleFailureScope noted;
    failure = template_failure(holed);
    // Must run inside this block: leaving it clears the noted failures that is_hole_failure would
    // look up. A failure raised at a hole is dropped, since the real value is known only at build
    // time.
    if (failure && undefined::is_hole_failure(*failure)) failure.reset();
  }
  if (failure) return fail(std::move(*failure));
  return SpecTemplate(std::move(tree));
}

Result<NodeSpec> SpecTemplate::build(const params::ParamMap& bindings) const {
  auto filled = slots::substitute(tree_, bindings);
  if (!filled) return fail(filled.error().render());
  return expr::node_from_json(*filled);
}

std::string SpecTemplate::debug() const {
  return fmt::format("SpecTemplate {{ tree: {}, _t: PhantomData<NodeSpec> }}", json::compact(tree_));
}

}  // namespace kavora::spec
