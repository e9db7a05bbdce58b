// kavora._testing.backtest_preset: a trend preset run end to end on a paper
// account, the report returned as plain data.
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backtest/drive_impl.hpp"
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "bind/gil.hpp"
#include "classes/snapshots.hpp"
#include "errors/exceptions.hpp"
#include "interrupts/interrupts.hpp"
#include "strategies/presets.hpp"
#include "testing/hooks.hpp"
#include "wallet/costs.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace backtest_hooks_detail {

// The interruptible stream over a list, with the list's size for the curve.
class SizedStream {
 public:
  // The stream works over the caller's list and slot, so both must outlive it. The size is read
  // once here, and the list must not change length while the stream is in use.
  SizedStream(const std::vector<Snapshot>& list, interrupts::InterruptSlot& slot)
      : stream_(interrupts::interruptible(list, slot)), size_(list.size()) {}
  auto next() { return stream_.next(); }
  std::size_t size() const noexcept { return size_; }

 private:
  interrupts::InterruptibleStream<interrupts::BorrowedSnapshots> stream_;
  std::size_t size_;
};

// The dict takes its own reference to the value, so callers can pass a temporary Ref and let it
// go.
void set_item(PyObject* d, const char* key, const Ref& v) { bind::check_status(PyDict_SetItemString(d, key, v.get())); }

// The cyclic garbage collector held off for a scope, then set back as it was.
class CollectorPause {
 public:
  // PyGC_Disable returns 1 if the collector was running. A pause inside another pause therefore
  // sees 0 and leaves it off for the outer one to restore. The destructor also runs when an
  // exception leaves the scope.
  CollectorPause() : was_enabled_(PyGC_Disable() == 1) {}
  ~CollectorPause() {
    if (was_enabled_) PyGC_Enable();
  }
  // A copy would switch the collector back on as soon as the first of the two was destroyed, so
  // copying is ruled out.
  CollectorPause(const CollectorPause&) = delete;
  CollectorPause& operator=(const CollectorPause&) = delete;

 private:
  bool was_enabled_;
};

// Texts many records repeat (a symbol, a side, a kind) made once per
// conversion and shared by every record that carries them.
class SharedTexts {
 public:
  // A linear search, which suits the handful of distinct texts in a report: 1000 fills in one
  // symbol search a short list and share one str. The returned pointer is borrowed from this
  // object, which must outlive its use; a dict that stores it takes its own reference.
  PyObject* get(std::string_view text) {
    for (const auto& [t, obj] : made_)
      if (t == text) return obj.get();
    // The text is copied because the view may point into a temporary that is gone by the next
    // lookup.
    made_.emplace_back(std::string(text), bind::py_str(text));
    return made_.back().second.get();
  }

 private:
  std::vector<std::pair<std::string, Ref>> made_;
};

// One record's dict, its keys made once per conversion: each record is a
// copy of a dict holding every key (in order, values None) whose values are
// then replaced, so no record grows its table key by key.
class RecordKeys {
 public:
  // The position of a name in the list is the index `set` expects later, and also the order of the
  // keys in every record.
  explicit RecordKeys(std::initializer_list<const char*> names) : shape_(bind::check(PyDict_New())) {
    for (const char* n : names) {
      keys_.push_back(bind::check(PyUnicode_InternFromString(n)));
      bind::check_status(PyDict_SetItem(shape_.get(), keys_.back().get(), Py_None));
    }
  }
  // The copy is shallow and the shape itself is never written to after construction, so each
  // record starts again from all None.
  Ref dict() const { return bind::check(PyDict_Copy(shape_.get())); }
  // `k` is not checked against the number of keys; with the fill keys below, 4 means "price".
  void set(PyObject* d, std::size_t k, PyObject* v) const { bind::check_status(PyDict_SetItem(d, keys_[k].get(), v)); }
  void set(PyObject* d, std::size_t k, const Ref& v) const { set(d, k, v.get()); }

 private:
  Ref shape_;
  std::vector<Ref> keys_;
};

}  // namespace backtest_hooks_detail

