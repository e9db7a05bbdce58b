#pragma once
// The JSON Schemas (draft 2020-12) of the language's JSON bridge form: one
// expression ({tag: body} objects, the bare-literal shorthands and the
// load-time placeholders) and a whole document of any of the five shapes.
// Both are rebuilt from the grammar descriptor on every call.
#include <string_view>
#include <vector>

#include "spec/grammar/records.hpp"
#include "util/json.hpp"

namespace kavora::spec::grammar {

// The site the schemas' identifiers sit under (the project has none yet; a
// reserved name that points nowhere) and the meta-schema they follow.
inline constexpr std::string_view kSchemaSite = "https://kavora.invalid";
inline constexpr std::string_view kMetaSchema = "https://json-schema.org/draft/2020-12/schema";

// The tags admitted, bare or with any body, in place of an expression.
inline constexpr std::string_view kPlaceholderTags[] = {"equal_weight", "param", "undefined", "import", "slot"};

Json spec_json_schema();
Json spec_document_json_schema();

// The five expression definitions: "node", "selection", "placeholder",
// "match_case", "strategy".
Json::object_t expression_defs();
Json tag_schema(const GrammarTag& tag);
Json form_schema(std::string_view name, const GrammarForm& form);
Json map_body(const std::vector<GrammarField>& fields);
Json type_fragment(std::string_view type);
Json or_placeholder(Json schema);
// An expression slot: a node, and where the slot takes a text or a bool,
// also a bare text naming no tag (a string constant) or a calendar word
// (`daily`, ...) bare or over any body.
Json slot_node(bool text, bool calendar);
Json text_constant();
// The schema widened to also admit null.
Json or_null(Json schema);
Json single_key(std::string_view key, Json body);
Json def_ref(std::string_view name);

}  // namespace kavora::spec::grammar
