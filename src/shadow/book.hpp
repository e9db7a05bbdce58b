#pragma once
// Book: a strategy's own record of its trading, kept beside the account. It
// books fills at their price (no costs), marks its legs at each bar's close
// and derives equity, the equity peak, the per-bar return and the result of
// each completed book-level trade. A shared mutex-guarded handle: copies
// refer to one state. BookField: the node through which expressions read it.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "market/candle.hpp"
#include "market/symbol.hpp"
#include "market/symbol_table.hpp"
#include "runtime/indicator.hpp"
#include "shadow/float_fields.hpp"
#include "snapshot/snapshot.hpp"
#include "util/json.hpp"
#include "util/poison_mutex.hpp"
#include "util/result.hpp"
#include "wallet/types.hpp"

namespace kavora::shadow {

using market::Symbol;

struct LegState {
  double units = 0.0;
  std::optional<double> prev_close;
  std::optional<double> entry_price;
  friend bool operator==(const LegState&, const LegState&) = default;
};

struct TradeClose {
  double pnl = 0.0;
  double return_ratio = 0.0;
  friend bool operator==(const TradeClose&, const TradeClose&) = default;
};

struct BookState {
  double initial_equity = 1.0;
  double cash = 1.0;
  // Flat and in the order the symbols were first met; what depends on the
  // order (the owned positions, the JSON form) sorts by symbol itself.
  market::SymbolTable<LegState> legs;
  double equity = 1.0;
  double equity_peak = 1.0;
  std::optional<double> trade_open_equity;
  std::optional<double> active_return;
  bool first_update = true;
  double trade_pnl_accum = 0.0;
  std::optional<TradeClose> pending_trade_close;
  std::optional<TradeClose> active_trade_close;
  // How many legs are open (|units| > 1e-8): kept by apply_fill, counted
  // afresh when a state is read, so a fill need not walk every leg.
  std::size_t open_legs = 0;
  // Room for remark, no part of the state (any two are equal): the slots of
  // the legs it summed on the last bar in the order it summed them (a
  // first guess at this bar's order, which moves little from bar to bar),
  // and per slot the leg's term and whether it is summed.
  struct SumOrder {
    std::vector<std::uint32_t> slots;
    std::vector<double> terms;
    std::vector<std::uint8_t> summed;
    friend bool operator==(const SumOrder&, const SumOrder&) noexcept { return true; }
  };
  SumOrder sum_order;

  static BookState fresh(double initial_equity);

  // Books one fill (units > 0, the side gives the sign).
  void apply_fill(const Symbol& symbol, wallet::Side side, double units, double price);
  // Publishes the pending trade close; the caller then marks and remarks.
  void publish() noexcept {
    if (pending_trade_close) {
      active_trade_close = pending_trade_close;
      pending_trade_close.reset();
    } else {
      active_trade_close.reset();
    }
  }
  void mark(const Symbol& symbol, double close);
  // The same, `slot` being where the symbol's leg is expected (any value
  // will do): returns the slot the leg sits in.
  std::uint32_t mark_at(std::uint32_t slot, const Symbol& symbol, double close);
  // Recomputes equity, the peak and the per-bar return from the legs.
  void remark();
  // publish, mark and remark for one symbol's close; a book of one leg,
  // that symbol's (one symbol traded), marks it in place.
  void mark_one(const Symbol& symbol, double close) {
    if (!mark_only_leg(symbol, close)) mark_any(symbol, close);
  }
  // mark_one for a book whose one leg is `symbol`'s: false, changing
  // nothing, for any other book.
  bool mark_only_leg(const Symbol& symbol, double close) noexcept {
    if (legs.size() != 1 || legs.entry(0).first != symbol) return false;
    // The one leg, marked: what remark makes of a book of one marked leg.
    publish();
    LegState& leg = legs.entry(0).second;
    leg.prev_close = close;
    mark_equity(cash + close * leg.units);
    return true;
  }
  // Equity, the peak and the per-bar return from an equity computed elsewhere.
  void mark_equity(double e) noexcept {
    const double prev = equity;
    equity = e;
    if (equity > equity_peak) equity_peak = equity;
    if (first_update) {
      first_update = false;
      active_return.reset();
    } else if (std::fabs(prev) > kFlat) {
      active_return = (equity - prev) / prev;
    } else {
      active_return.reset();
    }
  }
  // Counts the open legs afresh.
  void count_open_legs() noexcept;

  friend bool operator==(const BookState&, const BookState&) = default;

