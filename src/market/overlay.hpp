#pragma once
// Extra typed columns of a bar: the schema (ordered keys and types, shared
// and immutable, identified by object identity) and one bar's row.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace kavora::market {

enum class OverlayType : std::uint8_t { Real = 0, Bool = 1, Str = 2 };
const char* overlay_type_name(OverlayType t) noexcept;  // "Real", "Bool", "Str"

using SharedStr = std::shared_ptr<const std::string>;
inline SharedStr make_str(std::string_view s) { return std::make_shared<const std::string>(s); }

class OverlayValue {
 public:
  using Variant = std::variant<double, bool, SharedStr>;
  OverlayValue(double x) : v_(x) {}                // NOLINT
  OverlayValue(bool b) : v_(b) {}                  // NOLINT
  OverlayValue(SharedStr s) : v_(std::move(s)) {}  // NOLINT
  static OverlayValue str(std::string_view s) { return OverlayValue(make_str(s)); }

  OverlayType type() const noexcept { return static_cast<OverlayType>(v_.index()); }
  const double* real() const noexcept { return std::get_if<0>(&v_); }
  const bool* boolean() const noexcept { return std::get_if<1>(&v_); }
  const SharedStr* str() const noexcept { return std::get_if<2>(&v_); }
  const Variant& variant() const noexcept { return v_; }

  // Real(1.5), Bool(true), Str("abc")
  std::string debug() const;
  friend bool operator==(const OverlayValue& a, const OverlayValue& b) noexcept;

 private:
  Variant v_;
};

class Schema;
using SchemaPtr = std::shared_ptr<const Schema>;

class Schema {
 public:
  struct Column {
    std::string key;
    OverlayType type;
  };

  static SchemaPtr empty();

  std::optional<std::size_t> index_of(std::string_view key) const;
  std::optional<OverlayType> type_of_key(std::string_view key) const;
  std::vector<std::string> keys() const;
  const std::vector<Column>& columns() const noexcept { return columns_; }
  std::size_t size() const noexcept { return columns_.size(); }

 private:
  friend class SchemaBuilder;
  struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view k) const noexcept { return std::hash<std::string_view>{}(k); }
  };
  std::vector<Column> columns_;
  std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

class SchemaBuilder {
 public:
  SchemaBuilder() = default;
  // A column already present with the same type is left as it is; with
  // another type the builder stops.
  void add_typed(std::string_view key, OverlayType type);
  SchemaPtr finish() &&;
  const std::vector<Schema::Column>& columns() const noexcept { return s_.columns_; }
  std::optional<std::size_t> index_of(std::string_view key) const { return s_.index_of(key); }

 private:
  Schema s_;
};

using OverlaySlot = std::optional<OverlayValue>;

class OverlayInfo {
 public:
  // Stops unless values has one slot per column and every value its column's type.
  OverlayInfo(SchemaPtr schema, std::vector<OverlaySlot> values);
  OverlayInfo(SchemaPtr schema, std::vector<OverlayValue> values);
  // Slots already shared (e.g. held with other rows' in one block).
  OverlayInfo(SchemaPtr schema, std::shared_ptr<const std::vector<OverlaySlot>> values);

  const SchemaPtr& schema() const noexcept { return schema_; }
  const std::vector<OverlaySlot>& values() const noexcept { return *values_; }
  const OverlaySlot* slot(std::size_t i) const noexcept { return i < values_->size() ? &(*values_)[i] : nullptr; }
  const OverlayValue* get_by_key(std::string_view key) const;

  // [Some(Real(1.5)), None, Some(Str("x"))]
  std::string debug() const;

 private:
  SchemaPtr schema_;
  std::shared_ptr<const std::vector<OverlaySlot>> values_;
};

}  // namespace kavora::market
