/*
 * Reads, writes and compares JSON values and words the errors for values of the wrong shape. Text
 * passes a nesting check before the library parses it, and parse_unique_keys also watches the
 * parse for repeated names. The to_ functions, read_variant and Record then take typed values out
 * of the parsed tree, returning an error built by the invalid_ and missing_ helpers instead of
 * throwing. Several of them hand back pointers into the tree they were given, so that tree must
 * outlive the result and stay unchanged.
 */
#include "util/json.hpp"
#include "util/json_depth.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "util/text.hpp"
#include "util/unicode.hpp"

namespace kavora::json {

namespace {

// Decodes one character at a time so that invalid UTF-8 can be replaced on the way; decode moves i
// past what it read.
void write_string(std::string& out, std::string_view s) {
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t at = i;
    bool valid = true;
    const char32_t c = unicode::decode(s, i, valid);
    if (!valid) {
      out += "\xEF\xBF\xBD";  // U+FFFD
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.append(s.substr(at, i - at));
        }
    }
  }
  out.push_back('"');
}

// Calls itself for each nested value, so the stack grows with the depth of the tree. Members come
// out in the order the object iterates them, with no spaces between tokens.
void write_compact(std::string& out, const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: out += "null"; return;
    case Json::value_t::boolean: out += j.get<bool>() ? "true" : "false"; return;
    case Json::value_t::number_integer: out += std::to_string(j.get<std::int64_t>()); return;
    case Json::value_t::number_unsigned: out += std::to_string(j.get<std::uint64_t>()); return;
    case Json::value_t::number_float: out += text::json_float(j.get<double>()); return;
    case Json::value_t::string: write_string(out, j.get_ref<const std::string&>()); return;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : j) {
        if (!first) out.push_back(',');
        first = false;
        write_compact(out, e);
      }
      out.push_back(']');
      return;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [k, v] : j.items()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, k);
        out.push_back(':');
        write_compact(out, v);
      }
      out.push_back('}');
      return;
    }
    // Kinds with no JSON text of their own, such as binary, are written as null.
    default: out += "null"; return;
  }
}

}  // namespace

std::string compact(const Json& j) {
  std::string out;
  write_compact(out, j);
  return out;
}

// Finds the first bracket that goes past the limit by scanning the bytes, without building
// anything or checking the syntax. The column counts bytes since the last newline, so a character
// of several bytes moves it by more than one.
std::optional<TextPos> too_deep_at(std::string_view text, std::size_t limit) {
  TextPos at;
  std::size_t depth = 0;
  bool in_string = false, escaped = false;
  for (const char c : text) {
    ++at.column;
    if (c == '\n') {
      ++at.line;
      at.column = 0;
    }
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > limit) return at;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return std::nullopt;
}

Status check_depth(std::string_view text, std::size_t limit) {
  if (const auto at = too_deep_at(text, limit))
    return fail(fmt::format("nesting deeper than {} levels at line {} column {}", limit, at->line, at->column));
  return {};
}

