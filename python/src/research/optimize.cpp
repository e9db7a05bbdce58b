// optimize: the conversion of its 29 arguments, every check between them in
// the order they run, the document read once, and the sweep run on a worker
// thread watched for Ctrl-C.
#include "research/optimize.hpp"

#include <cmath>
#include <set>

#include <fmt/format.h>

#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "classes/selector.hpp"
#include "classes/snapshots.hpp"
#include "classes/bar_checks.hpp"
#include "errors/exceptions.hpp"
#include "interrupts/interrupts.hpp"
#include "research/grid_arg.hpp"
#include "research/sweep_result.hpp"
#include "research/sweep_worker.hpp"
#include "research/walkforward_run.hpp"
#include "spec/costs_arg.hpp"
#include "spec/load/imports.hpp"
#include "spec/params_arg.hpp"
#include "spec/shape/shape.hpp"
#include "spec/text/input.hpp"
#include "util/text.hpp"

namespace kavora::py::research {

using bind::Ref;

namespace optimize_detail {

// Each enumerator is the slot of one argument, so the order here must match the names in kOptimize
// exactly. Swapping two entries in only one of the lists would make a[kCash] read another argument
// without any compile error. kArgCount stays last, as it sizes the table.
enum Arg : std::size_t {
  kText,
  kSnapshots,
  kCash,
  kMaxGross,
  kLeverage,
  kMarginRate,
  kMaintenanceMargin,
  kParams,
  kGrid,
  kKind,
  kMetricNames,
  kBestBy,
  kWindowed,
  kWalkforward,
  kPanel,
  kPanelAxis,
  kRiskAversion,
  kSmooth,
  kSmoothMinSupport,
  kSmoothScale,
  kShrink,
  kJobs,
  kBarsPerYear,
  kRiskFreeRate,
  kCosts,
  kSecondsPerBar,
  kBaseDir,
  kImports,
  kImportRoot,
  kArgCount,
};

constexpr bind::Params<kArgCount> kOptimize{"optimize",
                                            {"text",
                                             "snapshots",
                                             "cash",
                                             "max_gross",
                                             "leverage",
                                             "margin_rate",
                                             "maintenance_margin",
                                             "params",
                                             "grid",
                                             "kind",
                                             "metric_names",
                                             "best_by",
                                             "windowed",
                                             "walkforward",
                                             "panel",
                                             "panel_axis",
                                             "risk_aversion",
                                             "smooth",
                                             "smooth_min_support",
                                             "smooth_scale",
                                             "shrink",
                                             "jobs",
                                             "bars_per_year",
                                             "risk_free_rate",
                                             "costs",
                                             "seconds_per_bar",
                                             "base_dir",
                                             "imports",
                                             "import_root"},
                                            1,
                                            2};

// The text up to the line with the two dashes is read by CPython as the signature that help() and
// inspect show. Its defaults are only text: the working ones are the fallbacks in optimize(), such
// as 1.0 for cash and 252.0 for bars_per_year, and the two have to be changed together.
constexpr const char kOptimizeDoc[] =
    "optimize(text, snapshots=None, *, cash=1.0, max_gross=None, leverage=1.0, margin_rate=0.0, "
    "maintenance_margin=None, params=None, grid=None, kind=\"auto\", metric_names=None, best_by=None, "
    "windowed=None, walkforward=None, panel=None, panel_axis=None, risk_aversion=0.0, smooth=None, "
    "smooth_min_support=0.0, smooth_scale=None, shrink=False, jobs=None, bars_per_year=252.0, "
    "risk_free_rate=0.0, costs=None, seconds_per_bar=None, base_dir=None, imports=True, import_root=None)\n--\n\n"
    "Search the `!param` placeholders of a YAML strategy document over a grid.\n\n"
    "`grid` is a list of dicts, one per subgrid, each laid over `params=`: a list\n"
    "value or a range string \"LO..HI[:STEP]\" is an axis, anything else a fixed\n"
    "value. Every grid point is run over `snapshots` on a fresh paper account\n"
    "(`cash`, `leverage`, `margin_rate`, `max_gross`, `maintenance_margin`,\n"
    "`costs`) and reduced to its metrics document (`bars_per_year`,\n"
    "`risk_free_rate`, `seconds_per_bar`); `windowed=N` cuts each run into N-bar\n"
    "windows. The first point runs alone; the others run on a pool of `jobs`\n"
    "threads (default: every core).\n\n"
    "Returns a `Sweep` with one `SweepRow` per grid point, in grid order, or\n"
    "ranked by `best_by` in that metric's better direction. `metric_names`\n"
    "chooses the metric columns (default: all of them). `risk_aversion` charges\n"
    "a windowed score for its spread across windows; `smooth=` (\"box:R\",\n"
    "\"triangle:R\", \"gaussian:S\") ranks on keys averaged over the parameter\n"
    "lattice, with `smooth_scale` and `smooth_min_support`.\n\n"
    "`walkforward=(is, oos[, embargo])` runs a walk-forward instead and returns a\n"
    "`WalkForwardResult` (with `panel=`, a `PanelWalkForwardResult`; its failures\n"
    "read \"walkforward: ...\" and \"pooled walkforward: ...\"), and `panel=`\n"
    "(a mapping name -> snapshots, or a sequence of streams) pools the members\n"
    "of a panel (`panel_axis`, `shrink`). `!import` paths resolve against\n"
    "`base_dir` (default \".\") below `import_root`; `imports=False` refuses them.\n\n"
    "Raises ValueError or TypeError for arguments that do not fit together,\n"
    "SpecError for a document that does not read (\"parsing strategy YAML: ...\",\n"
    "\"resolving imports: ...\") or a sweep that fails (\"optimize: ...\"), and\n"
    "KeyboardInterrupt when interrupted.";

struct PanelMember {
  std::string name;
  // The key with its type kept, where `name` is only its text: a panel keyed by 14 has the name
  // "14" and the number 14 here, which is what replaces the `panel_axis` placeholder. Members of a
  // plain sequence carry their generated name in both.
  Json axis_value;
  std::vector<snapshot::Snapshot> bars;
};

// The result separates "not given" from every number, so the callers need no reserved value such
// as 0 or NaN to mean no limit.
std::optional<double> opt_f64(const bind::Args<kArgCount>& a, Arg i, const char* name) {
  if (!a.given(i)) return std::nullopt;
  return bind::to_f64(a[i], name);
}

double f64_or(const bind::Args<kArgCount>& a, Arg i, const char* name, double fallback) {
  // Only an empty slot takes the fallback; an object that was passed goes to the conversion and
  // may be refused there.
  return a[i] ? bind::to_f64(a[i], name) : fallback;
}

std::optional<std::string> opt_str(const bind::Args<kArgCount>& a, Arg i, const char* name) {
  if (!a.given(i)) return std::nullopt;
  // Copied into an owned string, so the result does not depend on the lifetime of the Python
  // object.
  return std::string(bind::to_str(a[i], name));
}

// (is, oos, embargo) of `walkforward=`.
struct WalkForward {
  // An embargo of 0 is also what a two-item argument gives.
  Count is = 0, oos = 0, embargo = 0;
};

// Goes by iteration and not by type, so a list works as well as a tuple: (100, 20) gives is 100,
// oos 20 and embargo 0. Faults in the items are reported with the one shape message, whatever
// Python error lay behind them.
WalkForward walkforward_of(PyObject* obj) {
  constexpr const char* kShape =
      "`walkforward` must be a 2- or 3-tuple of positive ints: (is, oos) or (is, oos, embargo)";
  Ref it = bind::check(PyObject_GetIter(obj));  // the interpreter's own error for a non-iterable
  std::vector<Count> values;
  while (true) {
    Ref item = Ref::steal(PyIter_Next(it.get()));
    if (!item) {
      // PyIter_Next returns null both at the end and on an error, and only the error flag tells
      // the two apart. Without this test an iterator that failed after two items would pass as a
      // complete pair.
      if (PyErr_Occurred()) {
        PyErr_Clear();
        bind::raise_value_error(kShape);
      }
      break;
    }
    // Any integer the interpreter can index with (int, NumPy's integers); no float.
    if (!PyIndex_Check(item.get())) bind::raise_value_error(kShape);
    Ref index = Ref::steal(PyNumber_Index(item.get()));
    // A failed index conversion is given the same -1 that PyLong_AsUnsignedLongLong returns for a
    // negative or too large integer, so one test below covers both.
    const unsigned long long v = index ? PyLong_AsUnsignedLongLong(index.get()) : static_cast<unsigned long long>(-1);
    // The all-ones value is also a legal result, so the error flag has to confirm the failure.
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
      // The interpreter's own error is dropped first, so that the ValueError raised next replaces
      // it.
      PyErr_Clear();
      bind::raise_value_error(kShape);
    }
    values.push_back(v);
  }
  if (values.size() != 2 && values.size() != 3)
    bind::raise_value_error(fmt::format("`walkforward` expects 2 or 3 ints (got {})", values.size()));
  // Every fold's winner is picked in sample: an empty in-sample window would pick blindly.
  if (values[0] == 0) bind::raise_value_error(kShape);
  return WalkForward{values[0], values[1], values.size() == 3 ? values[2] : 0};
}

// A panel mapping's key as (member name, axis value).
std::pair<std::string, Json> panel_key(PyObject* key) {
  // The tests run from the narrowest type to the widest, and the first that fits decides both the
  // label and the type of the value.
  if (PyUnicode_Check(key)) {
    std::string name(bind::to_str(key, "panel"));
    Json value = name;
    return {std::move(name), std::move(value)};
  }
  // Has to come before the integer test, because Python's bool is a kind of int: True would
  // otherwise be labelled "1" and be substituted as the number 1.
  if (classes::is_python_bool(key)) {
    const bool b = key == Py_True;
    return {b ? "true" : "false", Json(b)};
  }
  const long long i = PyLong_AsLongLong(key);
  // -1 is both a valid key and the error mark, so it is refused only when an error is set as well.
  // Whatever the conversion refuses falls through to the float test, including an int beyond 64
  // bits.
  if (!(i == -1 && PyErr_Occurred())) return {std::to_string(i), Json(static_cast<std::int64_t>(i))};
  PyErr_Clear();
  const double x = PyFloat_AsDouble(key);
  // The error flag is checked for the same reason as above. NaN and the infinities are refused
  // too, since JSON has no number for them.
  if (!(x == -1.0 && PyErr_Occurred()) && std::isfinite(x)) return {text::json_float(x), Json(x)};
  PyErr_Clear();
  bind::raise_type_error(
      "`panel=` mapping keys must be str, int, float or bool — the key labels the member *and* is what "
      "`panel_axis=` substitutes for its `!param`, so it has to be a value a document can hold");
}

// Returns the members in the order of the dict or of the iteration, with at least one member and
// with distinct names. Each stream is converted here, so a bad one is reported before the later
// checks on the arguments.
std::vector<PanelMember> panel_members(PyObject* panel) {
  std::vector<PanelMember> out;
  if (PyDict_Check(panel)) {
    // A separate list of the pairs, so Python code that runs while a stream is converted cannot
    // disturb the walk by changing the dict.
    const Ref items = bind::check(PyDict_Items(panel));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
      PyObject* pair = PyList_GET_ITEM(items.get(), i);
      auto [name, value] = panel_key(PyTuple_GET_ITEM(pair, 0));
      out.push_back(
          PanelMember{std::move(name), std::move(value), classes::snapshots_from_sequence(PyTuple_GET_ITEM(pair, 1))});
    }
  } else {
    Ref it = Ref::steal(PyObject_GetIter(panel));
    if (!it) {
      PyErr_Clear();
      bind::raise_type_error("`panel=` expected a mapping of name -> snapshots, or a sequence of snapshot streams");
    }
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
      // Numbered by the members already stored, so the first one is member[0].
      std::string name = fmt::format("member[{}]", out.size());
      // Copied before the name is moved into the member on the next line.
      Json value = name;
      out.push_back(PanelMember{std::move(name), std::move(value), classes::snapshots_from_sequence(item.get())});
    }
    // The loop also ends when the iterator fails, and here that error is passed on instead of
    // taking the members read so far as the whole panel.
    if (PyErr_Occurred()) bind::throw_error_set();
  }
  if (out.empty()) bind::raise_value_error("`panel=` is empty — pooling needs at least one member");
  // Holds views into the names in `out`, which is not changed while the set is in use. Distinct
  // dict keys can still collide here: the int 1 and the str "1" are both labelled "1".
  std::set<std::string_view> seen;
  for (const auto& m : out)
    if (!seen.insert(m.name).second)
      bind::raise_value_error(
          fmt::format("`panel=` has two members named `{}` — member names label the pooled "
                      "support counts, so they have to be distinct",
                      m.name));
  return out;
}

