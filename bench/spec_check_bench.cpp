// The check pass against the plain read: the same 1001-node signal read
// plainly, read with the check-mode flag set, and checked whole (its periods
// left as open placeholders) over the probe document kind.
#include <benchmark/benchmark.h>

#include <string>

#include "spec/check/check.hpp"
#include "spec/check/probe_kind.hpp"
#include "spec/expr/parse.hpp"
#include "spec/undefined/observations.hpp"
#include "util/json.hpp"

namespace {

using kavora::Json;

// A balanced !and over 167 crossings of an SMA and an EMA: 1001 nodes once
// each absent `source` is filled with its default !close. With `holes` the
// periods are placeholders (one per crossing side) without a value.
Json check_signal(int leaves, bool holes, int& k) {
  if (leaves == 1) {
    ++k;
    const Json fast =
        holes ? Json{{"param", {{"key", "FAST" + std::to_string(k % 20)}, {"type", "integer"}}}} : Json(5 + k % 20);
    const Json slow = holes ? Json{{"param", "SLOW" + std::to_string(k % 30)}} : Json(20 + k % 30);
    return Json{{"gt",
                 {{"lhs", {{"sma", {{"period", fast}}}}},
                  {"rhs", {{"ema", {{"period", slow}, {"source", {{"close", nullptr}}}}}}}}}};
  }
  const int left = leaves / 2;
  return Json{{"and", {{"lhs", check_signal(left, holes, k)}, {"rhs", check_signal(leaves - left, holes, k)}}}};
}

const Json& signal_of(bool holes) {
  static const Json plain = [] {
    int k = 0;
    return check_signal(167, false, k);
  }();
  static const Json open = [] {
    int k = 0;
    return check_signal(167, true, k);
  }();
  return holes ? open : plain;
}

// The signal read from the tree form (conversion, sugar, tag reader, type
// rules); the node is released outside the timing.
void read_signal(benchmark::State& state) {
  const Json& tree = signal_of(false);
  for (auto _ : state) {
    auto n = kavora::spec::expr::node_from_json(tree);
    if (!n) state.SkipWithError("refused");
    benchmark::DoNotOptimize(n);
    state.PauseTiming();
    { auto gone = std::move(n); }
    state.ResumeTiming();
  }
}

// The plain read.
void BM_PlainRead1000(benchmark::State& state) { read_signal(state); }
BENCHMARK(BM_PlainRead1000)->Unit(benchmark::kMicrosecond);

// The same read with the check-mode flag set: the enum read, the dispatch and
// the hole-tolerant value policy at every level.
void BM_CheckModeRead1000(benchmark::State& state) {
  const kavora::spec::undefined::CheckModeScope mode;
  read_signal(state);
}
BENCHMARK(BM_CheckModeRead1000)->Unit(benchmark::kMicrosecond);

// The whole pass over a probe document whose `enter` is the signal with its
// 334 periods open: default root, check substitution, reads, the read with
// 334 observations, their drain into 50 holes, the contradiction rule (no
// trial build: the root's symbol is open too).
void BM_CheckValue1000(benchmark::State& state) {
  Json doc = Json::object();
  doc["enter"] = signal_of(true);
  const auto reader = kavora::spec::check::probe_kind_reader();
  std::size_t holes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = doc;
    state.ResumeTiming();
    auto r = kavora::spec::check::check_value(std::move(copy), *reader, {});
    if (!r) {
      state.SkipWithError(r.error().render().c_str());
      break;
    }
    holes = r->holes.size();
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    { auto gone = std::move(r); }
    state.ResumeTiming();
  }
  state.counters["holes"] = static_cast<double>(holes);
}
BENCHMARK(BM_CheckValue1000)->Unit(benchmark::kMicrosecond);

// The check substitution alone over the same document: each open period
// becomes a hole, its declared type recorded (and drained here).
void BM_SubstituteForCheck1000(benchmark::State& state) {
  Json doc = Json::object();
  doc["enter"] = signal_of(true);
  for (auto _ : state) {
    state.PauseTiming();
    Json copy = doc;
    state.ResumeTiming();
    auto r = kavora::spec::params::substitute_for_check(std::move(copy), {});
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    { auto gone = std::move(r); }
    (void)kavora::spec::undefined::take_observations();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_SubstituteForCheck1000)->Unit(benchmark::kMicrosecond);

}  // namespace
