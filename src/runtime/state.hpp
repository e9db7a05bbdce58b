#pragma once
// The node-state document convention: a node saves an object of its own
// fields with its children nested under their slot names; loading checks
// the object, loads children first and then fields, and prefixes failures
// with the slot ("field `lhs` > ...") or the field ("field `value`: ...").
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::runtime::state {

inline std::string not_an_object(const Json& j) {
  return fmt::format("expected a state object, got {}", json::compact(j));
}

inline const Json& null_json() {
  static const Json n(nullptr);
  return n;
}

// Non-finite floats. Nodes and kernels write a float as it is (save(x)),
// NaN and infinities included; the outermost save of a chain seals its
// document: every non-finite number becomes null, and its kind ("NaN",
// "inf" or "-inf") is recorded in the nearest enclosing object under
// "non_finite", keyed by its path from that object ("value", "window/3",
// "pairs/2/0"). The outermost load restores the recorded values before any
// node reads its document, so a state round-trips every float through text.
// A null without a record still reads as NaN (or as absent, see below).
inline constexpr const char* kNonFiniteKey = "non_finite";

// Replaces every non-finite number of `doc` by null and records its kind.
void seal_non_finite(Json& doc);
// The document sealed, for a saver that is not a chain (a concrete node
// saved on its own).
inline Json sealed(Json doc) {
  seal_non_finite(doc);
  return doc;
}
// A copy of `doc` with the recorded values put back and the records removed,
// or nothing when `doc` holds no record. A record that names a kind other
// than "NaN", "inf" or "-inf" fails with "field `non_finite`: invalid value:
// ..."; an entry whose path does not lead to a null is ignored.
Result<std::optional<Json>> restore_non_finite(const Json& doc);

// Counts the nesting of chain saves and loads on this thread, so that only
// the outermost one seals or restores.
class OutermostScope {
 public:
  OutermostScope() noexcept : outermost_(depth() == 0) { ++depth(); }
  ~OutermostScope() { --depth(); }
  OutermostScope(const OutermostScope&) = delete;
  OutermostScope& operator=(const OutermostScope&) = delete;
  bool outermost() const noexcept { return outermost_; }

 private:
  static int& depth() noexcept;
  bool outermost_;
};

// A save that seals its document when it is the outermost one on this
// thread, and a load that restores the records first when it is: what a
// chain, a strategy's state document and a portfolio's state do, so that
// the floats of their own fields round-trip as those of their nodes do.
template <class Save>
Json save_sealed(Save&& save) {
  OutermostScope scope;
  Json j = save();
  if (scope.outermost()) seal_non_finite(j);
  return j;
}
template <class Load>
Status load_restored(const Json& j, Load&& load) {
  OutermostScope scope;
  if (scope.outermost()) {
    auto restored = restore_non_finite(j);
    if (!restored) return fail(std::move(restored).error());
    if (*restored) return load(**restored);
  }
  return load(j);
}

// Field converters: JSON -> T, with the reader's messages. A non-finite
// float is kept as it is (see above); a null reads back as NaN.
template <class T>
struct Field;

template <>
struct Field<double> {
  static Json save(double x) { return Json(x); }
  static Result<double> load(const Json& j) { return json::to_f64_or_nan(j); }
};
template <>
struct Field<bool> {
  static Json save(bool b) { return Json(b); }
  static Result<bool> load(const Json& j) { return json::to_bool(j); }
};
template <>
struct Field<std::uint64_t> {
  static Json save(std::uint64_t n) { return Json(n); }
  static Result<std::uint64_t> load(const Json& j) { return json::to_u64(j); }
};
template <>
struct Field<std::int64_t> {
  static Json save(std::int64_t n) { return Json(n); }
  static Result<std::int64_t> load(const Json& j) { return json::to_i64(j); }
};
template <>
struct Field<std::string> {
  static Json save(const std::string& s) { return Json(s); }
  static Result<std::string> load(const Json& j) { return json::to_string(j); }
};
// An optional field: null is absent. (An optional float also reads a
// non-finite value saved without its record as absent.)
template <class T>
struct Field<std::optional<T>> {
  static Json save(const std::optional<T>& v) { return v ? Field<T>::save(*v) : Json(nullptr); }
  static Result<std::optional<T>> load(const Json& j) {
    if (j.is_null()) return std::optional<T>{};
    auto r = Field<T>::load(j);
    if (!r) return fail(std::move(r).error());
    return std::optional<T>{std::move(*r)};
  }
};

template <class T>
Json save(const T& v) {
  return Field<T>::save(v);
}

// Reads one node's document.
class Loader {
 public:
  // Fails with "expected a state object, got ..." unless doc is an object.
  static Result<Loader> open(const Json& doc) {
    if (!doc.is_object()) return fail(not_an_object(doc));
    return Loader(doc);
  }

  const Json& member(std::string_view key) const {
    auto it = doc_->find(std::string(key));
    return it == doc_->end() ? null_json() : *it;
  }

  // A child node in slot `slot`. A child without a state of its own (no
  // load_state) accepts anything.
  template <class C>
  Status child(std::string_view slot, C& c) const {
    if constexpr (requires { c.load_state(member(slot)); }) {
      auto r = c.load_state(member(slot));
      if (!r) return fail(fmt::format("field `{}` > {}", slot, r.error()));
    }
    return {};
  }

  // An own field.
  template <class T>
  Status field(std::string_view key, T& out) const {
    auto r = Field<T>::load(member(key));
    if (!r) return fail(fmt::format("field `{}`: {}", key, r.error()));
    out = std::move(*r);
    return {};
  }

  // A kernel saved under `key`: K::load_core(configured, value) -> Result<K>.
  template <class K>
  Status kernel(std::string_view key, K& k) const {
    auto r = K::load_core(k, member(key));
    if (!r) return fail(fmt::format("field `{}`: {}", key, r.error()));
    k = std::move(*r);
    return {};
  }

  // A saved parameter, compared rather than loaded: an absent or null entry
  // is not compared; any other must equal `configured` strictly as JSON
  // (3 differs from 3.0), else "field `key`: state was saved with ... but
  // this run is configured with ..." with both as compact JSON.
  Status param(std::string_view key, const Json& configured) const {
    const Json& saved = member(key);
    if (saved.is_null() || json::strict_equal(saved, configured)) return {};
    return fail(param_mismatch(key, saved, configured));
  }
  static std::string param_mismatch(std::string_view key, const Json& saved, const Json& configured) {
    return fmt::format(
        "field `{}`: state was saved with {} but this run is configured with {} — resuming continues the "
        "same strategy, so the document must not have changed",
        key, json::compact(saved), json::compact(configured));
  }

  const Json& doc() const noexcept { return *doc_; }

 private:
  explicit Loader(const Json& d) : doc_(&d) {}
  const Json* doc_;
};

// A float the state must hold: a missing key is the reader's type error for
// null; a null (a non-finite value, as saved) reads back as NaN.
inline Status required_float(const Loader& l, const char* key, double& out) {
  if (!l.doc().contains(key)) return fail(fmt::format("field `{}`: {}", key, json::invalid_type(Json(nullptr), "f64")));
  return l.field(key, out);
}

}  // namespace kavora::runtime::state
