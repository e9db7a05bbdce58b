// Archive CSV files into bars: the two overlay schemas, the layout of each
// kind, column resolution, the strict CSV reader, one file's decoding into
// sorted per-file records, and the merge of those records into atoms.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include <sys/mman.h>

#include <fmt/format.h>

#include "sources/archive/archive.hpp"
#include "sources/rows.hpp"
#include "util/text.hpp"

namespace kavora::sources::archive {
namespace {

constexpr std::string_view kKlineHeader[] = {"open_time",
                                             "open",
                                             "high",
                                             "low",
                                             "close",
                                             "volume",
                                             "close_time",
                                             "quote_volume",
                                             "count",
                                             "taker_buy_volume",
                                             "taker_buy_quote_volume",
                                             "ignore"};
constexpr std::string_view kMetricsHeader[] = {"create_time",
                                               "symbol",
                                               "sum_open_interest",
                                               "sum_open_interest_value",
                                               "count_toptrader_long_short_ratio",
                                               "sum_toptrader_long_short_ratio",
                                               "count_long_short_ratio",
                                               "sum_taker_long_short_vol_ratio"};
constexpr std::string_view kFundingHeader[] = {"calc_time", "funding_interval_hours", "last_funding_rate"};
constexpr std::string_view kCandleNames[] = {"open_time", "open", "high", "low", "close", "volume"};

constexpr ValueColumn kKlineValues[] = {{"quote_volume", 0},
                                        {"count", 1},
                                        {"taker_buy_volume", 2},
                                        {"taker_buy_quote_volume", 3}};
static_assert(std::size(kKlineValues) == 4, "the plain kline reader holds four values");
constexpr ValueColumn kFundingValues[] = {{"last_funding_rate", 4}};
constexpr ValueColumn kPremiumValues[] = {{"close", 5}};
constexpr ValueColumn kMetricsValues[] = {{"sum_open_interest", 6},
                                          {"sum_open_interest_value", 7},
                                          {"count_long_short_ratio", 8},
                                          {"count_toptrader_long_short_ratio", 9},
                                          {"sum_toptrader_long_short_ratio", 10},
                                          {"sum_taker_long_short_vol_ratio", 11}};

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

// The decimal digits at p appended to m (modulo 2^64), eight at a time
// where eight bytes remain; the position after them.
[[gnu::always_inline]] inline const char* read_digits(const char* p, const char* const e, std::uint64_t& m) noexcept {
  static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  while (e - p >= 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    // Byte by byte (the first in the lowest): its digit value, and whether
    // it is not a digit. Borrows and carries only run past the first byte
    // that is not, whose followers are dropped.
    const std::uint64_t t = x - 0x3030303030303030ull;
    const std::uint64_t non = ((t + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
    const unsigned n = non != 0 ? static_cast<unsigned>(__builtin_ctzll(non)) / 8 : 8;
    if (n == 0) return p;
    std::uint64_t v = n == 8 ? t : t << (8 * (8 - n));
    v = (v * 2561) >> 8 & 0x00FF00FF00FF00FFull;
    v = (v * 6553601) >> 16 & 0x0000FFFF0000FFFFull;
    v = (v * 42949672960001ull) >> 32;
    m = m * kScale[n] + v;
    p += n;
    if (n < 8 || p == e || static_cast<unsigned>(*p - '0') >= 10) return p;
  }
  while (p < e && static_cast<unsigned>(*p - '0') < 10) m = m * 10 + static_cast<unsigned>(*p++ - '0');
  return p;
}

// A plain decimal ("-123.45600000": at most 19 digits, at most 22 after the
// point) read from p without from_chars: its digits as an integer below
// 2^53 and a power of ten both are exact doubles, so the one division
// rounds as the full parser does. The end of the number, or nullptr when
// the text there is not one (the caller checks what follows).
[[gnu::always_inline]] inline const char* plain_number(const char* p, const char* const e, double& out) noexcept {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  const bool neg = p < e && *p == '-';
  p += neg;
  std::uint64_t m = 0;
  const char* const int_start = p;
  p = read_digits(p, e, m);
  std::size_t ndig = static_cast<std::size_t>(p - int_start), frac = 0;
  if (ndig == 0) return nullptr;
  if (p < e && *p == '.') {
    const char* const f = ++p;
    p = read_digits(p, e, m);
    frac = static_cast<std::size_t>(p - f);
    if (frac == 0) return nullptr;
    ndig += frac;
  }
  if (ndig > 19 || frac > 22 || m > (std::uint64_t{1} << 53)) return nullptr;
  const double v = static_cast<double>(m) / kPow10[frac];
  out = neg ? -v : v;
  return p;
}

// The whole of s as a plain decimal; anything else is left to
// parse_float_text.
std::optional<double> plain_decimal(std::string_view s) noexcept {
  double v;
  const char* const e = s.data() + s.size();
  const char* const end = plain_number(s.data(), e, v);
  if (end == nullptr || end != e) return std::nullopt;
  return v;
}

Result<double, std::string> read_real(std::string_view s) {
  if (const auto v = plain_decimal(s)) return *v;
  return parse_float_text(s);
}

// What the plain kline reader does with each field of a row.
constexpr std::uint8_t kSkipField = 0, kTimeField = 1, kCandleField = 1;  // candle k (1-5): 1 + k
constexpr std::uint8_t kValueField = 7;                                   // value column j: 7 + j

struct PlainKline {
  std::int64_t time = 0;
  double candle[6] = {};  // [1..5]: open, high, low, close, volume
  double value[4] = {};
};

// An integer time of at most 15 digits (so a double holds it exactly).
const char* plain_time(const char* p, const char* const e, std::int64_t& out) noexcept {
  const bool neg = p < e && *p == '-';
  p += neg;
  const char* const start = p;
  std::uint64_t v = 0;
  p = read_digits(p, e, v);
  const auto n = p - start;
  if (n == 0 || n > 15) return nullptr;
  out = neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return p;
}

// One kline row whose fields need nothing of the general reader: exactly
// roles.size() fields, no quotes, no blanks, the time an integer, every
// candle and value field a plain decimal, the row ended by LF, CRLF, CR or
// the text's end. The position after the row, or nullptr for any other row
// (the general reader then takes it, with its errors).
const char* plain_kline_row(const char* p, const char* const e, std::span<const std::uint8_t> roles,
                            PlainKline& row) noexcept {
  const std::size_t n = roles.size();
  for (std::size_t c = 0; c < n; ++c) {
    const std::uint8_t role = roles[c];
    if (role == kSkipField) {
      while (p < e && *p != ',' && *p != '\n' && *p != '\r' && *p != '"') ++p;
    } else if (role == kTimeField) {
      p = plain_time(p, e, row.time);
    } else {
      p = plain_number(p, e, role < kValueField ? row.candle[role - kCandleField] : row.value[role - kValueField]);
    }
    if (p == nullptr) return nullptr;
    if (c + 1 < n) {
      if (p == e || *p != ',') return nullptr;
      ++p;
    }
  }
  if (p == e) return p;
  if (*p == '\n') return p + 1;
  if (*p == '\r') return p + 1 < e && p[1] == '\n' ? p + 2 : p + 1;
  return nullptr;
}

// The digits that open the eight bytes at p: how many (0-8), and their
// value (0 for none).
[[gnu::always_inline]] inline unsigned digits8(const char* p, std::uint64_t& v) noexcept {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  const std::uint64_t t = x - 0x3030303030303030ull;
  const std::uint64_t non = ((t + 0x7676767676767676ull) | t) & 0x8080808080808080ull;
  const unsigned n = non != 0 ? static_cast<unsigned>(__builtin_ctzll(non)) / 8 : 8;
  std::uint64_t d = t << ((64 - 8 * n) & 63);
  d = (d * 2561) >> 8 & 0x00FF00FF00FF00FFull;
  d = (d * 6553601) >> 16 & 0x0000FFFF0000FFFFull;
  d = (d * 42949672960001ull) >> 32;
  v = n != 0 ? d : 0;
  return n;
}

// The plain kline row in its usual layout, read where at least kFastRowRoom
// bytes remain: every field reads at most kFastFieldRoom bytes, so nothing
// is checked until the row's end, and any row this does not take (more
// digits, another shape) goes to plain_kline_row.
constexpr std::ptrdiff_t kFastFieldRoom = 28;
constexpr std::ptrdiff_t kFastRowRoom = 12 * kFastFieldRoom + 8;
constexpr std::uint8_t kUsualKlineRoles[] = {kTimeField,       kCandleField + 1, kCandleField + 2, kCandleField + 3,
                                             kCandleField + 4, kCandleField + 5, kSkipField,       kValueField,
                                             kValueField + 1,  kValueField + 2,  kValueField + 3,  kSkipField};

struct FastReader {
  static constexpr std::uint64_t kScale[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
  const char* p;
  bool bad = false;

  // Up to 15 digits (16 or more is bad); their count.
  [[gnu::always_inline]] unsigned integer(std::uint64_t& v) noexcept {
    unsigned n = digits8(p, v);
    if (n == 8) {
      std::uint64_t w;
      const unsigned k = digits8(p + 8, w);
      v = v * kScale[k] + w;
      n += k;
      bad |= k == 8;
    }
    p += n;
    return n;
  }
  // A field's end: a comma.
  [[gnu::always_inline]] void comma() noexcept { bad |= *p++ != ','; }
  [[gnu::always_inline]] std::int64_t time() noexcept {
    const bool neg = *p == '-';
    p += neg;
    std::uint64_t v;
    bad |= integer(v) == 0;
    comma();
    return neg ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  }
  [[gnu::always_inline]] void skip() noexcept {
    std::uint64_t v;
    (void)integer(v);
  }
  // A plain decimal of at most 19 digits, at most 8 after the point: its
  // digits below 2^53 over an exact power of ten, rounded once.
  [[gnu::always_inline]] double decimal() noexcept {
    static constexpr double kPow10[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
    const bool neg = *p == '-';
    p += neg;
    std::uint64_t m;
    const unsigned n = integer(m);
    unsigned frac = 0;
    if (*p == '.') {
      std::uint64_t f;
      frac = digits8(p + 1, f);
      m = m * kScale[frac] + f;
      bad |= frac == 0 || (frac == 8 && static_cast<unsigned>(p[9] - '0') < 10);
      p += 1 + frac;
    }
    bad |= n == 0 || n + frac > 19 || m > (std::uint64_t{1} << 53);
    const double v = static_cast<double>(m) / kPow10[frac];
    return neg ? -v : v;
  }
};

// The row at p in the usual layout (see kUsualKlineRoles), or nullptr.
const char* fast_kline_row(const char* p, PlainKline& row) noexcept {
  FastReader r{p};
  row.time = r.time();
  for (std::size_t k = 1; k < 6; ++k) {
    row.candle[k] = r.decimal();
    r.comma();
  }
  r.skip();
  r.comma();
  for (std::size_t j = 0; j < 4; ++j) {
    row.value[j] = r.decimal();
    r.comma();
  }
  r.skip();
  const char* q = r.p;
  if (r.bad) return nullptr;
  if (*q == '\n') return q + 1;
  if (*q == '\r') return q[1] == '\n' ? q + 2 : q + 1;
  return nullptr;
}

// The roles of a kline file's fields for the plain reader, or nothing when
// its columns do not fit one (a column past the width, the two passes'
// times in different columns).
std::vector<std::uint8_t> kline_roles(std::size_t width, const ResolvedColumns& candle,
                                      const ResolvedColumns& overlay) {
  std::vector<std::uint8_t> roles(width, kSkipField);
  auto put = [&](std::size_t pos, std::uint8_t role) {
    if (pos >= width || roles[pos] != kSkipField) return false;
    roles[pos] = role;
    return true;
  };
  if (candle.positions.size() != 6 || overlay.positions.size() != 5 || width > 64) return {};
  if (overlay.positions[0] != candle.positions[0] || !put(candle.positions[0], kTimeField)) return {};
  for (std::size_t k = 1; k < 6; ++k)
    if (!put(candle.positions[k], static_cast<std::uint8_t>(kCandleField + k))) return {};
  for (std::size_t j = 0; j < 4; ++j)
    if (!put(overlay.positions[j + 1], static_cast<std::uint8_t>(kValueField + j))) return {};
  return roles;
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
    for (const char* key : {"funding_rate", "premium_index", "open_interest", "open_interest_value", "long_short_ratio",
                            "top_trader_account_ratio", "top_trader_position_ratio", "taker_long_short_ratio"})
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
  static constexpr Part kParts[] = {{"year", 0, 4, '-'},  {"month", 5, 2, '-'},   {"day", 8, 2, ' '},
                                    {"hour", 11, 2, ':'}, {"minute", 14, 2, ':'}, {"second", 17, 2, 0}};
  unsigned v[6] = {};
  for (std::size_t k = 0; k < 6; ++k) {
    const Part& p = kParts[k];
    if (!digits(s, p.at, p.len, v[k])) return Err(fmt::format("the '{}' component could not be parsed", p.name));
    const bool ok = k == 1   ? v[k] >= 1 && v[k] <= 12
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

namespace {

// A file's atoms back as its records, for the merge: each atom is one row
// at its bar's time.
void atoms_to_records(FileRecords& f) {
  const auto cols = layout_of(f.kind).value_columns;
  f.samples.resize(cols.size());
  f.candles.reserve(f.atoms.size());
  for (const Atom& a : f.atoms) {
    const std::int64_t bar = a.time->ms;
    f.candles.push_back({bar, *a.candle});
    for (std::size_t j = 0; j < cols.size(); ++j)
      if (const auto& slot = a.overlays->values()[cols[j].position]) f.samples[j].push_back({bar, bar, *slot->real()});
  }
  std::vector<Atom>().swap(f.atoms);
}

// The atoms of one kline file for a schema: each holds its own reference to
// the schema, taken through a holder of the file's, so that decoders
// running at once do not all count on the one schema's; their slots are
// kept in blocks of the file's, one allocation less an atom, freed with the
// last atom of the block.
class KlineAtoms {
 public:
  // rows: how many atoms the first block holds.
  KlineAtoms(const SchemaPtr& schema, std::size_t rows)
      : local_(std::make_shared<const SchemaPtr>(schema), schema.get()), ncols_(schema->size()), rows_(rows) {}
  // Whether the kind's value columns are in the schema.
  static bool fits(const SchemaPtr& schema) noexcept {
    for (const auto& v : layout_of(Archive::Klines).value_columns)
      if (v.position >= schema->size()) return false;
    return true;
  }
  // values[j] for value column j, where present.
  Atom make(std::int64_t bar, const market::Candle& candle, const double* values, const bool* present) {
    Atom a;
    a.time = Timestamp(bar);
    a.candle = candle;
    if (block_ == nullptr || block_->size() == block_->capacity()) {
      // A block is never grown, so that its slots stay where atoms see them.
      block_ = std::make_shared<std::vector<std::vector<market::OverlaySlot>>>();
      block_->reserve(std::max<std::size_t>(rows_, 1024));
    }
    auto& slots = block_->emplace_back(ncols_);
    const auto cols = layout_of(Archive::Klines).value_columns;
    for (std::size_t j = 0; j < cols.size(); ++j)
      if (present[j]) slots[cols[j].position].emplace(values[j]);
    a.overlays.emplace(local_, std::shared_ptr<const std::vector<market::OverlaySlot>>(block_, &slots));
    return a;
  }

 private:
  SchemaPtr local_;
  std::size_t ncols_;
  std::size_t rows_;
  std::shared_ptr<std::vector<std::vector<market::OverlaySlot>>> block_;
};

// A kline file's atoms when each of its bars holds one row at the bar's own
// time: what assembling the file alone gives, built while its records are
// fresh. False, the records kept, for any other file.
bool build_file_atoms(FileRecords& r, const SchemaPtr& schema) {
  const auto cols = layout_of(r.kind).value_columns;
  if (r.kind != Archive::Klines || r.candle_error || r.overlay_error || r.samples.size() != cols.size() ||
      !KlineAtoms::fits(schema))
    return false;
  const auto& cs = r.candles;
  for (std::size_t i = 1; i < cs.size(); ++i)
    if (cs[i].bar <= cs[i - 1].bar) return false;
  // Every sample meets the candle of its bar, one to a bar, at the bar's time.
  for (const auto& run : r.samples) {
    std::size_t c = 0;
    for (const auto& x : run) {
      while (c < cs.size() && cs[c].bar < x.bar) ++c;
      if (c == cs.size() || cs[c].bar != x.bar || x.raw != x.bar) return false;
      ++c;
    }
  }
  KlineAtoms make(schema, cs.size());
  std::vector<std::size_t> at(cols.size(), 0);
  double values[4];
  bool present[4];
  r.atoms.reserve(cs.size());
  for (const auto& c : cs) {
    for (std::size_t j = 0; j < cols.size(); ++j) {
      const auto& run = r.samples[j];
      present[j] = at[j] < run.size() && run[at[j]].bar == c.bar;
      if (present[j]) values[j] = run[at[j]++].value;
    }
    r.atoms.push_back(make.make(c.bar, c.candle, values, present));
  }
  r.atoms_schema = schema;
  r.candles = {};
  for (auto& run : r.samples) run = {};
  return true;
}

}  // namespace

FileRecords decode_file(Archive kind, std::string url, std::string_view text, const Window& w, SchemaPtr atoms_schema) {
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
    if (c)
      cres = std::move(*c);
    else
      r.candle_error = std::move(c).error();
  }
  {
    const std::vector<std::string_view> names = overlay_names(layout);
    auto o = resolve_columns(text, names, layout.default_header, r.url);
    if (o)
      ores = std::move(*o);
    else
      r.overlay_error = std::move(o).error();
  }
  bool candle_live = cres.has_value(), overlay_live = ores.has_value();
  if (!candle_live && !overlay_live) return r;
  const bool has_header = cres ? cres->has_header : ores->has_header;

  // Rows are about a line each: size the lists once.
  std::size_t lines = 1;
  for (const char *p = text.data(), *e = p + text.size();
       (p = static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(e - p)))) != nullptr; ++p)
    ++lines;
  // A kline file meant for atoms is written as atoms while its rows come
  // plain, in order, one to a bar at the bar's own time; the first row that
  // does not turns what is written back into records.
  std::optional<KlineAtoms> direct;
  if (atoms_schema && klines && candle_live && overlay_live && KlineAtoms::fits(atoms_schema))
    direct.emplace(atoms_schema, lines);
  auto reserve_records = [&] {
    if (candle_live) r.candles.reserve(lines);
    if (overlay_live)
      for (auto& run : r.samples) run.reserve(lines);
  };
  auto leave_direct = [&] {
    if (!direct) return;
    direct.reset();
    atoms_to_records(r);
    reserve_records();
  };
  if (direct)
    r.atoms.reserve(lines);
  else
    reserve_records();

  CsvReader csv(text);
  std::vector<std::string_view> f;
  f.reserve(16);
  auto field = [&](std::size_t pos) { return pos < f.size() ? trim(f[pos]) : std::string_view(); };
  const bool metrics = kind == Archive::Metrics;
  // Kline rows of plain fields take the plain reader once the width is
  // known; any other row, and every row after a pass has failed, the
  // general one.
  const char* const text_end = text.data() + text.size();
  if (has_header) csv.next(f);
  // The width: the first record's, or, before it, the fields of the first
  // line when it holds no quote.
  std::size_t width = csv.width();
  if (csv.records() == 0) {
    const std::string_view first = text.substr(0, text.find('\n'));
    if (first.find('"') == std::string_view::npos)
      width = static_cast<std::size_t>(std::count(first.begin(), first.end(), ',')) + 1;
  }
  std::vector<std::uint8_t> roles;
  if (klines && candle_live && overlay_live && width > 0) roles = kline_roles(width, *cres, *ores);
  const bool usual = std::equal(roles.begin(), roles.end(), std::begin(kUsualKlineRoles), std::end(kUsualKlineRoles));
  static constexpr bool kAllPresent[4] = {true, true, true, true};
  PlainKline k;
  while (candle_live || overlay_live) {
    if (!roles.empty() && candle_live && overlay_live) {
      const char* const at = text.data() + csv.position();
      const char* next = usual && text_end - at >= kFastRowRoom ? fast_kline_row(at, k) : nullptr;
      if (next == nullptr && at < text_end) next = plain_kline_row(at, text_end, roles, k);
      if (next != nullptr) {
        csv.skip_plain(static_cast<std::size_t>(next - text.data()), roles.size());
        const std::int64_t raw = normalize_raw_time(k.time);
        if (raw >= w.since && raw < w.until) {
          const std::int64_t bar = floor_to_bucket(Timestamp(raw), w.interval).ms;
          const market::Candle candle{k.candle[1], k.candle[2], k.candle[3], k.candle[4], k.candle[5]};
          if (direct && (bar != raw || (!r.atoms.empty() && bar <= r.atoms.back().time->ms))) leave_direct();
          if (direct) {
            r.atoms.push_back(direct->make(bar, candle, k.value, kAllPresent));
          } else {
            for (std::size_t j = 0; j < nv; ++j) r.samples[j].push_back({bar, raw, k.value[j]});
            r.candles.push_back({bar, candle});
          }
        }
        continue;
      }
    }
    if (!csv.next(f)) break;
    leave_direct();
    std::int64_t overlay_raw = 0, overlay_bar = 0;
    bool overlay_in = false;
    // A kline time read as an integer that a double holds exactly is also
    // the candle pass's time: it is not parsed again.
    std::optional<double> int_time;
    if (overlay_live) {
      const std::string_view t = field(ores->positions[0]);
      Result<std::int64_t, std::string> raw = metrics ? parse_metrics_time(t) : parse_i64_text(t);
      if (raw && klines && *raw >= -(std::int64_t{1} << 53) && *raw <= (std::int64_t{1} << 53))
        int_time = static_cast<double>(*raw);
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
          auto v = read_real(t2);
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
        if (k == 0 && int_time) {
          v[0] = *int_time;
          continue;
        }
        const std::string_view t = field(cres->positions[k]);
        auto x = read_real(t);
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
    leave_direct();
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
  if (direct)
    r.atoms_schema = atoms_schema;
  else if (atoms_schema)
    build_file_atoms(r, atoms_schema);
  return r;
}

namespace {

// One file's runs while they are merged: a cursor per run.
struct FileCursor {
  std::size_t index;  // plan order
  FileRecords* rec;
  std::size_t candle = 0;
  std::vector<std::size_t> at;           // per sample run
  std::span<const ValueColumn> columns;  // the kind's value columns
  bool sum = false;                      // funding: samples of a bar summed

  std::int64_t head() const noexcept {
    std::int64_t h = INT64_MAX;
    if (candle < rec->candles.size()) h = rec->candles[candle].bar;
    for (std::size_t j = 0; j < at.size(); ++j)
      if (at[j] < rec->samples[j].size()) h = std::min(h, rec->samples[j][at[j]].bar);
    return h;
  }
  void release() {
    rec->candles = {};
    for (auto& run : rec->samples) run = {};
  }
};

struct Cell {
  std::int64_t time;
  double value;
  bool present;
};

// Applies one file's rows of bar t: the later candle replaces the earlier;
// funding adds up; other columns keep the latest raw time, the later read
// on a tie.
void apply_bar(FileCursor& f, std::int64_t t, std::optional<market::Candle>& candle, std::vector<Cell>& cells) {
  auto& cs = f.rec->candles;
  while (f.candle < cs.size() && cs[f.candle].bar == t) candle = cs[f.candle++].candle;
  for (std::size_t j = 0; j < f.at.size(); ++j) {
    const auto& run = f.rec->samples[j];
    Cell& c = cells[f.columns[j].position];
    for (std::size_t& i = f.at[j]; i < run.size() && run[i].bar == t; ++i) {
      const FileRecords::Sample& s = run[i];
      if (!c.present) c = Cell{INT64_MIN, 0.0, true};
      if (f.sum) {
        c.value = c.value + s.value;
        c.time = std::max(c.time, s.raw);
      } else if (s.raw >= c.time) {
        c.time = s.raw;
        c.value = s.value;
      }
    }
  }
}

// Runs part(0), part(1) and part(2) at once: two threads and this one (or
// this one alone where a thread cannot be had).
template <class F>
void in_three_parts(const F& part) {
  std::thread helpers[2];
  for (std::size_t k = 0; k < 2; ++k) {
    try {
      helpers[k] = std::thread(part, k);
    } catch (const std::system_error&) {
      part(k);
    }
  }
  part(2);
  for (auto& h : helpers)
    if (h.joinable()) h.join();
}

// Faults in part k of `parts` of the pages of [p, p + n) ahead of writing
// them: for a large new buffer they are most of the cost.
void prefault(void* p, std::size_t n, std::size_t k, std::size_t parts) noexcept {
#ifdef MADV_POPULATE_WRITE
  constexpr std::uintptr_t kPage = 4096;
  const auto at = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t begin = at + n * k / parts, end = at + n * (k + 1) / parts;
  const std::uintptr_t a = (begin + kPage - 1) / kPage * kPage, b = end / kPage * kPage;
  if (b > a) (void)madvise(reinterpret_cast<void*>(a), b - a, MADV_POPULATE_WRITE);
#else
  (void)p, (void)n, (void)k, (void)parts;
#endif
}

}  // namespace

void append_atoms(std::vector<Atom>& to, std::vector<Atom>& from, bool helpers) {
  const std::size_t bytes = from.size() * sizeof(Atom);
  if (to.capacity() - to.size() >= from.size() && bytes >= (std::size_t{1} << 20)) {
    Atom* const at = to.data() + to.size();
    if (helpers)
      in_three_parts([&](std::size_t k) { prefault(at, bytes, k, 3); });
    else
      prefault(at, bytes, 0, 1);
  }
  std::move(from.begin(), from.end(), std::back_inserter(to));
  std::vector<Atom>().swap(from);
}

namespace {

// Files given as atoms (or holding nothing), each wholly after the one
// before: their atoms in order, each file's freed once moved.
std::optional<std::vector<Atom>> concatenated(std::vector<FileRecords>& files, const SchemaPtr& schema) {
  std::size_t total = 0, nonempty = 0;
  FileRecords* only = nullptr;
  std::int64_t last = 0;
  for (auto& f : files) {
    if (f.atoms.empty()) {
      if (!f.empty()) return std::nullopt;
      continue;
    }
    if (f.atoms_schema != schema || (nonempty > 0 && f.atoms.front().time->ms <= last)) return std::nullopt;
    last = f.atoms.back().time->ms;
    total += f.atoms.size();
    ++nonempty;
    only = &f;
  }
  if (nonempty == 1) return std::move(only->atoms);
  // File by file, so that no more than one file's atoms are held twice.
  std::vector<Atom> out;
  out.reserve(total);
  for (auto& f : files) append_atoms(out, f.atoms, true);
  return out;
}

}  // namespace

// The files' runs are merged in one pass, bar by bar. While a single file
// holds the lowest bars (one month after another) it is read alone up to
// the next file's first bar; bars that several files reach take each
// file's rows in plan order. A file's records are freed once read, so the
// atoms grow as the records shrink.
SourceResult<std::vector<Atom>> assemble(std::vector<FileRecords> files, const SchemaPtr& schema) {
  for (const auto& f : files)
    if (f.kind == Archive::Klines && f.candle_error) return Err(*f.candle_error);
  for (const auto& f : files)
    if (f.overlay_error) return Err(*f.overlay_error);
  const std::size_t ncols = schema->size();
  for (const auto& f : files)
    for (const auto& v : layout_of(f.kind).value_columns)
      if (v.position >= ncols)
        return Err(SourceError::decode(fmt::format("{}: column {} is not in the schema", f.url, v.position)));
  if (auto direct = concatenated(files, schema)) return std::move(*direct);
  std::size_t rows = 0;
  for (auto& f : files) {
    if (!f.atoms.empty()) atoms_to_records(f);
    rows += f.candles.size();
  }

  std::vector<FileCursor> cur;
  cur.reserve(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    FileRecords& r = files[i];
    const auto cols = layout_of(r.kind).value_columns;
    cur.push_back(FileCursor{i, &r, 0, std::vector<std::size_t>(std::min(cols.size(), r.samples.size()), 0), cols,
                             r.kind == Archive::FundingRate});
  }
  struct Head {
    std::int64_t bar;
    std::size_t file;
  };
  auto later = [](const Head& a, const Head& b) { return a.bar != b.bar ? a.bar > b.bar : a.file > b.file; };
  std::vector<Head> heap;
  for (auto& c : cur) {
    const std::int64_t h = c.head();
    if (h != INT64_MAX)
      heap.push_back({h, c.index});
    else
      c.release();
  }
  std::make_heap(heap.begin(), heap.end(), later);

  std::vector<Atom> atoms;
  atoms.reserve(rows);
  std::vector<Cell> cells(ncols, Cell{INT64_MIN, 0.0, false});
  std::vector<std::size_t> group;
  auto emit = [&](std::int64_t t, std::optional<market::Candle>& candle) {
    Atom a;
    a.time = Timestamp(t);
    a.candle = candle;
    std::vector<market::OverlaySlot> slots(ncols);
    for (std::size_t p = 0; p < ncols; ++p)
      if (cells[p].present) {
        slots[p].emplace(cells[p].value);
        cells[p].present = false;
      }
    a.overlays.emplace(schema, std::move(slots));
    atoms.push_back(std::move(a));
    candle.reset();
  };
  std::optional<market::Candle> candle;
  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const Head first = heap.back();
    heap.pop_back();
    group.assign(1, first.file);
    while (!heap.empty() && heap.front().bar == first.bar) {
      std::pop_heap(heap.begin(), heap.end(), later);
      group.push_back(heap.back().file);
      heap.pop_back();
    }
    if (group.size() == 1) {
      // This file alone up to the next file's first bar.
      FileCursor& f = cur[first.file];
      const std::int64_t limit = heap.empty() ? INT64_MAX : heap.front().bar;
      for (std::int64_t t = first.bar; t < limit; t = f.head()) {
        apply_bar(f, t, candle, cells);
        emit(t, candle);
      }
    } else {
      std::sort(group.begin(), group.end());
      for (const std::size_t g : group) apply_bar(cur[g], first.bar, candle, cells);
      emit(first.bar, candle);
    }
    for (const std::size_t g : group) {
      const std::int64_t h = cur[g].head();
      if (h == INT64_MAX) {
        cur[g].release();
      } else {
        heap.push_back({h, g});
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }
  return atoms;
}

SourceResult<std::vector<Atom>> assemble(std::span<const ArchiveText> files, const SchemaPtr& schema, Interval interval,
                                         std::int64_t since, std::int64_t until) {
  std::vector<FileRecords> recs;
  recs.reserve(files.size());
  const Window w{interval, since, until};
  for (const auto& f : files) recs.push_back(decode_file(f.kind, f.url, f.text, w, schema));
  return assemble(std::move(recs), schema);
}

}  // namespace kavora::sources::archive
