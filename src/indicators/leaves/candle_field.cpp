#include "indicators/leaves/candle_field.hpp"

namespace kavora::indicators {

std::string_view candle_field_name(CandleFieldId id) noexcept {
  return visit_candle_field(id, [](auto f) { return decltype(f)::name; });
}

std::optional<CandleFieldId> candle_field_by_name(std::string_view name) noexcept {
  for (CandleFieldId id : kCandleFields)
    if (candle_field_name(id) == name) return id;
  return std::nullopt;
}

namespace {
template <class S>
runtime::Chain<typename S::Input, double> make_field(CandleFieldId id, S&& source) {
  return visit_candle_field(id, [&](auto f) {
    using F = decltype(f);
    return runtime::erase(Field<F, std::decay_t<S>>(std::move(source)));
  });
}
}  // namespace

runtime::Chain<snapshot::Snapshot, double> field_chain(CandleFieldId id, SnapAtomChain source) {
  // A boxed pick is taken out of its box: the leaf then reads the picked
  // atom inside each bar (the same value, state and counts), and the chain
  // holding it runs it in place, with no bar kept and no atom copied.
  if (auto* pick = dynamic_cast<runtime::Erased<Pick>*>(source.get())) return make_field(id, std::move(pick->node()));
  return make_field(id, std::move(source));
}
runtime::Chain<market::Atom, double> field_chain(CandleFieldId id, AtomAtomChain source) {
  return make_field(id, std::move(source));
}
runtime::Chain<snapshot::Snapshot, double> field_chain(CandleFieldId id, Pick source) {
  return make_field(id, std::move(source));
}

}  // namespace kavora::indicators

namespace kavora {
#define KAVORA_FIELD(F, S) template class runtime::Erased<indicators::Field<F, S>>;
KAVORA_CANDLE_FIELDS_OVER(KAVORA_FIELD, indicators::SnapAtomChain)
KAVORA_CANDLE_FIELDS_OVER(KAVORA_FIELD, indicators::AtomAtomChain)
KAVORA_CANDLE_FIELDS_OVER(KAVORA_FIELD, indicators::Pick)
#undef KAVORA_FIELD
template class runtime::Erased<indicators::CurrentBar<indicators::SnapAtomChain>>;
}  // namespace kavora
