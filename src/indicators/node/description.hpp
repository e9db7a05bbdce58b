#pragma once
// A node's description: what every consumer of a node reads about it instead
// of restating it (the Python constructors, the document readers, the
// grammar catalogue, the schemas). Each node's header holds one, beside the
// node, as a constexpr NodeDescription; indicators/catalogue.hpp lists them
// all. A description holds
//   name       the node's name as the languages spell it ("sma", "macd")
//   category   its family in the grammar catalogue ("moving averages")
//   params     its parameters in order: name, kind, default or required, the
//              check a value must pass, and a one-line doc
//   doc        a one-line description of what the node yields
//   lines      the names of its output lines for a multi-output node (the
//              record's kLines, in output order); empty for one output
//
// The checks are the node's own: create() and the node's *_check function
// run check_params over its description, so an impossible value is refused
// before anything is allocated, with the message the description gives.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "util/result.hpp"
#include "util/sat.hpp"

namespace kavora::indicators {

// What a parameter holds: a child expression (a source), a whole count (a
// period, a lag), a number or a text.
enum class ParamKind : std::uint8_t { Child, Count, Number, Text };

// The check a parameter's value must pass:
//   None      any value
//   NonZero   a count other than 0 (message: `message`)
//   Window    a count n whose window of n + extra_slots slots (wrapping to
//             none past the largest count) is not empty (message:
//             `message`) and of `slot_bytes` bytes per slot can be held: the
//             window rule, "{what} period {n} is too large: its window would
//             need more memory than this machine has"
//   Positive  a number greater than 0 (NaN fails; message: `message`)
//   Finite    a finite number greater than 0 (message: `message`, with the
//             value appended in its debug form)
//   Fraction  a number in [0, 1] (message: `message`, with the value
//             appended in its plain form)
//   LogBase   a finite number greater than 0 other than 1 (message:
//             `message`, with the value appended in its plain form)
// Checks that relate two parameters (a maximum at least its step) stay in the
// node's own check, after these.
enum class CheckKind : std::uint8_t { None, NonZero, Window, Positive, Finite, Fraction, LogBase };

struct ParamCheck {
  CheckKind kind = CheckKind::None;
  std::string_view message = {};
  // The window rule: a window of n + extra_slots slots of slot_bytes bytes.
  std::size_t slot_bytes = 0;
  std::string_view what = "window";
  std::uint64_t extra_slots = 0;
};

struct ParamDescription {
  std::string_view name;
  ParamKind kind;
  bool required = true;
  // The default of an optional count or number.
  std::uint64_t count_default = 0;
  double number_default = 0.0;
  // The default of an optional child, as the documents write it ("close").
  std::string_view child_default = {};
  ParamCheck check = {};
  std::string_view doc = {};
  // The least count the Python constructors and the documents take (each in
  // its own words), ahead of the node's check; 0 for none. The node itself
  // takes any count its check passes.
  std::uint64_t least = 0;
};

struct NodeDescription {
  std::string_view name;
  std::string_view category;
  std::span<const ParamDescription> params;
  std::string_view doc;
  std::span<const std::string_view> lines = {};

  // The parameter of that name, or null.
  constexpr const ParamDescription* param(std::string_view n) const noexcept {
    for (const ParamDescription& p : params)
      if (p.name == n) return &p;
    return nullptr;
  }
  // The number of count and number parameters: the values check_params takes.
  constexpr std::size_t value_count() const noexcept {
    std::size_t n = 0;
    for (const ParamDescription& p : params) n += p.kind == ParamKind::Count || p.kind == ParamKind::Number;
    return n;
  }
};

// The building blocks of the descriptions.
namespace describe {

constexpr ParamCheck non_zero(std::string_view message) { return {CheckKind::NonZero, message}; }
// The window rule over `slot_bytes` bytes per slot (a window of n +
// `extra_slots` slots for n); 0 gives `zero_message`.
constexpr ParamCheck window(std::size_t slot_bytes, std::string_view zero_message, std::string_view what = "window",
                            std::uint64_t extra_slots = 0) {
  return {CheckKind::Window, zero_message, slot_bytes, what, extra_slots};
}
constexpr ParamCheck positive(std::string_view message) { return {CheckKind::Positive, message}; }
constexpr ParamCheck finite_positive(std::string_view message) { return {CheckKind::Finite, message}; }
constexpr ParamCheck fraction(std::string_view message) { return {CheckKind::Fraction, message}; }
constexpr ParamCheck log_base(std::string_view message) { return {CheckKind::LogBase, message}; }

// A child expression, required or with the document's default.
constexpr ParamDescription child(std::string_view name, std::string_view doc) {
  return {name, ParamKind::Child, true, 0, 0.0, {}, {}, doc, 0};
}
constexpr ParamDescription child(std::string_view name, std::string_view default_tag, std::string_view doc) {
  return {name, ParamKind::Child, false, 0, 0.0, default_tag, {}, doc, 0};
}
// A count without a default, or with one.
constexpr ParamDescription count(std::string_view name, ParamCheck check, std::string_view doc) {
  return {name, ParamKind::Count, true, 0, 0.0, {}, check, doc, 0};
}
constexpr ParamDescription count(std::string_view name, std::uint64_t fallback, ParamCheck check,
                                 std::string_view doc) {
  return {name, ParamKind::Count, false, fallback, 0.0, {}, check, doc, 0};
}
// A number without a default, or with one.
constexpr ParamDescription number(std::string_view name, ParamCheck check, std::string_view doc) {
  return {name, ParamKind::Number, true, 0, 0.0, {}, check, doc, 0};
}
constexpr ParamDescription number(std::string_view name, double fallback, ParamCheck check, std::string_view doc) {
  return {name, ParamKind::Number, false, 0, fallback, {}, check, doc, 0};
}
// A count the languages take from `least` up.
constexpr ParamDescription at_least(ParamDescription p, std::uint64_t least) {
  p.least = least;
  return p;
}
constexpr ParamDescription text(std::string_view name, std::string_view doc) {
  return {name, ParamKind::Text, true, 0, 0.0, {}, {}, doc, 0};
}

}  // namespace describe

// One value handed to check_params: a count or a number, in the order of the
// description's count and number parameters (children and texts skipped).
struct ParamValue {
  std::uint64_t count = 0;
  double number = 0.0;
  constexpr ParamValue(std::uint64_t c) noexcept : count(c) {}                    // NOLINT
  constexpr ParamValue(int c) noexcept : count(static_cast<std::uint64_t>(c)) {}  // NOLINT
  constexpr ParamValue(double x) noexcept : number(x) {}                          // NOLINT
};

// The first parameter check of `d` that `values` fail, as an error with its
// message; Ok when all pass. `values` holds one value per count or number
// parameter, in order (a text parameter takes no value).
Status check_params(const NodeDescription& d, std::initializer_list<ParamValue> values);
// The check of one parameter.
Status check_param(const ParamDescription& p, ParamValue value);
// The window rule's message for a window parameter at `n`.
std::string window_message(const ParamDescription& p, std::uint64_t n);
// `value` when `status` is Ok; otherwise stops with its message (a
// constructor's check ahead of what it allocates).
Count checked(const Status& status, Count value);

}  // namespace kavora::indicators
