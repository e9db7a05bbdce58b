// The calendar leaves: the UTC date and time fields of the atom's time
// (`year` ... `unix_millis`) and the weekday signals. Without a source a
// leaf reads the atom it is fed (atom root); with an `AtomSource` it reads
// the atoms a copy of that source's chain yields, in the source's root. An
// atom without a time yields nothing (the signals read False).
#include <variant>

#include "constructors/builders.hpp"
#include "constructors/sources.hpp"
#include "indicators/leaves/bar_time.hpp"
#include "indicators/leaves/calendar.hpp"

namespace kavora::py::constructors::calendar {

using indicators::CalendarFieldId;

namespace {

template <template <class> class Leaf>
Ref weekday(const Call& c) {
  AtomSourceArg src(c[0], "source");
  if (!src.given()) return classes::wrap_signal(carriers::box(Leaf<indicators::Identity<Atom>>()));
  carriers::AnyAtomSource copy = src.copy();
  return std::visit(
      [](auto&& chain) {
        using S = std::decay_t<decltype(chain)>;
        return classes::wrap_signal(carriers::box(Leaf<S>(std::move(chain))));
      },
      std::move(copy.variant()));
}

}  // namespace

Ref field(const Call& c) {
  // The field whose name the row carries.
  const CalendarFieldId id = indicators::calendar_field_by_name(c.row().name).value_or(CalendarFieldId::Year);
  AtomSourceArg src(c[0], "source");
  if (!src.given()) return classes::wrap_indicator(AnySource(indicators::calendar_chain(id)));
  carriers::AnyAtomSource copy = src.copy();
  return std::visit(
      [id](auto&& chain) {
        return classes::wrap_indicator(AnySource(indicators::calendar_chain(id, std::move(chain))));
      },
      std::move(copy.variant()));
}

Ref is_weekday(const Call& c) { return weekday<indicators::IsWeekday>(c); }
Ref is_weekend(const Call& c) { return weekday<indicators::IsWeekend>(c); }

}  // namespace kavora::py::constructors::calendar
