// The paper book as one JSON document ("bars", "funds", "initial_funds",
// "last_bar_time", "limits", "next_id", "pending", "positions",
// "protective") and its all-or-nothing restore.
#include "market/symbol_map.hpp"
#include "wallet/paper/paper_wallet.hpp"

namespace kavora::wallet::paper {

Json PaperWallet::snapshot_state() const {
  materialise();
  Json j = Json::object();
  j["positions"] = market::float_map_to_json(positions_);
  j["bars"] = market::candle_map_to_json(bars_);
  j["pending"] = pending_map_to_json(pending_);
  j["protective"] = protective_map_to_json(protective_);
  j["limits"] = limit_map_to_json(limits_);
  j["funds"] = json::from_f64(funds_);
  j["initial_funds"] = json::from_f64(initial_funds_);
  j["next_id"] = next_id_;
  // An empty last_bar_time_ is written as null, which read_book turns back into an empty optional.
  // A set one is written as its integer ms, the form read_book accepts.
  j["last_bar_time"] = last_bar_time_ ? Json(last_bar_time_->ms) : Json(nullptr);
  return j;
}

namespace {

// Staging area between the document and the wallet: read_book fills it, and restore_state moves it
// into the members only when every field has been read. If "positions" parses and "limits" then
// fails, the half-filled Book is dropped and the wallet keeps its old state.
struct Book {
  SymbolMap<double> positions;
  SymbolMap<Candle> bars;
  SymbolMap<Pending> pending;
  SymbolMap<Protective> protective;
  SymbolMap<RestingLimit> limits;
  double funds = 0.0;
  double initial_funds = 0.0;
  std::uint64_t next_id = 0;
  std::optional<Timestamp> last_bar_time;
};

Result<Book> read_book(const Json& state) {
  static constexpr json::FieldSpec kFields[] = {
      {"positions"}, {"bars"},          {"pending"}, {"protective"},           {"limits"},
      {"funds"},     {"initial_funds"}, {"next_id"}, {"last_bar_time", false},
  };
  // The array form may leave out the last bar time, as the object form may.
  const Json* doc = &state;
  Json padded;
  // Only an array of exactly eight entries is padded, in a copy because `state` is const. `padded`
  // is declared outside this block so that `doc` still points at a live object when the record is
  // read.
  if (state.is_array() && state.size() == 8) {
    padded = state;
    padded.push_back(nullptr);
    doc = &padded;
  }
  Book b;
  KAVORA_TRY(json::read_record(*doc, "WalletSnapshot", kFields, [&](std::size_t i, const Json& v) -> Status {
    // `i` is the index in kFields, so the cases must follow that table's order: 0 is "positions",
    // 7 is "next_id", and 8, "last_bar_time", falls to default.
    switch (i) {
      case 0:
        return read_into(v, b.positions,
                         [](const Json& x) { return market::float_map_from_json<SymbolMap<double>>(x); });
      case 1:
        return read_into(v, b.bars, [](const Json& x) { return market::candle_map_from_json<SymbolMap<Candle>>(x); });
      case 2: return read_into(v, b.pending, pending_map_from_json);
      case 3: return read_into(v, b.protective, protective_map_from_json);
      case 4: return read_into(v, b.limits, limit_map_from_json);
      case 5: return read_into(v, b.funds, json::to_f64_or_nan);
      case 6: return read_into(v, b.initial_funds, json::to_f64_or_nan);
      case 7: return read_into(v, b.next_id, json::to_u64);
      default:
        if (v.is_null()) {
          b.last_bar_time.reset();
          return {};
        }
        // A float such as 1000.0 is refused here, before to_i64 sees it, so a time has to be a
        // JSON integer.
        if (v.is_number_float()) return fail(json::invalid_type(v, "i64"));
        return read_into(v, b.last_bar_time, [](const Json& x) -> Result<std::optional<Timestamp>> {
          auto ms = json::to_i64(x);
          if (!ms) return fail(std::move(ms).error());
          return std::optional<Timestamp>(Timestamp(*ms));
        });
    }
  }));
  return b;
}

}  // namespace

Status PaperWallet::restore_state(const Json& state) {
  auto book = read_book(state);
  if (!book) return fail("wallet: " + std::move(book).error());
  positions_ = std::move(book->positions);
  terms_stale_ = true;
  bars_ = std::move(book->bars);
  // Both index calls stay below the moves into positions_ and bars_, so what they read of either
  // is the restored book.
  index_marks();
  index_solo();
  pending_ = std::move(book->pending);
  protective_ = std::move(book->protective);
  limits_ = std::move(book->limits);
  funds_ = book->funds;
  initial_funds_ = book->initial_funds;
  next_id_ = book->next_id;
  // An empty optional is assigned too, so a book without a bar time clears the earlier one.
  last_bar_time_ = book->last_bar_time;
  return {};
}

}  // namespace kavora::wallet::paper
