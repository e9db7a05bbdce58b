#pragma once
// The simulated account a backtest trades into. Market requests queue and
// fill at the next bar's open; protective legs and limits rest until a bar
// trades through them; carry, margin interest and a maintenance margin are
// charged per bar. Every change of a position goes through fill_at.
//
// Per-symbol maps are ordered by symbol text, so every walk over the book
// (positions, valuations, the order of equal keys) is the same on every run.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "market/frequency.hpp"
#include "market/symbol_table.hpp"
#include "snapshot/snapshot.hpp"
#include "time/timestamp.hpp"
#include "util/json.hpp"
#include "wallet/paper/records.hpp"
#include "wallet/wallet.hpp"

namespace kavora::wallet::paper {

using time::Timestamp;

// A position within this many units of zero is flat; a change this small is none.
inline constexpr double kFlatUnits = 1e-8;
// The mark of a position without one.
inline constexpr Candle kNoMark{};
// A year, wherever bar time turns into a year fraction (365.25 days).
inline constexpr double kSecondsPerYear = 31557600.0;

struct PaperSettings {
  std::optional<std::size_t> retention = 10000;    // entries each log keeps; none keeps all
  double leverage = 1.0;                           // deployment multiple; also the gross cap by default
  std::optional<double> max_gross;                 // gross cap as a multiple of equity
  double margin_rate = 0.0;                        // annual rate on negative funds
  std::optional<double> maintenance_margin;        // equity/gross ratio that triggers liquidation
  std::optional<double> bar_year_fraction;         // one bar in years
  std::optional<market::Frequency> bar_frequency;  // sets bar_year_fraction when given
  std::optional<std::string> quote_ccy;
};

// One bar in years: n x seconds per unit / 31,557,600.
double year_fraction_of(const market::Frequency& f);

// A position of `current` driven to `target` passes through zero.
inline bool crosses_zero(double current, double target) noexcept {
  return current * target < 0.0 && std::fabs(current) > kFlatUnits;
}

struct FillContext {
  double rest_net = 0.0;
  double rest_gross = 0.0;
  double requested_target = 0.0;
  // A close of the book (flatten, liquidation): never refused for funds.
  bool closing = false;
};

struct FitQuote {
  const Candle* candle = nullptr;
  double price = 0.0;
  OrderKind kind = OrderKind::Market;
};

struct FillOutcome {
  enum class Kind : std::uint8_t { Filled, Nothing, Refused };
  Kind kind = Kind::Nothing;
  Order order;  // the fill when Filled; otherwise it only names the symbol
  WalletError error = WalletError::NoPrice;
};

struct FitResult {
  std::optional<WalletError> reason;  // why the target was shrunk
  double target = 0.0;                // signed
};

class PaperWallet final : public Wallet {
 public:
  // Stops with the setting's message when a setting is out of range.
  explicit PaperWallet(double funds, PaperSettings settings = {});
  PaperWallet(double funds, PaperSettings settings, TradingCosts costs);
  static PaperWallet with_costs(double funds, TradingCosts costs);

  PaperWallet(PaperWallet&&) noexcept = default;
  PaperWallet& operator=(PaperWallet&&) noexcept = default;
  // A copy with its own cost models.
  PaperWallet clone() const;

  // Queries.
  double funds() const override { return funds_; }
  Units position(const Symbol& symbol) const override;
  std::optional<double> price(const Symbol& symbol) const override;
  double equity() const override { return marked_equity(); }
  std::vector<Units> positions() const override;
  bool can_short() const override { return true; }
  std::optional<Coverage> carry_coverage() const override { return Coverage{carry_wanted_, carry_got_}; }
  double deployment() const override { return leverage_; }
  std::optional<double> leverage(const Symbol&) const override { return gross_cap(); }
  const TradingCosts* costs_for(const Symbol& symbol) const override { return &costs_of(symbol); }
  std::optional<std::string> quote_ccy() const override { return quote_ccy_; }
  std::vector<std::string> data_sources() const override { return {}; }

