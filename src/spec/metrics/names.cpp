/*
 * Gives each numeric figure a dotted name and finds figures by it. The names come from the field
 * tables and are built once; flatten walks the same tables in the same order to pair them with
 * values. A MetricKey is made by checking a name against that list, and keeps only the path, so it
 * can later be resolved against other documents through their JSON form. Names that match nothing
 * get an error with the closest spellings.
 */
#include "spec/metrics/names.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "spec/metrics/fields.hpp"
#include "util/spelling.hpp"

namespace kavora::spec {

namespace {

// The name list and flatten must leave out the same rows, or values would be paired with the wrong
// names; both ask here.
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
          // Counts above 2^53 may be rounded, as a double cannot hold them all exactly.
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
  // Built on first use and never changed afterwards, so the views that flatten and closest_names
  // hand out stay valid until the program ends.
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

// Without a full stop rfind gives npos, and adding 1 wraps it to 0, so the whole name comes back.
std::string_view leaf_of(std::string_view dotted) { return dotted.substr(dotted.rfind('.') + 1); }

// Empty parts are kept: "a..b" gives three parts, and an empty name gives one empty part.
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

std::string lower(std::string_view s) {
  std::string out(s);
  // Only ASCII letters change, whatever the locale; other bytes stay as they are.
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The words of a name: its parts between full stops and underscores.
std::vector<std::string> words(std::string_view name) {
  std::vector<std::string> out;
  std::string cur;
  for (const char c : name) {
    if (c == '.' || c == '_') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no specified content, so it is emptied before the next word. Empty
      // words are never stored, so doubled separators do no harm.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The table names closest to what was asked (at most three, in table order):
// those equal up to case or within a few edits of the name or its leaf, else
// those whose words include every word of the name ("max_drawdown" for
// "drawdown.max_pct").
std::vector<std::string_view> closest_names(std::string_view name) {
  const std::string asked = lower(name);
  if (asked.empty()) return {};
  const std::string_view asked_leaf = leaf_of(asked);
  // A third of the letters may differ; a short name gets one.
  const auto allowed = [](std::string_view s) { return std::max<std::size_t>(1, s.size() / 3); };
  const std::vector<std::string> asked_words = words(asked);
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  const std::size_t words_only = allowed(asked) + 1;  // behind every near spelling
  std::size_t best = kNone;
  std::vector<std::string_view> out;
  for (const std::string& full : names_table()) {
    const std::string n = lower(full);
    std::size_t score = kNone;
    if (const std::size_t d = util::edit_distance(asked, n); d <= allowed(asked)) score = d;
    // The leaf is compared as well, because a bare name is far from any dotted one. "sharp" may
    // differ by one edit, and the leaf of "risk_adjusted.sharpe" is one edit away, so it scores 1.
    if (!asked_leaf.empty())
      if (const std::size_t d = util::edit_distance(asked_leaf, leaf_of(n)); d <= allowed(asked_leaf) && d < score)
        score = d;
    if (score == kNone) {
      const std::vector<std::string> have = words(n);
      const bool all = !asked_words.empty() && std::all_of(asked_words.begin(), asked_words.end(), [&](const auto& w) {
        return std::find(have.begin(), have.end(), w) != have.end();
      });
      if (!all) continue;
      score = words_only;
    }
    // A better score drops all names gathered so far, and equal ones join up to the limit. A match
    // by words alone scores worse than any spelling match, so it survives only when no spelling
    // comes near.
    if (score < best) {
      best = score;
      out.clear();
    }
    if (score == best && out.size() < 3) out.push_back(full);
  }
  return out;
}

std::string unknown_metric(std::string_view name) {
  std::string text = fmt::format("unknown metric `{}` (see \"Metric names\" in the README for available names)", name);
  const auto near = closest_names(name);
  return text + util::did_you_mean(near);
}

}  // namespace

std::span<const std::string> metric_names() { return names_table(); }

// The result has the same names in the same order for every document; a figure that is undefined,
// or whose section is absent, has an empty value.
std::vector<std::pair<std::string_view, OptReal>> flatten(const Metrics& m) {
  std::vector<std::pair<std::string_view, OptReal>> out;
  out.reserve(names_table().size());
  std::size_t i = 0;
  fields::for_each_section(&m, [&](std::string_view, const auto& table, const auto* section) {
    for (const auto& f : table) {
      if (is_text(f)) continue;
      // The index moves only for rows that are not texts, in step with the name list.
      out.emplace_back(names_table()[i++], section ? numeric_value(*section, f) : std::nullopt);
    }
  });
  return out;
}

Result<MetricKey> MetricKey::from_name(std::string_view name, const Metrics& doc) {
  const auto flat = flatten(doc);
  MetricKey key;
  // A dotted name must match exactly, case included. The value is not looked at, so a figure
  // undefined in this document still gives a key.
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
  // "total" ends here, since both returns.total and trades.total match; the error lists them.
  if (matches.size() > 1)
    return fail(fmt::format("metric `{}` is ambiguous ({} matches: {}). Use a dotted path.", name, matches.size(),
                            fmt::join(matches, ", ")));
  key.segments_ = split_dots(matches.front());
  return key;
}

// A missing key or a null gives an empty value, not an error. An infinite or NaN figure is null in
// the JSON, so it is empty here, while flatten passes it on as it is.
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
  // The name returned is the full path, so asking for "sharpe" gives back "risk_adjusted.sharpe".
  return std::pair<OptReal, std::string>(*value, key->name());
}

}  // namespace kavora::spec
