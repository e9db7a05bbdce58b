#pragma once
// Small builders shared by the research engine's tests: metrics documents
// with one figure set, rows of the three evaluation kinds, and subgrids
// expanded from axes.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "research/grid.hpp"
#include "research/ranking.hpp"
#include "util/json.hpp"

namespace kavora::research::fixtures {

using OptD = std::optional<double>;

// A document whose Sharpe ratio is `sharpe`, ruined at `ruin` when given.
inline spec::Metrics sharpe_doc(OptD sharpe, std::optional<std::uint64_t> ruin = std::nullopt) {
  spec::Metrics m;
  m.risk_adjusted.sharpe = sharpe;
  m.run.ruin_bar = ruin;
  return m;
}

inline spec::WindowMetrics sharpe_window(std::uint64_t start, OptD sharpe,
                                         std::optional<std::uint64_t> ruin = std::nullopt) {
  spec::WindowMetrics w;
  w.start_bar = start;
  w.end_bar = start + 9;
  w.metrics = sharpe_doc(sharpe, ruin);
  return w;
}

inline spec::PanelMetrics sharpe_member(std::string name, OptD sharpe,
                                        std::optional<std::uint64_t> ruin = std::nullopt) {
  spec::PanelMetrics p;
  p.name = std::move(name);
  p.metrics = sharpe_doc(sharpe, ruin);
  return p;
}

inline Evaluation single_eval(OptD sharpe, std::optional<std::uint64_t> ruin = std::nullopt) {
  return Evaluation{Evaluation::Single{sharpe_doc(sharpe, ruin)}};
}

inline Evaluation windowed_eval(const std::vector<OptD>& sharpes) {
  Evaluation::Windowed w;
  for (std::size_t i = 0; i < sharpes.size(); ++i) w.windows.push_back(sharpe_window(10 * i, sharpes[i]));
  return Evaluation{std::move(w)};
}

inline Evaluation panel_eval(const std::vector<OptD>& sharpes) {
  Evaluation::Panel p;
  for (std::size_t i = 0; i < sharpes.size(); ++i)
    p.members.push_back(sharpe_member("M" + std::to_string(i), sharpes[i]));
  return Evaluation{std::move(p)};
}

// A row tagged with `tag` in its only cell.
inline Row tagged_row(int tag, Evaluation e) {
  Row r;
  r.values.emplace_back(Json(tag));
  r.evaluation = std::move(e);
  return r;
}

// An axis of numbers.
inline Axis number_axis(std::string name, std::vector<double> values) {
  Axis a{std::move(name), {}};
  for (double v : values) a.values.emplace_back(v);
  return a;
}

// A subgrid of the axes (sorted by name here) with every combination.
inline Subgrid expanded_subgrid(std::vector<Axis> axes, ParamMap fixed = {}) {
  std::sort(axes.begin(), axes.end(), [](const Axis& a, const Axis& b) { return a.name < b.name; });
  auto combos = cartesian(axes);
  return Subgrid{std::move(fixed), std::move(axes), std::move(combos).value()};
}

// One subgrid sweeping the numeric axis P = 0 .. n - 1, and the index a
// point's parameter map names.
inline std::vector<Subgrid> numbered_grid(std::size_t n) {
  std::vector<double> values;
  for (std::size_t i = 0; i < n; ++i) values.push_back(static_cast<double>(i));
  return {expanded_subgrid({number_axis("P", values)})};
}
inline std::size_t numbered_point(const ParamMap& params) {
  return static_cast<std::size_t>(params.at("P").get<double>());
}

}  // namespace kavora::research::fixtures
