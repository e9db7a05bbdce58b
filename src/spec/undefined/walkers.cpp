/*
 * Hands out pairs and elements by moving them from the owned containers behind a cursor that only
 * advances.
 */
#include "spec/undefined/walkers.hpp"

#include "util/stop.hpp"

namespace kavora::spec::undefined {

std::optional<YamlValue> UndefinedMap::next_key() {
  pending_.reset();
  if (next_ >= pairs_.size()) return std::nullopt;
  YamlEntry& e = pairs_[next_++];
  pending_ = std::move(e.value);
  return std::move(e.key);
}

YamlValue UndefinedMap::next_value() {
  // A second call for the same key also stops here, since the first cleared pending_.
  if (!pending_) stop("UndefinedMap: a value was taken with no key before it");
  YamlValue v = std::move(*pending_);
  pending_.reset();
  return v;
}

std::optional<YamlValue> UndefinedSeq::next() {
  if (next_ >= items_.size()) return std::nullopt;
  return std::move(items_[next_++]);
}

}  // namespace kavora::spec::undefined