// The bars of the single stream, converted once for the whole sweep, with the
// checks every run entry point makes of its bars (times out of order refused,
// repeated times and unpriced bars warned of once).
std::vector<snapshot::Snapshot> optimize_bars(PyObject* snapshots) { return classes::run_snapshots(snapshots); }

std::optional<kavora::research::Smoothing> smoothing_of(const std::optional<std::string>& smooth, double min_support,
                                                        const std::optional<kavora::research::SmoothScales>& scales) {
  // Without a kernel nothing else is looked at, so an out-of-range `smooth_min_support` is
  // reported only when `smooth` is given.
  if (!smooth) return std::nullopt;
  auto kernel = kavora::research::SmoothKernel::from_str(*smooth);
  if (!kernel) bind::raise_value_error(fmt::format("`smooth`: {}", kernel.error()));
  if (auto range = kavora::research::check_min_support(min_support); !range)
    bind::raise_value_error(fmt::format("`smooth_min_support`: {}", range.error()));
  kavora::research::Smoothing out;
  out.kernel = *kernel;
  // Left as the Smoothing type sets them when no scales were given.
  if (scales) out.scales = *scales;
  out.min_support = min_support;
  return out;
}

// Turns the text into one tree and reports both kinds of failure as a SpecError, with a prefix
// that says which stage failed. "(inline)" stands in the place of a file name, since the text
// comes from an argument.
Json document_tree(std::string_view text, bool imports, const std::string& base_dir, const std::string& import_root) {
  auto tree = kavora::spec::input::parse_value_at(text, "(inline)");
  if (!tree) throw errors::spec_failure("parsing strategy YAML: " + tree.error().render());
  if (!imports) {
    // Turning imports off does not mean leaving them unresolved in the tree: a document that
    // contains one is an error.
    if (auto refused = kavora::spec::imports::refuse(*tree))
      throw errors::spec_failure("resolving imports: " + refused->render());
    return std::move(*tree);
  }
  auto resolved = kavora::spec::imports::resolve(std::move(*tree), base_dir, import_root);
  if (!resolved) throw errors::spec_failure("resolving imports: " + resolved.error().render());
  return std::move(*resolved);
}

