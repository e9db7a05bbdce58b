#pragma once
// The module-level constructors as rows of one ordered table (table.cpp):
// each row gives the constructor's name, its Python parameters, its
// docstring and its builder. The method table, the text signatures
// ("name(source, period=14)\n--\n\n" ahead of the docstring) and the
// argument parsing are made from the rows, so a constructor is written once.
//
// A node of the catalogue takes its parameters from its description
// (node_params): its children become the required sources (a child reading
// the fed candle, "current", is the bar itself and takes no argument), its
// counts and numbers keep their names, defaults and order. Where Python
// spells a parameter apart (macd's `fast_period`) or shows a default the
// documents do not share (linreg's `period=20`, the `base=...` of exp and
// log), the row says so.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "bind/entry.hpp"
#include "bind/ref.hpp"
#include "indicators/node/description.hpp"

namespace kavora::py::constructors {

// How a Python parameter may be omitted.
enum class Omit : std::uint8_t {
  Never,   // required
  ToNone,  // `=None`: absent
  Count,   // `=n`
  Number,  // `=x`
  Hidden,  // `=...`: a number whose default is not shown
};

struct Param {
  const char* name;
  Omit omit = Omit::Never;
  std::uint64_t count = 0;
  double number = 0.0;
};

// A constructor's parameters; those from `positional` on are keyword-only.
template <std::size_t N>
struct ParamList {
  std::array<Param, N> params{};
  std::size_t positional = N;

  // The parameter `from` named `to` instead.
  constexpr ParamList renamed(std::string_view from, const char* to) const {
    ParamList out = *this;
    out.at(from).name = to;
    return out;
  }
  // The count `name` omitted to `fallback`.
  constexpr ParamList count_default(std::string_view name, std::uint64_t fallback) const {
    ParamList out = *this;
    Param& p = out.at(name);
    p.omit = Omit::Count;
    p.count = fallback;
    return out;
  }
  // The parameters from `n` on keyword-only.
  constexpr ParamList keyword_only_from(std::size_t n) const {
    ParamList out = *this;
    out.positional = n;
    return out;
  }
  // The number `name` with its default not shown.
  constexpr ParamList hidden_default(std::string_view name) const {
    ParamList out = *this;
    out.at(name).omit = Omit::Hidden;
    return out;
  }

 private:
  constexpr Param& at(std::string_view name) {
    for (Param& p : params)
      if (std::string_view(p.name) == name) return p;
    throw "no such parameter";  // NOLINT: a compile-time error in a constant expression
  }
};

// Parameters written out, for the constructors outside the catalogue.
constexpr Param required(const char* name) { return {name}; }
constexpr Param or_none(const char* name) { return {name, Omit::ToNone}; }
template <class... P>
constexpr ParamList<sizeof...(P)> params(P... p) {
  return {{p...}};
}

namespace detail {

constexpr bool takes_argument(const indicators::ParamDescription& p) {
  return !(p.kind == indicators::ParamKind::Child && p.child_default == "current");
}
constexpr std::size_t argument_count(const indicators::NodeDescription& d) {
  std::size_t n = 0;
  for (const indicators::ParamDescription& p : d.params) n += takes_argument(p);
  return n;
}
// A description's names are string literals, so their views end in NUL.
constexpr const char* c_name(std::string_view s) {
  if (s.data()[s.size()] != '\0') throw "a parameter name that is not a literal";  // NOLINT
  return s.data();
}

}  // namespace detail

// The Python parameters of a catalogued node, from its description.
template <const indicators::NodeDescription& D>
constexpr ParamList<detail::argument_count(D)> node_params() {
  ParamList<detail::argument_count(D)> out;
  std::size_t i = 0;
  for (const indicators::ParamDescription& p : D.params) {
    if (!detail::takes_argument(p)) continue;
    Param& q = out.params[i++];
    q.name = detail::c_name(p.name);
    if (p.required || p.kind == indicators::ParamKind::Child) continue;
    if (p.kind == indicators::ParamKind::Count) {
      q.omit = Omit::Count;
      q.count = p.count_default;
    } else {
      q.omit = Omit::Number;
      q.number = p.number_default;
    }
  }
  return out;
}

struct Row;

// The arguments of one call, parsed by the row's parameters (borrowed
// references, null when absent).
class Call {
 public:
  Call(const Row& row, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

  PyObject* operator[](std::size_t i) const noexcept { return v_[i]; }
  // Absent or None.
  bool given(std::size_t i) const noexcept { return v_[i] && v_[i] != Py_None; }
  const char* name(std::size_t i) const noexcept;
  // Parameter i as a count or a number; omitted: the row's default.
  std::uint64_t count(std::size_t i) const;
  double number(std::size_t i) const;
  const Row& row() const noexcept { return row_; }

  static constexpr std::size_t kMaxParams = 8;

 private:
  const Row& row_;
  std::array<PyObject*, kMaxParams> v_{};
};

using Builder = bind::Ref (*)(const Call& call);
using NoArgsBuilder = bind::Ref (*)();

struct Row {
  const char* name;
  std::span<const Param> params;
  std::size_t positional;
  const char* doc;  // after the text signature
  Builder build = nullptr;
  NoArgsBuilder build_bare = nullptr;  // a constructor without parameters
};

template <std::size_t N>
constexpr Row row(const char* name, const ParamList<N>& p, const char* doc, Builder build) {
  return Row{name, p.params, p.positional, doc, build, nullptr};
}
constexpr Row row(const char* name, const char* doc, NoArgsBuilder build) {
  return Row{name, {}, 0, doc, nullptr, build};
}

// The rows' method definitions, in registration order (made once; they
// live as long as the process).
std::span<PyMethodDef> methods();
// The position of the row of that name in methods() (the table's size when
// there is none).
std::size_t position(std::string_view name);

// The text signature of a row: "name(a, b=14, *, c=None)".
std::string text_signature(const Row& row);

}  // namespace kavora::py::constructors
