#pragma once
// A downloaded series as the caller asked for it (`output=`): a polars or a
// pandas DataFrame, or the dict of columns itself. The columns: "time" (RFC
// 3339 UTC text), the OHLCV block when any bar has a candle, then one column
// per schema column.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bind/ref.hpp"
#include "market/atom.hpp"
#include "util/result.hpp"

namespace kavora::py::data {

struct CandlesOutput {
  enum class Kind { Polars, Pandas, Numpy };
  Kind kind = Kind::Polars;

  // "polars", "pandas", "numpy" or "dict", ASCII letter case ignored, nothing
  // trimmed; anything else is the ValueError message.
  static Result<CandlesOutput, std::string> from_kwarg(std::string_view text);
};

// "2023-11-14T22:13:20.12Z"; outside the years 0000 to 9999 the decimal
// millisecond count.
std::string time_text(std::int64_t ms);

// The frame (or dict) of the atoms under the schema's columns; the package is
// imported by name after the columns are built. With the interpreter lock.
// `always_ohlcv`: the OHLCV block is laid out even when no atom carries a candle
// (a candle provider's empty window keeps its columns).
bind::Ref build_series_frame(CandlesOutput output, market::SchemaPtr schema, std::vector<market::Atom> atoms,
                             bool always_ohlcv);

}  // namespace kavora::py::data
