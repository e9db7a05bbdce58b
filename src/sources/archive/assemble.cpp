// Archive CSV files into bars: the two overlay schemas, the layout of each
// kind, column resolution, the strict CSV reader, one file's decoding into
// sorted per-file records, and the merge of those records into atoms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "sources/archive/archive.hpp"
#include "sources/rows.hpp"
#include "util/text.hpp"

namespace kavora::sources::archive {
namespace {

constexpr std::string_view kKlineHeader[] = {"open_time", "open", "high", "low", "close", "volume",
                                             "close_time", "quote_volume", "count", "taker_buy_volume",
                                             "taker_buy_quote_volume", "ignore"};
constexpr std::string_view kMetricsHeader[] = {"create_time", "symbol", "sum_open_interest",
                                               "sum_open_interest_value", "count_toptrader_long_short_ratio",
                                               "sum_toptrader_long_short_ratio", "count_long_short_ratio",
                                               "sum_taker_long_short_vol_ratio"};
constexpr std::string_view kFundingHeader[] = {"calc_time", "funding_interval_hours", "last_funding_rate"};
constexpr std::string_view kCandleNames[] = {"open_time", "open", "high", "low", "close", "volume"};

constexpr ValueColumn kKlineValues[] = {
    {"quote_volume", 0}, {"count", 1}, {"taker_buy_volume", 2}, {"taker_buy_quote_volume", 3}};
constexpr ValueColumn kFundingValues[] = {{"last_funding_rate", 4}};
constexpr ValueColumn kPremiumValues[] = {{"close", 5}};
constexpr ValueColumn kMetricsValues[] = {
    {"sum_open_interest", 6},           {"sum_open_interest_value", 7},
    {"count_long_short_ratio", 8},      {"count_toptrader_long_short_ratio", 9},
    {"sum_toptrader_long_short_ratio", 10}, {"sum_taker_long_short_vol_ratio", 11}};

const ArchiveLayout kLayouts[] = {
    {"open_time", kKlineValues, kKlineHeader},
    {"calc_time", kFundingValues, kFundingHeader},
    {"open_time", kPremiumValues, kKlineHeader},
    {"create_time", kMetricsValues, kMetricsHeader},
};

// The time column followed by the value columns: the names the overlay
// pass asks for.
std::vector<std::string_view> overlay_names(const ArchiveLayout& l) {
  std::vector<std::string_view> names{l.time_column};
  for (const auto& v : l.value_columns) names.push_back(v.name);
  return names;
}

constexpr bool is_space(char c) noexcept {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}
std::string_view trim(std::string_view s) noexcept {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

SourceError bad_value(std::string_view url, std::string_view column, std::string_view text, std::string_view why) {
  return SourceError::decode(fmt::format("{}: `{}` = {}: {}", url, column, text::debug_str(text), why));
}

// A float's integer part as i64: toward zero, saturating, NaN as 0.
std::int64_t saturating_i64(double v) noexcept {
  if (std::isnan(v)) return 0;
  if (v >= 9223372036854775807.0) return INT64_MAX;
  if (v <= -9223372036854775808.0) return INT64_MIN;
  return static_cast<std::int64_t>(v);
}

bool digits(std::string_view s, std::size_t at, std::size_t n, unsigned& out) noexcept {
  if (at + n > s.size()) return false;
  out = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const char c = s[at + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

}  // namespace

SchemaPtr binance_vision_schema(bool futures) {
  static const SchemaPtr spot = [] {
    market::SchemaBuilder b;
    for (const char* key : {"quote_volume", "n_trades", "taker_buy_base_volume", "taker_buy_quote_volume"})
      b.add_typed(key, market::OverlayType::Real);
    return std::move(b).finish();
  }();
  static const SchemaPtr fut = [] {
    market::SchemaBuilder b;
    for (const auto& c : spot->columns()) b.add_typed(c.key, c.type);
    for (const char* key : {"funding_rate", "premium_index", "open_interest", "open_interest_value",
                            "long_short_ratio", "top_trader_account_ratio", "top_trader_position_ratio",
                            "taker_long_short_ratio"})
      b.add_typed(key, market::OverlayType::Real);
    return std::move(b).finish();
  }();
  return futures ? fut : spot;
}

const ArchiveLayout& layout_of(Archive kind) noexcept { return kLayouts[static_cast<std::size_t>(kind)]; }

SourceResult<ResolvedColumns> resolve_columns(std::string_view text, std::span<const std::string_view> required,
                                              std::span<const std::string_view> default_header,
                                              std::string_view label) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.size() < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
  const std::string_view first = trim(line.substr(0, line.find(',')));
  ResolvedColumns out;
  out.has_header = !parse_i64_text(first).has_value();
  std::vector<std::string_view> names;
  if (out.has_header) {
    for (std::size_t at = 0;;) {
      const auto comma = line.find(',', at);
      names.push_back(trim(line.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at)));
      if (comma == std::string_view::npos) break;
      at = comma + 1;
    }
  } else {
    names.assign(default_header.begin(), default_header.end());
  }
  out.positions.reserve(required.size());
  for (const std::string_view want : required) {
    const auto it = std::find(names.begin(), names.end(), want);
    if (it == names.end()) return Err(SourceError::decode(fmt::format("{}: missing column `{}`", label, want)));
    out.positions.push_back(static_cast<std::size_t>(it - names.begin()));
  }
  return out;
}

bool CsvReader::next(std::vector<std::string_view>& fields) {
  fields.clear();
  if (error_) return false;
  const char* const s = text_.data();
  const std::size_t n = text_.size();
  // Blank lines hold no record.
  while (pos_ < n && (s[pos_] == '\n' || s[pos_] == '\r')) {
    if (s[pos_] == '\n' || (s[pos_] == '\r' && (pos_ + 1 >= n || s[pos_ + 1] != '\n'))) ++line_;
    ++pos_;
  }
  if (pos_ >= n) return false;
  std::size_t used = 0;  // unescaped_ slots taken by this record
  for (;;) {
    // One field, from pos_.
    if (pos_ < n && s[pos_] == '"') {
      std::size_t i = pos_ + 1;
      std::string* own = nullptr;
      std::size_t start = i;
      for (;;) {
        const void* q = i < n ? std::memchr(s + i, '"', n - i) : nullptr;
        const std::size_t at = q ? static_cast<std::size_t>(static_cast<const char*>(q) - s) : n;
        for (std::size_t k = i; k < at; ++k)
          if (s[k] == '\n') ++line_;
        if (at + 1 < n && s[at + 1] == '"') {
          // A doubled quote stands for one.
          if (own == nullptr) {
            if (unescaped_.size() <= used) unescaped_.emplace_back();
            own = &unescaped_[used++];
            own->assign(s + start, at - start);
          } else {
            own->append(s + i, at - i);
          }
          own->push_back('"');
          i = at + 2;
          continue;
        }
        if (own != nullptr) own->append(s + i, std::min(at, n) - i);
        const std::size_t end_q = std::min(at, n);
        i = at < n ? at + 1 : n;
        // Anything after the closing quote, up to the separator, is kept.
        std::size_t j = i;
        while (j < n && s[j] != ',' && s[j] != '\n' && s[j] != '\r') ++j;
        if (j > i) {
          if (own == nullptr) {
            if (unescaped_.size() <= used) unescaped_.emplace_back();
            own = &unescaped_[used++];
            own->assign(s + start, end_q - start);
          }
          own->append(s + i, j - i);
        }
        fields.push_back(own != nullptr ? std::string_view(*own) : std::string_view(s + start, end_q - start));
        pos_ = j;
        break;
      }
    } else {
      std::size_t j = pos_;
      while (j < n && s[j] != ',' && s[j] != '\n' && s[j] != '\r') ++j;
      fields.emplace_back(s + pos_, j - pos_);
      pos_ = j;
    }
    if (pos_ < n && s[pos_] == ',') {
      ++pos_;
      continue;
    }
    break;
  }
  // The record's end: CR, LF or CRLF.
  if (pos_ < n) {
    if (s[pos_] == '\r' && pos_ + 1 < n && s[pos_ + 1] == '\n') ++pos_;
    ++pos_;
  }
  ++records_;
  if (records_ == 1) {
    width_ = fields.size();
  } else if (fields.size() != width_) {
    error_ = fmt::format("record {} (line {}) has {} fields, but the first record has {}", records_, line_,
                         fields.size(), width_);
    fields.clear();
    ++line_;
    return false;
  }
  ++line_;
  return true;
}

std::int64_t normalize_raw_time(std::int64_t t) noexcept {
  constexpr std::int64_t kMax = 99'999'999'999'999;
  return (t > kMax || t < -kMax) ? t / 1000 : t;
}

Result<std::int64_t, std::string> parse_metrics_time(std::string_view s) {
  struct Part {
    const char* name;
    std::size_t at, len;
    char after;  // the literal that follows, or 0
  };
  static constexpr Part kParts[] = {{"year", 0, 4, '-'},   {"month", 5, 2, '-'},  {"day", 8, 2, ' '},
                                    {"hour", 11, 2, ':'}, {"minute", 14, 2, ':'}, {"second", 17, 2, 0}};
  unsigned v[6] = {};
  for (std::size_t k = 0; k < 6; ++k) {
    const Part& p = kParts[k];
    if (!digits(s, p.at, p.len, v[k])) return Err(fmt::format("the '{}' component could not be parsed", p.name));
    const bool ok = k == 1 ? v[k] >= 1 && v[k] <= 12
                  : k == 2 ? v[k] >= 1 && v[k] <= 31
                  : k == 3 ? v[k] <= 23
                  : k >= 4 ? v[k] <= 59
                           : true;
    if (!ok) return Err(fmt::format("the '{}' component could not be parsed", p.name));
    if (p.after != 0) {
      const std::size_t lit = p.at + p.len;
      if (lit >= s.size() || s[lit] != p.after) return Err(std::string("a character literal was not valid"));
    }
  }
  if (s.size() > 19) return Err(std::string("unexpected trailing characters; the end of input was expected"));
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const unsigned y = v[0];
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (v[2] > kDays[v[1] - 1] + (v[1] == 2 && leap ? 1 : 0)) return Err(std::string("day was not in range"));
  const std::int64_t days = time::days_from_civil(static_cast<std::int64_t>(y), v[1], v[2]);
  return ((days * 24 + v[3]) * 60 + v[4]) * 60'000 + static_cast<std::int64_t>(v[5]) * 1000;
}

FileRecords decode_file(Archive kind, std::string url, std::string_view text, const Window& w) {
  FileRecords r;
  r.kind = kind;
  r.url = std::move(url);
  const ArchiveLayout& layout = layout_of(kind);
  const std::size_t nv = layout.value_columns.size();
  r.samples.resize(nv);
  const bool klines = kind == Archive::Klines;

  std::optional<ResolvedColumns> cres, ores;
  if (klines) {
    auto c = resolve_columns(text, kCandleNames, kKlineHeader, r.url);
    if (c) cres = std::move(*c);
    else r.candle_error = std::move(c).error();
  }
  {
    const std::vector<std::string_view> names = overlay_names(layout);
    auto o = resolve_columns(text, names, layout.default_header, r.url);
    if (o) ores = std::move(*o);
    else r.overlay_error = std::move(o).error();
  }
  bool candle_live = cres.has_value(), overlay_live = ores.has_value();
  if (!candle_live && !overlay_live) return r;
  const bool has_header = cres ? cres->has_header : ores->has_header;

  // Rows are about a line each: size the lists once.
  const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  if (candle_live) r.candles.reserve(lines);
  if (overlay_live)
    for (auto& run : r.samples) run.reserve(lines);

  CsvReader csv(text);
  std::vector<std::string_view> f;
  f.reserve(16);
  auto field = [&](std::size_t pos) { return pos < f.size() ? trim(f[pos]) : std::string_view(); };
  const bool metrics = kind == Archive::Metrics;
  if (has_header) csv.next(f);
  while ((candle_live || overlay_live) && csv.next(f)) {
    std::int64_t overlay_raw = 0, overlay_bar = 0;
    bool overlay_in = false;
    if (overlay_live) {
      const std::string_view t = field(ores->positions[0]);
      Result<std::int64_t, std::string> raw = metrics ? parse_metrics_time(t) : parse_i64_text(t);
      if (!raw) {
        r.overlay_error = bad_value(r.url, layout.time_column, t, raw.error());
        overlay_live = false;
      } else {
        overlay_raw = metrics ? *raw : normalize_raw_time(*raw);
        overlay_in = overlay_raw >= w.since && overlay_raw < w.until;
        if (overlay_in) overlay_bar = floor_to_bucket(Timestamp(overlay_raw), w.interval).ms;
        for (std::size_t j = 0; j < nv; ++j) {
          const std::string_view t2 = field(ores->positions[j + 1]);
          if (t2.empty()) continue;
          auto v = parse_float_text(t2);
          if (!v) {
            r.overlay_error = bad_value(r.url, layout.value_columns[j].name, t2, v.error());
            overlay_live = false;
            break;
          }
          if (overlay_in) r.samples[j].push_back({overlay_bar, overlay_raw, *v});
        }
      }
      if (!overlay_live)
        for (auto& run : r.samples) run = {};
    }
    if (candle_live) {
      double v[6];
      for (std::size_t k = 0; k < 6; ++k) {
        const std::string_view t = field(cres->positions[k]);
        auto x = parse_float_text(t);
        if (!x) {
          r.candle_error = bad_value(r.url, kCandleNames[k], t, x.error());
          candle_live = false;
          r.candles = {};
          break;
        }
        v[k] = *x;
      }
      if (candle_live) {
        const std::int64_t raw = normalize_raw_time(saturating_i64(v[0]));
        if (raw >= w.since && raw < w.until) {
          const std::int64_t bar =
              overlay_in && raw == overlay_raw ? overlay_bar : floor_to_bucket(Timestamp(raw), w.interval).ms;
          r.candles.push_back({bar, market::Candle{v[1], v[2], v[3], v[4], v[5]}});
        }
      }
    }
  }
  if (csv.error()) {
    const SourceError e = SourceError::decode(fmt::format("{}: row: {}", r.url, *csv.error()));
    if (candle_live) r.candle_error = e, r.candles = {};
    if (overlay_live) {
      r.overlay_error = e;
      for (auto& run : r.samples) run = {};
    }
  }
  // Each run by bar time, stably: rows of one bar keep their file order.
  auto by_bar = [](const auto& a, const auto& b) { return a.bar < b.bar; };
  if (!std::is_sorted(r.candles.begin(), r.candles.end(), by_bar))
    std::stable_sort(r.candles.begin(), r.candles.end(), by_bar);
  for (auto& run : r.samples)
    if (!std::is_sorted(run.begin(), run.end(), by_bar)) std::stable_sort(run.begin(), run.end(), by_bar);
  return r;
}

namespace {

// Visits the items of sorted runs (given in read order) in ascending bar
// order; of equal bars, the earlier run's items first, each run's in its own
// order. A run is taken in one stretch while it stays below the next run's
// head, so runs that do not overlap (one month after another) cost nothing.
template <class T, class F>
void merge_runs(std::span<const std::span<const T>> runs, F&& visit) {
  struct Head {
    std::int64_t bar;
    std::size_t run;
    bool operator>(const Head& o) const noexcept { return bar != o.bar ? bar > o.bar : run > o.run; }
  };
  std::vector<Head> heap;
  std::vector<std::size_t> at(runs.size(), 0);
  for (std::size_t i = 0; i < runs.size(); ++i)
    if (!runs[i].empty()) heap.push_back({runs[i][0].bar, i});
  auto cmp = [](const Head& a, const Head& b) { return a > b; };
  std::make_heap(heap.begin(), heap.end(), cmp);
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), cmp);
    const std::size_t r = heap.back().run;
    heap.pop_back();
    const auto& run = runs[r];
    std::size_t& i = at[r];
    if (heap.empty()) {
      for (; i < run.size(); ++i) visit(run[i]);
    } else {
      const Head lim = heap.front();
      for (; i < run.size() && (run[i].bar < lim.bar || (run[i].bar == lim.bar && r < lim.run)); ++i) visit(run[i]);
    }
    if (i < run.size()) {
      heap.push_back({run[i].bar, r});
      std::push_heap(heap.begin(), heap.end(), cmp);
    }
  }
}