 private:
  // mark_one for any other book.
  void mark_any(const Symbol& symbol, double close);
};

Json book_state_to_json(const BookState& s);
Result<BookState> book_state_from_json(const Json& j);

enum class BookProjection : std::uint8_t { Equity, EquityPeak, Drawdown, ReturnPerBar, TradePnl, TradeReturn };

template <class In>
class BookField;

extern const std::string kBookPoisoned;  // "Book lock poisoned"

// Its operations that change the state and its per-bar marks skip the lock
// while the handle is the state's only owner (see sole_owner); its reads
// take it.
class Book {
 public:
  using Cell = PoisonMutex<BookState>;

  // Stops with "initial_equity must be strictly positive" unless initial_equity > 0.
  explicit Book(double initial_equity);

  void apply_fill(const Symbol& symbol, wallet::Side side, double units, double price);
  void update(std::span<const std::pair<Symbol, market::Candle>> bars);
  // The same over every entry of the bar that names a symbol and carries a
  // candle, in entry order; nothing when there is none. `slots` holds, per
  // entry, the leg slot found for that position on the last bar (kept by
  // the caller between bars), so bars that list their symbols in the same
  // order are marked without a lookup.
  void update(const snapshot::Snapshot& bar, std::vector<std::uint32_t>& slots);
  // One (symbol, candle) pair: what a one-symbol strategy marks.
  [[gnu::always_inline]] void update_one(const Symbol& symbol, const market::Candle& candle) {
    // The only owner of a sound cell marks a one-leg book in place (nothing
    // there throws); any other goes the general way.
    if (sole_owner(cell_) && !cell_->poisoned_alone() && cell_->value_alone().mark_only_leg(symbol, candle.close))
      return;
    update_one_any(symbol, candle);
  }
  void mark_equity(double equity);
  void reset();
  std::vector<wallet::Units> owned_positions() const;
  Json snapshot_state() const;
  // "book: ..." on failure, leaving the state untouched.
  Status restore_state(const Json& state);

  BookState state() const;
  std::optional<double> read(BookProjection p) const;

  template <class In = snapshot::Snapshot>
  BookField<In> field(BookProjection p) const {
    return BookField<In>(*this, p);
  }
  template <class In = snapshot::Snapshot>
  BookField<In> equity() const {
    return field<In>(BookProjection::Equity);
  }
  template <class In = snapshot::Snapshot>
  BookField<In> equity_peak() const {
    return field<In>(BookProjection::EquityPeak);
  }
  template <class In = snapshot::Snapshot>
  BookField<In> drawdown() const {
    return field<In>(BookProjection::Drawdown);
  }
  template <class In = snapshot::Snapshot>
  BookField<In> return_per_bar() const {
    return field<In>(BookProjection::ReturnPerBar);
  }
  template <class In = snapshot::Snapshot>
  BookField<In> trade_pnl() const {
    return field<In>(BookProjection::TradePnl);
  }
  template <class In = snapshot::Snapshot>
  BookField<In> trade_return() const {
    return field<In>(BookProjection::TradeReturn);
  }

  bool shares_with(const Book& o) const noexcept { return cell_ == o.cell_; }
  // Borrowed from this handle: used on its holder's thread while it lives.
  Cell& cell() const noexcept { return *cell_; }

 private:
  [[gnu::noinline]] void update_one_any(const Symbol& symbol, const market::Candle& candle);

  std::shared_ptr<Cell> cell_;
};

// Reads one projection of a Book on every bar; ignores its input.
template <class In>
class BookField {
 public:
  using Input = In;
  using Output = double;

  BookField(Book book, BookProjection projection) : book_(std::move(book)), projection_(projection) {}

  std::optional<double> update(const In&) { return book_.read(projection_); }
  std::optional<double> value() const { return book_.read(projection_); }
  bool is_ready() const { return value().has_value(); }
  Count warm_up_bars() const noexcept { return projection_ == BookProjection::ReturnPerBar ? 2 : 0; }
  Count unstable_bars() const noexcept { return 0; }
  Count stable_bars() const noexcept { return warm_up_bars(); }
  void reset() noexcept {}
  Json save_state() const { return Json(nullptr); }
  Status load_state(const Json&) { return {}; }

  const Book& book() const noexcept { return book_; }
  BookProjection projection() const noexcept { return projection_; }

 private:
  Book book_;
  BookProjection projection_;
};

}  // namespace kavora::shadow

extern template class ::kavora::shadow::BookField<::kavora::snapshot::Snapshot>;
extern template class ::kavora::runtime::Erased<::kavora::shadow::BookField<::kavora::snapshot::Snapshot>>;
