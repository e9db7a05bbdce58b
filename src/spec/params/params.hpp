#pragma once
// Placeholder substitution over a document's tree form: every `!param`
// replaced by the caller's value or its default, in three walks (full, for a
// document about to be read; partial, for the parameters an !import binds;
// check, which turns unbound placeholders into holes). The reading of a
// placeholder body and the application of a value are shared with the
// template slots.
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec/error.hpp"
#include "spec/params/param_type.hpp"
#include "util/json.hpp"

namespace kavora::spec::params {

// Values by key, as a caller hands them in (also template slot bindings).
using ParamMap = std::map<std::string, Json, std::less<>>;

// A read placeholder body, borrowing from the tree it was read from.
struct Placeholder {
  std::string_view tag_word;  // "param" or "slot"
  std::string_view key;
  const Json* default_value = nullptr;  // set whenever the body has `default`, null included
  std::optional<ParamType> declared;

  // The value to insert for this placeholder: null, and any value of an
  // undeclared placeholder, unchanged; otherwise coerced to the declared
  // type ("parameter `FAST` is declared `integer`, but ...").
  Result<Json, Error> apply(Json value) const;
};

// The body of a placeholder: a key text, or a mapping of `key` (a text,
// required), `default` and `type`.
Result<Placeholder, Error> placeholder_of(std::string_view tag_word, const Json& body);
// The placeholder borrows from the body, so a temporary body is refused.
Result<Placeholder, Error> placeholder_of(std::string_view tag_word, Json&& body) = delete;

// The value that replaces a `!param` with this body: the supplied value,
// else the default, each applied; else "parameter `K` is not set ...".
Result<Json, Error> resolve(const Json& body, const ParamMap& params);

// Every `!param` resolved; an `!undefined` refused.
Result<Json, Error> substitute(Json tree, const ParamMap& params);
// Only the `!param`s whose key `params` holds are replaced; all others (with
// their defaults), `!undefined` and unreadable bodies stay as written.
Result<Json, Error> substitute_partial(Json tree, const ParamMap& params);
// Bound placeholders resolved; every unbound `!param` becomes the parameter
// hole of its key (its declared type recorded for the current check), every
// `!undefined` the undefined hole named by its path ("weights.[1]").
Result<Json, Error> substitute_for_check(Json tree, const ParamMap& params);

// The keys of the tree's `!param`s, sorted, each once; a placeholder whose
// body names no key is left out (substitution reports it).
std::vector<std::string> placeholder_keys(const Json& tree);
// Nothing when every key of `given` names one of `keys`; else the refusal of
// the first that does not, in key order, as `what` names the argument:
// "`params` key `FASt` is no placeholder of the document (its placeholders:
// `FAST`, `SLOW`); did you mean `FAST`?".
std::optional<std::string> unknown_key(std::string_view what, const ParamMap& given,
                                       const std::vector<std::string>& keys);

// The single entry of a one-entry mapping whose key is `tag`, or nullptr.
const Json* tag_body(const Json& v, std::string_view tag) noexcept;
Json* tag_body(Json& v, std::string_view tag) noexcept;

}  // namespace kavora::spec::params
