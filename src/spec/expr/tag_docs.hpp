#pragma once
// The catalogue's prose and release columns of the tag table, kept beside the
// rows rather than in them so that the headers every reader includes stay
// light: one entry per tag, in table order.
#include <array>
#include <string_view>

#include "spec/expr/tag_table.hpp"

namespace kavora::spec::expr {

struct TagDocs {
  std::string_view since;                             // the release the tag first shipped in
  std::string_view doc;                               // the tag's prose, one line
  std::array<std::string_view, kMaxFields> fields{};  // the keys' prose, in declaration order
  std::string_view alt_doc = {};                      // the second spelling's own prose (empty without one)
  std::string_view alt_field_doc = {};                // the prose of its `source` key (the keyed second spelling)
};

const TagDocs& tag_docs(Tag t) noexcept;

}  // namespace kavora::spec::expr
