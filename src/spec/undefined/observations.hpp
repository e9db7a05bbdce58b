#pragma once
// What the check pass learns about the placeholders that stay open: each
// hole-tolerant reader that meets a marker records what its position
// requires, the parameter substitution declares the `type:` of a !param left
// unbound, and take_observations turns both into one HoleTypes per
// placeholder. All of it is per thread, as is the check-mode flag that tells
// the expression readers to tolerate holes.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "spec/params/param_type.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"

namespace kavora::spec::undefined {

enum class UndefinedOrigin : std::uint8_t { Param, Undefined };
std::string_view origin_name(UndefinedOrigin o) noexcept;  // "param", "undefined"

enum class RequiredType : std::uint8_t { Bool, Number, String, Symbol, Frequency, List, Table, Expression };
// "bool", "number", "string", "symbol", "frequency", "list", "table", "expression".
std::string_view required_name(RequiredType t) noexcept;

struct HoleTypes {
  UndefinedOrigin origin;
  std::string name;
  std::optional<ParamType> declared;
  std::vector<RequiredType> used;  // distinct, ascending

  // `used` without expression, and without string when symbol or frequency
  // is there.
  std::vector<RequiredType> demanded() const;
};

// Records the value when it is a param or undefined marker (a slot marker
// and any other value record nothing).
void observe(const YamlValue& v, RequiredType required);
// Records every param or undefined marker entry anywhere in the value.
void observe_json(const Json& v, RequiredType required);
// Records every param or undefined marker in the value as met where any
// value may stand (free-form metadata, a unit tag's body): the placeholder
// is listed, with no demand of its own.
void observe_open(const YamlValue& v);
void observe_open_json(const Json& v);
// Records the declared type of a placeholder; the first declaration wins.
void declare(UndefinedOrigin origin, std::string_view name, ParamType declared);
// The declared type recorded for an open !param, if any.
std::optional<ParamType> declared_type(std::string_view name);
// Drains the records: one HoleTypes per (origin, name), params first, each
// group ascending by name (bytewise).
std::vector<HoleTypes> take_observations();

// A reader that reads a hole as a stand-in no build can use (a whole
// strategy document read as an empty single-asset one, a portfolio's
// children as none, a weight left open) notes it here, so the check pass
// does not trial-build the document. take_stand_in answers whether one was noted
// since the last call and forgets it. Per thread.
void note_stand_in() noexcept;
bool take_stand_in() noexcept;

// Failures raised at a hole: a reader that refuses a value which is a hole
// marker, or a name which is a sentinel key, notes its message here. The
// template check ignores a failure only when its message ends with a noted
// one (a nested failure carries "!tag > " steps before it). Per thread; the
// most recent few are kept.
void note_hole_failure(std::string_view message);
bool is_hole_failure(std::string_view message) noexcept;
void clear_hole_failures() noexcept;
// Notes `message` when the refused value is a hole marker, or the refused
// name a sentinel key; returns the message.
std::string noted_refusal(const YamlValue& refused, std::string message);
std::string noted_refusal(std::string_view refused_name, std::string message);

// The document field whose value is being read on this thread (empty inside
// an expression), so that a refusal at a placeholder can name it.
std::string_view current_field() noexcept;
class FieldScope {
 public:
  explicit FieldScope(std::string_view field) noexcept;
  ~FieldScope();
  FieldScope(const FieldScope&) = delete;
  FieldScope& operator=(const FieldScope&) = delete;

 private:
  std::string_view previous_;
};

// The calling thread's check-mode flag: while set, the expression readers
// tolerate holes. False on every new thread.
extern thread_local bool CHECK_MODE;

// Sets CHECK_MODE for its lifetime when it finds it clear, and then, on
// every exit (exceptions included), drains and discards the observations
// and clears it again. When the flag was already set it touches nothing.
class CheckModeGuard {
 public:
  CheckModeGuard() noexcept;
  ~CheckModeGuard();
  CheckModeGuard(const CheckModeGuard&) = delete;
  CheckModeGuard& operator=(const CheckModeGuard&) = delete;
  // Whether this guard set the flag (and so owns it).
  bool owns() const noexcept { return owns_; }

 private:
  bool owns_;
};

// Sets CHECK_MODE for its lifetime and clears it on every exit; leaves the
// registries alone (the check pass drains them itself).
class CheckModeScope {
 public:
  CheckModeScope() noexcept : previous_(CHECK_MODE) { CHECK_MODE = true; }
  ~CheckModeScope() { CHECK_MODE = previous_; }
  CheckModeScope(const CheckModeScope&) = delete;
  CheckModeScope& operator=(const CheckModeScope&) = delete;

 private:
  bool previous_;
};

}  // namespace kavora::spec::undefined
