// Builds one expression of the strategy language from its YAML text and runs
// it over a CSV of daily bars (time,open,high,low,close,volume), printing the
// last ten values:
//
//   build/release/examples/expression '!rsi { period: 14 }'
//   build/release/examples/expression '!crosses_above { lhs: !ema { period: 5 }, rhs: !sma { period: 20 } }' bars.csv
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "runtime/payload.hpp"
#include "sample_csv.hpp"
#include "snapshot/snapshot.hpp"
#include "spec/builder/build.hpp"
#include "spec/expr/parse.hpp"
#include "spec/text/input.hpp"
#include "util/text.hpp"

using namespace kavora;

namespace {

// The type is tested before std::get, which throws when asked for an alternative the variant does
// not hold. An absent value prints as a dash, and a type without its own case prints as its name
// in parentheses.
std::string show(const std::optional<runtime::PayloadValue>& v) {
  if (!v) return "-";
  switch (runtime::payload_type_of(*v)) {
    case runtime::PayloadType::Real: return text::debug_float(std::get<double>(*v));
    case runtime::PayloadType::Bool: return std::get<bool>(*v) ? "true" : "false";
    case runtime::PayloadType::Str: return *std::get<market::SharedStr>(*v);
    default: return "(" + std::string(runtime::payload_type_name(runtime::payload_type_of(*v))) + ")";
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: expression '<YAML expression>' [bars.csv]\n"
                 "  e.g. expression '!sma { period: 20 }'\n";
    // Wrong usage exits with 2, while an unreadable file or a bad expression exits with 1, so a
    // script can tell them apart.
    return 2;
  }
  const char* path = argc > 2 ? argv[2] : "examples/data/sample_daily.csv";
  const auto sample = examples::read_sample_csv(path);
  if (!sample) return 1;
  std::vector<snapshot::Snapshot> bars;
  for (const auto& b : *sample) {
    market::Atom atom = market::Atom::of_candle(b.candle);
    atom.time = time::Timestamp(b.time);
    bars.push_back(snapshot::Snapshot::of_atom(std::move(atom)));
  }

  // The expression passes through three stages, text to tree, tree to node, node to runnable
  // chain. Each is checked before the next dereferences its result.
  auto tree = spec::input::parse_value_at(argv[1], "expression");
  if (!tree) {
    std::cerr << tree.error().render() << "\n";
    return 1;
  }
  auto node = spec::expr::node_from_json(*tree);
  if (!node) {
    std::cerr << node.error() << "\n";
    return 1;
  }
  auto chain = node->try_build(spec::BuildContext::bare());
  if (!chain) {
    std::cerr << chain.error() << "\n";
    return 1;
  }
  // The name is taken first because the next line moves the chain's contents out.
  const std::string kind = chain->kind_name();
  auto run = std::move(*chain).into_payload();
  std::vector<std::string> out;
  // The built expression keeps state between updates, so the bars go in from the first and in file
  // order. Feeding only the last ten would leave it without the history those values depend on.
  for (const auto& b : bars) out.push_back(show(run->update(runtime::PayloadValue(b))));

  std::printf("%s (%s) over %zu bars of %s, last ten:\n", argv[1], kind.c_str(), bars.size(), path);
  // The size is compared before subtracting because it is unsigned: 250 values start at 240, while
  // 7 values start at 0 instead of wrapping to a huge index.
  for (std::size_t i = out.size() > 10 ? out.size() - 10 : 0; i < out.size(); ++i)
    std::printf("%5zu  %s\n", i, out[i].c_str());
  return 0;
}
