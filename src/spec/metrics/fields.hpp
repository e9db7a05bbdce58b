/*
 * Lets one generic loop read sections of different types. A caller hands for_each_section a
 * callable, which gets each section's key, its table and a pointer to its value, and then visits
 * the member pointer in every row. The pointer may be null, so the names can be listed without a
 * document. A field missing from its table is missing from the JSON and from the names alike, and
 * the order of the rows fixes the order of the flat list.
 */
#pragma once
// The field tables of the metrics document, in declaration order: one row per
// field with its JSON key and member. The JSON form and the flat list of
// dotted names are both read off these tables.
#include <array>
#include <string_view>
#include <variant>

#include "spec/metrics/document.hpp"

namespace kavora::spec::fields {

// The kinds of field a table can hold. A new kind needs an alternative here and a look at each
// visitor, since their last branches take whatever the earlier ones did not name.
template <class S>
using Member =
    std::variant<double S::*, OptReal S::*, Count S::*, std::optional<Count> S::*, std::optional<std::string> S::*>;

template <class S>
struct Field {
  // A view, so it must point at text that outlives the table, as the literals below do. It must
  // hold no full stop, because dotted names are split at each one when they are looked up.
  std::string_view name;
  Member<S> member;
};

// The size is written out in each table and must grow with its rows. Too many rows do not compile,
// but too few do: the rest are filled with an empty name and a null member pointer. The two period
// rows are texts, so they appear in the JSON but not among the metric names.
inline const std::array<Field<RunSection>, 9> kRun{{
    {"bars", &RunSection::bars},
    {"period_start", &RunSection::period_start},
    {"period_end", &RunSection::period_end},
    {"warmup_bars", &RunSection::warmup_bars},
    {"initial_equity", &RunSection::initial_equity},
    {"final_equity", &RunSection::final_equity},
    {"ruin_bar", &RunSection::ruin_bar},
    {"bars_per_year", &RunSection::bars_per_year},
    {"risk_free_rate", &RunSection::risk_free_rate},
}};

// "total" is also a row of the trades table, so it needs its section in front when asked for;
// "total_pct" is found here alone and works bare.
inline const std::array<Field<ReturnsSection>, 16> kReturns{{
    {"total", &ReturnsSection::total},
    {"total_pct", &ReturnsSection::total_pct},
    {"cagr_pct", &ReturnsSection::cagr_pct},
    {"mean_bar", &ReturnsSection::mean_bar},
    {"median_bar", &ReturnsSection::median_bar},
    {"stddev_bar", &ReturnsSection::stddev_bar},
    {"best_bar", &ReturnsSection::best_bar},
    {"worst_bar", &ReturnsSection::worst_bar},
    {"positive_bars_pct", &ReturnsSection::positive_bars_pct},
    {"skewness", &ReturnsSection::skewness},
    {"kurtosis", &ReturnsSection::kurtosis},
    {"var_95", &ReturnsSection::var_95},
    {"cvar_95", &ReturnsSection::cvar_95},
    {"tail_ratio", &ReturnsSection::tail_ratio},
    {"annualized_mean_pct", &ReturnsSection::annualized_mean_pct},
    {"annualized_volatility_pct", &ReturnsSection::annualized_volatility_pct},
}};

// No name here recurs in another table, so each can be asked for without its section.
inline const std::array<Field<RiskAdjustedSection>, 7> kRiskAdjusted{{
    {"sharpe", &RiskAdjustedSection::sharpe},
    {"sortino", &RiskAdjustedSection::sortino},
    {"calmar", &RiskAdjustedSection::calmar},
    {"omega", &RiskAdjustedSection::omega},
    {"ulcer_index", &RiskAdjustedSection::ulcer_index},
    {"ulcer_performance_index", &RiskAdjustedSection::ulcer_performance_index},
    {"probabilistic_sharpe", &RiskAdjustedSection::probabilistic_sharpe},
}};

// The three averages and the recovery factor may be absent; the other rows always have a value, 0
// included.
inline const std::array<Field<DrawdownSection>, 9> kDrawdown{{
    {"max", &DrawdownSection::max},
    {"max_pct", &DrawdownSection::max_pct},
    {"max_duration_bars", &DrawdownSection::max_duration_bars},
    {"avg", &DrawdownSection::avg},
    {"avg_pct", &DrawdownSection::avg_pct},
    {"avg_duration_bars", &DrawdownSection::avg_duration_bars},
    {"count", &DrawdownSection::count},
    {"time_in_drawdown_pct", &DrawdownSection::time_in_drawdown_pct},
    {"recovery_factor", &DrawdownSection::recovery_factor},
}};

// The counts and the exposure always have a value. The optional rows after them keep their place
// in the flat list even when they have none.
inline const std::array<Field<TradeSection>, 26> kTrades{{
    {"total", &TradeSection::total},
    {"wins", &TradeSection::wins},
    {"losses", &TradeSection::losses},
    {"flat", &TradeSection::flat},
    {"long_trades", &TradeSection::long_trades},
    {"short_trades", &TradeSection::short_trades},
    {"total_fills", &TradeSection::total_fills},
    {"max_consecutive_wins", &TradeSection::max_consecutive_wins},
    {"max_consecutive_losses", &TradeSection::max_consecutive_losses},
    {"exposure_pct", &TradeSection::exposure_pct},
    {"win_rate_pct", &TradeSection::win_rate_pct},
    {"profit_factor", &TradeSection::profit_factor},
    {"payoff_ratio", &TradeSection::payoff_ratio},
    {"expectancy", &TradeSection::expectancy},
    {"kelly_fraction", &TradeSection::kelly_fraction},
    {"average_win", &TradeSection::average_win},
    {"average_loss", &TradeSection::average_loss},
    {"largest_win", &TradeSection::largest_win},
    {"largest_loss", &TradeSection::largest_loss},
    {"average_return_pct", &TradeSection::average_return_pct},
    {"average_bars", &TradeSection::average_bars},
    {"min_bars", &TradeSection::min_bars},
    {"max_bars", &TradeSection::max_bars},
    {"average_seconds", &TradeSection::average_seconds},
    {"min_seconds", &TradeSection::min_seconds},
    {"max_seconds", &TradeSection::max_seconds},
}};

// The whole section may be absent from a document. Its three names are listed all the same, and
// their values are then empty.
inline const std::array<Field<CostSection>, 3> kCosts{{
    {"total_commission", &CostSection::total_commission},
    {"total_slippage_cost", &CostSection::total_slippage_cost},
    {"cost_drag_pct", &CostSection::cost_drag_pct},
}};

// Calls f(section key, table, section value or nullptr) for the five
// mandatory sections and the costs section, in declaration order.
template <class F>
void for_each_section(const Metrics* m, F&& f) {
  // The callable is instantiated for every section type, so it must be generic, and it must test
  // the pointer before use. The montecarlo section is not visited; a caller that wants it has to
  // handle it apart.
  f(std::string_view("run"), kRun, m ? &m->run : nullptr);
  f(std::string_view("returns"), kReturns, m ? &m->returns : nullptr);
  f(std::string_view("risk_adjusted"), kRiskAdjusted, m ? &m->risk_adjusted : nullptr);
  f(std::string_view("drawdown"), kDrawdown, m ? &m->drawdown : nullptr);
  f(std::string_view("trades"), kTrades, m ? &m->trades : nullptr);
  f(std::string_view("costs"), kCosts, m && m->costs ? &*m->costs : nullptr);
}

}  // namespace kavora::spec::fields
