#pragma once
// Reading costs documents from JSON text written in the tests.
#include <gtest/gtest.h>

#include <string>

#include "spec/costs/config.hpp"

namespace kavora::spec::costs::testing {

inline Json parse(const std::string& text) {
  auto j = json::parse(text);
  EXPECT_TRUE(j) << text;
  return j ? *j : Json();
}

// The document read from the JSON value of `text`.
inline Result<CostConfig> read(const std::string& text) { return CostConfig::from_json(parse(text)); }

// The document {"<leg>": {"default": <model>}}.
inline Result<CostConfig> read_model(const std::string& leg, const std::string& model) {
  return read("{\"" + leg + "\": {\"default\": " + model + "}}");
}

// The reading error, or "" when the document reads.
inline std::string error_of(const Result<CostConfig>& r) { return r ? std::string() : r.error(); }

// Rows of (input, expected error; "" for a document that reads).
struct ErrorCase {
  const char* input;
  const char* want;
};

}  // namespace kavora::spec::costs::testing