  // The bar. An atom with neither a time nor overlays changes nothing.
  static constexpr bool kObservesPlainCandles = false;
  [[gnu::always_inline]] void observe(const Symbol& symbol, const Atom& atom) override {
    if (!bar_time_) bar_time_ = atom.time;
    if (atom.overlays) observe_overlays(symbol, atom);
  }
  Fills update(Symbol symbol, const Candle& candle) override;
  Fills advance(const Bar& bar) override;
  // advance, its fills appended to `out` (which a loop keeps from bar to
  // bar, so a bar allocates nothing for them).
  [[gnu::always_inline]] void advance_into(const Bar& bar, Fills& out) {
    if (lazy_) materialise();
    if (!(bar.size() == 1 && bars_.size() == 1 && bars_.begin()->first == bar.front().first))
      return advance_any(bar, out);
    // One symbol fed again: its mark is rewritten in place.
    bars_.begin()->second = bar.front().second;
    close_clock(bar);
    if (pending_.empty() && protective_.empty() && limits_.empty() && !maintenance_margin_) return;
    fill_passes(bar, out);
  }
  // The bar as its snapshot, when that is all it takes: a bar of plain
  // candles laid out as the last one was (see note_shape), with nothing
  // charged and no maintenance margin, is held as it stands and its marks
  // read from it on demand; queued requests and resting orders fill from
  // the entries of their symbols alone, appended to `out`. False, changing
  // nothing, for any other bar, which then goes through advance_into.
  [[gnu::always_inline]] bool advance_lazily(const Snapshot& bar, Fills& out) {
    const snapshot::Entries& body = bar.body();
    const snapshot::Shape* shape = body.shape();
    if (shape == nullptr || shape != layout_.shape.get() || body.plain() != true) return false;
    if (maintenance_margin_ || charges_ || bar_time_ || !carry_rates_.empty()) return false;
    lazy_bar_ = bar;
    lazy_ = true;
    if (solo_.units != nullptr) point_solo();
    if (!pending_.empty() || !protective_.empty() || !limits_.empty()) fill_held(out);
    return true;
  }
  // After advance_into with `candles`, the list of `bar`: gives the bar's
  // body the shape token of the account's layout when the layout is the
  // bar's, one entry per symbol, so the next bar of that body can go
  // through advance_lazily.
  void note_shape(const Snapshot& bar, const Bar& candles) {
    if (candles.size() < 2) return;
    const snapshot::Shape* held = bar.body().shape();
    if (held == nullptr || held != layout_.shape.get()) give_shape(bar, candles);
  }
  // Fills come only from advance and the settlements.
  Fills poll_fills() override { return {}; }
  // poll_fills for a loop's list: appends nothing, says so.
  bool poll_fills_into(Fills&) noexcept { return false; }

  // Requests.
  Request set_position(Units target) override;
  Request set(Symbol symbol, Side side, Size size) override;
  // set, counted from `base` units held apart from the request (a sleeve's
  // outside holding): the target is base plus the signed size, a value
  // fraction a share of the equity less base, both at the fill's price.
  Request set_over(Symbol symbol, Side side, Size size, double base);
  Request set_stop(Symbol symbol, double trigger, Size size) override;
  Request set_take_profit(Symbol symbol, double trigger, Size size) override;
  WalletStatus cancel_protective(const Symbol& symbol) override;
  Request set_leg_over(Symbol symbol, OrderKind kind, double trigger, Size size, double base) override;
  Request set_limit(Symbol symbol, Side side, Size size, double limit) override;
  WalletStatus cancel_limit(const Symbol& symbol) override;
  WalletStatus cancel(OrderId id) override;
  WalletStatus adjust_funds(double delta) override;
  WalletStatus set_costs_for(Symbol symbol, TradingCosts costs) override;
  std::vector<Rejection> take_rejections() override;

  // Immediate settlement.
  Fills settle_position(Symbol symbol, double target) override;
  Fills settle_closing(Symbol symbol, double target) override;
  Fills settle_pending() override;
  Fills flatten() override;

  // The fill primitive: drives the symbol to `target` at `price` with the
  // symbol's costs, or says why not. Never writes the rejection log.
  FillOutcome fill_at(const Symbol& symbol, OrderKind kind, OrderId id, const FillContext& ctx, double target,
                      double price);
  // Shrinks the target of an order to what the funds and the gross cap
  // carry: the largest move from `current` toward the signed target that
  // passes fill_at's tests, solved rather than approached; a target the
  // account carries is left as asked. Only sizes up to the slippage's turn
  // (where the fill's notional stops growing with its size) are fitted, so
  // the price stays above zero and a larger order never fills less; where
  // no size is priced above zero the position stays as it is, with
  // NonPositivePrice as the reason, never a move the other way. An order that crosses zero closes in
  // full and fits its opening leg on the account the close leaves, as the
  // one fill from the units held; with `value_sized` that leg is first
  // resolved on the equity left after the close, the units counted from
  // `base` (and their value) left out of the resolving. Changes nothing.
  FitResult fit_to_account(const Symbol& symbol, Side side, const FitQuote& quote, double current, double units,
                           double rest_net, double rest_gross, bool value_sized = false, double base = 0.0) const;
  // The submission-time test of a request whose target in units is known.
  WalletStatus check_solvency(const Symbol& symbol, double current, double target, double price) const;