struct Cell {
  std::int64_t bar;
  std::int64_t time;
  double value;
};

}  // namespace

SourceResult<std::vector<Atom>> assemble(std::span<const FileRecords> files, const SchemaPtr& schema) {
  for (const auto& f : files)
    if (f.kind == Archive::Klines && f.candle_error) return Err(*f.candle_error);
  for (const auto& f : files)
    if (f.overlay_error) return Err(*f.overlay_error);
  const std::size_t ncols = schema->size();
  for (const auto& f : files)
    for (const auto& v : layout_of(f.kind).value_columns)
      if (v.position >= ncols)
        return Err(SourceError::decode(fmt::format("{}: column {} is not in the schema", f.url, v.position)));

  // Candles: the last one read in each bar.
  std::vector<FileRecords::CandleRow> candles;
  {
    std::vector<std::span<const FileRecords::CandleRow>> runs;
    std::size_t total = 0;
    for (const auto& f : files)
      if (f.kind == Archive::Klines) runs.emplace_back(f.candles), total += f.candles.size();
    candles.reserve(total);
    merge_runs<FileRecords::CandleRow>(runs, [&](const FileRecords::CandleRow& c) {
      if (!candles.empty() && candles.back().bar == c.bar) candles.back().candle = c.candle;
      else candles.push_back(c);
    });
  }
  // Each overlay column: funding summed, the others the latest raw time
  // (the later read on a tie).
  std::vector<std::vector<Cell>> cols(ncols);
  for (std::size_t p = 0; p < ncols; ++p) {
    std::vector<std::span<const FileRecords::Sample>> runs;
    bool sum = false;
    std::size_t total = 0;
    for (const auto& f : files) {
      const auto vals = layout_of(f.kind).value_columns;
      for (std::size_t j = 0; j < vals.size(); ++j)
        if (vals[j].position == p && j < f.samples.size()) {
          runs.emplace_back(f.samples[j]);
          total += f.samples[j].size();
          sum = f.kind == Archive::FundingRate;
        }
    }
    if (runs.empty()) continue;
    auto& out = cols[p];
    out.reserve(total);
    merge_runs<FileRecords::Sample>(runs, [&](const FileRecords::Sample& s) {
      if (out.empty() || out.back().bar != s.bar) out.push_back({s.bar, INT64_MIN, 0.0});
      Cell& c = out.back();
      if (sum) {
        c.value = c.value + s.value;
        c.time = std::max(c.time, s.raw);
      } else if (s.raw >= c.time) {
        c.time = s.raw;
        c.value = s.value;
      }
    });
  }

  // Bar times: the sorted union of every list.
  std::size_t ci = 0;
  std::vector<std::size_t> at(ncols, 0);
  std::vector<Atom> atoms;
  atoms.reserve(std::max(candles.size(), cols.empty() ? 0 : cols[0].size()));
  for (;;) {
    std::int64_t t = INT64_MAX;
    bool any = false;
    if (ci < candles.size()) t = candles[ci].bar, any = true;
    for (std::size_t p = 0; p < ncols; ++p)
      if (at[p] < cols[p].size() && (!any || cols[p][at[p]].bar < t)) t = cols[p][at[p]].bar, any = true;
    if (!any) break;
    Atom a;
    a.time = Timestamp(t);
    if (ci < candles.size() && candles[ci].bar == t) a.candle = candles[ci++].candle;
    std::vector<market::OverlaySlot> slots(ncols);
    for (std::size_t p = 0; p < ncols; ++p)
      if (at[p] < cols[p].size() && cols[p][at[p]].bar == t) slots[p].emplace(cols[p][at[p]++].value);
    a.overlays.emplace(schema, std::move(slots));
    atoms.push_back(std::move(a));
  }
  return atoms;
}

SourceResult<std::vector<Atom>> assemble(std::span<const ArchiveText> files, const SchemaPtr& schema,
                                         Interval interval, std::int64_t since, std::int64_t until) {
  std::vector<FileRecords> recs;
  recs.reserve(files.size());
  const Window w{interval, since, until};
  for (const auto& f : files) recs.push_back(decode_file(f.kind, f.url, f.text, w));
  return assemble(recs, schema);
}

}  // namespace kavora::sources::archive