// "optimize: " once, in front of a worker's message.
std::string optimize_message(std::string message) {
  constexpr std::string_view kPrefix = "optimize: ";
  // Searching backwards from position 0 can match only at the very start, so the same words later
  // in a message do not count as the prefix.
  if (message.rfind(kPrefix, 0) == 0) return message;
  return std::string(kPrefix) + message;
}

// The pooled walk-forward of `panel=` with `walkforward=`.
Ref pooled_walkforward_route(std::vector<kavora::research::Subgrid> subgrids, const SweepInputs& in,
                             const std::vector<PanelMember>& members, const std::optional<std::string>& panel_axis,
                             const WalkForward& wf, std::vector<std::string> metric_names,
                             const std::optional<std::string>& best_by,
                             const std::optional<kavora::research::Smoothing>& smoothing, bool shrink,
                             double risk_aversion, std::optional<std::uint64_t> jobs) {
  // A local list that lives until run_panel_walkforward has returned. It keeps the order of
  // `members`, and each entry carries its axis value, so this route does not need the separate
  // axis value list of the plain sweep.
  std::vector<WalkForwardMember> panel;
  panel.reserve(members.size());
  for (const auto& m : members) panel.push_back(WalkForwardMember{m.name, m.axis_value, m.bars});
  kavora::research::panel::PanelWalkForwardRequest request;
  request.cash = in.context.initial_equity;
  // Derived from the context, so `in.context` must be completely filled before this function is
  // called.
  request.settings = in.context.metric_settings();
  request.is_bars = wf.is;
  request.oos_bars = wf.oos;
  request.embargo_bars = wf.embargo;
  request.metric_names = std::move(metric_names);
  request.best_by = best_by;
  request.smoothing = smoothing;
  request.shrink = shrink;
  request.risk_aversion = risk_aversion;
  request.jobs = jobs;
  return run_panel_walkforward(std::move(subgrids), in, panel, panel_axis, request);
}

