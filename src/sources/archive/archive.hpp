#pragma once
// Reading Binance's archive files (a ZIP holding one CSV each) and turning
// them into bars: the ZIP member's text, the CSV columns, the per-file
// records each downloaded file is decoded into as soon as it arrives, and
// the assembly of those records into atoms.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sources/mod.hpp"

namespace kavora::sources::archive {

// The kinds of archive file.
enum class Archive : std::uint8_t { Klines, FundingRate, PremiumIndexKlines, Metrics };

// The largest member unzip_single inflates, unless told otherwise.
inline constexpr std::uint64_t kDefaultMaxInflated = std::uint64_t{256} << 20;

// The text of the ZIP's first member (central-directory order): stored or
// DEFLATE, its CRC-32 checked, valid UTF-8. A member whose declared size is
// above max_inflated is refused before anything is inflated, and a member
// that inflates past its declared size fails at that size. Errors: "not a
// readable zip: ...", "zip archive is empty", "reading zip entry: ...",
// "zip entry larger than N bytes", "decompressing zip entry: ...".
Result<std::string, std::string> unzip_single(std::string_view bytes, std::uint64_t max_inflated = kDefaultMaxInflated);

// "quote_volume", "n_trades", "taker_buy_base_volume",
// "taker_buy_quote_volume" (spot); then "funding_rate", "premium_index",
// "open_interest", "open_interest_value", "long_short_ratio",
// "top_trader_account_ratio", "top_trader_position_ratio",
// "taker_long_short_ratio" (futures). All Real, each built once per process.
SchemaPtr binance_vision_schema(bool futures);

struct ValueColumn {
  std::string_view name;  // the CSV column
  std::size_t position;   // the overlay column it feeds
};

struct ArchiveLayout {
  std::string_view time_column;
  std::span<const ValueColumn> value_columns;
  std::span<const std::string_view> default_header;
};

const ArchiveLayout& layout_of(Archive kind) noexcept;

struct ResolvedColumns {
  std::vector<std::size_t> positions;  // one per required name, in order
  bool has_header = false;
};

// Finds the required columns by the header row, or by the default header
// when the first field is an integer (then the text has no header row).
// Missing: Decode "{label}: missing column `{name}`".
SourceResult<ResolvedColumns> resolve_columns(std::string_view text, std::span<const std::string_view> required,
                                              std::span<const std::string_view> default_header, std::string_view label);

// The strict CSV reader: fields split at commas, double quotes with doubled
// quotes inside, records ended by CR, LF or CRLF (blank lines skipped),
// nothing trimmed, every record as wide as the first.
class CsvReader {
 public:
  explicit CsvReader(std::string_view text) : text_(text) {}
  // The next record into fields (views valid until the next call): true, or
  // false at the end. A record of another width than the first sets error().
  bool next(std::vector<std::string_view>& fields);
  const std::optional<std::string>& error() const noexcept { return error_; }
  std::size_t records() const noexcept { return records_; }
  // Where the next record starts (blank lines not yet skipped), and the
  // first record's width (0 before it).
  std::size_t position() const noexcept { return pos_; }
  std::size_t width() const noexcept { return width_; }
  // Counts a record the caller read itself from position(): `fields` fields
  // (width() once there is a first record), without quotes or a line break
  // inside, its end at `next` (just past its CR, LF or CRLF, or the text's
  // end).
  void skip_plain(std::size_t next, std::size_t fields) noexcept {
    if (records_ == 0) width_ = fields;
    pos_ = next;
    ++records_;
    ++line_;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
  std::size_t records_ = 0;
  std::size_t width_ = 0;
  std::size_t line_ = 1;
  std::vector<std::string> unescaped_;
  std::optional<std::string> error_;
};

// The microsecond rule: beyond 99,999,999,999,999 in magnitude a time is in
// microseconds and becomes milliseconds (truncated toward zero).
std::int64_t normalize_raw_time(std::int64_t t) noexcept;

// "YYYY-MM-DD HH:MM:SS" UTC in Unix milliseconds, or the parser's description.
Result<std::int64_t, std::string> parse_metrics_time(std::string_view text);

// What a request asks of each file: its bars and its range.
struct Window {
  Interval interval;
  std::int64_t since = 0;
  std::int64_t until = 0;
};

// One file decoded: its candles and its overlay samples, already in range,
// bucketed and sorted by bar time (stably: later rows stay after earlier
// ones), with the first error of each pass. Its text is not kept.
struct FileRecords {
  struct CandleRow {
    std::int64_t bar;
    market::Candle candle;
  };
  struct Sample {
    std::int64_t bar;
    std::int64_t raw;
    double value;
  };
  Archive kind = Archive::Klines;
  std::string url;
  std::vector<CandleRow> candles;  // kline files only
  // One run per value column of the kind's layout, in layout order.
  std::vector<std::vector<Sample>> samples;
  // The first failure of the candle pass (kline files) and of the overlay pass.
  std::optional<SourceError> candle_error;
  std::optional<SourceError> overlay_error;
  // A kline file without errors whose bars hold one row each, at the bar's
  // own time, may come as its atoms instead (candles and runs then empty):
  // built by its decoder for atoms_schema.
  std::vector<Atom> atoms;
  SchemaPtr atoms_schema;

  // No candles, samples or atoms.
  bool empty() const noexcept {
    if (!candles.empty() || !atoms.empty()) return false;
    for (const auto& run : samples)
      if (!run.empty()) return false;
    return true;
  }
};

// Moves the atoms of `from` to the end of `to` and frees them; where `to`
// has room for them, the pages they go to are faulted in first (on three
// threads when `helpers`).
void append_atoms(std::vector<Atom>& to, std::vector<Atom>& from, bool helpers);

// Reads one file's CSV text (kline files once, feeding both passes). Given
// a schema, a kline file that qualifies comes back as its atoms.
FileRecords decode_file(Archive kind, std::string url, std::string_view text, const Window& window,
                        SchemaPtr atoms_schema = nullptr);

// The atoms of the files, given in plan order: candles where later rows
// replace earlier ones, funding summed, other columns keeping the latest raw
// time (ties to the later read), bar times the sorted union. The first
// candle-pass error (kline files in order) wins, then the first overlay-pass
// error (all files in order); no atoms with an error. Each file's records
// are freed as soon as they are read.
SourceResult<std::vector<Atom>> assemble(std::vector<FileRecords> files, const SchemaPtr& schema);

struct ArchiveText {
  Archive kind;
  std::string url;
  std::string text;
};
// The same from texts: each decoded, then assembled.
SourceResult<std::vector<Atom>> assemble(std::span<const ArchiveText> files, const SchemaPtr& schema, Interval interval,
                                         std::int64_t since, std::int64_t until);

}  // namespace kavora::sources::archive
