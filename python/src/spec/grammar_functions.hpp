#pragma once
// What the document language accepts, asked without a document: the tags
// by group, the types each expression slot admits, the grammar descriptor
// and the two JSON Schemas.
#include "bind/ref.hpp"

namespace kavora::py::spec {

extern PyMethodDef spec_tags_def;
extern PyMethodDef slot_demand_def;
extern PyMethodDef slot_demands_def;
extern PyMethodDef spec_grammar_def;
extern PyMethodDef spec_json_schema_def;
extern PyMethodDef spec_document_json_schema_def;

}  // namespace kavora::py::spec
