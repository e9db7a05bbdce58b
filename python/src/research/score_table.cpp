/*
 * Exposes the engine's table of replicate scores to Python as ScoreTable: built empty from its
 * dimensions or filled from nested sequences, then extended, read and fitted. Instance methods
 * first take a borrow on the flag in the object's box, exclusive for writing and shared for
 * reading, and only then convert their remaining arguments and touch the table. The order matters
 * because converting an argument can run Python code that reaches back to the same table. A fit
 * leaves with its own copy of the table, so later writes do not affect it.
 */
#include "research/score_table.hpp"

#include <new>
#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "research/panel_readings.hpp"

namespace kavora::py::panels {

using bind::Ref;

namespace score_table_detail {

using Table = engine::ScoreTable;

// Hands out a mutable reference without looking at the borrow flag. Callers must already hold a
// TableWrite or a SharedBorrow, and must use the reference only while holding it.
Table& table(PyObject* self) { return bind::value_of<Table>(self); }
bind::BorrowFlag& flag(PyObject* self) { return bind::box_of<Table>(self)->borrow; }

// Exclusive access for a whole push or extend, argument conversion
// included: while it is held, every other access (another push among them)
// is refused with "Already mutably borrowed".
class TableWrite {
 public:
  // A negative state means a writer, a positive one means readers, and zero is free. When the flag
  // is taken the constructor throws before changing it, and as the destructor of a half-built
  // object does not run, the holder's state stays intact.
  explicit TableWrite(bind::BorrowFlag& f) : f_(f) {
    if (f_.state < 0) bind::raise(PyExc_RuntimeError, "Already mutably borrowed");
    if (f_.state > 0) bind::raise(PyExc_RuntimeError, "Already borrowed");
    f_.state = -1;
  }
  // Resetting to zero is enough, since a writer shares the flag with nobody. It also runs when an
  // argument fails to convert, so a failed push does not leave the table locked.
  ~TableWrite() { f_.state = 0; }
  // A copy would clear the flag when destroyed, ending the hold while the original still relies on
  // it.
  TableWrite(const TableWrite&) = delete;
  TableWrite& operator=(const TableWrite&) = delete;

