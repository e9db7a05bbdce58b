/*
 * Reads a universe declaration into a kind and a list of symbol names, and turns that into the
 * shared engine object or a debug text. Reading peels the value layer by layer: null, a hole for
 * the whole, the variant name, its body, then the elements. Only the check road accepts holes; it
 * records what each position demands and carries on with a substitute value, so one check can go
 * past several holes.
 */
#include "spec/universe/universe.hpp"

#include <fmt/format.h>

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/undefined/holes.hpp"
#include "spec/undefined/observations.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

using roads::Road;
using undefined::RequiredType;

// The order matters: read takes index 0 as AllOf and any other index as AnyOf.
constexpr std::string_view kUniverseNames[] = {"all_of", "any_of"};
constexpr std::string_view kHoleSymbol = "__kavora_hole__";

Result<std::vector<SymbolName>> universe_list(YamlValue list, Road road) {
  if (road != Road::Json) list = read::untag(std::move(list));
  // A hole for the whole list passes as zero names instead of failing.
  if (road == Road::Check && undefined::undefined_parts(list)) {
    undefined::observe(list, RequiredType::List);
    return std::vector<SymbolName>{};
  }
  if (!list.is_sequence()) return fail(roads::invalid_type(list, road, texts::kSequence));
  std::vector<SymbolName> out;
  for (YamlValue& e : list.as_sequence()) {
    if (road == Road::Check && undefined::undefined_parts(e)) {
      undefined::observe(e, RequiredType::Symbol);
      // The substitute name keeps the element's place, so [BTC, hole] still reads as two names.
      out.push_back(SymbolName{std::string(kHoleSymbol)});
      continue;
    }
    YamlValue v = road == Road::Json ? std::move(e) : read::untag(std::move(e));
    if (!v.is_string()) return fail(roads::invalid_type(v, road, texts::kString));
    out.push_back(SymbolName{std::move(v.as_string())});
  }
  return out;
}

}  // namespace

Result<std::optional<UniverseSpec>> UniverseSpec::read(YamlValue value, Road road) {
  if (value.is_null()) return std::optional<UniverseSpec>();
  // A hole standing for the whole declaration demands a table and reads as none.
  if (road == Road::Check && undefined::undefined_parts(value)) {
    undefined::observe(value, RequiredType::Table);
    return std::optional<UniverseSpec>();
  }
  auto form = roads::variant_form(std::move(value), road);
  if (!form) return fail(std::move(form).error());
  auto index = roads::variant_index(form->name, kUniverseNames);
  if (!index) return fail(std::move(index).error());
  // A check passes what loads: a bare name and a null list are refused on every road.
  if (!form->body) return fail(texts::invalid_type("unit variant", "newtype variant"));
  auto names = universe_list(std::move(*form->body), road);
  if (!names) return fail(std::move(names).error());
  // For any_of over [BTC, ETH] the index is 1, which gives AnyOf with both names in that order.
  return std::optional<UniverseSpec>(UniverseSpec{*index == 0 ? Kind::AllOf : Kind::AnyOf, std::move(*names)});
}

std::vector<std::string> UniverseSpec::texts() const {
  std::vector<std::string> out;
  out.reserve(names.size());
  for (const SymbolName& n : names) out.push_back(n.name);
  return out;
}

strategies::UniversePtr UniverseSpec::build() const {
  const std::vector<std::string> t = texts();
  auto symbols = strategies::symbols_of(t);
  if (kind == Kind::AllOf) return std::make_shared<const strategies::AllOf>(std::move(symbols));
  return std::make_shared<const strategies::AnyOf>(std::move(symbols));
}

std::string UniverseSpec::debug() const {
  std::string list;
  for (const SymbolName& n : names) {
    // Each entry adds its SymbolName wrapper, so the text is non-empty after the first one even
    // when that name is empty.
    if (!list.empty()) list += ", ";
    list += "SymbolName(" + text::debug_str(n.name) + ")";
  }
  return fmt::format("{}([{}])", kind == Kind::AllOf ? "AllOf" : "AnyOf", list);
}

}  // namespace kavora::spec