  // funds plus every position at its mark's close (0 without a mark). A
  // book of one position adds its one term as it stands, as the sorted sum
  // of one term does.
  double marked_equity() const {
    if (solo_.units != nullptr) return funds_ + *solo_.units * solo_.mark->close;
    if (positions_.empty()) return funds_;
    return equity_of_book();
  }
  // (net, gross) marked value of every position but `symbol`'s, at the closes.
  std::pair<double, double> rest_of_book(const Symbol& symbol) const;

  // The book as one JSON document, and back. A failed restore changes nothing.
  Json snapshot_state() const;
  Status restore_state(const Json& state);

  // Back to the opening book; settings, costs, counters and bar clock stay.
  void reset();

  // Logs, oldest first, and their retention (a change trims both at once).
  const std::vector<Order>& fills() const noexcept { return fills_; }
  const std::vector<Rejection>& rejections() const noexcept { return rejections_; }
  std::size_t rejections_taken() const noexcept { return rejections_taken_; }
  // Whether the rejection log holds entries take_rejections has not given.
  bool rejections_untaken() const noexcept { return rejections_untaken_; }
  std::optional<std::size_t> retention() const noexcept { return retention_; }
  void set_retention(std::optional<std::size_t> retention);

  // The rest of the state, read only.
  double initial_funds() const noexcept { return initial_funds_; }
  // What slippage has cost every fill so far (units times the distance
  // between the price quoted and the price paid); a counter that reset keeps.
  double slippage_paid() const noexcept { return slippage_paid_; }
  std::uint64_t next_id() const noexcept { return next_id_; }
  std::optional<Timestamp> last_bar_time() const noexcept { return last_bar_time_; }
  std::optional<Timestamp> bar_time() const noexcept { return bar_time_; }
  std::optional<double> bar_year_fraction() const noexcept { return bar_year_fraction_; }
  std::optional<double> max_gross() const noexcept { return max_gross_; }
  double margin_rate() const noexcept { return margin_rate_; }
  std::optional<double> maintenance_margin() const noexcept { return maintenance_margin_; }
  double gross_cap() const noexcept { return max_gross_ ? *max_gross_ : leverage_; }
  const SymbolMap<double>& position_map() const noexcept { return positions_; }
  const SymbolMap<Candle>& bars() const noexcept {
    materialise();
    return bars_;
  }
  const SymbolMap<Pending>& pending() const noexcept { return pending_; }
  const SymbolMap<Protective>& protective() const noexcept { return protective_; }
  const SymbolMap<RestingLimit>& limits() const noexcept { return limits_; }
  const SymbolMap<double>& carry_rates() const noexcept { return carry_rates_; }
  const TradingCosts& costs_of(const Symbol& symbol) const {
    return costs_by_symbol_.empty() ? costs_ : costs_in_table(symbol);
  }

 protected:
  void log_refusal(const Symbol& symbol, WalletError error, OrderKind kind) override;

 private:
  class BarPrices;

  // The one position of a book that holds exactly one, and that symbol's
  // mark (a candle of zeros without one), pointing into the nodes of
  // positions_ and bars_, which keep their address while they stay; no
  // position (null) for any other book. A moved-from account points nowhere.
  struct Solo {
    const double* units = nullptr;
    const Candle* mark = nullptr;
    Solo() = default;
    Solo(Solo&& o) noexcept : units(std::exchange(o.units, nullptr)), mark(std::exchange(o.mark, nullptr)) {}
    Solo& operator=(Solo&& o) noexcept {
      units = std::exchange(o.units, nullptr);
      mark = std::exchange(o.mark, nullptr);
      return *this;
    }
  };