 private:
  bind::BorrowFlag& f_;
};

// A table of rows x members empty cells; a size that overflows or cannot be
// allocated is a MemoryError, never an abort.
Table sized_table(std::uint64_t rows, std::uint64_t members) {
  try {
    return Table(rows, members);
  } catch (const std::length_error&) {
    bind::raise(PyExc_MemoryError, "capacity overflow");
  } catch (const std::bad_alloc&) {
    bind::raise(PyExc_MemoryError, "capacity overflow");
  }
}

// A sequence (not a str) of floats.
std::vector<double> float_values(PyObject* obj, const char* name) {
  // The vector owns a reference to each item, so Python code run while converting one item cannot
  // free those still to come.
  const std::vector<Ref> items = bind::to_list(obj, name);
  std::vector<double> out;
  out.reserve(items.size());
  for (const Ref& item : items) out.push_back(bind::to_f64(item.get(), name));
  return out;
}

// The (row, member) arguments as unsigned 64-bit integers.
std::pair<std::uint64_t, std::uint64_t> indices(PyObject* row, PyObject* member) {
  // Converted in a statement of its own, so when both indices are bad it is the error for the row
  // that is raised.
  const std::uint64_t r = bind::to_u64(row, "row");
  return {r, bind::to_u64(member, "member")};
}

constexpr bind::Params<2> kNew{"ScoreTable", {"rows", "members"}, 2};

Ref table_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  auto a = kNew.tuple(args, kwargs);
  const std::uint64_t rows = bind::to_u64(a[0], "rows");
  const std::uint64_t members = bind::to_u64(a[1], "members");
  return bind::make_box(type, sized_table(rows, members));
}

constexpr bind::Params<1> kFromCells{"from_cells", {"cells"}, 1};

// Works in three passes: convert, check the shape, fill. For [[[1.0, 2.0], []], [[3.0], [4.0]]]
// the result is a 2 x 2 table with 3 populated cells and 4 observations.
Ref from_cells(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kFromCells.fast(args, nargs, kwnames);
  // The whole input is converted before its shape is checked.
  std::vector<std::vector<std::vector<double>>> cells;
  for (const Ref& row : bind::to_list(a[0], "cells")) {
    // Added before the row's cells are read, so a row without cells still counts as a row.
    cells.emplace_back();
    for (const Ref& cell : bind::to_list(row.get(), "cells")) cells.back().push_back(float_values(cell.get(), "cells"));
  }
  // Row 0 sets the width for the others. Empty input gives a table of 0 rows and 0 members rather
  // than an error.
  const std::size_t members = cells.empty() ? 0 : cells[0].size();
  for (std::size_t i = 0; i < cells.size(); ++i)
    if (cells[i].size() != members)
      bind::raise_value_error(fmt::format(
          "ScoreTable.from_cells: row {} has {} members but row 0 has {} \u2014 every row must span the same "
          "members; an unmeasured pair is an empty sequence, not a missing column",
          i, cells[i].size(), members));
  // The table is local until it is boxed, so filling it needs no borrow.
  Table t = sized_table(cells.size(), members);
  for (std::size_t r = 0; r < cells.size(); ++r)
    for (std::size_t m = 0; m < members; ++m)
      for (double v : cells[r][m]) t.push(r, m, v);
  return bind::make_box(score_table_type(), std::move(t));
}

constexpr bind::Params<3> kPush{"push", {"row", "member", "value"}, 3};

// The hold spans conversion and storage. If the value cannot be converted, the exception leaves
// before anything is stored and the guard frees the flag.
Ref push(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPush.fast(args, nargs, kwnames);
  TableWrite hold(flag(self));
  const auto [row, member] = indices(a[0], a[1]);
  const double value = bind::to_f64(a[2], "value");
  table(self).push(row, member, value);
  return bind::none();
}

constexpr bind::Params<3> kExtend{"extend", {"row", "member", "values"}, 3};

Ref extend(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kExtend.fast(args, nargs, kwnames);
  TableWrite hold(flag(self));
  const auto [row, member] = indices(a[0], a[1]);
  // The whole sequence is converted before the first push, so one item that is not a number leaves
  // the table unchanged. A non-finite item is different: [1.0, nan, 2.0] stores two values.
  const std::vector<double> values = float_values(a[2], "values");
  for (double v : values) table(self).push(row, member, v);  // each non-finite value dropped on its own
  return bind::none();
}

constexpr bind::Params<2> kCell{"cell", {"row", "member"}, 2};

Ref cell(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCell.fast(args, nargs, kwnames);
  bind::SharedBorrow read(flag(self));
  const auto [row, member] = indices(a[0], a[1]);
  // The values are copied into a new list, so editing that list in Python does not reach the
  // table.
  return bind::float_list(table(self).cell(row, member));
}

constexpr bind::Params<2> kCellMean{"cell_mean", {"row", "member"}, 2};

Ref cell_mean(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kCellMean.fast(args, nargs, kwnames);
  bind::SharedBorrow read(flag(self));
  const auto [row, member] = indices(a[0], a[1]);
  // An empty optional becomes None, which keeps an unmeasured cell apart from one whose mean is
  // 0.0.
  const auto mean = table(self).cell_mean(row, member);
  return mean ? bind::py_float(*mean) : bind::none();
}

// One shared borrow covers both the fit and the copy, so the decomposition and the table it
// carries describe the same data.
Ref decompose(PyObject* self) {
  bind::SharedBorrow read(flag(self));
  auto d = table(self).decompose();
  if (!d) return bind::none();
  // Declared outside the try block because it is still needed after it. Assigning the table can
  // run out of memory, and that is turned into a Python MemoryError.
  Table copy;
  try {
    copy = table(self);
  } catch (const std::bad_alloc&) {
    bind::raise(PyExc_MemoryError, "capacity overflow");
  }
  return wrap_decomposition(std::move(*d), std::move(copy));
}

// The counter is a template argument whose type includes noexcept, so a table method that may
// throw, or has another signature, does not compile here.
template <std::uint64_t (Table::*Count)() const noexcept>
Ref count_of(PyObject* self) {
  bind::SharedBorrow read(flag(self));
  return bind::py_uint((table(self).*Count)());
}

// Takes a shared borrow like the other reads, so the four counts agree with each other, and asking
// for the repr while a push is converting its arguments raises an error.
Ref repr(PyObject* self) {
  bind::SharedBorrow read(flag(self));
  const Table& t = table(self);
  return bind::py_str(fmt::format("ScoreTable(rows={}, members={}, populated={}, observations={})", t.rows(),
                                  t.members(), t.populated(), t.observations()));
}

// The from_cells entry is spelled out because it needs METH_STATIC: it is called on the class and
// receives no table. Its cast goes through void (*)() as the fast-call signature differs from
// PyCFunction; the flags tell CPython which signature to use.
PyMethodDef methods[] = {
    PyMethodDef{"from_cells",
                reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&bind::fast_entry<from_cells>)),
                METH_FASTCALL | METH_KEYWORDS | METH_STATIC,
                "from_cells(cells)\n--\n\n"
                "A table from a nested sequence cells[row][member] of sequences of numbers.\n\n"
                "Every row must span the same members; an unmeasured pair is an empty\n"
                "sequence. Non-finite values are dropped."},
    bind::fast_method<push>("push",
                            "push($self, row, member, value)\n--\n\n"
                            "Append one replicate to cell (row, member). An index out of range or a\n"
                            "value that is not finite is dropped silently."),
    bind::fast_method<extend>("extend",
                              "extend($self, row, member, values)\n--\n\n"
                              "Append replicates to cell (row, member) in order, each non-finite value\n"
                              "dropped on its own; nothing is stored for an index out of range."),
    bind::fast_method<cell>("cell",
                            "cell($self, row, member)\n--\n\n"
                            "The cell's replicates in insertion order; [] when the pair was never\n"
                            "measured or is out of range."),
    bind::fast_method<cell_mean>("cell_mean",
                                 "cell_mean($self, row, member)\n--\n\n"
                                 "The mean of the cell's replicates, or None for an empty cell or an index\n"
                                 "out of range."),
    bind::noargs_method<decompose>("decompose",
                                   "decompose($self)\n--\n\n"
                                   "Fit the two-way layout (rows x members) and return a PanelDecomposition,\n"
                                   "or None when the table is too sparse: fewer than 6 populated cells,\n"
                                   "fewer than two live rows or members, or no degree of freedom left for\n"
                                   "an interaction. None means \"not enough table\", never \"zero\"."),
    {nullptr, nullptr, 0, nullptr},
};

