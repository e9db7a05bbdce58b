#include "wallet/types.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace kavora::wallet {

const char* side_text(Side s) noexcept { return s == Side::Buy ? "buy" : "sell"; }

const char* order_kind_text(OrderKind k) noexcept {
  switch (k) {
    case OrderKind::Market: return "market";
    case OrderKind::Stop: return "stop";
    case OrderKind::TakeProfit: return "take_profit";
    case OrderKind::Limit: return "limit";
    case OrderKind::Liquidation: return "liquidation";
  }
  return "market";
}

const char* error_message(WalletError e) noexcept {
  switch (e) {
    case WalletError::NoPrice: return "no price has been fed for this symbol";
    case WalletError::NonPositivePrice: return "the fed price is not strictly positive";
    case WalletError::NotFinite: return "the requested quantity is not a finite number";
    case WalletError::OutsideCandle: return "the fill price is outside the current candle's range";
    case WalletError::InsufficientFunds: return "insufficient funds for this buy";
    case WalletError::GrossLimit: return "this fill would exceed the account's gross exposure limit";
    case WalletError::Unsupported: return "the operation is not supported by this wallet implementation";
    case WalletError::VenueFailure: return "the live venue could not carry out the operation";
  }
  return "";
}

const char* error_name(WalletError e) noexcept {
  switch (e) {
    case WalletError::NoPrice: return "NoPrice";
    case WalletError::NonPositivePrice: return "NonPositivePrice";
    case WalletError::NotFinite: return "NotFinite";
    case WalletError::OutsideCandle: return "OutsideCandle";
    case WalletError::InsufficientFunds: return "InsufficientFunds";
    case WalletError::GrossLimit: return "GrossLimit";
    case WalletError::Unsupported: return "Unsupported";
    case WalletError::VenueFailure: return "VenueFailure";
  }
  return "";
}

namespace {

// Sorts in place by total order. Equal keys are equal bit patterns, so
// every correct sort gives the same sequence; this one sorts the keys, so
// it compares integers.
void sort_total(double* begin, double* end) {
  const std::size_t n = static_cast<std::size_t>(end - begin);
  if (n < 2) return;
  if (n > MarkedTerms::kInline) {
    // A long list is dealt out by its keys (linear for keys spread evenly).
    thread_local std::vector<std::int64_t> keys, dealt;
    thread_local std::vector<std::size_t> counts;
    keys.resize(n);
    for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(begin[i]);
    detail::deal_by_key(keys, dealt, counts, [](std::int64_t k) { return k; });
    for (std::size_t i = 0; i < n; ++i) begin[i] = from_total_order_key(keys[i]);
    return;
  }
  std::int64_t keys[MarkedTerms::kInline];
  for (std::size_t i = 0; i < n; ++i) keys[i] = total_order_key(begin[i]);
  std::sort(keys, keys + n);
  for (std::size_t i = 0; i < n; ++i) begin[i] = from_total_order_key(keys[i]);
}

// Spare buffers for term lists that outgrow the inline space, kept per
// thread: a book or account marked on every bar allocates only while its
// symbol count grows.
std::vector<std::vector<double>>& spare_buffers() {
  thread_local std::vector<std::vector<double>> spare;
  return spare;
}

std::vector<double> take_buffer() {
  auto& spare = spare_buffers();
  if (spare.empty()) return {};
  std::vector<double> v = std::move(spare.back());
  spare.pop_back();
  v.clear();
  return v;
}

void give_back(std::vector<double>&& v) {
  constexpr std::size_t kKept = 4;  // lists alive at once on one thread
  auto& spare = spare_buffers();
  if (spare.size() < kKept) spare.push_back(std::move(v));
}

double add_in_order(double start, const double* begin, const double* end) {
  double acc = start;
  for (const double* p = begin; p != end; ++p) acc = acc + *p;
  return acc;
}

double sum_sorted(double start, double* begin, double* end) {
  sort_total(begin, end);
  return add_in_order(start, begin, end);
}

// sum_sorted without sorting the zeros, which sit between the negative and
// the positive terms in total order. Adding -0.0 never changes a sum and
// adding +0.0 changes only -0.0 (to +0.0); a sum that is -0.0 after them
// stays -0.0 only if nothing positive follows, since a positive term never
// gives -0.0. So leaving the zeros out gives the same sum, except that a
// -0.0 result is +0.0 when a +0.0 term was left out. A list of flat
// positions is mostly zeros. The zeros are moved to the end, not dropped.
double sum_sorted_but_zeros(double start, double* begin, double* end) {
  double* zeros = std::partition(begin, end, [](double x) { return x != 0.0; });
  const bool positive_zero = std::any_of(zeros, end, [](double x) { return !std::signbit(x); });
  const double sum = sum_sorted(start, begin, zeros);
  return positive_zero && sum == 0.0 && std::signbit(sum) ? 0.0 : sum;
}

// The terms' absolute values in total order, from the terms in total order:
// the negative run reversed (its magnitudes ascend that way) merged with
// the non-negative run, added to `start` as they come.
double abs_sum_of_sorted(double start, const double* begin, const double* end) {
  const double* split = begin;
  while (split != end && std::signbit(*split)) ++split;
  const double* neg = split;  // walks down towards begin
  const double* pos = split;
  double acc = start;
  while (neg != begin || pos != end) {
    double next;
    if (pos == end) {
      next = std::fabs(*--neg);
    } else if (neg == begin) {
      next = *pos++;
    } else {
      const double a = std::fabs(*(neg - 1));
      if (total_order_key(a) <= total_order_key(*pos)) {
        next = a;
        --neg;
      } else {
        next = *pos++;
      }
    }
    acc = acc + next;
  }
  return acc;
}

}  // namespace

