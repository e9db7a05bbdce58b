/*
 * Puts a multi-output indicator into a mutex-guarded cell and hands out single-line projections of
 * it. A projection holds the same cell as the handle it came from, so all of them advance one
 * indicator together. Each read here takes the cell's lock on its own and releases it before the
 * next step.
 */
#include "carriers/shared_multi.hpp"

#include <fmt/format.h>

#include "bind/error.hpp"
#include "util/text.hpp"

template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<::kavora::market::Candle>>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<::kavora::market::Atom>>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<double>>;
template class ::kavora::runtime::Erased<::kavora::py::carriers::SharedProjector<::kavora::snapshot::Snapshot>>;

namespace kavora::py::carriers {

// The cell gets its own indicator, so advancing it leaves multi unchanged.
AnySharedMulti AnySharedMulti::share(const AnyMulti& multi) {
  AnyMulti copy = session_copy(multi);
  return std::visit([](auto&& p) { return AnySharedMulti(Variant(make_cell(std::move(p)))); },
                    std::move(copy.variant()));
}

std::vector<std::string> AnySharedMulti::names() const {
  return std::visit([](const auto& cell) { return cell->with([](auto& c) { return c.names; }, kMutexPoisoned); }, v_);
}

std::uint64_t AnySharedMulti::count() const {
  return std::visit([](const auto& cell) { return cell->with([](auto& c) { return c.count; }, kMutexPoisoned); }, v_);
}

std::string quoted_names(const std::vector<std::string>& names) {
  std::string out = "[";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += text::debug_str(names[i]);
  }
  out += "]";
  return out;
}

AnySource AnySharedMulti::project(std::string_view name) const {
  const std::vector<std::string> all = names();
  // The size stands for not found: with two names, the second gives 1 and an unknown one leaves 2,
  // which raises. The first of equal names wins.
  std::size_t index = all.size();
  for (std::size_t i = 0; i < all.size(); ++i) {
    if (all[i] == name) {
      index = i;
      break;
    }
  }
  if (index == all.size())
    bind::raise_value_error(
        fmt::format("component `{}` not found on this multi-output (available: {})", name, quoted_names(all)));
  return std::visit(
      [&](const auto& cell) {
        using I = typename CellInput<std::decay_t<decltype(cell)>>::type;
        // Starting level with the cell skips past bars: at count 5 the next update advances the
        // indicator, unless another projection has already moved the count to 6, whose values are
        // then read.
        const std::uint64_t cursor = cell->with([](auto& c) { return c.count; }, kMutexPoisoned);
        return AnySource(runtime::erase(SharedProjector<I>(cell, index, cursor)));
      },
      v_);
}

}  // namespace kavora::py::carriers
