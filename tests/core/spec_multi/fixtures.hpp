#pragma once
// The many-symbol documents under test: tree forms from YAML text, the check
// pass over a kind's readers, and a three-symbol panel of bars.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "spec/basket/document.hpp"
#include "spec/check/check.hpp"
#include "spec/doc_kinds/documents.hpp"
#include "spec/multi_asset/document.hpp"
#include "spec/pairs/document.hpp"
#include "spec_docs/fixtures.hpp"

namespace kavora::testing::multi {

using docs::bars_of;
using docs::error_of;
using spec::YamlValue;
using spec::undefined::RequiredType;

// The tree form of a text, as loading hands it to the JSON readers.
inline Json tree(std::string_view text) {
  auto t = spec::input::parse_value_at(text, "doc");
  if (!t) ADD_FAILURE() << t.error().render();
  return t ? std::move(*t) : Json();
}

// The check pass over the text as a document of `kind`.
inline Result<spec::check::CheckOutcome, spec::Error> check(std::string_view text, spec::DocumentKind kind) {
  static const bool registered = (spec::register_many_symbol_readers(), true);
  (void)registered;
  return spec::check::check_value(tree(text), kind, {});
}
template <class R>
std::string check_error(const R& r) {
  return r ? std::string() : r.error().render();
}
// The demands recorded for the placeholder `name` ("" when it is not there).
inline std::vector<RequiredType> demands(const spec::check::CheckOutcome& out, std::string_view name) {
  for (const auto& h : out.holes)
    if (h.name == name) return h.demanded();
  return {};
}

// Three symbols, `n` daily bars each.
inline std::vector<snapshot::Snapshot> panel(std::size_t n) { return bars_of(n, {"AAA", "BBB", "CCC"}); }

}  // namespace kavora::testing::multi