// The order of the steps decides which error a caller sees when several arguments are wrong. Plain
// values are converted first, then the combinations are checked, and the bars, the document and
// the grid follow, so a simple mistake is reported before the larger inputs are read.
Ref optimize(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kOptimize.fast(args, nargs, kwnames);
  // 1. The arguments, in signature order.
  const std::string_view text = bind::to_str(a[kText], "text");
  // Only the presence of the larger arguments is noted at this stage; this one is converted in
  // step 12, after the checks on how the arguments combine.
  const bool snapshots_given = a.given(kSnapshots);
  const double cash = f64_or(a, kCash, "cash", 1.0);
  const std::optional<double> max_gross = opt_f64(a, kMaxGross, "max_gross");
  const double leverage = f64_or(a, kLeverage, "leverage", 1.0);
  const double margin_rate = f64_or(a, kMarginRate, "margin_rate", 0.0);
  const std::optional<double> maintenance_margin = opt_f64(a, kMaintenanceMargin, "maintenance_margin");
  const std::string kind = a[kKind] ? std::string(bind::to_str(a[kKind], "kind")) : std::string("auto");
  std::vector<std::string> metric_names;
  if (a.given(kMetricNames)) metric_names = bind::to_str_list(a[kMetricNames], "metric_names");
  const std::optional<std::string> best_by = opt_str(a, kBestBy, "best_by");
  std::optional<Count> windowed;
  if (a.given(kWindowed)) windowed = bind::to_u64(a[kWindowed], "windowed");
  const bool walkforward_given = a.given(kWalkforward);
  const bool panel_given = a.given(kPanel);
  const std::optional<std::string> panel_axis = opt_str(a, kPanelAxis, "panel_axis");
  const double risk_aversion = f64_or(a, kRiskAversion, "risk_aversion", 0.0);
  const std::optional<std::string> smooth = opt_str(a, kSmooth, "smooth");
  const double smooth_min_support = f64_or(a, kSmoothMinSupport, "smooth_min_support", 0.0);
  const std::optional<std::string> smooth_scale = opt_str(a, kSmoothScale, "smooth_scale");
  const bool shrink = a[kShrink] ? bind::to_bool(a[kShrink], "shrink") : false;
  // Left empty when not given, which stands for the documented default of one thread per core.
  std::optional<std::uint64_t> jobs;
  if (a.given(kJobs)) jobs = bind::to_u64(a[kJobs], "jobs");
  const double bars_per_year = f64_or(a, kBarsPerYear, "bars_per_year", 252.0);
  const double risk_free_rate = f64_or(a, kRiskFreeRate, "risk_free_rate", 0.0);
  const std::optional<double> seconds_per_bar = opt_f64(a, kSecondsPerBar, "seconds_per_bar");
  const std::optional<std::string> base_arg = opt_str(a, kBaseDir, "base_dir");
  const bool imports = a[kImports] ? bind::to_bool(a[kImports], "imports") : true;
  const std::optional<std::string> root_arg = opt_str(a, kImportRoot, "import_root");

  // 2-3. walkforward= and windowed=.
  std::optional<WalkForward> walkforward;
  if (walkforward_given) walkforward = walkforward_of(a[kWalkforward]);
  if (walkforward && windowed) bind::raise_value_error("`walkforward=` and `windowed=` are mutually exclusive");
  // A zero window length cannot cut a run: refused before anything is read.
  if (windowed && *windowed == 0) bind::raise_value_error("`windowed` must be positive");
  // 4-6. shrink=.
  if (shrink && !panel_given)
    bind::raise_value_error(
        "`shrink=True` needs `panel=` — partial pooling lets each panel member depart from the "
        "pooled answer, and without a panel there is nothing to pool");
  if (shrink && !best_by)
    bind::raise_value_error(
        "`shrink=True` needs `best_by=` — partial pooling shrinks a ranking key toward the "
        "panel's consensus, and without one there is no surface to select off");
  // The default of 0.0 counts as not asked for, so only a positive value conflicts.
  if (shrink && risk_aversion > 0.0)
    bind::raise_value_error(
        "`shrink=` and `risk_aversion=` are rival answers to the same question. `risk_aversion=` charges a "
        "parameter set for the spread between panel members; `shrink=` models that spread and lets each member "
        "move by however much of it is real. Applying both pays for the same disagreement twice. Pick one");
  // 7-9. The panel and the single stream.
  std::vector<PanelMember> members;
  // Converted ahead of the next three checks, so a malformed panel is reported before a conflict
  // with `snapshots`.
  if (panel_given) members = panel_members(a[kPanel]);
  if (panel_axis && !panel_given)
    bind::raise_value_error("`panel_axis=` needs `panel=` — there is no member name to substitute without one");
  if (!snapshots_given && !panel_given)
    bind::raise_value_error("pass either `snapshots` (one stream) or `panel=` (several, pooled)");
  if (snapshots_given && panel_given)
    bind::raise_value_error(
        "pass either `snapshots` or `panel=`, not both — a pooled sweep reduces across the "
        "panel's members and has no separate single stream to rank against");
  // 10-11. Smoothing.
  std::optional<kavora::research::SmoothScales> scales;
  // Parsed before the check that `smooth` is there, so a malformed scale given alone is reported
  // as malformed.
  if (smooth_scale) {
    auto parsed = kavora::research::SmoothScales::from_str(*smooth_scale);
    if (!parsed) bind::raise_value_error(fmt::format("`smooth_scale`: {}", parsed.error()));
    scales = std::move(*parsed);
  }
  if (smooth_scale && !smooth)
    bind::raise_value_error("`smooth_scale=` needs `smooth=` — there is no neighbourhood to measure without a kernel");
  const std::optional<kavora::research::Smoothing> smoothing = smoothing_of(smooth, smooth_min_support, scales);
  // 12. The bars, converted once.
  std::vector<snapshot::Snapshot> bars;
  // Stays empty for a panel run, where each member carries its own bars.
  if (snapshots_given) bars = optimize_bars(a[kSnapshots]);
  // 13. The fixed parameters.
  const kavora::spec::params::ParamMap params = spec::extract_params(a[kParams]);
  // Swept values belong in `grid` only. build_subgrids lays each dict over these parameters and
  // counts on them being free of axes; a range left in here would be swept in each subgrid that
  // does not override it.
  if (auto axes = kavora::research::reject_axes_in_params(params); !axes)
    bind::raise_value_error(fmt::format("`params`: {}", axes.error()));
  // 14-16. The document, read once.
  const std::string base_dir = base_arg.value_or(".");
  // Falls back to the base directory that was given, not to ".": with only base_dir="specs",
  // imports are also confined to "specs".
  const std::string import_root = root_arg.value_or(base_dir);
  const Json tree = document_tree(text, imports, base_dir, import_root);
  // Every parameter named, fixed or swept, must be a placeholder of the
  // document: a misspelt one would leave the grid point at its default.
  const std::vector<std::string> placeholders = kavora::spec::params::placeholder_keys(tree);
  if (auto unknown = kavora::spec::params::unknown_key("`params`", params, placeholders))
    bind::raise_value_error(*unknown);
  // 17. The kind.
  const std::string kind_word =
      kind == "auto" ? std::string(kavora::spec::kind_word(kavora::spec::detect_kind(tree))) : kind;
  // 18-21. The grid, the costs, the names.
  if (!a.given(kGrid)) bind::raise_value_error("`grid` is required (list of dicts, one per subgrid)");
  std::vector<kavora::research::Subgrid> subgrids = build_subgrids(params, a[kGrid]);
  for (std::size_t i = 0; i < subgrids.size(); ++i) {
    // Starts from the fixed values, which already include those of `params=`, and adds the axis
    // names. The null values only fill the map, as the check is about names. The label counts from
    // 0, as in `grid[0]`, while the axis errors of build_subgrids count from 1, as in "--grid #1".
    kavora::spec::params::ParamMap named = subgrids[i].fixed;
    for (const auto& axis : subgrids[i].axes) named.emplace(axis.name, Json());
    if (auto unknown = kavora::spec::params::unknown_key(fmt::format("`grid[{}]`", i), named, placeholders))
      bind::raise_value_error(*unknown);
  }
  if (panel_axis) {
    // A map with a single null entry, so the axis name goes through the same check as the other
    // parameter names.
    const kavora::spec::params::ParamMap axis{{*panel_axis, Json()}};
    if (auto unknown = kavora::spec::params::unknown_key("`panel_axis`", axis, placeholders))
      bind::raise_value_error(*unknown);
  }
  const kavora::spec::costs::CostConfig costs = spec::coerce_cost_config(a[kCosts]);
  // 22. The mode.

  // 23-26. The sweep on a worker thread, watched for Ctrl-C.
  interrupts::SweepInterrupt interrupt;
  // Holds the addresses of `tree`, `costs` and `interrupt`, which are locals of this function.
  // They must stay in place until the chosen run has finished, so no run may outlive this call.
  SweepInputs in;
  in.tree = &tree;
  in.kind = kind_word;
  in.bars = bars;
  in.context.initial_equity = cash;
  in.context.leverage = leverage;
  in.context.margin_rate = margin_rate;
  in.context.max_gross = max_gross;
  in.context.maintenance_margin = maintenance_margin;
  in.context.costs = &costs;
  in.context.bars_per_year = bars_per_year;
  in.context.risk_free_rate = risk_free_rate;
  in.context.seconds_per_bar = seconds_per_bar;
  in.windowed = windowed;
  in.interrupt = &interrupt;
  // Has to be tested before the plain walk-forward, whose condition is also true when a panel is
  // given. `in.members` is still unset here, because this route takes the members as an argument.
  if (walkforward && panel_given)
    return pooled_walkforward_route(std::move(subgrids), in, members, panel_axis, *walkforward, std::move(metric_names),
                                    best_by, smoothing, shrink, risk_aversion, jobs);
  if (walkforward)
    return run_walkforward(std::move(subgrids), in,
                           walkforward_request(in, walkforward->is, walkforward->oos, walkforward->embargo,
                                               std::move(metric_names), best_by, smoothing, jobs));
  std::vector<kavora::spec::PanelMember> panel;
  // Parallel to `panel`: entry i is the value substituted for member i. Both lists must be filled
  // in the same pass and are empty when there is no panel.
  std::vector<Json> axis_values;
  panel.reserve(members.size());
  axis_values.reserve(members.size());
  for (const auto& m : members) {
    panel.push_back(kavora::spec::PanelMember{m.name, m.bars});
    axis_values.push_back(m.axis_value);
  }
  // Set only once both lists are complete. The lists themselves live to the end of the function,
  // past the run that uses them.
  in.members = panel;
  in.axis_values = axis_values;
  in.panel_axis = panel_axis;
  kavora::research::SweepRequest request;
  request.metric_names = std::move(metric_names);
  request.best_by = best_by;
  request.risk_aversion = risk_aversion;
  request.smoothing = smoothing;
  request.shrink = shrink;
  request.jobs = jobs;

  // Starts as a failure only because the variable must exist outside the try block; the run
  // replaces it or throws.
  Result<kavora::research::Sweep> result = fail("");
  try {
    // A stop inside a point's run (a strict universe missing a symbol) is
    // the document's failure.
    result = errors::stop_as_spec_error(
        [&] {
          // The subgrids are moved out when this runs, so the inner function may be called only
          // once.
          return interrupts::run_watched(interrupt, [&] { return run_sweep_worker(std::move(subgrids), in, request); });
        },
        optimize_message);
  } catch (...) {
    interrupt.raise_over(0);  // a stored Ctrl-C replaces any failure
    // Reached when no Ctrl-C was stored: the original exception goes on unchanged.
    throw;
  }
  // Asked again on the normal path, before the result is looked at, so a stored Ctrl-C also wins
  // over a returned error and over a sweep that has just finished.
  interrupt.raise_over(0);
  // The sweep can fail in two ways: by an exception, handled above, or by an error inside the
  // result, handled here. Both use optimize_message, so the prefix appears once either way.
  if (!result) throw errors::spec_failure(optimize_message(std::move(result).error()));
  return sweep_to_py(std::move(*result));
}

}  // namespace optimize_detail

// The definition that the function table of the `kavora` module points to. It needs static
// storage, because the Python function object keeps its address.
PyMethodDef optimize_def = bind::fast_method<optimize_detail::optimize>("optimize", optimize_detail::kOptimizeDoc);

}  // namespace kavora::py::research
