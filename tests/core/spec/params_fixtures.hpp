#pragma once
// Helpers of the parameter, import and root tests: documents from YAML text
// and from JSON text, and the rendering of a failed result.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "spec/error.hpp"
#include "spec/text/input.hpp"
#include "util/json.hpp"

namespace params_fx {

using kavora::Json;

// The tree form of a YAML text (tags become one-entry mappings).
inline Json doc(std::string_view yaml) {
  auto r = kavora::spec::input::parse_value_at(yaml, "(test)");
  EXPECT_TRUE(r.ok()) << yaml << ": " << (r.ok() ? "" : r.error().render());
  return r.ok() ? std::move(*r) : Json();
}

// A JSON text as a value.
inline Json js(std::string_view text) {
  auto r = kavora::json::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? std::move(*r) : Json();
}

inline std::string compact(const Json& j) { return kavora::json::compact(j); }

// The message of a failed result (the full chain for a spec error).
template <class R>
std::string failure(const R& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok()) return "<succeeded>";
  if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, kavora::spec::Error>)
    return r.error().render();
  else
    return r.error();
}

}  // namespace params_fx
