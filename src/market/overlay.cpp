/*
 * Builds column schemas and holds each bar's row against one. SchemaBuilder gathers the columns
 * and finish moves them into a shared immutable Schema. The OverlayInfo constructors all end in
 * the one taking shared slots, which stops on a wrong length or type, so a position found in the
 * schema's index is also the slot's position in the row.
 */
#include "market/overlay.hpp"

#include <fmt/format.h>

#include "util/stop.hpp"
#include "util/text.hpp"

namespace kavora::market {

const char* overlay_type_name(OverlayType t) noexcept {
  switch (t) {
    case OverlayType::Real: return "Real";
    case OverlayType::Bool: return "Bool";
    case OverlayType::Str: return "Str";
  }
  return "?";
}

std::string OverlayValue::debug() const {
  switch (v_.index()) {
    case 0: return "Real(" + text::debug_float(std::get<0>(v_)) + ")";
    case 1: return std::get<1>(v_) ? "Bool(true)" : "Bool(false)";
    default: return "Str(" + text::debug_str(*std::get<2>(v_)) + ")";
  }
}

// Values of different types are unequal, so Real(1.0) is not Bool(true). Strings compare by text,
// not by pointer, and a NaN Real is unequal even to itself.
bool operator==(const OverlayValue& a, const OverlayValue& b) noexcept {
  if (a.v_.index() != b.v_.index()) return false;
  switch (a.v_.index()) {
    case 0: return std::get<0>(a.v_) == std::get<0>(b.v_);
    case 1: return std::get<1>(a.v_) == std::get<1>(b.v_);
    default: return *std::get<2>(a.v_) == *std::get<2>(b.v_);
  }
}

namespace {
[[noreturn]] void assert_eq_failed(const std::string& msg, const std::string& left, const std::string& right) {
  stop(fmt::format("assertion `left == right` failed: {}\n  left: {}\n right: {}", msg, left, right));
}
}  // namespace

SchemaPtr Schema::empty() {
  // Made on the first call and shared by later ones, so schemas taken from here are identical by
  // pointer; one finished from a builder without columns is another object.
  static const SchemaPtr e = std::make_shared<const Schema>();
  return e;
}

std::optional<std::size_t> Schema::index_of(std::string_view key) const {
  auto it = index_.find(key);
  if (it == index_.end()) return std::nullopt;
  return it->second;
}

std::optional<OverlayType> Schema::type_of_key(std::string_view key) const {
  auto i = index_of(key);
  if (!i) return std::nullopt;
  return columns_[*i].type;
}

std::vector<std::string> Schema::keys() const {
  std::vector<std::string> out;
  out.reserve(columns_.size());
  for (const auto& c : columns_) out.push_back(c.key);
  return out;
}

void SchemaBuilder::add_typed(std::string_view key, OverlayType type) {
  if (auto i = s_.index_of(key)) {
    OverlayType existing = s_.columns_[*i].type;
    if (existing != type)
      assert_eq_failed(fmt::format("column {} was already registered as {}; cannot re-register as {}",
                                   text::debug_str(key), overlay_type_name(existing), overlay_type_name(type)),
                       overlay_type_name(existing), overlay_type_name(type));
    return;
  }
  // The size before push_back is the position the new column will get: 0 for the first, 1 for the
  // second. Swapping these two lines would leave every index one too high.
  s_.index_.emplace(std::string(key), s_.columns_.size());
  s_.columns_.push_back({std::string(key), type});
}

// Moves the columns out, hence the call on an rvalue only; the builder should not be used
// afterwards.
SchemaPtr SchemaBuilder::finish() && { return std::make_shared<const Schema>(std::move(s_)); }

OverlayInfo::OverlayInfo(SchemaPtr schema, std::vector<OverlaySlot> values)
    : OverlayInfo(std::move(schema), std::make_shared<const std::vector<OverlaySlot>>(std::move(values))) {}

// Both pointers must be non-null, as they are dereferenced at once.
OverlayInfo::OverlayInfo(SchemaPtr schema, std::shared_ptr<const std::vector<OverlaySlot>> values)
    : schema_(std::move(schema)), values_(std::move(values)) {
  const auto& v = *values_;
  if (v.size() != schema_->size())
    assert_eq_failed(fmt::format("overlay values length ({}) must match schema length ({})", v.size(), schema_->size()),
                     std::to_string(v.size()), std::to_string(schema_->size()));
  for (std::size_t i = 0; i < v.size(); ++i) {
    // An empty slot fits a column of any type. type() is the variant's index cast to OverlayType,
    // so the enumerators must stay in the order of the variant's alternatives.
    if (v[i] && v[i]->type() != schema_->columns()[i].type) {
      const char* decl = overlay_type_name(schema_->columns()[i].type);
      const char* got = overlay_type_name(v[i]->type());
      assert_eq_failed(fmt::format("overlay value at index {} has type {}, schema declared {}", i, got, decl), decl,
                       got);
    }
  }
}

OverlayInfo::OverlayInfo(SchemaPtr schema, std::vector<OverlayValue> values)
    : OverlayInfo(std::move(schema), [&] {
        // Every slot made here is filled; a row with missing values needs the slot constructor.
        std::vector<OverlaySlot> slots;
        slots.reserve(values.size());
        for (auto& v : values) slots.emplace_back(std::move(v));
        return slots;
      }()) {}

const OverlayValue* OverlayInfo::get_by_key(std::string_view key) const {
  auto i = schema_->index_of(key);
  // An unknown key and an empty slot both give null. The pointer leads into the shared slots and
  // lasts only as long as something holds them.
  if (!i || *i >= values_->size()) return nullptr;
  const auto& s = (*values_)[*i];
  return s ? &*s : nullptr;
}

std::string OverlayInfo::debug() const {
  std::string out = "[";
  for (std::size_t i = 0; i < values_->size(); ++i) {
    if (i) out += ", ";
    const auto& s = (*values_)[i];
    out += s ? text::some(s->debug()) : "None";
  }
  out += "]";
  return out;
}

}  // namespace kavora::market
