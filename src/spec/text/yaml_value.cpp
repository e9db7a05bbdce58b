/*
 * Builds, compares, hashes and prints YAML values by switching on the kind and recursing into
 * sequences, mappings and tagged values. Equality and hash have to change together, because the
 * reader's duplicate-key check in large mappings finds candidates by hash and confirms them with
 * ==. The debug text comes from one recursive appender, which takes its number text from
 * yaml_number_text.
 */
#include "spec/text/yaml_value.hpp"

#include <cmath>
#include <functional>

#include "util/text.hpp"

namespace kavora::spec {

// Gives each integer a single representation: 5 is stored as UInt and -5 as Int. Since == compares
// kinds first, a 5 stored as Int would not equal a 5 stored as UInt.
YamlValue YamlValue::integer(std::int64_t i) {
  if (i >= 0) return uint(static_cast<std::uint64_t>(i));
  return YamlValue(Storage(std::in_place_index<3>, i));
}

YamlValue YamlValue::tagged(std::string tag, YamlValue value) {
  // The index must match the alternative's position in Storage and the value of Kind::Tagged,
  // since kind() is a plain cast of the variant index.
  return YamlValue(Storage(std::in_place_index<8>, YamlTagged{std::move(tag), Box<YamlValue>(std::move(value))}));
}

void YamlValue::wrong_kind() { stop("YAML value of another kind"); }

bool operator==(const YamlValue& a, const YamlValue& b) {
  // UInt 1 and Float 1.0 therefore differ. Past this test both sides share a kind, so the
  // accessors below cannot stop.
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.kind()) {
    case YamlValue::Kind::Null: return true;
    case YamlValue::Kind::Bool: return a.as_bool() == b.as_bool();
    case YamlValue::Kind::UInt: return a.as_uint() == b.as_uint();
    case YamlValue::Kind::Int: return a.as_int() == b.as_int();
    case YamlValue::Kind::Float: return a.as_float() == b.as_float();
    case YamlValue::Kind::String: return a.as_string() == b.as_string();
    case YamlValue::Kind::Sequence: {
      const auto& x = a.as_sequence();
      const auto& y = b.as_sequence();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i] == y[i])) return false;
      return true;
    }
    case YamlValue::Kind::Mapping: {
      const auto& x = a.as_mapping();
      const auto& y = b.as_mapping();
      if (x.size() != y.size()) return false;
      // Entries are compared by position, so {a: 1, b: 2} does not equal {b: 2, a: 1}.
      for (std::size_t i = 0; i < x.size(); ++i)
        if (!(x[i].key == y[i].key) || !(x[i].value == y[i].value)) return false;
      return true;
    }
    case YamlValue::Kind::Tagged:
      return a.as_tagged().tag == b.as_tagged().tag && *a.as_tagged().value == *b.as_tagged().value;
  }
  return false;
}

namespace {

// Depends on order, as the running hash is shifted into the sum. A zero x still changes a zero h,
// through the added constant.
std::size_t mix(std::size_t h, std::size_t x) noexcept { return h ^ (x + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2)); }

}  // namespace

std::size_t yaml_hash(const YamlValue& v) noexcept {
  // Seeding with the kind keeps empty values apart: null hashes to 0, an empty sequence to 6, an
  // empty mapping to 7.
  std::size_t h = static_cast<std::size_t>(v.kind());
  switch (v.kind()) {
    case YamlValue::Kind::Null: break;
    case YamlValue::Kind::Bool: h = mix(h, v.as_bool()); break;
    case YamlValue::Kind::UInt: h = mix(h, std::hash<std::uint64_t>{}(v.as_uint())); break;
    case YamlValue::Kind::Int: h = mix(h, std::hash<std::int64_t>{}(v.as_int())); break;
    case YamlValue::Kind::Float: {
      const double x = v.as_float();
      h = mix(h, x == 0.0 ? 0 : std::hash<double>{}(x));  // 0.0 == -0.0
      break;
    }
    case YamlValue::Kind::String: h = mix(h, std::hash<std::string_view>{}(v.as_string())); break;
    case YamlValue::Kind::Sequence:
      for (const auto& e : v.as_sequence()) h = mix(h, yaml_hash(e));
      break;
    case YamlValue::Kind::Mapping:
      // Mixes in entry order, key before value, matching the positional comparison in ==.
      for (const auto& e : v.as_mapping()) h = mix(mix(h, yaml_hash(e.key)), yaml_hash(e.value));
      break;
    case YamlValue::Kind::Tagged:
      h = mix(mix(h, std::hash<std::string_view>{}(v.as_tagged().tag)), yaml_hash(*v.as_tagged().value));
      break;
  }
  return h;
}

std::string yaml_number_text(const YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::UInt: return std::to_string(v.as_uint());
    case YamlValue::Kind::Int: return std::to_string(v.as_int());
    case YamlValue::Kind::Float: {
      const double x = v.as_float();
      // NaN and the infinities are handled first because JSON has no number form for them.
      if (std::isnan(x)) return ".nan";
      if (std::isinf(x)) return x > 0 ? ".inf" : "-.inf";
      return text::json_float(x);
    }
    default: stop("yaml_number_text of a value that is no number");
  }
}

namespace {

// Appends to the caller's string, so nested values share one buffer. {a: [1, -2]} gives Mapping
// {String("a"): Sequence [Number(1), Number(-2)]}. Recursion goes as deep as the value nests.
void debug_into(const YamlValue& v, std::string& out) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: out += "Null"; return;
    case YamlValue::Kind::Bool: out += v.as_bool() ? "Bool(true)" : "Bool(false)"; return;
    case YamlValue::Kind::UInt:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
      out += "Number(";
      out += yaml_number_text(v);
      out += ')';
      return;
    case YamlValue::Kind::String:
      out += "String(";
      out += text::debug_str(v.as_string());
      out += ')';
      return;
    case YamlValue::Kind::Sequence: {
      out += "Sequence [";
      bool first = true;
      for (const auto& e : v.as_sequence()) {
        if (!first) out += ", ";
        first = false;
        debug_into(e, out);
      }
      out += ']';
      return;
    }
    case YamlValue::Kind::Mapping: {
      out += "Mapping {";
      bool first = true;
      for (const auto& e : v.as_mapping()) {
        if (!first) out += ", ";
        first = false;
        debug_into(e.key, out);
        out += ": ";
        debug_into(e.value, out);
      }
      out += '}';
      return;
    }
    case YamlValue::Kind::Tagged:
      out += "TaggedValue { tag: ";
      // The tag goes out raw, without the quoting that strings get.
      out += v.as_tagged().tag;
      out += ", value: ";
      debug_into(*v.as_tagged().value, out);
      out += " }";
      return;
  }
}

}  // namespace

std::string yaml_debug(const YamlValue& v) {
  std::string out;
  debug_into(v, out);
  return out;
}

}  // namespace kavora::spec
