#pragma once
// The pair and element walkers of the hole-tolerant reading. A struct
// reader pulls its keys and values from an UndefinedMap one pair at a time
// (the key first, then its value, exactly once); a list reader pulls its
// elements from an UndefinedSeq. Where a hole marker stands for a whole
// struct or list, the walker is empty.
#include <cstddef>
#include <optional>

#include "spec/text/yaml_value.hpp"

namespace kavora::spec::undefined {

class UndefinedMap {
 public:
  // No pairs: what a hole standing for a whole struct is read as.
  UndefinedMap() = default;
  // The pairs of a mapping, moved out in document order.
  explicit UndefinedMap(YamlMapping pairs) noexcept : pairs_(std::move(pairs)) {}

  // The next pair's key, its value made pending (a value left unread is
  // dropped); none when the pairs are used up.
  std::optional<YamlValue> next_key();
  // The pending value, taken; stops when none is pending (every reader takes
  // a value exactly once, right after its key).
  YamlValue next_value();

  bool empty() const noexcept { return next_ >= pairs_.size(); }

 private:
  YamlMapping pairs_;
  std::size_t next_ = 0;
  std::optional<YamlValue> pending_;
};

class UndefinedSeq {
 public:
  UndefinedSeq() = default;
  explicit UndefinedSeq(YamlSequence items) noexcept : items_(std::move(items)) {}

  // The next element, taken; none when the elements are used up.
  std::optional<YamlValue> next();
  std::size_t remaining() const noexcept { return items_.size() - next_; }

 private:
  YamlSequence items_;
  std::size_t next_ = 0;
};

}  // namespace kavora::spec::undefined
