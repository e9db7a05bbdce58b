/*
 * Builds trees of basket selection rules from Python arguments and turns them into the engine's
 * rule objects. A module function parses its arguments, a `*_from` helper converts them and checks
 * the depth of the inner rule, and a BasketSelection factory puts a new node on top; the finished
 * tree is boxed in an immutable Selection object. Passing that object as `of` copies its tree, so
 * one Selection can serve in several rules. build() later walks the tree down to its leaf and
 * wraps the engine rules from the inside out.
 */
#include "strategy/selection.hpp"

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"

namespace kavora::py::strategy {

using bind::Ref;

namespace selection_detail {

// Deeper trees would make the copies, the build and every rebalance's
// select recurse past what a thread's stack is sure to hold.
constexpr std::uint64_t kMaxSelectionDepth = 1000;

// Guards the one place where a tree grows: each `*_from` helper passes its inner rule through here
// before adding a node. The leaf counts as a level, so an inner tree of depth 999 passes and gives
// 1000, while one of depth 1000 is refused with a message naming 1001.
BasketSelection narrowing(BasketSelection of) {
  if (of.depth() >= kMaxSelectionDepth) {
    bind::raise_value_error(fmt::format("a selection rule nests at most {} levels; this one would nest {}",
                                        kMaxSelectionDepth, of.depth() + 1));
  }
  return of;
}

}  // namespace selection_detail

// Puts one node on top of `of`, which is moved and not copied. Depth counts the leaf: everything()
// is 1, a threshold over it 2, a top_bottom over that 3. Every kind but Everything gets its inner_
// here, and build() relies on it. The depth limit is not checked here; callers do that first.
BasketSelection BasketSelection::node(Kind kind, std::uint64_t longs, std::uint64_t shorts, double first, double second,
                                      BasketSelection of) {
  BasketSelection s;
  s.kind_ = kind;
  s.longs_ = longs;
  s.shorts_ = shorts;
  s.first_ = first;
  s.second_ = second;
  s.depth_ = of.depth_ + 1;
  s.inner_ = std::make_unique<BasketSelection>(std::move(of));
  return s;
}

// Counts go in longs_ and shorts_; the two doubles stay zero, and build() does not read them for
// this kind.
BasketSelection BasketSelection::top_bottom(std::uint64_t longs, std::uint64_t shorts, BasketSelection of) {
  return node(Kind::TopBottom, longs, shorts, 0.0, 0.0, std::move(of));
}
// Threshold and Quantile share first_ and second_, so kind_ alone tells whether the pair holds
// score limits or fractions.
BasketSelection BasketSelection::threshold(double long_min, double short_max, BasketSelection of) {
  return node(Kind::Threshold, 0, 0, long_min, short_max, std::move(of));
}
BasketSelection BasketSelection::quantile(double long_q, double short_q, BasketSelection of) {
  return node(Kind::Quantile, 0, 0, long_q, short_q, std::move(of));
}

// Recurses through make_unique, one call per level, and stops at the leaf, whose inner_ is null.
BasketSelection::BasketSelection(const BasketSelection& o)
    : kind_(o.kind_),
      longs_(o.longs_),
      shorts_(o.shorts_),
      first_(o.first_),
      second_(o.second_),
      depth_(o.depth_),
      inner_(o.inner_ ? std::make_unique<BasketSelection>(*o.inner_) : nullptr) {}

// The full copy is made before the old tree is released, so a failed allocation leaves this object
// unchanged, and assigning a tree from one of its own inner nodes works. The temporary selects the
// move assignment, so this does not call itself again.
BasketSelection& BasketSelection::operator=(const BasketSelection& o) {
  if (this != &o) *this = BasketSelection(o);
  return *this;
}

// Each kind other than Everything dereferences inner_, so a moved-from tree must not be built: the
// move leaves its kind_ in place but its inner_ null.
strategies::DynSelection BasketSelection::build() const {
  switch (kind_) {
    case Kind::Everything: return strategies::DynSelection(strategies::Everything{});
    case Kind::TopBottom: return strategies::DynSelection(strategies::TopBottom(inner_->build(), longs_, shorts_));
    case Kind::Threshold: return strategies::DynSelection(strategies::Threshold(inner_->build(), first_, second_));
    case Kind::Quantile: return strategies::DynSelection(strategies::Quantile(inner_->build(), first_, second_));
  }
  // Each enumerator returns above; this line covers a kind_ value outside the four.
  return strategies::DynSelection(strategies::Everything{});
}

namespace selection_detail {

Ref repr(PyObject*) { return bind::py_str("Selection(...)"); }

PyType_Slot slots[] = {
    {Py_tp_doc,
     const_cast<char*>("A composed basket selection rule \xe2\x80\x94 built by `ta.top_bottom` /\n`ta.threshold` / "
                       "`ta.quantile` / `ta.everything`, installed via\n`BasketStrategy.selection(...)`, and usable as "
                       "the `of=` inner of\nanother rule so selections nest to any depth (e.g. the top-2 / bottom-2\n"
                       "*of* the threshold survivors).")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<BasketSelection>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {0, nullptr},
};

// Python code can neither call nor subclass Selection; objects come from wrap(). The box holds
// plain values and no Python references, so the type needs no garbage collector support.
PyType_Spec spec = {"kavora.Selection", sizeof(bind::Box<BasketSelection>), 0,
                    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};

bind::OnceCell cell;

Ref wrap(BasketSelection tree) { return bind::make_box(selection_type(), std::move(tree)); }

Ref everything(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  constexpr bind::Params<0> kEverything{"everything", {}, 0};
  kEverything.fast(args, nargs, kwnames);
  return wrap(BasketSelection());
}

// The trailing 2 is the number of required arguments. A left out `of` arrives as null, which
// optional_selection_arg turns into the everything leaf.
constexpr bind::Params<3> kTopBottom{"top_bottom", {"longs", "shorts", "of"}, 2};
constexpr bind::Params<3> kThreshold{"threshold", {"long_min", "short_max", "of"}, 2};
constexpr bind::Params<3> kQuantile{"quantile", {"long_q", "short_q", "of"}, 2};

Ref top_bottom(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kTopBottom.fast(args, nargs, kwnames);
  return wrap(top_bottom_from(a[0], a[1], a[2]));
}
Ref threshold(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kThreshold.fast(args, nargs, kwnames);
  return wrap(threshold_from(a[0], a[1], a[2]));
}
Ref quantile(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kQuantile.fast(args, nargs, kwnames);
  return wrap(quantile_from(a[0], a[1], a[2]));
}

}  // namespace selection_detail

PyTypeObject* selection_type() {
  return reinterpret_cast<PyTypeObject*>(
      selection_detail::cell.get([] { return bind::make_heap_type(&selection_detail::spec); }));
}

// Returns a deep copy, so the caller may move the tree into a new node while the Python object
// keeps its own.
BasketSelection selection_arg(PyObject* obj, const char* name) {
  if (!bind::is_instance(obj, selection_type())) bind::raise_wrong_type(obj, "Selection", name);
  return bind::value_of<BasketSelection>(obj);
}

BasketSelection optional_selection_arg(PyObject* obj, const char* name) {
  if (!obj || obj == Py_None) return BasketSelection();
  return selection_arg(obj, name);
}

// The counts are converted in separate statements because C++ leaves the evaluation order of call
// arguments open; this way a bad `longs` is reported before a bad `shorts`, and both before a bad
// `of`.
BasketSelection top_bottom_from(PyObject* longs, PyObject* shorts, PyObject* of) {
  const std::uint64_t l = bind::to_u64(longs, "longs");
  const std::uint64_t s = bind::to_u64(shorts, "shorts");
  return BasketSelection::top_bottom(l, s, selection_detail::narrowing(optional_selection_arg(of, "of")));
}

BasketSelection threshold_from(PyObject* long_min, PyObject* short_max, PyObject* of) {
  const double l = bind::to_f64(long_min, "long_min");
  const double s = bind::to_f64(short_max, "short_max");
  return BasketSelection::threshold(l, s, selection_detail::narrowing(optional_selection_arg(of, "of")));
}

BasketSelection quantile_from(PyObject* long_q, PyObject* short_q, PyObject* of) {
  const double l = bind::to_f64(long_q, "long_q");
  const double s = bind::to_f64(short_q, "short_q");
  return BasketSelection::quantile(l, s, selection_detail::narrowing(optional_selection_arg(of, "of")));
}

// CPython takes the text before the `--` line as the function's signature for introspection, so in
// these four tables it must agree with the matching Params.
PyMethodDef everything_def = bind::fast_method<selection_detail::everything>(
    "everything",
    "everything()\n--\n\nThe full-universe selection leaf \xe2\x80\x94 every symbol eligible for either\nside.");
PyMethodDef top_bottom_def = bind::fast_method<selection_detail::top_bottom>(
    "top_bottom",
    "top_bottom(longs, shorts, of=None)\n--\n\nSelect the top `longs` and bottom `shorts` symbols by score, ranked\n"
    "within the optional `of` inner rule (default: the whole universe).");
PyMethodDef threshold_def = bind::fast_method<selection_detail::threshold>(
    "threshold",
    "threshold(long_min, short_max, of=None)\n--\n\nLong every symbol scoring `>= long_min`, short every symbol "
    "scoring\n`<= short_max`, within the optional `of` inner rule (default: all).");
PyMethodDef quantile_def = bind::fast_method<selection_detail::quantile>(
    "quantile",
    "quantile(long_q, short_q, of=None)\n--\n\nLong the top `long_q` quantile by score, short the bottom `short_q`\n"
    "(each in `[0, 1]`), within the optional `of` inner rule (default: all).");

}  // namespace kavora::py::strategy
