/*
 * Converts between YAML values and the JSON tree form, recursively in both directions. Going to
 * JSON, the source is consumed part by part and a failure is thrown as Failed, which yaml_to_json
 * turns into an Error, so the exception does not leave this code. Going to YAML, the source is
 * only read, and a depth counter stops the recursion with a false result that json_to_yaml turns
 * into a message. The trip is not symmetric: a tagged value becomes a one-entry object, which
 * comes back as a plain mapping.
 */
#include "spec/text/convert.hpp"

#include <fmt/format.h>

#include <cmath>

#include "util/text.hpp"

namespace kavora::spec::convert {

// Only one mark is removed: "!slot" gives "slot" and "!!x" gives "!x".
std::string_view tag_name(std::string_view tag) {
  if (tag.size() > 1 && tag[0] == '!') return tag.substr(1);
  return tag;
}

// A string key is moved out, so the key must not be used again after a success. When the result is
// nullopt the key is untouched, which lets convert still print it in its error.
std::optional<std::string> key_text(YamlValue& key) {
  switch (key.kind()) {
    case YamlValue::Kind::String: return std::move(key.as_string());
    case YamlValue::Kind::Bool: return std::string(key.as_bool() ? "true" : "false");
    case YamlValue::Kind::UInt:
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float: return yaml_number_text(key);
    default: return std::nullopt;
  }
}

namespace {

// Thrown from any depth of convert, so the recursion needs no error check at each level.
struct Failed {
  std::string message;
};

Json convert(YamlValue& v) {
  switch (v.kind()) {
    case YamlValue::Kind::Null: return Json();
    case YamlValue::Kind::Bool: return Json(v.as_bool());
    case YamlValue::Kind::UInt: return Json(v.as_uint());
    case YamlValue::Kind::Int: return Json(v.as_int());
    case YamlValue::Kind::Float: {
      const double x = v.as_float();
      if (!std::isfinite(x))
        throw Failed{fmt::format("non-finite number `{}` is not representable in JSON", text::plain_float(x))};
      return Json(x);
    }
    case YamlValue::Kind::String: return Json(std::move(v.as_string()));
    case YamlValue::Kind::Sequence: {
      auto& seq = v.as_sequence();
      Json out = Json::array();
      // Working on the underlying array allows the reserve, so long sequences do not reallocate as
      // they grow.
      auto& arr = out.get_ref<Json::array_t&>();
      arr.reserve(seq.size());
      for (auto& e : seq) {
        arr.push_back(convert(e));
        e = YamlValue();  // release the converted part at once
      }
      return out;
    }
    case YamlValue::Kind::Mapping: {
      Json out = Json::object();
      auto& obj = out.get_ref<Json::object_t&>();
      for (auto& e : v.as_mapping()) {
        auto key = key_text(e.key);
        if (!key) throw Failed{fmt::format("unsupported non-scalar mapping key: {}", yaml_debug(e.key))};
        // Assigns rather than emplaces, so that a later key with the same text replaces the
        // earlier one.
        obj.insert_or_assign(std::move(*key), convert(e.value));
        e.value = YamlValue();
      }
      return out;
    }
    case YamlValue::Kind::Tagged: {
      auto& t = v.as_tagged();
      Json out = Json::object();
      out.get_ref<Json::object_t&>().emplace(std::string(tag_name(t.tag)), convert(*t.value));
      return out;
    }
  }
  return Json();
}

// The tree form as a YAML value; false when it nests too deep.
bool to_yaml(const Json& j, int depth, YamlValue& out) {
  switch (j.type()) {
    case Json::value_t::boolean: out = YamlValue::boolean(j.get<bool>()); return true;
    case Json::value_t::number_unsigned: out = YamlValue::uint(j.get<std::uint64_t>()); return true;
    case Json::value_t::number_integer: out = YamlValue::integer(j.get<std::int64_t>()); return true;
    case Json::value_t::number_float: out = YamlValue::number(j.get<double>()); return true;
    case Json::value_t::string: out = YamlValue::string(j.get<std::string>()); return true;
    case Json::value_t::array: {
      // The root has depth 0, so 1024 nested containers pass and the next one is refused. Scalars
      // do not count, because only arrays and objects are tested.
      if (depth >= kMaxTreeDepth) return false;
      // Sized up front so that each element is converted directly into its slot.
      YamlSequence seq(j.size());
      for (std::size_t i = 0; i < seq.size(); ++i)
        if (!to_yaml(j[i], depth + 1, seq[i])) return false;
      out = YamlValue::sequence(std::move(seq));
      return true;
    }
    case Json::value_t::object: {
      if (depth >= kMaxTreeDepth) return false;
      YamlMapping m;
      m.reserve(j.size());
      for (auto it = j.begin(); it != j.end(); ++it) {
        YamlValue v;
        if (!to_yaml(*it, depth + 1, v)) return false;
        m.emplace_back(YamlValue::string(it.key()), std::move(v));
      }
      out = YamlValue::mapping(std::move(m));
      return true;
    }
    // Null lands here, as does any JSON kind not listed above.
    default: out = YamlValue(); return true;
  }
}

}  // namespace

Result<YamlValue, std::string> json_to_yaml(const Json& j) {
  YamlValue out;
  if (!to_yaml(j, 0, out)) return fail(fmt::format("tree nests deeper than {} levels", kMaxTreeDepth));
  return out;
}

Result<Json, Error> yaml_to_json(YamlValue v) {
  try {
    return convert(v);
  } catch (Failed& f) {
    return Err<Error>{Error(std::move(f.message))};
  }
}

}  // namespace kavora::spec::convert
