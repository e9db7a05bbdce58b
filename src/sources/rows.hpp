#pragma once
// JSON row pages (an array of rows, each row an array of values) read with
// nlohmann's SAX interface, building no tree: each row's values arrive as a
// flat list of cells, reused from row to row. The number parsers of the
// providers read these cells.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sources/mod.hpp"
#include "util/json.hpp"

namespace kavora::sources {

// One JSON value of a row. A nested array or object is kept as its compact
// JSON text (only messages show it).
struct Cell {
  enum class Kind : std::uint8_t { Null, Bool, Int, Uint, Float, String, Nested };
  Kind kind = Kind::Null;
  bool b = false;
  std::int64_t i = 0;
  std::uint64_t u = 0;
  double f = 0.0;
  std::string s;  // String: the text; Nested: compact JSON

  bool is_number() const noexcept { return kind == Kind::Int || kind == Kind::Uint || kind == Kind::Float; }
  double number() const noexcept;
  // The value written as compact JSON.
  std::string compact() const;
  static Cell of(const Json& j);
};

// One element of a page: a row (an array, its values in cells) or another
// value (is_array false, the value in cells[0]).
struct RowView {
  bool is_array = true;
  std::span<const Cell> cells;
};

class RowSink {
 public:
  virtual ~RowSink() = default;
  // The row's error ends the decoding; the page is still read to its end.
  virtual std::optional<SourceError> row(const RowView& row) = 0;
  // An enveloped reply: the rows that follow belong to the array under this key.
  virtual void begin_rows(std::string_view key) { (void)key; }
};

struct PageOutcome {
  std::size_t rows = 0;
  // The body is not one JSON array (a syntax error anywhere, trailing bytes,
  // another top-level value, nesting deeper than json::kMaxDepth, refused
  // before any row is read): the parser's text. It wins over a row error.
  std::optional<std::string> json_error;
  // The first row that failed.
  std::optional<SourceError> row_error;
};

PageOutcome read_row_page(std::string_view body, RowSink& sink);

// A reply object holding row pages: each array found under `path` (keys from
// the top object down; "*" matches any key) is read as a page through the
// sink, and everything else is built as a DOM (`rest`, with null in place of
// each rows array). An object naming a key twice anywhere outside the rows
// fails with "duplicate field `x`".
struct EnvelopeOutcome {
  std::optional<std::string> json_error;  // not JSON, trailing bytes, a repeated key, too deep
  std::optional<SourceError> row_error;   // the first row that failed
  std::size_t rows = 0;                   // rows of every page
  Json rest;
  std::vector<std::string> row_keys;  // the key of each page read, in order
};
EnvelopeOutcome read_enveloped_rows(std::string_view body, std::span<const std::string_view> path, RowSink& sink);
// The reply as a DOM, refusing repeated keys as above (no rows path).
Result<Json> parse_reply(std::string_view body);
// A body nested deeper than json::kMaxDepth as Decode "{what}: nesting deeper
// than 512 levels at line 1 column 513". The readers above refuse such a body
// too; this serves the clients that show a fixed text in place of the
// reader's for a body they cannot read, so the depth is still named.
std::optional<SourceError> too_deep(std::string_view body, std::string_view what);

// Decimal texts of the standard float syntax: optional sign, digits with an
// optional fraction and exponent, or inf / infinity / nan in any case; no
// blanks. Failures: "cannot parse float from empty string", "invalid float
// literal".
Result<double, std::string> parse_float_text(std::string_view text);
// A signed 64-bit decimal integer: optional "+" or "-", digits only.
// Failures: "cannot parse integer from empty string", "invalid digit found
// in string", "number too large to fit in target type", "number too small to
// fit in target type".
Result<std::int64_t, std::string> parse_i64_text(std::string_view text);

// A number or a numeric text under a field name; `record` starts the
// messages ("kline", "candle"): "{record} `{name}` = {quoted text}: {reason}",
// "{record} `{name}` has unexpected JSON type: {compact JSON}".
SourceResult<double> parse_num_str(const Cell& value, std::string_view name, std::string_view record);
// An integer that fits i64, or a text holding one: other numbers give
// "{record} `{name}` is not an integer"; texts and other types as above.
SourceResult<std::int64_t> parse_int_str(const Cell& value, std::string_view name, std::string_view record);

}  // namespace kavora::sources
