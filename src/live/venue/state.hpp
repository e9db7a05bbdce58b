#pragma once
// The in-memory state of one live wallet: its REST sender, instrument grids,
// marks, the orders it knows to be resting at the venue, the registry of its
// venue orders, the per-symbol fill cursors and the bounded log. Nothing of
// it is persisted; a wallet built again starts empty.
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "live/live_error.hpp"
#include "live/venue/rest.hpp"
#include "market/symbol.hpp"
#include "wallet/types.hpp"

namespace kavora::live {

using market::Symbol;
using wallet::OrderId;
using wallet::OrderKind;
using wallet::Side;

// Symbol maps are looked up by text without building a Symbol; they are
// ordered by text, so walking one never depends on hashing.
struct SymbolLess {
  using is_transparent = void;
  static std::string_view text(const Symbol& s) noexcept { return s.view(); }
  static std::string_view text(std::string_view s) noexcept { return s; }
  template <class A, class B>
  bool operator()(const A& a, const B& b) const noexcept {
    return text(a) < text(b);
  }
};
template <class T>
using SymbolMap = std::map<Symbol, T, SymbolLess>;

struct InstrumentGrid {
  double size_step = 0.0;       // size increment in venue units
  double min_size = 0.0;        // smallest order size in venue units
  double price_step = 0.0;      // price increment (tick)
  double contract_value = 1.0;  // asset units per venue unit
  std::uint64_t size_decimals = 0;
  std::uint64_t price_decimals = 0;
  friend bool operator==(const InstrumentGrid&, const InstrumentGrid&) = default;
};

struct RestingOrder {
  std::string venue_id;
  double price = 0.0;  // limit price, or the trigger of a protective leg
  double size = 0.0;   // venue units, on the size grid
  OrderId id;
  Side side = Side::Buy;
  // Venue units the fills seen so far took off it; the order is no longer
  // resting once they reach its size.
  double filled = 0.0;
  friend bool operator==(const RestingOrder&, const RestingOrder&) = default;
};

struct Bracket {
  std::optional<RestingOrder> stop;
  std::optional<RestingOrder> take_profit;
};

// A bounded set of fill ids, the oldest evicted first.
class SeenFills {
 public:
  explicit SeenFills(std::uint64_t capacity) : capacity_(capacity) {}
  // True when the id is new (it is then kept, evicting the oldest beyond the
  // capacity); false when it was seen, which changes nothing.
  bool insert(std::string_view id);
  std::size_t size() const noexcept { return order_.size(); }
  std::uint64_t capacity() const noexcept { return capacity_; }
  bool contains(std::string_view id) const { return ids_.count(std::string(id)) != 0; }

 private:
  std::deque<std::string> order_;
  std::unordered_set<std::string> ids_;
  std::uint64_t capacity_;
};

// Sequences lo < s < hi of the venue's fill stream not read yet: a poll that
// stopped at its page cap leaves the part it did not reach here.
struct FillGap {
  std::int64_t lo = 0;
  std::int64_t hi = 0;
  friend bool operator==(const FillGap&, const FillGap&) = default;
};

// The highest sequence accepted so far, and the gaps below it still to read.
struct Watermark {
  std::int64_t mark = 0;
  std::vector<FillGap> gaps;
  friend bool operator==(const Watermark&, const Watermark&) = default;
};

using FillCursor = std::variant<Watermark, SeenFills>;

class OrderRegistry {
 public:
  void record(OrderId local, std::string_view venue_id, OrderKind kind);
  OrderKind kind_for(std::string_view venue_id) const;
  std::optional<OrderId> local_for(std::string_view venue_id) const;
  std::optional<std::string> venue_for(OrderId local) const;
  std::size_t size() const noexcept { return venue_by_local_.size(); }

 private:
  struct IdHash {
    std::size_t operator()(OrderId id) const noexcept {
      hash::FxHasher h;
      h.write_u64(id.value);
      return static_cast<std::size_t>(h.finish());
    }
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept { return static_cast<std::size_t>(hash::fx_bytes(s)); }
  };
  std::unordered_map<OrderId, std::string, IdHash> venue_by_local_;
  std::unordered_map<std::string, OrderId, TextHash, std::equal_to<>> local_by_venue_;
  std::unordered_map<std::string, OrderKind, TextHash, std::equal_to<>> kind_by_venue_;
};

class LiveLog {
 public:
  std::optional<std::size_t> retention = 10'000;
  std::vector<LiveError> errors;
  std::vector<wallet::Rejection> rejections;

  void trim();
  // Appends the error, and a rejection of the venue-failure kind.
  void refuse(std::string_view symbol, OrderId id, OrderKind kind, LiveError error);
  void log(LiveError error) {
    errors.push_back(std::move(error));
    trim();
  }
};

// A placement whose reply did not say whether the venue took it, kept until a
// look-up by its client id settles it.
struct Unresolved {
  Symbol symbol;
  std::string client_id;
  OrderKind kind = OrderKind::Market;
  RestingOrder order;  // venue_id empty until found
};

class LiveCore {
 public:
  // Stops when the HTTPS client cannot be initialised.
  explicit LiveCore(std::string base_url, net::HttpSettings settings = {});

  HttpCore transport;
  SymbolMap<double> marks;
  SymbolMap<InstrumentGrid> grids;
  OrderRegistry registry;
  std::uint64_t next_id = 0;
  SymbolMap<Bracket> brackets;
  SymbolMap<RestingOrder> limits;
  SymbolMap<FillCursor> cursors;
  std::vector<Unresolved> unresolved;
  LiveLog log;

  OrderId take_id() { return OrderId(next_id++); }

  void cache_grid(std::string_view symbol, const InstrumentGrid& grid);
  std::optional<InstrumentGrid> grid(std::string_view symbol) const;
  std::optional<double> mark(std::string_view symbol) const;
  bool has_cursor(std::string_view symbol) const { return cursors.find(symbol) != cursors.end(); }
  void seed_cursor(std::string_view symbol, FillCursor cursor);
  std::optional<FillCursor> take_cursor(std::string_view symbol);
  std::vector<Symbol> cursor_symbols() const;
  const RestingOrder* limit(std::string_view symbol) const;
  void set_limit(const Symbol& symbol, RestingOrder order);
  std::optional<RestingOrder> take_limit(std::string_view symbol);
  const Bracket* bracket(std::string_view symbol) const;
  void set_leg(const Symbol& symbol, OrderKind kind, RestingOrder order);
  void clear_leg(std::string_view symbol, OrderId id);
  std::optional<Bracket> take_bracket(std::string_view symbol);
};

}  // namespace kavora::live
