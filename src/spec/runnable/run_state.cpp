/*
 * Turns a saved run into one line of JSON and back, and judges whether it may resume a given
 * document. Reading text goes through a nesting check, a parse that refuses repeated keys, and
 * then from_json, which hands the six fixed fields to a reader by index and picks up the two
 * optional keys itself. The resume checks look only at the version, kind and symbols, leaving the
 * strategy and wallet trees to whoever restores them.
 */
#include "spec/runnable/run_state.hpp"

#include <fmt/format.h>

#include "util/json_depth.hpp"
#include "util/text.hpp"

namespace kavora::spec {

namespace {

constexpr std::string_view kNoSymbol = "no named symbol";

// The positions matter: from_json builds its field table from these indices and read_state_field
// switches on the same ones, so reordering the keys without the switch would store values in the
// wrong fields.
constexpr std::string_view kStateKeys[] = {"format_version", "kind", "last_bar", "bars_seen", "strategy", "wallet"};

Status read_state_field(RunState& s, std::size_t i, const Json& v) {
  switch (i) {
    case 0: {
      auto n = json::to_u64(v);
      if (!n) return fail(std::move(n).error());
      // Bounded before the cast, which would otherwise wrap: 4294967298 would become 2 and pass as
      // the current version.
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
      // A null is what to_text writes for a run that has no last bar, so it must read back as none
      // and not as an error.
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
    // The strategy and wallet trees are stored as they come; their shape is not judged here.
    case 4: s.strategy = v; return {};
    default: s.wallet = v; return {};
  }
}

// Texts nested deeper than this are refused before they are parsed: the
// reader, the writer and the comparison walk the tree recursively. A saved
// document strategy nests a few levels beyond its expression depth, which
// documents cap at 256.
constexpr std::size_t kMaxStateDepth = 1024;

Status check_state_nesting(std::string_view text) {
  if (const auto at = json::too_deep_at(text, kMaxStateDepth))
    return fail(fmt::format("recursion limit exceeded at line {} column {}", at->line, at->column));
  return {};
}

// The "symbols" key and its list, none without symbols.
std::string symbols_text(const std::vector<std::string>& symbols) {
  // An empty result drops the key altogether; otherwise the text brings its own leading comma, as
  // it is appended straight after the wallet value.
  if (symbols.empty()) return {};
  Json list = Json::array();
  for (const auto& s : symbols) list.push_back(s);
  return R"(,"symbols":)" + json::compact(list);
}

Result<std::vector<std::string>> read_symbols(const Json& v) {
  auto a = json::to_array(v);
  if (!a) return fail("symbols: " + std::move(a).error());
  std::vector<std::string> out;
  for (const Json& e : **a) {
    auto s = json::to_string(e);
    if (!s) return fail("symbols: " + std::move(s).error());
    out.push_back(std::move(*s));
  }
  return out;
}

}  // namespace

std::string RunState::to_text() const {
  // Doubled braces print as single ones. The kind goes through Json so that it comes out quoted
  // and escaped. A run ruined on bar 7 without symbols ends in ,"ruin_bar":7} after the wallet.
  return fmt::format(R"({{"format_version":{},"kind":{},"last_bar":{},"bars_seen":{},"strategy":{},"wallet":{}{}{}}})",
                     format_version, json::compact(Json(kind)), last_bar ? std::to_string(*last_bar) : "null",
                     bars_seen, json::compact(strategy), json::compact(wallet), symbols_text(symbols),
                     ruin_bar ? fmt::format(R"(,"ruin_bar":{})", *ruin_bar) : std::string());
}

Result<RunState> RunState::from_json(const Json& j) {
  static constexpr json::FieldSpec kFields[] = {{kStateKeys[0]}, {kStateKeys[1]}, {kStateKeys[2], false},
                                                {kStateKeys[3]}, {kStateKeys[4]}, {kStateKeys[5]}};
  RunState s;
  KAVORA_TRY(json::read_record(j, "RunState", kFields,
                               [&](std::size_t i, const Json& v) { return read_state_field(s, i, v); }));
  // Looked up by key outside the field table, so only the object form can carry it; a state given
  // as an array stays without a ruin bar.
  if (j.is_object())
    if (auto it = j.find("ruin_bar"); it != j.end() && !it->is_null()) {
      auto n = json::to_u64(*it);
      if (!n) return fail(std::move(n).error());
      s.ruin_bar = *n;
    }
  if (j.is_object())
    if (auto it = j.find("symbols"); it != j.end() && !it->is_null()) {
      auto list = read_symbols(*it);
      if (!list) return fail(std::move(list).error());
      s.symbols = std::move(*list);
    }
  return s;
}

Result<RunState> RunState::from_text(std::string_view text) {
  // Runs on the raw text before any tree is built, and the parser is then held to the same limit.
  KAVORA_TRY(check_state_nesting(text));
  auto j = json::parse_unique_keys(text, kMaxStateDepth);
  if (!j) return fail(std::move(j).error());
  return from_json(*j);
}

bool operator==(const RunState& a, const RunState& b) {
  return a.format_version == b.format_version && a.kind == b.kind && a.last_bar == b.last_bar &&
         a.bars_seen == b.bars_seen && json::strict_equal(a.strategy, b.strategy) &&
         json::strict_equal(a.wallet, b.wallet) && a.ruin_bar == b.ruin_bar && a.symbols == b.symbols;
}

Status check_resumable(const RunState& state, std::string_view kind) {
  // Judged before the kind, so a state that differs in both is reported as a version mismatch.
  if (state.format_version != kRunStateVersion)
    return fail(fmt::format("!resume > state format version {} does not match this build's {}", state.format_version,
                            kRunStateVersion));
  if (state.kind != kind)
    return fail(fmt::format("!resume > state is for a `{}` strategy but this document is `{}`", state.kind, kind));
  return {};
}

Status check_same_symbols(const RunState& state, const std::vector<std::string>& symbols) {
  // The comparison depends on order, so both lists must be sorted the same way: A, B against B, A
  // would be refused.
  if (state.symbols.empty() || state.symbols == symbols) return {};
  return fail(fmt::format(
      "!resume > state trades {} but this document trades {} — resuming continues the same strategy, so the "
      "document must not have changed",
      text::backticked(state.symbols, kNoSymbol), text::backticked(symbols, kNoSymbol)));
}

}  // namespace kavora::spec
