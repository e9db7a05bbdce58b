#include "spec/undefined/observations.hpp"

#include <algorithm>
#include <map>
#include <utility>

#include "spec/undefined/holes.hpp"

namespace kavora::spec::undefined {

thread_local bool CHECK_MODE = false;

namespace {

struct Observation {
  UndefinedOrigin origin;
  std::string name;
  RequiredType required;
};

using HoleKey = std::pair<UndefinedOrigin, std::string>;  // ordered by origin code, then bytewise name

// The two registries of the calling thread. Each operation below takes its
// own update and calls nothing else meanwhile.
thread_local std::vector<Observation> PARAM_USES;
// Keyed by origin as well as name, so a param and an undefined placeholder of the same name stay
// separate.
thread_local std::map<HoleKey, ParamType> PARAM_DECLS;
// Placeholders met where no demand is made.
thread_local std::vector<HoleKey> PARAM_OPEN;

void record_use(UndefinedOrigin origin, std::string_view name, RequiredType required) {
  // The name is copied because callers pass a view into a value that they may move right
  // afterwards.
  PARAM_USES.push_back(Observation{origin, std::string(name), required});
}

}  // namespace

std::string_view origin_name(UndefinedOrigin o) noexcept { return o == UndefinedOrigin::Param ? "param" : "undefined"; }

std::string_view required_name(RequiredType t) noexcept {
  // Indexed by the enum's numeric value, so the order must match RequiredType, and a new
  // enumerator without an entry would read past the end.
  constexpr std::string_view kRequiredNames[] = {"bool",      "number", "string", "symbol",
                                                 "frequency", "list",   "table",  "expression"};
  return kRequiredNames[static_cast<std::size_t>(t)];
}

std::vector<RequiredType> HoleTypes::demanded() const {
  // A symbol or a frequency is the narrower demand, so a plain string demand beside it adds
  // nothing: string and symbol reduce to symbol, while string alone stays. Expression demands are
  // dropped in every case.
  const bool named = std::find(used.begin(), used.end(), RequiredType::Symbol) != used.end() ||
                     std::find(used.begin(), used.end(), RequiredType::Frequency) != used.end();
  std::vector<RequiredType> out;
  for (RequiredType t : used) {
    if (t == RequiredType::Expression || (named && t == RequiredType::String)) continue;
    out.push_back(t);
  }
  return out;
}

void observe(const YamlValue& v, RequiredType required) {
  const auto parts = undefined_parts(v);
  if (!parts) return;
  // Slot markers match neither branch and are passed over.
  if (parts->key == kUndefinedKey)
    record_use(UndefinedOrigin::Undefined, parts->name, required);
  else if (parts->key == kParamKey)
    record_use(UndefinedOrigin::Param, parts->name, required);
}

void observe_json(const Json& v, RequiredType required) {
  if (v.is_array()) {
    for (const Json& e : v) observe_json(e, required);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    // The sentinel key is tested entry by entry, so it counts even in an object with other
    // entries, where observe would see no marker. A sentinel key over a non-string value is
    // searched like any other entry.
    if (it->is_string() && key == kParamKey)
      record_use(UndefinedOrigin::Param, it->get_ref<const std::string&>(), required);
    else if (it->is_string() && key == kUndefinedKey)
      record_use(UndefinedOrigin::Undefined, it->get_ref<const std::string&>(), required);
    else
      observe_json(*it, required);
  }
}

void observe_open(const YamlValue& v) {
  const auto parts = undefined_parts(v);
  if (!parts) return;
  if (parts->key == kUndefinedKey)
    PARAM_OPEN.emplace_back(UndefinedOrigin::Undefined, std::string(parts->name));
  else if (parts->key == kParamKey)
    PARAM_OPEN.emplace_back(UndefinedOrigin::Param, std::string(parts->name));
}

void observe_open_json(const Json& v) {
  if (v.is_array()) {
    for (const Json& e : v) observe_open_json(e);
    return;
  }
  if (!v.is_object()) return;
  for (auto it = v.begin(); it != v.end(); ++it) {
    const std::string& key = it.key();
    if (it->is_string() && key == kParamKey)
      PARAM_OPEN.emplace_back(UndefinedOrigin::Param, it->get<std::string>());
    else if (it->is_string() && key == kUndefinedKey)
      PARAM_OPEN.emplace_back(UndefinedOrigin::Undefined, it->get<std::string>());
    else
      observe_open_json(*it);
  }
}

std::optional<ParamType> declared_type(std::string_view name) {
  // Only declarations of param origin are looked up; one made under the undefined origin is not
  // found here.
  auto it = PARAM_DECLS.find(HoleKey{UndefinedOrigin::Param, std::string(name)});
  if (it == PARAM_DECLS.end()) return std::nullopt;
  return it->second;
}

void declare(UndefinedOrigin origin, std::string_view name, ParamType declared) {
  // try_emplace keeps the first declaration of a placeholder, so a later one with another type
  // changes nothing.
  PARAM_DECLS.try_emplace(HoleKey{origin, std::string(name)}, declared);
}

std::vector<HoleTypes> take_observations() {
  // Moving the stores into locals also empties them, so a second call without new records returns
  // an empty list.
  std::vector<Observation> uses = std::exchange(PARAM_USES, {});
  std::map<HoleKey, ParamType> decls = std::exchange(PARAM_DECLS, {});
  std::vector<HoleKey> open = std::exchange(PARAM_OPEN, {});

  std::map<HoleKey, std::vector<RequiredType>> groups;
  // Declared and open placeholders get a group first, so one that is never demanded still appears
  // in the result, with an empty list of uses.
  for (const auto& [key, type] : decls) groups.try_emplace(key);
  for (HoleKey& key : open) groups.try_emplace(std::move(key));
  for (Observation& o : uses) {
    auto& list = groups[HoleKey{o.origin, std::move(o.name)}];
    // Repeated demands are kept once: number, string, number for one name becomes number, string.
    if (std::find(list.begin(), list.end(), o.required) == list.end()) list.push_back(o.required);
  }
  std::vector<HoleTypes> out;
  out.reserve(groups.size());
  for (auto& [key, used] : groups) {
    // Sorting by enum value makes the result independent of the order in which the document was
    // read.
    std::sort(used.begin(), used.end());
    std::optional<ParamType> declared;
    if (auto it = decls.find(key); it != decls.end()) declared = it->second;
    out.push_back(HoleTypes{key.first, key.second, declared, std::move(used)});
  }
  return out;
}

namespace {

constexpr std::size_t kNotedFailures = 8;
thread_local bool STAND_IN = false;
thread_local std::vector<std::string> HOLE_FAILURES;

}  // namespace

namespace {
thread_local std::string_view CURRENT_FIELD;
}  // namespace

std::string_view current_field() noexcept { return CURRENT_FIELD; }

// Scopes nest: each one remembers the field it replaced and restores it at its end. Only a view is
// kept, so the field text must outlive the scope.
FieldScope::FieldScope(std::string_view field) noexcept : previous_(std::exchange(CURRENT_FIELD, field)) {}

FieldScope::~FieldScope() { CURRENT_FIELD = previous_; }

void note_stand_in() noexcept { STAND_IN = true; }

// Reading also resets the flag, so each note is reported to one caller at most.
bool take_stand_in() noexcept { return std::exchange(STAND_IN, false); }

void note_hole_failure(std::string_view message) {
  // The list is bounded: a ninth message pushes out the oldest, which is_hole_failure then no
  // longer recognises.
  if (HOLE_FAILURES.size() >= kNotedFailures) HOLE_FAILURES.erase(HOLE_FAILURES.begin());
  HOLE_FAILURES.emplace_back(message);
}

bool is_hole_failure(std::string_view message) noexcept {
  for (const std::string& noted : HOLE_FAILURES)
    if (message.ends_with(noted)) return true;
  return false;
}

void clear_hole_failures() noexcept { HOLE_FAILURES.clear(); }

// Returns the message unchanged, so it can wrap the text where an error is built. Slot markers are
// noted too, although observe does not record them.
std::string noted_refusal(const YamlValue& refused, std::string message) {
  if (undefined_parts(refused)) note_hole_failure(message);
  return message;
}

// Serves readers that know only a variant name: enum_read names a marker's variant by its sentinel
// key, and that key is what gets tested here.
std::string noted_refusal(std::string_view refused_name, std::string message) {
  if (is_sentinel_key(refused_name)) note_hole_failure(message);
  return message;
}

// Only the guard that switches the mode on owns it; a nested guard leaves both the mode and the
// records to the outer one.
CheckModeGuard::CheckModeGuard() noexcept : owns_(!CHECK_MODE) { CHECK_MODE = true; }

CheckModeGuard::~CheckModeGuard() {
  if (!owns_) return;
  PARAM_USES.clear();
  PARAM_DECLS.clear();
  CHECK_MODE = false;
}

}  // namespace kavora::spec::undefined
