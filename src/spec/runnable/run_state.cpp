#include "spec/runnable/run_state.hpp"

#include <fmt/format.h>

namespace kavora::spec {

namespace {

constexpr std::string_view kStateKeys[] = {"format_version", "kind", "last_bar", "bars_seen", "strategy", "wallet"};

Status read_state_field(RunState& s, std::size_t i, const Json& v) {
  switch (i) {
    case 0: {
      auto n = json::to_u64(v);
      if (!n) return fail(std::move(n).error());
      if (*n > UINT32_MAX) return fail(json::invalid_value(v, "u32"));
      s.format_version = static_cast<std::uint32_t>(*n);
      return {};
    }
    case 1: {
      auto k = json::to_string(v);
      if (!k) return fail(std::move(k).error());
      s.kind = std::move(*k);
      return {};
    }
    case 2: {
      if (v.is_null()) {
        s.last_bar.reset();
        return {};
      }
      auto t = json::to_i64(v);
      if (!t) return fail(std::move(t).error());
      s.last_bar = *t;
      return {};
    }
    case 3: {
      auto n = json::to_u64(v);
      if (!n) return fail(std::move(n).error());
      s.bars_seen = *n;
      return {};
    }
    case 4: s.strategy = v; return {};
    default: s.wallet = v; return {};
  }
}

}  // namespace

std::string RunState::to_text() const {
  return fmt::format(R"({{"format_version":{},"kind":{},"last_bar":{},"bars_seen":{},"strategy":{},"wallet":{}}})",
                     format_version, json::compact(Json(kind)), last_bar ? std::to_string(*last_bar) : "null",
                     bars_seen, json::compact(strategy), json::compact(wallet));
}

Result<RunState> RunState::from_json(const Json& j) {
  RunState s;
  if (j.is_object()) {
    bool seen[6] = {};
    for (const auto& [key, value] : j.items()) {
      std::size_t i = 0;
      while (i < 6 && kStateKeys[i] != key) ++i;
      if (i == 6) continue;
      seen[i] = true;
      KAVORA_TRY(read_state_field(s, i, value));
    }
    for (std::size_t i : {0, 1, 3, 4, 5})
      if (!seen[i]) return fail(json::missing_field(kStateKeys[i]));
    return s;
  }
  if (j.is_array()) {
    if (j.size() < 6) return fail(json::invalid_length(j.size(), "struct RunState with 6 elements"));
    if (j.size() > 6) return fail(json::invalid_length(j.size(), "fewer elements in array"));
    for (std::size_t i = 0; i < 6; ++i) KAVORA_TRY(read_state_field(s, i, j[i]));
    return s;
  }
  return fail(json::invalid_type(j, "struct RunState"));
}

Result<RunState> RunState::from_text(std::string_view text) {
  auto j = json::parse_unique_keys(text);
  if (!j) return fail(std::move(j).error());
  return from_json(*j);
}

bool operator==(const RunState& a, const RunState& b) {
  return a.format_version == b.format_version && a.kind == b.kind && a.last_bar == b.last_bar &&
         a.bars_seen == b.bars_seen && json::strict_equal(a.strategy, b.strategy) &&
         json::strict_equal(a.wallet, b.wallet);
}

Status check_resumable(const RunState& state, std::string_view kind) {
  if (state.format_version != kRunStateVersion)
    return fail(fmt::format("!resume > state format version {} does not match this build's {}", state.format_version,
                            kRunStateVersion));
  if (state.kind != kind)
    return fail(fmt::format("!resume > state is for a `{}` strategy but this document is `{}`", state.kind, kind));
  return {};
}

}  // namespace kavora::spec
