// The departure test of a shrunk sweep's member winners against its best
// row, reached without a panel sweep: sweep_departed(best, winners), the
// values given as lists (None for an absent cell).
#include "bind/args.hpp"
#include "bind/convert.hpp"
#include "bind/entry.hpp"
#include "research/sweep_result.hpp"
#include "spec/json_bridge.hpp"
#include "testing/hooks.hpp"

namespace kavora::py::testing {

using bind::Ref;

namespace sweep_hooks_detail {

std::vector<std::optional<Json>> cells_of(PyObject* list, const char* name) {
  std::vector<std::optional<Json>> out;
  for (const Ref& item : bind::to_list(list, name))
    out.push_back(item.get() == Py_None ? std::nullopt : std::optional<Json>(py::spec::py_to_json(item.get())));
  return out;
}

constexpr bind::Params<2> kDeparted{"sweep_departed", {"best", "winners"}, 2};

Ref sweep_departed(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
  auto a = kDeparted.fast(args, nargs, kwnames);
  const auto best = cells_of(a[0], "best");
  research::SweepWinners winners;
  for (const Ref& pair : bind::to_list(a[1], "winners")) {
    const auto parts = bind::to_list(pair.get(), "winners");
    if (parts.size() != 2) bind::raise_value_error("sweep_departed: each winner is (member, values)");
    winners.push_back({std::string(bind::to_str(parts[0].get(), "winners")), cells_of(parts[1].get(), "winners")});
  }
  Ref out = bind::new_list(0);
  for (const auto& name : research::departed_members(best, winners)) bind::list_append(out.get(), bind::py_str(name));
  return out;
}

PyMethodDef functions[] = {
    bind::fast_method<sweep_departed>("sweep_departed", "sweep_departed(best, winners)\n--\n\n"),
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace sweep_hooks_detail

void fill_sweep_hooks(PyObject* module) { add_hooks(module, sweep_hooks_detail::functions); }

}  // namespace kavora::py::testing
