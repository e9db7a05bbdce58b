#pragma once
// The grammar descriptor as one versioned JSON document, and the two JSON
// Schemas (draft 2020-12) derived from it: one expression, a whole document.
#include <string_view>
#include <vector>

#include "spec/grammar/records.hpp"
#include "util/json.hpp"

namespace kavora::spec::grammar {

inline constexpr unsigned kGrammarSchemaVersion = 7;

// The JSON object of one record, and the document {"schema_version": 7, "tags": [...]}.
Json tag_json(const GrammarTag& tag);
Json spec_grammar_document();

}  // namespace kavora::spec::grammar
