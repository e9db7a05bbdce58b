#pragma once
// One YAML document as the reader gives it: null, boolean, number (an
// unsigned integer, a negative integer or a float, infinities and NaN
// included), string, sequence, mapping (entries in document order, keys of
// any kind) and tagged value (the tag text as written, "!sma", and one value;
// a tag without a body holds null).
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "spec/box.hpp"

namespace kavora::spec {

class YamlValue;

struct YamlEntry;
using YamlSequence = std::vector<YamlValue>;
using YamlMapping = std::vector<YamlEntry>;

struct YamlTagged {
  std::string tag;  // as written, with its "!"
  Box<YamlValue> value;
};

class YamlValue {
  using Storage = std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, YamlSequence,
                               YamlMapping, YamlTagged>;

 public:
  enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Sequence, Mapping, Tagged };

  YamlValue() = default;  // null
  static YamlValue boolean(bool b);
  static YamlValue uint(std::uint64_t u);
  // A negative integer; a non-negative one becomes an unsigned integer.
  static YamlValue integer(std::int64_t i);
  static YamlValue number(double x);
  static YamlValue string(std::string s);
  static YamlValue sequence();  // empty
  static YamlValue sequence(YamlSequence s);
  static YamlValue mapping();  // empty
  static YamlValue mapping(YamlMapping m);
  static YamlValue tagged(std::string tag, YamlValue value);

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_sequence() const noexcept { return kind() == Kind::Sequence; }
  bool is_mapping() const noexcept { return kind() == Kind::Mapping; }
  bool is_tagged() const noexcept { return kind() == Kind::Tagged; }

  // Accessors; each stops when the value is of another kind.
  bool as_bool() const { return get<1>(); }
  std::uint64_t as_uint() const { return get<2>(); }
  std::int64_t as_int() const { return get<3>(); }
  double as_float() const { return get<4>(); }
  const std::string& as_string() const { return get<5>(); }
  std::string& as_string() { return get<5>(); }
  const YamlSequence& as_sequence() const { return get<6>(); }
  YamlSequence& as_sequence() { return get<6>(); }
  const YamlMapping& as_mapping() const { return get<7>(); }
  YamlMapping& as_mapping() { return get<7>(); }
  const YamlTagged& as_tagged() const { return get<8>(); }
  YamlTagged& as_tagged() { return get<8>(); }

  // Structural equality: same kind and same contents (tags compared as
  // text, floats with ==, so NaN equals nothing).
  friend bool operator==(const YamlValue& a, const YamlValue& b);

 private:
  explicit YamlValue(Storage v);
  template <std::size_t I>
  const std::variant_alternative_t<I, Storage>& get() const {
    if (v_.index() != I) wrong_kind();
    return *std::get_if<I>(&v_);
  }
  template <std::size_t I>
  std::variant_alternative_t<I, Storage>& get() {
    if (v_.index() != I) wrong_kind();
    return *std::get_if<I>(&v_);
  }
  [[noreturn]] static void wrong_kind();

  Storage v_;
};

struct YamlEntry {
  YamlEntry() = default;
  YamlEntry(YamlValue&& k, YamlValue&& v) : key(std::move(k)), value(std::move(v)) {}
  YamlValue key;
  YamlValue value;
};

// (Defined here, where a mapping's entry type is complete.)
inline YamlValue::YamlValue(Storage v) : v_(std::move(v)) {}
inline YamlValue YamlValue::boolean(bool b) { return YamlValue(Storage(std::in_place_index<1>, b)); }
inline YamlValue YamlValue::uint(std::uint64_t u) { return YamlValue(Storage(std::in_place_index<2>, u)); }
inline YamlValue YamlValue::number(double x) { return YamlValue(Storage(std::in_place_index<4>, x)); }
inline YamlValue YamlValue::string(std::string s) { return YamlValue(Storage(std::in_place_index<5>, std::move(s))); }
inline YamlValue YamlValue::sequence(YamlSequence s) {
  return YamlValue(Storage(std::in_place_index<6>, std::move(s)));
}
inline YamlValue YamlValue::mapping(YamlMapping m) { return YamlValue(Storage(std::in_place_index<7>, std::move(m))); }
inline YamlValue YamlValue::sequence() { return sequence(YamlSequence{}); }
inline YamlValue YamlValue::mapping() { return mapping(YamlMapping{}); }

// A hash consistent with ==.
std::size_t yaml_hash(const YamlValue& v) noexcept;

// The fixed debug form of a YAML value, used where messages show a value
// whole: Null, Bool(true), Number(3), Number(-2), Number(1.5), Number(.inf),
// String("x"), Sequence [..], Mapping {k: v, ..},
// TaggedValue { tag: !x, value: .. }.
std::string yaml_debug(const YamlValue& v);

// The reader's own text of a number: integers in decimal, floats in the
// JSON float form, .inf, -.inf and .nan.
std::string yaml_number_text(const YamlValue& v);

}  // namespace kavora::spec
