// Attribution and ChildFill: every getter copies out of the held record.
#include <limits>
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "metrics/attribution.hpp"
#include "strategy/order.hpp"
#include "util/text.hpp"

namespace kavora::py::pymetrics {

using bind::Ref;
using kavora::strategy::Attribution;
using kavora::strategy::ChildFill;

namespace child_fill_detail {

// Exposes two engine records to Python as boxed, read-only types whose getters reach the C++ value
// through held() and build Python objects from it on each read. An Attribution turns its vectors
// into lists, boxing every entry of its fills as a ChildFill. Neither type can be constructed from
// Python, so a result enters through wrap_attribution and the ChildFill objects follow from
// reading it. The two type functions at the end build their types from the specs through a cell
// per type.
const ChildFill& held(PyObject* self) { return bind::value_of<ChildFill>(self); }

Ref get_child(PyObject* self) { return bind::py_uint(held(self).child); }
Ref get_bar(PyObject* self) { return bind::py_uint(held(self).bar); }
Ref get_order(PyObject* self) { return strategy::wrap_order(held(self).order); }
Ref get_crossed(PyObject* self) { return bind::py_bool(held(self).crossed); }

// Writes the nested order by hand instead of using the order's own repr, and leaves out the order
// kind that the repr of Fill shows.
Ref repr(PyObject* self) {
  const ChildFill& c = held(self);
  const wallet::Order& o = c.order;
  // fmt would print a bool as lowercase true or false, so crossed is spelled out to read as a
  // Python literal.
  return bind::py_str(
      fmt::format("ChildFill(child={}, bar={}, crossed={}, order=Order(symbol='{}', side='{}', units={}, price={}))",
                  c.child, c.bar, c.crossed ? "True" : "False", o.symbol.text(), wallet::side_text(o.side),
                  text::plain_float(o.units), text::plain_float(o.price)));
}

// The setter field of each entry is null, so Python assignment raises AttributeError. The all-null
// entry ends the table and has to stay last.
PyGetSetDef getset[] = {
    {"child", &bind::getter_entry<get_child>, nullptr, "Zero-based index of the child, in the order of `names`.",
     nullptr},
    {"bar", &bind::getter_entry<get_bar>, nullptr, "Zero-based bar index, on the same axis as `Fill.bar`.", nullptr},
    {"order", &bind::getter_entry<get_order>, nullptr,
     "The child's share: side and units at its own effective price, with its slice of the commission.", nullptr},
    {"crossed", &bind::getter_entry<get_crossed>, nullptr,
     "True when the movement was booked against a sibling, with no account fill.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One child's share of a single booked movement inside a `Portfolio` run —\nsee "
                                  "`Attribution`.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<ChildFill>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The basic size and the dealloc slot must both name Box<ChildFill>, since they describe the same
// memory. DISALLOW_INSTANTIATION makes calling the type from Python a TypeError, and without the
// BASETYPE flag it cannot be subclassed.
PyType_Spec spec = {"kavora.ChildFill", sizeof(bind::Box<ChildFill>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

bind::OnceCell cell;

}  // namespace child_fill_detail

namespace attribution_detail {

const Attribution& held(PyObject* self) { return bind::value_of<Attribution>(self); }

// The list is built anew on each read, so a caller who edits it leaves the record unchanged.
Ref get_names(PyObject* self) {
  const auto& names = held(self).names;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(names.size()));
  // The list already has its final length, so the loop fills every index by position instead of
  // appending.
  for (std::size_t i = 0; i < names.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_str(names[i]));
  return out;
}

Ref get_child_count(PyObject* self) { return bind::py_uint(held(self).names.size()); }

// Each entry is boxed separately as a ChildFill, so a read costs time in proportion to the number
// of fills; Python code that loops should keep the list rather than read the attribute again.
Ref get_fills(PyObject* self) {
  const auto& fills = held(self).fills;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(fills.size()));
  for (std::size_t i = 0; i < fills.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::make_box(child_fill_type(), fills[i]));
  return out;
}

// Outer index is the bar, inner index the child. Rows are passed on at their own length, so a
// short row stays short here, whereas child_equity fills the gap with NaN.
Ref get_equity(PyObject* self) {
  const auto& rows = held(self).equity;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::float_list(rows[i]));
  return out;
}

constexpr bind::Params<1> kChildEquity{"child_equity", {"index"}, 1};

// Reads one column out of the row-per-bar table. With two children and rows {100, 50} and {101,
// 49}, index 1 gives [50, 49]. The result has one value per bar, so a run with no bars gives an
// empty list for a valid index.
Ref child_equity(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kChildEquity.fast(args, nargs, kwnames);
  const std::uint64_t index = bind::to_u64(a[0], "index");
  const Attribution& at = held(self);
  // The bound is the number of names, not the length of a row, so it also holds when there are no
  // rows. With two children, index 2 is refused, and with none every index is. No return follows,
  // so the code relies on raise not coming back.
  if (index >= at.names.size())
    bind::raise(PyExc_IndexError,
                fmt::format("child index {} out of range (portfolio has {} children)", index, at.names.size()));
  Ref out = bind::new_list(static_cast<Py_ssize_t>(at.equity.size()));
  const auto nan = std::numeric_limits<double>::quiet_NaN();
  for (std::size_t i = 0; i < at.equity.size(); ++i) {
    // A row is one value per child by the portfolio's guarantee; a short
    // row reads NaN rather than past its end.
    const auto& row = at.equity[i];
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::py_float(index < row.size() ? row[index] : nan));
  }
  return out;
}

// Names are joined with a comma and no quotes, and bars is the number of equity rows. Children a
// and b with 3 rows and 5 fills read as Attribution(children=[a, b], bars=3, fills=5).
Ref repr(PyObject* self) {
  const Attribution& at = held(self);
  std::string names;
  for (std::size_t i = 0; i < at.names.size(); ++i) {
    if (i) names += ", ";
    names += at.names[i];
  }
  return bind::py_str(
      fmt::format("Attribution(children=[{}], bars={}, fills={})", names, at.equity.size(), at.fills.size()));
}

// The signature line followed by the "--" line is the form CPython parses into __text_signature__,
// which inspect and help() use; keep that layout when editing the text.
PyMethodDef methods[] = {
    bind::fast_method<child_equity>("child_equity",
                                    "child_equity($self, index)\n--\n\nChild `index`'s equity across the run — the "
                                    "`index` column of `equity`."),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"names", &bind::getter_entry<get_names>, nullptr, "The children's names, in the order they were added.", nullptr},
    {"child_count", &bind::getter_entry<get_child_count>, nullptr, "The number of children.", nullptr},
    {"fills", &bind::getter_entry<get_fills>, nullptr, "Every per-child movement (`ChildFill`), in booking order.",
     nullptr},
    {"equity", &bind::getter_entry<get_equity>, nullptr,
     "One row per bar, each with one mark-to-market equity per child in child order.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("The **per-child decomposition** of a `Portfolio` run, reached through\n"
                                  "`RunReport.attribution`.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Attribution>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"kavora.Attribution", sizeof(bind::Box<Attribution>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

bind::OnceCell cell;

}  // namespace attribution_detail

PyTypeObject* child_fill_type() {
  return reinterpret_cast<PyTypeObject*>(
      child_fill_detail::cell.get([] { return bind::make_heap_type(&child_fill_detail::spec); }));
}

PyTypeObject* attribution_type() {
  return reinterpret_cast<PyTypeObject*>(
      attribution_detail::cell.get([] { return bind::make_heap_type(&attribution_detail::spec); }));
}

// The record is taken by value and moved into the box, so a caller that is done with it can move
// it in and avoid copying the vectors.
Ref wrap_attribution(Attribution a) { return bind::make_box(attribution_type(), std::move(a)); }

}  // namespace kavora::py::pymetrics
