/*
 * Replaces tagged one-entry mappings in a document tree by values, in place on a tree taken by
 * value. placeholder_of reads a body into a Placeholder that borrows from it, resolve picks the
 * supplied value or the default, and Placeholder::apply converts it to the declared type. Full and
 * partial substitution share one recursive walk; the check has its own, which also tracks a path
 * to name holes. placeholder_keys gives unknown_key the sorted list it searches.
 */
#include "spec/params/params.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "util/spelling.hpp"

namespace kavora::spec::params {

const Json* tag_body(const Json& v, std::string_view tag) noexcept {
  if (!v.is_object() || v.size() != 1) return nullptr;
  auto it = v.begin();
  return it.key() == tag ? &it.value() : nullptr;
}

Json* tag_body(Json& v, std::string_view tag) noexcept {
  // The cast only takes off the const added for the call; `v` itself is mutable here.
  return const_cast<Json*>(tag_body(static_cast<const Json&>(v), tag));
}

Result<Placeholder, Error> placeholder_of(std::string_view tag_word, const Json& body) {
  Placeholder p;
  p.tag_word = tag_word;
  // The short form is a bare key, so it carries neither a type nor a default.
  if (body.is_string()) {
    p.key = body.get_ref<const std::string&>();
    return p;
  }
  if (!body.is_object())
    return Err{Error(fmt::format("`{}` expects a key name or a `{{ key: NAME }}` object", tag_word))};
  auto key = body.find("key");
  if (key == body.end() || !key->is_string()) return Err{Error(fmt::format("`{}` needs a string `key`", tag_word))};
  p.key = key->get_ref<const std::string&>();
  // Runs after the key is read, so that the refusal can name the placeholder as well as the stray
  // entry.
  for (auto it = body.begin(); it != body.end(); ++it) {
    const std::string& k = it.key();
    if (k != "key" && k != "default" && k != "type")
      return Err{
          Error(fmt::format("`{}` `{}` has an unknown key `{}` — a placeholder body takes `key`, `default` and `type`",
                            tag_word, p.key, k))};
  }
  auto type = body.find("type");
  auto declared = param_type::parse_declaration(type == body.end() ? nullptr : &*type);
  if (!declared) return Err{Error(fmt::format("`{}` `{}` {}", tag_word, p.key, declared.error()))};
  p.declared = *declared;
  // Points into the body instead of copying; a `default` of null still gives a non-null pointer,
  // which is how resolve tells it from no default.
  if (auto d = body.find("default"); d != body.end()) p.default_value = &*d;
  return p;
}

Result<Json, Error> Placeholder::apply(Json value) const {
  if (value.is_null() || !declared) return value;
  auto r = declared->coerce(std::move(value));
  if (!r) return Err{Error(fmt::format("{} `{}` {}", tag_word == "slot" ? "slot" : "parameter", key, r.error()))};
  return std::move(*r);
}

Result<Json, Error> resolve(const Json& body, const ParamMap& params) {
  auto p = placeholder_of("param", body);
  if (!p) return Err{std::move(p).error()};
  // Presence decides, not the value: a supplied null wins over the default, and a supplied value
  // that fails its type is an error, with no fall back to the default.
  if (auto it = params.find(p->key); it != params.end()) return p->apply(it->second);
  if (p->default_value) return p->apply(*p->default_value);
  // Both halves name the key; written as two arguments, since one format
  // string cannot mix automatic and numbered fields.
  return Err{
      Error(fmt::format("parameter `{}` is not set (pass `params={{'{}': …}}` or add a `default`)", p->key, p->key))};
}

namespace {

const char* const kUndefinedMessage =
    "`!undefined` is a check-time placeholder — `check_spec` accepts it so the rest of the document can be "
    "validated, but a value has to be supplied before the spec can run";

enum class Walk : std::uint8_t { Full, Partial };

// The full and the partial walk, in place; the first failure in walk order
// ends it.
std::optional<Error> substitute_in(Json& v, const ParamMap& params, Walk walk) {
  if (v.is_array()) {
    for (auto& e : v)
      if (auto r = substitute_in(e, params, walk)) return r;
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  // The partial walk skips this test and goes on into the mapping like into any other.
  if (walk == Walk::Full && tag_body(v, "undefined")) return Error(kUndefinedMessage);
  if (const Json* body = tag_body(v, "param")) {
    // A filler, since the result needs a value at construction; both branches below overwrite it
    // or return.
    Result<Json, Error> r = Err{Error("")};
    if (walk == Walk::Full) {
      r = resolve(*body, params);
    } else {
      auto p = placeholder_of("param", *body);
      if (!p) return std::nullopt;  // left for the full substitution to report
      auto it = params.find(p->key);
      if (it == params.end()) return std::nullopt;  // the default stays for the outer substitution
      r = p->apply(it->second);
    }
    if (!r) return std::move(r).error();
    // This destroys the tree that `body` points into, which works because apply took its own copy
    // of the value.
    v = std::move(*r);  // not walked again: a placeholder inside the value stays as written
    return std::nullopt;
  }
  for (auto& e : v.items())
    if (auto r = substitute_in(e.value(), params, walk)) return r;
  return std::nullopt;
}

// The check path: one step per level from the root (a mapping key, viewed
// in the tree, or a list index), joined by "." only for the name of an
// undefined hole.
class CheckPath {
 public:
  // The step keeps a view of the key. The walk below replaces values and leaves keys alone, so the
  // view holds until the matching pop.
  void push(std::string_view key) { parts_.push_back(Step{key, 0, false}); }
  void push(std::size_t index) { parts_.push_back(Step{{}, index, true}); }
  void pop() { parts_.pop_back(); }
  // Steps `legs`, 0 and `size` give "legs.[0].size": the dot goes before every step but the first.
  std::string joined() const {
    std::string out;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
      if (i) out += '.';
      if (parts_[i].is_index)
        out += fmt::format("[{}]", parts_[i].index);
      else
        out += parts_[i].key;
    }
    return out;
  }

 private:
  struct Step {
    std::string_view key;
    std::size_t index;
    bool is_index;
  };
  std::vector<Step> parts_;
};

// Every push is matched by a pop before the result is looked at, so the path is right again for
// the next sibling.
std::optional<Error> substitute_for_check_inner(Json& v, const ParamMap& params, CheckPath& path) {
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      path.push(i);
      auto r = substitute_for_check_inner(v[i], params, path);
      path.pop();
      if (r) return r;
    }
    return std::nullopt;
  }
  if (!v.is_object()) return std::nullopt;
  if (tag_body(v, "undefined")) {
    v = undefined::undefined_sentinel(path.joined());
    return std::nullopt;
  }
  if (const Json* body = tag_body(v, "param")) {
    auto p = placeholder_of("param", *body);
    if (!p) return std::move(p).error();
    // Bound or defaulted placeholders take the same route as the full substitution, so a value of
    // the wrong type fails the check too.
    if (params.find(p->key) != params.end() || p->default_value) {
      auto r = resolve(*body, params);
      if (!r) return std::move(r).error();
      v = std::move(*r);
      return std::nullopt;
    }
    // Has to come before the assignment below, which destroys the body that `p->key` views. An
    // undeclared placeholder records no type.
    if (p->declared) undefined::declare(undefined::UndefinedOrigin::Param, p->key, *p->declared);
    v = undefined::sentinel(p->key);
    return std::nullopt;
  }
  for (auto it = v.begin(); it != v.end(); ++it) {
    path.push(std::string_view(it.key()));
    auto r = substitute_for_check_inner(it.value(), params, path);
    path.pop();
    if (r) return r;
  }
  return std::nullopt;
}

}  // namespace