Result<Json> parse(std::string_view text) {
  // Comes before the parse so that text nested too deeply is refused before a tree is built from
  // it.
  KAVORA_TRY(check_depth(text));
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

Result<Json> parse_unique_keys(std::string_view text) { return parse_unique_keys(text, kMaxDepth); }

Result<Json> parse_unique_keys(std::string_view text, std::size_t max_depth) {
  KAVORA_TRY(check_depth(text, max_depth));
  // One set of names for each object now open, innermost last, so a name may recur at another
  // level: {"a":{"a":1}} passes and {"a":1,"a":2} does not.
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> repeated;
  const Json::parser_callback_t watch = [&](int, Json::parse_event_t event, Json& parsed) {
    switch (event) {
      case Json::parse_event_t::object_start: open_objects.emplace_back(); break;
      case Json::parse_event_t::object_end:
        if (!open_objects.empty()) open_objects.pop_back();
        break;
      case Json::parse_event_t::key:
        // insert reports false for a name already in the set. The first repeat is the one kept for
        // the message.
        if (!repeated && !open_objects.empty() &&
            !open_objects.back().insert(parsed.get_ref<const std::string&>()).second)
          repeated = parsed.get<std::string>();
        break;
      default: break;
    }
    // Keeps every value; a repeat is only noted here and reported after the parse, so a syntax
    // error anywhere in the text takes precedence.
    return true;
  };
  try {
    Json j = Json::parse(text.begin(), text.end(), watch);
    if (repeated) return fail(duplicate_field(*repeated));
    return j;
  } catch (const Json::exception& e) {
    return fail(e.what());
  }
}

// Equality that keeps integers and floats apart: 1 and 1.0 differ, at any depth, while a signed 1
// and an unsigned 1 are equal.
bool strict_equal(const Json& a, const Json& b) {
  const bool ai = a.is_number_integer(), bi = b.is_number_integer();
  const bool af = a.is_number_float(), bf = b.is_number_float();
  if (ai != bi || af != bf) return false;
  if (ai) {
    // signed and unsigned integers of the same value are the same number
    if (a.is_number_unsigned() && b.is_number_unsigned()) return a.get<std::uint64_t>() == b.get<std::uint64_t>();
    if (a.is_number_unsigned() || b.is_number_unsigned()) {
      const Json& u = a.is_number_unsigned() ? a : b;
      const Json& s = a.is_number_unsigned() ? b : a;
      auto sv = s.get<std::int64_t>();
      // The sign is tested before the cast, since -1 would otherwise turn into the largest
      // unsigned value and match it.
      return sv >= 0 && static_cast<std::uint64_t>(sv) == u.get<std::uint64_t>();
    }
    return a.get<std::int64_t>() == b.get<std::int64_t>();
  }
  // Follows floating-point rules: NaN differs from itself, and 0.0 equals -0.0.
  if (af) return a.get<double>() == b.get<double>();
  if (a.type() != b.type()) return false;
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
      if (!strict_equal(a[i], b[i])) return false;
    return true;
  }
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    // The sizes match, so one end test serves both iterators. Members are compared in pairs in
    // iteration order.
    for (; ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !strict_equal(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

// Names a found value for an error message. Scalars are shown with their value, while arrays and
// objects give only their kind, which keeps the message short for a large tree.
std::string describe(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", j.get<bool>() ? "true" : "false");
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", j.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", j.get<std::int64_t>());
    case Json::value_t::number_float: {
      std::string t = text::plain_float(j.get<double>());
      // A whole float gets a decimal part so that the message cannot be mistaken for one about an
      // integer. Infinities and NaN are left as they are.
      if (t.find('.') == std::string::npos && std::isfinite(j.get<double>())) t += ".0";
      return fmt::format("floating point `{}`", t);
    }
    case Json::value_t::string: return "string " + text::debug_str(j.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(found), expected);
}
std::string invalid_value(const Json& found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", describe(found), expected);
}
std::string invalid_length(std::size_t n, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", n, expected);
}
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string record_length_expectation(std::string_view name, std::size_t fields) {
  return fmt::format("struct {} with {} elements", name, fields);
}

// For callers that have a description in words but no JSON value to pass to describe, as in
// newtype_content.
std::string invalid_type_text(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

// The wording follows the number of names: one stands alone, two are joined by "or", and three or
// more become a list after "one of".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names) {
  std::string list;
  if (names.empty()) {
    list = "there are no variants";
  } else if (names.size() == 1) {
    list = fmt::format("`{}`", names[0]);
  } else if (names.size() == 2) {
    list = fmt::format("`{}` or `{}`", names[0], names[1]);
  } else {
    list = "one of ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (i) list += ", ";
      list += fmt::format("`{}`", names[i]);
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", name, list);
}

// Accepts a bare string, which leaves the content null, or an object with one member, whose key is
// the name and whose value is the content. The result carries the position in names, so the order
// of that list matters to the caller.
Result<Variant> read_variant(const Json& j, std::span<const std::string_view> names) {
  const std::string* name = nullptr;
  const Json* content = nullptr;
  if (j.is_string()) {
    name = &j.get_ref<const std::string&>();
  } else if (j.is_object()) {
    // An empty object names no variant and one with two members is ambiguous, so both are refused.
    if (j.size() != 1) return fail(invalid_value(j, "map with a single key"));
    auto it = j.begin();
    name = &it.key();
    content = &it.value();
  } else {
    return fail(invalid_type(j, "string or map"));
  }
  for (std::size_t i = 0; i < names.size(); ++i)
    if (names[i] == *name) return Variant{i, content};
  return fail(unknown_variant(*name, names));
}

// A variant without data may be written as a bare name or with an explicit null; other content is
// an error.
Status unit_content(const Variant& v) {
  if (v.content == nullptr || v.content->is_null()) return {};
  return fail(invalid_type(*v.content, "unit"));
}

Result<const Json*> newtype_content(const Variant& v) {
  // A bare name carries no content, whereas an explicit null does and is handed on for the caller
  // to judge.
  if (v.content == nullptr) return fail(invalid_type_text("unit variant", "newtype variant"));
  return v.content;
}

// JSON has no NaN or infinity, so both become null. to_f64_or_nan reads that null as NaN, which
// means an infinity does not survive the round trip.
Json from_f64(double x) { return std::isfinite(x) ? Json(x) : Json(nullptr); }
Json from_opt_f64(const std::optional<double>& x) { return x ? from_f64(*x) : Json(nullptr); }

// Takes integers as well as floats. An integer beyond 2^53 may be rounded to the nearest double.
Result<double> to_f64(const Json& j) {
  if (j.is_number_float()) return j.get<double>();
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>());
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>());
  return fail(invalid_type(j, "f64"));
}

Result<double> to_f64_or_nan(const Json& j) {
  if (j.is_null()) return std::nan("");
  return to_f64(j);
}

Result<std::optional<double>> to_opt_f64(const Json& j) {
  // Here null means absent, not NaN as in to_f64_or_nan.
  if (j.is_null()) return std::optional<double>{};
  auto r = to_f64(j);
  if (!r) return fail(std::move(r).error());
  return std::optional<double>{*r};
}

Result<std::uint64_t> to_u64(const Json& j) {
  // Unsigned values are taken first because is_number_integer is true for them too; what reaches
  // the next test is signed.
  if (j.is_number_unsigned()) return j.get<std::uint64_t>();
  if (j.is_number_integer()) {
    auto v = j.get<std::int64_t>();
    if (v < 0) return fail(invalid_value(j, "u64"));
    return static_cast<std::uint64_t>(v);
  }
  return fail(invalid_type(j, "u64"));
}

Result<std::int64_t> to_i64(const Json& j) {
  if (j.is_number_integer() && !j.is_number_unsigned()) return j.get<std::int64_t>();
  if (j.is_number_unsigned()) {
    auto v = j.get<std::uint64_t>();
    // Compared as unsigned, before the cast: 2^63 is one past the largest int64 and is refused.
    if (v > static_cast<std::uint64_t>(INT64_MAX)) return fail(invalid_value(j, "i64"));
    return static_cast<std::int64_t>(v);
  }
  return fail(invalid_type(j, "i64"));
}

Result<bool> to_bool(const Json& j) {
  if (j.is_boolean()) return j.get<bool>();
  return fail(invalid_type(j, "a boolean"));
}

Result<std::string> to_string(const Json& j) {
  if (j.is_string()) return j.get<std::string>();
  return fail(invalid_type(j, "a string"));
}

Result<const Json::array_t*> to_array(const Json& j) {
  if (j.is_array()) return &j.get_ref<const Json::array_t&>();
  return fail(invalid_type(j, "a sequence"));
}

Result<const Json::array_t*> to_tuple(const Json& j, std::size_t n) {
  const std::string expected = fmt::format("a tuple of size {}", n);
  if (!j.is_array()) return fail(invalid_type(j, expected));
  // Too few and too many elements are told apart, because only the first message names the size
  // that was expected.
  if (j.size() < n) return fail(invalid_length(j.size(), expected));
  if (j.size() > n) return fail(invalid_length(j.size(), "fewer elements in array"));
  return &j.get_ref<const Json::array_t&>();
}

// Reads a record from an object, by field name, or from an array, by position in fields. values_
// runs parallel to fields_ and holds pointers into j. The field names are kept as views, so their
// text must outlive the Record.
Result<Record> Record::open(const Json& j, std::string_view name, std::vector<std::string_view> fields) {
  Record r;
  r.fields_ = std::move(fields);
  r.values_.assign(r.fields_.size(), nullptr);
  if (j.is_object()) {
    for (std::size_t i = 0; i < r.fields_.size(); ++i) {
      auto it = j.find(std::string(r.fields_[i]));
      // A field not found keeps its null pointer for require to report, and members of the object
      // that are not in fields are ignored.
      if (it != j.end()) r.values_[i] = &*it;
    }
    return r;
  }
  if (j.is_array()) {
    r.array_form_ = true;
    const std::size_t n = j.size();
    // With no names to go by, the array must hold exactly one element for each field; nothing can
    // be left out as it can in the object form.
    if (n < r.fields_.size()) return fail(invalid_length(n, record_length_expectation(name, r.fields_.size())));
    if (n > r.fields_.size()) return fail(invalid_length(n, "fewer elements in array"));
    for (std::size_t i = 0; i < n; ++i) r.values_[i] = &j[i];
    return r;
  }
  return fail(invalid_type(j, fmt::format("struct {}", name)));
}

// i is a position in the list given to open and must be below its length, as it is not checked. A
// field present with a JSON null counts as present.
Result<const Json*> Record::require(std::size_t i) const {
  if (values_[i] == nullptr) return fail(missing_field(fields_[i]));
  return values_[i];
}

}  // namespace kavora::json
