#pragma once
// What an expression is built against: the strategy's own position and
// book, the portfolio's book while portfolio weights are built, the run's
// overlay schema, and the blessed series that leaves without `source:` read.
// One record, handed unchanged to every child build; the handles are shared
// (reference counted), never copied.
#include <optional>
#include <string>

#include "market/overlay.hpp"
#include "shadow/book.hpp"
#include "shadow/position.hpp"
#include "spec/root/root.hpp"

namespace kavora::spec {

// The series a document trades, as its leaves see it.
struct BlessedSeries {
  // The word naming a multi-asset document ("pairs"), for the message of a
  // leaf that has no `source:` and nothing to fall back on.
  std::optional<std::string> document_kind;
  // The root of the series being traded; null where no single series applies.
  const RootSpec* root = nullptr;
};

struct BuildContext {
  shadow::Position position;
  shadow::Book book;
  std::optional<shadow::Book> portfolio_book;
  market::SchemaPtr schema;
  BlessedSeries series;

  // A fresh position, a fresh book of initial equity 1, no portfolio book,
  // an empty schema and no blessed series: what a bare expression runs with.
  static BuildContext bare();
  // The same context with another blessed series.
  BuildContext with_series(BlessedSeries s) const;
};

}  // namespace kavora::spec
