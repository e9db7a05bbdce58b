// Trade and DrawdownSegment: frozen copies of the engine records.
#include <string>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "metrics/records.hpp"
#include "strategy/order.hpp"
#include "util/text.hpp"

namespace kavora::py::pymetrics {

using bind::Ref;
using kavora::metrics::DrawdownSegment;
using kavora::metrics::Trade;

namespace records_detail {

// kavora.metrics.<name>, looked up at each call.
Ref metrics_attr(const char* name) {
  // Importing at call time returns the module already loaded in the normal case, and avoids
  // keeping a global reference to a Python object. The function found is the registered one, which
  // pickle can then store by name.
  Ref m = bind::import("kavora.metrics");
  return bind::getattr(m.get(), name);
}

// Converts a Python list of boxed records into engine values, for `to_trades` and `to_segments`.
// `type` and `type_name` must describe the same record as `T`, since nothing else ties them
// together. The first item of the wrong type ends the conversion, and empty input gives an empty
// vector.
template <class T>
std::vector<T> records_of(PyObject* obj, const char* name, PyTypeObject* type, const char* type_name) {
  // The vector holds a reference to each item, so the objects stay alive during the loop even if
  // the caller's list changes.
  const std::vector<Ref> items = bind::to_list(obj, name);
  std::vector<T> out;
  out.reserve(items.size());
  for (const Ref& item : items) {
    // This check has to come before `value_of<T>`, which reads the object's memory as a box of
    // `T`. On any other object that would be an invalid read.
    if (!bind::is_instance(item.get(), type)) bind::raise_wrong_type(item.get(), type_name, name);
    out.push_back(bind::value_of<T>(item.get()));
  }
  return out;
}

// The way back: copies each engine record into a new Python object. The list is made at its final
// length and filled by index. If creating a box throws, `out` drops the partly filled list
// together with the boxes already in it.
template <class T>
Ref wrap_all(std::span<const T> records, PyTypeObject* type) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(records.size()));
  for (std::size_t i = 0; i < records.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), bind::make_box(type, records[i]));
  return out;
}

}  // namespace records_detail

namespace trade_detail {

// Returns a reference into the Python object, not a copy, so it is valid only while `self` is
// alive. The getters below build a fresh Python value from it at each access.
const Trade& held(PyObject* self) { return bind::value_of<Trade>(self); }

Ref get_entry_bar(PyObject* self) { return bind::py_uint(held(self).entry_bar); }
Ref get_exit_bar(PyObject* self) { return bind::py_uint(held(self).exit_bar); }
// The text written here is what `rebuild` later hands to `parse_side`, so the two have to remain
// inverses for pickled trades to load.
Ref get_side(PyObject* self) { return bind::py_str(wallet::side_text(held(self).side)); }
Ref get_units(PyObject* self) { return bind::py_float(held(self).units); }
Ref get_entry_price(PyObject* self) { return bind::py_float(held(self).entry_price); }
Ref get_exit_price(PyObject* self) { return bind::py_float(held(self).exit_price); }
Ref get_pnl(PyObject* self) { return bind::py_float(held(self).pnl); }
Ref get_return_ratio(PyObject* self) { return bind::py_float(held(self).return_ratio); }
// Derived from the stored bars at each access and not kept in the record, which is why `repr` and
// `reduce` leave it out.
Ref get_bars_held(PyObject* self) { return py_bars_held(kavora::metrics::bars_held(held(self))); }

Ref repr(PyObject* self) {
  const Trade& t = held(self);
  using text::plain_float;
  return bind::py_str(fmt::format(
      "Trade(entry_bar={}, exit_bar={}, side='{}', units={}, entry_price={}, exit_price={}, pnl={}, return_ratio={})",
      t.entry_bar, t.exit_bar, wallet::side_text(t.side), plain_float(t.units), plain_float(t.entry_price),
      plain_float(t.exit_price), plain_float(t.pnl), plain_float(t.return_ratio)));
}

// Implements pickling and copying by returning a callable and its arguments. The class cannot be
// called from Python, so a module function does the rebuilding. The numbers travel as Python ints
// and floats rather than text, so no digits are lost. The order of the tuple must match the names
// in `kRebuild`.
Ref reduce(PyObject* self) {
  const Trade& t = held(self);
  Ref fn = records_detail::metrics_attr("_rebuild_trade");
  Ref args =
      bind::tuple_of({bind::py_uint(t.entry_bar), bind::py_uint(t.exit_bar), bind::py_str(wallet::side_text(t.side)),
                      bind::py_float(t.units), bind::py_float(t.entry_price), bind::py_float(t.exit_price),
                      bind::py_float(t.pnl), bind::py_float(t.return_ratio)});
  return bind::tuple_of({fn, args});
}

constexpr bind::Params<8> kRebuild{"_rebuild_trade",
                                   {"entry_bar", "exit_bar", "side", "units", "entry_price", "exit_price", "pnl",
                                    "return_ratio"},
                                   8};

// The counterpart of `reduce`. It converts the eight fields but does not compare them with each
// other: `pnl` and `return_ratio` are taken as given, and an exit bar before the entry bar is
// accepted.
Ref rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  Trade t;
  t.entry_bar = bind::to_u64(a[0], "entry_bar");
  t.exit_bar = bind::to_u64(a[1], "exit_bar");
  // The view owns no characters; they belong to the Python string, which the caller's argument
  // keeps alive. The text is parsed only after the numeric fields, so a wrong type in a later
  // field is reported before an unknown side.
  const std::string_view side = bind::to_str(a[2], "side");
  t.units = bind::to_f64(a[3], "units");
  t.entry_price = bind::to_f64(a[4], "entry_price");
  t.exit_price = bind::to_f64(a[5], "exit_price");
  t.pnl = bind::to_f64(a[6], "pnl");
  t.return_ratio = bind::to_f64(a[7], "return_ratio");
  t.side = strategy::parse_side(side);
  return bind::make_box(trade_type(), t);
}