  OrderId take_id() noexcept { return OrderId(next_id_++); }
  void record(Rejection r);
  Request logged(const Symbol& symbol, WalletError e);
  // Cuts both logs to the retention once either has grown past it.
  void trim() {
    if (retention_ && (fills_.size() / 2 >= *retention_ || rejections_.size() / 2 >= *retention_)) trim_logs();
  }
  void trim_logs();
  void note_untaken() noexcept { rejections_untaken_ = rejections_taken_ != rejections_.size(); }
  // The symbol's signed position, 0 when flat; a book of one position is
  // read without the search.
  [[gnu::always_inline]] double current_units(const Symbol& symbol) const {
    if (positions_.size() == 1) {
      const auto& [held, units] = *positions_.begin();
      return held == symbol ? units : 0.0;
    }
    return units_in_book(symbol);
  }
  double units_in_book(const Symbol& symbol) const;
  // No position but, at most, the symbol's own.
  bool holds_only(const Symbol& symbol) const {
    return positions_.empty() || (positions_.size() == 1 && positions_.begin()->first == symbol);
  }
  const TradingCosts& costs_in_table(const Symbol& symbol) const;
  // The symbol's mark (its last candle), or null: bars_ looked up through a
  // flat index over its nodes, which keep their address while they stay.
  const Candle* mark_of(const Symbol& symbol) const {
    if (lazy_) {
      if (const std::uint32_t* k = layout_.first.find(symbol)) return &*lazy_bar_.entries()[*k].atom.candle;
    }
    const Candle* const* mark = mark_index_.find(symbol);
    return mark == nullptr ? nullptr : *mark;
  }
  // Builds that index afresh, for a bars_ replaced as a whole (the bar
  // layout, which points into bars_, is dropped with it).
  void index_marks();
  // The symbols of the last bar of two or more entries, as advance_any
  // met them: a bar listing the same symbols in the same order (the usual
  // run) takes its marks through `marks` and finds its entries through
  // `first` without a search, so a bar costs a pointer comparison and a
  // copy per entry. `symbols` keeps the texts alive, so the same text is
  // the same symbol.
  struct Layout {
    std::vector<Symbol> symbols;
    std::vector<Candle*> marks;                // each entry's node in bars_ (none when `repeats`)
    market::SymbolTable<std::uint32_t> first;  // each symbol's first entry
    bool repeats = false;                      // some symbol is listed twice
    snapshot::ShapePtr shape;                  // the token of bodies laid out so (see note_shape)
    std::uint64_t moves = 1;                   // counts changes of `first` and of the nodes of bars_
    [[gnu::always_inline]] bool matches(const Bar& bar) const noexcept {
      if (bar.size() != symbols.size()) return false;
      for (std::size_t i = 0; i < bar.size(); ++i)
        if (&bar[i].first.text() != &symbols[i].text()) return false;
      return true;
    }
    void clear() noexcept {
      symbols.clear();
      marks.clear();
      first.clear();
      repeats = false;
      shape.reset();
      ++moves;
    }
  };
  // Lays out `bar` afresh: its symbols, their first entries and, when no
  // symbol repeats, their marks (made for symbols new to the account).
  [[gnu::noinline]] void lay_out(const Bar& bar);
  // The marks of a bar held by advance_lazily written into bars_, which
  // then holds every mark again; before anything that reads bars_ itself.
  void materialise() const {
    if (lazy_) materialise_marks();
  }
  [[gnu::noinline]] void materialise_marks() const;
  // solo_'s mark, for the bar advance_lazily holds.
  void point_solo() const {
    const Candle* mark = mark_of(positions_.begin()->first);
    solo_.mark = mark == nullptr ? &kNoMark : mark;
  }
  [[gnu::noinline]] void give_shape(const Snapshot& bar, const Bar& candles);
  // Points solo_ at the book as it now is; after any change to the set of
  // positions or to the marks' symbols.
  void index_solo();
  // marked_equity of a book of more than one position.
  double equity_of_book() const;
  // A position as the book's term lists name it: its node in positions_.
  // Where its mark lies, as the layout and the marks' nodes stood at
  // `terms_located_`: its entry in the layout (npos without one) and its
  // node in bars_ (null without one), as mark_of finds them.
  struct Held {
    const Symbol* symbol = nullptr;
    const double* units = nullptr;
    std::uint32_t at = market::SymbolTable<std::uint32_t>::npos;
    const Candle* node = nullptr;
    friend bool operator==(const Held& a, const Held& b) noexcept { return a.units == b.units; }
  };
  void locate(Held& h) const {
    const std::uint32_t* k = layout_.first.find(*h.symbol);
    h.at = k == nullptr ? market::SymbolTable<std::uint32_t>::npos : *k;
    const Candle* const* mark = mark_index_.find(*h.symbol);
    h.node = mark == nullptr ? nullptr : *mark;
  }
  // mark_of the position's symbol, through its place.
  const Candle* mark_of(const Held& h) const {
    if (lazy_ && h.at != market::SymbolTable<std::uint32_t>::npos) return &*lazy_bar_.entries()[h.at].atom.candle;
    return h.node;
  }
  // Both term lists listed afresh when stale, and their places found again
  // when the layout or the marks' nodes changed since.
  void ready_terms() const {
    if (terms_stale_) list_terms();
    if (terms_located_ != layout_.moves) {
      auto find = [this](Held& h) { locate(h); };
      close_terms_.each(find);
      open_terms_.each(find);
      terms_located_ = layout_.moves;
    }
  }
  // The term lists, kept beside positions_ as a position comes or goes.
  void held_added(const SymbolMap<double>::value_type& node) {
    if (terms_stale_) return;
    Held h{&node.first, &node.second};
    locate(h);
    close_terms_.add(h);
    open_terms_.add(h);
  }
  void held_removed(const SymbolMap<double>::value_type& node) {
    if (terms_stale_) return;
    close_terms_.remove(Held{&node.first, &node.second});
    open_terms_.remove(Held{&node.first, &node.second});
  }
  // Both term lists listed afresh from positions_ (their order is made by
  // the next revalue).
  void list_terms() const;
  // Queues a market request for the symbol, replacing its earlier one; into
  // an empty queue it goes in the node of the last request filled.
  void queue_request(Symbol&& symbol, const Pending& request);
  // The signed target of a sized request priced at `price`, a value
  // fraction taken of `equity`, `held` the units now.
  double sized_target(const Pending& p, double equity, double price, double held) const {
    const bool based = p.base != 0.0;
    if (based && p.size.kind == SizeKind::ValueFraction) equity = equity - p.base * price;
    const double m = size_magnitude(p.size, SizeBasis{funds_, equity, price, held, leverage_});
    const double t = p.side == Side::Sell ? -m : m;
    return based ? p.base + t : t;
  }
  // The price a fill pays; `quoted`, when given, receives the price before
  // slippage (after the half-spread).
  double effective_price(const TradingCosts& c, const Candle& mark, OrderKind kind, double delta, double price,
                         double* quoted = nullptr) const;
  static double commission_of(const TradingCosts& c, double delta, double effective);
  // fit_to_account's solve from `current` toward the signed target `t` on
  // `funds`: the target itself (or its part before the slippage's turn)
  // when the account carries it, else the largest move toward it that the
  // funds and gross bounds carry; `current` when no size is priced above zero. `held`,
  // for an opening leg fitted from flat, is the position the one fill
  // starts from: that fill is what the bounds are solved for.
  FitResult fit_within(const TradingCosts& c, const FitQuote& quote, double current, double t, double funds,
                       double rest_net, double rest_gross, const double* held = nullptr) const;

