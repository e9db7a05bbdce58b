#pragma once
// SideSpec: one side of a single-asset document (and of a pairs document's
// spread): the entry signal, an optional exit, optional protective levels.
// Its readers serve the plain load, the check pass and the tree form.
#include <optional>
#include <string>

#include "spec/expr/node.hpp"
#include "spec/text/yaml_value.hpp"
#include "util/json.hpp"
#include "util/result.hpp"

namespace kavora::spec {

struct SideSpec {
  BoolNode enter;
  std::optional<BoolNode> exit;
  std::optional<RealNode> stop_loss;
  std::optional<RealNode> take_profit;

  // The plain reader: tags peeled, null read as an empty mapping (which
  // lacks `enter`), the keys `enter`, `exit`, `stop_loss`, `take_profit`.
  static Result<SideSpec> from_yaml(YamlValue value);
  // The check-mode side entry: a side that is itself a hole is recorded as
  // demanding a table and reads as a side whose `enter` is that
  // placeholder; anything else as the plain reader reads it.
  static Result<SideSpec> from_check(YamlValue value);
  // The tree-form reader of an optional side: null is none, an object is
  // read by key, an array by position (enter, exit, stop_loss, take_profit).
  static Result<std::optional<SideSpec>> opt_from_json(const Json& value);

  // SideSpec { enter: .., exit: .., stop_loss: .., take_profit: .. }
  std::string debug() const;
};

// The side value of a document key: null is none, anything else read by the
// plain reader, or by the check-mode side entry while a check pass runs.
Result<std::optional<SideSpec>> read_side(YamlValue value);

}  // namespace kavora::spec
