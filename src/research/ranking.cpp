/*
 * Scores evaluated grid points and puts rows in the order of those scores. ranking_value yields at
 * most one key per evaluation, ranked_order turns a list of keys into positions, and sort_by_keys
 * applies the positions to the rows. Keys match rows by index, so they must be computed again once
 * the rows have moved. Apart from that path, trial_sharpe reads one Sharpe ratio per row and
 * compute_dsr_context reduces them to a count and a variance.
 */
#include "research/ranking.hpp"

#include <algorithm>
#include <cmath>

#include "util/stop.hpp"

namespace kavora::research {
namespace {

// Merges the lambdas into one visitor. std::visit needs the same return type from each of them, so
// a lambda that may return nullopt spells its type out.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The mean of the defined figures of a list of documents, summed in order.
template <class List, class Doc>
std::optional<double> mean_defined(const List& list, Doc doc, std::string_view key) {
  double sum = 0.0;
  std::size_t n = 0;
  for (const auto& item : list) {
    if (auto v = lookup(doc(item), key)) {
      sum += *v;
      ++n;
    }
  }
  // With no defined figure the division would be 0 / 0.
  if (n == 0) return std::nullopt;
  return sum / static_cast<double>(n);
}

// NaN compares false with every number, which would break the strict ordering std::sort relies on.
bool has_key(const std::optional<double>& k) { return k && !std::isnan(*k); }

}  // namespace

std::optional<std::uint64_t> Evaluation::ruin_bar() const {
  return std::visit(Overloaded{
                        [](const Single& s) { return s.metrics->run.ruin_bar; },
                        [](const Windowed& w) -> std::optional<std::uint64_t> {
                          // A window's ruin bar counts from its own start: start 500 and ruin bar
                          // 12 give 512.
                          for (const auto& win : w.windows)
                            if (win.metrics.run.ruin_bar) return win.start_bar + *win.metrics.run.ruin_bar;
                          return std::nullopt;
                        },
                        [](const Panel& p) -> std::optional<std::uint64_t> {
                          // The first ruined member in panel order decides, not the earliest bar:
                          // members ruined at 90 and then 40 give 90.
                          for (const auto& m : p.members)
                            if (m.metrics.run.ruin_bar) return m.metrics.run.ruin_bar;
                          return std::nullopt;
                        },
                    },
                    value);
}

std::optional<std::pair<double, double>> lookup_windowed(std::span<const spec::WindowMetrics> windows,
                                                         std::string_view key) {
  std::vector<double> values;
  values.reserve(windows.size());
  for (const auto& w : windows)
    if (auto v = lookup(w.metrics, key)) values.push_back(*v);
  return spec::mean_std(values);
}

std::optional<double> ranking_value(const Evaluation& evaluation, std::string_view key, Direction direction,
                                    double risk_aversion) {
  // One ruined window or member leaves the whole row without a key, however good the others are.
  if (evaluation.ruined()) return std::nullopt;
  return std::visit(Overloaded{
                        [&](const Evaluation::Single& s) { return lookup(*s.metrics, key); },
                        [&](const Evaluation::Windowed& w) -> std::optional<double> {
                          const auto ms = lookup_windowed(w.windows, key);
                          if (!ms) return std::nullopt;
                          return charge_spread(ms->first, ms->second, direction, risk_aversion);
                        },
                        [&](const Evaluation::Panel& p) -> std::optional<double> {
                          const auto pm = pool_metric(p.members, key);
                          if (!pm) return std::nullopt;
                          return charge_spread(pm->mean, pm->std, direction, risk_aversion);
                        },
                    },
                    evaluation.value);
}

std::vector<std::size_t> ranked_order(std::span<const std::optional<double>> keys, Direction direction) {
  // The keyed rows as (key, position) pairs; the position breaks ties, so a
  // plain sort of the pairs is the stable order. NaN counts as keyless.
  struct Keyed {
    double key;
    std::size_t at;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (has_key(keys[i])) keyed.push_back({*keys[i], i});
  // Two comparators are needed because reversing one sorted result would also reverse the ties.
  if (direction == Direction::Higher)
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.key > b.key || (a.key == b.key && a.at < b.at); });
  else
    std::sort(keyed.begin(), keyed.end(),
              [](const Keyed& a, const Keyed& b) { return a.key < b.key || (a.key == b.key && a.at < b.at); });
  std::vector<std::size_t> order;
  order.reserve(keys.size());
  for (const auto& k : keyed) order.push_back(k.at);
  // Appending the keyless rows makes the result a full permutation, which sort_by_keys needs.
  // Under Higher, keys 1, none, 3, 1 give positions 2, 0, 3, 1.
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!has_key(keys[i])) order.push_back(i);
  return order;
}

