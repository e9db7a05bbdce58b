/*
 * Brings two string sources to one input type and pairs them. The forms of both sides decide that
 * type first, then each side is converted to it.
 */
#include "carriers/str_source.hpp"

#include "indicators/leaves/constant.hpp"

namespace kavora::py::carriers {

namespace {

template <class I>
StrChain<I> adopt(AnyStrSource::Variant&& side) {
  if (auto* c = std::get_if<StrChain<I>>(&side)) return std::move(*c);
  if (auto* s = std::get_if<SharedStr>(&side)) return runtime::erase(indicators::ValueStr<I>(std::move(*s)));
  raise_domain_error();
}

template <class I>
StrPair make(AnyStrSource& l, AnyStrSource& r) {
  StrChain<I> a = adopt<I>(std::move(l.variant()));
  StrChain<I> b = adopt<I>(std::move(r.variant()));
  return StrPair(StrSides<I>{std::move(a), std::move(b)});
}

}  // namespace

StrPair str_pair(AnyStrSource left, AnyStrSource right) {
  using F = AnyStrSource::Form;
  const F l = left.form(), r = right.form();
  if (l == F::Snapshot || r == F::Snapshot) {
    if (l == F::Atom || r == F::Atom) raise_domain_error();
    return make<Snapshot>(left, right);
  }
  // Atom is also the default when neither side is tied to an input.
  return make<Atom>(left, right);
}

}  // namespace kavora::py::carriers
