/*
 * Reads YAML values into typed fields while letting a hole marker stand in for any of them. The
 * typical path tests for a marker first, records the type its position demands, and returns a
 * neutral value; other values move on to the plain readers. Lists and structs apply the same rule
 * to their parts by wrapping each element in a fresh reader, and read_field_checked picks the
 * reader for each field kind. Since the reads move the value out, the hole test and the
 * observation have to come before the read.
 */
#include "spec/undefined/deserializer.hpp"

#include "spec/read/tag_reader.hpp"
#include "spec/read/texts.hpp"
#include "spec/text/convert.hpp"

namespace kavora::spec::undefined {

using expr::FieldKind;

namespace {

// This also accepts slot markers, which observe does not record: such a hole still reads as
// neutral but leaves no demand behind.
bool is_hole_value(const YamlValue& v) noexcept { return undefined_parts(v).has_value(); }

template <class T, class F>
Result<std::vector<T>> walk_elements(YamlSequence items, F&& read_one) {
  UndefinedSeq seq(std::move(items));
  std::vector<T> out;
  out.reserve(seq.remaining());
  while (auto item = seq.next()) {
    auto r = read_one(std::move(*item));
    // The first element that fails ends the walk, and the elements already read are dropped.
    if (!r) return fail(std::move(r).error());
    out.push_back(std::move(*r));
  }
  return out;
}

// A list with hole tolerance: a hole reads empty (observed as list), an
// untagged sequence element by element, anything else by the plain reader.
template <class T, class One, class Plain>
Result<std::vector<T>> hole_tolerant_list(YamlValue v, One&& read_one, Plain&& plain) {
  // The marker test comes first because a marker is itself a mapping and would otherwise reach the
  // plain reader as a non-list.
  if (is_hole_value(v)) {
    observe(v, RequiredType::List);
    return std::vector<T>();
  }
  if (v.is_sequence()) return walk_elements<T>(std::move(v.as_sequence()), std::forward<One>(read_one));
  return plain(std::move(v));
}

// A hole read as the neutral `neutral` of its kind after observing
// `required`; nullopt when the value is no hole.
template <class T>
std::optional<T> neutral_for_hole(const YamlValue& v, RequiredType required, T neutral) {
  // The value is only borrowed here, so on nullopt the caller can still move it into a plain
  // reader.
  if (!is_hole_value(v)) return std::nullopt;
  observe(v, required);
  return neutral;
}

// Wraps a typed result as a field value and passes an error on unchanged, so each case of
// read_field_checked stays a single expression.
template <class T>
Result<FieldValue> checked_field_of(Result<T> r) {
  if (!r) return fail(std::move(r).error());
  return FieldValue(std::move(*r));
}

}  // namespace

Result<UndefinedEnum> enum_read(YamlValue v) {
  switch (v.kind()) {
    case YamlValue::Kind::String: return UndefinedEnum{std::move(v.as_string()), std::nullopt};
    case YamlValue::Kind::Tagged: {
      YamlTagged& t = v.as_tagged();
      // The tag name is copied out before the inner value is moved; the remainder of the tagged
      // value is discarded.
      return UndefinedEnum{std::string(convert::tag_name(t.tag)), std::move(*t.value)};
    }
    case YamlValue::Kind::Mapping:
      if (v.as_mapping().size() == 1) {
        YamlEntry& e = v.as_mapping().front();
        if (!e.key.is_string()) return fail("enum variant key must be a string");
        return UndefinedEnum{std::move(e.key.as_string()), std::move(e.value)};
      }
      // A mapping with no entry or with several names no single variant, so it joins the scalars
      // in the error below. Nothing has been moved out of the value by then, so it can still be
      // described.
      break;
    default: break;
  }
  return fail(texts::invalid_type(texts::describe(v), texts::kTagged));
}

Result<std::string> UndefinedDeserializer::text() && {
  if (auto n = neutral_for_hole(v_, RequiredType::String, std::string())) return std::move(*n);
  return read::read_text(std::move(v_));
}

Result<double> UndefinedDeserializer::number() && {
  if (auto n = neutral_for_hole(v_, RequiredType::Number, 0.0)) return *n;
  return read::read_number(std::move(v_));
}

Result<SymbolName> UndefinedDeserializer::symbol() && {
  // Observing first is harmless for an ordinary name, since observe ignores whatever is not a
  // marker.
  observe(v_, RequiredType::Symbol);
  if (is_hole_value(v_)) return SymbolName{std::string(kHoleSymbol)};
  auto s = read::read_text(std::move(v_));
  if (!s) return fail(std::move(s).error());
  return SymbolName{std::move(*s)};
}

Result<NodeSpec> UndefinedDeserializer::node() && { return NodeSpec::try_from(std::move(v_)); }

Result<std::optional<NodeSpec>> UndefinedDeserializer::opt_node() && {
  // Null has to be caught before the node parser sees it, because here it means an absent node and
  // not a malformed one.
  if (v_.is_null()) return std::optional<NodeSpec>();
  auto r = NodeSpec::try_from(std::move(v_));
  if (!r) return fail(std::move(r).error());
  return std::optional<NodeSpec>(std::move(*r));
}

Result<std::optional<RealNode>> UndefinedDeserializer::opt_real_node() && { return read::read_opt_real(std::move(v_)); }

Result<std::vector<NodeSpec>> UndefinedDeserializer::node_list() && {
  return hole_tolerant_list<NodeSpec>(
      std::move(v_), [](YamlValue item) { return NodeSpec::try_from(std::move(item)); },
      [](YamlValue v) { return read::read_node_list(std::move(v)); });
}

Result<std::vector<SymbolName>> UndefinedDeserializer::symbol_list() && {
  // Each element goes through symbol(), so a list of one plain name and one hole keeps two
  // entries, the second being kHoleSymbol, and the hole is recorded as a symbol and not as a list.
  return hole_tolerant_list<SymbolName>(
      std::move(v_), [](YamlValue item) { return UndefinedDeserializer(std::move(item)).symbol(); },
      [](YamlValue v) { return read::read_symbol_list(std::move(v)); });
}

Result<std::vector<MatchCase>> UndefinedDeserializer::case_list() && {
  return hole_tolerant_list<MatchCase>(
      std::move(v_), [](YamlValue item) { return UndefinedDeserializer(std::move(item)).match_case(); },
      [](YamlValue v) { return read::read_match_cases(std::move(v)); });
}

// Passing read_field_checked as the value policy carries hole tolerance into the fields of the
// case; the plain branch reads the case without it.
Result<MatchCase> UndefinedDeserializer::match_case() && {
  return std::move(*this).read_struct<MatchCase>(
      [](UndefinedMap pairs) { return read::read_case_body(std::move(pairs), read_field_checked); },
      [](YamlValue v) { return read::read_match_case(std::move(v)); });
}

Result<FieldValue> read_field_checked(FieldKind kind, YamlValue v) {
  switch (kind) {
    case FieldKind::Child:
    case FieldKind::OptChild:
    case FieldKind::Literal:
    // No demand is recorded here for these kinds; the value goes to the plain field reader as it
    // is.
    case FieldKind::Strategy: return read::read_field(kind, std::move(v));
    case FieldKind::ChildList: return checked_field_of(UndefinedDeserializer(std::move(v)).node_list());
    case FieldKind::Cases: return checked_field_of(UndefinedDeserializer(std::move(v)).case_list());
    case FieldKind::Count:
      // The explicit std::uint64_t makes the neutral value an unsigned count; a bare 1 would
      // deduce int.
      if (auto n = neutral_for_hole(v, RequiredType::Number, std::uint64_t{1})) return FieldValue(*n);
      return read::read_field(kind, std::move(v));
    case FieldKind::OptNumber:
      // For the optional kinds null means absent and is answered before the fallthrough, because
      // the required kind below would hand it to the plain reader.
      if (v.is_null()) return FieldValue(std::monostate{});
      [[fallthrough]];
    case FieldKind::Number: return checked_field_of(UndefinedDeserializer(std::move(v)).number());
    case FieldKind::OptText:
      if (v.is_null()) return FieldValue(std::monostate{});
      [[fallthrough]];
    case FieldKind::Text: return checked_field_of(UndefinedDeserializer(std::move(v)).text());
    case FieldKind::Symbol:
      if (v.is_null()) return FieldValue(std::monostate{});
      return checked_field_of(UndefinedDeserializer(std::move(v)).symbol());
    case FieldKind::Freq:
      if (v.is_null()) return FieldValue(std::monostate{});
      observe(v, RequiredType::Frequency);
      // The demand is already recorded above, so the placeholder cadence only lets the read
      // continue.
      if (is_hole_value(v)) return FieldValue(FreqToken{std::string(kHoleFreq)});
      return read::read_field(kind, std::move(v));
  }
  // Reached only when the kind matches none of the cases above.
  return fail("unreadable field kind");
}

Result<std::vector<SymbolName>> symbol_list_body(std::optional<YamlValue> body) {
  // An absent body becomes a null value, which is neither a hole nor a sequence, so the plain list
  // reader decides what it means.
  return UndefinedDeserializer(body ? std::move(*body) : YamlValue()).symbol_list();
}

}  // namespace kavora::spec::undefined