PyMethodDef methods[] = {
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"entry_bar", &bind::getter_entry<get_entry_bar>, nullptr,
     "Bar index at which the leg was opened (or last re-averaged).", nullptr},
    {"exit_bar", &bind::getter_entry<get_exit_bar>, nullptr, "Bar index at which the leg was closed.", nullptr},
    {"side", &bind::getter_entry<get_side>, nullptr, "\"buy\" for a long leg, \"sell\" for a short one.", nullptr},
    {"units", &bind::getter_entry<get_units>, nullptr, "The magnitude of the closed leg, in instrument units.",
     nullptr},
    {"entry_price", &bind::getter_entry<get_entry_price>, nullptr, "Volume-weighted average price of the opening leg.",
     nullptr},
    {"exit_price", &bind::getter_entry<get_exit_price>, nullptr, "Fill price of the closing leg.", nullptr},
    {"pnl", &bind::getter_entry<get_pnl>, nullptr, "Realized PnL in reference (quote) currency.", nullptr},
    {"return_ratio", &bind::getter_entry<get_return_ratio>, nullptr,
     "PnL as a fraction of the entry notional (`pnl / (entry_price * units)`).", nullptr},
    {"bars_held", &bind::getter_entry<get_bars_held>, nullptr, "Bar count from entry to exit — `exit_bar - entry_bar`.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// No slot creates instances, which fits the flag in `spec`: a `Trade` comes from `make_box` only.
// The null setters in `getset` make the attributes read-only, and the zero entry ends the table.
PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("A closed round-trip trade reconstructed from the fill blotter by\n"
                                  "`reconstruct_trades`. Frozen; all fields\nare read-only.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Trade>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// The dotted name supplies both `__module__` and the class name. The size is that of the whole
// box, object header included. Without the base-type flag the class cannot be subclassed in
// Python, and the immutable flag blocks setting attributes on the class itself.
PyType_Spec spec = {"kavora.metrics.Trade", sizeof(bind::Box<Trade>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

// Holds the single type object. All boxes and type checks must use the same one, because a second
// type built from the same `spec` would fail the instance test in `records_of`.
bind::OnceCell cell;

}  // namespace trade_detail

namespace segment_detail {

const DrawdownSegment& held(PyObject* self) { return bind::value_of<DrawdownSegment>(self); }

Ref get_peak_bar(PyObject* self) { return bind::py_uint(held(self).peak_bar); }
Ref get_trough_bar(PyObject* self) { return bind::py_uint(held(self).trough_bar); }
// The getter's short name differs from what Python sees: the table exposes it as `depth_ratio`,
// and the two below as `duration_bars` and `underwater_bars`.
Ref get_depth(PyObject* self) { return bind::py_float(held(self).depth_ratio); }
Ref get_duration(PyObject* self) { return bind::py_uint(held(self).duration_bars); }
Ref get_underwater(PyObject* self) { return bind::py_uint(held(self).underwater_bars); }

Ref repr(PyObject* self) {
  const DrawdownSegment& s = held(self);
  return bind::py_str(
      fmt::format("DrawdownSegment(peak_bar={}, trough_bar={}, depth_ratio={}, duration_bars={}, underwater_bars={})",
                  s.peak_bar, s.trough_bar, text::plain_float(s.depth_ratio), s.duration_bars, s.underwater_bars));
}

// Unlike `Trade`, a segment has no derived attribute, so its five stored fields are the whole
// state. They must keep the order of `kRebuild`, because three of the bar counts and indexes could
// be swapped without any type error.
Ref reduce(PyObject* self) {
  const DrawdownSegment& s = held(self);
  Ref fn = records_detail::metrics_attr("_rebuild_drawdown_segment");
  Ref args = bind::tuple_of({bind::py_uint(s.peak_bar), bind::py_uint(s.trough_bar), bind::py_float(s.depth_ratio),
                             bind::py_uint(s.duration_bars), bind::py_uint(s.underwater_bars)});
  return bind::tuple_of({fn, args});
}

constexpr bind::Params<5> kRebuild{"_rebuild_drawdown_segment",
                                   {"peak_bar", "trough_bar", "depth_ratio", "duration_bars", "underwater_bars"},
                                   5};

// Fields are converted in signature order, so the first bad one is reported. Relations between
// them, such as the trough lying after the peak, are not checked.
Ref rebuild(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kRebuild.fast(args, nargs, kwnames);
  DrawdownSegment s;
  s.peak_bar = bind::to_u64(a[0], "peak_bar");
  s.trough_bar = bind::to_u64(a[1], "trough_bar");
  s.depth_ratio = bind::to_f64(a[2], "depth_ratio");
  s.duration_bars = bind::to_u64(a[3], "duration_bars");
  s.underwater_bars = bind::to_u64(a[4], "underwater_bars");
  return bind::make_box(drawdown_segment_type(), s);
}

PyMethodDef methods[] = {
    bind::noargs_method<reduce>("__reduce__", "__reduce__($self)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef getset[] = {
    {"peak_bar", &bind::getter_entry<get_peak_bar>, nullptr, "Bar index of the pre-drawdown peak.", nullptr},
    {"trough_bar", &bind::getter_entry<get_trough_bar>, nullptr, "Bar index of the deepest point.", nullptr},
    {"depth_ratio", &bind::getter_entry<get_depth>, nullptr,
     "`(peak - trough) / peak`, in fractional form; always non-negative.", nullptr},
    {"duration_bars", &bind::getter_entry<get_duration>, nullptr, "Peak-to-trough distance in bars.", nullptr},
    {"underwater_bars", &bind::getter_entry<get_underwater>, nullptr, "Bars strictly below the peak in this segment.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>("One drawdown segment: a peak → trough → recovery-or-end stretch where the\n"
                                  "equity curve was below a prior peak. Built by `drawdown_segments`. Frozen.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<DrawdownSegment>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

PyType_Spec spec = {"kavora.metrics.DrawdownSegment", sizeof(bind::Box<DrawdownSegment>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

bind::OnceCell cell;

}  // namespace segment_detail

// Built on first use rather than during static initialisation, because creating a heap type needs
// a running interpreter. Later calls return the same object from the cell.
PyTypeObject* trade_type() {
  return reinterpret_cast<PyTypeObject*>(
      trade_detail::cell.get([] { return bind::make_heap_type(&trade_detail::spec); }));
}

PyTypeObject* drawdown_segment_type() {
  return reinterpret_cast<PyTypeObject*>(
      segment_detail::cell.get([] { return bind::make_heap_type(&segment_detail::spec); }));
}

Ref wrap_trades(std::span<const Trade> trades) { return records_detail::wrap_all(trades, trade_type()); }

Ref wrap_segments(std::span<const DrawdownSegment> segments) {
  return records_detail::wrap_all(segments, drawdown_segment_type());
}

std::vector<Trade> to_trades(PyObject* obj, const char* name) {
  return records_detail::records_of<Trade>(obj, name, trade_type(), "Trade");
}

std::vector<DrawdownSegment> to_segments(PyObject* obj, const char* name) {
  return records_detail::records_of<DrawdownSegment>(obj, name, drawdown_segment_type(), "DrawdownSegment");
}

// Converts a signed bar count using the unsigned conversion only. Zero and positive values go
// straight through; for -3 the magnitude 3 is made first and then negated in Python. Casting -3
// directly to unsigned would give a huge positive number instead.
Ref py_bars_held(kavora::metrics::BarsHeld v) {
  if (v >= 0) return bind::py_uint(static_cast<unsigned long long>(v));
  Ref magnitude = bind::py_uint(static_cast<unsigned long long>(-v));
  return bind::check(PyNumber_Negative(magnitude.get()));
}

// Not const and at namespace scope, because `add_functions` takes a mutable pointer and the
// function object made from it keeps that pointer for its lifetime.
PyMethodDef rebuild_trade_def = bind::fast_method<trade_detail::rebuild>(
    "_rebuild_trade",
    "_rebuild_trade(entry_bar, exit_bar, side, units, entry_price, exit_price, pnl, return_ratio)\n--\n\nRebuild a "
    "`Trade` from its eight fields.");

PyMethodDef rebuild_drawdown_segment_def = bind::fast_method<segment_detail::rebuild>(
    "_rebuild_drawdown_segment",
    "_rebuild_drawdown_segment(peak_bar, trough_bar, depth_ratio, duration_bars, underwater_bars)\n--\n\nRebuild a "
    "`DrawdownSegment` from its five fields.");

}  // namespace kavora::py::pymetrics
