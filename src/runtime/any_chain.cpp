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
  return fail(fmt::format("expected a {} expression, got {}", want,
                          chain_kind_name(static_cast<ChainKind>(v.index()))));
}
}  // namespace

Result<SnapChain<double>> AnyChain::into_real() && { return take<double>(std::move(v_), "Real"); }
Result<SnapChain<bool>> AnyChain::into_bool() && { return take<bool>(std::move(v_), "Bool"); }
Result<SnapChain<SharedStr>> AnyChain::into_str() && { return take<SharedStr>(std::move(v_), "Str"); }

AnyChain AnyChain::unstable() && {
  return std::visit(
      [](auto&& c) -> AnyChain {
        using C = std::decay_t<decltype(c)>;
        return AnyChain(runtime::erase(indicators::Unstable<C>(std::move(c))));
      },
      std::move(v_));
}

std::unique_ptr<PayloadIndicator> AnyChain::into_payload() && {
  return std::visit(
      [](auto&& c) -> std::unique_ptr<PayloadIndicator> {
        using C = std::decay_t<decltype(c)>;
        return std::make_unique<ChainAdapter<C>>(std::move(c));
      },
      std::move(v_));
}

}  // namespace kavora::runtime
