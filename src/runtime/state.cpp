/*
 * Rewrites JSON state so that NaN and infinities survive text, which has no number for them.
 * Sealing walks the document in place, puts null where such a number stood and gathers the kinds
 * into one record per enclosing object. Restoring works on a copy: an object's members are
 * restored first, then its record is applied and left out. The per-thread depth kept at the end
 * tells the header's save and load wrappers which call is the outermost and so has to do this
 * work.
 */
#include "runtime/state.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <string>

#include "runtime/depth.hpp"

namespace kavora::runtime::state {

namespace {

// Expects a non-finite x; any finite value would be labelled as an infinity.
const char* non_finite_kind(double x) noexcept {
  if (std::isnan(x)) return "NaN";
  return x > 0 ? "inf" : "-inf";
}

void seal_object(Json& obj);

// Seals `v`, found at `path` of the object whose new records go to `record`.
void seal_at(Json& v, const std::string& path, Json& record) {
  if (v.is_number_float()) {
    const double x = v.get<double>();
    if (!std::isfinite(x)) {
      v = nullptr;
      record[path] = non_finite_kind(x);
    }
  } else if (v.is_object()) {
    // A nested object starts a record of its own, so its paths begin again at its own members.
    // Array elements stay with the enclosing object and extend the path: {"w": [1, NaN]} is
    // recorded as "w/1".
    stack::deep([&] { seal_object(v); });
  } else if (v.is_array()) {
    stack::deep([&] {
      for (std::size_t i = 0; i < v.size(); ++i) seal_at(v[i], path + "/" + std::to_string(i), record);
    });
  }
}

void seal_object(Json& obj) {
  // Gathered apart and merged after the loop, since inserting the record's key into obj while
  // iterating over it would change what is being walked.
  Json record = Json::object();
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    // A record from an earlier sealing holds kinds, not state, and is not walked again.
    if (it.key() == kNonFiniteKey) continue;
    seal_at(it.value(), it.key(), record);
  }
  // Objects without non-finite numbers get no record key, which lets holds_record answer by
  // looking for the key.
  if (record.empty()) return;
  // Adds to a record that is already there, so sealing a document twice keeps the kinds whose
  // numbers are null by now.
  Json& kept = obj[kNonFiniteKey];
  if (!kept.is_object()) kept = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it) kept[it.key()] = std::move(it.value());
}

// Stops at the first record found, and descends only into objects and arrays because a scalar
// cannot hold one.
bool holds_record(const Json& v) {
  if (v.is_object()) {
    auto r = v.find(kNonFiniteKey);
    if (r != v.end() && r->is_object()) return true;
    for (const auto& m : v) {
      if ((m.is_object() || m.is_array()) && stack::deep([&] { return holds_record(m); })) return true;
    }
  } else if (v.is_array()) {
    for (const auto& e : v) {
      if ((e.is_object() || e.is_array()) && stack::deep([&] { return holds_record(e); })) return true;
    }
  }
  return false;
}

Result<double> recorded_value(const Json& kind) {
  if (kind.is_string()) {
    const auto& s = kind.get_ref<const std::string&>();
    if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
    if (s == "inf") return std::numeric_limits<double>::infinity();
    if (s == "-inf") return -std::numeric_limits<double>::infinity();
  }
  return fail(fmt::format("field `{}`: {}", kNonFiniteKey, json::invalid_value(kind, "\"NaN\", \"inf\" or \"-inf\"")));
}

// The slot `path` leads to inside `obj` (a member, then array indices), or
// nullptr when there is none.
Json* slot_at(Json& obj, const std::string& path) {
  // Without a slash, end is npos, the whole path is the member name and the index loop is skipped.
  std::size_t end = path.find('/');
  auto it = obj.find(path.substr(0, end));
  if (it == obj.end()) return nullptr;
  Json* at = &*it;
  while (end != std::string::npos) {
    const std::size_t start = end + 1;
    end = path.find('/', start);
    const std::string part = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Checked before stoull, which throws on a part without digits or out of range. At most 18
    // digits keep the number below 10^18, which fits in 64 bits.
    if (!at->is_array() || part.empty() || part.size() > 18 ||
        part.find_first_not_of("0123456789") != std::string::npos)
      return nullptr;
    const std::size_t i = std::stoull(part);
    if (i >= at->size()) return nullptr;
    at = &(*at)[i];
  }
  return at;
}

// A copy of `v` with its records applied.
Result<Json> restored(const Json& v) {
  if (v.is_array()) {
    Json out = Json::array();
    for (const auto& e : v) {
      auto r = stack::deep([&] { return restored(e); });
      if (!r) return r;
      out.push_back(std::move(*r));
    }
    return out;
  }
  if (!v.is_object()) return v;
  Json out = Json::object();
  const Json* record = nullptr;
  for (auto it = v.begin(); it != v.end(); ++it) {
    // Only an object under this key counts as a record; any other value is copied like an ordinary
    // member.
    if (it.key() == kNonFiniteKey && it->is_object()) {
      record = &*it;
      continue;
    }
    auto r = stack::deep([&] { return restored(*it); });
    if (!r) return r;
    out[it.key()] = std::move(*r);
  }
  // Applied after the loop because the record may come before the members it refers to, and
  // slot_at needs them in out.
  if (record != nullptr) {
    for (auto it = record->begin(); it != record->end(); ++it) {
      auto x = recorded_value(*it);
      if (!x) return fail(std::move(x).error());
      // The kind is checked even when its slot turns out to be absent, so an unknown kind fails
      // the load either way. A slot that holds something other than null keeps it.
      if (Json* slot = slot_at(out, it.key()); slot != nullptr && slot->is_null()) *slot = Json(*x);
    }
  }
  return out;
}

}  // namespace

void seal_non_finite(Json& doc) {
  if (doc.is_object()) {
    seal_object(doc);
  } else if (doc.is_array()) {
    // Outside any object there is nowhere to record a kind: only null.
    for (auto& e : doc) {
      if (e.is_number_float() && !std::isfinite(e.get<double>())) {
        e = nullptr;
      } else if (e.is_object() || e.is_array()) {
        stack::deep([&] { seal_non_finite(e); });
      }
    }
  }
}

Result<std::optional<Json>> restore_non_finite(const Json& doc) {
  // Spares the copy when there is nothing to restore; the caller then loads the document it
  // already has.
  if (!holds_record(doc)) return std::optional<Json>{};
  auto r = restored(doc);
  if (!r) return fail(std::move(r).error());
  return std::optional<Json>(std::move(*r));
}

int& OutermostScope::depth() noexcept {
  thread_local int d = 0;
  return d;
}

}  // namespace kavora::runtime::state
