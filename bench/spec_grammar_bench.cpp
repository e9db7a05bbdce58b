// The grammar catalogue: the grammar document and the two JSON Schemas, each
// rebuilt from the descriptor on every call, and the slot-demand table the
// type checker builds once per process (one probe parse per tag).
#include <benchmark/benchmark.h>

#include "spec/expr/node.hpp"
#include "spec/grammar/descriptor.hpp"
#include "spec/grammar/document.hpp"
#include "spec/grammar/records.hpp"
#include "spec/grammar/schema.hpp"
#include "spec/typecheck/demand_table.hpp"

namespace {

void BM_NodeCatalogue(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kavora::spec::NodeSpec::grammar_tags());
}
BENCHMARK(BM_NodeCatalogue)->Unit(benchmark::kMicrosecond);

void BM_SpecGrammar(benchmark::State& state) {
  kavora::spec::typecheck::demand_table();  // the once-per-process table is not part of a call
  for (auto _ : state) benchmark::DoNotOptimize(kavora::spec::grammar::spec_grammar());
}
BENCHMARK(BM_SpecGrammar)->Unit(benchmark::kMicrosecond);

void BM_GrammarDocument(benchmark::State& state) {
  kavora::spec::typecheck::demand_table();
  for (auto _ : state) benchmark::DoNotOptimize(kavora::spec::grammar::spec_grammar_document());
}
BENCHMARK(BM_GrammarDocument)->Unit(benchmark::kMicrosecond);

void BM_ExpressionSchema(benchmark::State& state) {
  kavora::spec::typecheck::demand_table();
  for (auto _ : state) benchmark::DoNotOptimize(kavora::spec::grammar::spec_json_schema());
}
BENCHMARK(BM_ExpressionSchema)->Unit(benchmark::kMicrosecond);

void BM_DocumentSchema(benchmark::State& state) {
  kavora::spec::typecheck::demand_table();
  for (auto _ : state) benchmark::DoNotOptimize(kavora::spec::grammar::spec_document_json_schema());
}
BENCHMARK(BM_DocumentSchema)->Unit(benchmark::kMicrosecond);

// What the first call of slot_demands pays, measured on fresh tables.
void BM_DemandTableBuild(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kavora::spec::typecheck::build_demand_table());
}
BENCHMARK(BM_DemandTableBuild)->Unit(benchmark::kMicrosecond);

}  // namespace
