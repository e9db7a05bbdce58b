#pragma once
// The order vocabulary every account speaks (sides, sizes, order kinds,
// filled orders, refusals, acknowledgements) and the two routines the
// account implementations share: marked_sum and trim_front.
#include <algorithm>
#include <compare>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "market/symbol.hpp"
#include "util/result.hpp"

namespace kavora::wallet {

using market::Symbol;

enum class Side : std::uint8_t { Buy = 0, Sell = 1 };
const char* side_text(Side s) noexcept;  // "buy", "sell"

enum class SizeKind : std::uint8_t { Units = 0, FundsFraction = 1, ValueFraction = 2, PositionFraction = 3 };

// How much to trade. Only the magnitude of `value` matters; the side gives
// the sign of the target.
struct Size {
  SizeKind kind = SizeKind::Units;
  double value = 0.0;

  static Size units(double n) { return {SizeKind::Units, n}; }
  static Size funds_fraction(double f) { return {SizeKind::FundsFraction, f}; }
  static Size value_fraction(double f) { return {SizeKind::ValueFraction, f}; }
  static Size position_fraction(double f) { return {SizeKind::PositionFraction, f}; }
  friend bool operator==(const Size&, const Size&) = default;
};

enum class OrderKind : std::uint8_t { Market = 0, Stop = 1, TakeProfit = 2, Limit = 3, Liquidation = 4 };
const char* order_kind_text(OrderKind k) noexcept;  // "market", "stop", "take_profit", ...

struct OrderId {
  std::uint64_t value = 0;
  constexpr OrderId() = default;
  constexpr explicit OrderId(std::uint64_t v) : value(v) {}
  friend constexpr auto operator<=>(const OrderId&, const OrderId&) = default;
};

// A symbol with a signed position in base units (positive long).
struct Units {
  Symbol symbol;
  double units = 0.0;
  friend bool operator==(const Units&, const Units&) = default;
};

struct Order {
  Symbol symbol;
  Side side = Side::Buy;
  double units = 0.0;  // traded magnitude, > 0
  double price = 0.0;  // after spread and slippage
  OrderKind kind = OrderKind::Market;
  OrderId id;
  double commission = 0.0;
  double requested_units = 0.0;  // >= units; larger when the account fitted the order down
  friend bool operator==(const Order&, const Order&) = default;
};

enum class WalletError : std::uint8_t {
  NoPrice = 0,
  NonPositivePrice = 1,
  NotFinite = 2,
  OutsideCandle = 3,
  InsufficientFunds = 4,
  GrossLimit = 5,
  Unsupported = 6,
  VenueFailure = 7,
};
// The fixed display text of each refusal.
const char* error_message(WalletError e) noexcept;
// The variant name ("NoPrice", ...).
const char* error_name(WalletError e) noexcept;

struct Rejection {
  OrderId id;
  Symbol symbol;
  WalletError error = WalletError::NoPrice;
  OrderKind kind = OrderKind::Market;
  friend bool operator==(const Rejection&, const Rejection&) = default;
};

// What an accepted request returns: the filled order, or the id of a request
// that works (queued or resting) until a later bar fills it.
class Ack {
 public:
  static Ack filled(Order o) { return Ack(std::move(o)); }
  static Ack working(OrderId id) { return Ack(id); }
  bool is_filled() const noexcept { return v_.index() == 0; }
  const Order* order() const noexcept { return std::get_if<0>(&v_); }
  const OrderId* working_id() const noexcept { return std::get_if<1>(&v_); }
  friend bool operator==(const Ack&, const Ack&) = default;

