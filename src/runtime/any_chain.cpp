/*
 * Takes a tagged chain apart. Each typed accessor goes through one helper that either moves out
 * the chain of the wanted output type or fails with a message naming both types, while the payload
 * conversion accepts whichever type is held. All of them need an rvalue and leave an empty chain
 * behind, so the kind has to be checked before the call, not by trying accessors in turn.
 */
#include "runtime/any_chain.hpp"

#include <fmt/format.h>

#include "runtime/payload.hpp"

namespace kavora::runtime {

const char* chain_kind_name(ChainKind k) noexcept {
  switch (k) {
    case ChainKind::Real: return "Real";
    case ChainKind::Bool: return "Bool";
    case ChainKind::Atom: return "Atom";
    case ChainKind::Candle: return "Candle";
    case ChainKind::Str: return "Str";
    case ChainKind::Time: return "Time";
  }
  return "?";
}

namespace {
template <class O>
Result<SnapChain<O>> take(AnyChain::Variant&& v, const char* want) {
  if (auto* c = std::get_if<SnapChain<O>>(&v)) return std::move(*c);
  // The index doubles as the kind: a Bool chain sits at index 1, so asking it for Real reports
  // "expected a Real expression, got Bool".
  const char* got = chain_kind_name(static_cast<ChainKind>(v.index()));
  // The expression is consumed either way: drop its tree now.
  std::visit([](auto& c) { std::move(c).release().reset(); }, v);
  return fail(fmt::format("expected a {} expression, got {}", want, got));
}
}  // namespace

Result<SnapChain<double>> AnyChain::into_real() && { return take<double>(std::move(v_), "Real"); }
Result<SnapChain<bool>> AnyChain::into_bool() && { return take<bool>(std::move(v_), "Bool"); }
Result<SnapChain<SharedStr>> AnyChain::into_str() && { return take<SharedStr>(std::move(v_), "Str"); }
Result<SnapChain<market::Atom>> AnyChain::into_atom() && { return take<market::Atom>(std::move(v_), "Atom"); }
Result<SnapChain<market::Candle>> AnyChain::into_candle() && { return take<market::Candle>(std::move(v_), "Candle"); }
Result<SnapChain<time::Timestamp>> AnyChain::into_time() && { return take<time::Timestamp>(std::move(v_), "Time"); }

std::unique_ptr<PayloadIndicator> AnyChain::into_payload() && {
  return std::visit(
      [](auto&& c) -> std::unique_ptr<PayloadIndicator> {
        using C = std::decay_t<decltype(c)>;
        // C is the concrete chain type, so the adapter is chosen per output type and takes over
        // the chain.
        return std::make_unique<ChainAdapter<C>>(std::move(c));
      },
      std::move(v_));
}

}  // namespace kavora::runtime