  // fill_at's checks and booking: a fill goes to the log and to the end of
  // `out`; otherwise the verdict says why nothing filled.
  struct FillVerdict {
    FillOutcome::Kind kind = FillOutcome::Kind::Nothing;
    WalletError error = WalletError::NoPrice;
  };
  FillVerdict fill_to(const Symbol& symbol, OrderKind kind, OrderId id, const FillContext& ctx, double target,
                      double price, Fills& out);
  // fill_to, logging the refusal (or, for an order fitted to nothing
  // although it asked for a change, the fit's reason).
  [[gnu::always_inline]] void fill_or_log(const Symbol& symbol, OrderKind kind, OrderId id, const FillContext& ctx,
                                          double target, double price, std::optional<WalletError> fit_reason,
                                          bool wanted_change, Fills& out) {
    const FillVerdict v = fill_to(symbol, kind, id, ctx, target, price, out);
    if (v.kind == FillOutcome::Kind::Refused) {
      record(Rejection{id, symbol, v.error, kind});
    } else if (v.kind == FillOutcome::Kind::Nothing && fit_reason && wanted_change) {
      record(Rejection{id, symbol, *fit_reason, kind});
    }
  }
  Request rest_leg(Symbol symbol, double trigger, Size size, bool stop_leg, double base = 0.0);
  // After a fill took the symbol from `current` to `next` units: drops each
  // leg whose units (those beyond its base) are gone or changed side.
  void drop_spent_legs(const Symbol& symbol, double current, double next);
  // settle_position, as a close of the book when `closing`.
  Fills settle_to(Symbol symbol, double target, bool closing);

