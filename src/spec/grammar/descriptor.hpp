#pragma once
// The grammar descriptor: every tag record of the language (the node
// catalogue, then the selection, universe, weighting and document records),
// with its category and the admissible outputs of its expression fields.
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "runtime/payload_type.hpp"
#include "spec/grammar/records.hpp"

namespace kavora::spec::grammar {

struct Category {
  std::string_view name;
  std::span<const std::string_view> members;
};

// The 34 categories, in table order; together they list every tag once.
std::span<const Category> categories() noexcept;

// The output label of each type, in order ("scalar", "bool", ...).
std::vector<std::string> demand_labels(std::vector<runtime::PayloadType> types);
std::string_view output_label(runtime::PayloadType t) noexcept;

// The 169 records, built afresh on every call.
std::vector<GrammarTag> spec_grammar();

// The builders of the weighting and document records.
namespace document_grammar_tags {

struct FieldEntry {
  std::string_view name;
  std::string_view type;
  bool required = false;
  std::string_view doc;
};

GrammarTag tag(std::string_view name, std::string_view group, std::string_view kind, std::vector<GrammarForm> forms,
               std::string_view doc);
GrammarForm newtype(std::string_view payload, std::optional<std::string_view> scope,
                    std::optional<std::string_view> doc);
GrammarForm map(std::span<const FieldEntry> fields, std::optional<std::string_view> scope,
                std::optional<std::string_view> doc);

}  // namespace document_grammar_tags

}  // namespace kavora::spec::grammar
