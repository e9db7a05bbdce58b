// The text front of the spec language: text to tree form against libyaml's
// own event parse of the same text, and the refusal of an alias bomb.
//
//   spec_text_bench                 the benchmarks
//   spec_text_bench --bomb-child    (internal) refuse the bomb once in a fresh
//                                   process, for the peak-memory figure
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <yaml.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "spec/text/input.hpp"
#include "spec/text/yaml_reader.hpp"

namespace {

// About 1 MB of strategy-like YAML: block mappings, flow mappings of tagged
// nodes, numbers of every kind, quoted strings and lists.
const std::string& one_megabyte() {
  static const std::string text = [] {
    std::string s;
    for (int i = 0; s.size() < (1u << 20); ++i) {
      const std::string n = std::to_string(i);
      s += "- name: strategy_" + n + "\n";
      s += "  entry: !crosses_above {lhs: !sma {period: " + std::to_string(5 + i % 20) +
           "}, rhs: !ema {period: 50, source: !close {}}}\n";
      s += "  exit: !lt {lhs: !rsi {period: 14}, rhs: " + std::to_string(30 + i % 7) + ".5, epsilon: 1e-9}\n";
      s += "  size: !param {key: SIZE_" + n + ", default: 0.25, type: number}\n";
      s += "  weights: [0.1, 0.2, 0.3, -0.4, 5]\n";
      s += "  note: \"quoted text " + n + "\"\n";
      s += "  active: true\n";
    }
    return s;
  }();
  return text;
}

std::string alias_bomb() {
  std::string s = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int i = 1; i <= 9; ++i) {
    s += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [";
    for (int k = 0; k < 20; ++k) s += (k ? ", *a" : "*a") + std::to_string(i - 1);
    s += "]\n";
  }
  return s;
}

// libyaml alone: every event parsed and released, no tree built.
void BM_LibyamlEvents(benchmark::State& state) {
  const std::string& text = one_megabyte();
  for (auto _ : state) {
    yaml_parser_t p;
    yaml_parser_initialize(&p);
    yaml_parser_set_input_string(&p, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    std::size_t events = 0;
    for (bool done = false; !done;) {
      yaml_event_t e;
      if (!yaml_parser_parse(&p, &e)) break;
      done = e.type == YAML_STREAM_END_EVENT;
      yaml_event_delete(&e);
      ++events;
    }
    yaml_parser_delete(&p);
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_LibyamlEvents)->Unit(benchmark::kMillisecond);

// The YAML value with tags kept. The value is released outside the timing:
// that falls to whoever holds it.
void BM_YamlValue(benchmark::State& state) {
  const std::string& text = one_megabyte();
  for (auto _ : state) {
    auto v = kavora::spec::read_yaml(text);
    if (!v) state.SkipWithError(v.error().message.c_str());
    benchmark::DoNotOptimize(v);
    state.PauseTiming();
    { auto gone = std::move(v); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_YamlValue)->Unit(benchmark::kMillisecond);

// Text to tree form, the whole road (the YAML value is built, converted and
// released inside). The tree is released outside the timing.
void BM_TextToTree(benchmark::State& state) {
  const std::string& text = one_megabyte();
  for (auto _ : state) {
    auto t = kavora::spec::input::parse_value_at(text, "bench");
    if (!t) state.SkipWithError("refused");
    benchmark::DoNotOptimize(t);
    state.PauseTiming();
    { auto gone = std::move(t); }
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextToTree)->Unit(benchmark::kMillisecond);

// The same with the tree released inside the timing.
void BM_TextToTreeAndRelease(benchmark::State& state) {
  const std::string& text = one_megabyte();
  for (auto _ : state) {
    auto t = kavora::spec::input::parse_value_at(text, "bench");
    if (!t) state.SkipWithError("refused");
    benchmark::DoNotOptimize(t);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_TextToTreeAndRelease)->Unit(benchmark::kMillisecond);

// The 1 KB alias bomb, refused; the peak resident memory of a fresh process
// that refuses it once is reported as peak_rss_MB.
void BM_AliasBombRefused(benchmark::State& state) {
  const std::string bomb = alias_bomb();
  for (auto _ : state) {
    auto t = kavora::spec::input::parse_value_at(bomb, "bench");
    if (t) state.SkipWithError("the bomb was accepted");
    benchmark::DoNotOptimize(t);
  }
  const pid_t pid = fork();
  if (pid == 0) {
    execl("/proc/self/exe", "spec_text_bench", "--bomb-child", static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  rusage ru{};
  getrusage(RUSAGE_CHILDREN, &ru);
  state.counters["peak_rss_MB"] = static_cast<double>(ru.ru_maxrss) / 1024.0;
  state.counters["bomb_bytes"] = static_cast<double>(bomb.size());
}
BENCHMARK(BM_AliasBombRefused)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--bomb-child") == 0) {
    auto t = kavora::spec::input::parse_value_at(alias_bomb(), "bench");
    return t ? 1 : 0;
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