double marked_sum(double start, std::span<const double> terms) {
  MarkedTerms t;
  t.push_all(terms);
  return t.sum(start);
}

MarkedTerms::~MarkedTerms() {
  if (heap_.capacity() > 0) give_back(std::move(heap_));
}

void MarkedTerms::push(double x) {
  if (n_ < kInline) {
    inline_[n_++] = x;
    return;
  }
  if (n_ == kInline) spill();
  heap_.push_back(x);
  ++n_;
}

void MarkedTerms::push_all(std::span<const double> xs) {
  if (n_ + xs.size() <= kInline) {
    std::copy(xs.begin(), xs.end(), inline_ + n_);
    n_ += xs.size();
    return;
  }
  if (n_ <= kInline) spill();
  heap_.insert(heap_.end(), xs.begin(), xs.end());
  n_ += xs.size();
}

void MarkedTerms::spill() {
  heap_ = take_buffer();
  heap_.assign(inline_, inline_ + n_);
}

double MarkedTerms::sum(double start) {
  // No term or one: the sort leaves it in place, so it adds as it stands.
  if (n_ <= 1) return n_ == 0 ? start : start + inline_[0];
  if (n_ <= kInline) return sum_sorted(start, inline_, inline_ + n_);
  return sum_sorted_but_zeros(start, heap_.data(), heap_.data() + heap_.size());
}

std::pair<double, double> MarkedTerms::net_and_gross(double start_net, double start_gross) {
  if (n_ == 0) return {start_net, start_gross};
  if (n_ == 1) return {start_net + inline_[0], start_gross + std::fabs(inline_[0])};
  double* b = n_ <= kInline ? inline_ : heap_.data();
  double* e = b + n_;
  sort_total(b, e);
  return {add_in_order(start_net, b, e), abs_sum_of_sorted(start_gross, b, e)};
}

void SortedTerms::push(double x) { keys_.push_back(total_order_key(x)); }

void SortedTerms::sort() { std::sort(keys_.begin(), keys_.end()); }

void SortedTerms::insert(double x) {
  const std::int64_t k = total_order_key(x);
  keys_.insert(std::upper_bound(keys_.begin(), keys_.end(), k), k);
}

void SortedTerms::erase(double x) {
  const std::int64_t k = total_order_key(x);
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), k);
  if (it != keys_.end() && *it == k) keys_.erase(it);
}

std::pair<double, double> SortedTerms::net_and_gross_but(bool has_own, double own) {
  // Equal keys are equal bit patterns, so which of several equal terms is
  // taken out, and where among equal terms the zero goes, changes nothing.
  const std::int64_t own_key = total_order_key(own);
  const std::int64_t zero_key = total_order_key(0.0);
  if (keys_.empty() || keys_.front() >= 0) {
    // No term has its sign bit set (nor has the +0.0 put in): the
    // magnitudes are the terms in the same order, so both sums are one.
    double acc = 0.0;
    bool skip = has_own, zero = has_own;
    for (const std::int64_t k : keys_) {
      if (zero && zero_key <= k) {
        acc = acc + 0.0;
        zero = false;
      }
      if (skip && k == own_key) {
        skip = false;
        continue;
      }
      acc = acc + from_total_order_key(k);
    }
    if (zero) acc = acc + 0.0;
    return {acc, acc};
  }
  scratch_.clear();
  scratch_.reserve(keys_.size() + 1);
  bool skip = has_own, zero = has_own;
  for (const std::int64_t k : keys_) {
    if (zero && zero_key <= k) {
      scratch_.push_back(0.0);
      zero = false;
    }
    if (skip && k == own_key) {
      skip = false;
      continue;
    }
    scratch_.push_back(from_total_order_key(k));
  }
  if (zero) scratch_.push_back(0.0);
  const double* b = scratch_.data();
  const double* e = b + scratch_.size();
  return {add_in_order(0.0, b, e), abs_sum_of_sorted(0.0, b, e)};
}

double funds_fraction_units(double fraction, double funds, double price) noexcept {
  if (!(price > 0.0)) return 0.0;
  const double cash = funds > 0.0 ? funds : 0.0;  // a NaN balance counts as none
  return cash * std::fabs(fraction) / price;
}

double value_fraction_units(double fraction, double equity, double price) noexcept {
  if (!(price > 0.0)) return 0.0;
  const double m = std::fabs(fraction) * equity / price;
  return m < 0.0 ? 0.0 : m;
}

double size_magnitude(const Size& size, const SizeBasis& b) noexcept {
  switch (size.kind) {
    case SizeKind::Units: return std::fabs(size.value);
    case SizeKind::FundsFraction: return funds_fraction_units(size.value, b.funds, b.price) * b.multiple;
    case SizeKind::ValueFraction: return value_fraction_units(size.value, b.equity, b.price) * b.multiple;
    case SizeKind::PositionFraction: return std::fabs(size.value * b.held);
  }
  return 0.0;
}

}  // namespace kavora::wallet