  // observe's part for an atom with overlays: the carry rate.
  void observe_overlays(const Symbol& symbol, const Atom& atom);
  // Sets carry_free_, charges_ and plain_quotes_ from the settings and the cost sets held.
  void note_costs();
  // The passes of one bar.
  [[gnu::noinline]] void advance_any(const Bar& bar, Fills& out);
  // The passes over the bar advance_lazily holds, through the entries of
  // the symbols with a queued request or a resting order.
  [[gnu::noinline]] void fill_held(Fills& out);
  // The bar's charges, then the bar clock moves on.
  [[gnu::always_inline]] void close_clock(const Bar& bar) {
    // Without a cost set charging carry and without a margin rate there is no charge.
    if (charges_) charge_bar(bar);
    if (!carry_rates_.empty()) carry_rates_.clear();
    if (bar_time_) last_bar_time_ = bar_time_;
    bar_time_.reset();
  }
  // Carry and margin interest for the bar.
  [[gnu::noinline]] void charge_bar(const Bar& bar);
  void fill_passes(const Bar& bar, const BarPrices& prices, Fills& out);
  [[gnu::noinline]] void fill_passes(const Bar& bar, Fills& out);
  double charge_carry(const Bar& bar, std::optional<double> yf);
  double equity_at_open(const BarPrices& prices);
  // open_terms_ valued at the bar's prices: each position at its open in
  // the bar, else at its mark's close.
  void price_terms(const BarPrices& prices);
  // Each pass appends its fills to `out`.
  void fill_queued(const Bar& bar, const BarPrices& prices, Fills& out);
  void fill_protective(const Bar& bar, const BarPrices& prices, Fills& out);
  void fill_limits(const Bar& bar, const BarPrices& prices, Fills& out);
  bool breaches_maintenance(const Bar& bar, const BarPrices& prices) const;
  Fills liquidate();

  // Settings.
  std::optional<std::size_t> retention_;
  double leverage_;
  std::optional<double> max_gross_;
  double margin_rate_;
  std::optional<double> maintenance_margin_;
  std::optional<double> bar_year_fraction_;
  std::optional<std::string> quote_ccy_;
  TradingCosts costs_;
  SymbolMap<TradingCosts> costs_by_symbol_;
  // No cost set charges carry, so a bar's carry pass has nothing to do.
  bool carry_free_ = true;
  // A bar may charge carry or margin interest (not carry_free_, or a margin rate).
  bool charges_ = false;
  // Every cost set quotes without spread or slippage (NoSpread, NoSlippage),
  // so a fill's price is the price quoted, as those models give it.
  bool plain_quotes_ = false;

  // Book.
  double funds_;
  double initial_funds_;
  SymbolMap<double> positions_;
  SymbolMap<Candle> bars_;
  market::SymbolTable<const Candle*> mark_index_;  // over bars_ (mark_of)
  Layout layout_;                                  // over bars_ (advance_any)
  // The last bar, when advance_lazily took it: the marks of the layout's
  // symbols are its entries' candles, not yet written into bars_.
  mutable Snapshot lazy_bar_;
  mutable bool lazy_ = false;
  mutable Solo solo_;
  // The book's terms at the marks' closes (equity_of_book) and at a bar's
  // prices (fill_queued), each in the total order its last sum left them
  // in; rebuilt from positions_ when `terms_stale_`.
  mutable OrderedTerms<Held> close_terms_;
  mutable OrderedTerms<Held> open_terms_;
  mutable bool terms_stale_ = true;
  mutable std::uint64_t terms_located_ = 0;  // layout_.moves when the terms' places were found
  Bar held_entries_;                         // scratch of fill_held, kept for its buffer
  std::vector<std::uint32_t> held_at_;       // scratch of fill_held
  SymbolMap<Pending> pending_;
  SortedTerms rest_terms_;                       // scratch of fill_queued, kept for its buffers
  SymbolMap<Pending>::node_type spare_pending_;  // the last filled request's node
  SymbolMap<Protective> protective_;
  SymbolMap<RestingLimit> limits_;
  std::uint64_t next_id_ = 0;
  std::optional<Timestamp> last_bar_time_;
  std::optional<Timestamp> bar_time_;
  SymbolMap<double> carry_rates_;

  // Logs and counters.
  double slippage_paid_ = 0.0;
  std::vector<Order> fills_;
  std::vector<Rejection> rejections_;
  std::size_t rejections_taken_ = 0;
  bool rejections_untaken_ = false;  // rejections_taken_ != rejections_.size()
  std::uint64_t carry_wanted_ = 0;
  std::uint64_t carry_got_ = 0;
};

}  // namespace kavora::wallet::paper
