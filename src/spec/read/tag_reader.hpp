#pragma once
// The tag reader: one expression node from a tagged YAML value, driven by
// the tag table. The tag is looked up among the node tags, the body is read
// in the tag's shape (nothing, one value, a mapping of declared fields),
// absent fields get the row's defaults, and every child expression goes back
// through NodeSpec::try_from, so the reader and the parser recurse into each
// other one level per node. Every failure is one message without a position;
// the parser puts the node's tag in front of it.
//
// The value readers serve the check-mode readers and the document readers
// too; each consumes the value it is given.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "spec/expr/node.hpp"
#include "spec/text/yaml_value.hpp"
#include "spec/undefined/walkers.hpp"
#include "util/result.hpp"

namespace kavora::spec::read {

// The value with every outer tag removed.
YamlValue untag(YamlValue v);
// The same in place.
void strip_tags(YamlValue& v);

// The tag named `name` (exact, case-sensitive), or "unknown variant `{}`,
// expected one of `close`, ..., `has_column`".
Result<expr::Tag> lookup_node_tag(std::string_view name);

// The position of a body key among `fields`: the key untagged, then
// compared whole with the declared names.
Result<std::size_t> identify_field(YamlValue key, std::span<const expr::FieldRow> fields);

// A whole number of at least 1.
Result<std::uint64_t> read_nonzero_count(YamlValue v);
// Any number, an integer widened to the nearest float.
Result<double> read_number(YamlValue v);
// A string.
Result<std::string> read_text(YamlValue v);

// Lists: null is empty; a sequence gives one element per item, the first
// failing element ending the read.
Result<std::vector<NodeSpec>> read_node_list(YamlValue v);
Result<std::vector<SymbolName>> read_symbol_list(YamlValue v);
Result<std::vector<MatchCase>> read_match_cases(YamlValue v);
// One case: `when` (a literal) and `value` (an expression), both required.
Result<MatchCase> read_match_case(YamlValue v);

// One field value of the given kind (an optional kind reads an untagged
// null as absent).
Result<FieldValue> read_field(expr::FieldKind kind, YamlValue v);

// How the struct walk reads one field value: read_field, or the check
// mode's hole-tolerant policy (spec/undefined/deserializer.hpp).
using FieldReader = Result<FieldValue> (*)(expr::FieldKind kind, YamlValue v);

// The struct walk of a tag's body over its pairs: keys in document order
// (identified first, a duplicate refused before its value is read), each
// value read by `read_value`, then the absent fields in declared order (the
// first required one is missing, defaults filled with a fresh value per
// node). The plain and the check-mode body readers are this walk.
Result<NodeSpec> read_struct_body(expr::Tag tag, undefined::UndefinedMap pairs, FieldReader read_value);
// The same walk over the fields of one `!match` case (`when`, `value`).
Result<MatchCase> read_case_body(undefined::UndefinedMap pairs, FieldReader read_value);

// The struct body of a struct-bodied tag: keys in document order (identified
// first, a duplicate refused before its value is read), then the absent
// fields in declared order (the first required one is missing, defaults
// filled with a fresh value per node).
Result<NodeSpec> read_tagged_body(expr::Tag tag, YamlValue body);

// The body of `tag` in the tag's shape.
Result<NodeSpec> read_variant(expr::Tag tag, YamlValue body);

// One node from a tagged value: its tag (one leading "!" removed) looked up,
// its body read by read_variant. Anything but a tagged value is refused.
Result<NodeSpec> deserialize(YamlValue v);

// The document readers' kinds: null is absent, anything else read and
// checked (with a Real or Bool output demanded by the first two).
Result<std::optional<RealNode>> read_opt_real(YamlValue v);
Result<std::optional<BoolNode>> read_opt_bool(YamlValue v);
Result<std::optional<NodeSpec>> read_opt_node(YamlValue v);

}  // namespace kavora::spec::read
