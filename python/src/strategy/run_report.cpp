// RunReport and Rejected: immutable views of a run's result. Every getter
// builds its result afresh from the held engine report.
#include <cstring>
#include <limits>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "convert/columns.hpp"
#include "convert/outputs.hpp"
#include "metrics/attribution.hpp"
#include "metrics/fill.hpp"
#include "strategy/run_report.hpp"
#include "util/text.hpp"

namespace kavora::py::strategy {

using backtest::Rejected;
using backtest::RunReport;
using bind::Ref;

namespace rejected_detail {

// The reference points into the Python object's own storage and is good only while `self` is
// alive.
const Rejected& held(PyObject* self) { return bind::value_of<Rejected>(self); }

Ref get_bar(PyObject* self) { return bind::py_uint(held(self).bar); }
Ref get_symbol(PyObject* self) { return bind::py_str(held(self).rejection.symbol.text()); }
Ref get_error(PyObject* self) { return bind::py_str(wallet::error_message(held(self).rejection.error)); }
Ref get_kind(PyObject* self) { return bind::py_str(wallet::order_kind_text(held(self).rejection.kind)); }
Ref get_id(PyObject* self) { return bind::py_uint(held(self).rejection.id.value); }

// Shows the bar, symbol, error and kind; the id is left out and has to be read from its getter.
Ref repr(PyObject* self) {
  const Rejected& r = held(self);
  return bind::py_str(fmt::format("Rejected(bar={}, symbol='{}', error='{}', kind='{}')", r.bar,
                                  r.rejection.symbol.text(), wallet::error_message(r.rejection.error),
                                  wallet::order_kind_text(r.rejection.kind)));
}

// The null in the third place is the setter, which makes each attribute read-only. The all-null
// entry ends the table and must stay last.
PyGetSetDef getset[] = {
    {"bar", &bind::getter_entry<get_bar>, nullptr, "The bar index at which the order was refused.", nullptr},
    {"symbol", &bind::getter_entry<get_symbol>, nullptr, "The instrument of the refused order.", nullptr},
    {"error", &bind::getter_entry<get_error>, nullptr, "Why the wallet refused the order.", nullptr},
    {"kind", &bind::getter_entry<get_kind>, nullptr,
     "The refused order's kind: \"market\", \"stop\", \"take_profit\", \"limit\" or \"liquidation\".", nullptr},
    {"id", &bind::getter_entry<get_id>, nullptr, "The id of the submission the refusal belongs to.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One order the wallet **refused**, stamped with the bar it was refused on —\nthe "
                                  "failure-side twin of `Fill`.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Rejected>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Python code cannot construct this type, which is why the slots hold no Py_tp_new; get_rejections
// makes the instances.
PyType_Spec spec = {"kavora.Rejected", sizeof(bind::Box<Rejected>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// Holds the type object, which is made on the first call of rejected_type and reused after that.
bind::OnceCell cell;

}  // namespace rejected_detail

namespace run_report_detail {

const RunReport& held(PyObject* self) { return bind::value_of<RunReport>(self); }

// The equity curve argument: any sequence of numbers, a str refused like
// every other sequence argument.
std::vector<double> curve_argument(PyObject* obj, const char* name) {
  // A str is itself a sequence in Python, so it is turned away before the column conversion sees
  // it.
  if (PyUnicode_Check(obj)) {
    PyErr_SetString(PyExc_TypeError, "Can't extract `str` to `Vec`");
    bind::reraise_for_argument(name);
  }
  try {
    const convert::Column c = convert::Column::of(obj, name);
    const auto v = c.values();
    // Copied out because `c` ends with this block and its values may lie in the caller's own
    // buffer.
    return std::vector<double>(v.begin(), v.end());
  } catch (const bind::ErrorSet&) {
    // Throws again with the argument's name added, so no path runs off the end of the function.
    bind::reraise_for_argument(name);
  }
}

// The constructor and the rebuild helper: a[0..3] in signature order.
RunReport build(const bind::Args<4>& a) {
  std::vector<double> curve = curve_argument(a[0], "equity_curve");
  const double initial = bind::to_f64(a[1], "initial_equity");
  std::vector<backtest::Fill> fills;
  if (a.given(2)) fills = pymetrics::to_fills(a[2], "fills");
  std::optional<std::uint64_t> ruin;
  // reduce passes None in this place for a report without a ruin bar, as that is what get_ruin
  // returns.
  if (a.given(3)) ruin = bind::to_u64(a[3], "ruin_bar");
  RunReport r = RunReport::from_curve(std::move(curve), initial);
  r.fills = std::move(fills);
  r.ruin_bar = ruin;
  return r;
}

// Two arguments are required and only those two may be positional; `fills` and `ruin_bar` go by
// keyword, as the `*` in the type's docstring shows.
constexpr bind::Params<4> kNew{"RunReport", {"equity_curve", "initial_equity", "fills", "ruin_bar"}, 2, 2};

Ref report_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  return bind::make_box(type, build(a));
}

// All four are required and may be positional, because pickle calls the function with a plain
// tuple. The constructor would not do for that, as it takes the last two by keyword only.
constexpr bind::Params<4> kRebuild{"_rebuild_run_report", {"equity_curve", "initial_equity", "fills", "ruin_bar"}, 4};

Ref rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  return wrap_run_report(build(a));
}

Ref get_curve(PyObject* self) { return bind::float_list(held(self).equity_curve); }

// Makes an uninitialised array and fills it through the buffer protocol in one copy, without going
// through a Python float per bar.
Ref get_array(PyObject* self) {
  const auto& curve = held(self).equity_curve;
  Ref array = convert::empty_f64_array(curve.size());
  Py_buffer view;
  if (PyObject_GetBuffer(array.get(), &view, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) != 0) {
    bind::discard_error();  // an interrupt or MemoryError stays pending and is raised
    bind::raise_type_error("numpy array is not writable");
  }
  // The copy trusts nothing but these figures: a curve of 3 equities needs items of 8 bytes and a
  // buffer of 24 bytes in all, and anything else is refused rather than written past its end.
  const bool fits = view.buf != nullptr && view.itemsize == sizeof(double) &&
                    static_cast<std::size_t>(view.len) == curve.size() * sizeof(double);
  // An empty curve is skipped, since its data pointer may be null, and it is not an error below
  // either.
  if (fits && !curve.empty()) std::memcpy(view.buf, curve.data(), curve.size() * sizeof(double));
  // Released before the raise below, which leaves the function and would otherwise keep the
  // array's buffer exported.
  PyBuffer_Release(&view);
  if (!fits && !curve.empty()) bind::raise_type_error("numpy array is not writable");
  return array;
}

Ref get_fills(PyObject* self) { return pymetrics::wrap_fills(held(self).fills); }

Ref get_rejections(PyObject* self) {
  const auto& rs = held(self).rejections;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(rs.size()));
  for (std::size_t i = 0; i < rs.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::make_box(rejected_type(), rs[i]));
  return out;
}

Ref get_attribution(PyObject* self) {
  const auto& a = held(self).attribution;
  return a ? pymetrics::wrap_attribution(*a) : bind::none();
}

Ref get_initial(PyObject* self) { return bind::py_float(held(self).initial_equity); }

Ref get_ruin(PyObject* self) {
  const auto& r = held(self).ruin_bar;
  return r ? bind::py_uint(*r) : bind::none();
}

Ref get_carry(PyObject* self) {
  const auto& c = held(self).carry_coverage;
  return c ? bind::tuple_of({bind::py_uint(c->first), bind::py_uint(c->second)}) : bind::none();
}

// Fills cut below MATERIALLY_FITTED of what they asked for: how many, and
// the smallest fill ratio among them.
Ref get_fitted(PyObject* self) {
  // Fills of 9.5 and 5 units, each out of 10 requested, have ratios 0.95 and 0.5 and give (2,
  // 0.5). A fill of 9.95 out of 10 has ratio 0.995 and is not counted.
  std::uint64_t count = 0;
  // Starts at infinity so that the first counted ratio always replaces it; it is never returned,
  // because a count of zero gives None.
  double worst = std::numeric_limits<double>::infinity();
  for (const auto& f : held(self).fills) {
    const wallet::Order& o = f.order;
    // Written as a negation so that NaN is skipped along with zero and negative requests, which
    // would make the division meaningless.
    if (!(o.requested_units > 0.0)) continue;
    const double ratio = o.units / o.requested_units;
    // The bound is strict: 99 units out of 100 are not counted.
    if (ratio < 0.99) {
      ++count;
      if (ratio < worst) worst = ratio;
    }
  }
  if (count == 0) return bind::none();
  return bind::tuple_of({bind::py_uint(count), bind::py_float(worst)});
}

// Prints the lengths of the curve, fills and rejections instead of their contents, so the text
// stays short for a long run.
Ref repr(PyObject* self) {
  const RunReport& r = held(self);
  const std::string ruin = r.ruin_bar ? text::some(std::to_string(*r.ruin_bar)) : std::string("None");
  return bind::py_str(fmt::format("RunReport(bars={}, fills={}, rejections={}, initial_equity={}, ruin_bar={})",
                                  r.equity_curve.size(), r.fills.size(), r.rejections.size(),
                                  text::plain_float(r.initial_equity), ruin));
}

// Returns the pair pickle expects, a callable and its arguments, in the order `build` reads them.
// Only these four fields travel: a restored report has no rejections, attribution or carry
// coverage from the original.
Ref reduce(PyObject* self) {
  const RunReport& r = held(self);
  Ref fn = bind::import("kavora");
  // Looked up on the module because pickle stores a function by its module and name, not by its
  // code.
  fn = bind::getattr(fn.get(), "_rebuild_run_report");
  Ref args = bind::tuple_of({get_curve(self), bind::py_float(r.initial_equity), get_fills(self), get_ruin(self)});
  return bind::tuple_of({fn, args});
}

PyMethodDef methods[] = {
    bind::noargs_method<reduce>("__reduce__",
                                "__reduce__($self)\n--\n\nPickle support: `kavora._rebuild_run_report` with the curve, "
                                "the seed equity, the fills and the ruin bar."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"equity_curve", &bind::getter_entry<get_curve>, nullptr, "The marked equity after every bar, as a list of floats.",
     nullptr},
    {"equity_array", &bind::getter_entry<get_array>, nullptr,
     "The equity curve as a new 1-D NumPy float64 array (one block copy).", nullptr},
    {"fills", &bind::getter_entry<get_fills>, nullptr, "Every fill (`Fill`), in fill order.", nullptr},
    {"rejections", &bind::getter_entry<get_rejections>, nullptr,
     "Every refused order (`Rejected`), in refusal order; empty on a hand-built report.", nullptr},
    {"attribution", &bind::getter_entry<get_attribution>, nullptr,
     "A portfolio run's per-child split (`Attribution`), or None.", nullptr},
    {"initial_equity", &bind::getter_entry<get_initial>, nullptr, "The equity just before the first bar.", nullptr},
    {"ruin_bar", &bind::getter_entry<get_ruin>, nullptr, "The bar at which the account was ruined, or None.", nullptr},
    {"carry_coverage", &bind::getter_entry<get_carry>, nullptr,
     "(bars that wanted a carry rate, bars that got one), or None without a carry model.", nullptr},
    {"materially_fitted", &bind::getter_entry<get_fitted>, nullptr,
     "(count, worst_ratio) of the fills cut below `MATERIALLY_FITTED` of what they asked for, or None.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(
                    "RunReport(equity_curve, initial_equity, *, fills=None, ruin_bar=None)\n--\n\nThe result of "
                    "`Strategy.run`: the per-bar equity curve, the\nfill blotter, the refused orders, and the pre-run "
                    "seed equity — everything the\n`kavora.metrics` functions reduce to numbers.")},
    {Py_tp_new, bind::slot(&bind::new_entry<report_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<RunReport>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Unlike Rejected, this type can be constructed from Python, through report_new. Without the
// base-type flag it cannot be subclassed.
PyType_Spec spec = {"kavora.RunReport", sizeof(bind::Box<RunReport>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};

bind::OnceCell cell;

}  // namespace run_report_detail

// The cast is needed because the cell keeps the type as a general object pointer.
PyTypeObject* rejected_type() {
  return reinterpret_cast<PyTypeObject*>(
      rejected_detail::cell.get([] { return bind::make_heap_type(&rejected_detail::spec); }));
}

PyTypeObject* run_report_type() {
  return reinterpret_cast<PyTypeObject*>(
      run_report_detail::cell.get([] { return bind::make_heap_type(&run_report_detail::spec); }));
}

// Takes the report by value and moves it into the box: a caller that is done with its report can
// move it in, while raise_with_report, which has only a const reference, pays for a copy.
Ref wrap_run_report(RunReport report) { return bind::make_box(run_report_type(), std::move(report)); }

// Gives null for an object of another type, leaving the caller to decide what that means. The
// pointer is borrowed from `obj` and must not outlive it.
const RunReport* run_report_if(PyObject* obj) {
  return bind::is_instance(obj, run_report_type()) ? &run_report_detail::held(obj) : nullptr;
}

// The name must match the one reduce looks up, and reports already pickled refer to it, so
// renaming it would stop them from loading.
PyMethodDef rebuild_run_report_def = bind::fast_method<run_report_detail::rebuild>(
    "_rebuild_run_report",
    "_rebuild_run_report(equity_curve, initial_equity, fills, ruin_bar)\n--\n\nRebuild a `RunReport` with every "
    "field positional.");

}  // namespace kavora::py::strategy