// Creates Python objects throughout, so the caller must hold the interpreter lock. If a step
// throws, the Refs release what was built so far and the pause puts the collector back.
Ref report_dict(const backtest::RunReport& r) {
  using namespace backtest_hooks_detail;
  // The records build no cycle: the collector, which would walk the curve
  // again and again as the records come, waits until they are made.
  const CollectorPause pause;
  Ref d = bind::check(PyDict_New());
  Ref curve = bind::new_list(static_cast<Py_ssize_t>(r.equity_curve.size()));
  for (std::size_t i = 0; i < r.equity_curve.size(); ++i)
    bind::list_set(curve.get(), static_cast<Py_ssize_t>(i), bind::py_float(r.equity_curve[i]));
  set_item(d.get(), "equity_curve", curve);
  set_item(d.get(), "initial_equity", bind::py_float(r.initial_equity));
  // One pool serves fills and rejections alike, so a symbol found in both is still a single str.
  SharedTexts texts;
  // The indices 0 to 8 in the loop below follow this order. A key inserted in the middle shifts
  // all the later ones, and the two must be changed together.
  const RecordKeys fill_keys{"bar", "symbol", "side", "units", "price", "kind", "id", "commission", "requested_units"};
  Ref fills = bind::new_list(static_cast<Py_ssize_t>(r.fills.size()));
  for (std::size_t i = 0; i < r.fills.size(); ++i) {
    const auto& f = r.fills[i];
    Ref o = fill_keys.dict();
    fill_keys.set(o.get(), 0, bind::py_uint(f.bar));
    fill_keys.set(o.get(), 1, texts.get(f.order.symbol.view()));
    fill_keys.set(o.get(), 2, texts.get(wallet::side_text(f.order.side)));
    fill_keys.set(o.get(), 3, bind::py_float(f.order.units));
    fill_keys.set(o.get(), 4, bind::py_float(f.order.price));
    fill_keys.set(o.get(), 5, texts.get(wallet::order_kind_text(f.order.kind)));
    fill_keys.set(o.get(), 6, bind::py_uint(f.order.id.value));
    fill_keys.set(o.get(), 7, bind::py_float(f.order.commission));
    fill_keys.set(o.get(), 8, bind::py_float(f.order.requested_units));
    // The finished record is moved into its slot, which hands the reference over to the list.
    bind::list_set(fills.get(), static_cast<Py_ssize_t>(i), std::move(o));
  }
  set_item(d.get(), "fills", fills);
  const RecordKeys rejection_keys{"bar", "id", "symbol", "error", "kind"};
  Ref rejections = bind::new_list(static_cast<Py_ssize_t>(r.rejections.size()));
  for (std::size_t i = 0; i < r.rejections.size(); ++i) {
    const auto& x = r.rejections[i];
    Ref o = rejection_keys.dict();
    rejection_keys.set(o.get(), 0, bind::py_uint(x.bar));
    rejection_keys.set(o.get(), 1, bind::py_uint(x.rejection.id.value));
    rejection_keys.set(o.get(), 2, texts.get(x.rejection.symbol.view()));
    // The message may be a temporary; it lives to the end of this statement, and by then the pool
    // has made its own copy.
    rejection_keys.set(o.get(), 3, texts.get(wallet::error_message(x.rejection.error)));
    rejection_keys.set(o.get(), 4, texts.get(wallet::order_kind_text(x.rejection.kind)));
    bind::list_set(rejections.get(), static_cast<Py_ssize_t>(i), std::move(o));
  }
  set_item(d.get(), "rejections", rejections);
  // The optional is tested, not its value, so ruin on bar 0 is reported as 0 and only its absence
  // as None.
  set_item(d.get(), "ruin_bar", r.ruin_bar ? bind::py_uint(*r.ruin_bar) : bind::none());
  set_item(d.get(), "carry_coverage",
           r.carry_coverage
               ? bind::tuple_of({bind::py_uint(r.carry_coverage->first), bind::py_uint(r.carry_coverage->second)})
               : bind::none());
  // The "attribution" key is present either way, with None when the report has no such part, so
  // readers need not test for the key.
  if (r.attribution) {
    // names, every child fill (child index, bar, crossed, the order's symbol,
    // side, units and price) and the per-bar equity rows.
    Ref a = bind::check(PyDict_New());
    Ref names = bind::new_list(0);
    for (const auto& n : r.attribution->names) bind::list_append(names.get(), bind::py_str(n));
    set_item(a.get(), "names", names);
    Ref child_fills = bind::new_list(0);
    for (const auto& f : r.attribution->fills) {
      Ref o = bind::check(PyDict_New());
      set_item(o.get(), "child", bind::py_uint(f.child));
      set_item(o.get(), "bar", bind::py_uint(f.bar));
      set_item(o.get(), "crossed", bind::py_bool(f.crossed));
      set_item(o.get(), "symbol", bind::py_str(f.order.symbol.view()));
      set_item(o.get(), "side", bind::py_str(wallet::side_text(f.order.side)));
      set_item(o.get(), "units", bind::py_float(f.order.units));
      set_item(o.get(), "price", bind::py_float(f.order.price));
      bind::list_append(child_fills.get(), o);
    }
    set_item(a.get(), "fills", child_fills);
    Ref rows = bind::new_list(0);
    // Each row becomes a list of its own length; nothing here requires the rows to match the
    // number of names.
    for (const auto& row : r.attribution->equity) {
      Ref values = bind::new_list(0);
      for (double x : row) bind::list_append(values.get(), bind::py_float(x));
      bind::list_append(rows.get(), values);
    }
    set_item(a.get(), "equity", rows);
    set_item(d.get(), "attribution", a);
  } else {
    set_item(d.get(), "attribution", bind::none());
  }
  return d;
}