void sort_by_keys(std::vector<Row>& rows, std::span<const std::optional<double>> keys, Direction direction) {
  if (keys.size() != rows.size()) stop("sort_by_keys: key vector must be parallel to rows");
  // order[i] is the row that goes to position i; walk each cycle of the
  // permutation once, moving every row straight to its place.
  const auto order = ranked_order(keys, direction);
  std::vector<char> placed(rows.size(), 0);
  for (std::size_t start = 0; start < rows.size(); ++start) {
    if (placed[start]) continue;
    // Lifting this row out opens a gap at start. Each pass fills the gap from order[to], and the
    // gap moves there. With order 2, 0, 1, row 2 goes to position 0, row 1 to position 2, and the
    // held row 0 closes the cycle at position 1.
    Row held = std::move(rows[start]);
    std::size_t to = start;
    while (true) {
      placed[to] = 1;
      const std::size_t from = order[to];
      if (from == start) {
        rows[to] = std::move(held);
        break;
      }
      // Meeting a placed position before start would mean order repeats an index, and the move
      // would take a row already moved.
      if (placed[from]) stop("permutation visits each row exactly once");
      rows[to] = std::move(rows[from]);
      to = from;
    }
  }
}

std::optional<double> trial_sharpe(const Row& row) {
  if (row.evaluation.ruined()) return std::nullopt;
  constexpr std::string_view kSharpe = "risk_adjusted.sharpe";
  return std::visit(Overloaded{
                        [&](const Evaluation::Single& s) { return lookup(*s.metrics, kSharpe); },
                        [&](const Evaluation::Windowed& w) {
                          // A plain mean over the windows, with no charge for spread as
                          // ranking_value makes.
                          return mean_defined(
                              w.windows, [](const spec::WindowMetrics& x) -> const spec::Metrics& { return x.metrics; },
                              kSharpe);
                        },
                        [&](const Evaluation::Panel& p) {
                          return mean_defined(
                              p.members, [](const spec::PanelMetrics& x) -> const spec::Metrics& { return x.metrics; },
                              kSharpe);
                        },
                    },
                    row.evaluation.value);
}

std::optional<DsrContext> compute_dsr_context(std::span<const Row> rows) {
  std::vector<double> trials;
  for (const auto& r : rows)
    if (auto s = trial_sharpe(r)) trials.push_back(*s);
  const std::size_t n = trials.size();
  // The sample variance divides by n - 1, which is 0 for a single trial.
  if (n < 2) return std::nullopt;
  double sum = 0.0;
  for (double t : trials) sum += t;
  const double mean = sum / static_cast<double>(n);
  double ss = 0.0;
  for (double t : trials) {
    const double d = t - mean;
    ss += d * d;
  }
  const double variance = ss / static_cast<double>(n - 1);
  // Equal trials give a variance of 0 and end here, as does a NaN or infinite one. Trials 0.5, 1.0
  // and 1.5 pass: squares summing to 0.5 over 2 give 0.25.
  if (!std::isfinite(variance) || !(variance > 0.0)) return std::nullopt;
  return DsrContext{n, variance};
}

}  // namespace kavora::research
