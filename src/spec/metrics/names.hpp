#pragma once
// Dotted metric names: the table of the document's 68 numeric figures, the
// flat (name, value) list, and the parsing and lookup of a user's name
// ("risk_adjusted.sharpe", or the bare leaf "sharpe").
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "spec/metrics/document.hpp"
#include "util/result.hpp"

namespace kavora::spec {

// The 68 names, section by section in declaration order.
std::span<const std::string> metric_names();

// (dotted name, value) for every table name, in table order; counts become
// reals, mandatory reals keep their stored value (non-finite included), an
// absent costs section gives absent values.
std::vector<std::pair<std::string_view, OptReal>> flatten(const Metrics& m);

class MetricKey {
 public:
  // A dotted name must be a table name; a bare name must be the leaf of
  // exactly one.
  static Result<MetricKey> from_name(std::string_view name, const Metrics& doc);
  // The figure from the document's JSON form: absent when undefined, not
  // finite (null) or in an absent section.
  Result<OptReal> resolve(const Metrics& doc) const;

  const std::vector<std::string>& segments() const { return segments_; }
  std::string name() const;

 private:
  std::vector<std::string> segments_;
};

// from_name then resolve: the value with the canonical dotted name.
Result<std::pair<OptReal, std::string>> resolve_metric(std::string_view name, const Metrics& doc);

}  // namespace kavora::spec
