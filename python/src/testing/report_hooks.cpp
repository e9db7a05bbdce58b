// Private hooks of kavora._testing over run reports: a copy of a RunReport
// with the parts only a run fills in (refusals, carry coverage, a
// portfolio's attribution), until runs that produce them exist.
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "strategy/order.hpp"
#include "strategy/run_report.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace report_hooks_detail {

// Copies a RunReport and fills in its attribution, rejections and carry coverage from plain Python
// lists and tuples. run_report_with drives this: each given part is unpacked, its tuples are
// checked for length before they are indexed, and the items are converted one by one. Error and
// order kinds arrive as text and are turned back into enum values by scanning. Bad input raises
// before the copy is wrapped, so no half-filled report reaches the caller.
wallet::WalletError error_named(std::string_view name) {
  // Tries the values 0 to 7, so a variant numbered 8 or more would not be found by name until this
  // bound is raised.
  for (int i = 0; i < 8; ++i) {
    const auto e = static_cast<wallet::WalletError>(i);
    // The accepted spelling is exactly what error_name gives, case included.
    if (name == wallet::error_name(e)) return e;
  }
  bind::raise_value_error(fmt::format("unknown wallet error `{}`", name));
}

wallet::OrderKind kind_named(std::string_view name) {
  // The same scan over the values 0 to 4; the bound has to follow OrderKind.
  for (int i = 0; i < 5; ++i) {
    const auto k = static_cast<wallet::OrderKind>(i);
    if (name == wallet::order_kind_text(k)) return k;
  }
  bind::raise_value_error(fmt::format("unknown order kind `{}`", name));
}

const wallet::Order& order_item(PyObject* obj) {
  // The type check must precede value_of, which is told to read the object as an Order. The result
  // is a reference, so the caller keeps obj alive while using it.
  if (!bind::is_instance(obj, strategy::order_type())) bind::raise_wrong_type(obj, "Order", "order");
  return bind::value_of<wallet::Order>(obj);
}

// (names, [(child, bar, crossed, Order)], [[float per child] per bar])
kavora::strategy::Attribution attribution_of(PyObject* obj) {
  const std::vector<Ref> parts = bind::to_list(obj, "attribution");
  if (parts.size() != 3) bind::raise_value_error("attribution is (names, child fills, equity rows)");
  kavora::strategy::Attribution a;
  a.names = bind::to_str_list(parts[0].get(), "names");
  for (const Ref& item : bind::to_list(parts[1].get(), "child_fills")) {
    const std::vector<Ref> f = bind::to_list(item.get(), "child_fills");
    if (f.size() != 4) bind::raise_value_error("a child fill is (child, bar, crossed, order)");
    // A braced list is evaluated left to right, so the first bad field in tuple order is the one
    // reported.
    a.fills.push_back({bind::to_u64(f[0].get(), "child"), bind::to_u64(f[1].get(), "bar"),
                       bind::to_bool(f[2].get(), "crossed"), order_item(f[3].get())});
  }
  // The outer list runs over bars and the inner one over children: with two names, [[100.0, 50.0],
  // [101.0, 49.5]] is two bars. Row widths are taken as given, so the caller matches them to the
  // names.
  for (const Ref& row : bind::to_list(parts[2].get(), "equity")) {
    std::vector<double> values;
    for (const Ref& v : bind::to_list(row.get(), "equity")) values.push_back(bind::to_f64(v.get(), "equity"));
    a.equity.push_back(std::move(values));
  }
  return a;
}

// The closing 1, 1 makes the report the one required argument and the only positional one,
// matching the star in the signature.
constexpr bind::Params<4> kWith{"run_report_with", {"report", "attribution", "rejections", "carry_coverage"}, 1, 1};

// run_report_with(report, *, attribution=None, rejections=None, carry_coverage=None):
// a new RunReport copied from `report` with the given run-only parts;
// rejections are (bar, symbol, error variant name, kind, id).
Ref run_report_with(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kWith.fast(args, nargs, kwnames);
  const backtest::RunReport* base = strategy::run_report_if(a[0]);
  if (!base) bind::raise_wrong_type(a[0], "RunReport", "report");
  backtest::RunReport r = *base;
  // Attribution replaces whatever the base report carried, while an omitted part stays as copied.
  if (a.given(1)) r.attribution = attribution_of(a[1]);
  if (a.given(2)) {
    for (const Ref& item : bind::to_list(a[2], "rejections")) {
      const std::vector<Ref> f = bind::to_list(item.get(), "rejections");
      if (f.size() != 5) bind::raise_value_error("a rejection is (bar, symbol, error, kind, id)");
      backtest::Rejected rj;
      rj.bar = bind::to_u64(f[0].get(), "bar");
      rj.rejection.symbol = market::Symbol(bind::to_str(f[1].get(), "symbol"));
      rj.rejection.error = error_named(bind::to_str(f[2].get(), "error"));
      rj.rejection.kind = kind_named(bind::to_str(f[3].get(), "kind"));
      rj.rejection.id = wallet::OrderId(bind::to_u64(f[4].get(), "id"));
      // Rejections are appended, not replaced: a base report with two and a list of one gives
      // three.
      r.rejections.push_back(std::move(rj));
    }
  }
  if (a.given(3)) {
    const std::vector<Ref> c = bind::to_list(a[3], "carry_coverage");
    if (c.size() != 2) bind::raise_value_error("carry_coverage is (wanted, got)");
    r.carry_coverage =
        backtest::CarryCoverage{bind::to_u64(c[0].get(), "carry_coverage"), bind::to_u64(c[1].get(), "carry_coverage")};
  }
  return strategy::wrap_run_report(std::move(r));
}

PyMethodDef functions[] = {
    bind::fast_method<run_report_with>(
        "run_report_with",
        "run_report_with(report, *, attribution=None, rejections=None, carry_coverage=None)\n--\n\nA copy of "
        "`report` with the parts only a run fills in."),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace report_hooks_detail

void fill_report_hooks(PyObject* module) { add_hooks(module, report_hooks_detail::functions); }

}  // namespace kavora::py::testing