namespace backtest_hooks_detail {

// The preset's periods from a dict (by name) or a sequence (in order).
std::vector<Count> periods(PyObject* params, std::initializer_list<const char*> names) {
  // The result has one period per entry of `names`, in that order, whichever form `params` takes.
  // Callers index it on that basis.
  std::vector<Count> out;
  std::size_t i = 0;
  for (const char* name : names) {
    Ref v;
    if (PyDict_Check(params)) {
      PyObject* item = PyDict_GetItemString(params, name);  // borrowed
      if (!item) bind::raise_value_error(fmt::format("params is missing `{}`", name));
      // The dict lends its reference while PySequence_GetItem gives one away. Taking a reference
      // here lets `v` release it the same way in both cases.
      v = Ref::borrow(item);
    } else {
      // With names fast and slow, (10, 30) gives 10 and 30. A sequence that is too short fails on
      // the missing item; items beyond the names are not read.
      v = bind::check(PySequence_GetItem(params, static_cast<Py_ssize_t>(i)));
    }
    const Count n = bind::to_u64(v.get(), name);
    // Zero is refused before any preset is built, with the same message for every name.
    if (n == 0) bind::raise_value_error("window period must be greater than zero");
    out.push_back(n);
    ++i;
  }
  return out;
}

// Of the six parameters the first five are required and at most four may be positional, so funds
// and commission_rate are keyword-only.
constexpr bind::Params<6> kPreset{"backtest_preset",
                                  {"name", "symbol", "params", "bars", "funds", "commission_rate"},
                                  5,
                                  4};

// backtest_preset(name, symbol, params, bars, *, funds, commission_rate=0.0) -> dict
Ref backtest_preset(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kPreset.fast(args, nargs, kwnames);
  const std::string name(bind::to_str(a[0], "name"));
  const Symbol symbol(bind::to_str(a[1], "symbol"));
  const double funds = bind::to_f64(a[4], "funds");
  const double rate = a.given(5) ? bind::to_f64(a[5], "commission_rate") : 0.0;
  // Written as a negation so that NaN is refused too; `funds <= 0.0` would be false for it.
  if (!(funds > 0.0)) bind::raise_value_error("funds must be > 0");
  // Empty until the name is known. Each branch either fills it or raises, so it holds a strategy
  // by the time of the run.
  std::optional<strategies::SingleAssetStrategy> strategy;
  if (name == "ma_crossover") {
    auto p = periods(a[2], {"fast", "slow"});
    strategy.emplace(strategies::ma_crossover(symbol, p[0], p[1]));
  } else if (name == "donchian_breakout") {
    auto p = periods(a[2], {"period"});
    strategy.emplace(strategies::donchian_breakout(symbol, p[0]));
  } else {
    bind::raise_value_error("name must be ma_crossover or donchian_breakout");
  }
  // A dict is tested on its own because it has no `columns` attribute. Tabular input takes its
  // symbol from the argument, while a sequence is converted without it.
  const bool columns = PyDict_Check(a[3]) || PyObject_HasAttrString(a[3], "columns");
  std::vector<Snapshot> bars =
      columns ? classes::single_snapshots_from_frame(a[3], symbol) : classes::snapshots_from_sequence(a[3]);

  wallet::TradingCosts costs = wallet::TradingCosts::frictionless();
  // Only the commission is replaced; the other costs stay as the frictionless set has them.
  costs.commission = std::make_unique<wallet::PercentageCommission>(rate);
  wallet::paper::PaperWallet account(funds, {}, std::move(costs));
  interrupts::InterruptSlot slot;
  std::optional<backtest::RunReport> report;
  // The lock release sits inside the lambda, so leaving it, normally or by an exception, takes the
  // lock back before any Python error is raised or the report is converted. Nothing in the lambda
  // may touch a Python object directly.
  errors::catch_stop([&] {
    bind::GilRelease unlocked;
    SizedStream stream(bars, slot);
    report = backtest::drive_from(*strategy, account, stream, false, std::nullopt);
  });
  // The dict is an argument, so it is built before the slot is examined; an interrupt noted during
  // the run is dealt with only after that.
  return interrupts::raise_if_interrupted(slot, report_dict(*report));
}

PyMethodDef functions[] = {
    bind::fast_method<backtest_preset>(
        "backtest_preset", "backtest_preset(name, symbol, params, bars, *, funds, commission_rate=0.0)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace backtest_hooks_detail

void fill_backtest_hooks(PyObject* module) { add_hooks(module, backtest_hooks_detail::functions); }

}  // namespace kavora::py::testing