Ref rows_of(PyObject* self) { return count_of<&Table::rows>(self); }
Ref members_of(PyObject* self) { return count_of<&Table::members>(self); }
Ref populated_of(PyObject* self) { return count_of<&Table::populated>(self); }
Ref observations_of(PyObject* self) { return count_of<&Table::observations>(self); }
Ref replicated_of(PyObject* self) { return count_of<&Table::replicated_cells>(self); }

PyGetSetDef getset[] = {
    {"rows", &bind::getter_entry<rows_of>, nullptr, "Declared row count.", nullptr},
    {"members", &bind::getter_entry<members_of>, nullptr, "Declared member count.", nullptr},
    {"populated", &bind::getter_entry<populated_of>, nullptr, "Cells holding at least one value.", nullptr},
    {"observations", &bind::getter_entry<observations_of>, nullptr, "Values over all cells.", nullptr},
    {"replicated_cells", &bind::getter_entry<replicated_of>, nullptr,
     "Cells holding at least two values (the cells that speak to within-cell spread).", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The first line and the "--" after it follow CPython's convention for signatures: they become
// __text_signature__, and __doc__ starts after them. The name before the parenthesis must match
// the class name.
constexpr const char* kDoc =
    "ScoreTable(rows, members)\n--\n\n"
    "A rows x members table of replicate scores: rows are parameter points,\n"
    "members whatever was pooled over, and each cell holds that pair's\n"
    "observations over several sub-spans. An unmeasured pair is an empty cell;\n"
    "non-finite values are dropped. `decompose` fits the two-way shrinkage\n"
    "estimator.";

PyType_Slot slots[] = {
    {Py_tp_doc, const_cast<char*>(kDoc)},
    {Py_tp_new, bind::slot(&bind::new_entry<table_new>)},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<Table>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},
    {Py_tp_methods, methods},
    {Py_tp_getset, getset},
    {0, nullptr},
};

// Unlike the result classes this type can be constructed from Python, through table_new. Without
// the base type flag it cannot be subclassed, so the type passed to table_new is this one.
PyType_Spec spec = {"kavora.ScoreTable", sizeof(bind::Box<Table>), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE,
                    slots};
bind::OnceCell cell_of_type;

}  // namespace score_table_detail

// Used by from_cells as well, so tables made there and tables made by calling the class have the
// same type.
PyTypeObject* score_table_type() {
  return reinterpret_cast<PyTypeObject*>(
      score_table_detail::cell_of_type.get([] { return bind::make_heap_type(&score_table_detail::spec); }));
}

}  // namespace kavora::py::panels