 private:
  explicit Ack(Order o) : v_(std::move(o)) {}
  explicit Ack(OrderId id) : v_(id) {}
  std::variant<Order, OrderId> v_;
};

using Request = Result<Ack, WalletError>;
using WalletStatus = Result<void, WalletError>;
using Fills = std::vector<Order>;

inline Err<WalletError> refuse(WalletError e) { return Err<WalletError>{e}; }

// start + the terms added left to right after sorting them ascending by the
// IEEE total order, so a sum over a map never depends on its order. Up to
// 32 terms are gathered on the stack, more in a buffer reused per thread.
double marked_sum(double start, std::span<const double> terms);

// Collects terms without allocating for books of up to 32 positions, then
// sums them as marked_sum does. Beyond 32 the terms move to a buffer taken
// from a per-thread spare list and handed back on destruction, so a list
// rebuilt on every bar allocates only while it grows.
class MarkedTerms {
 public:
  static constexpr std::size_t kInline = 32;
  MarkedTerms() = default;
  ~MarkedTerms();
  MarkedTerms(const MarkedTerms&) = delete;
  MarkedTerms& operator=(const MarkedTerms&) = delete;
  void push(double x);
  void push_all(std::span<const double> xs);
  std::size_t size() const noexcept { return n_; }
  double sum(double start);
  // (start_net + the terms, start_gross + their absolute values), each
  // summed in total order as sum() does; one sort serves both.
  std::pair<double, double> net_and_gross(double start_net, double start_gross);

 private:
  void spill();