// The walk edits its own tree, so on a failure the half-substituted result is dropped and only the
// error comes back.
Result<Json, Error> substitute_for_check(Json tree, const ParamMap& params) {
  CheckPath path;
  if (auto e = substitute_for_check_inner(tree, params, path)) return Err{std::move(*e)};
  return tree;
}

Result<Json, Error> substitute(Json tree, const ParamMap& params) {
  if (auto e = substitute_in(tree, params, Walk::Full)) return Err{std::move(*e)};
  return tree;
}

namespace {

void collect_keys(const Json& v, std::vector<std::string>& out) {
  if (v.is_array()) {
    for (const auto& e : v) collect_keys(e, out);
    return;
  }
  if (!v.is_object()) return;
  if (const Json* body = tag_body(v, "param")) {
    // A body that names its key counts, even when the rest of it does not
    // read: substitution reports that, under the key the caller passed.
    if (body->is_string()) out.emplace_back(body->get_ref<const std::string&>());
    if (const auto key = body->find("key"); key != body->end() && key->is_string())
      out.emplace_back(key->get_ref<const std::string&>());
    // The body is not searched further, so a `!param` written inside a default is not collected,
    // just as substitution inserts a default without walking it.
    return;
  }
  for (const auto& e : v.items()) collect_keys(e.value(), out);
}

}  // namespace

std::vector<std::string> placeholder_keys(const Json& tree) {
  std::vector<std::string> out;
  collect_keys(tree, out);
  // Sorting comes first because std::unique drops only neighbouring repeats: SLOW, FAST, SLOW
  // becomes FAST, SLOW, SLOW and then FAST, SLOW. unknown_key relies on the order too.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::optional<std::string> unknown_key(std::string_view what, const ParamMap& given,
                                       const std::vector<std::string>& keys) {
  for (const auto& [key, value] : given) {
    // A binary search, so `keys` must be sorted as placeholder_keys returns them.
    if (std::binary_search(keys.begin(), keys.end(), key)) continue;
    std::string listed;
    for (const auto& k : keys) listed += fmt::format("{}`{}`", listed.empty() ? "" : ", ", k);
    const auto near = util::closest_spellings(key, keys);
    return fmt::format("{} key `{}` is no placeholder of the document ({}){}", what, key,
                       keys.empty() ? std::string("it has none") : "its placeholders: " + listed,
                       util::did_you_mean(near));
  }
  return std::nullopt;
}

// The one failure possible here is a supplied value that does not fit the declared type.
Result<Json, Error> substitute_partial(Json tree, const ParamMap& params) {
  if (auto e = substitute_in(tree, params, Walk::Partial)) return Err{std::move(*e)};
  return tree;
}

}  // namespace kavora::spec::params
