/*
 * Exposes the engine's panel statistics to Python as read-only objects, and turns per-member
 * winners into nested dicts. A wrap function stores an engine result in a box whose heap type is
 * obtained through a OnceCell, and the getters read that box and build fresh Python values on each
 * access. Shrinkage and decomposition results offer attributes only, while the breadth and
 * demeaned scores share one four-field record and act like tuples by building a real tuple for
 * each operation. The type cells and the static tables behind them are the only state shared
 * between calls.
 */
#include "research/panel_readings.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "bind/entry.hpp"
#include "spec/json_bridge.hpp"
#include "util/text.hpp"

namespace kavora::py::panels {

using bind::Ref;

namespace panel_readings_detail {

// The table is held by value beside the fit because the demeaned and shrunk surfaces, the
// selection breadth and the support figure are all worked out from both when they are read.
struct DecompositionRecord {
  engine::Decomposition fit;
  engine::ScoreTable table;
};

// The four fields of DemeanedScore and PanelBreadth, in tuple order.
struct QuadRecord {
  // Holds mean for a DemeanedScore and effective for a PanelBreadth.
  double first = 0.0;
  // Holds std for a DemeanedScore and mean_correlation for a PanelBreadth.
  double second = 0.0;
  // Holds defined for a DemeanedScore but members for a PanelBreadth, so the member count sits at
  // a different tuple position in the two types.
  std::uint64_t third = 0;
  // Holds members for a DemeanedScore and pairs for a PanelBreadth.
  std::uint64_t fourth = 0;
};

// An absent value becomes None, which keeps it distinct from a measured 0.0.
Ref optional_float(const std::optional<double>& x) { return x ? bind::py_float(*x) : bind::none(); }

// Spells an absent reading the way Python prints it, so the repr agrees with what the attribute
// returns.
std::string disagreement_text(const std::optional<double>& x) {
  return x ? text::fixed_float(*x, 3) : std::string("None");
}

// A row-major surface cut into rows of `members` entries; [] without cells.
Ref nested(const std::vector<std::optional<double>>& cells, std::uint64_t members) {
  // Guards the division below against a zero width.
  if (members == 0) return bind::new_list(0);
  const std::size_t width = static_cast<std::size_t>(members);
  // Whole rows only: 6 cells at width 3 give 2 rows, with row 1, column 2 read from index 5. With
  // 7 cells the seventh would be left out.
  const std::size_t rows = cells.size() / width;
  Ref out = bind::new_list(static_cast<Py_ssize_t>(rows));
  for (std::size_t r = 0; r < rows; ++r) {
    Ref row = bind::new_list(static_cast<Py_ssize_t>(width));
    for (std::size_t m = 0; m < width; ++m)
      bind::list_set(row.get(), static_cast<Py_ssize_t>(m), optional_float(cells[r * width + m]));
    // The row is moved into the outer list once all its slots are filled, so the handle must not
    // be used after this.
    bind::list_set(out.get(), static_cast<Py_ssize_t>(r), std::move(row));
  }
  return out;
}

// Absent entries stay in place as None, so index i in Python is still row or member i of the fit.
Ref optional_list(const std::vector<std::optional<double>>& xs) {
  Ref out = bind::new_list(static_cast<Py_ssize_t>(xs.size()));
  for (std::size_t i = 0; i < xs.size(); ++i)
    bind::list_set(out.get(), static_cast<Py_ssize_t>(i), optional_float(xs[i]));
  return out;
}

// Python code can neither call these types to make an instance nor change their attributes, and
// without the base-type flag it cannot subclass them. Instances therefore come from the wrap
// functions, which is what lets the getters assume a filled box.
constexpr auto kReadOnly = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION;

// ---- PanelShrinkage ----

const engine::PanelShrinkage& shrinkage(PyObject* self) { return bind::value_of<engine::PanelShrinkage>(self); }

Ref sh_disagreement(PyObject* self) { return optional_float(shrinkage(self).disagreement); }
// Worked out from the two variances on each read, by the same function the verdict and the repr
// use, so the three cannot disagree.
Ref sh_parameter_matters(PyObject* self) { return bind::py_bool(parameter_matters(shrinkage(self))); }
Ref sh_verdict(PyObject* self) { return bind::py_str(verdict(shrinkage(self))); }
Ref sh_support(PyObject* self) { return bind::py_float(shrinkage(self).support); }
Ref sh_cells(PyObject* self) { return bind::py_uint(shrinkage(self).cells); }
Ref sh_live_rows(PyObject* self) { return bind::py_uint(shrinkage(self).live_rows); }
Ref sh_live_members(PyObject* self) { return bind::py_uint(shrinkage(self).live_members); }
Ref sh_row_variance(PyObject* self) { return bind::py_float(shrinkage(self).row_variance); }
Ref sh_member_variance(PyObject* self) { return bind::py_float(shrinkage(self).member_variance); }
Ref sh_interaction_variance(PyObject* self) { return bind::py_float(shrinkage(self).interaction_variance); }
Ref sh_residual_variance(PyObject* self) { return optional_float(shrinkage(self).residual_variance); }
Ref sh_mean_replicates(PyObject* self) { return bind::py_float(shrinkage(self).mean_replicates); }
Ref sh_balanced(PyObject* self) { return bind::py_bool(shrinkage(self).balanced); }

// The flag is written out as True or False because fmt would print a bool in lower case, and the
// verdict goes through debug_str to appear as a quoted string.
Ref sh_repr(PyObject* self) {
  const auto& s = shrinkage(self);
  return bind::py_str(
      fmt::format("PanelShrinkage(disagreement={}, support={}, cells={}, parameter_matters={}, "
                  "verdict={})",
                  disagreement_text(s.disagreement), text::fixed_float(s.support, 2), s.cells,
                  parameter_matters(s) ? "True" : "False", text::debug_str(verdict(s))));
}

// The null setters make assignment from Python raise AttributeError. The all-null entry ends the
// table and has to stay last.
PyGetSetDef shrinkage_getset[] = {
    {"disagreement", &bind::getter_entry<sh_disagreement>, nullptr,
     "The share (0 to 1) of the member-specific spread that is genuine disagreement about the optimum rather "
     "than backtest noise; None when the table held no replicated cell (None is not zero).",
     nullptr},
    {"parameter_matters", &bind::getter_entry<sh_parameter_matters>, nullptr,
     "Whether the swept parameter moves the metric: row_variance > 0.05 x interaction_variance.", nullptr},
    {"verdict", &bind::getter_entry<sh_verdict>, nullptr, "The disagreement in one line.", nullptr},
    {"support", &bind::getter_entry<sh_support>, nullptr, "Replicated cells over populated cells.", nullptr},
    {"cells", &bind::getter_entry<sh_cells>, nullptr, "Populated (row, member) cells the fit rests on.", nullptr},
    {"live_rows", &bind::getter_entry<sh_live_rows>, nullptr, "Rows with at least one populated cell.", nullptr},
    {"live_members", &bind::getter_entry<sh_live_members>, nullptr, "Members with at least one populated cell.",
     nullptr},
    {"row_variance", &bind::getter_entry<sh_row_variance>, nullptr, "Variance of the shared parameter (row) effect.",
     nullptr},
    {"member_variance", &bind::getter_entry<sh_member_variance>, nullptr,
     "Variance of the per-member level, the nuisance term.", nullptr},
    {"interaction_variance", &bind::getter_entry<sh_interaction_variance>, nullptr,
     "The parameter x member interaction, corrected for the noise of its cell means and floored at zero.", nullptr},
    {"residual_variance", &bind::getter_entry<sh_residual_variance>, nullptr,
     "Pooled within-cell variance; None on an unreplicated table.", nullptr},
    {"mean_replicates", &bind::getter_entry<sh_mean_replicates>, nullptr,
     "Harmonic mean replicate count over the replicated cells.", nullptr},
    {"balanced", &bind::getter_entry<sh_balanced>, nullptr,
     "Whether every live (row, member) pair was populated; an unbalanced table is fitted by method of moments.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// The payload type given to box_dealloc must be the one used in the spec's size and in the
// accessor; changing one means changing all three.
PyType_Slot shrinkage_slots[] = {
    {Py_tp_doc, const_cast<char*>("How much of the spread between panel members is genuine disagreement about the "
                                  "optimum rather than backtest noise.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<engine::PanelShrinkage>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<sh_repr>)},
    {Py_tp_getset, shrinkage_getset},
    {0, nullptr},
};
// The instance size is that of the whole box, header and payload together; the 0 after it says
// that instances have no variable-length part.
PyType_Spec shrinkage_spec = {"kavora.PanelShrinkage", sizeof(bind::Box<engine::PanelShrinkage>), 0, kReadOnly,
                              shrinkage_slots};
bind::OnceCell shrinkage_cell;

// ---- PanelDecomposition ----

const DecompositionRecord& decomposition(PyObject* self) { return bind::value_of<DecompositionRecord>(self); }

// Returns a copy of the fit's summary with support filled in from the table, leaving the stored
// summary as it was. With 3 replicated cells out of 12 populated ones support is 0.25; with no
// populated cells it is 0.0 rather than 0/0. The casts come before the division so that the counts
// are not divided as integers.
engine::PanelShrinkage summary_of(const DecompositionRecord& d) {
  engine::PanelShrinkage s = d.fit.summary;
  s.support = s.cells == 0 ? 0.0 : static_cast<double>(d.table.replicated_cells()) / static_cast<double>(s.cells);
  return s;
}

// Each read builds a new PanelShrinkage, so two reads give equal figures but not the same object.
Ref dc_summary(PyObject* self) { return wrap_shrinkage(summary_of(decomposition(self))); }
Ref dc_demeaned(PyObject* self) {
  const auto& d = decomposition(self);
  return nested(d.fit.demeaned(d.table), d.fit.members);
}
// None for the whole surface means the fit could not be shrunk, whereas None inside the nested
// list marks a single cell without a value.
Ref dc_shrunk(PyObject* self) {
  const auto& d = decomposition(self);
  const auto s = d.fit.shrunk(d.table);
  return s ? nested(*s, d.fit.members) : bind::none();
}
Ref dc_row_effects(PyObject* self) { return optional_list(decomposition(self).fit.row_effects); }
Ref dc_member_effects(PyObject* self) { return optional_list(decomposition(self).fit.member_effects); }
Ref dc_interactions(PyObject* self) {
  const auto& d = decomposition(self);
  return nested(d.fit.interactions, d.fit.members);
}
Ref dc_grand_mean(PyObject* self) { return bind::py_float(decomposition(self).fit.grand_mean); }
// Computed from the fit and the table on each read, and None when the engine returns no breadth.
Ref dc_selection_breadth(PyObject* self) {
  const auto& d = decomposition(self);
  const auto b = engine::selection_breadth(d.fit, d.table);
  return b ? wrap_breadth(*b) : bind::none();
}

// Reads the stored summary directly instead of going through summary_of, which is enough here
// because support is not printed.
Ref dc_repr(PyObject* self) {
  const auto& s = decomposition(self).fit.summary;
  return bind::py_str(fmt::format("PanelDecomposition(disagreement={}, cells={}, rows={}, members={})",
                                  disagreement_text(s.disagreement), s.cells, s.live_rows, s.live_members));
}

// The surfaces are rebuilt on every access, so a caller that loops over cells should keep the list
// in a variable rather than read the attribute each time.
PyGetSetDef decomposition_getset[] = {
    {"summary", &bind::getter_entry<dc_summary>, nullptr, "The fit's PanelShrinkage reading.", nullptr},
    {"demeaned", &bind::getter_entry<dc_demeaned>, nullptr,
     "rows x members: each populated cell's mean less its member's effect; None where unpopulated. Needs no "
     "replication.",
     nullptr},
    {"shrunk", &bind::getter_entry<dc_shrunk>, nullptr,
     "rows x members: grand mean + row effect + disagreement x interaction for each populated cell (take the "
     "best down each column for each member's own pick); None where unpopulated, and None as a whole without "
     "a disagreement.",
     nullptr},
    {"row_effects", &bind::getter_entry<dc_row_effects>, nullptr,
     "One per row: the shared parameter effect as a deviation from the grand mean; None for an empty row.", nullptr},
    {"member_effects", &bind::getter_entry<dc_member_effects>, nullptr,
     "One per member: the member level; None for an empty member.", nullptr},
    {"interactions", &bind::getter_entry<dc_interactions>, nullptr,
     "rows x members: what the additive part misses, before shrinking; None where unpopulated.", nullptr},
    {"grand_mean", &bind::getter_entry<dc_grand_mean>, nullptr, "The grand mean the effects deviate from.", nullptr},
    {"selection_breadth", &bind::getter_entry<dc_selection_breadth>, nullptr,
     "How many independent searches the members' shrunk surfaces amount to (PanelBreadth); None whenever shrunk "
     "is None.",
     nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot decomposition_slots[] = {
    {Py_tp_doc, const_cast<char*>("A fitted two-way layout (rows x members) of a ScoreTable, with a copy of the "
                                  "table it was fitted from.")},
    {Py_tp_dealloc, bind::slot(&bind::box_dealloc<DecompositionRecord>)},
    {Py_tp_repr, bind::slot(&bind::unary_entry<dc_repr>)},
    {Py_tp_getset, decomposition_getset},
    {0, nullptr},
};
// Sized for DecompositionRecord, the same payload that the dealloc slot and the decomposition
// accessor name.
PyType_Spec decomposition_spec = {"kavora.PanelDecomposition", sizeof(bind::Box<DecompositionRecord>), 0, kReadOnly,
                                  decomposition_slots};
bind::OnceCell decomposition_cell;

// ---- the two 4-tuples ----

const QuadRecord& quad(PyObject* self) { return bind::value_of<QuadRecord>(self); }

// The single place that fixes the field order. Iteration, indexing, hashing and equality all go
// through this tuple, so they follow the behaviour of a plain Python tuple.
Ref quad_tuple(PyObject* self) {
  const QuadRecord& q = quad(self);
  return bind::tuple_of(
      {bind::py_float(q.first), bind::py_float(q.second), bind::py_uint(q.third), bind::py_uint(q.fourth)});
}

// Must match the number of entries in quad_tuple, since it is not derived from it.
Py_ssize_t quad_len(PyObject*) { return 4; }
// The iterator keeps its own reference to the tuple, so the temporary handle may go away when the
// statement ends.
Ref quad_iter(PyObject* self) { return bind::check(PyObject_GetIter(quad_tuple(self).get())); }
// Passing the key straight to the tuple gives the full indexing rules: -1 returns the fourth
// field, a slice returns a plain tuple, and 4 raises IndexError.
Ref quad_item(PyObject* self, PyObject* key) { return bind::check(PyObject_GetItem(quad_tuple(self).get(), key)); }
// Equal objects must hash alike, and these compare equal to plain tuples, so the hash is taken
// from the tuple too. Either form then finds the other's entry in a dict.
Py_hash_t quad_hash(PyObject* self) {
  const Py_hash_t h = PyObject_Hash(quad_tuple(self).get());
  // -1 is CPython's failure signal and is not a valid hash, so a Python exception is already set
  // at this point.
  if (h == -1) bind::throw_error_set();
  return h;
}

// Only self is turned into a tuple. If other is also one of these objects, the tuple comparison
// declines, Python tries other's own comparison with the tuple, and that call converts other, so
// the second round compares two tuples. As a result a DemeanedScore and a PanelBreadth holding the
// same four numbers are equal, and an unrelated type gives False.
bool quad_equals(PyObject* self, PyObject* other) {
  Ref result = bind::check(PyObject_RichCompare(quad_tuple(self).get(), other, Py_EQ));
  const int truth = PyObject_IsTrue(result.get());
  // A negative result means the truth test itself raised, which must not be read as false.
  if (truth < 0) bind::throw_error_set();
  return truth == 1;
}

// == through the 4-tuple, != as its negation through the object itself; no ordering.
Ref quad_compare(PyObject* self, PyObject* other, int op) {
  if (op == Py_EQ) return bind::py_bool(quad_equals(self, other));
  if (op == Py_NE) {
    // Asks for == through the type's own slot and inverts the answer, so the two operators stay
    // opposites.
    Ref result = bind::check(PyObject_RichCompare(self, other, Py_EQ));
    const int truth = PyObject_IsTrue(result.get());
    if (truth < 0) bind::throw_error_set();
    return bind::py_bool(truth == 0);
  }
  // For <, <=, > and >= Python then tries the other operand, and raises TypeError if that declines
  // as well.
  return bind::not_implemented();
}

// The four positional getters serve both types; the getset tables below give each position its
// public name.
Ref q_first(PyObject* self) { return bind::py_float(quad(self).first); }
Ref q_second(PyObject* self) { return bind::py_float(quad(self).second); }
Ref q_third(PyObject* self) { return bind::py_uint(quad(self).third); }
Ref q_fourth(PyObject* self) { return bind::py_uint(quad(self).fourth); }

Ref demeaned_repr(PyObject* self) {
  const QuadRecord& q = quad(self);
  return bind::py_str(fmt::format("DemeanedScore(mean={}, std={}, defined={}, members={})",
                                  text::fixed_float(q.first, 4), text::fixed_float(q.second, 4), q.third, q.fourth));
}
Ref breadth_repr(PyObject* self) {
  const QuadRecord& q = quad(self);
  return bind::py_str(fmt::format("PanelBreadth(effective={}, mean_correlation={}, members={}, pairs={})",
                                  text::fixed_float(q.first, 4), text::fixed_float(q.second, 4), q.third, q.fourth));
}

// Binds names to positions, so the order here has to agree with the order in which wrap_demeaned
// fills the record.
PyGetSetDef demeaned_getset[] = {
    {"mean", &bind::getter_entry<q_first>, nullptr,
     "Cross-member mean of the row's demeaned cells: the key `shrink=` ranks on.", nullptr},
    {"std", &bind::getter_entry<q_second>, nullptr, "Population standard deviation of the same cells.", nullptr},
    {"defined", &bind::getter_entry<q_third>, nullptr, "Members that reported a value for the row.", nullptr},
    {"members", &bind::getter_entry<q_fourth>, nullptr, "Members in the panel.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};
// The effective figure arrives already computed. By the formula quoted below, 10 members at a mean
// correlation of 0.5 are worth 10 / 5.5, about 1.82, while a zero or negative correlation leaves
// the full 10.
PyGetSetDef breadth_getset[] = {
    {"effective", &bind::getter_entry<q_first>, nullptr,
     "members / (1 + (members - 1) x max(mean_correlation, 0)): the independent members the panel is worth.", nullptr},
    {"mean_correlation", &bind::getter_entry<q_second>, nullptr,
     "Mean of the pairwise correlations that could be computed.", nullptr},
    {"members", &bind::getter_entry<q_third>, nullptr, "Members with enough data to be correlated against anything.",
     nullptr},
    {"pairs", &bind::getter_entry<q_fourth>, nullptr, "Member pairs actually measured.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Slots common to both tuple-like types. The hash slot has to accompany the comparison slot,
// because a type that defines comparison alone becomes unhashable. Subscripting uses the mapping
// slot so that slices arrive as keys, not just integers. The expansion ends with the terminator,
// so it must be the last item in an array.
#define KAVORA_QUAD_SLOTS(repr, getset)                                                                                \
  {Py_tp_dealloc, bind::slot(&bind::box_dealloc<QuadRecord>)}, {Py_tp_repr, bind::slot(&bind::unary_entry<repr>)},     \
      {Py_tp_hash, bind::slot(&bind::hash_entry<quad_hash>)},                                                          \
      {Py_tp_richcompare, bind::slot(&bind::compare_entry<quad_compare>)},                                             \
      {Py_tp_iter, bind::slot(&bind::unary_entry<quad_iter>)}, {Py_sq_length, bind::slot(&bind::len_entry<quad_len>)}, \
      {Py_mp_length, bind::slot(&bind::len_entry<quad_len>)},                                                          \
      {Py_mp_subscript, bind::slot(&bind::binary_entry<quad_item>)}, {Py_tp_getset, getset}, {                         \
    0, nullptr                                                                                                         \
  }

// The doc entry stands before the macro because anything after the terminator would be ignored.
PyType_Slot demeaned_slots[] = {
    {Py_tp_doc, const_cast<char*>("One grid row's cross-member score with the member level removed, and its "
                                  "coverage; behaves as the tuple (mean, std, defined, members).")},
    KAVORA_QUAD_SLOTS(demeaned_repr, demeaned_getset),
};
PyType_Slot breadth_slots[] = {
    {Py_tp_doc, const_cast<char*>("How many independent members a panel is worth as evidence; behaves as the "
                                  "tuple (effective, mean_correlation, members, pairs).")},
    KAVORA_QUAD_SLOTS(breadth_repr, breadth_getset),
};
#undef KAVORA_QUAD_SLOTS

PyType_Spec demeaned_spec = {"kavora.DemeanedScore", sizeof(bind::Box<QuadRecord>), 0, kReadOnly, demeaned_slots};
PyType_Spec breadth_spec = {"kavora.PanelBreadth", sizeof(bind::Box<QuadRecord>), 0, kReadOnly, breadth_slots};
// Each type has its own cell: the payload is shared, but the names, docs and repr are not.
bind::OnceCell demeaned_cell;
bind::OnceCell breadth_cell;

}  // namespace panel_readings_detail

namespace panel_readings_detail {

// The cell receives a function rather than a finished type, so the type is built on request
// instead of at load time. A cell must always be paired with the same spec, as the pairing is made
// only in the four functions below.
PyTypeObject* type_of(bind::OnceCell& cell, PyType_Spec* spec) {
  return reinterpret_cast<PyTypeObject*>(cell.get([spec] { return bind::make_heap_type(spec); }));
}

}  // namespace panel_readings_detail

PyTypeObject* panel_shrinkage_type() {
  return panel_readings_detail::type_of(panel_readings_detail::shrinkage_cell, &panel_readings_detail::shrinkage_spec);
}
PyTypeObject* panel_decomposition_type() {
  return panel_readings_detail::type_of(panel_readings_detail::decomposition_cell,
                                        &panel_readings_detail::decomposition_spec);
}
PyTypeObject* panel_breadth_type() {
  return panel_readings_detail::type_of(panel_readings_detail::breadth_cell, &panel_readings_detail::breadth_spec);
}
PyTypeObject* demeaned_score_type() {
  return panel_readings_detail::type_of(panel_readings_detail::demeaned_cell, &panel_readings_detail::demeaned_spec);
}

// The box gets its own value from the const reference, so the caller's reading is left unchanged.
Ref wrap_shrinkage(const engine::PanelShrinkage& s) { return bind::make_box(panel_shrinkage_type(), s); }

// Both arguments are taken by value and moved on, so a caller that has finished with them can move
// them in and avoid copying the table.
Ref wrap_decomposition(engine::Decomposition d, engine::ScoreTable table) {
  using panel_readings_detail::DecompositionRecord;
  return bind::make_box(panel_decomposition_type(), DecompositionRecord{std::move(d), std::move(table)});
}

// The braces fill the record by position, so this order must match breadth_getset and
// breadth_repr.
Ref wrap_breadth(const engine::PanelBreadth& b) {
  using panel_readings_detail::QuadRecord;
  return bind::make_box(panel_breadth_type(), QuadRecord{b.effective, b.mean_correlation, b.members, b.pairs});
}

Ref wrap_demeaned(const engine::DemeanedScore& d) {
  using panel_readings_detail::QuadRecord;
  // The record holds plain doubles, so an undefined mean or std reaches Python as NaN, not None.
  // Callers must test it with isnan, because NaN does not equal even itself.
  constexpr double kUndefined = std::numeric_limits<double>::quiet_NaN();
  return bind::make_box(demeaned_score_type(),
                        QuadRecord{d.mean ? *d.mean : kUndefined, d.std ? *d.std : kUndefined, d.defined, d.members});
}

bool parameter_matters(const engine::PanelShrinkage& s) { return s.row_variance > 0.05 * s.interaction_variance; }

std::string verdict(const engine::PanelShrinkage& s) {
  // Returns before the grid remark below, so an unreplicated table gets this text alone whatever
  // its variances are.
  if (!s.disagreement) return "not estimable without replication";
  const double x = *s.disagreement;
  std::string text;
  // Each upper bound is exclusive: exactly 0.15 reads as mostly shared, 0.5 as substantial
  // disagreement and 0.85 as separate problems.
  if (x < 0.15)
    text = "the members agree \u2014 pooling is buying variance reduction";
  else if (x < 0.5)
    text = "mostly shared, with member-specific structure on top";
  else if (x < 0.85)
    text = "the members substantially disagree about the optimum";
  else
    text = "the members are separate problems \u2014 the pooled winner is a compromise";
  // Added to whichever text was chosen, since agreement or disagreement about the optimum says
  // little when the parameter hardly changes the score. A row variance of 0.01 against an
  // interaction variance of 0.5 falls below the 0.025 threshold and gets the remark.
  if (!parameter_matters(s)) text += " \u2014 but the grid barely moves this metric";
  return text;
}

// Builds one inner dict per winner, mapping column name to value, and keys it by member in the
// order given. A repeated member replaces the earlier inner dict, and a repeated column name keeps
// the last value.
Ref winners_to_py(std::span<const std::string> columns, std::span<const WinnerView> winners) {
  Ref out = bind::check(PyDict_New());
  for (const WinnerView& w : winners) {
    Ref inner = bind::check(PyDict_New());
    // Pairs columns with values up to the shorter length, so 4 columns and 3 values yield 3
    // entries and neither span is read past its end.
    const std::size_t n = columns.size() < w.values.size() ? columns.size() : w.values.size();
    for (std::size_t i = 0; i < n; ++i) {
      // An unset value keeps its key and maps to None, so it can be told apart from a column that
      // was not paired at all.
      Ref value = w.values[i] ? py::spec::json_to_py(*w.values[i]) : bind::none();
      // PyDict_SetItem takes its own references to key and value, so the temporary key and the
      // value handle can be released afterwards.
      bind::check_status(PyDict_SetItem(inner.get(), bind::py_str(columns[i]).get(), value.get()));
    }
    bind::check_status(PyDict_SetItem(out.get(), bind::py_str(w.member).get(), inner.get()));
  }
  return out;
}

}  // namespace kavora::py::panels