  double inline_[kInline];
  std::size_t n_ = 0;
  std::vector<double> heap_;
};

// The IEEE 754 total order as a signed integer key: flipping the magnitude
// bits of negative values makes integer order equal total order. Equal
// keys are equal bit patterns.
inline std::int64_t total_order_key(double x) noexcept {
  std::int64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The double whose total_order_key is `key` (the flip is its own inverse).
inline double from_total_order_key(std::int64_t key) noexcept {
  const std::int64_t bits = key ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(key >> 63) >> 1);
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

namespace detail {

// An insertion sort of `v` ascending by key(x), an integer, of at most
// `budget` shifts: false, `v` left in some order, once the budget is spent.
template <class T, class Key>
bool settle_by_key(std::vector<T>& v, std::size_t budget, const Key& key) noexcept {
  const std::size_t n = v.size();
  for (std::size_t i = 1; i < n; ++i) {
    if (!(key(v[i]) < key(v[i - 1]))) continue;
    const T x = v[i];
    std::size_t j = i;
    for (; j > 0 && key(x) < key(v[j - 1]); --j) {
      v[j] = v[j - 1];
      if (--budget == 0) {
        v[j - 1] = x;
        return false;
      }
    }
    v[j] = x;
  }
  return true;
}

// Sorts `v` ascending by key(x), an integer, in linear time for keys spread
// evenly: each goes into one of about v.size() buckets by its place between
// the least and the greatest key, then the buckets are settled; keys that
// crowd a few buckets are sorted outright. `dealt` and `counts` are scratch.
template <class T, class Key>
void deal_by_key(std::vector<T>& v, std::vector<T>& dealt, std::vector<std::size_t>& counts, const Key& key) {
  const std::size_t n = v.size();
  if (n < 2) return;
  std::int64_t lo = key(v[0]), hi = lo;
  for (const T& x : v) {
    const std::int64_t k = key(x);
    lo = k < lo ? k : lo;
    hi = k > hi ? k : hi;
  }
  const std::uint64_t range = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
  int shift = 0;
  while ((range >> shift) >= n) ++shift;
  const auto bucket = [&](const T& x) {
    return (static_cast<std::uint64_t>(key(x)) - static_cast<std::uint64_t>(lo)) >> shift;
  };
  counts.assign(n + 1, 0);
  for (const T& x : v) ++counts[bucket(x) + 1];
  for (std::size_t b = 1; b <= n; ++b) counts[b] += counts[b - 1];
  dealt.resize(n);
  for (const T& x : v) dealt[counts[bucket(x)]++] = x;
  v.swap(dealt);
  if (!settle_by_key(v, 4 * n + 16, key))
    std::sort(v.begin(), v.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
}

}  // namespace detail

// The terms of a book, each named by an `Id` that gives its value, kept in
// the total order of their last values. A book's terms barely move from
// one bar to the next, so putting them in order again is an insertion sort
// over a nearly sorted list (linear in the terms); a list that moved more
// is sorted afresh. The sum is the one marked_sum gives.
template <class Id>
class OrderedTerms {
 public:
  struct Term {
    Id id;
    std::int64_t key = 0;
  };
  void clear() noexcept { terms_.clear(); }
  std::size_t size() const noexcept { return terms_.size(); }
  // A new term, placed by the next revalue.
  void add(const Id& id) { terms_.push_back(Term{id, 0}); }
  // Takes out the term of `id`, if there is one.
  void remove(const Id& id) {
    for (auto it = terms_.begin(); it != terms_.end(); ++it) {
      if (it->id == id) {
        terms_.erase(it);
        return;
      }
    }
  }
  // Calls f(id) on every term's id, which f may update (but not so that it
  // equals another).
  template <class F>
  void each(const F& f) {
    for (Term& t : terms_) f(t.id);
  }
  // Gives every term its value value_of(id) and puts the terms in total order.
  template <class ValueOf>
  void revalue(const ValueOf& value_of) {
    for (Term& t : terms_) t.key = total_order_key(value_of(t.id));
    // A list that moved far lately is dealt out again without trying the
    // insertion sort first.
    if (far_ > 0) {
      --far_;
      spread();
    } else if (!settle(2 * terms_.size() + 16)) {
      far_ = 8;
      spread();
    }
  }
  // start + the terms added in order.
  double sum(double start) const noexcept {
    double acc = start;
    for (const Term& t : terms_) acc = acc + from_total_order_key(t.key);
    return acc;
  }
  const std::vector<Term>& terms() const noexcept { return terms_; }

 private:
  struct KeyOf {
    std::int64_t operator()(const Term& t) const noexcept { return t.key; }
  };
  bool settle(std::size_t budget) noexcept { return detail::settle_by_key(terms_, budget, KeyOf{}); }
  // Terms that moved far, dealt out again by their keys.
  void spread() { detail::deal_by_key(terms_, dealt_, counts_, KeyOf{}); }

  std::vector<Term> terms_;
  int far_ = 0;                      // revalues left that spread outright
  std::vector<Term> dealt_;          // spread's scratch
  std::vector<std::size_t> counts_;  // spread's scratch
};

// The terms of a book kept in total order, for a run of sums that each
// leave out one term while a few terms change between them: every sum adds
// the same sequence MarkedTerms::net_and_gross would sort them into, without
// sorting again.
class SortedTerms {
 public:
  void clear() noexcept { keys_.clear(); }
  // The terms of `ordered`, which are in order already.
  template <class Id>
  void assign(const OrderedTerms<Id>& ordered) {
    keys_.clear();
    keys_.reserve(ordered.size());
    for (const auto& t : ordered.terms()) keys_.push_back(t.key);
  }
  // Adds a term at the end; sort() puts the terms in order after pushes.
  void push(double x);
  void sort();
  void insert(double x);
  // Removes one term of x's bits (none if there is none).
  void erase(double x);
  // net_and_gross(0, 0) over the terms with one term of `own`'s bits taken
  // out and a +0.0 put in its place; over the terms as they are when
  // `has_own` is false.
  std::pair<double, double> net_and_gross_but(bool has_own, double own);

 private:
  std::vector<std::int64_t> keys_;  // ascending
  std::vector<double> scratch_;
};

// Cuts a log kept oldest first to `retention` entries, but only once it
// holds twice that many (retention 0 empties it; none keeps everything).
// Returns how many entries it removed.
template <class T>
std::size_t trim_front(std::vector<T>& log, std::optional<std::size_t> retention) {
  if (!retention) return 0;
  const std::size_t n = *retention;
  if (n == 0) {
    const std::size_t removed = log.size();
    log.clear();
    return removed;
  }
  if (log.size() / 2 < n) return 0;  // fewer than 2n entries
  const std::size_t removed = log.size() - n;
  log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(removed));
  return removed;
}

// Sizes as units at a price; a magnitude, signed by the caller's side.
// A value fraction of a negative equity is 0 (never the other side).
double funds_fraction_units(double fraction, double funds, double price) noexcept;
double value_fraction_units(double fraction, double equity, double price) noexcept;

// What an account's figures make of a size: |units|; funds or equity
// fraction at `price` (0 unless price > 0) times `multiple`; the fraction
// of the position `held`.
struct SizeBasis {
  double funds = 0.0;
  double equity = 0.0;
  double price = 0.0;
  double held = 0.0;
  double multiple = 1.0;
};
double size_magnitude(const Size& size, const SizeBasis& basis) noexcept;

}  // namespace kavora::wallet
