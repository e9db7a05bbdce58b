#include "spec/expr/check_dispatch.hpp"

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/undefined/deserializer.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"

namespace kavora::spec::expr {

namespace {

// The body of a struct-bodied tag in check mode: a hole is observed as a
// table and read as no pairs, an untagged mapping is walked with hole
// tolerance, and a body under tags of its own (or none) is read by the
// plain walk; any other body is no struct.
Result<NodeSpec> struct_variant_body(Tag tag, YamlValue body) {
  if (undefined::undefined_parts(body)) {
    undefined::observe(body, undefined::RequiredType::Table);
    return read::read_struct_body(tag, undefined::UndefinedMap(), undefined::read_field_checked);
  }
  if (body.is_mapping())
    return read::read_struct_body(tag, undefined::UndefinedMap(std::move(body.as_mapping())),
                                  undefined::read_field_checked);
  body = read::untag(std::move(body));
  if (body.is_null()) return read::read_struct_body(tag, undefined::UndefinedMap(), read::read_field);
  if (body.is_mapping())
    return read::read_struct_body(tag, undefined::UndefinedMap(std::move(body.as_mapping())), read::read_field);
  return fail(texts::invalid_type(texts::describe(body), texts::struct_variant_of(row(tag).variant)));
}

}  // namespace

Result<NodeSpec> check_mode_dispatch(std::string_view tag_name, YamlValue body) {
  auto tag = read::lookup_node_tag(tag_name);
  if (!tag) return fail(std::move(tag).error());
  const TagRow& r = row(*tag);
  switch (r.shape) {
    case Shape::Unit:
      // A placeholder may still be given no value; any other body is
      // refused as the plain reader refuses it.
      if (undefined::undefined_parts(body)) {
        undefined::observe_open(body);
        return NodeSpec(*tag);
      }
      return read::read_variant(*tag, std::move(body));
    case Shape::Newtype: {
      auto v = undefined::read_field_checked(r.payload, std::move(body));
      if (!v) return fail(std::move(v).error());
      return NodeSpec::newtype(*tag, std::move(*v));
    }
    case Shape::Struct: return struct_variant_body(*tag, std::move(body));
  }
  return fail("unreadable body shape");
}

}  // namespace kavora::spec::expr
