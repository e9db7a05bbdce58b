#include "spec/metrics/names.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "spec/metrics/fields.hpp"

namespace kavora::spec {

namespace {

template <class S>
bool is_text(const fields::Field<S>& f) {
  return std::holds_alternative<std::optional<std::string> S::*>(f.member);
}

template <class S>
OptReal numeric_value(const S& s, const fields::Field<S>& f) {
  return std::visit(
      [&](auto member) -> OptReal {
        const auto& v = s.*member;
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, double>) {
          return v;
        } else if constexpr (std::is_same_v<V, Count>) {
          return static_cast<double>(v);
        } else if constexpr (std::is_same_v<V, OptReal>) {
          return v;
        } else if constexpr (std::is_same_v<V, std::optional<Count>>) {
          return v ? OptReal(static_cast<double>(*v)) : std::nullopt;
        } else {
          return std::nullopt;
        }
      },
      f.member);
}

const std::vector<std::string>& names_table() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    fields::for_each_section(nullptr, [&](std::string_view key, const auto& table, const auto*) {
      for (const auto& f : table)
        if (!is_text(f)) out.push_back(fmt::format("{}.{}", key, f.name));
    });
    return out;
  }();
  return names;
}

std::string_view leaf_of(std::string_view dotted) { return dotted.substr(dotted.rfind('.') + 1); }

std::vector<std::string> split_dots(std::string_view name) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = name.find('.', start);
    out.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return out;
    start = dot + 1;
  }
}

std::string unknown_metric(std::string_view name) {
  return fmt::format("unknown metric `{}` (see `metrics.yml` for available names)", name);
}

}  // namespace

std::span<const std::string> metric_names() { return names_table(); }

std::vector<std::pair<std::string_view, OptReal>> flatten(const Metrics& m) {
  std::vector<std::pair<std::string_view, OptReal>> out;
  out.reserve(names_table().size());
  std::size_t i = 0;
  fields::for_each_section(&m, [&](std::string_view, const auto& table, const auto* section) {
    for (const auto& f : table) {
      if (is_text(f)) continue;
      out.emplace_back(names_table()[i++], section ? numeric_value(*section, f) : std::nullopt);
    }
  });
  return out;
}

Result<MetricKey> MetricKey::from_name(std::string_view name, const Metrics& doc) {
  const auto flat = flatten(doc);
  MetricKey key;
  if (name.find('.') != std::string_view::npos) {
    for (const auto& [n, v] : flat)
      if (n == name) {
        key.segments_ = split_dots(name);
        return key;
      }
    return fail(unknown_metric(name));
  }
  std::vector<std::string_view> matches;
  for (const auto& [n, v] : flat)
    if (leaf_of(n) == name) matches.push_back(n);
  if (matches.empty()) return fail(unknown_metric(name));
  if (matches.size() > 1)
    return fail(fmt::format("metric `{}` is ambiguous ({} matches: {}). Use a dotted path.", name, matches.size(),
                            fmt::join(matches, ", ")));
  key.segments_ = split_dots(matches.front());
  return key;
}

Result<OptReal> MetricKey::resolve(const Metrics& doc) const {
  const Json root = to_json(doc);
  const Json* cur = &root;
  for (const auto& seg : segments_) {
    if (!cur->is_object()) return OptReal{};
    const auto it = cur->find(seg);
    if (it == cur->end()) return OptReal{};
    cur = &*it;
  }
  if (!cur->is_number()) return OptReal{};
  return OptReal(cur->get<double>());
}

std::string MetricKey::name() const { return fmt::format("{}", fmt::join(segments_, ".")); }

Result<std::pair<OptReal, std::string>> resolve_metric(std::string_view name, const Metrics& doc) {
  auto key = MetricKey::from_name(name, doc);
  if (!key) return fail(std::move(key).error());
  auto value = key->resolve(doc);
  if (!value) return fail(std::move(value).error());
  return std::pair<OptReal, std::string>(*value, key->name());
}

}  // namespace kavora::spec
